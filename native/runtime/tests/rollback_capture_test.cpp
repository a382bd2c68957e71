/*
 * Exercises the capture that turns SQLite's rollback-journal file traffic into commits on a local
 * branch. Inside a bracket opened by begin, statements are recorded and main pages are held back
 * from the branch; the main-file sync prepares a commit there, invalidating the journal promotes
 * it, and end closes the bracket and withdraws whatever was prepared but not promoted. The tests
 * issue these calls in the order SQLite would, or break that order on purpose, and then look at
 * the branch double they share with the capture. That double also injects failures and logs the
 * operations asked of it.
 */
#include "rollback_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "branch_double.hpp"

namespace quillmere::rollback_capture_test {
namespace {

using testing::BranchOperation;
using testing::DirectBranchAccess;
using testing::TestLocalBranch;

// Main writes have to start at a multiple of this size and be exactly this long.
constexpr std::uint64_t kPage = kDatabasePageBytes;

PageBytes filled_page(std::uint8_t fill) { return PageBytes(kPage, fill); }

// Page 0 of a database whose header announces `size_pages`.
PageBytes header_page(std::uint32_t size_pages, std::uint32_t change_counter,
                      std::uint32_t valid_for) {
  // Bytes the header fields below do not set keep this filler.
  PageBytes page(kPage, 0x11);
  // Fifteen characters and the terminating zero make up the 16 bytes copied, which is the whole
  // magic string of an SQLite file.
  const char magic[] = "SQLite format 3";
  std::copy(magic, magic + 16, page.begin());
  auto put = [&](std::size_t offset, std::uint32_t value) {
    // SQLite stores header integers big-endian, so the shifts run 24, 16, 8, 0: a size of 10
    // becomes the bytes 0, 0, 0, 10.
    for (int i = 0; i < 4; ++i) page[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  // The size at offset 28 counts only while the change counter at 24 equals the number at 92.
  // Passing 3 and 3 makes it valid; passing 3 and 2 makes it stale.
  put(24, change_counter);
  put(28, size_pages);
  put(92, valid_for);
  return page;
}

Statement statement(std::string sql, std::vector<std::uint8_t> params = {}) {
  return Statement{std::move(sql), std::move(params)};
}

// The outcome of a statement that stepped, was not read-only and left its transaction open, as a
// statement before COMMIT does.
ExecutionObservation step_ok() {
  ExecutionObservation observation;
  observation.phase = ExecutionPhase::Step;
  observation.step_entered = true;
  observation.readonly = false;
  observation.in_transaction = true;
  return observation;
}

// Dereferences the parse result unchecked, so it is only for text known to parse. Such text need
// not look like a drawn identifier: "abc" will do.
TransactionId id_of(std::string_view text) { return *TransactionId::parse(text); }

// The fatal assertion keeps error() from being read on a success, but it returns from this helper
// only; the calling test runs on after the failure is recorded.
void expect_error(const Status& status, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(status.has_value()) << "succeeded";
  EXPECT_EQ(status.error().kind(), kind) << status.error().debug_string();
  EXPECT_EQ(status.error().message(), message);
}

// Drops the value of a read, so that reads and writes can share expect_error and the one callable
// type of the refusal table.
template <typename T>
Status as_status(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// A capture over an in-memory branch held directly.
class RollbackCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Replaces the capture; the old one closes the branch it held.
  void open() {
    // Because the old capture closes its branch on the way out, a test that opens again installs a
    // fresh branch first.
    capture.reset();
    auto access = std::make_unique<DirectBranchAccess>(branch);
    // Taken before ownership moves into the capture. The pointer stays good only while that
    // capture keeps the access object, and each open() replaces it.
    access_ = access.get();
    auto made = RollbackCapture::with_shared_branch(std::move(access));
    ASSERT_TRUE(made.has_value()) << made.error().debug_string();
    capture = std::move(*made);
  }

  // The branch starts with `pages` committed pages, page i filled with byte i + 1.
  void seed(std::uint64_t pages) {
    // Fills start at 1 so that a seeded page can be told from the zeros read past the end. The
    // image is loaded straight into the branch and does not show up among its commits.
    std::vector<std::uint8_t> file;
    for (std::uint64_t i = 0; i < pages; ++i) {
      PageBytes page = filled_page(static_cast<std::uint8_t>(i + 1));
      file.insert(file.end(), page.begin(), page.end());
    }
    branch->load_image(file);
  }

  // A bracket with one checked statement that wrote `pages`, journal written and synced.
  void write_transaction(const std::map<std::uint64_t, PageBytes>& pages,
                         std::string sql = "INSERT INTO t VALUES (1)") {
    // Follows the order of SQLite's rollback protocol: the journal is written and synced before
    // the main file changes. It stops short of main_sync, so each test decides what comes between
    // the writes and the preparation.
    ASSERT_TRUE(capture->begin());
    ASSERT_TRUE(capture->record_checked_under(statement(std::move(sql)), std::nullopt, {}));
    // The filler is not zero, so this write cannot pass for a zeroed journal header.
    ASSERT_TRUE(capture->journal_write(0, PageBytes(512, 0xAB)));
    ASSERT_TRUE(capture->journal_sync());
    for (const auto& [index, bytes] : pages) ASSERT_TRUE(capture->main_write(index * kPage, bytes));
  }

  // Shared with the capture, so commits and logged calls can still be inspected after the capture
  // has closed.
  std::shared_ptr<TestLocalBranch> branch = std::make_shared<TestLocalBranch>();
  std::unique_ptr<RollbackCapture> capture;
  // Not owned; the capture owns the object behind it.
  DirectBranchAccess* access_ = nullptr;
};

// ---- Transaction identifiers -----------------------------------------------------------------

TEST(SqliteRandomTransactionIds, DrawsDistinctPortableHexIdentifiersOnAnyThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // Sized before the threads start and never resized, so each thread can append to its own list
  // without a lock.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&drawn, t] {
      SqliteRandomTransactionIds source;
      TransactionIdSource& through_interface = source;
      for (int i = 0; i < kPerThread; ++i) {
        auto id = through_interface.next_transaction_id();
        ASSERT_TRUE(id.has_value());
        drawn[t].push_back(id->text());
      }
    });
  }
  // The lists may be read only after the joins, which order every append before the checks below.
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> distinct;
  for (const auto& list : drawn) {
    for (const std::string& text : list) {
      EXPECT_THAT(text, ::testing::MatchesRegex("[0-9a-f]{32}"));
      EXPECT_TRUE(TransactionId::parse(text).has_value());
      distinct.insert(text);
    }
  }
  // The set swallows repeats, so a single identifier drawn twice, on one thread or on two, would
  // leave fewer than 4 * 200 = 800 entries.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// ---- Construction and close -------------------------------------------------------------------

TEST_F(RollbackCaptureTest, ConstructionRemovesTheLegacyJournalObject) {
  branch = std::make_shared<TestLocalBranch>();
  const LocalName legacy = *LocalName::parse("vfs/rollback-journal");
  const LocalName other = *LocalName::parse("vfs/other");
  // Both objects are placed before open(), since it is construction that does the removal. The
  // second one shows that only the exact legacy name is deleted.
  branch->put_auxiliary(legacy);
  branch->put_auxiliary(other);
  open();
  EXPECT_FALSE(branch->holds_auxiliary(legacy));
  EXPECT_TRUE(branch->holds_auxiliary(other));
}

TEST(RollbackCaptureConstruction, BranchFailuresAreReturned) {
  struct Case {
    BranchOperation operation;
    QuillmereRuntimeError error;
  };
  // Each row breaks one branch operation that construction performs: asking for the page count,
  // looking for the legacy journal object, and deleting it.
  const std::vector<Case> cases = {
      {BranchOperation::PageCount, {ErrorKind::StorageUnavailable, "local branch is closed"}},
      {BranchOperation::AuxiliaryExists, {ErrorKind::StorageUnavailable, "storage went away"}},
      {BranchOperation::DeleteAuxiliary, {ErrorKind::StorageFull, "no room for the group"}},
  };
  for (const Case& c : cases) {
    auto branch = std::make_shared<TestLocalBranch>();
    // Present in every row, so that construction has something to delete and the last row reaches
    // its failure.
    branch->put_auxiliary(*LocalName::parse("vfs/rollback-journal"));
    branch->fail_next(c.operation, c.error);
    auto made = RollbackCapture::with_shared_branch(std::make_unique<DirectBranchAccess>(branch));
    ASSERT_FALSE(made.has_value());
    // The branch's error has to come back whole, not wrapped or reworded.
    EXPECT_EQ(made.error(), c.error);
  }
}

// A second close succeeds and does nothing more, while begin after it is refused with the
// capture's own message.
TEST_F(RollbackCaptureTest, CloseClosesABranchHeldDirectlyAndIsIdempotent) {
  ASSERT_TRUE(capture->close());
  EXPECT_TRUE(branch->closed());
  ASSERT_TRUE(capture->close());
  expect_error(capture->begin(), ErrorKind::StorageUnavailable, "rollback capture is closed");
}

TEST_F(RollbackCaptureTest, ReleasedBranchFailsEveryAccess) {
  // Done behind the capture's back through the fixture's pointer. The capture itself is still
  // open, which is why the error is an internal failure and not the closed message.
  access_->release_branch();
  expect_error(capture->begin(), ErrorKind::InternalFailure,
               "capture has released its local branch");
  expect_error(as_status(capture->main_file_size()), ErrorKind::InternalFailure,
               "capture has released its local branch");
}

// ---- Refusals ----------------------------------------------------------------------------------

TEST_F(RollbackCaptureTest, OperationsRefuseByStateInOrder) {
  // Closed and ExactRevisionIdle also lack an open bracket, so their rows show which refusal wins
  // when two apply: closed and read-only both come before the outside-a-transaction one.
  enum class State { Idle, Closed, ExactRevisionIdle, ExactRevisionOpen };
  struct Case {
    std::string name;
    State state;
    std::function<Status(RollbackCapture&)> call;
    ErrorKind kind;
    std::string message;
  };
  const std::string outside = "SQLite file traffic occurred outside a transaction";
  const std::string closed = "rollback capture is closed";
  const std::string read_only = "exact-revision session cannot write the main database";
  auto page_write = [](RollbackCapture& c) { return c.main_write(0, filled_page(1)); };
  auto truncate = [](RollbackCapture& c) { return c.main_truncate(kPage); };
  auto journal_write = [](RollbackCapture& c) { return c.journal_write(0, PageBytes(4, 1)); };
  auto journal_read = [](RollbackCapture& c) { return as_status(c.journal_read(0, 4)); };
  auto journal_size = [](RollbackCapture& c) { return as_status(c.journal_file_size()); };
  auto journal_delete = [](RollbackCapture& c) { return c.journal_delete(); };
  auto journal_sync = [](RollbackCapture& c) { return c.journal_sync(); };
  auto journal_truncate = [](RollbackCapture& c) { return c.journal_truncate(0); };
  // Main reads are allowed without a bracket, so this call is only expected to fail on a closed
  // capture; journal reads and sizes need a bracket.
  auto main_read = [](RollbackCapture& c) { return as_status(c.main_read(0, 100)); };
  auto main_sync = [](RollbackCapture& c) { return c.main_sync(); };
  auto record = [](RollbackCapture& c) { return c.record(statement("SELECT 1")); };
  auto end = [](RollbackCapture& c) { return c.end(true); };
  auto unrecord = [](RollbackCapture& c) { return c.unrecord_last(statement("SELECT 1")); };
  auto complete = [](RollbackCapture& c) {
    return c.complete_statement(StatementOutcome::observed(step_ok()));
  };
  const std::vector<Case> cases = {
      {"write outside", State::Idle, page_write, ErrorKind::ContractViolation, outside},
      {"truncate outside", State::Idle, truncate, ErrorKind::ContractViolation, outside},
      {"journal write outside", State::Idle, journal_write, ErrorKind::ContractViolation, outside},
      {"journal read outside", State::Idle, journal_read, ErrorKind::ContractViolation, outside},
      {"journal size outside", State::Idle, journal_size, ErrorKind::ContractViolation, outside},
      {"journal delete outside", State::Idle, journal_delete, ErrorKind::ContractViolation,
       outside},
      {"main sync outside", State::Idle, main_sync, ErrorKind::ContractViolation, outside},
      {"record outside", State::Idle, record, ErrorKind::ContractViolation, outside},
      {"complete outside", State::Idle, complete, ErrorKind::ContractViolation, outside},
      {"unrecord outside", State::Idle, unrecord, ErrorKind::ContractViolation, outside},
      {"end outside", State::Idle, end, ErrorKind::ContractViolation, outside},
      {"read closed", State::Closed, main_read, ErrorKind::StorageUnavailable, closed},
      {"write closed", State::Closed, page_write, ErrorKind::StorageUnavailable, closed},
      {"journal read closed", State::Closed, journal_read, ErrorKind::StorageUnavailable, closed},
      {"mark closed", State::Closed, [](RollbackCapture& c) { return c.mark_rollback_only(); },
       ErrorKind::StorageUnavailable, closed},
      {"arm closed", State::Closed,
       [](RollbackCapture& c) { return c.arm_transaction_id(id_of("abc")); },
       ErrorKind::StorageUnavailable, closed},
      // The read-only refusal comes before every other one.
      {"exact write idle", State::ExactRevisionIdle, page_write, ErrorKind::ReadOnlyRevision,
       read_only},
      {"exact write", State::ExactRevisionOpen, page_write, ErrorKind::ReadOnlyRevision, read_only},
      {"exact truncate", State::ExactRevisionOpen, truncate, ErrorKind::ReadOnlyRevision,
       read_only},
      {"exact journal write", State::ExactRevisionOpen, journal_write, ErrorKind::ReadOnlyRevision,
       read_only},
      {"exact journal sync", State::ExactRevisionOpen, journal_sync, ErrorKind::ReadOnlyRevision,
       read_only},
      {"exact journal delete", State::ExactRevisionOpen, journal_delete,
       ErrorKind::ReadOnlyRevision, read_only},
      {"exact journal truncate", State::ExactRevisionOpen, journal_truncate,
       ErrorKind::ReadOnlyRevision, read_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    branch = std::make_shared<TestLocalBranch>();
    // The image goes in before open(), so the capture starts out over a two-page file.
    seed(2);
    open();
    switch (c.state) {
      case State::Idle:
        break;
      case State::Closed:
        ASSERT_TRUE(capture->close());
        break;
      case State::ExactRevisionIdle:
        capture->set_exact_revision(true);
        break;
      case State::ExactRevisionOpen:
        // The mode is set while the capture is idle, and begin is still accepted in it; only
        // changes to the main file or journal are refused.
        capture->set_exact_revision(true);
        ASSERT_TRUE(capture->begin());
        break;
    }
    expect_error(c.call(*capture), c.kind, c.message);
    // A refused call leaves no trace in the counters. Neither does the begin that the last state
    // needs.
    EXPECT_EQ(capture->counters(), RollbackCaptureCounters{});
  }
}

TEST_F(RollbackCaptureTest, ExactRevisionStillReads) {
  seed(2);
  capture->set_exact_revision(true);
  ASSERT_TRUE(capture->begin());
  auto page = capture->main_read(kPage, kPage);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, filled_page(2));
  // Reporting a commit is fine without any journal invalidation, because nothing was written in
  // this bracket.
  EXPECT_TRUE(capture->end(true));
}

// ---- Main file --------------------------------------------------------------------------------

TEST_F(RollbackCaptureTest, MainReadsAssembleBranchPagesAndZerosPastTheEnd) {
  seed(2);
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<std::uint8_t> expected;
  };
  // Expands runs of count and value: {{2, 1}, {2, 2}} becomes 1, 1, 2, 2.
  auto bytes = [](std::initializer_list<std::pair<std::uint64_t, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    for (auto [count, value] : runs) out.insert(out.end(), count, value);
    return out;
  };
  const std::vector<Case> cases = {
      {0, kPage, bytes({{kPage, 1}})},
      {kPage, kPage, bytes({{kPage, 2}})},
      {24, 16, bytes({{16, 1}})},
      {kPage - 2, 4, bytes({{2, 1}, {2, 2}})},      // across a page boundary
      {2 * kPage - 3, 8, bytes({{3, 2}, {5, 0}})},  // straddles the end
      {2 * kPage, kPage, bytes({{kPage, 0}})},      // whole page past the end
      {5 * kPage + 7, 10, bytes({{10, 0}})},
      {100, 0, {}},
  };
  std::uint64_t reads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
    auto read = capture->main_read(c.offset, c.length);
    ASSERT_TRUE(read.has_value()) << read.error().debug_string();
    EXPECT_EQ(*read, c.expected);
    // Every successful read counts once, whatever it spans, including the one of length zero and
    // those wholly past the end.
    EXPECT_EQ(capture->counters().main_reads, ++reads);
  }
  // Reading beyond the end supplied zeros without making the file any longer.
  EXPECT_EQ(*capture->main_file_size(), 2 * kPage);
}

TEST_F(RollbackCaptureTest, BranchReadFailuresPassThroughUnchanged) {
  seed(3);
  const QuillmereRuntimeError integrity(ErrorKind::Integrity,
                                        "piece bytes disagree with their digest");
  // Failures are keyed by page index, so page 1 fails for the read at offset kPage, and page 2 for
  // one starting at 2 * kPage.
  branch->fail_reads_of(1, integrity);
  branch->mark_remote(2);
  auto failed = capture->main_read(kPage, kPage);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), integrity);

  auto remote = capture->main_read(2 * kPage + 10, 20);
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().kind(), ErrorKind::RemoteReadRequired);
  const auto* detail = std::get_if<RemoteReadDetail>(&remote.error().detail());
  ASSERT_NE(detail, nullptr);
  // The detail names the page that has to be fetched, not the byte offset: 2 * kPage + 10 with 20
  // bytes lies wholly in page 2.
  EXPECT_EQ(detail->index, 2u);
  // Unlike successful reads, failed ones are not counted.
  EXPECT_EQ(capture->counters().main_reads, 0u);
}

TEST_F(RollbackCaptureTest, DirtyPagesShadowTheBranchInsideTheBracket) {
  seed(2);
  // Writing page 5 over a two-page file makes it six pages long. Pages 2 to 4 were never written
  // and read as zeros, while pages 0 and 1 still come from the branch.
  write_transaction({{5, filled_page(9)}});
  EXPECT_EQ(*capture->main_file_size(), 6 * kPage);
  EXPECT_EQ(*capture->main_read(0, kPage), filled_page(1));
  EXPECT_EQ(*capture->main_read(3 * kPage, kPage), filled_page(0));
  EXPECT_EQ(*capture->main_read(5 * kPage, kPage), filled_page(9));
  // The identifier is drawn once for the bracket's write transaction.
  EXPECT_EQ(capture->counters().transaction_ids, 1u);

  // Ending without a commit drops the pages; the branch never saw them.
  EXPECT_TRUE(capture->end(false));
  EXPECT_EQ(*capture->main_file_size(), 2 * kPage);
  EXPECT_TRUE(branch->commits().empty());
}

// Each malformed change is refused before it has any effect, so the bracket stays without a write
// transaction and the counters stay at zero.
TEST_F(RollbackCaptureTest, MainWritesAndTruncationsRefuseMalformedChanges) {
  seed(1);
  ASSERT_TRUE(capture->begin());
  expect_error(capture->main_write(100, filled_page(1)), ErrorKind::ContractViolation,
               "main xWrite offset is not page aligned");
  expect_error(capture->main_write(0, PageBytes(kPage - 1, 1)), ErrorKind::ContractViolation,
               "main xWrite must replace exactly one complete page");
  expect_error(capture->main_truncate(kPage + 1), ErrorKind::ContractViolation,
               "main xTruncate size is not page aligned");
  // None of these started a write transaction.
  EXPECT_EQ(capture->counters().transaction_ids, 0u);
  ASSERT_TRUE(capture->main_truncate(kPage));  // the current size: nothing happens
  EXPECT_EQ(capture->counters(), RollbackCaptureCounters{});
}

TEST_F(RollbackCaptureTest, TruncationGrowsWithZeroPagesAndShrinkingSyncs) {
  seed(6);
  // Page 9 on top of six seeded pages makes a ten-page file, so the next truncation, to 12, grows
  // it and the one after that, to 4, shrinks it.
  write_transaction({{9, filled_page(7)}});
  ASSERT_TRUE(capture->main_truncate(12 * kPage));
  EXPECT_EQ(*capture->main_read(11 * kPage, kPage), filled_page(0));
  // Growing does not sync; only the shrink below does.
  EXPECT_EQ(capture->counters().main_syncs, 0u);

  ASSERT_TRUE(capture->main_truncate(4 * kPage));
  EXPECT_EQ(*capture->main_file_size(), 4 * kPage);
  EXPECT_EQ(capture->counters().main_truncates, 2u);
  // The shrink ran the main-file sync, which prepared the shrunken image.
  EXPECT_EQ(capture->counters().main_syncs, 1u);
  EXPECT_TRUE(capture->prepared());
  ASSERT_TRUE(capture->journal_delete());
  ASSERT_TRUE(capture->end(true));
  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].piece_count(), 4u);
  // The only page written, 9, lies beyond the new end of four pages, as do the zero pages added by
  // growing. The commit therefore carries a new size and no page contents.
  EXPECT_TRUE(commits[0].after_images().empty());
}

// ---- Journal ------------------------------------------------------------------------------------

TEST_F(RollbackCaptureTest, JournalIsMemoryReadBackWithZerosPastItsEnd) {
  ASSERT_TRUE(capture->begin());
  // Starting at offset 10 leaves ten zero bytes in front, so the length becomes 10 + 3 = 13.
  ASSERT_TRUE(capture->journal_write(10, std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(*capture->journal_file_size(), 13u);
  auto read = capture->journal_read(9, 6);
  ASSERT_TRUE(read.has_value());
  // Bytes 9 to 14: one zero from the gap, the three written, then two past the end.
  EXPECT_EQ(*read, (std::vector<std::uint8_t>{0, 1, 2, 3, 0, 0}));
  EXPECT_EQ(*capture->journal_read(100, 2), (std::vector<std::uint8_t>{0, 0}));
  ASSERT_TRUE(capture->journal_truncate(11));
  // Cutting to 11 keeps byte 10, which holds 1, and loses the 2 and 3 that followed.
  EXPECT_EQ(*capture->journal_read(9, 3), (std::vector<std::uint8_t>{0, 1, 0}));
  ASSERT_TRUE(capture->journal_delete());  // no write transaction: just emptied
  EXPECT_EQ(capture->journal_length(), 0u);
  // Reads, the truncation and the deletion leave the write counter alone.
  EXPECT_EQ(capture->counters().journal_writes, 1u);
}

// SQLite's journal header is 28 bytes long, and overwriting it with zeros ends a transaction when
// the journal file is kept. The capture treats that write like a deletion, but only if all 28
// bytes are zeroed and there is a write transaction to commit.
TEST_F(RollbackCaptureTest, ZeroedJournalHeaderSignalsOnlyWhenWholeAndEligible) {
  struct Case {
    std::string name;
    bool write_page;
    std::size_t zero_bytes;
    bool signaled;
  };
  const std::vector<Case> cases = {
      {"28 zero bytes", true, 28, true},
      {"27 zero bytes", true, 27, false},
      {"no write transaction", false, 28, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    branch = std::make_shared<TestLocalBranch>();
    open();
    ASSERT_TRUE(capture->begin());
    ASSERT_TRUE(capture->record_checked_under(statement("INSERT"), std::nullopt, {}));
    if (c.write_page) {
      ASSERT_TRUE(capture->main_write(0, header_page(1, 1, 1)));
      // Without this sync the zeroed header would follow an unsynchronized write, and such an
      // invalidation is refused.
      ASSERT_TRUE(capture->main_sync());
    }
    ASSERT_TRUE(capture->journal_write(0, PageBytes(c.zero_bytes, 0)));
    EXPECT_EQ(capture->transaction_signaled(), c.signaled);
    EXPECT_EQ(branch->commits().size(), c.signaled ? 1u : 0u);
    // A signal empties the journal. Otherwise the zeros are ordinary journal content and the
    // length is 27 or 28, as written.
    EXPECT_EQ(capture->journal_length(), c.signaled ? 0u : c.zero_bytes);
    // Only the 27-byte row ends as a rollback: it has a write that was never promoted, and
    // reporting that as committed would be an error. The row without a write may end as a commit.
    ASSERT_TRUE(capture->end(c.signaled || !c.write_page ? true : false));
  }
}

// ---- Commit protocol ----------------------------------------------------------------------------

TEST_F(RollbackCaptureTest, AutocommitWriteIsPreparedAtSyncAndPromotedAtInvalidation) {
  seed(1);
  auto commit_observer = std::make_shared<std::atomic<bool>>(false);
  write_transaction({{0, header_page(2, 5, 5)}, {1, filled_page(4)}});
  // An observer that still reads false at the sync would keep the commit from being prepared, so
  // the flag is raised before main_sync.
  capture->set_commit_observer(commit_observer);
  commit_observer->store(true);  // SQLite's commit hook ran
  EXPECT_EQ(*capture->journal_file_size(), 512u);

  ASSERT_TRUE(capture->main_sync());
  EXPECT_TRUE(capture->prepared());
  EXPECT_EQ(capture->counters().prepared_commits, 1u);
  // Kept for comparison after the promotion, which has to publish the commit under the identifier
  // it was prepared with.
  const std::optional<TransactionId> prepared = branch->prepared_transaction();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(branch->commits().empty());

  // This is the durable point: the prepared commit moves to the branch's commits, and the journal
  // in memory is emptied.
  ASSERT_TRUE(capture->journal_delete());
  EXPECT_TRUE(capture->transaction_signaled());
  EXPECT_EQ(capture->journal_length(), 0u);
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  // Nothing may change the main file after the durable point.
  expect_error(capture->main_write(kPage, filled_page(5)), ErrorKind::ContractViolation,
               "main write follows the durable commit signal");
  expect_error(capture->main_truncate(5 * kPage), ErrorKind::ContractViolation,
               "main size change follows the durable commit signal");
  ASSERT_TRUE(capture->main_truncate(2 * kPage));  // unchanged size still succeeds

  ASSERT_TRUE(capture->end(true));
  EXPECT_FALSE(capture->active());
  EXPECT_FALSE(commit_observer->load());  // the bracket's end clears the shared flag

  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), 1u);
  const LocalCommit& commit = commits[0];
  EXPECT_EQ(commit.transaction_id(), prepared->text());
  EXPECT_THAT(commit.transaction_id(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  // One seeded page before, two after: page 1 is new, and the header written in this bracket
  // announces a size of 2.
  EXPECT_EQ(commit.previous_piece_count(), 1u);
  EXPECT_EQ(commit.piece_count(), 2u);
  EXPECT_EQ(commit.profile(), SqliteEngineProfile::RollbackV1);
  ASSERT_EQ(commit.recipe().statements().size(), 1u);
  EXPECT_EQ(commit.recipe().statements()[0].sql, "INSERT INTO t VALUES (1)");
  // The statement was never completed through complete_statement. Being the last one recorded when
  // the commit was made, it gets the physical-commit outcome.
  ASSERT_TRUE(commit.recipe().outcomes().has_value());
  EXPECT_EQ(*commit.recipe().outcomes(),
            std::vector<StatementOutcome>{StatementOutcome::physical_commit()});
  EXPECT_EQ(capture->counters().promoted_commits, 1u);
  EXPECT_EQ(capture->counters().commit_signals, 1u);
  EXPECT_EQ(*capture->main_file_size(), 2 * kPage);
}

TEST_F(RollbackCaptureTest, ReadOnlyBracketAsksTheBranchOnlyForPagesAndSize) {
  seed(2);
  // Forgets what construction asked of the branch, so the loop below sees this bracket's calls
  // only.
  branch->forget_calls();
  ASSERT_TRUE(capture->begin());
  ASSERT_TRUE(capture->record_checked_under(statement("SELECT * FROM t"), std::nullopt, {}));
  ASSERT_TRUE(capture->main_read(24, 16));
  ASSERT_TRUE(capture->end(true));
  // Although a statement was recorded and the bracket ends as a commit, nothing may be prepared,
  // promoted or aborted for a bracket that only read.
  for (BranchOperation operation : branch->calls()) {
    EXPECT_TRUE(operation == BranchOperation::PageCount || operation == BranchOperation::ReadPiece);
  }
  EXPECT_TRUE(branch->commits().empty());
}

TEST_F(RollbackCaptureTest, RefusedPreparationLeavesNothingToWithdraw) {
  write_transaction({{0, header_page(1, 1, 1)}});
  const QuillmereRuntimeError refusal(ErrorKind::WriteCapacityExceeded,
                                      "unpublished commit cannot fit in local budget");
  // Applies to one call, the preparation that the sync below triggers.
  branch->fail_next(BranchOperation::PrepareCommit, refusal);
  auto synced = capture->main_sync();
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), refusal);
  EXPECT_FALSE(capture->prepared());
  ASSERT_TRUE(capture->end(false));
  EXPECT_EQ(capture->counters().aborted_commits, 0u);
  const auto calls = branch->calls();
  // As the branch never accepted a prepared commit, ending the bracket must not ask it to abort
  // one.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), BranchOperation::AbortPrepared), 0);
}

TEST_F(RollbackCaptureTest, InvalidationAfterUnsyncedWriteIsRefusedAndDoomsTheBracket) {
  write_transaction({{0, header_page(2, 1, 1)}, {1, filled_page(3)}});
  ASSERT_TRUE(capture->main_sync());
  // Page 1 now differs from the image the branch holds prepared; promoting that image would
  // publish the older contents.
  ASSERT_TRUE(capture->main_write(kPage, filled_page(4)));
  expect_error(capture->journal_delete(), ErrorKind::ContractViolation,
               "journal invalidation follows unsynchronized writes");
  // The sync itself succeeds, but it does not replace the prepared image; it marks the bracket as
  // one that can only roll back.
  ASSERT_TRUE(capture->main_sync());
  EXPECT_TRUE(capture->rollback_only());
  // The prepared commit still holds the first image; the bracket can only be withdrawn now.
  ASSERT_TRUE(capture->journal_delete());
  EXPECT_FALSE(capture->transaction_signaled());
  // Although end reports an error, it still does its work: the prepared commit is withdrawn and
  // the bracket is no longer active.
  expect_error(capture->end(true), ErrorKind::ContractViolation,
               "engine reported commit without journal invalidation");
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  EXPECT_TRUE(branch->commits().empty());
  EXPECT_EQ(capture->counters().aborted_commits, 1u);
  EXPECT_FALSE(capture->active());
}

TEST_F(RollbackCaptureTest, RepeatedSyncPreparesTheSameContentOnce) {
  write_transaction({{0, header_page(1, 1, 1)}});
  ASSERT_TRUE(capture->main_sync());
  ASSERT_TRUE(capture->main_sync());
  const auto calls = branch->calls();
  // The branch is asked on each sync, but the second request matches what is already prepared and
  // does not count as another prepared commit.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), BranchOperation::PrepareCommit), 2);
  EXPECT_EQ(capture->counters().prepared_commits, 1u);
  EXPECT_EQ(capture->counters().main_syncs, 2u);
}

TEST_F(RollbackCaptureTest, DatabaseHeaderSizeSettlesThePageCount) {
  struct Case {
    std::string name;
    PageBytes header;
    std::optional<std::string> error;
    std::uint64_t committed_pages;
  };
  // Every row writes twelve pages, 0 to 11. A valid header may cut that number down, to 10 in the
  // first row, but may not raise it to 13; a stale or zero size leaves all twelve.
  const std::vector<Case> cases = {
      {"header shrinks the file", header_page(10, 3, 3), std::nullopt, 10},
      {"header beyond the file", header_page(13, 3, 3),
       "database header size exceeds the written main file", 0},
      {"stale header ignored", header_page(10, 3, 2), std::nullopt, 12},
      {"zero size ignored", header_page(0, 3, 3), std::nullopt, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    branch = std::make_shared<TestLocalBranch>();
    open();
    std::map<std::uint64_t, PageBytes> pages{{0, c.header}};
    for (std::uint64_t index = 1; index < 12; ++index)
      pages[index] = filled_page(static_cast<std::uint8_t>(index));
    write_transaction(pages);
    auto synced = capture->main_sync();
    if (c.error) {
      expect_error(synced, ErrorKind::ContractViolation, *c.error);
      // The refused sync prepared nothing, so the bracket can only end as a rollback.
      ASSERT_TRUE(capture->end(false));
      EXPECT_TRUE(branch->commits().empty());
      continue;
    }
    ASSERT_TRUE(synced.has_value()) << synced.error().debug_string();
    ASSERT_TRUE(capture->journal_delete());
    ASSERT_TRUE(capture->end(true));
    const auto commits = branch->commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].piece_count(), c.committed_pages);
    // The branch began empty, so every page that remains is new and has an after image; in the
    // first row pages 10 and 11 are dropped.
    EXPECT_EQ(commits[0].after_images().size(), c.committed_pages);
    EXPECT_EQ(branch->image().size(), c.committed_pages * kPage);
  }
}

TEST_F(RollbackCaptureTest, InvalidationPreparesAgainWhenTheOutcomesChanged) {
  ASSERT_TRUE(capture->begin());
  ASSERT_TRUE(capture->record_checked_under(statement("BEGIN"), std::nullopt, {}));
  ASSERT_TRUE(capture->main_write(0, header_page(1, 1, 1)));
  // Prepares a commit whose recipe holds only BEGIN, with its outcome still open.
  ASSERT_TRUE(capture->main_sync());
  // Settles BEGIN before the next statement is recorded. This and the COMMIT below change the
  // recipe, so what was prepared above no longer matches it.
  ASSERT_TRUE(capture->complete_statement(StatementOutcome::observed(step_ok())));
  ASSERT_TRUE(capture->record_checked_under(statement("COMMIT"), std::nullopt, {}));
  ASSERT_TRUE(capture->journal_delete());
  ASSERT_TRUE(capture->end(true));

  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), 1u);
  const Recipe& recipe = commits[0].recipe();
  ASSERT_EQ(recipe.statements().size(), 2u);
  EXPECT_EQ(recipe.statements()[1].sql, "COMMIT");
  // BEGIN keeps the outcome observed for it; only the last statement takes the physical commit.
  EXPECT_EQ(*recipe.outcomes(),
            (std::vector<StatementOutcome>{StatementOutcome::observed(step_ok()),
                                           StatementOutcome::physical_commit()}));
  // One sync was called by the test. The second was run by the journal deletion, which prepared
  // the commit again with the completed recipe before promoting it.
  EXPECT_EQ(capture->counters().main_syncs, 2u);
  EXPECT_EQ(capture->counters().prepared_commits, 2u);
}

TEST_F(RollbackCaptureTest, ObserversAndGuardsKeepTheCommitFromTheBranch) {
  struct Case {
    std::string name;
    std::function<void(RollbackCapture&)> arrange;
    bool prepares;
    std::optional<std::string> invalidation_error;
  };
  // The first three rows stop the commit at the sync, so nothing is prepared and the journal
  // deletion passes without signalling. The replay guard lets the preparation happen and refuses
  // at the invalidation.
  const std::vector<Case> cases = {
      {"commit hook has not run",
       [](RollbackCapture& c) {
         c.set_commit_observer(std::make_shared<std::atomic<bool>>(false));
       },
       false, std::nullopt},
      {"rollback observed",
       [](RollbackCapture& c) {
         c.set_rollback_observer(std::make_shared<std::atomic<bool>>(true));
       },
       false, std::nullopt},
      {"rollback only", [](RollbackCapture& c) { ASSERT_TRUE(c.mark_rollback_only()); }, false,
       std::nullopt},
      {"replay guard", [](RollbackCapture& c) { c.set_replay_guard(true); }, true,
       "replay prefix cannot publish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    branch = std::make_shared<TestLocalBranch>();
    open();
    write_transaction({{0, header_page(1, 1, 1)}});
    // Applied after the writes and before the sync, the first step that these conditions can
    // affect.
    c.arrange(*capture);
    ASSERT_TRUE(capture->main_sync());
    EXPECT_EQ(capture->prepared(), c.prepares);
    auto invalidated = capture->journal_delete();
    if (c.invalidation_error) {
      expect_error(invalidated, ErrorKind::ContractViolation, *c.invalidation_error);
    } else {
      ASSERT_TRUE(invalidated);
    }
    EXPECT_FALSE(capture->transaction_signaled());
    // In the replay-guard row this also withdraws the commit that had been prepared.
    ASSERT_TRUE(capture->end(false));
    EXPECT_TRUE(branch->commits().empty());
    EXPECT_FALSE(branch->prepared_transaction().has_value());
  }
}

TEST_F(RollbackCaptureTest, RefusedPromotionKeepsThePreparedCommitUntilTheBracketEnds) {
  write_transaction({{0, header_page(1, 1, 1)}});
  ASSERT_TRUE(capture->main_sync());
  const QuillmereRuntimeError refusal(ErrorKind::StorageUnavailable, "local storage is gone");
  // Fails the single promotion attempted by the journal deletion; the later withdrawal is not
  // affected.
  branch->fail_next(BranchOperation::PromotePrepared, refusal);
  auto invalidated = capture->journal_delete();
  ASSERT_FALSE(invalidated.has_value());
  EXPECT_EQ(invalidated.error(), refusal);
  // A failed promotion does not discard the preparation. It stays on the branch until end
  // withdraws it, which is the one abort counted below.
  EXPECT_TRUE(capture->prepared());
  EXPECT_TRUE(branch->prepared_transaction().has_value());
  ASSERT_TRUE(capture->end(false));
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  EXPECT_TRUE(branch->commits().empty());
  EXPECT_EQ(capture->counters().aborted_commits, 1u);
}

TEST_F(RollbackCaptureTest, RollbackAfterTheDurableSignalIsReportedAndTheCommitStays) {
  write_transaction({{0, header_page(1, 1, 1)}});
  ASSERT_TRUE(capture->main_sync());
  ASSERT_TRUE(capture->journal_delete());
  // The promotion cannot be undone, so end reports the contradiction, closes the bracket all the
  // same and leaves the commit on the branch.
  expect_error(capture->end(false), ErrorKind::ContractViolation,
               "engine reported rollback after durable commit signal");
  EXPECT_FALSE(capture->active());
  EXPECT_EQ(branch->commits().size(), 1u);
}

// SQLite has left its transaction when a bracket ends, so the bracket ends too, whatever the branch
// answers then; a branch failure reaches the next statement, whose bracket cannot begin.
TEST_F(RollbackCaptureTest, BracketEndsWhileTheBranchFailsAndTheNextBeginReportsIt) {
  const QuillmereRuntimeError busy(ErrorKind::StorageUnavailable, "database owner is busy");
  write_transaction({{0, header_page(1, 1, 1)}});
  ASSERT_TRUE(capture->main_sync());
  ASSERT_TRUE(capture->journal_delete());
  branch->fail_next(BranchOperation::PageCount, busy);
  // The commit was promoted before the failure was injected, so end has a true success to report.
  ASSERT_TRUE(capture->end(true));
  EXPECT_FALSE(capture->active());
  EXPECT_EQ(branch->commits().size(), 1u);

  // Only one failure was injected: this begin returns it and opens no bracket, and the next begin
  // succeeds.
  auto begun = capture->begin();
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error(), busy);
  EXPECT_FALSE(capture->active());
  ASSERT_TRUE(capture->begin());
  EXPECT_EQ(*capture->main_file_size(), kPage);

  // A rolled-back write ends the same way.
  ASSERT_TRUE(capture->record_checked_under(statement("INSERT INTO t VALUES (2)"), std::nullopt, {}));
  ASSERT_TRUE(capture->main_write(kPage, filled_page(7)));
  branch->fail_next(BranchOperation::PageCount, busy);
  ASSERT_TRUE(capture->end(false));
  EXPECT_FALSE(capture->active());
  // This time the failure reaches a size query made outside any bracket. Asked again, the branch
  // answers with one page, since page 1 was rolled back.
  expect_error(as_status(capture->main_file_size()), busy.kind(), busy.message());
  EXPECT_EQ(*capture->main_file_size(), kPage);
}

TEST_F(RollbackCaptureTest, CloseWithdrawsOnlyAnUnpromotedCommit) {
  write_transaction({{0, header_page(1, 1, 1)}});
  ASSERT_TRUE(capture->main_sync());
  // Closing in the middle of a bracket withdraws the prepared commit, just as ending it without a
  // commit would.
  ASSERT_TRUE(capture->close());
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  EXPECT_TRUE(branch->commits().empty());
  EXPECT_EQ(capture->counters().aborted_commits, 1u);

  branch = std::make_shared<TestLocalBranch>();
  open();
  write_transaction({{0, header_page(1, 1, 1)}});
  ASSERT_TRUE(capture->main_sync());
  ASSERT_TRUE(capture->journal_delete());
  // Clears the log after the promotion, so that any abort found below could only come from close.
  branch->forget_calls();
  ASSERT_TRUE(capture->close());
  const auto calls = branch->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), BranchOperation::AbortPrepared), 0);
  EXPECT_EQ(branch->commits().size(), 1u);
}

// ---- Bracket operations ---------------------------------------------------------------------

TEST_F(RollbackCaptureTest, ArmedIdentifierNamesTheNextWriteAndIsDroppedByEnd) {
  ASSERT_TRUE(capture->arm_transaction_id(id_of("replayed-1")));
  // Refused because an identifier is already armed; the later attempt is refused because a bracket
  // is open.
  expect_error(capture->arm_transaction_id(id_of("replayed-2")), ErrorKind::ContractViolation,
               "replay transaction ID requires an idle unarmed capture");
  write_transaction({{0, header_page(1, 1, 1)}});
  expect_error(capture->arm_transaction_id(id_of("replayed-3")), ErrorKind::ContractViolation,
               "replay transaction ID requires an idle unarmed capture");
  ASSERT_TRUE(capture->main_sync());
  ASSERT_TRUE(capture->journal_delete());
  ASSERT_TRUE(capture->end(true));
  ASSERT_EQ(branch->commits().size(), 1u);
  // The first identifier survived both refused attempts and replaced the one the write would have
  // drawn.
  EXPECT_EQ(branch->commits()[0].transaction_id(), "replayed-1");

  // Dropped by the end, whatever its outcome: the next write draws a fresh identifier.
  ASSERT_TRUE(capture->arm_transaction_id(id_of("replayed-4")));
  // Nothing is written in this bracket, so the armed identifier goes unused, yet end drops it.
  ASSERT_TRUE(capture->begin());
  ASSERT_TRUE(capture->end(false));
  write_transaction({{1, filled_page(2)}});
  ASSERT_TRUE(capture->main_sync());
  ASSERT_TRUE(capture->journal_delete());
  ASSERT_TRUE(capture->end(true));
  ASSERT_EQ(branch->commits().size(), 2u);
  EXPECT_THAT(branch->commits()[1].transaction_id(), ::testing::MatchesRegex("[0-9a-f]{32}"));
}

TEST_F(RollbackCaptureTest, UnrecordLastRemovesOnlyTheSameStatement) {
  ASSERT_TRUE(capture->begin());
  // With an empty recipe there is no latest entry to match.
  expect_error(capture->unrecord_last(statement("INSERT")), ErrorKind::ContractViolation,
               "failed statement is not the latest recipe entry");
  ASSERT_TRUE(capture->record_checked_under(statement("INSERT", {1, 2}), std::nullopt, {}));
  // The SQL text is the same, but the parameters differ in their last byte, so it is a different
  // statement and the entry stays.
  expect_error(capture->unrecord_last(statement("INSERT", {1, 3})), ErrorKind::ContractViolation,
               "failed statement is not the latest recipe entry");
  ASSERT_TRUE(capture->unrecord_last(statement("INSERT", {1, 2})));
  // With the pending entry gone, a new statement may be recorded.
  ASSERT_TRUE(capture->record_checked_under(statement("SELECT"), std::nullopt, {}));
  expect_error(capture->begin(), ErrorKind::ContractViolation,
               "a transaction bracket is already active");
}

TEST_F(RollbackCaptureTest, MarkRollbackOnlyAppliesToTheOpenBracketOnly) {
  // Accepted without an open bracket, but it has no effect: the bracket begun next is not marked.
  ASSERT_TRUE(capture->mark_rollback_only());
  ASSERT_TRUE(capture->begin());
  EXPECT_FALSE(capture->rollback_only());
  ASSERT_TRUE(capture->mark_rollback_only());
  EXPECT_TRUE(capture->rollback_only());
  ASSERT_TRUE(capture->end(false));
  // The mark ends with its bracket, so it cannot doom a later one.
  EXPECT_FALSE(capture->rollback_only());
}

}  // namespace
}  // namespace quillmere::rollback_capture_test
