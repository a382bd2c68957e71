// The refusals that mean "wait for what holds the database", defined once because the automatic
// sync and the application SDK recognise them: a local operation (a sync, a rebase step) refused
// while some connection of the session stayed inside a transaction, and a session call refused
// while a long local operation (a conflict resolution, a pull) holds the session.
#pragma once

#include <string_view>

namespace quillmere::local_sync_refusal {

inline constexpr std::string_view kAutocommitRequired =
    "local synchronization requires SQLite autocommit mode";
inline constexpr std::string_view kActiveLocalOperation =
    "session handle has an active local operation";

}  // namespace quillmere::local_sync_refusal
