// The refusal of a local operation (a sync, a rebase step) while some connection of the session is
// inside a transaction. Defined once because the application SDK recognises it: it is a wait for
// that transaction, not a change the caller must make.
#pragma once

#include <string_view>

namespace quillmere::local_sync_refusal {

inline constexpr std::string_view kAutocommitRequired =
    "local synchronization requires SQLite autocommit mode";

}  // namespace quillmere::local_sync_refusal
