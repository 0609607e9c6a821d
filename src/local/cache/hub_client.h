// The model-hub download client: fetches one file of a hub repository over the project's HTTP
// client into a local file, reporting progress.
#pragma once

#include <chrono>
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

/// The environment variable that sets both time-outs of hub requests, in seconds.
inline constexpr const char* kHubTimeoutVariable = "VORNEX_HUB_TIMEOUT";

/// How long a hub request may wait. There is no limit on a whole transfer (model files are
/// large); a transfer fails when the connection takes longer than `connect` or the hub sends
/// nothing (no head, no body bytes) for `idle`.
struct HubTimeouts {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);
  std::chrono::nanoseconds idle = std::chrono::seconds(60);
};

class HubClient {
 public:
  /// A client of `endpoint` (no trailing "/" needed) over `http`. The connect time-out is
  /// `http`'s own; `timeouts.idle` is applied here.
  HubClient(std::string endpoint, http::SharedHttpClient http, HubTimeouts timeouts = {});
  /// A client of `$HF_ENDPOINT` (else the public hub) over a new platform HTTP client, with both
  /// time-outs set to `$VORNEX_HUB_TIMEOUT` seconds when that is set (else the defaults). A value
  /// that is not a positive number of seconds up to a day is an error naming the variable.
  static std::expected<HubClient, std::string> from_env();

  /// "{endpoint}/{repo}/resolve/{revision}/{file}", every segment percent-encoded.
  std::string file_url(std::string_view repo_id, std::string_view revision,
                       std::string_view filename) const;

  /// Fetches the file into `destination`: the body goes to a temporary file in the same directory,
  /// which is flushed and renamed over `destination` once complete, and removed on any failure or
  /// cancellation. Follows the hub's redirects (no credentials are sent anywhere). The error is a
  /// `Download` one whose text says what failed and, for a failure of the network, names the URL
  /// (without user information or query); `hub_status` is set when the hub answered with a status
  /// other than success.
  rt::awaitable<std::expected<void, ModelCacheError>> fetch(
      std::string repo_id, std::string revision, std::string filename,
      std::filesystem::path destination, std::shared_ptr<ProgressCallback> progress);

 private:
  std::string endpoint_;
  http::SharedHttpClient http_;
  HubTimeouts timeouts_;
};

}  // namespace vornex::local
