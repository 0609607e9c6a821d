// The Valkey backend: entries, the id set and the band sets on a Redis-protocol server. Every
// operation opens a connection of its own and closes it when it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "memory/entry.h"
#include "memory/remote.h"
#include "resp/client.h"

namespace vornex::memory {

class ValkeyBackend final : public remote::Backend {
 public:
  /// Reads the URL (no connection is made); fails with the client's error text. TLS schemes
  /// connect with TLS and check the server's certificate (`options.ca_file`, else the system's
  /// roots).
  static std::expected<std::shared_ptr<ValkeyBackend>, resp::Error> create(
      std::string_view url, std::optional<std::string> prefix = std::nullopt,
      resp::ConnectOptions options = {});

  ValkeyBackend(resp::ConnectionInfo info, resp::ConnectOptions options, std::string prefix);

 private:
  /// One connection per operation, closed when the operation ends.
  rt::awaitable<Result<std::unique_ptr<remote::Session>>> open() override;
  MemoryStoreError failure(std::string_view step, std::string_view text) const override;

  resp::ConnectionInfo info_;
  resp::ConnectOptions options_;
};

}  // namespace vornex::memory
