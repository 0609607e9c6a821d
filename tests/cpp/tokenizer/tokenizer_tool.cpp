// Command-line face of the tokenizer for the cross-check against PyPI `tokenizers` and the
// benchmark:
//   tokenizer_tool encode TOKENIZER_JSON REQUEST_JSON   -> encodings and decodings as JSON
//   tokenizer_tool bench TOKENIZER_JSON TEXT_FILE ROUNDS -> {"tokens": n, "seconds": s}
// REQUEST_JSON: {"texts": [...], "add_special_tokens": bool}. Offsets are byte offsets.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "serde/serde.h"
#include "tokenizer/tokenizer.h"

using vornex::tokenizer::Tokenizer;

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: tokenizer_tool encode|bench TOKENIZER_JSON ARG [ROUNDS]");
  const std::string mode = argv[1];
  auto tok = Tokenizer::from_file(argv[2]);
  if (!tok) return fail("load: " + tok.error());

  if (mode == "bench") {
    std::vector<std::string> lines;
    std::istringstream text(read_file(argv[3]));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 1;
    std::size_t tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      auto batch = tok->encode_batch(lines, true);
      if (!batch) return fail(batch.error());
      for (const auto& e : *batch) tokens += e.size();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"tokens\": %zu, \"seconds\": %.6f}\n", tokens, seconds);
    return 0;
  }

  auto request = vornex::serde::parse_json_text(read_file(argv[3]));
  if (!request) return fail(request.error().text());
  std::vector<std::string> texts = (*request)["texts"].get<std::vector<std::string>>();
  const bool add_special = (*request)["add_special_tokens"].get<bool>();
  auto batch = tok->encode_batch(texts, add_special);
  if (!batch) return fail("encode: " + batch.error());
  vornex::json::Value out = vornex::json::Value::object();
  auto& encodings = out["encodings"] = vornex::json::Value::array();
  auto& decoded = out["decoded"] = vornex::json::Value::array();
  auto& decoded_keep = out["decoded_keep_special"] = vornex::json::Value::array();
  for (const auto& e : *batch) {
    vornex::json::Value j;
    j["ids"] = e.ids;
    j["type_ids"] = e.type_ids;
    j["tokens"] = e.tokens;
    j["offsets"] = e.offsets;
    j["special_tokens_mask"] = e.special_tokens_mask;
    j["attention_mask"] = e.attention_mask;
    encodings.push_back(std::move(j));
    auto skip = tok->decode(e.ids, true);
    auto keep = tok->decode(e.ids, false);
    if (!skip || !keep) return fail("decode failed");
    decoded.push_back(*skip);
    decoded_keep.push_back(*keep);
  }
  std::cout << out.dump(-1, ' ', false, vornex::json::Value::error_handler_t::replace) << "\n";
  return 0;
}
