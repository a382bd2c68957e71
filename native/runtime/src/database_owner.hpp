// The start of a session's database owner: the checks on the SQLite configuration, the database
// path made absolute, and the thread "quillmere_runtime-database-owner" that opens the local
// storage and the `LocalBranch` and checks the branch's engine profile before it serves anyone.
//
// `start_database_owner` runs on the opening thread and blocks, with no time limit, until the new
// thread has reported. It takes everything it is given: on failure the opener's storage (a host's
// adapter included) is closed and released, no thread is left running and the directory store's
// lock is free again. On success the caller holds the only `DatabaseOwner`; the branch lives on the
// owner thread until the owner's close or the drop of its last handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "owner_handles.hpp"
#include "seams.hpp"
#include "sparse_binding.hpp"
#include "sql.hpp"

namespace quillmere {

using DatabaseOwner = BranchOwner<LocalBranch>;
using DatabaseOwnerClient = BranchOwnerClient<LocalBranch>;

// The directory local storage under `root`, compacting above `compaction_threshold` bytes.
struct DirectoryStorageOpener {
  std::filesystem::path root;
  std::uint64_t compaction_threshold = 268'435'456;
};

// A local storage the host supplies (never null); used as it is.
struct HostStorageOpener {
  std::unique_ptr<LocalStorage> storage;
};

// How the owner obtains its storage, the branch's open options and, for a sparse session, the
// bucket it binds to once the branch is open.
struct DatabaseOwnerOpener {
  std::variant<DirectoryStorageOpener, HostStorageOpener> storage;
  LocalBranchOptions branch_options;
  std::optional<SparseBinding> sparse;
};

struct StartedDatabaseOwner {
  // The database name made absolute, without a VFS: connections run on the session's own.
  SqliteConfig sqlite;
  SqliteEngineProfile engine_profile;
  DatabaseOwner owner;
  // The sparse binding's reader; none without a binding.
  std::optional<RemoteReader> remote_reader;
  // The binding pinned an exact revision.
  bool exact_revision = false;
};

// Checks `sqlite`, in this order: validate_sqlite_config; a VFS name (ContractViolation "captured
// session owns its SQLite VFS"); an empty name or exactly ":memory:" (ContractViolation "captured
// session requires a filesystem database name"); the absolute path (owner::absolute_database_path).
// Then starts the owner thread, which opens the storage and the branch and refuses a branch of
// another profile than `engine_profile` (ContractViolation "captured session requires the {}
// engine profile") and, given a binding, binds the sparse remote (`bind_sparse`). The storage's,
// the branch's and the binding's refusals, and the owner thread's own ("local
// owner could not start: {}", "local owner stopped during construction"), come back unchanged.
Result<StartedDatabaseOwner> start_database_owner(DatabaseOwnerOpener opener, SqliteConfig sqlite,
                                                  SqliteEngineProfile engine_profile);

namespace owner {

// `name` made absolute without touching the file system: a relative name is put under the
// working directory; "." components and repeated separators go, while ".." components, symbolic
// links and a trailing separator stay. StorageUnavailable "resolve local database path: {}" (the
// system's text) when the working directory cannot be read, and "resolve local database path: the
// working directory is not UTF-8" when it is not text.
Result<std::string> absolute_database_path(std::string_view name);

}  // namespace owner
}  // namespace quillmere
