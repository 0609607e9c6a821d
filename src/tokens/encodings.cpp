// The encoding table over the embedded rank files and the generated tables of the package.
#include "tokens/encodings.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tables.inc"

extern "C" {
// Builds byte-pair encodings from rank data linked into the program plus the split patterns and
// special tokens of a generated table. A caller maps a model name to an encoding name and then
// asks for that encoding; the first request finds the definition, compiles the splitter, loads the
// rank table and stores the result in a static slot. Rank tables have slots of their own because
// several encodings share one. Both kinds of slot are filled under a once flag, so later requests
// only read them.
extern const unsigned char vornex_ranks_r50k_base[], vornex_ranks_r50k_base_end[];
extern const unsigned char vornex_ranks_p50k_base[], vornex_ranks_p50k_base_end[];
extern const unsigned char vornex_ranks_cl100k_base[], vornex_ranks_cl100k_base_end[];
extern const unsigned char vornex_ranks_o200k_base[], vornex_ranks_o200k_base_end[];
}

namespace vornex::tokens {

namespace {

// The values index kRankFiles and the arrays in rank_table, so kRankSets must stay last to serve
// as their size.
enum RankSet { R50k, P50k, Cl100k, O200k, kRankSets };

struct RankFile {
  const unsigned char* begin;
  const unsigned char* end;
};

// Rows must keep the order of RankSet; two swapped rows would still compile but give encodings the
// wrong ranks.
const RankFile kRankFiles[kRankSets] = {
    {vornex_ranks_r50k_base, vornex_ranks_r50k_base_end},
    {vornex_ranks_p50k_base, vornex_ranks_p50k_base_end},
    {vornex_ranks_cl100k_base, vornex_ranks_cl100k_base_end},
    {vornex_ranks_o200k_base, vornex_ranks_o200k_base_end},
};

// The name and pattern are views, so the text behind them must outlive the static list of
// definitions.
struct EncodingDef {
  std::string_view name;
  RankSet ranks;
  std::string_view pattern;
  std::vector<SpecialToken> specials;
};

/// The special tokens that o200k_harmony adds to o200k_base's (the package has no file of its
/// own for it; the ranks and pattern are o200k_base's).
std::vector<SpecialToken> harmony_specials(std::vector<SpecialToken> base) {
  const std::pair<const char*, std::uint32_t> named[] = {
      {"<|startoftext|>", 199998}, {"<|endoftext|>", 199999}, {"<|return|>", 200002},
      {"<|constrain|>", 200003},   {"<|channel|>", 200005},   {"<|start|>", 200006},
      {"<|end|>", 200007},         {"<|message|>", 200008},   {"<|call|>", 200012},
  };
  // Replaces the rank when the text is already in base and appends otherwise, so no text gets a
  // second entry: an inherited <|endoftext|> just takes rank 199999.
  const auto put = [&](std::string text, std::uint32_t rank) {
    for (auto& s : base) {
      if (s.text == text) {
        s.rank = rank;
        return;
      }
    }
    base.push_back({std::move(text), rank});
  };
  for (const auto& [text, rank] : named) put(text, rank);
  // These ranks fill the gaps between the named tokens; with the loop below, 199998 to 201087 are
  // covered without a hole or an overlap.
  for (const std::uint32_t rank : {200000u, 200001u, 200004u, 200009u, 200010u, 200011u})
    put("<|reserved_" + std::to_string(rank) + "|>", rank);
  for (std::uint32_t rank = 200013; rank < 201088; ++rank) put("<|reserved_" + std::to_string(rank) + "|>", rank);
  return base;
}

// X pastes an encoding's name onto this prefix to find its rank set, so a generated encoding
// without a line here fails to compile. gpt2 shares its ranks with r50k_base, and p50k_edit with
// p50k_base.
#define VORNEX_RANKS_gpt2 R50k
#define VORNEX_RANKS_r50k_base R50k
#define VORNEX_RANKS_p50k_base P50k
#define VORNEX_RANKS_p50k_edit P50k
#define VORNEX_RANKS_cl100k_base Cl100k
#define VORNEX_RANKS_o200k_base O200k

std::vector<EncodingDef> make_definitions() {
  std::vector<EncodingDef> definitions;
// Variadic because the commas between special tokens would otherwise split them into separate
// macro arguments.
#define X(name, pattern, ...) \
  definitions.push_back(      \
      {#name, VORNEX_RANKS_##name, pattern, std::vector<SpecialToken>{__VA_ARGS__}});
  VORNEX_TIKTOKEN_ENCODINGS(X)
#undef X
  for (const auto& s : definitions) {
    if (s.name == "o200k_base") {
      definitions.push_back({"o200k_harmony", O200k, s.pattern, harmony_specials(s.specials)});
      // The push_back may have moved the vector's storage, leaving s and the loop's iterators
      // dangling, so the loop must end here.
      break;
    }
  }
  return definitions;
}

const std::vector<EncodingDef>& definitions() {
  static const std::vector<EncodingDef> all = make_definitions();
  return all;
}

// A name's position is its slot index in encoding(). Each name needs a definition spelled the same
// way, or its slot stays empty and the lookup returns nullptr.
constexpr std::array<std::string_view, 7> kNames = {"o200k_harmony", "o200k_base", "cl100k_base", "p50k_base",
                                                    "r50k_base",     "p50k_edit",  "gpt2"};

const RankTable& rank_table(RankSet set) {
  static std::once_flag once[kRankSets];
  static std::unique_ptr<RankTable> tables[kRankSets];
  // One flag per set, so loading one table does not hold up a thread that needs another, and
  // encodings with the same set get the same table.
  std::call_once(once[set], [set] {
    const RankFile f = kRankFiles[set];
    tables[set] = std::make_unique<RankTable>(std::span<const unsigned char>(f.begin, f.end - f.begin));
  });
  return *tables[set];
}

struct Slot {
  std::once_flag once;
  std::unique_ptr<BytePairEncoding> encoding;
};

struct ModelEncoding {
  std::string_view model;
  std::string_view encoding;
};

// Searched by whole name before the prefixes, which is how a bare "o4" is found: it lacks the dash
// that the prefix "o4-" requires.
constexpr ModelEncoding kExactModels[] = {
#define X(model, encoding) {model, #encoding},
    VORNEX_TIKTOKEN_MODELS(X)
#undef X
    // Short family names the package's table leaves out.
    {"gpt-3.5", "cl100k_base"},
    {"o4", "o200k_base"},
    {"gpt-2", "gpt2"},
};

// The first match wins, so a longer prefix must precede a shorter one that begins it:
// "ft:gpt-4o-mini" has to meet "ft:gpt-4o" before "ft:gpt-4", which would give cl100k_base. The
// closing dash of "gpt-4-" keeps it from taking "gpt-4o-mini".
constexpr ModelEncoding kModelPrefixes[] = {
    {"o1-", "o200k_base"},          {"o3-", "o200k_base"},          {"o4-", "o200k_base"},
    {"gpt-5-", "o200k_base"},       {"gpt-4.5-", "o200k_base"},     {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},  {"gpt-4o-", "o200k_base"},      {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"}, {"gpt-35-turbo-", "cl100k_base"}, {"gpt-oss-", "o200k_harmony"},
    {"ft:gpt-4o", "o200k_base"},    {"ft:gpt-4", "cl100k_base"},    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"}, {"ft:babbage-002", "cl100k_base"},
};

}  // namespace

std::span<const std::string_view> encoding_names() { return kNames; }

const BytePairEncoding* encoding(std::string_view name) {
  static Slot slots[kNames.size()];
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] != name) continue;
    std::call_once(slots[i].once, [&] {
      for (const EncodingDef& s : definitions()) {
        // The definitions follow the generated table's order, not that of kNames, so index i
        // cannot be used here.
        if (s.name != name) continue;
        // cl100k_base and o200k_base (and harmony, on its pattern) split by hand-written rules
        // held to the pattern by a fuzz test; the others by the pattern itself.
        const FastRule rule = s.name == "cl100k_base"       ? FastRule::Cl100k
                              : s.name.starts_with("o200k") ? FastRule::O200k
                                                            : FastRule::None;
        auto splitter = PatternSplitter::compile(s.pattern, rule);
        if (!splitter) {
          std::fprintf(stderr, "vornex: encoding %s: split pattern does not compile: %s\n",
                       std::string(name).c_str(), splitter.error().c_str());
          // A null result already means an unknown name, so a pattern that fails to compile ends
          // the process instead of passing for one.
          std::abort();
        }
        slots[i].encoding = std::make_unique<BytePairEncoding>(std::string(name), rank_table(s.ranks),
                                                               std::move(*splitter), s.specials);
      }
    });
    return slots[i].encoding.get();
  }
  return nullptr;
}

std::optional<std::string_view> encoding_name_for_model(std::string_view model) {
  for (const auto& m : kExactModels) {
    if (m.model == model) return m.encoding;
  }
  for (const auto& m : kModelPrefixes) {
    if (model.starts_with(m.model)) return m.encoding;
  }
  return std::nullopt;
}

}  // namespace vornex::tokens
