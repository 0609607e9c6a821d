// Command-line face of the tokenizer for the cross-check against PyPI `tokenizers`:
//   tokenizer_tool encode TOKENIZER_JSON REQUEST_JSON   -> encodings and decodings as JSON
// REQUEST_JSON: {"texts": [...], "add_special_tokens": bool}. Offsets are byte offsets.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "serde/serde.h"
#include "tokenizer/tokenizer.h"

using vornex::tokenizer::Tokenizer;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then goes to the JSON parser.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: tokenizer_tool encode TOKENIZER_JSON REQUEST_JSON");
  const std::string mode = argv[1];
  // Loaded before the mode is looked at, so a bad tokenizer file is reported even when the mode is
  // unknown too.
  auto tok = Tokenizer::from_file(argv[2]);
  if (!tok) return fail("load: " + tok.error());

  if (mode != "encode") return fail("unknown mode " + mode);
  auto request = vornex::serde::parse_json_text(read_file(argv[3]));
  if (!request) return fail(request.error().text());
  std::vector<std::string> texts = (*request)["texts"].get<std::vector<std::string>>();
  const bool add_special = (*request)["add_special_tokens"].get<bool>();
  // One text that fails to encode ends the run with nothing on standard output, so the caller gets
  // either a full result or none.
  auto batch = tok->encode_batch(texts, add_special);
  if (!batch) return fail("encode: " + batch.error());
  vornex::json::Value out = vornex::json::Value::object();
  // The three references stay in use while further keys are added to out, so the object type must
  // keep its elements in place on insertion.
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
  // Compact output on one line with non-ASCII characters left unescaped. The replace handler
  // writes U+FFFD for ill-formed UTF-8, where the default handler would throw.
  std::cout << out.dump(-1, ' ', false, vornex::json::Value::error_handler_t::replace) << "\n";
  return 0;
}
