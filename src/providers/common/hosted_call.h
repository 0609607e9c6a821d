// The call path the Anthropic and Gemini providers share: send, map a failed status, read the
// answer or open the event stream, and record the call on its span.
#pragma once

#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/model.h"
#include "providers/common/http_helpers.h"
#include "runtime/log.h"

namespace vornex::providers {

/// What a hosted provider is built from.
struct HostedSettings {
  std::string api_key;
  std::string base_url;
  std::string model;
};

/// The settings of `options`: the key given (an empty one sends none) or the service's variable,
/// the base URL and default model given or the service's own, with a warning for a key sent in
/// plain text. Fails only without a key.
llm::Result<HostedSettings> hosted_settings(std::string_view provider,
                                            const ProviderOptions& options,
                                            std::string_view default_base_url,
                                            std::string_view default_model);

/// What one call needs after its first suspension: the provider may be dropped meanwhile.
struct HostedCall {
  http::SharedHttpClient client;
  http::HttpRequest request;
  std::string endpoint;
  std::string model;  // what the debug event names
};

/// How one service names its calls and reads its answers. The strings outlive every call.
struct HostedService {
  std::string_view provider;
  std::string_view log_target;
  std::string_view completion_message;  // the debug event of a completion
  std::string_view streaming_message;   // the debug event of a stream
  std::string_view stream_not_found;    // see hosted_status_error
  /// The completion of a successful answer's body.
  llm::Result<llm::CompletionResponse> (*read_completion)(std::string_view body);
  /// The chunk stream of a successful streamed answer.
  llm::ChunkStreamPtr (*open_stream)(http::HttpBodyStream body);
};

/// Sends the call inside `span`; a non-2xx status is the service's status error, an answer gets
/// its cost from the usage and is recorded on the span with the call's duration.
rt::awaitable<llm::Result<llm::CompletionResponse>> complete_hosted(const HostedService& service,
                                                                    HostedCall call,
                                                                    log::Span span);

/// Sends the call inside `span`; a non-2xx status is the service's status error, otherwise the
/// stream of the answer's body, with the time to open it recorded on the span.
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> stream_hosted(const HostedService& service,
                                                              HostedCall call, log::Span span);

}  // namespace vornex::providers
