/*
 * Checks the configuration and resolves the path on the calling thread, then spawns an owner whose
 * start callback opens the storage and the branch, checks the profile and binds the sparse remote
 * if one was given. The cheap refusals come first, so a bad name or path fails before a thread
 * exists. The callback can return only the branch, so a binding's reader and its exact-revision
 * flag come back through a shared optional that is read once the spawn has returned.
 */
#include "database_owner.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "platform.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

// Compared as a whole name, so a path that merely contains it still counts as a file.
constexpr std::string_view kMemoryDatabaseName = ":memory:";

Result<std::string> working_directory() {
  std::vector<char> buffer(256);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // ERANGE means the buffer was too small: it grows 256, 512, 1024 and so on until the path
    // fits. Other errors end the loop.
    if (errno != ERANGE) {
      return fail(ErrorKind::StorageUnavailable, "resolve local database path: {}",
                  platform::IoError(errno).message());
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Appends the components of `path` to `out`, each behind one separator, skipping "." and empty
// ones.
void append_components(std::string_view path, std::string& out) {
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view component = path.substr(0, end);
    if (!component.empty() && component != ".") {
      out.push_back('/');
      out.append(component);
    }
    // The last component has no separator behind it. Without this break, `end + 1` would wrap to
    // 0, nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
}

Status check_captured_config(const SqliteConfig& sqlite) {
  QM_TRY_STATUS(validate_sqlite_config(sqlite));
  if (sqlite.vfs) return fail(ErrorKind::ContractViolation, "captured session owns its SQLite VFS");
  if (sqlite.path.empty() || sqlite.path == kMemoryDatabaseName) {
    return fail(ErrorKind::ContractViolation,
                "captured session requires a filesystem database name");
  }
  return {};
}

Result<std::unique_ptr<LocalStorage>> open_storage(
    std::variant<DirectoryStorageOpener, HostStorageOpener> opener) {
  if (auto* host = std::get_if<HostStorageOpener>(&opener)) return std::move(host->storage);
  auto& directory = std::get<DirectoryStorageOpener>(opener);
  auto storage =
      FilesystemLocalStorage::open_with_threshold(directory.root, directory.compaction_threshold);
  if (!storage) return std::unexpected(std::move(storage).error());
  return std::unique_ptr<LocalStorage>(std::move(*storage));
}

// Runs on the new owner thread, before anybody can queue a job. A branch refused here is dropped,
// which closes its storage. A binding's result goes to `bound`, read by the starting thread once
// the owner has reported.
Result<LocalBranch> build_branch(DatabaseOwnerOpener opener, SqliteEngineProfile requested,
                                 std::optional<BoundSparse>& bound) {
  auto storage = open_storage(std::move(opener.storage));
  if (!storage) return std::unexpected(std::move(storage).error());
  auto branch = LocalBranch::open(std::move(*storage), std::move(opener.branch_options));
  if (!branch) return branch;
  auto profile = branch->engine_profile();
  if (!profile) return std::unexpected(std::move(profile).error());
  // Checked before the binding, so a branch of the wrong profile is refused without `bind_sparse`
  // having touched it.
  if (*profile != requested) {
    return fail(ErrorKind::ContractViolation, "captured session requires the {} engine profile",
                requested.name());
  }
  if (opener.sparse) {
    auto binding = bind_sparse(*branch, std::move(*opener.sparse));
    if (!binding) return std::unexpected(std::move(binding).error());
    bound.emplace(std::move(*binding));
  }
  return branch;
}

}  // namespace

Result<StartedDatabaseOwner> start_database_owner(DatabaseOwnerOpener opener, SqliteConfig sqlite,
                                                  SqliteEngineProfile engine_profile) {
  QM_TRY_STATUS(check_captured_config(sqlite));
  // Resolved before the spawn: the working directory that counts is the one at this moment, and a
  // later change of directory does not move the database.
  auto path = owner::absolute_database_path(sqlite.path);
  if (!path) return std::unexpected(std::move(path).error());

  // Written on the owner thread before it reports its start, read here after the start returned.
  auto bound = std::make_shared<std::optional<BoundSparse>>();
  auto owner = DatabaseOwner::spawn(
      [opener = std::move(opener), engine_profile, bound]() mutable -> Result<LocalBranch> {
        return build_branch(std::move(opener), engine_profile, *bound);
      });
  if (!owner) return std::unexpected(std::move(owner).error());
  StartedDatabaseOwner started{SqliteConfig{std::move(*path), std::nullopt}, engine_profile,
                               std::move(*owner)};
  if (*bound) {
    started.remote_reader.emplace(std::move((*bound)->reader));
    started.exact_revision = (*bound)->exact_revision;
  }
  return started;
}

namespace owner {

Result<std::string> absolute_database_path(std::string_view name) {
  std::string absolute;
  if (!name.starts_with('/')) {
    auto directory = working_directory();
    if (!directory) return directory;
    if (!is_valid_utf8(*directory)) {
      return fail(ErrorKind::StorageUnavailable,
                  "resolve local database path: the working directory is not UTF-8");
    }
    append_components(*directory, absolute);
  }
  append_components(name, absolute);
  // With working directory "/srv/app", "./db//main" becomes "/srv/app/db/main" and "data/" becomes
  // "/srv/app/data/", its trailing separator put back here. "/" yields no components, so
  // `absolute` is empty and gets exactly one separator.
  if (absolute.empty() || name.ends_with('/')) absolute.push_back('/');
  return absolute;
}

}  // namespace owner
}  // namespace quillmere
