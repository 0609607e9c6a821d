// A response body that hands out scripted pieces and may then fail, and the chunk stream of a
// provider's stream state read over it.
#pragma once

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "http/client.h"
#include "providers/common/event_stream.h"
#include "runtime/rt.h"

namespace vornex::providers::testing {

class ScriptedBody final : public http::HttpBodyStream::Source {
 public:
  ScriptedBody(std::vector<std::string> pieces, std::optional<std::string> failure)
      : pieces_(std::move(pieces)), failure_(std::move(failure)) {}
  rt::awaitable<std::optional<http::HttpBodyStream::Item>> next() override {
    if (i_ < pieces_.size()) {
      const std::string& p = pieces_[i_++];
      co_return http::HttpBodyStream::Item(http::Bytes(p.begin(), p.end()));
    }
    if (failure_) {
      auto message = std::move(*failure_);
      failure_.reset();
      co_return http::HttpBodyStream::Item(
          std::unexpected(http::HttpBodyError{std::move(message)}));
    }
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::string> failure_;
  std::size_t i_ = 0;
};

/// Every item of the chunk stream of `State` over a body of `pieces` (then `failure`, if any).
template <class State>
std::vector<llm::StreamItem> read_events(std::vector<std::string> pieces,
                                         std::optional<std::string> failure = std::nullopt) {
  EventChunkStream<State> stream(
      http::HttpBodyStream(std::make_unique<ScriptedBody>(std::move(pieces), std::move(failure))));
  return rt::shared_runtime().block_on(llm::collect_stream(stream));
}

/// `valid` with a few random edits (or, every fourth round, random bytes), cut into random pieces.
inline std::vector<std::string> mutated_pieces(const std::string& valid, int round,
                                               std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  std::string body;
  if (round % 4 == 0) {
    body.resize(pick(300));
    for (char& c : body) c = static_cast<char>(pick(255));
  } else {
    body = valid;
    for (std::size_t edits = 1 + pick(6); edits > 0; --edits) {
      const std::size_t at = pick(body.size() - 1);
      switch (pick(2)) {
        case 0:
          body[at] = static_cast<char>(pick(255));
          break;
        case 1:
          body.erase(at, 1 + pick(8));
          break;
        default:
          body.insert(at, 1, "{}[]\":,\r\n\\"[pick(10)]);
      }
      if (body.empty()) body = "x";
    }
  }
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t n = 1 + pick(40);
    pieces.push_back(body.substr(i, n));
    i += n;
  }
  return pieces;
}

}  // namespace vornex::providers::testing
