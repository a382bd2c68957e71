// The runtime interface's record of one connection handle (`AbiConnection`) and the registry
// `CONNECTIONS`. A connection belongs to one session for life; its lifecycle lock guards the
// connection runtime and the closed flag. Lock order: the session's slot lock, the `CONNECTIONS`
// registry, then a connection's lifecycle lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "owner_connection.hpp"
#include "poisonable_mutex.hpp"
#include "token_registry.hpp"

namespace quillmere {

struct ConnectionState {
  // Present until the connection is closed.
  std::optional<SqliteSessionRuntime> runtime;
  bool closed = false;
};

class AbiConnection {
 public:
  AbiConnection(std::uint64_t session, SqliteSessionRuntime runtime)
      : session_(session), state_{std::move(runtime), false} {}
  AbiConnection(const AbiConnection&) = delete;
  AbiConnection& operator=(const AbiConnection&) = delete;

  // The token of the session it belongs to; never changes.
  std::uint64_t session() const { return session_; }

  // The lifecycle lock ("connection lifecycle lock is poisoned") with the state it guards.
  Result<PoisonableMutex::Guard> lock() { return mutex_.lock("connection lifecycle"); }
  ConnectionState& state() { return state_; }

 private:
  const std::uint64_t session_;
  PoisonableMutex mutex_;
  ConnectionState state_;  // guarded by `mutex_`
};

using ConnectionRegistry = TokenRegistry<std::shared_ptr<AbiConnection>>;

// `CONNECTIONS`: created on first use and never destroyed.
ConnectionRegistry& connection_registry();

// "connection handle must be nonzero", "connection handle is invalid or released",
// "connection registry lock is poisoned".
Result<std::shared_ptr<AbiConnection>> lookup_connection(std::uint64_t token);

}  // namespace quillmere
