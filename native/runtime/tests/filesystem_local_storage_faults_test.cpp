// The directory local storage under failing I/O: every system call it makes goes through a
// table that can fail it, or write only part of its bytes. After a failure the storage refuses
// further use, and a reopen shows the state before or after the failed group, never a mix.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "fault_injecting_file_operations.hpp"
#include "local_storage_fixtures.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::filesystem_local_storage_faults_test {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;
using Call = FaultInjectingFileOperations::Call;
using Fault = FaultInjectingFileOperations::Fault;
using Range = FaultInjectingFileOperations::RangeRecord;

constexpr std::string_view kReopen = "local storage must be reopened after failure";
constexpr std::string_view kContainer = "quillmere_runtime-local-v1.bin";
constexpr std::string_view kCompaction = "quillmere_runtime-local-v1.compact.tmp";

class FilesystemLocalStorageFaultsTest : public ::testing::Test {
 protected:
  fs::path root() const { return directory_.path() / "db"; }

  TempDirectory directory_;
};

void expect_refuses_further_use(FilesystemLocalStorage& storage) {
  expect_failure(outcome_of(storage.read(name("a"))), ErrorKind::StorageUnavailable, kReopen);
  expect_failure(outcome_of(storage.list(LocalPrefix::parse("").value())),
                 ErrorKind::StorageUnavailable, kReopen);
  expect_failure(outcome_of(storage.commit(group("later"), {put("z", "1")})),
                 ErrorKind::StorageUnavailable, kReopen);
}

// The failing group puts two names at once, so a mix would show as one without the other.
TEST_F(FilesystemLocalStorageFaultsTest, AFailedCommitLeavesTheStateBeforeOrAfterItsGroup) {
  // How the failing group is committed: appended, appended as a large record still written
  // whole, appended as a record large enough to be written in chunks (the checksum written
  // last, after six chunks), or by compaction.
  enum class Path { Append, LargeAppend, ChunkedAppend, Compaction };
  enum class Outcome { Before, After };
  struct Case {
    const char* name;
    Fault fault;
    Path path;
    std::string message;
    Outcome reopened;  // the state a reopen must show
  };
  const std::string io = "local storage failed during group commit: Input/output error";
  const std::string container(kContainer), compaction(kCompaction);
  const Case cases[] = {
      {"append write fails", {Call::WriteAt, container}, Path::Append, io, Outcome::Before},
      {"append write is torn",
       {Call::WriteAt, container, 0, EIO, 700},
       Path::Append,
       io,
       Outcome::Before},
      {"append finds no space",
       {Call::WriteAt, container, 0, ENOSPC, 30},
       Path::Append,
       "local storage is full during group commit",
       Outcome::Before},
      // The written group is still in the page cache; without cutting it back a reopen would
      // read it, and accept it, although the commit was reported failed.
      {"data sync after a whole write fails",
       {Call::Sync, container},
       Path::Append,
       io,
       Outcome::Before},
      {"container cannot be inspected",
       {Call::Status, container},
       Path::Append,
       "local storage failed during inspect container for group commit: Input/output error",
       Outcome::Before},
      {"large append write is torn",
       {Call::WriteAt, container, 0, EIO, 1 << 20},
       Path::LargeAppend,
       io,
       Outcome::Before},
      // Its fingerprint is being hashed beside the sync when the sync fails.
      {"large append's data sync fails",
       {Call::Sync, container},
       Path::LargeAppend,
       io,
       Outcome::Before},
      {"chunked append write is torn",
       {Call::WriteAt, container, 0, EIO, 1 << 19},
       Path::ChunkedAppend,
       io,
       Outcome::Before},
      {"chunked append's second chunk fails",
       {Call::WriteAt, container, 1},
       Path::ChunkedAppend,
       io,
       Outcome::Before},
      {"chunked append's checksum write fails",
       {Call::WriteAt, container, 6},
       Path::ChunkedAppend,
       io,
       Outcome::Before},
      {"chunked append's data sync fails",
       {Call::Sync, container},
       Path::ChunkedAppend,
       io,
       Outcome::Before},
      {"compaction file cannot be created",
       {Call::Open, compaction},
       Path::Compaction,
       io,
       Outcome::Before},
      {"compaction file refuses its permissions",
       {Call::SetMode, compaction},
       Path::Compaction,
       io,
       Outcome::Before},
      {"compaction write is torn",
       {Call::WriteAt, compaction, 1, EIO, 100},
       Path::Compaction,
       io,
       Outcome::Before},
      {"compaction file sync fails",
       {Call::Sync, compaction},
       Path::Compaction,
       io,
       Outcome::Before},
      {"compaction rename fails",
       {Call::Rename, compaction},
       Path::Compaction,
       io,
       Outcome::Before},
      // After the rename the new file is in place; only its directory entry may not be durable.
      {"root sync after the rename fails",
       {Call::Sync, "<root>"},
       Path::Compaction,
       io,
       Outcome::After},
      {"reopening the compacted container fails",
       {Call::Open, container, 0, EIO, std::nullopt, false},
       Path::Compaction,
       io,
       Outcome::After},
  };
  const State before{{"a", std::string(9000, 'a')}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b_value = c.path == Path::LargeAppend     ? std::string(3 << 20, 'n')
                                : c.path == Path::ChunkedAppend ? std::string(5 << 20, 'n')
                                                                : "new";
    const std::vector<LocalOperation> failing{put("a", std::string(3000, 'b')), put("b", b_value)};
    const State after{{"a", std::string(3000, 'b')}, {"b", b_value}};
    const std::uint64_t threshold = c.path == Path::Compaction ? 1 : 1u << 30;
    const fs::path case_root = directory_.path() / ("case" + std::to_string(index++));
    FaultInjectingFileOperations operations;
    auto storage = open_storage(case_root, threshold, operations);
    ASSERT_TRUE(storage);
    ASSERT_EQ(storage->commit(group("g1"), {put("a", std::string(9000, 'a'))}), true);
    ASSERT_EQ(storage->counters().compactions, 0u);
    const Bytes file_before = container_records(container_path(case_root));

    Fault fault = c.fault;
    if (fault.path_end == "<root>") fault.path_end = case_root.string();
    operations.inject(fault);
    auto failed = storage->commit(group("g2"), failing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_GE(operations.faults_fired(), 1u);
    EXPECT_EQ(storage->counters().compactions, 0u);
    EXPECT_EQ(storage->counters().groups_committed, 1u);
    expect_refuses_further_use(*storage);
    if (c.reopened == Outcome::Before) {
      EXPECT_EQ(container_records(container_path(case_root)), file_before);
    }
    EXPECT_FALSE(fs::exists(case_root / kCompaction));

    operations.clear_faults();
    storage.reset();
    // A failed storage leaves its zeros written ahead for the next open to cut; nothing else.
    const Bytes left = read_file(container_path(case_root));
    const bool zeros_left = records_end(left) < left.size();
    storage = open_storage(case_root, threshold);
    ASSERT_TRUE(storage);
    EXPECT_EQ(state_of(*storage), c.reopened == Outcome::Before ? before : after);
    EXPECT_EQ(storage->counters().tail_repairs, zeros_left ? 1u : 0u);
    // The group can be committed again, or is answered by its receipt.
    auto retried = storage->commit(group("g2"), failing);
    ASSERT_TRUE(retried.has_value()) << retried.error().message();
    EXPECT_EQ(*retried, c.reopened == Outcome::Before);
    EXPECT_EQ(state_of(*storage), after);
  }
}

// A record reaches the device once, before the one flush. Up to a few MiB it goes in one write
// with its checksum, and nothing is handed to writeback early; a small record that leaves less
// room than one more small record writes zeros ahead only after the flush, in one write handed
// to writeback at once. A larger one goes in chunks, each handed to writeback as soon as it is
// written, except the page holding the header, whose checksum is written last and alone, right
// before the flush.
TEST_F(FilesystemLocalStorageFaultsTest, ARecordIsWrittenOnceBeforeItsOneFlush) {
  struct Case {
    const char* name;
    std::size_t first_bytes;  // odd sizes leave the next record's header in the middle of a page
    std::size_t value_bytes;
    std::size_t chunks;  // 0: written whole
    bool zeros_ahead;
    std::size_t hints;  // writeback hints: chunks that reach past the header's page
  };
  const Case cases[] = {
      {"a small record over zeros", 5000, 9000, 0, false, 0},
      {"a large record, written whole", 5000, 3 << 20, 0, false, 0},
      {"six chunks", 5000, 5 << 20, 6, false, 6},
      // The first record is too large for zeros ahead, so the second runs past the end.
      {"a small record past the end, with zeros ahead", (300 << 10) + 5000, 9000, 0, true, 0},
      {"a record within the header's page, with zeros ahead", (300 << 10) + 5000, 100, 0, true,
       0},
  };
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = directory_.path() / ("case" + std::to_string(index++));
    FaultInjectingFileOperations operations;
    auto storage = open_storage(case_root, 1u << 30, operations);
    ASSERT_TRUE(storage);
    ASSERT_EQ(storage->commit(group("g1"), {put("a", std::string(c.first_bytes, 'a'))}), true);
    const std::uint64_t start = container_records(container_path(case_root)).size();
    const std::size_t before = operations.ranges().size();
    ASSERT_EQ(storage->commit(group("g2"), {put("b", std::string(c.value_bytes, 'b'))}), true);
    const std::uint64_t end = container_records(container_path(case_root)).size();
    const auto all = operations.ranges();
    std::vector<Range> log(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());

    if (c.zeros_ahead) {
      // After the flush: the zeros, from the record's end to the file's, and their writeback.
      const std::uint64_t file_end = read_file(container_path(case_root)).size();
      ASSERT_GT(file_end, end);
      ASSERT_GE(log.size(), 4u);
      EXPECT_EQ(log[log.size() - 2], (Range{Call::WriteAt, container_path(case_root), end,
                                            file_end - end}));
      EXPECT_EQ(log.back(), (Range{Call::StartWriteback, container_path(case_root), end,
                                   file_end - end}));
      log.resize(log.size() - 2);
    }
    std::vector<Range> writes;
    for (const Range& range : log) {
      if (range.call == Call::WriteAt) writes.push_back(range);
    }
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().call, Call::Sync) << "one flush, after every write of the record";
    EXPECT_EQ(log[log.size() - 2], writes.back()) << "nothing between the last write and the flush";
    if (c.chunks == 0) {
      ASSERT_EQ(writes.size(), 1u) << "the record goes in one write";
      EXPECT_EQ(writes[0], (Range{Call::WriteAt, container_path(case_root), start, end - start}))
          << "the record alone goes in its write";
    } else {
      ASSERT_EQ(writes.size(), c.chunks + 1);
      std::uint64_t next = start;
      for (std::size_t i = 0; i < c.chunks; ++i) {
        EXPECT_EQ(writes[i].offset, next) << "chunk " << i;
        next += writes[i].length;
      }
      EXPECT_EQ(next, end) << "the chunks cover the record exactly once";
      EXPECT_EQ(writes.back(), (Range{Call::WriteAt, container_path(case_root), start + 12, 4}))
          << "the last write is the checksum alone";
    }

    const std::uint64_t header_page_end = (start + 16 + page - 1) / page * page;
    std::size_t hints = 0;
    for (const Range& range : log) {
      if (range.call != Call::StartWriteback) continue;
      ++hints;
      EXPECT_GE(range.offset, header_page_end) << "the header's page is never written early";
    }
    EXPECT_EQ(hints, c.hints);
    storage.reset();
    storage = open_storage(case_root, 1u << 30);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->counters().tail_repairs, 0u);
    EXPECT_EQ(state_of(*storage), (State{{"a", std::string(c.first_bytes, 'a')},
                                        {"b", std::string(c.value_bytes, 'b')}}));
  }
}

TEST_F(FilesystemLocalStorageFaultsTest, ShortWritesAreResumed) {
  FaultInjectingFileOperations operations;
  auto storage = open_storage(root(), 1, operations);
  ASSERT_TRUE(storage);
  // Every write, of the container and of the compaction file, stops after 7 bytes.
  operations.inject({Call::WriteAt, "", 0, 0, 7, false});
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(
        storage->commit(group("g" + std::to_string(i)), {put("a", std::string(900, 'a' + i))}),
        true);
  }
  EXPECT_EQ(storage->counters().compactions, 1u);
  EXPECT_GT(operations.faults_fired(), 100u);
  const State expected{{"a", std::string(900, 'd')}};
  EXPECT_EQ(state_of(*storage), expected);
  storage.reset();
  storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), expected);
}

TEST_F(FilesystemLocalStorageFaultsTest, AFailedReadRefusesFurtherUse) {
  FaultInjectingFileOperations operations;
  auto storage = open_storage(root(), 1u << 20, operations);
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->commit(group("g"), {put("a", "value")}), true);
  operations.inject({Call::ReadAt, std::string(kContainer)});
  expect_failure(storage->read(name("a")), ErrorKind::StorageUnavailable,
                 "local storage failed during read: Input/output error");
  expect_refuses_further_use(*storage);
  EXPECT_EQ(storage->counters().reads, 0u);
}

// Every acknowledged commit must find its directory entries durable: the root's, and those of
// the directories the open created. Ancestors above them are flushed as well as they allow.
TEST_F(FilesystemLocalStorageFaultsTest, OpenFailsUnlessItsDirectoriesAreDurable) {
  struct Case {
    const char* name;
    fs::path root;
    std::vector<Fault> faults;
    std::optional<std::string> message;  // nullopt: the open succeeds
    // Checked when set: a refused access is the caller's to change, not a passing failure.
    std::optional<ErrorKind> kind = std::nullopt;
  };
  const fs::path base = directory_.path();
  const Case cases[] = {
      {"root sync fails",
       base / "r1",
       {{Call::Sync, "/r1"}},
       "local storage failed during sync directory: Input/output error"},
      {"a created parent's sync fails",
       base / "p2" / "r2",
       {{Call::Sync, "/p2"}},
       "local storage failed during sync directory: Input/output error"},
      {"the existing parent's sync fails",
       base / "r3",
       {{Call::Sync, base.string(), 0, EIO, std::nullopt, false}},
       std::nullopt},
      {"an existing parent cannot be opened",
       base / "r4",
       {{Call::Open, base.string(), 0, EACCES, std::nullopt, false}},
       std::nullopt},
      {"header sync fails",
       base / "r5",
       {{Call::Sync, std::string(kContainer)}},
       "local storage failed during initialize container: Input/output error"},
      {"header write fails",
       base / "r6",
       {{Call::WriteAt, std::string(kContainer)}},
       "local storage failed during initialize container: Input/output error"},
      {"no space for the header",
       base / "r7",
       {{Call::WriteAt, std::string(kContainer), 0, EDQUOT}},
       "local storage is full during initialize container"},
      {"lock file cannot be opened",
       base / "r8",
       {{Call::Open, std::string(FilesystemLocalStorage::kLockFileName), 0, EACCES}},
       "local storage failed during acquire owner lock: " +
           (base / "r8" / FilesystemLocalStorage::kLockFileName).string() + ": Permission denied",
       ErrorKind::InvalidArgument},
      {"container cannot be opened",
       base / "r9",
       {{Call::Open, std::string(kContainer), 0, EROFS}},
       "local storage failed during open container: " + (base / "r9" / kContainer).string() +
           ": Read-only file system",
       ErrorKind::InvalidArgument},
      {"root cannot be created",
       base / "r10",
       {{Call::MakeDirectory, "/r10", 0, EACCES}},
       "local storage failed during open root: " + (base / "r10").string() +
           ": Permission denied",
       ErrorKind::InvalidArgument},
      {"an interrupted compaction cannot be removed",
       base / "r11",
       {{Call::Remove, std::string(FilesystemLocalStorage::kCompactionFileName), 0, EPERM}},
       "local storage failed during remove interrupted compaction: " +
           (base / "r11" / FilesystemLocalStorage::kCompactionFileName).string() +
           ": Operation not permitted",
       ErrorKind::InvalidArgument},
      {"the container is unreadable",
       base / "r12",
       {{Call::Open, std::string(kContainer), 0, EIO}},
       "local storage failed during open container: Input/output error",
       ErrorKind::StorageUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileOperations operations;
    for (const Fault& fault : c.faults) operations.inject(fault);
    auto opened = FilesystemLocalStorage::open_with_threshold(c.root, 1u << 20, operations);
    EXPECT_GE(operations.faults_fired(), 1u) << "the fault never fired";
    if (!c.message) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), *c.message);
    if (c.kind) {
      EXPECT_EQ(opened.error().kind(), *c.kind);
    }
    // Nothing stays open or locked: the same root opens once the fault is gone.
    auto again = open_storage(c.root);
    ASSERT_TRUE(again);
    EXPECT_EQ(state_of(*again), State{});
  }
}

TEST_F(FilesystemLocalStorageFaultsTest, TheRootAndCreatedDirectoriesAreFlushedAtOpen) {
  const fs::path root = directory_.path() / "new" / "db";
  FaultInjectingFileOperations operations;
  auto storage = open_storage(root, 1u << 20, operations);
  ASSERT_TRUE(storage);
  std::vector<fs::path> flushed;
  for (const auto& record : operations.syncs()) {
    if (record.kind == platform::SyncKind::All) flushed.push_back(record.path);
  }
  ASSERT_GE(flushed.size(), 3u);
  EXPECT_EQ(flushed[0], root);
  EXPECT_EQ(flushed[1], directory_.path() / "new");
  EXPECT_EQ(flushed[2], directory_.path());
  EXPECT_EQ(flushed.back(), fs::path("/"));
}

// A small record that runs past the end of the file is written, flushed, and followed by zeros
// ahead. When its own write fails, whole or torn, the commit fails and nothing stays behind. When
// the write of the zeros fails, whole or torn, the group is already durable: the commit succeeds,
// the storage goes on, and neither a close nor an open leaves zeros after the records.
TEST_F(FilesystemLocalStorageFaultsTest, AFailedWriteOfZerosAheadLeavesTheRecordsAsTheyWere) {
  // Large enough that no zeros follow it: the next small record runs past the end.
  const State before{{"a", std::string(300 << 10, 'a')}};
  const std::uint64_t record_bytes = 16 + 6 + 2 + 11 + 1 + 3;
  const struct {
    const char* name;
    std::size_t write;                   // 0: the record's, 1: the zeros'
    std::optional<std::size_t> written;  // bytes of the write that reach the file
  } cases[] = {
      {"the record's, nothing written", 0, std::nullopt},
      {"the record's, torn", 0, record_bytes / 2},
      {"the zeros', nothing written", 1, std::nullopt},
      {"the zeros', torn", 1, 5000},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = directory_.path() / ("case" + std::to_string(index++));
    FaultInjectingFileOperations operations;
    auto storage = open_storage(case_root, 1u << 30, operations);
    ASSERT_TRUE(storage);
    ASSERT_EQ(storage->commit(group("g1"), {put("a", before.at("a"))}), true);
    const Bytes file_before = read_file(container_path(case_root));
    ASSERT_EQ(records_end(file_before), file_before.size());

    operations.inject({Call::WriteAt, std::string(kContainer), c.write, EIO, c.written});
    auto committed = storage->commit(group("g2"), {put("b", "new")});
    std::vector<Range> writes;
    for (const Range& range : operations.ranges()) {
      if (range.call == Call::WriteAt && range.path == container_path(case_root)) {
        writes.push_back(range);
      }
    }
    ASSERT_GE(writes.size(), 2u);
    State after = before;
    if (c.write == 0) {
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().message(),
                "local storage failed during group commit: Input/output error");
      EXPECT_EQ(writes.back(),
                (Range{Call::WriteAt, container_path(case_root), file_before.size(), record_bytes}));
      expect_refuses_further_use(*storage);
      EXPECT_EQ(read_file(container_path(case_root)), file_before);
    } else {
      ASSERT_EQ(committed, true);
      EXPECT_EQ(writes.back().offset, file_before.size() + record_bytes)
          << "the failed write was not the zeros'";
      after["b"] = "new";
      ASSERT_EQ(storage->commit(group("g3"), {put("c", "next")}), true);
      after["c"] = "next";
      EXPECT_EQ(state_of(*storage), after);
    }

    storage.reset();
    const Bytes closed = read_file(container_path(case_root));
    EXPECT_EQ(records_end(closed), closed.size()) << "zeros were left after the records";
    storage = open_storage(case_root, 1u << 30);
    ASSERT_TRUE(storage);
    EXPECT_EQ(state_of(*storage), after);
    EXPECT_EQ(storage->counters().tail_repairs, 0u);
  }
}

TEST_F(FilesystemLocalStorageFaultsTest, AFailedTailRepairFailsTheOpenAndChangesNothingElse) {
  {
    auto storage = open_storage(root());
    ASSERT_EQ(storage->commit(group("g"), {put("a", "1")}), true);
  }
  Bytes file = read_file(container_path(root()));
  file.push_back('G');
  for (Call call : {Call::Truncate, Call::Sync}) {
    write_file(container_path(root()), file);
    FaultInjectingFileOperations operations;
    operations.inject({call, std::string(kContainer)});
    expect_failure(FilesystemLocalStorage::open_with_threshold(root(), 1u << 20, operations),
                   ErrorKind::StorageUnavailable,
                   "local storage failed during tail recovery: Input/output error");
  }
  write_file(container_path(root()), file);
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), (State{{"a", "1"}}));
  EXPECT_EQ(storage->counters().tail_repairs, 1u);
}

}  // namespace
}  // namespace quillmere::filesystem_local_storage_faults_test
