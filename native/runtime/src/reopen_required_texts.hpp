// The messages of a state that only closing and reopening ends: once one is reported, the
// connection or database refuses every later call with it, whatever the storage does meanwhile.
// Defined once because the application SDK recognises them to tell its callers to reopen, where
// the status alone (storage unavailable) would send them to retry.
#pragma once

#include <string_view>

namespace quillmere::reopen_required {

// StorageUnavailable: a connection whose SQLite was left closed (a rebase that could not reattach
// it) or whose attachment failed part-way.
inline constexpr std::string_view kSqliteAttachment = "SQLite attachment requires close and reopen";
// StorageUnavailable: a connection after a failed prefetch installation.
inline constexpr std::string_view kPrefetchInstallation =
    "ambiguous local prefetch installation requires close and reopen";
// StorageUnavailable: a branch after a storage failure left a group's outcome open.
inline constexpr std::string_view kLocalCommit = "ambiguous local commit requires close and reopen";
// StorageUnavailable: the directory local storage after a failed write.
inline constexpr std::string_view kLocalStorage = "local storage must be reopened after failure";

}  // namespace quillmere::reopen_required
