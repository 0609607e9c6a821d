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

class ValkeyBackend final : public MemoryBackend {
 public:
  /// Reads the URL (no connection is made); fails with the client's error text. TLS schemes
  /// connect with TLS and check the server's certificate (`options.ca_file`, else the system's
  /// roots).
  static std::expected<std::shared_ptr<ValkeyBackend>, resp::Error> create(
      std::string_view url, std::optional<std::string> prefix = std::nullopt,
      resp::ConnectOptions options = {});

  rt::awaitable<Result<void>> put(StoredEntry entry) override;
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override;
  rt::awaitable<Result<bool>> remove(std::string id) override;
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override;
  rt::awaitable<Result<std::uint64_t>> len() override;
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override;

  const std::string& prefix() const { return keys_.prefix; }

  ValkeyBackend(resp::ConnectionInfo info, resp::ConnectOptions options, std::string prefix)
      : info_(std::move(info)), options_(std::move(options)), keys_{std::move(prefix)} {}

 private:
  rt::awaitable<Result<std::shared_ptr<resp::Connection>>> connect();
  rt::awaitable<Result<void>> put_body(StoredEntry entry);
  rt::awaitable<Result<std::optional<StoredEntry>>> get_body(std::string id);
  rt::awaitable<Result<bool>> remove_body(std::string id);
  rt::awaitable<Result<std::vector<StoredEntry>>> list_body();
  rt::awaitable<Result<std::uint64_t>> len_body();
  rt::awaitable<Result<std::vector<StoredEntry>>> search_body(std::vector<std::string> bands,
                                                              std::uint64_t limit);
  rt::awaitable<Result<std::vector<StoredEntry>>> fetch(std::shared_ptr<resp::Connection> conn,
                                                        std::vector<std::string> ids,
                                                        std::string_view what);

  resp::ConnectionInfo info_;
  resp::ConnectOptions options_;
  remote::Keys keys_;
};

}  // namespace vornex::memory
