/*
 * Keeps write-once objects and two swappable cells as files below one root directory. Opening
 * creates the directories and lock files, then clears the staging leftovers of dead writers before
 * the storage is handed out. A writer takes the file lock of its key's stripe or of its cell,
 * compares with what is stored, and publishes through `atomic_write`: staging file, sync, rename,
 * directory flush. Readers take no file lock, because a rename swaps in a complete file. Work goes
 * through the directory descriptors opened at the start, and a closed flag turns away new
 * operations.
 */
#include "adapters/filesystem_bucket_storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "access_refusal_texts.hpp"
#include "utf8.hpp"
#include "wire_records_image.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
namespace names = filesystem_bucket;
using platform::EntryType;
using platform::File;
using platform::FileLock;
using platform::IoError;

// Numbers staging files across every bucket of the process; the process id in the name keeps
// processes apart.
std::atomic<std::uint64_t> TEMPORARY_ID{0};

// Reports Unavailable whatever the code, even for a refused access; callers that must tell a
// refusal apart go through `failed_below_root` or `failed_at`.
std::unexpected<QuillmereRuntimeError> unavailable(std::string_view label, const IoError& error) {
  return fail(ErrorKind::Unavailable, "{}{} failed: {}", access_refusal::kBucketCall, label,
              error.message());
}

// A failed call on `path`, which the system's text alone does not identify: a refused access is
// the caller's to change (no retry ends it), anything else is unavailable storage.
std::unexpected<QuillmereRuntimeError> failed_at(std::string_view label, const fs::path& path,
                                                 const IoError& error) {
  const ErrorKind kind =
      error.refuses_access() ? ErrorKind::InvalidArgument : ErrorKind::Unavailable;
  return fail(kind, "{}{} failed: {}: {}", access_refusal::kBucketCall, label, path.string(),
              error.message());
}

// A failed call below the root: only a refused access names the path, which is what the caller
// must change.
std::unexpected<QuillmereRuntimeError> failed_below_root(std::string_view label,
                                                         const fs::path& path,
                                                         const IoError& error) {
  if (error.refuses_access()) return failed_at(label, path, error);
  return unavailable(label, error);
}

std::unexpected<QuillmereRuntimeError> not_real_directory(const fs::path& path) {
  return fail(ErrorKind::Unavailable, "bucket internal path is not a real directory: {}",
              path.string());
}

std::unexpected<QuillmereRuntimeError> not_regular_file(std::string_view key) {
  return fail(ErrorKind::Unavailable, "bucket path is not a regular file: {}", key);
}

std::unexpected<QuillmereRuntimeError> missing(std::string_view key) {
  return fail(ErrorKind::Missing, "{}", key);
}

// A link, or anything but a directory, where a directory was opened without following links.
bool refused_as_directory(const IoError& error) {
  return error.code() == ELOOP || error.code() == ENOTDIR;
}

// Does not return Unknown, so callers of `entry_type` can decide on its answer. Pipes, sockets and
// devices become Other, which listing and recovery both pass over.
EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::SymbolicLink;
  return EntryType::Other;
}

// The type of an entry of `directory` (at `path`), asking the file system when the listing did
// not say. Nothing when the entry vanished meanwhile.
Result<std::optional<EntryType>> entry_type(const File& directory, const fs::path& path,
                                            const platform::DirectoryEntry& entry,
                                            std::string_view label) {
  // A listing that already carries the type saves one status call per entry.
  if (entry.type != EntryType::Unknown) return entry.type;
  auto info = directory.operations().status_at(directory.fd(), entry.name);
  if (!info) {
    if (info.error().code() == ENOENT) return std::optional<EntryType>();
    return failed_below_root(label, path / entry.name, info.error());
  }
  return type_of_mode(info->st_mode);
}

// ---- Opening --------------------------------------------------------------------------------

// After a make-directory call answered `exists`: success for a directory (or link to one). An
// existing path this process may not open answers that refusal, not `exists`: it may well be a
// directory, and what the caller must change is its access.
platform::IoStatus existing_directory(const fs::path& path, const IoError& exists,
                                      platform::FileOperations& operations) {
  auto directory = platform::open_directory(path, false, operations);
  if (directory) return {};
  if (directory.error().refuses_access()) return std::unexpected(directory.error());
  // Hands back the original EEXIST instead of the open's own error, because `open_root` turns that
  // code into its message that the path is not a directory.
  return std::unexpected(exists);
}

// mkdir -p through the operations table. An existing directory (or link to one) is success.
platform::IoStatus create_all(const fs::path& path, platform::FileOperations& operations) {
  // Tries the deepest directory first and climbs only on ENOENT. For /a/b/c with only /a present,
  // c fails, the recursion makes b, and the second attempt makes c.
  auto made = operations.make_directory(path, 0777);
  if (made) return {};
  if (made.error().code() == EEXIST) return existing_directory(path, made.error(), operations);
  if (made.error().code() != ENOENT) return made;
  // Ends the climb: a relative path of one name has an empty parent, and the file system's root is
  // its own parent, which would otherwise recurse without end.
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return made;
  if (auto parent_made = create_all(parent, operations); !parent_made) return parent_made;
  made = operations.make_directory(path, 0777);
  // Another process may have created the directory between the two attempts, so EEXIST gets the
  // same check as on the first one.
  if (!made && made.error().code() == EEXIST) {
    return existing_directory(path, made.error(), operations);
  }
  return made;
}

Result<fs::path> absolute_bucket_root(const fs::path& root) {
  // An empty path is refused here as EINVAL, before it could be resolved to the current directory.
  if (root.empty()) return unavailable("open", IoError(EINVAL));
  std::error_code error;
  // Resolved once, so the root kept for later messages does not depend on the process changing its
  // current directory.
  fs::path absolute = fs::absolute(root, error);
  if (error) return unavailable("open", IoError(error.value()));
  return absolute;
}

Status require_directory(File& directory, const fs::path& path) {
  // Asks the open descriptor, not the path, so the answer is about the directory that will be used
  // even when the path is replaced meanwhile.
  auto info = directory.status();
  if (!info) return failed_below_root("metadata", path, info.error());
  if (!S_ISDIR(info->st_mode)) return not_real_directory(path);
  return {};
}

// The root is created when missing and may itself be a link to a directory.
Result<File> open_root(const fs::path& root, platform::FileOperations& operations) {
  if (auto created = create_all(root, operations); !created) {
    const int code = created.error().code();
    // EEXIST means a non-directory at the path itself and ENOTDIR one further up it. These are the
    // caller's argument to correct, while other codes go to `failed_at`, which separates a refused
    // access from storage trouble.
    if (code == EEXIST || code == ENOTDIR || code == EINVAL) {
      return fail(ErrorKind::InvalidArgument, "bucket directory path is not a directory: {}: {}",
                  root.string(), created.error().message());
    }
    return failed_at("open", root, created.error());
  }
  auto directory = platform::open_directory(root, false, operations);
  if (!directory) {
    if (directory.error().code() == ENOTDIR) return not_real_directory(root);
    return failed_at("metadata", root, directory.error());
  }
  QM_TRY_STATUS(require_directory(*directory, root));
  return std::move(*directory);
}

// One of the four directories below the root: created when missing, never a link.
Result<File> open_internal_directory(const File& root_directory, const fs::path& root,
                                     std::string_view name) {
  platform::FileOperations& operations = root_directory.operations();
  const fs::path path = root / name;
  // EEXIST is the normal answer each time an existing bucket is opened again; whether the entry
  // really is a directory is settled by the open below.
  if (auto made = operations.make_directory_at(root_directory.fd(), std::string(name), 0777);
      !made && made.error().code() != EEXIST) {
    return failed_below_root("open", path, made.error());
  }
  // Opened relative to the root's descriptor, so all four directories come from the same root even
  // if its path is replaced during the open.
  auto directory = platform::open_directory_at(root_directory, std::string(name), true);
  if (!directory) {
    if (refused_as_directory(directory.error())) return not_real_directory(path);
    return failed_below_root("metadata", path, directory.error());
  }
  QM_TRY_STATUS(require_directory(*directory, path));
  return std::move(*directory);
}

// Creates a missing lock file in `locks` (at `path`) and checks that it can be locked, so that no
// later operation is the first to create one.
Status initialize_lock(const File& locks, const fs::path& path, const std::string& name) {
  // The lock is held only for the length of this function; recovery takes it again later, together
  // with all the others.
  auto lock = FileLock::acquire_at(locks, name, true);
  if (!lock) return failed_below_root("lock initialization", path / name, lock.error());
  return {};
}

}  // namespace

Result<std::shared_ptr<FilesystemBucketStorage>> FilesystemBucketStorage::open(
    const fs::path& root, platform::FileOperations& operations) {
  auto absolute = absolute_bucket_root(root);
  if (!absolute) return fail(std::move(absolute).error());
  auto root_directory = open_root(*absolute, operations);
  if (!root_directory) return fail(std::move(root_directory).error());
  Directories directories;
  // The two arrays run in parallel: a directory added to one needs its name at the same index of
  // the other, or a descriptor ends up in the wrong member.
  File* const slots[] = {&directories.objects, &directories.cells, &directories.locks,
                         &directories.staging};
  const std::string_view slot_names[] = {names::kObjectsDirectory, names::kCellsDirectory,
                                         names::kLocksDirectory, names::kStagingDirectory};
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    auto directory = open_internal_directory(*root_directory, *absolute, slot_names[i]);
    if (!directory) return fail(std::move(directory).error());
    *slots[i] = std::move(*directory);
  }
  platform::sync_directory_chain(*absolute, operations);
  // The lock files must exist in the opened locks directory before recovery and the first writer
  // use them, so this follows the directory loop.
  for (const std::string& name : names::lock_names()) {
    QM_TRY_STATUS(initialize_lock(directories.locks, *absolute / names::kLocksDirectory, name));
  }
  std::shared_ptr<FilesystemBucketStorage> storage(
      new FilesystemBucketStorage(std::move(*absolute), std::move(directories), operations));
  // Runs before the caller gets the storage, so this instance has no write of its own in staging
  // yet. When recovery fails, the open fails with it.
  QM_TRY_STATUS(storage->recover_staging());
  return storage;
}

FilesystemBucketStorage::FilesystemBucketStorage(fs::path root, Directories directories,
                                                 platform::FileOperations& operations)
    : root_(std::move(root)), directories_(std::move(directories)), operations_(operations) {}

// ---- Shared steps -----------------------------------------------------------------------------

fs::path FilesystemBucketStorage::objects_path(std::string_view shard) const {
  // These paths serve error messages; objects themselves are read, written and removed through
  // directory descriptors.
  const fs::path objects = root_ / names::kObjectsDirectory;
  return shard.empty() ? objects : objects / shard;
}

Status FilesystemBucketStorage::refuse_when_closed() const {
  // The acquire load pairs with the release store in `close`. The flag is looked at when an
  // operation starts and again once a writer has its lock, so work already past those points runs
  // to its end.
  if (closed_.load(std::memory_order_acquire)) {
    return fail(ErrorKind::Unavailable, "bucket is closed");
  }
  return {};
}

void FilesystemBucketStorage::count(Counter counter) {
  // Nothing that can throw runs under this lock, so it is never left half-changed.
  std::lock_guard guard(counters_mutex_);
  std::uint64_t& value = counters_.values[counter];
  // Stops at the largest value instead of wrapping round to zero.
  if (value != UINT64_MAX) ++value;
}

Result<FileLock> FilesystemBucketStorage::exclusive_lock(const std::string& name) {
  // Checked before a wait that may be long. Callers check again once they hold the lock, since the
  // bucket can be closed while they wait.
  QM_TRY_STATUS(refuse_when_closed());
  auto lock = FileLock::acquire_at(directories_.locks, name, true);
  if (!lock) return failed_below_root("locking", root_ / names::kLocksDirectory / name, lock.error());
  return std::move(*lock);
}

// Opens the shard's directory without following a link. When `create` is false, a missing shard is
// an empty optional rather than an error, which callers read as "no such object"; when it is true,
// the result holds a directory or the call fails.
Result<std::optional<File>> FilesystemBucketStorage::open_shard(const std::string& shard,
                                                                bool create,
                                                                std::string_view label) {
  File& objects = directories_.objects;
  if (create) {
    // Keys of one shard can belong to different stripes, so two writers may get here together
    // under different locks. The one that comes second sees EEXIST, which is therefore no error.
    auto made = operations_.make_directory_at(objects.fd(), shard, 0777);
    if (made) {
      // The new directory must survive a crash before anything is renamed into it.
      if (auto synced = objects.sync_all(); !synced) {
        return unavailable("shard durability", synced.error());
      }
    } else if (made.error().code() != EEXIST) {
      return failed_below_root("shard create", objects_path(shard), made.error());
    }
  }
  auto directory = platform::open_directory_at(objects, shard, true);
  if (!directory) {
    // With `create` set, the directory was there a moment ago, so its absence now is reported as a
    // failure.
    if (directory.error().code() == ENOENT && !create) return std::optional<File>();
    if (refused_as_directory(directory.error())) return not_real_directory(objects_path(shard));
    return failed_below_root(label, objects_path(shard), directory.error());
  }
  auto info = directory->status();
  if (!info) return unavailable(label, info.error());
  if (!S_ISDIR(info->st_mode)) return not_real_directory(objects_path(shard));
  return std::optional<File>(std::move(*directory));
}

Result<FilesystemBucketStorage::OpenedFile> FilesystemBucketStorage::open_regular_file(
    const File& directory, const fs::path& directory_path, const std::string& name,
    std::string_view key) {
  // O_NOFOLLOW and a check of the opened descriptor: a link swapped in between a check and an
  // open would otherwise be followed.
  platform::OpenOptions options;
  // Non-blocking matters for a pipe placed under an object's name: a plain open for reading would
  // hang until someone writes to it, whereas this one returns and the type check refuses it.
  options.read = true;
  options.no_follow = true;
  options.non_blocking = true;
  auto file = platform::open_file_at(options, directory, name);
  if (!file) {
    if (file.error().code() == ENOENT) return missing(key);
    // ELOOP is how a no-follow open reports that the final name is a link.
    if (file.error().code() == ELOOP) return not_regular_file(key);
    return failed_below_root("read", directory_path / name, file.error());
  }
  auto info = file->status();
  if (!info) return unavailable("read metadata", info.error());
  if (!S_ISREG(info->st_mode)) return not_regular_file(key);
  // The size is only a hint for the buffers of the readers, which go by what the reads return. The
  // lower bound of 0 keeps a negative value from turning into a huge unsigned one.
  return OpenedFile{std::move(*file), static_cast<std::size_t>(std::max<off_t>(info->st_size, 0))};
}

// Opens and reads in one step. With a limit, the result may hold one byte more than that limit,
// which tells the caller that the file is too long.
Result<std::vector<std::uint8_t>> FilesystemBucketStorage::read_file(
    const File& directory, const fs::path& directory_path, const std::string& name,
    std::string_view key, std::optional<std::size_t> limit) {
  auto opened = open_regular_file(directory, directory_path, name, key);
  if (!opened) return fail(std::move(opened).error());
  return read_whole(*opened, limit);
}

Result<std::vector<std::uint8_t>> FilesystemBucketStorage::read_whole(
    OpenedFile& opened, std::optional<std::size_t> limit) {
  File& file = opened.file;
  // The extra byte makes an oversized file visible without reading all of it: with a limit of 100,
  // a file of 5000 bytes gives 101 bytes back, and one of exactly 100 gives 100.
  const std::size_t wanted = limit ? *limit + 1 : SIZE_MAX;
  std::vector<std::uint8_t> bytes;
  const std::size_t hinted = opened.size;
  // One allocation for a file that keeps its size: growing by doubling copied a large object
  // several times over and touched twice its pages.
  bytes.reserve(std::min(hinted + 1, wanted));
  // The extra byte lets one read find the end. A 10-byte file reserves 11 bytes, so the 4096-byte
  // chunk is cut to the reservation; the read returns 10, fewer than asked, and the loop stops
  // after one call.
  std::size_t chunk = std::clamp<std::size_t>(hinted + 1, 4096, 1u << 20);
  while (bytes.size() < wanted) {
    const std::size_t start = bytes.size();
    std::size_t step = std::min(chunk, wanted - start);
    // Kept within the reservation while the file has the size it had when opened.
    if (start < bytes.capacity()) step = std::min(step, bytes.capacity() - start);
    bytes.resize(start + step);
    auto got = file.read_at(std::span(bytes).subspan(start), start);
    if (!got) return unavailable("read", got.error());
    bytes.resize(start + *got);
    // A read that returns less than was asked counts as the end of the file, so an exact fit needs
    // one more read that returns nothing.
    if (*got < step) break;
    // Grows the step up to 16 MiB. With an exact reservation, a 10 MiB object is asked for in
    // steps of 1, 2 and 4 MiB and then the remaining 3 MiB plus one byte.
    chunk = std::min<std::size_t>(chunk * 2, 1u << 24);
  }
  return bytes;
}

// One flush group per directory, with the empty shard standing for "objects" itself. The groups
// sit behind pointers and are not removed here, so the returned reference outlives the mutex and
// stays good while other shards are added.
DirectoryFlushes& FilesystemBucketStorage::object_flushes(const std::string& shard) {
  std::lock_guard guard(object_flushes_mutex_);
  std::unique_ptr<DirectoryFlushes>& flushes = object_flushes_[shard];
  if (!flushes) flushes = std::make_unique<DirectoryFlushes>();
  return *flushes;
}

// Publishes `bytes` as `name` so that a reader finds the former state or the whole new file. The
// staged file is synced before the rename, since a crash could otherwise leave the final name on
// incomplete contents. The caller must hold the target's file lock: recovery takes every lock
// before it clears staging, and that is what keeps it from deleting a write in progress.
Status FilesystemBucketStorage::atomic_write(File& directory, const fs::path& directory_path,
                                             DirectoryFlushes& flushes, const std::string& name,
                                             std::span<const std::uint8_t> bytes) {
  const File& staging = directories_.staging;
  platform::OpenOptions options;
  options.write = true;
  // Creation must be exclusive: a dead process with the same id may have left this very name
  // behind. The loop then moves on to the next number instead of writing into that file.
  options.create_new = true;
  options.no_follow = true;
  options.mode = 0666;
  std::string staged_name;
  File staged;
  for (;;) {
    staged_name = names::staging_name(::getpid(), TEMPORARY_ID.fetch_add(1), name);
    auto created = platform::open_file_at(options, staging, staged_name);
    if (created) {
      staged = std::move(*created);
      break;
    }
    if (created.error().code() != EEXIST) {
      return failed_below_root("staging create", root_ / names::kStagingDirectory,
                               created.error());
    }
  }
  // Its own failure is ignored because the first error is the one to report; a file that stays
  // behind is removed by recovery at a later open.
  auto discard = [&] { (void)operations_.remove_at(staging.fd(), staged_name); };

  // Each step runs only when the one before it succeeded, and `written` keeps the first error. The
  // close is checked too, because some file systems report a failed write only then.
  platform::IoStatus written = staged.write_all(bytes);
  if (written) written = staged.sync_all();
  if (written) written = staged.close();
  if (!written) {
    (void)staged.close();
    discard();
    return unavailable("staging write or durability", written.error());
  }
  // Goes through the flush group, not straight to the file system, so that the ticket places this
  // rename before or after each flush of the directory.
  auto renamed = flushes.rename(
      [&] { return operations_.rename_at(staging.fd(), staged_name, directory.fd(), name); });
  if (!renamed) {
    discard();
    return failed_below_root("publication", directory_path, renamed.error());
  }
  // The rename has already happened, so there is no staged file to discard. A failure here means
  // that readers can see the new file but that it may not survive a crash.
  if (auto synced = flushes.flush_through(*renamed, [&] { return directory.sync_all(); });
      !synced) {
    return unavailable("directory durability", synced.error());
  }
  return {};
}

// ---- Objects ----------------------------------------------------------------------------------

Result<FilesystemBucketStorage::OpenedFile> FilesystemBucketStorage::open_object(
    const BucketKey& key) {
  // Shared by `get` and `read_parts`. A missing shard and a missing file give the same Missing
  // error with the key's text, so callers cannot tell how the key is laid out on disk.
  QM_TRY_STATUS(refuse_when_closed());
  const names::ObjectName name = names::encoded_name(key);
  std::optional<File> shard;
  if (!name.shard.empty()) {
    auto opened = open_shard(name.shard, false, "read");
    if (!opened) return fail(std::move(opened).error());
    if (!*opened) return missing(key.text());
    shard = std::move(*opened);
  }
  // The returned descriptor needs no lock: a file unlinked after this point keeps its bytes for as
  // long as the descriptor is open.
  return open_regular_file(shard ? *shard : directories_.objects, objects_path(name.shard),
                           name.file, key.text());
}

Result<std::vector<std::uint8_t>> FilesystemBucketStorage::get(const BucketKey& key) {
  auto opened = open_object(key);
  if (!opened) return fail(std::move(opened).error());
  auto bytes = read_whole(*opened, std::nullopt);
  // Counts completed reads only; a missing or unreadable object leaves the counter alone.
  if (bytes) count(kObjectReads);
  return bytes;
}

// Hands the object to `consume` in order, in parts of at most `part_bytes`, which must be at least
// 1 for the clamp's bounds to be valid. A part's bytes are overwritten by the next read, so the
// consumer must not keep the span. An empty object succeeds without a call, and a consumer's error
// ends the read and is returned.
Status FilesystemBucketStorage::read_parts(const BucketKey& key, std::size_t part_bytes,
                                           const ObjectPartConsumer& consume) {
  auto opened = open_object(key);
  if (!opened) return fail(std::move(opened).error());
  // One buffer, reused: no larger than the object, so a small one costs what `get` costs.
  std::vector<std::uint8_t> buffer(std::clamp<std::size_t>(opened->size + 1, 1, part_bytes));
  // A 10-byte object with 4-byte parts arrives as 4, 4 and 2, and the short part ends the loop.
  // One of 8 bytes arrives as 4 and 4, and the next read returns 0.
  for (std::uint64_t offset = 0;;) {
    auto got = opened->file.read_at(buffer, offset);
    if (!got) return unavailable("read", got.error());
    if (*got == 0) break;
    QM_TRY_STATUS(consume(std::span(buffer).first(*got)));
    offset += *got;
    if (*got < buffer.size()) break;
  }
  count(kObjectReads);
  return {};
}

// Writes an object once. Repeating a put with the same bytes succeeds without writing, which makes
// retries harmless, while different bytes under an existing key are a Conflict.
Status FilesystemBucketStorage::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  QM_TRY_STATUS(refuse_when_closed());
  auto lock = exclusive_lock(names::stripe_lock_name(key));
  if (!lock) return fail(std::move(lock).error());
  // A close while this put waited for the stripe wins.
  QM_TRY_STATUS(refuse_when_closed());
  // Counts attempts that got the lock, whatever their outcome; identical ones are counted a second
  // time under their own counter.
  count(kObjectWrites);

  const names::ObjectName name = names::encoded_name(key);
  std::optional<File> shard;
  if (!name.shard.empty()) {
    // Looks without creating, so that a shard directory is made only once the object is known to
    // be absent.
    auto opened = open_shard(name.shard, false, "read");
    if (!opened) return fail(std::move(opened).error());
    shard = std::move(*opened);
  }
  // Skipped when the key needs a shard that does not exist, since the object cannot exist then
  // either.
  if (name.shard.empty() || shard) {
    auto stored = read_file(shard ? *shard : directories_.objects, objects_path(name.shard),
                            name.file, key.text(), std::nullopt);
    if (stored) {
      if (std::ranges::equal(*stored, bytes)) {
        count(kIdenticalWrites);
        return {};
      }
      return fail(ErrorKind::Conflict, "immutable bucket object disagrees: {}", key.text());
    }
    // Only proven absence may go on to the write. The rename replaces whatever has the name, so
    // writing after any other read error could destroy an object that merely could not be read.
    if (stored.error().kind() != ErrorKind::Missing) return fail(std::move(stored).error());
  }
  if (!name.shard.empty() && !shard) {
    auto created = open_shard(name.shard, true, "shard create");
    if (!created) return fail(std::move(created).error());
    shard = std::move(*created);
  }
  // The flush group must be that of the directory written to, so both are chosen by the same
  // shard; another group's flush would not cover this rename.
  return atomic_write(shard ? *shard : directories_.objects, objects_path(name.shard),
                      object_flushes(name.shard), name.file, bytes);
}

Result<bool> FilesystemBucketStorage::exists(const BucketKey& key) {
  QM_TRY_STATUS(refuse_when_closed());
  count(kExistenceChecks);
  const names::ObjectName name = names::encoded_name(key);
  std::optional<File> shard;
  if (!name.shard.empty()) {
    auto opened = open_shard(name.shard, false, "read");
    if (!opened) return fail(std::move(opened).error());
    if (!*opened) return false;
    shard = std::move(*opened);
  }
  // Reads the whole object instead of looking up its name, so one that is there but cannot be read
  // gives an error rather than true.
  auto bytes = read_file(shard ? *shard : directories_.objects, objects_path(name.shard),
                         name.file, key.text(), std::nullopt);
  if (bytes) return true;
  if (bytes.error().kind() == ErrorKind::Missing) return false;
  return fail(std::move(bytes).error());
}

// Appends the matching keys of one directory, in the order the file system lists them. It takes no
// lock, so an object put or removed meanwhile may or may not appear.
Status FilesystemBucketStorage::list_directory(const File& directory, const std::string& shard,
                                               const BucketPrefix& prefix,
                                               std::vector<BucketKey>& keys) {
  auto entries = operations_.read_directory(directory.fd());
  if (!entries) return unavailable("list", entries.error());
  for (const platform::DirectoryEntry& entry : *entries) {
    // Object names are hexadecimal text with a fixed suffix, so a name that is not UTF-8 cannot be
    // one.
    if (!is_valid_utf8(entry.name)) continue;
    auto type = entry_type(directory, objects_path(shard), entry, "list metadata");
    if (!type) return fail(std::move(type).error());
    if (!*type) continue;
    if (**type == EntryType::Regular) {
      // Files with foreign names decode to nothing and are left out without an error. The prefix
      // is compared with the decoded key, not with the hex name.
      auto key = names::decoded_name(shard, entry.name);
      if (key && key->text().starts_with(prefix.text())) keys.push_back(std::move(*key));
    } else if (**type == EntryType::Directory && shard.empty()) {
      // Reached from the top level only, as a non-empty shard rules it out; the recursion is thus
      // one level deep and directories inside a shard are ignored.
      auto inner = platform::open_directory_at(directory, entry.name, true);
      if (!inner) {
        // Gone or replaced by something else since it was listed: not a shard any more.
        const int code = inner.error().code();
        if (code == ENOENT || refused_as_directory(inner.error())) continue;
        return failed_below_root("list", objects_path(entry.name), inner.error());
      }
      QM_TRY_STATUS(list_directory(*inner, entry.name, prefix, keys));
    }
  }
  return {};
}

Result<std::vector<BucketKey>> FilesystemBucketStorage::list(const BucketPrefix& prefix) {
  QM_TRY_STATUS(refuse_when_closed());
  std::vector<BucketKey> keys;
  QM_TRY_STATUS(list_directory(directories_.objects, std::string(), prefix, keys));
  // Directory order is arbitrary and long keys are grouped by shard, so sorting by key text is
  // what gives callers a stable order.
  std::ranges::sort(keys,
                    [](const BucketKey& a, const BucketKey& b) { return a.text() < b.text(); });
  count(kListings);
  return keys;
}

// Removing an object that is not there succeeds and is counted like any other removal. A shard
// directory stays in place even when its last object goes.
Status FilesystemBucketStorage::remove(const BucketKey& key) {
  QM_TRY_STATUS(refuse_when_closed());
  auto lock = exclusive_lock(names::stripe_lock_name(key));
  if (!lock) return fail(std::move(lock).error());
  QM_TRY_STATUS(refuse_when_closed());

  const names::ObjectName name = names::encoded_name(key);
  std::optional<File> shard;
  if (!name.shard.empty()) {
    auto opened = open_shard(name.shard, false, "delete");
    if (!opened) return fail(std::move(opened).error());
    shard = std::move(*opened);
  }
  if (name.shard.empty() || shard) {
    File& directory = shard ? *shard : directories_.objects;
    if (auto removed = operations_.remove_at(directory.fd(), name.file); !removed) {
      const int code = removed.error().code();
      // Both codes mean that there is nothing under this name to remove, which is the state the
      // caller asked for.
      if (code != ENOENT && code != ENOTDIR) {
        return failed_below_root("delete", objects_path(name.shard) / name.file, removed.error());
      }
    }
    // Runs even when the name was already gone: an earlier removal may have unlinked it and
    // stopped before its own sync, and success here promises that the absence is durable.
    if (auto synced = directory.sync_all(); !synced) {
      return unavailable("delete durability", synced.error());
    }
  }
  count(kDeletions);
  return {};
}

// ---- Cells ------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> FilesystemBucketStorage::cell_get(std::string_view cell) {
  QM_TRY_STATUS(refuse_when_closed());
  auto bytes = read_file(directories_.cells, root_ / names::kCellsDirectory, std::string(cell),
                         cell, kCellLimit);
  if (!bytes) return bytes;
  // The error is taken from the codec's result without checking that there is one, so kCellLimit
  // must stay above the longest text either codec accepts.
  if (bytes->size() > kCellLimit) {
    // No valid head or floor comes near the limit, so the codec refuses the bytes read so far
    // and its own words say why.
    auto refusal = cell == names::kHeadCell ? wire_records::decode_head(*bytes).error()
                                            : wire_records::decode_floor(*bytes).error();
    return fail(ErrorKind::Integrity, "{}", refusal.display());
  }
  count(kCellReads);
  return bytes;
}

// Compare and swap: the cell is replaced only when its bytes equal `expected`, where no value
// means that the cell must not exist yet. A mismatch returns false and is not an error, so the
// caller can read again and retry.
Result<bool> FilesystemBucketStorage::cell_swap(
    std::string_view cell, std::optional<std::span<const std::uint8_t>> expected,
    std::span<const std::uint8_t> replacement) {
  QM_TRY_STATUS(refuse_when_closed());
  // Held across the read, the comparison and the rename. Without it, two writers could both match
  // the same old value and one replacement would be lost.
  auto lock = exclusive_lock(names::cell_lock_name(cell));
  if (!lock) return fail(std::move(lock).error());
  QM_TRY_STATUS(refuse_when_closed());
  // Counts attempts; kCellsReplaced below counts those that took effect.
  count(kCellSwaps);

  auto current = read_file(directories_.cells, root_ / names::kCellsDirectory, std::string(cell),
                           cell, kCellLimit);
  // A missing cell is a valid state to compare against; any other read error leaves the current
  // value unknown, so nothing is replaced.
  if (!current && current.error().kind() != ErrorKind::Missing) {
    return fail(std::move(current).error());
  }
  if (current && current->size() > kCellLimit) {
    // A cell no reader accepts never matches what a caller last read.
    return false;
  }
  // An absent cell matches only an absent expectation. An empty span is not the same as none: it
  // matches a cell file that exists with zero bytes.
  const bool matches = current ? expected && std::ranges::equal(*current, *expected) : !expected;
  if (!matches) return false;
  // Both cells live in one directory and so share one flush group.
  QM_TRY_STATUS(atomic_write(directories_.cells, root_ / names::kCellsDirectory, cell_flushes_,
                             std::string(cell), replacement));
  count(kCellsReplaced);
  return true;
}

Result<std::vector<std::uint8_t>> FilesystemBucketStorage::head_get() {
  return cell_get(names::kHeadCell);
}

Result<bool> FilesystemBucketStorage::head_swap(
    std::optional<std::span<const std::uint8_t>> expected,
    std::span<const std::uint8_t> replacement) {
  return cell_swap(names::kHeadCell, expected, replacement);
}

Result<std::vector<std::uint8_t>> FilesystemBucketStorage::floor_get() {
  return cell_get(names::kFloorCell);
}

Result<bool> FilesystemBucketStorage::floor_swap(
    std::optional<std::span<const std::uint8_t>> expected,
    std::span<const std::uint8_t> replacement) {
  return cell_swap(names::kFloorCell, expected, replacement);
}

// Only sets the flag. The descriptors stay open, so an operation that passed its checks can still
// finish on them.
void FilesystemBucketStorage::close() { closed_.store(true, std::memory_order_release); }

BucketCounterSnapshot FilesystemBucketStorage::counters() {
  std::lock_guard guard(counters_mutex_);
  return counters_;
}

// ---- Staging recovery -------------------------------------------------------------------------

Status FilesystemBucketStorage::recover_staging() {
  // Holding every lock waits out each write in progress, in any process, and keeps new ones out
  // while the leftovers of dead writers are removed.
  std::vector<FileLock> held;
  // The fixed order matters: two processes opening the bucket at once and locking in different
  // orders could each wait for a lock that the other holds.
  for (const std::string& name : names::lock_names()) {
    auto lock = FileLock::acquire_at(directories_.locks, name, true);
    if (!lock) {
      return failed_below_root("locking", root_ / names::kLocksDirectory / name, lock.error());
    }
    // Kept until the function returns, so that no writer starts before the removals below have
    // been synced.
    held.push_back(std::move(*lock));
  }
  File& staging = directories_.staging;
  auto entries = operations_.read_directory(staging.fd());
  if (!entries) return unavailable("recovery", entries.error());
  bool removed_any = false;
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!is_valid_utf8(entry.name)) continue;
    auto type = entry_type(staging, root_ / names::kStagingDirectory, entry, "recovery metadata");
    if (!type) return fail(std::move(type).error());
    // Vanished entries, directories and links are passed over, as are files whose names no writer
    // here could have given, so recovery deletes nothing it does not recognise.
    if (!*type || **type != EntryType::Regular) continue;
    if (!names::is_staging_leftover(entry.name)) continue;
    // ENOENT is accepted because the aim, a leftover that is gone, is already met.
    if (auto removed = operations_.remove_at(staging.fd(), entry.name);
        !removed && removed.error().code() != ENOENT) {
      return failed_below_root("recovery", root_ / names::kStagingDirectory / entry.name,
                               removed.error());
    }
    removed_any = true;
  }
  // An open that found no leftovers skips the cost of a directory sync.
  if (removed_any) {
    if (auto synced = staging.sync_all(); !synced) {
      return unavailable("recovery durability", synced.error());
    }
  }
  return {};
}

}  // namespace quillmere
