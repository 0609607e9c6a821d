// HttpClientHandle, which only providers hand out: its representation shows the wrapped client's
// configuration.
#include <gtest/gtest.h>

#include <chrono>

#include "embedded.h"
#include "http/platform_client.h"
#include "py/http/http_client.h"

namespace vornex::py {
namespace {

using namespace std::chrono_literals;
using test::Snippet;

TEST(HttpClientHandleClass, ReprShowsTheClientsConfiguration) {
  Snippet s;
  // Empty braces take the built-in settings, which print as 60s and 10s with no user agent. An
  // explicit nullopt connect timeout prints as None instead of falling back to 10s, and 1500ms
  // prints as 1.5s.
  s.with("default", make_http_client_handle(http::build_platform_http_client({})))
      .with("custom", make_http_client_handle(
                          http::build_platform_http_client({1500ms, std::nullopt, "vx \"1\""})));
  // Quotes inside the user agent must come out escaped. The dir() check fails once the handle
  // gains an attribute without leading double underscores.
  s.run(R"PY(
import vornex
assert type(default) is vornex.HttpClientHandle
assert repr(default) == "HttpClientHandle(HttpClientConfig { request_timeout: Some(60s), connect_timeout: Some(10s), user_agent: None })", repr(default)
assert repr(custom) == 'HttpClientHandle(HttpClientConfig { request_timeout: Some(1.5s), connect_timeout: None, user_agent: Some("vx \\"1\\"") })', repr(custom)
assert [n for n in dir(default) if not n.startswith("__")] == []
)PY");
}

}  // namespace
}  // namespace vornex::py
