// What the Valkey and Upstash backends share: the key layout on the server, the two scripts
// that change an entry together with its sets atomically, and the one algorithm over them
// (`remote::Backend`), which each backend runs over its own command transport.
//
// Keys: "{prefix}entry:{id}" (the entry's JSON text), "{prefix}ids" (a set of every id) and
// "{prefix}bands:{band}" (a set of the ids whose entry has that band). A put replaces the entry
// only if it is still the version the backend read, and in the same step removes the id from the
// band sets the old version had and the new one lacks; a delete removes the entry only if it is
// still the version read, so a concurrent put is never deleted. Either script answers 0 when the
// entry changed in between, and the backend reads again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.h"

namespace vornex::memory::remote {

inline constexpr std::string_view kDefaultPrefix = "vornex:memory:";
/// How many times a put or delete reads again when the entry keeps changing under it.
inline constexpr int kMaxAttempts = 32;

using Command = std::vector<std::string>;

struct Keys {
  std::string prefix;
  std::string entry(std::string_view id) const { return prefix + "entry:" + std::string(id); }
  std::string ids() const { return prefix + "ids"; }
  std::string band(std::string_view b) const { return prefix + "bands:" + std::string(b); }
};

/// EVAL of the conditional put. `old` is the stored text the caller read (none: absent), and
/// `old_bands` its bands.
Command put_command(const Keys& keys, const StoredEntry& entry, const std::string& json,
                    const std::optional<std::string>& old,
                    const std::vector<std::string>& old_bands);

/// EVAL of the conditional delete of the version `old` with its bands.
Command delete_command(const Keys& keys, const std::string& id, const std::string& old,
                       const std::vector<std::string>& bands);

/// The bands of a stored text, or none when it does not read (its sets are then left alone).
std::vector<std::string> bands_of(const std::optional<std::string>& stored);

/// One operation's way of sending commands (a Valkey connection; an Upstash client, which needs
/// none). Each call sends one command and reads its reply as the kind the algorithm expects; a
/// failure is worded the backend's way, `step` naming the operation ("put", "list/mget", ...).
class Session {
 public:
  virtual ~Session() = default;
  /// A string or nil (GET).
  virtual rt::awaitable<Result<std::optional<std::string>>> text(Command command,
                                                                 std::string_view step) = 0;
  /// Strings (SMEMBERS, SUNION); nil is none.
  virtual rt::awaitable<Result<std::vector<std::string>>> texts(Command command,
                                                                std::string_view step) = 0;
  /// Strings or nils (MGET).
  virtual rt::awaitable<Result<std::vector<std::optional<std::string>>>> optional_texts(
      Command command, std::string_view step) = 0;
  /// A count (SCARD).
  virtual rt::awaitable<Result<std::uint64_t>> count(Command command, std::string_view step) = 0;
  /// Whether a conditional script took effect (it answers 1).
  virtual rt::awaitable<Result<bool>> done(Command command, std::string_view step) = 0;
};

/// A memory backend on a Redis-protocol key space: the optimistic read-then-conditional-write
/// of put and delete (read again when the entry changed in between, up to kMaxAttempts), list,
/// count and band search. A backend gives its sessions, the wording of its own failures and the
/// target of its spans.
class Backend : public MemoryBackend {
 public:
  rt::awaitable<Result<void>> put(StoredEntry entry) final;
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) final;
  rt::awaitable<Result<bool>> remove(std::string id) final;
  rt::awaitable<Result<std::vector<StoredEntry>>> list() final;
  rt::awaitable<Result<std::uint64_t>> len() final;
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) final;

  const std::string& prefix() const { return keys_.prefix; }

 protected:
  /// `log_target` is static text.
  Backend(std::string prefix, std::string_view log_target)
      : keys_{std::move(prefix)}, log_target_(log_target) {}

  /// The session of one operation (Valkey opens a connection here).
  virtual rt::awaitable<Result<std::unique_ptr<Session>>> open() = 0;
  /// A failure of the algorithm itself in `step`, worded the backend's way.
  virtual MemoryStoreError failure(std::string_view step, std::string_view text) const = 0;

  Keys keys_;

 private:
  rt::awaitable<Result<void>> put_body(StoredEntry entry);
  rt::awaitable<Result<std::optional<StoredEntry>>> get_body(std::string id);
  rt::awaitable<Result<bool>> remove_body(std::string id);
  rt::awaitable<Result<std::vector<StoredEntry>>> list_body();
  rt::awaitable<Result<std::uint64_t>> len_body();
  rt::awaitable<Result<std::vector<StoredEntry>>> search_body(std::vector<std::string> bands,
                                                              std::uint64_t limit);
  rt::awaitable<Result<std::vector<StoredEntry>>> fetch(Session& session,
                                                        std::vector<std::string> ids,
                                                        std::string_view step);

  std::string_view log_target_;
};

}  // namespace vornex::memory::remote
