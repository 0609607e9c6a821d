// llama.cpp's own llama-server as a real OpenAI-compatible peer: started once per test run on a
// free 127.0.0.1 port with a tiny model made by scripts/make-tiny-gguf, stopped at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vornex::providers::testing {

/// The answer tiny-chat.gguf always gives (see scripts/make-tiny-gguf).
inline constexpr const char* kTinyChatAnswer =
    "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>";

class LlamaServer {
 public:
  /// Starts llama-server with `model` and `extra` arguments; check ok() before use.
  LlamaServer(const std::string& model, const std::vector<std::string>& extra);
  ~LlamaServer();
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  bool ok() const { return pid_ > 0 && ready_; }
  /// Why the server is not there (missing build, failed start).
  const std::string& problem() const { return problem_; }
  /// "http://127.0.0.1:<port>/v1"
  std::string base_url() const;

  /// The directory of the llama.cpp build (VORNEX_LLAMA_DIR, else the build-time default).
  static std::string llama_dir();
  /// Makes the tiny models once into the build tree; their directory, or "" on failure.
  static std::string model_dir(std::string* problem);
  /// Starts the chat server on tiny-chat.gguf in `model_dir`, owned by the caller.
  static LlamaServer* start_tiny_chat(const std::string& model_dir);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string problem_;
};

}  // namespace vornex::providers::testing
