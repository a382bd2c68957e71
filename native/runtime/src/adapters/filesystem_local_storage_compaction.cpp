// Snapshot compaction of the directory local storage: a commit that finds the container grown
// past the threshold and to twice its live size writes the state after its group as a fresh file
// of one snapshot record and renames it over the container. A crash before the rename leaves the
// old container (and a compaction file that the next open deletes); after it, the synced
// snapshot.
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "adapters/filesystem_local_storage.hpp"
#include "local_container_format.hpp"

namespace quillmere {
namespace {

namespace layout = local_container_format;
using platform::File;
using platform::IoError;
using platform::IoResult;
using platform::OpenOptions;

constexpr std::uint64_t kAppendLimit = std::uint64_t{1} << 63;

}  // namespace

std::expected<FilesystemLocalStorage::CompactionDecision, std::string>
FilesystemLocalStorage::compaction_candidate(std::uint64_t container_length,
                                             std::uint64_t group_payload_length,
                                             std::uint64_t projected_snapshot_size,
                                             std::uint64_t threshold) {
  CompactionDecision decision;
  if (__builtin_add_overflow(container_length, layout::kRecordHeaderBytes,
                             &decision.prospective_length) ||
      __builtin_add_overflow(decision.prospective_length, group_payload_length,
                             &decision.prospective_length)) {
    return std::unexpected("local container size overflowed");
  }
  if (decision.prospective_length < threshold) return decision;
  std::uint64_t snapshot_length = 0;
  if (__builtin_add_overflow(projected_snapshot_size, layout::kSnapshotFileOverhead,
                             &snapshot_length)) {
    return std::unexpected("local snapshot size overflowed");
  }
  // Beyond 2^63 the doubling below could overflow; such a state is only ever appended to.
  if (snapshot_length >= kAppendLimit) return decision;
  decision.compact = decision.prospective_length >= 2 * snapshot_length;
  return decision;
}

IoResult<LocalIndex> FilesystemLocalStorage::replace_with_snapshot(
    const ProjectedValues& projected, const GroupId& group, const Digest& fingerprint,
    std::uint64_t snapshot_size, std::uint64_t prospective_length) {
  auto installed =
      write_and_install_snapshot(projected, group, fingerprint, snapshot_size, prospective_length);
  // Whatever happened, the storage keeps a container handle when one can be had, and no
  // compaction file is left behind (after a rename there is none).
  if (!container_.is_open()) {
    if (auto reopened = reopen_container()) container_ = std::move(*reopened);
  }
  (void)operations_.remove(compaction_path_);
  return installed;
}

IoResult<LocalIndex> FilesystemLocalStorage::write_and_install_snapshot(
    const ProjectedValues& projected, const GroupId& group, const Digest& fingerprint,
    std::uint64_t snapshot_size, std::uint64_t prospective_length) {
  // The state after the group, names ascending: the index merged with the projection.
  std::vector<SnapshotValue> values;
  values.reserve(index_.size() + projected.size());
  auto indexed = index_.begin();
  auto touched = projected.begin();
  while (indexed != index_.end() || touched != projected.end()) {
    const bool take_touched =
        indexed == index_.end() ||
        (touched != projected.end() && !(indexed->first.text() < touched->first.text()));
    if (take_touched) {
      if (indexed != index_.end() && indexed->first == touched->first) ++indexed;
      if (!touched->second.deleted) {
        values.push_back(
            SnapshotValue{&touched->first, touched->second.length, touched->second.segments});
      }
      ++touched;
    } else {
      values.push_back(
          SnapshotValue{&indexed->first,
                        indexed->second.length,
                        {indexed->second.extents.begin(), indexed->second.extents.end()}});
      ++indexed;
    }
  }
  std::vector<SnapshotReceipt> receipts;
  receipts.reserve(receipts_.size() + 1);
  bool group_placed = false;
  for (const auto& [identifier, stored] : receipts_) {
    if (!group_placed && group.text() < identifier.text()) {
      receipts.push_back(SnapshotReceipt{&group, fingerprint});
      group_placed = true;
    }
    receipts.push_back(SnapshotReceipt{&identifier, stored});
  }
  if (!group_placed) receipts.push_back(SnapshotReceipt{&group, fingerprint});

  auto compacted = create_compaction_file();
  if (!compacted) return std::unexpected(compacted.error());
  auto extents = write_snapshot(*compacted, container_, snapshot_size, values, receipts);
  if (!extents) return std::unexpected(extents.error());
  add_saturating(counters_.syncs, 1);
  if (auto synced = compacted->sync_data(); !synced) return std::unexpected(synced.error());
  if (auto closed = compacted->close(); !closed) return std::unexpected(closed.error());

  (void)container_.close();
  if (auto renamed = operations_.rename(compaction_path_, container_path_); !renamed) {
    return std::unexpected(renamed.error());
  }
  if (auto synced = platform::sync_directory(root_, operations_); !synced) {
    return std::unexpected(synced.error());
  }
  auto reopened = reopen_container();
  if (!reopened) return std::unexpected(reopened.error());
  container_ = std::move(*reopened);

  LocalIndex rebuilt;
  for (std::size_t i = 0; i < values.size(); ++i) {
    IndexedValue value{{}, values[i].length};
    if ((*extents)[i]) value.extents.push_back(*(*extents)[i]);
    rebuilt.emplace_hint(rebuilt.end(), *values[i].name, std::move(value));
  }
  const std::uint64_t new_length = snapshot_size + layout::kSnapshotFileOverhead;
  container_end_ = new_length;
  zeros_end_ = 0;
  add_saturating(counters_.compactions, 1);
  add_saturating(counters_.compaction_bytes_reclaimed,
                 prospective_length > new_length ? prospective_length - new_length : 0);
  return rebuilt;
}

// A new file that is never a link, with the container's permission bits and, where the system
// allows it, its owner and group: a compaction must never widen who can read the database.
IoResult<File> FilesystemLocalStorage::create_compaction_file() {
  auto file = platform::open_file(
      OpenOptions{.write = true, .create_new = true, .no_follow = true, .mode = 0666},
      compaction_path_, operations_);
  if (!file) return std::unexpected(file.error());
  auto container = container_.status();
  if (!container) return std::unexpected(container.error());
  (void)operations_.set_owner(file->fd(), container->st_uid, container->st_gid);
  if (auto moded = operations_.set_mode(file->fd(), container->st_mode & 07777); !moded) {
    return std::unexpected(moded.error());
  }
  return std::move(*file);
}

IoResult<File> FilesystemLocalStorage::reopen_container() {
  return platform::open_file(
      OpenOptions{.read = true, .write = true, .no_follow = true, .non_blocking = true},
      container_path_, operations_);
}

}  // namespace quillmere
