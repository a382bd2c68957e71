#include "adapters/filesystem_local_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <new>
#include <stdexcept>
#include <utility>

#include "access_refusal_texts.hpp"
#include "local_container_format.hpp"
#include "page_buffers.hpp"
#include "reopen_required_texts.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

namespace layout = local_container_format;
using local_codec::kind_of;
using local_codec::name_of;
using local_codec::value_of;
using platform::File;
using platform::IoError;
using platform::OpenOptions;

std::unexpected<QuillmereRuntimeError> storage_error(std::string_view operation,
                                                     const IoError& error) {
  if (error.code() == ENOSPC || error.code() == EDQUOT) {
    return fail(ErrorKind::StorageFull, "local storage is full during {}", operation);
  }
  return fail(ErrorKind::StorageUnavailable, "{}{}: {}", access_refusal::kLocalStorageCall,
              operation, error.message());
}

// A step of opening that the directory refuses (its permission bits, a read-only mount): no retry
// ends that, so it names the path the caller must make accessible or change.
std::unexpected<QuillmereRuntimeError> open_error(std::string_view operation,
                                                  const std::filesystem::path& path,
                                                  const IoError& error) {
  if (!error.refuses_access()) return storage_error(operation, error);
  return fail(ErrorKind::InvalidArgument, "{}{}: {}: {}", access_refusal::kLocalStorageCall,
              operation, path.string(), error.message());
}

std::unexpected<QuillmereRuntimeError> unavailable(std::string_view message) {
  return fail(ErrorKind::StorageUnavailable, "{}", message);
}


// The absolute root, without resolving links; "a/b/" names the same directory as "a/b".
Result<std::filesystem::path> absolute_storage_root(const std::filesystem::path& root) {
  if (root.empty()) return storage_error("open root", IoError(ENOENT));
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  if (error) return storage_error("open root", IoError(error.value()));
  if (!absolute.has_filename() && absolute.has_relative_path()) {
    absolute = absolute.parent_path();
  }
  return absolute;
}

// Creates the root and its missing parents (0777 before the umask); answers the directories
// this call created, the deepest first, whose entries must then be made durable.
Result<std::vector<std::filesystem::path>> create_root(const std::filesystem::path& root,
                                                       platform::FileOperations& operations) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = root;; current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT) return open_error("open root", current, IoError(errno));
    missing.push_back(current);
    if (current.parent_path() == current) break;
  }
  std::vector<std::filesystem::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = operations.make_directory(*it, 0777);
    // Another process may have made it meanwhile; then it is not ours to sync.
    if (!made && made.error().code() != EEXIST) return open_error("open root", *it, made.error());
    if (made) created.insert(created.begin(), *it);
  }
  return created;
}

Result<platform::FileLock> acquire_owner_lock(const std::filesystem::path& path,
                                              platform::FileOperations& operations) {
  auto lock = platform::FileLock::acquire(path, false, operations);
  if (lock) return std::move(*lock);
  const IoError& error = lock.error();
  if (error.message() == platform::kLockAnchorNotRegular) {
    return unavailable("local owner lock is not a regular file");
  }
  if (error.would_block() || error.code() == 11 || error.code() == 35) {
    return unavailable("local directory is already open by another database or snapshot");
  }
  return open_error("acquire owner lock", path, error);
}

// The container as it is, never through a link planted in its place.
Result<File> open_container(const std::filesystem::path& path,
                            platform::FileOperations& operations) {
  auto file = platform::open_file(
      OpenOptions{
          .read = true, .write = true, .create = true, .no_follow = true, .non_blocking = true},
      path, operations);
  if (!file) {
    if (file.error().code() == ELOOP || file.error().code() == EISDIR) {
      return unavailable("local container is not a regular file");
    }
    return open_error("open container", path, file.error());
  }
  auto info = file->status();
  if (!info) return storage_error("inspect container", info.error());
  if (!S_ISREG(info->st_mode)) return unavailable("local container is not a regular file");
  return std::move(*file);
}

std::uint64_t entry_bytes(const LocalName& name, std::uint64_t value_length) {
  return layout::kSnapshotValueFixedBytes + name.text().size() + value_length;
}

std::uint64_t total_bytes(const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  return total;
}

// The first offset at or after `offset` where a page of the system's page cache begins.
std::uint64_t page_end_at_or_after(std::uint64_t offset) {
  static const std::uint64_t page_bytes = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : std::uint64_t{4096};
  }();
  return (offset + page_bytes - 1) / page_bytes * page_bytes;
}

// Zeros written ahead of the records: a small append that lands on blocks already written, inside
// the file's length, is flushed without a change to the file's size or block map, so its data sync
// is one device round trip instead of two (data, then the journal). Written zeros, not
// fallocate(): the unwritten extents it leaves need the same metadata change at the first write.
// Every byte is then written twice, zeros first, which pays only while the round trip saved
// outweighs writing the record's bytes once more: measured, a clear gain up to a record of one
// 64 KiB page and a loss from two pages on, so larger records grow the file as before.
// The zeros are written once a small record's flush has returned, whenever less room than one
// more small record is left past it, and the device is set writing them at once: they reach it
// between the commits instead of inside one commit's flush, and the next small record's flush
// finds them there.
constexpr std::uint64_t kZeroAheadBytes = 1 << 20;
constexpr std::uint64_t kZeroAheadRecordLimit = 96 << 10;

// Zeros for `length` bytes, added to the pieces of a write.
void append_zero_pieces(std::vector<std::span<const std::uint8_t>>& pieces, std::uint64_t length) {
  static const std::vector<std::uint8_t> zeros(64 << 10);
  for (std::uint64_t done = 0; done < length; done += zeros.size()) {
    pieces.push_back(std::span(zeros).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done))));
  }
}

// Cuts a run of pieces into chunks of at most `limit` bytes, in order; a piece longer than that
// is split across chunks.
class RecordChunks {
 public:
  RecordChunks(const std::vector<std::span<const std::uint8_t>>& pieces, std::uint64_t limit)
      : pieces_(pieces), limit_(limit) {}

  bool done() const { return next_ == pieces_.size(); }

  std::vector<std::span<const std::uint8_t>> next() {
    std::vector<std::span<const std::uint8_t>> chunk;
    std::uint64_t room = limit_;
    while (room > 0 && !done()) {
      const std::span<const std::uint8_t> rest = pieces_[next_].subspan(taken_);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), room));
      if (take > 0) chunk.push_back(rest.first(take));
      room -= take;
      taken_ += take;
      if (taken_ == pieces_[next_].size()) {
        ++next_;
        taken_ = 0;
      }
    }
    return chunk;
  }

 private:
  const std::vector<std::span<const std::uint8_t>>& pieces_;
  std::uint64_t limit_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace

FilesystemLocalStorage::FilesystemLocalStorage(std::filesystem::path root,
                                               std::uint64_t compaction_threshold,
                                               platform::FileOperations& operations,
                                               platform::FileLock lock, File container)
    : root_(std::move(root)),
      container_path_(root_ / kContainerFileName),
      compaction_path_(root_ / kCompactionFileName),
      projected_snapshot_size_(layout::kSnapshotCountsBytes),
      compaction_threshold_(compaction_threshold),
      operations_(operations),
      lock_(std::move(lock)),
      container_(std::move(container)) {}

FilesystemLocalStorage::~FilesystemLocalStorage() { (void)close(); }

Result<std::unique_ptr<FilesystemLocalStorage>> FilesystemLocalStorage::open_with_threshold(
    const std::filesystem::path& root, std::uint64_t compaction_threshold,
    platform::FileOperations& operations) {
  if (compaction_threshold == 0) {
    return fail(ErrorKind::ContractViolation, "local compaction threshold must be positive");
  }
  auto absolute = absolute_storage_root(root);
  if (!absolute) return std::unexpected(absolute.error());
  auto created = create_root(*absolute, operations);
  if (!created) return std::unexpected(created.error());
  struct stat info {};
  if (::stat(absolute->c_str(), &info) != 0) return storage_error("inspect root", IoError(errno));
  if (!S_ISDIR(info.st_mode)) return unavailable("local root is not a directory");

  auto lock = acquire_owner_lock(*absolute / kLockFileName, operations);
  if (!lock) return std::unexpected(lock.error());
  if (auto removed = operations.remove(*absolute / kCompactionFileName);
      !removed && removed.error().code() != ENOENT) {
    return open_error("remove interrupted compaction", *absolute / kCompactionFileName,
                      removed.error());
  }
  auto container = open_container(*absolute / kContainerFileName, operations);
  if (!container) return std::unexpected(container.error());

  std::unique_ptr<FilesystemLocalStorage> storage(
      new FilesystemLocalStorage(std::move(*absolute), compaction_threshold, operations,
                                 std::move(*lock), std::move(*container)));
  // On failure the storage is dropped here, which closes the container and releases the lock.
  QM_TRY_STATUS(storage->recover(*created));
  return storage;
}

Status FilesystemLocalStorage::ensure_open() const {
  if (!lock_) return unavailable("local storage is closed");
  if (failed_) return unavailable(reopen_required::kLocalStorage);
  if (!container_.is_open()) return unavailable("local storage is closed");
  return {};
}

// ---- Recovery ----------------------------------------------------------------------------------

Status FilesystemLocalStorage::recover(const std::vector<std::filesystem::path>& created) {
  QM_TRY_STATUS(ensure_open());
  auto info = container_.status();
  if (!info) return storage_error("inspect recovery log", info.error());
  const std::uint64_t length = static_cast<std::uint64_t>(info->st_size);
  auto scanned = recover_file(container_, length, [this](ContainerRecord&& record) {
    return apply_record(std::move(record));
  });
  if (!scanned) {
    if (auto* refusal = std::get_if<QuillmereRuntimeError>(&scanned.error())) {
      return fail(std::move(*refusal));
    }
    return storage_error("read recovery log", std::get<IoError>(scanned.error()));
  }
  if (scanned->is_new) {
    QM_TRY_STATUS(initialize_container(length));
    container_end_ = layout::kHeaderBytes;
  } else {
    if (scanned->valid_end < length) QM_TRY_STATUS(cut_tail(scanned->valid_end));
    container_end_ = scanned->valid_end;
  }
  return sync_directories(created);
}

Status FilesystemLocalStorage::initialize_container(std::uint64_t length) {
  if (length > 0) {
    if (auto cut = container_.set_length(0); !cut) {
      return storage_error("initialize container", cut.error());
    }
  }
  if (auto written = container_.write_all_at(layout::kHeader, 0); !written) {
    return storage_error("initialize container", written.error());
  }
  add_saturating(counters_.syncs, 1);
  if (auto synced = container_.sync_data(); !synced) {
    return storage_error("initialize container", synced.error());
  }
  return {};
}

Status FilesystemLocalStorage::cut_tail(std::uint64_t valid_end) {
  if (auto cut = container_.set_length(valid_end); !cut) {
    return storage_error("tail recovery", cut.error());
  }
  add_saturating(counters_.syncs, 1);
  add_saturating(counters_.tail_repairs, 1);
  if (auto synced = container_.sync_data(); !synced) {
    return storage_error("tail recovery", synced.error());
  }
  return {};
}

// The root's entries (the container, the lock file) and those of every directory this open
// created must be durable before a commit may be reported durable; the ancestors above them
// are flushed as well as they let us.
Status FilesystemLocalStorage::sync_directories(const std::vector<std::filesystem::path>& created) {
  if (auto synced = platform::sync_directory(root_, operations_); !synced) {
    return storage_error("sync directory", synced.error());
  }
  for (const std::filesystem::path& directory : created) {
    if (directory == root_) continue;
    if (auto synced = platform::sync_directory(directory, operations_); !synced) {
      return storage_error("sync directory", synced.error());
    }
  }
  const std::filesystem::path& topmost = created.empty() ? root_ : created.back();
  platform::sync_directory_chain(topmost.parent_path(), operations_);
  return {};
}

Status FilesystemLocalStorage::apply_record(ContainerRecord&& record) {
  if (auto* snapshot = std::get_if<SnapshotRecord>(&record)) {
    index_ = std::move(snapshot->state.index);
    receipts_ = std::move(snapshot->state.receipts);
    projected_snapshot_size_ = snapshot->payload_length;
    return {};
  }
  auto& group = std::get<GroupRecord>(record);
  if (auto found = receipts_.find(group.group); found != receipts_.end()) {
    if (found->second == group.fingerprint) return {};
    return fail(integrity("local group identifier has conflicting records"));
  }
  auto projection = project_index(group.operations);
  if (!projection) return fail(integrity("local group record is malformed"));
  auto size = projected_snapshot_size(
      group.group, *projection,
      [](const std::optional<IndexedValue>& value) -> std::optional<std::uint64_t> {
        if (!value) return std::nullopt;
        return value->length;
      });
  if (!size) return fail(ErrorKind::InternalFailure, "local snapshot size accounting overflowed");
  apply_projected_index(std::move(*projection));
  receipts_.emplace(std::move(group.group), std::move(group.fingerprint));
  projected_snapshot_size_ = *size;
  return {};
}

// ---- Projections -------------------------------------------------------------------------------

std::optional<FilesystemLocalStorage::ProjectedIndex> FilesystemLocalStorage::project_index(
    const std::vector<IndexedOperation>& operations) const {
  ProjectedIndex projection;
  for (const IndexedOperation& operation : operations) {
    if (operation.kind == layout::kDeleteKind) {
      projection.insert_or_assign(operation.name, std::nullopt);
      continue;
    }
    const Extent extent = operation.extent.value_or(Extent{});
    IndexedValue value;
    if (operation.kind == layout::kAppendKind) {
      if (auto projected = projection.find(operation.name); projected != projection.end()) {
        if (projected->second) value = *projected->second;
      } else if (auto indexed = index_.find(operation.name); indexed != index_.end()) {
        value = indexed->second;
      }
    }
    if (__builtin_add_overflow(value.length, extent.length, &value.length)) return std::nullopt;
    if (extent.length > 0) value.extents.push_back(extent);
    projection.insert_or_assign(operation.name, std::move(value));
  }
  return projection;
}

void FilesystemLocalStorage::apply_projected_index(ProjectedIndex&& projection) {
  for (auto& [name, value] : projection) {
    if (value) {
      index_.insert_or_assign(name, std::move(*value));
    } else {
      index_.erase(name);
    }
  }
}

Result<FilesystemLocalStorage::ProjectedValues> FilesystemLocalStorage::project_values(
    const std::vector<LocalOperation>& operations) const {
  ProjectedValues projected;
  for (const LocalOperation& operation : operations) {
    const LocalName& name = name_of(operation);
    const std::span<const std::uint8_t> bytes = value_of(operation);
    ProjectedValue value;
    switch (kind_of(operation)) {
      case layout::kDeleteKind:
        value.deleted = true;
        break;
      case layout::kPutKind:
        value.length = bytes.size();
        break;
      default:  // append
        if (auto found = projected.find(name); found != projected.end()) {
          if (!found->second.deleted) value = std::move(found->second);
        } else if (auto indexed = index_.find(name); indexed != index_.end()) {
          value.length = indexed->second.length;
          value.segments.assign(indexed->second.extents.begin(), indexed->second.extents.end());
        }
        if (__builtin_add_overflow(value.length, bytes.size(), &value.length)) {
          return fail(ErrorKind::InternalFailure, "local projected value size overflowed");
        }
        break;
    }
    if (!value.deleted && !bytes.empty()) value.segments.emplace_back(bytes);
    projected.insert_or_assign(name, std::move(value));
  }
  return projected;
}

template <typename Projection, typename NewLength>
std::optional<std::uint64_t> FilesystemLocalStorage::projected_snapshot_size(
    const GroupId& group, const Projection& projection, NewLength new_length) const {
  std::uint64_t size = projected_snapshot_size_;
  if (__builtin_add_overflow(size, layout::kSnapshotReceiptFixedBytes + group.text().size(),
                             &size)) {
    return std::nullopt;
  }
  for (const auto& [name, entry] : projection) {
    if (auto indexed = index_.find(name); indexed != index_.end()) {
      if (__builtin_sub_overflow(size, entry_bytes(name, indexed->second.length), &size)) {
        return std::nullopt;
      }
    }
    if (const std::optional<std::uint64_t> length = new_length(entry)) {
      if (__builtin_add_overflow(size, entry_bytes(name, *length), &size)) return std::nullopt;
    }
  }
  return size;
}

// ---- Operations --------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> FilesystemLocalStorage::read(const LocalName& name) {
  QM_TRY_STATUS(ensure_open());
  auto found = index_.find(name);
  if (found == index_.end()) {
    return fail(ErrorKind::Missing, "local value is missing: {}", name.text());
  }
  const IndexedValue& value = found->second;
  std::vector<std::uint8_t> bytes;
  try {
    if (value.length > bytes.max_size()) throw std::length_error("value exceeds the address space");
    // A page's buffer is overwritten whole below, or dropped with the failure.
    if (value.length == kPageBufferBytes) bytes = take_page_buffer();
    bytes.resize(static_cast<std::size_t>(value.length));
  } catch (const std::exception& error) {
    return fail(ErrorKind::StorageUnavailable, "local storage failed during read allocation: {}",
                error.what());
  }
  std::uint64_t total = 0;
  for (const Extent& extent : value.extents) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(total, extent.length, &end)) {
      failed_ = true;
      return storage_error("read", IoError(EOVERFLOW, "local value size overflowed"));
    }
    if (end > value.length) {
      failed_ = true;
      return storage_error("read", IoError(EIO, "indexed local value size drifted"));
    }
    auto got = container_.read_at(std::span(bytes).subspan(static_cast<std::size_t>(total),
                                                           static_cast<std::size_t>(extent.length)),
                                  extent.offset);
    if (!got || *got != extent.length) {
      failed_ = true;
      return storage_error("read", got ? IoError(EIO, "failed to fill whole buffer") : got.error());
    }
    total = end;
  }
  if (total != value.length) {
    failed_ = true;
    return storage_error("read", IoError(EIO, "indexed local value size drifted"));
  }
  add_saturating(counters_.reads, 1);
  add_saturating(counters_.bytes_read, value.length);
  return bytes;
}

Result<std::vector<LocalName>> FilesystemLocalStorage::list(const LocalPrefix& prefix) {
  QM_TRY_STATUS(ensure_open());
  const std::string_view wanted = prefix.text();
  std::vector<LocalName> names;
  for (auto it = index_.lower_bound(wanted);
       it != index_.end() && it->first.text().starts_with(wanted); ++it) {
    names.push_back(it->first);
  }
  add_saturating(counters_.lists, 1);
  return names;
}

Result<bool> FilesystemLocalStorage::commit(const GroupId& group,
                                            const std::vector<LocalOperation>& operations) {
  QM_TRY_STATUS(ensure_open());
  auto payload = local_codec::GroupPayload::encode(group.text(), operations);
  if (!payload) return fail(ErrorKind::ContractViolation, "{}", payload.error());
  add_saturating(counters_.commit_calls, 1);
  // A new group's fingerprint is only needed once it is stored, so an append computes it while
  // the disk writes; a known identifier needs it now.
  if (auto found = receipts_.find(group); found != receipts_.end()) {
    if (found->second != group_fingerprint(payload->pieces())) {
      return fail(QuillmereRuntimeError::identity_collision(group.text()));
    }
    add_saturating(counters_.duplicate_groups, 1);
    return false;
  }

  auto projected = project_values(operations);
  if (!projected) return std::unexpected(projected.error());
  const auto new_size = projected_snapshot_size(
      group, *projected, [](const ProjectedValue& value) -> std::optional<std::uint64_t> {
        if (value.deleted) return std::nullopt;
        return value.length;
      });
  if (!new_size)
    return fail(ErrorKind::InternalFailure, "local snapshot size accounting overflowed");

  auto info = container_.status();
  if (!info) {
    failed_ = true;
    return storage_error("inspect container for group commit", info.error());
  }
  const std::uint64_t file_length = static_cast<std::uint64_t>(info->st_size);
  auto decision =
      compaction_candidate(container_end_, payload->size(), *new_size, compaction_threshold_);
  if (!decision) {
    failed_ = true;
    return storage_error("inspect container for group commit",
                         IoError(EOVERFLOW, decision.error()));
  }
  std::optional<Digest> fingerprint;
  if (decision->compact) {
    fingerprint = group_fingerprint(payload->pieces());
    auto rebuilt = replace_with_snapshot(*projected, group, *fingerprint, *new_size,
                                         decision->prospective_length);
    if (!rebuilt) {
      failed_ = true;
      return storage_error("group commit", rebuilt.error());
    }
    index_ = std::move(*rebuilt);
  } else {
    auto appended = append_group(*payload, file_length, group, operations);
    if (!appended) return std::unexpected(appended.error());
    fingerprint = std::move(*appended);
  }

  receipts_.emplace(group, std::move(*fingerprint));
  add_saturating(counters_.groups_committed, 1);
  add_saturating(counters_.operations_committed, operations.size());
  for (const LocalOperation& operation : operations) {
    add_saturating(counters_.value_bytes_committed, value_of(operation).size());
  }
  projected_snapshot_size_ = *new_size;
  return true;
}

// A record up to this size is written whole: its CRC first, then the record in one write, and its
// fingerprint hashed on the helper while the data sync runs, which is where a commit waits for the
// device. Larger records go in chunks that reach the device while the next ones are hashed.
constexpr std::uint64_t kWholeRecordLimit = 4 << 20;

Result<Digest> FilesystemLocalStorage::append_group(const local_codec::GroupPayload& payload,
                                                    std::uint64_t file_length,
                                                    const GroupId& group,
                                                    const std::vector<LocalOperation>& operations) {
  const std::uint64_t container_length = container_end_;
  layout::RecordHeader header{};
  std::copy(layout::kGroupTag.begin(), layout::kGroupTag.end(), header.begin());
  layout::write_u64(header.data() + layout::kLengthOffset, payload.size());
  std::vector<std::span<const std::uint8_t>> record;
  record.reserve(payload.pieces().size() + 1);
  record.emplace_back(header);
  record.insert(record.end(), payload.pieces().begin(), payload.pieces().end());
  const std::uint64_t record_end = container_length + layout::kRecordHeaderBytes + payload.size();

  auto fingerprint = record_end - container_length <= kWholeRecordLimit
                         ? write_whole_record(header, record, payload, file_length)
                         : write_record_in_chunks(header, record);
  if (!fingerprint) {
    cut_back(container_length);
    failed_ = true;
    return storage_error("group commit", fingerprint.error());
  }

  auto indexed =
      indexed_group_operations(group.text().size(), operations,
                               container_length + layout::kRecordHeaderBytes, payload.size());
  if (!indexed) {
    failed_ = true;
    return std::unexpected(indexed.error());
  }
  auto projection = project_index(*indexed);
  if (!projection) {
    failed_ = true;
    return fail(ErrorKind::InternalFailure, "projected group size was checked before commit");
  }
  apply_projected_index(std::move(*projection));
  container_end_ = record_end;
  return std::move(*fingerprint);
}

// A small record leaves zeros ahead of it, for the appends after it, once it is flushed.
platform::IoResult<Digest> FilesystemLocalStorage::write_whole_record(
    layout::RecordHeader& header, const std::vector<std::span<const std::uint8_t>>& record,
    const local_codec::GroupPayload& payload, std::uint64_t file_length) {
  const std::uint64_t container_length = container_end_;
  const std::uint64_t record_end = container_length + layout::kRecordHeaderBytes + payload.size();
  layout::write_u32(header.data() + layout::kCrcOffset, container_crc32(payload.pieces()));
  if (auto written = container_.write_pieces_at(record, container_length); !written) {
    return std::unexpected(written.error());
  }
  add_saturating(counters_.syncs, 1);
  platform::IoStatus synced;
  fingerprint_hasher_.update_beside(payload.pieces(), [&] { synced = container_.sync_data(); });
  const wire::Sha256 fingerprint = fingerprint_hasher_.finish();
  if (!synced) return std::unexpected(synced.error());
  if (record_end - container_length <= kZeroAheadRecordLimit) {
    write_zeros_ahead(record_end, std::max(file_length, record_end));
  }
  return Digest::from_bytes(fingerprint);
}

// The group is durable before this runs, so a failure here fails nothing: the next append then
// grows the file itself, and `close` (or, after a crash, the next open) cuts what was written.
void FilesystemLocalStorage::write_zeros_ahead(std::uint64_t record_end,
                                               std::uint64_t file_length) {
  if (file_length >= record_end + kZeroAheadRecordLimit) return;
  const std::uint64_t zeros_end = page_end_at_or_after(record_end + kZeroAheadBytes);
  std::vector<std::span<const std::uint8_t>> zeros;
  append_zero_pieces(zeros, zeros_end - file_length);
  zeros_end_ = zeros_end;
  if (!container_.write_pieces_at(zeros, file_length)) return;
  (void)container_.start_writeback(file_length, zeros_end - file_length);
}

// Each chunk goes to the file and the device starts writing it before its checksums are
// computed, so hashing overlaps with the disk. The header goes first with a zero CRC, so until
// its CRC is written the record can only ever look like the torn tail of an interrupted append;
// its page is kept out of the early writeback, so that last small write neither waits for a
// device write under way nor makes the device write the page twice.
platform::IoResult<Digest> FilesystemLocalStorage::write_record_in_chunks(
    layout::RecordHeader& header, const std::vector<std::span<const std::uint8_t>>& record) {
  const std::uint64_t container_length = container_end_;
  const std::uint64_t header_end = container_length + layout::kRecordHeaderBytes;
  const std::uint64_t early_writeback_from = page_end_at_or_after(header_end);
  std::uint32_t crc = 0;
  wire::Sha256Stream fingerprint;
  std::uint64_t offset = container_length;
  for (RecordChunks chunks(record, layout::kChunkBytes); !chunks.done();) {
    const std::vector<std::span<const std::uint8_t>> chunk = chunks.next();
    const std::uint64_t chunk_bytes = total_bytes(chunk);
    if (auto written = container_.write_pieces_at(chunk, offset); !written) {
      return std::unexpected(written.error());
    }
    const std::uint64_t end = offset + chunk_bytes;
    if (end > early_writeback_from) {
      const std::uint64_t from = std::max(offset, early_writeback_from);
      (void)container_.start_writeback(from, end - from);
    }
    for (std::span<const std::uint8_t> piece : chunk) {
      // The header's bytes are not part of the payload the checksums cover.
      if (offset < header_end) {
        const std::uint64_t skip = std::min<std::uint64_t>(header_end - offset, piece.size());
        offset += skip;
        piece = piece.subspan(static_cast<std::size_t>(skip));
      }
      crc = container_crc32(piece, crc);
      fingerprint.update(piece);
      offset += piece.size();
    }
  }
  layout::write_u32(header.data() + layout::kCrcOffset, crc);
  if (auto written = container_.write_all_at(
          std::span<const std::uint8_t>(header).subspan(layout::kCrcOffset),
          container_length + layout::kCrcOffset);
      !written) {
    return std::unexpected(written.error());
  }
  add_saturating(counters_.syncs, 1);
  if (auto synced = container_.sync_data(); !synced) return std::unexpected(synced.error());
  return Digest::from_bytes(fingerprint.finish());
}

// Linux keeps a page that failed to write back and reports the failure only once: left in
// place, the group could be read back, and accepted, by the next open although the caller was
// told it failed and the disk may not hold it.
void FilesystemLocalStorage::cut_back(std::uint64_t length) {
  if (container_.set_length(length)) (void)container_.sync_data();
}

Status FilesystemLocalStorage::close() {
  if (container_.is_open() && !failed_ && zeros_end_ > container_end_) {
    (void)container_.set_length(container_end_);
  }
  (void)container_.close();
  lock_.reset();
  return {};
}

}  // namespace quillmere
