// The model-hub download client: fetches one file of a hub repository over the project's HTTP
// client into a local file, reporting progress.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "local/cache/model_cache.h"
#include "runtime/waiter.h"

namespace vornex::local {

/// The public hub, used when `HF_ENDPOINT` is unset or empty.
inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

class HubClient {
 public:
  /// A client of `endpoint` (no trailing "/" needed) over `http`.
  HubClient(std::string endpoint, http::SharedHttpClient http);
  /// A client of `$HF_ENDPOINT` (else the public hub) over a new platform HTTP client.
  static HubClient from_env();

  /// "{endpoint}/{repo}/resolve/{revision}/{file}", every segment percent-encoded.
  std::string file_url(std::string_view repo_id, std::string_view revision,
                       std::string_view filename) const;

  /// Fetches the file into `destination`: the body goes to a temporary file in the same directory,
  /// which is flushed and renamed over `destination` once complete, and removed on any failure or
  /// cancellation. Follows the hub's redirects (no credentials are sent anywhere). The error text
  /// says what failed.
  rt::awaitable<std::expected<void, std::string>> fetch(std::string repo_id, std::string revision,
                                                        std::string filename,
                                                        std::filesystem::path destination,
                                                        std::shared_ptr<ProgressCallback> progress);

 private:
  std::string endpoint_;
  http::SharedHttpClient http_;
};

}  // namespace vornex::local
