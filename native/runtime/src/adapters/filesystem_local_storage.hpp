// The built-in `LocalStorage`: the durable named values of one database, kept in one container
// file (local_container_format.hpp) inside a root directory, with crash recovery at open and
// snapshot compaction.
//
// Every group that `commit` answers true for is on stable storage, its directory entry included;
// after a crash the next open cuts the container back to its last complete group. Damage that
// later appends follow (a block zeroed or garbled, a write the device lost, bytes gone from a
// record) is refused (`Integrity`) and the file left untouched, since those appends were
// acknowledged; no crash leaves it (`recover_file`, later_appends.hpp). A record image here is
// a group tag, a length, the matching checksum and a payload whose first 256 bytes frame a group
// (its identifier and the operations that begin there). These shapes still read the other way:
// - A crash is refused, the file untouched, only when a sector that never reached the disk took
//   part of the torn append's length (length bytes that were not zeros lay in it: the header's
//   one sector, or either part of a header a sector boundary splits), and what did reach the disk
//   ends exactly where an intact record image in its value ends, or among the zeros that end that
//   image's own value (the image matches every tear among them). Of the intact images ending
//   there, the outermost must be of a group no record before the damage carries, and no intact
//   image of its own group may end where it starts: a value ending with such an image, or a
//   container stored as a value and torn at the end of one of its records. Byte for byte, that is
//   a record lost whole before the last group. While the torn append's header kept its length,
//   no value turns a crash into a refusal: the chunked path's checksum, written last, may read as
//   zeros, or, split by a sector boundary, as zeros on one side and the payload's own checksum on
//   the other.
// - Damage is cut, with every group after it, when no intact record ends the file after it. Where
//   the damaged record's header kept its length as written (no part holding length bytes reads as
//   zeros, and the payload bytes beside it frame a group of that length), bytes past the end that
//   length gives are none of a torn append's: an intact record ending the file there is refused
//   whatever its group. Otherwise, or where the file's bytes end within that length, damage is
//   also cut when the outermost intact record ending the file is of a group accepted before the
//   damage or follows an intact record of its own group: damage that reaches the last group, a
//   second fault on top of the first (mid-file damage, then a torn last append), and one fault
//   that took or garbled a header's length (a lost write of a whole record, its first sector
//   zeroed, its header garbled with the start of its payload) when the group before the last was
//   built to match the last: its value opens an image of an accepted group whose length runs
//   through the last record, or ends with an image of a record of the last group's identifier.
//   Where the length was lost, those bytes are also what a power loss leaves of an append whose
//   first sectors never reached the disk and whose value holds images of the later records, which
//   must be cut. Damage is cut too when the damaged record's header kept a length that reaches
//   past everything after it and the record shows a tear (it ends past the end of the file, or
//   reads as zeros in a whole sector, in its first or in its last byte): bytes removed from a
//   record whose length then reaches past the end of the file, say.
//
// While the storage is open the file may run on past its last record in zeros written ahead of
// small appends (see `append_group`); every reader already takes such a tail for the remains of an
// interrupted append, so a crash leaves nothing the format does not know, and `close` cuts it. An
// exclusive lock on "quillmere_runtime-local-v1.lock" keeps every other opener away, in this
// process or another, while the storage is open.
//
// Threads: no internal locking; one thread at a time (the database owner). A helper thread of its
// own, started with the first record it hashes, only hashes a payload while the caller waits for
// the record's data sync, and touches nothing else. The `FileOperations` given at open must outlive
// the storage and accept calls from any thread.
//
// Failures: an I/O failure of read or commit leaves the file and the index possibly apart, so the
// storage is failed from then on: read, list and commit answer "local storage must be reopened
// after failure" until the owner drops it and opens the root again, whose recovery settles the
// outcome from the file. A failed open leaves nothing open; a step of it that the directory
// refuses (permission bits, a read-only mount) is InvalidArgument "local storage failed during
// {operation}: {path}: {system text}", naming the path refused, since no retry ends it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "local_container.hpp"
#include "local_container_format.hpp"
#include "overlapped_sha256.hpp"
#include "platform.hpp"
#include "seams.hpp"

namespace quillmere {

class FilesystemLocalStorage final : public LocalStorage {
 public:
  static constexpr std::string_view kContainerFileName = "quillmere_runtime-local-v1.bin";
  static constexpr std::string_view kLockFileName = "quillmere_runtime-local-v1.lock";
  static constexpr std::string_view kCompactionFileName = "quillmere_runtime-local-v1.compact.tmp";

  // Opens (creating it and its parents when missing) the root, takes its owner lock without
  // waiting, removes a leftover compaction file and recovers the container. A compaction
  // threshold of 0 is refused.
  static Result<std::unique_ptr<FilesystemLocalStorage>> open_with_threshold(
      const std::filesystem::path& root, std::uint64_t compaction_threshold,
      platform::FileOperations& operations = platform::posix_file_operations());

  ~FilesystemLocalStorage() override;
  FilesystemLocalStorage(const FilesystemLocalStorage&) = delete;
  FilesystemLocalStorage& operator=(const FilesystemLocalStorage&) = delete;

  Result<std::vector<std::uint8_t>> read(const LocalName& name) override;
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override;
  Result<bool> commit(const GroupId& group, const std::vector<LocalOperation>& operations) override;
  // Always succeeds; nothing is synced (every commit was). Cuts the zeros written ahead of the
  // records, unless the storage failed (then the next open's recovery settles the file).
  Status close() override;
  LocalCounterSnapshot counters() override { return counters_; }

  // Whether a commit compacts instead of appending: when the file would reach the threshold and
  // be at least twice its compacted length. The prospective length comes back with the answer;
  // the texts are "local container size overflowed" and "local snapshot size overflowed".
  struct CompactionDecision {
    bool compact = false;
    std::uint64_t prospective_length = 0;
  };
  static std::expected<CompactionDecision, std::string> compaction_candidate(
      std::uint64_t container_length, std::uint64_t group_payload_length,
      std::uint64_t projected_snapshot_size, std::uint64_t threshold);

 private:
  // A name's value after the group being committed: a deletion, or its segments (stored extents
  // of the current container and bytes of the group's operations) with their total length.
  struct ProjectedValue {
    bool deleted = false;
    std::uint64_t length = 0;
    std::vector<ValueSegment> segments;
  };
  using ProjectedValues = std::map<LocalName, ProjectedValue, TextOrder>;
  // A name's value after a decoded group; nullopt is a deletion.
  using ProjectedIndex = std::map<LocalName, std::optional<IndexedValue>, TextOrder>;

  FilesystemLocalStorage(std::filesystem::path root, std::uint64_t compaction_threshold,
                         platform::FileOperations& operations, platform::FileLock lock,
                         platform::File container);

  Status ensure_open() const;
  Status recover(const std::vector<std::filesystem::path>& created_directories);
  Status apply_record(ContainerRecord&& record);
  Status sync_directories(const std::vector<std::filesystem::path>& created_directories);
  Status initialize_container(std::uint64_t length);
  Status cut_tail(std::uint64_t valid_end);

  std::optional<ProjectedIndex> project_index(
      const std::vector<IndexedOperation>& operations) const;
  void apply_projected_index(ProjectedIndex&& projection);
  Result<ProjectedValues> project_values(const std::vector<LocalOperation>& operations) const;
  // The snapshot payload size after a group: nullopt on overflow or underflow.
  template <typename Projection, typename NewLength>
  std::optional<std::uint64_t> projected_snapshot_size(const GroupId& group,
                                                       const Projection& projection,
                                                       NewLength new_length) const;

  // Appends the group's record at `container_end_`, in a file now `file_length` bytes long, and
  // syncs it; answers the group's fingerprint.
  Result<Digest> append_group(const local_codec::GroupPayload& payload, std::uint64_t file_length,
                              const GroupId& group, const std::vector<LocalOperation>& operations);
  // The two ways a record is written and synced; each answers the group's fingerprint.
  platform::IoResult<Digest> write_whole_record(
      local_container_format::RecordHeader& header,
      const std::vector<std::span<const std::uint8_t>>& record,
      const local_codec::GroupPayload& payload, std::uint64_t file_length);
  // Writes zeros from `file_length` (the file's length, at least `record_end`) to past the next
  // small record's room, when the file ends before that room, and has the device start on them.
  void write_zeros_ahead(std::uint64_t record_end, std::uint64_t file_length);
  platform::IoResult<Digest> write_record_in_chunks(
      local_container_format::RecordHeader& header,
      const std::vector<std::span<const std::uint8_t>>& record);
  // Puts the container back to `length` after a failed append, as far as the system lets it.
  void cut_back(std::uint64_t length);

  // Writes the state after the group as a fresh snapshot file and renames it over the container.
  platform::IoResult<LocalIndex> replace_with_snapshot(const ProjectedValues& projected,
                                                       const GroupId& group,
                                                       const Digest& fingerprint,
                                                       std::uint64_t snapshot_size,
                                                       std::uint64_t prospective_length);
  platform::IoResult<LocalIndex> write_and_install_snapshot(const ProjectedValues& projected,
                                                            const GroupId& group,
                                                            const Digest& fingerprint,
                                                            std::uint64_t snapshot_size,
                                                            std::uint64_t prospective_length);
  platform::IoResult<platform::File> create_compaction_file();
  platform::IoResult<platform::File> reopen_container();

  // Counters saturate instead of wrapping.
  static void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
    if (__builtin_add_overflow(counter, amount, &counter)) counter = ~std::uint64_t{0};
  }

  std::filesystem::path root_;
  std::filesystem::path container_path_;
  std::filesystem::path compaction_path_;
  LocalIndex index_;
  Receipts receipts_;
  LocalCounterSnapshot counters_;
  std::uint64_t projected_snapshot_size_;
  std::uint64_t compaction_threshold_;
  platform::FileOperations& operations_;
  std::optional<platform::FileLock> lock_;
  platform::File container_;
  // Where the records end and the next group goes, and where the zeros that this storage wrote
  // ahead of them end (0 when it wrote none in this file).
  std::uint64_t container_end_ = 0;
  std::uint64_t zeros_end_ = 0;
  bool failed_ = false;
  // A data sync outlasts hashing any record, so every record goes to the helper, whatever its
  // size.
  OverlappedSha256 fingerprint_hasher_{0};
};

}  // namespace quillmere
