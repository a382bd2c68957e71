// The checkpoint policy's hooks around each statement. Neither checkpoints: a connection's WAL is
// copied back into the main file when its SQLite connection closes (owner::close_wal_sqlite).
#include "owner_session_state.hpp"

namespace quillmere {

Status SqliteSessionState::checkpoint_before_statement(std::string_view /*sql*/,
                                                       const SqliteBindings& /*bindings*/) {
  return {};
}

Status SqliteSessionState::observe_checkpoint_safe_point(bool /*committed*/) { return {}; }

}  // namespace quillmere
