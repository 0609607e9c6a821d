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

class UpstashBackend final : public remote::Backend {
 public:
  /// Trailing "/" of `rest_url` removed; no request is sent. `client` defaults to the platform
  /// client with a 60 s request and a 10 s connect time-out. A plain-http URL to a host other
  /// than loopback is logged once: the token then travels unencrypted.
  UpstashBackend(std::string rest_url, std::string rest_token,
                 std::optional<std::string> prefix = std::nullopt,
                 http::SharedHttpClient client = nullptr);

  const std::string& rest_url() const { return rest_url_; }

  /// One command: its `result`, or the failure.
  rt::awaitable<Result<json::Value>> command(remote::Command command);

 private:
  /// Every command is one request of its own: there is nothing to open.
  rt::awaitable<Result<std::unique_ptr<remote::Session>>> open() override;
  MemoryStoreError failure(std::string_view step, std::string_view text) const override;
  rt::awaitable<Result<std::string>> post(std::string url, std::string body);

  std::string rest_url_;
  std::string rest_token_;
  http::SharedHttpClient client_;
};

}  // namespace vornex::memory
