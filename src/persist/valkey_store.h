// ValkeyCheckpointStore: one string value per run under "vornex:checkpoint:{run id}", on a
// Redis-protocol server over one shared connection (opened again after it broke).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "persist/store.h"
#include "resp/client.h"

namespace vornex::persist {

inline constexpr std::string_view kValkeyCheckpointPrefix = "vornex:checkpoint:";

class ValkeyCheckpointStore final : public CheckpointStore {
 public:
  /// Reads the URL ("redis error: failed to parse URL: ..." when it cannot be used) and opens the
  /// first connection ("redis error: ..." when the server cannot be reached). TLS schemes connect
  /// with TLS and check the server's certificate.
  static rt::awaitable<Outcome<std::shared_ptr<ValkeyCheckpointStore>>> connect(
      std::string url, std::optional<std::uint64_t> ttl_seconds,
      resp::ConnectOptions options = default_options());

  rt::awaitable<Outcome<void>> save(WorkflowCheckpoint checkpoint) override;
  rt::awaitable<Outcome<std::optional<WorkflowCheckpoint>>> load(Uuid run_id) override;
  /// Scans the keys under the prefix (each key once, however often the scan reports it), reads
  /// them a page at a time, skips an entry that does not decode with a warning.
  rt::awaitable<Outcome<std::vector<WorkflowCheckpoint>>> list() override;
  rt::awaitable<Outcome<void>> remove(Uuid run_id) override;

  /// Connect within 5 s, each reply within 30 s.
  static resp::ConnectOptions default_options();

  ValkeyCheckpointStore(resp::ConnectionInfo info, resp::ConnectOptions options,
                        std::optional<std::uint64_t> ttl)
      : conn_(std::move(info), std::move(options)), ttl_(ttl) {}

 private:
  resp::ManagedConnection conn_;
  std::optional<std::uint64_t> ttl_;
};

}  // namespace vornex::persist
