// The Upstash backend: the Valkey backend's keys and scripts over Upstash's REST API, one HTTP
// request per command or pipeline, through the project's HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/client.h"
#include "memory/entry.h"
#include "memory/remote.h"

namespace vornex::memory {

class UpstashBackend final : public MemoryBackend {
 public:
  /// Trailing "/" of `rest_url` removed; no request is sent. `client` defaults to the platform
  /// client with a 60 s request and a 10 s connect time-out. A plain-http URL to a host other
  /// than loopback is logged once: the token then travels unencrypted.
  UpstashBackend(std::string rest_url, std::string rest_token,
                 std::optional<std::string> prefix = std::nullopt,
                 http::SharedHttpClient client = nullptr);

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override;
  rt::awaitable<Result<std::uint64_t>> len() override;
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override;

  const std::string& rest_url() const { return rest_url_; }

  /// One command: its `result`, or the failure.
  rt::awaitable<Result<json::Value>> command(remote::Command command);

 private:
  rt::awaitable<Result<std::string>> post(std::string url, std::string body);
  rt::awaitable<Result<void>> put_body(StoredEntry entry);
  rt::awaitable<Result<std::optional<StoredEntry>>> get_body(std::string id);
  rt::awaitable<Result<bool>> remove_body(std::string id);
  rt::awaitable<Result<std::vector<StoredEntry>>> list_body();
  rt::awaitable<Result<std::uint64_t>> len_body();
  rt::awaitable<Result<std::vector<StoredEntry>>> search_body(std::vector<std::string> bands,
                                                              std::uint64_t limit);
  rt::awaitable<Result<std::vector<StoredEntry>>> fetch(std::vector<std::string> ids);
  rt::awaitable<Result<std::optional<std::string>>> read_entry_text(const std::string& id);

  std::string rest_url_;
  std::string rest_token_;
  remote::Keys keys_;
  http::SharedHttpClient client_;
};

}  // namespace vornex::memory
