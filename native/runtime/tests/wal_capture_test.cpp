// The WAL capture driven directly with WAL contents written the way SQLite writes them (or
// damaged on purpose), over an in-memory branch.
#include "wal_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "branch_double.hpp"
#include "branch_state.hpp"
#include "commit.hpp"
#include "local_branch_access.hpp"
#include "memory_local_storage.hpp"

namespace quillmere::wal_capture_test {
namespace {

using testing::BranchOperation;
using testing::DirectBranchAccess;
using testing::OwnerThreadBranchAccess;
using testing::TestLocalBranch;
using testing::TestOwnerThread;
namespace format = wal_format;

constexpr std::uint64_t kPage = kDatabasePageBytes;
using Bytes = std::vector<std::uint8_t>;

// Gives the byte offset of frame n, counted from zero, and so also the length of a WAL holding n
// frames. With SQLite's 32-byte header and 24-byte frame headers, frame 1 starts at 32 + 24 +
// 65,536 = 65,592.
std::uint64_t frame_at(std::uint64_t n) { return format::kHeaderBytes + n * format::kFrameBytes; }

template <typename T>
std::string message_of(const Result<T>& result) {
  // A call that wrongly succeeds gives a text that matches no expected message, so the failed
  // comparison itself says what happened.
  return result ? "<succeeded>" : result.error().message();
}

Bytes page_of(std::uint8_t fill) { return Bytes(kPage, fill); }

// Writes a WAL as SQLite does: a header, then frames whose checksums continue one another.
class WalWriter {
 public:
  explicit WalWriter(std::uint32_t salt1 = 0x0A0B0C0D, std::uint32_t salt2 = 0x01020304,
                     bool big_endian_words = true)
      : big_endian_words_(big_endian_words) {
    // The resize fills the header with zeros, so the fields that are not set below, such as the
    // checkpoint sequence, are zero.
    header_.resize(format::kHeaderBytes);
    format::write_u32(&header_[format::kMagicOffset],
                      big_endian_words ? format::kMagicBigEndian : format::kMagicLittleEndian);
    format::write_u32(&header_[format::kVersionOffset], format::kFormatVersion);
    format::write_u32(&header_[format::kPageSizeOffset], kPage);
    format::write_u32(&header_[format::kHeaderSaltOffset], salt1);
    format::write_u32(&header_[format::kHeaderSaltOffset + 4], salt2);
    // The header's checksum starts from zero. Its result is stored in the header and also kept,
    // because the first frame's checksum continues from it.
    running_ = format::checksum(std::span(header_.data(), format::kHeaderChecksummedBytes), 0,
                                big_endian_words);
    format::write_checksum(&header_[format::kHeaderChecksumOffset], running_);
  }

  const Bytes& header() const { return header_; }

  // Frames must be asked for in the order in which they will stand in the WAL, as each call moves
  // the running checksum on. Two calls with the same arguments give different bytes. A `commit` of
  // zero marks a frame inside a transaction; another value ends the transaction and gives the
  // database's size in pages.
  Bytes frame(std::uint32_t page_number, std::uint32_t commit, const Bytes& page) {
    Bytes frame(format::kFrameBytes);
    format::write_u32(&frame[format::kPageNumberOffset], page_number);
    format::write_u32(&frame[format::kCommitOffset], commit);
    // The frame repeats the header's two salts, eight bytes together. They tie it to this WAL, and
    // frames left from another WAL are told apart by them.
    std::copy_n(header_.begin() + format::kHeaderSaltOffset, 8, frame.begin() + format::kFrameSaltOffset);
    std::copy(page.begin(), page.end(), frame.begin() + format::kFrameHeaderBytes);
    // Two steps, because the checksummed bytes are not contiguous: first the leading part of the
    // frame header, then the page. The salts and the checksum field between them are not summed.
    running_ = format::checksum(std::span(frame.data(), format::kFrameChecksummedHeaderBytes), running_,
                                big_endian_words_);
    running_ = format::checksum(std::span(frame.data() + format::kFrameHeaderBytes, kPage), running_,
                                big_endian_words_);
    format::write_checksum(&frame[format::kFrameChecksumOffset], running_);
    return frame;
  }
  Bytes frame(std::uint32_t page_number, std::uint32_t commit, std::uint8_t fill) {
    return frame(page_number, commit, page_of(fill));
  }

 private:
  Bytes header_;
  std::uint64_t running_ = 0;
  // Chooses the byte order in which the checksum reads its words. It has to agree with the magic
  // number written into the header, from which a reader learns the order.
  bool big_endian_words_;
};

Statement statement(std::string sql) { return Statement{std::move(sql), {}}; }

class WalCaptureTest : public ::testing::Test {
 protected:
  // A capture reaching the branch through the owner thread, as a session's captures do.
  std::unique_ptr<WalCapture> open(bool validate_checksums = true) {
    // The shared database is handed in, so two calls within a test give two connections of the
    // same session.
    auto capture = WalCapture::with_shared_branch(
        std::make_unique<OwnerThreadBranchAccess>(branch_, owner_), validate_checksums, database_);
    EXPECT_TRUE(capture.has_value()) << capture.error().debug_string();
    return capture ? std::move(*capture) : nullptr;
  }

  // An open write bracket with one recorded statement.
  static void begin(WalCapture& capture, std::string sql = "INSERT INTO t VALUES (1)") {
    ASSERT_TRUE(capture.begin().has_value());
    ASSERT_TRUE(capture.record(statement(std::move(sql))).has_value());
  }

  static void write(WalCapture& capture, std::uint64_t offset, const Bytes& bytes) {
    const Status written = capture.wal_write(offset, bytes);
    ASSERT_TRUE(written.has_value()) << written.error().debug_string();
  }

  // The WAL header, then `first` as frame 0.
  static void write_first_frame(WalCapture& capture, const WalWriter& wal, const Bytes& first) {
    // The header goes first because the frame's salts and checksum are judged against it.
    write(capture, 0, wal.header());
    write(capture, frame_at(0), first);
  }

  // An open bracket that has written a fresh WAL holding one commit frame, not yet synced.
  static void begin_one_commit(WalCapture& capture, WalWriter& wal) {
    begin(capture);
    write_first_frame(capture, wal, wal.frame(1, 1, 1));
  }

  // One committed transaction of a single frame at frame index `n`, header written when n is 0.
  void commit_frame(WalCapture& capture, WalWriter& wal, std::uint64_t n, std::uint32_t page_number,
                    std::uint32_t size, std::uint8_t fill) {
    // Runs a whole transaction from begin to end. `n` must be the next free frame of the WAL and
    // `wal` must have produced the frames before it, or the checksum chain breaks. `page_number`
    // counts from one, and `size` is the database's size in pages after the commit.
    begin(capture);
    if (n == 0) write(capture, 0, wal.header());
    write(capture, frame_at(n), wal.frame(page_number, size, fill));
    const Status synced = capture.wal_sync();
    ASSERT_TRUE(synced.has_value()) << synced.error().debug_string();
    // The sync is the durable point: the capture reports the transaction here, before the bracket
    // ends.
    ASSERT_TRUE(capture.transaction_signaled());
    ASSERT_TRUE(capture.end(true).has_value());
  }

  Bytes shared_wal() const {
    return database_->read([](const WalDatabaseState& state) { return state.wal; });
  }
  // Copies the whole shared state, so a value taken before an operation stays as it was and can be
  // compared afterwards.
  WalDatabaseState state() const {
    return database_->read([](const WalDatabaseState& state) { return state; });
  }
  std::vector<LocalCommit> commits() const { return branch_->commits(); }

  // Some tests put a fresh branch or database here between cases. Captures opened after that use
  // the new one.
  std::shared_ptr<TestLocalBranch> branch_ = std::make_shared<TestLocalBranch>(SqliteEngineProfile::WalExclusiveV1);
  std::shared_ptr<TestOwnerThread> owner_ = std::make_shared<TestOwnerThread>();
  // The one outbox commit among a branch's stored values; nothing when there is none.
  static std::optional<LocalCommit> only_outbox_commit(
      const decltype(testing::MemoryStorageState::values)& values) {
    // Finds the commit by the name of its stored entry. Missing and undecodable commits both come
    // back as nothing, which the tests then assert against.
    const auto outbox = std::find_if(values.begin(), values.end(), [](const auto& entry) {
      return entry.first.find("outbox") != std::string::npos;
    });
    if (outbox == values.end()) return std::nullopt;
    auto commit = commit::decode_local_commit(outbox->second);
    if (!commit) return std::nullopt;
    return std::move(*commit);
  }

  // A branch's stored values after one transaction on a real branch over memory storage: `record`
  // records its statements, one page is written, and the store refuses the first `refusals`
  // syncs before one succeeds.
  template <typename Record>
  decltype(testing::MemoryStorageState::values) stored_after_refused_syncs(int refusals,
                                                                         Record&& record) {
    auto state = std::make_shared<testing::MemoryStorageState>();
    LocalBranchOptions options{.client_id = ClientId::parse("client").value()};
    auto branch =
        LocalBranch::open(std::make_unique<testing::MemoryLocalStorage>(state), options);
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    // A fresh database for each call, so that runs with different numbers of refusals start from
    // the same empty WAL.
    database_ = std::make_shared<WalDatabase>();
    auto capture = WalCapture::with_shared_branch(
        std::make_unique<HeldBranchAccess>(std::move(*branch)), true, database_);
    EXPECT_TRUE(capture.has_value()) << capture.error().debug_string();
    WalCapture& c = **capture;
    // A fixed identifier keeps the stored bytes comparable between runs. A fresh one for each run
    // would make them differ.
    EXPECT_TRUE(c.arm_transaction_id(TransactionId::parse("bulk-1").value()).has_value());
    EXPECT_TRUE(c.begin().has_value());
    record(c);
    WalWriter wal;
    write(c, 0, wal.header());
    write(c, frame_at(0), wal.frame(1, 1, 0x2A));
    for (int i = 0; i < refusals; ++i) {
      // One fault is queued right before each sync that should fail. With two refusals, the first
      // and second syncs are refused and the third, after the loop, succeeds.
      state->commit_faults.push_back(
          {QuillmereRuntimeError(ErrorKind::ContractViolation, "store refused"), false});
      EXPECT_EQ(message_of(c.wal_sync()), "store refused");
      // A refused store must not look durable, or the bracket could end as committed with nothing
      // stored.
      EXPECT_FALSE(c.transaction_signaled());
    }
    const Status synced = c.wal_sync();
    EXPECT_TRUE(synced.has_value()) << synced.error().debug_string();
    EXPECT_TRUE(c.end(true).has_value());
    EXPECT_TRUE(c.close().has_value());
    // Taken after the close, so the result is what the branch leaves in its storage.
    return state->values;
  }

  std::shared_ptr<WalDatabase> database_ = std::make_shared<WalDatabase>();
};

// ---- Commit extraction -------------------------------------------------------------------------

TEST_F(WalCaptureTest, SyncAfterOnlyTheHeaderFindsNoTransaction) {
  auto capture = open();
  WalWriter wal;
  begin(*capture);
  write(*capture, 0, wal.header());
  EXPECT_TRUE(capture->wal_sync().has_value());
  EXPECT_FALSE(capture->transaction_signaled());
  EXPECT_TRUE(commits().empty());
}

// Follows one transaction from its frame to the branch's commit, its page and the shared cursor,
// and then a second one that has to be found from where the cursor stands.
TEST_F(WalCaptureTest, CommittedFrameBecomesOneLocalCommitAndMovesTheCursor) {
  auto capture = open();
  WalWriter wal;
  begin(*capture, "CREATE TABLE t(x)");
  write_first_frame(*capture, wal, wal.frame(1, 1, 0x11));
  ASSERT_TRUE(capture->wal_sync().has_value());
  EXPECT_TRUE(capture->transaction_signaled());
  EXPECT_EQ(capture->committed_transactions(), 1u);

  const std::vector<LocalCommit> stored = commits();
  ASSERT_EQ(stored.size(), 1u);
  // The identifier in the bracket's status is the one that the commit was stored under.
  EXPECT_EQ(stored[0].transaction_id(), *capture->status().transaction_id);
  EXPECT_EQ(stored[0].profile(), SqliteEngineProfile::WalExclusiveV1);
  EXPECT_EQ(stored[0].piece_count(), 1u);
  EXPECT_EQ(stored[0].recipe().statements(), std::vector<Statement>{statement("CREATE TABLE t(x)")});
  // The piece is named by its bytes' digest, which the capture hands to the branch.
  EXPECT_EQ(stored[0].after_images(), (std::vector<AfterImage>{{0, Digest::of(page_of(0x11))}}));
  EXPECT_EQ(branch_->image(), page_of(0x11));

  const WalDatabaseState after = state();
  ASSERT_TRUE(after.validated_header.has_value());
  EXPECT_TRUE(std::equal(after.validated_header->begin(), after.validated_header->end(),
                         wal.header().begin()));
  EXPECT_EQ(after.committed_frames, 1u);
  // The bookmark is the end of the last extracted frame: with frame 0 committed it stands at the
  // start of frame 1.
  EXPECT_EQ(after.bookmark, frame_at(1));
  EXPECT_EQ(after.committed_sizes, std::set<std::uint64_t>{1});
  // Versions are kept as pairs of page and digest. The page is counted from zero here, so frame
  // page number 1 becomes page 0.
  EXPECT_TRUE(after.committed_versions.contains({0, Digest::of(page_of(0x11))}));

  // The next transaction is found after the cursor.
  ASSERT_TRUE(capture->end(true).has_value());
  // The header is not written again, since the helper does that for frame 0 only. Page number 2
  // with size 2 grows the database by a page.
  commit_frame(*capture, wal, 1, 2, 2, 0x22);
  ASSERT_EQ(commits().size(), 2u);
  EXPECT_EQ(commits()[1].after_images(), (std::vector<AfterImage>{{1, Digest::of(page_of(0x22))}}));
  EXPECT_EQ(state().committed_frames, 2u);
  EXPECT_EQ(state().bookmark, frame_at(2));
  EXPECT_EQ(state().committed_sizes, (std::set<std::uint64_t>{1, 2}));
}

// Each case writes one broken WAL and names the message it must produce. A refused sync stores
// nothing, signals nothing and leaves the bracket open, so ending it still puts the WAL back to
// empty.
TEST_F(WalCaptureTest, MalformedSyncsAreRefusedAndTheBracketCanStillRollBack) {
  struct Case {
    const char* name;
    std::function<void(WalCapture&, WalWriter&)> writes;
    const char* message;
  };
  // Replaces one field of a good header and leaves the checksum as it was. The checksum is then
  // wrong as well, so the messages expected for the magic number, version and page size show that
  // those fields are judged before it.
  const auto header_with = [](std::size_t offset, std::uint32_t value) {
    WalWriter wal;
    Bytes header = wal.header();
    format::write_u32(&header[offset], value);
    return header;
  };
  const Case cases[] = {
      {"frames without a commit",
       [](WalCapture& c, WalWriter& w) {
         // The frame is complete and valid, but its commit field is zero, so the transaction has
         // no end.
         write_first_frame(c, w, w.frame(1, 0, 1));
       },
       "WAL sync has no newly committed transaction"},
      {"half a frame at the end",
       [](WalCapture& c, WalWriter& w) {
         write(c, 0, w.header());
         // Only the first half of a good commit frame is written, so the WAL ends in the middle of
         // a frame.
         Bytes frame = w.frame(1, 1, 1);
         frame.resize(frame.size() / 2);
         write(c, frame_at(0), frame);
       },
       "WAL sync ends with a newly written partial frame"},
      {"bytes after the commit frame",
       [](WalCapture& c, WalWriter& w) {
         write_first_frame(c, w, w.frame(1, 1, 1));
         // These 100 bytes are too few for another frame, and they are not a repeat of the commit
         // frame either.
         write(c, frame_at(1), Bytes(100, 7));
       },
       "WAL sync ends with bytes after its commit frame"},
      {"two commit frames",
       [](WalCapture& c, WalWriter& w) {
         write_first_frame(c, w, w.frame(1, 1, 1));
         // Both frames are valid and each ends a transaction. One sync must stand for one commit,
         // so the pair is refused.
         write(c, frame_at(1), w.frame(2, 2, 2));
       },
       "one WAL sync contains more than one candidate transaction"},
      {"incomplete header", [](WalCapture& c, WalWriter& w) { write(c, 0, Bytes(w.header().begin(), w.header().begin() + 20)); },
       "WAL header is incomplete"},
      {"unknown magic",
       [&](WalCapture& c, WalWriter&) { write(c, 0, header_with(format::kMagicOffset, 0x377F0684)); },
       "WAL header has an unrecognized magic number"},
      {"other format version",
       [&](WalCapture& c, WalWriter&) { write(c, 0, header_with(format::kVersionOffset, 3007001)); },
       "WAL header has an unsupported format version"},
      {"other page size",
       [&](WalCapture& c, WalWriter&) { write(c, 0, header_with(format::kPageSizeOffset, 4096)); },
       "WAL header does not use 65,536-byte pages"},
      {"damaged header checksum",
       [&](WalCapture& c, WalWriter&) {
         // The checkpoint sequence has no check with a message of its own here, so the change
         // shows up as a wrong checksum.
         write(c, 0, header_with(format::kCheckpointSequenceOffset, 9));
       },
       "WAL header checksum is invalid"},
      {"page number zero",
       [](WalCapture& c, WalWriter& w) {
         // SQLite numbers pages from one, so a frame for page zero cannot be valid.
         write_first_frame(c, w, w.frame(0, 1, 1));
       },
       "WAL frame page number must be positive"},
      {"foreign salts",
       [](WalCapture& c, WalWriter& w) {
         write(c, 0, w.header());
         Bytes frame = w.frame(1, 1, 1);
         // The salts lie outside the bytes that a frame's checksum covers, so this damage leaves
         // the checksum right and has to be found by comparing the salts.
         frame[format::kFrameSaltOffset] ^= 0xFF;
         write(c, frame_at(0), frame);
       },
       "WAL frame salts do not match its header"},
      {"damaged frame checksum",
       [](WalCapture& c, WalWriter& w) {
         write(c, 0, w.header());
         Bytes frame = w.frame(1, 1, 1);
         // Flips one bit inside the page and leaves the stored checksum alone.
         frame[format::kFrameHeaderBytes + 500] ^= 0x01;
         write(c, frame_at(0), frame);
       },
       "WAL frame checksum is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty WAL. The branch can be shared between them because no case adds a
    // commit to it.
    database_ = std::make_shared<WalDatabase>();
    auto capture = open();
    WalWriter wal;
    begin(*capture);
    c.writes(*capture, wal);
    const Status synced = capture->wal_sync();
    EXPECT_EQ(message_of(synced), c.message);
    if (!synced) {
      EXPECT_EQ(synced.error().kind(), ErrorKind::ContractViolation);
    }
    EXPECT_FALSE(capture->transaction_signaled());
    EXPECT_EQ(capture->committed_transactions(), 0u);
    EXPECT_TRUE(commits().empty());
    // Reporting a commit without a good sync is an error, but the call still ends the bracket and
    // rolls back, as the empty WAL on the next line shows.
    EXPECT_EQ(message_of(capture->end(true)), "engine reported commit without a valid WAL sync");
    EXPECT_TRUE(shared_wal().empty());
  }
}

// Page 1 is written twice and the later bytes, 0xC3, win. Page 3 is written by the commit frame,
// but that frame sets the size to two pages, so page 3 is dropped. Four frames therefore leave two
// pieces.
TEST_F(WalCaptureTest, AfterImagesHoldEachPageOnceAndNothingBeyondTheNewSize) {
  auto capture = open();
  WalWriter wal;
  begin(*capture);
  write_first_frame(*capture, wal, wal.frame(1, 0, 0xA1));
  write(*capture, frame_at(1), wal.frame(2, 0, 0xB2));
  write(*capture, frame_at(2), wal.frame(1, 0, 0xC3));
  // Page number 3 with a commit size of 2: the frame that ends the transaction holds a page
  // outside the database it leaves.
  write(*capture, frame_at(3), wal.frame(3, 2, 0xD4));
  ASSERT_TRUE(capture->wal_sync().has_value());

  const std::vector<LocalCommit> stored = commits();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].piece_count(), 2u);
  EXPECT_EQ(stored[0].after_images(),
            (std::vector<AfterImage>{{0, Digest::of(page_of(0xC3))}, {1, Digest::of(page_of(0xB2))}}));
  // The image is the two surviving pages in page order: 0xC3 and then 0xB2.
  Bytes expected = page_of(0xC3);
  const Bytes second = page_of(0xB2);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(branch_->image(), expected);
}

// SQLite restarts a WAL by writing over it from the front and does not clear the rest. The old
// frames behind the new commit, among them a commit frame, must not be taken for part of the new
// transaction.
TEST_F(WalCaptureTest, LeftoverFramesOfAnEarlierWalAreIgnored) {
  auto capture = open();
  WalWriter earlier(0x55555555, 0x66666666);
  Bytes leftover = earlier.header();
  for (std::uint32_t page = 1; page <= 3; ++page) {
    const Bytes frame = earlier.frame(page, page == 3 ? 3 : 0, 0xEE);
    leftover.insert(leftover.end(), frame.begin(), frame.end());
  }
  // Put into the shared state directly, so that the capture does not count these bytes as written
  // by its own bracket.
  database_->write([&](WalDatabaseState& s) { s.wal = leftover; });

  WalWriter wal;
  begin(*capture);
  // Covers the old header and frame 0. Frames 1 and 2 of the earlier WAL still stand behind them.
  write_first_frame(*capture, wal, wal.frame(1, 1, 0x42));
  ASSERT_TRUE(capture->wal_sync().has_value());
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_EQ(branch_->image(), page_of(0x42));
  EXPECT_EQ(state().committed_frames, 1u);
}

// The frames left here carry the right salts and checksums, so their contents give no sign that
// they are stale. The capture has to know which bytes its bracket wrote, and it refuses a
// transaction that leans on others.
TEST_F(WalCaptureTest, StaleFramesInsideTheNewTransactionAreRefused) {
  WalWriter wal;
  Bytes existing = wal.header();
  const std::vector<Bytes> frames = {wal.frame(1, 0, 1), wal.frame(2, 0, 2), wal.frame(3, 3, 3)};
  for (const Bytes& frame : frames) existing.insert(existing.end(), frame.begin(), frame.end());

  {
    // Written: frame 2 only; frames 0 and 1 were there before and never committed.
    auto capture = open();
    database_->write([&](WalDatabaseState& s) { s.wal = existing; });
    begin(*capture);
    // Writes the same bytes that are already there. It is the write that counts, not a change in
    // the contents.
    write(*capture, frame_at(2), frames[2]);
    EXPECT_EQ(message_of(capture->wal_sync()), "new WAL transaction follows an uncommitted stale frame");
    ASSERT_TRUE(capture->end(false).has_value());
  }
  {
    // Written: frames 0 and 2, with an unwritten frame between them.
    auto capture = open();
    database_->write([&](WalDatabaseState& s) { s.wal = existing; });
    begin(*capture);
    write(*capture, frame_at(0), frames[0]);
    write(*capture, frame_at(2), frames[2]);
    EXPECT_EQ(message_of(capture->wal_sync()), "new WAL transaction contains an unwritten frame");
    ASSERT_TRUE(capture->end(false).has_value());
    // The refused bracket puts back the WAL as it was found, stale frames included.
    EXPECT_EQ(shared_wal(), existing);
  }
  EXPECT_TRUE(commits().empty());
}

// Two captures share one WAL; one recomputes checksums and the other does not. The lenient one
// takes a damaged frame, and the strict one must then be able to go on behind it.
TEST_F(WalCaptureTest, WithoutChecksumValidationTheStoredChecksumsStillChainTheFrames) {
  auto lenient = open(false);
  auto strict = open(true);
  WalWriter wal;
  Bytes damaged = wal.frame(1, 1, 0x10);
  damaged[format::kFrameHeaderBytes] ^= 0x01;  // the page no longer matches its stored checksum

  begin(*strict);
  write_first_frame(*strict, wal, damaged);
  EXPECT_EQ(message_of(strict->wal_sync()), "WAL frame checksum is invalid");
  // Ends the strict bracket first, since it owns the WAL's mutation and the lenient capture could
  // not write before that.
  ASSERT_TRUE(strict->end(false).has_value());

  begin(*lenient);
  write_first_frame(*lenient, wal, damaged);
  ASSERT_TRUE(lenient->wal_sync().has_value());
  ASSERT_TRUE(lenient->end(true).has_value());

  // The next frame continues from the damaged frame's stored pair, and the strict capture accepts it.
  commit_frame(*strict, wal, 1, 2, 2, 0x20);
  // Frame 1 was built from the checksum stored in frame 0. Had the capture carried on from a
  // checksum computed over the damaged page, the strict sync of frame 1 would have failed.
  EXPECT_EQ(commits().size(), 2u);
}

// A repeated sync in a bracket that is already durable succeeds, but neither adds a second commit
// nor moves the cursor.
TEST_F(WalCaptureTest, SecondSyncOfADurableBracketDoesNothing) {
  auto capture = open();
  WalWriter wal;
  begin_one_commit(*capture, wal);
  ASSERT_TRUE(capture->wal_sync().has_value());
  const WalDatabaseState cursor = state();
  EXPECT_TRUE(capture->wal_sync().has_value());
  EXPECT_EQ(commits().size(), 1u);
  EXPECT_EQ(state().bookmark, cursor.bookmark);
}

// With the guard up, a sync that finds a good transaction is refused before the branch gets it.
TEST_F(WalCaptureTest, ReplayGuardKeepsATransactionFromPublishing) {
  auto capture = open();
  WalWriter wal;
  begin(*capture);
  capture->set_replay_guard(true);
  write_first_frame(*capture, wal, wal.frame(1, 1, 1));
  EXPECT_EQ(message_of(capture->wal_sync()), "replay prefix cannot publish");
  EXPECT_TRUE(commits().empty());
}

// A commit stores the statements that made it. Changed pages without a recorded statement have no
// recipe, so the sync refuses them.
TEST_F(WalCaptureTest, BracketWithoutRecordedStatementCannotCommit) {
  auto capture = open();
  WalWriter wal;
  ASSERT_TRUE(capture->begin().has_value());
  write_first_frame(*capture, wal, wal.frame(1, 1, 1));
  EXPECT_EQ(message_of(capture->wal_sync()), "write transaction has no recorded statement");
}

// Four kinds of sync succeed without storing a commit: a rollback-only bracket, a raised rollback
// observer, a checkpoint bracket and a bracket that left the WAL alone.
TEST_F(WalCaptureTest, SyncsThatHaveNothingToExtractAreAcceptedWithoutWork) {
  auto capture = open();
  WalWriter wal;
  // Rollback-only: the frames stay unextracted.
  begin_one_commit(*capture, wal);
  // Marked after the frame was written, so a good commit frame is waiting at the sync and is
  // passed over on purpose.
  ASSERT_TRUE(capture->mark_rollback_only().has_value());
  EXPECT_TRUE(capture->wal_sync().has_value());
  EXPECT_EQ(message_of(capture->end(true)), "rollback-only transaction cannot commit");
  // A raised rollback observer does the same.
  begin_one_commit(*capture, wal);
  capture->set_rollback_observer(std::make_shared<std::atomic<bool>>(true));
  // This frame comes from a writer that has already made one, so its checksum does not continue
  // from the header as frame 0 must. The sync succeeds all the same, because it does not look at
  // the frames.
  EXPECT_TRUE(capture->wal_sync().has_value());
  ASSERT_TRUE(capture->end(false).has_value());
  // A checkpoint bracket, and a bracket that did not change the WAL.
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  EXPECT_TRUE(capture->wal_sync().has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  begin(*capture);
  // A statement was recorded but nothing was written, as for a transaction that changes no row.
  // There is nothing to store and nothing to complain about.
  EXPECT_TRUE(capture->wal_sync().has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  EXPECT_TRUE(commits().empty());
}

// The branch knows the transaction by its identifier and does not store it twice. The WAL does
// hold new frames, though, so the cursor has to pass them or the next sync would find them again.
TEST_F(WalCaptureTest, TransactionTheBranchAlreadyHoldsStillAdvancesTheCursor) {
  auto capture = open();
  const TransactionId id = TransactionId::parse("replayed-1").value();
  WalWriter wal;
  ASSERT_TRUE(capture->arm_transaction_id(id).has_value());
  commit_frame(*capture, wal, 0, 1, 1, 0x31);
  ASSERT_EQ(capture->committed_transactions(), 1u);

  // The same transaction once more, with the same statement and the same page.
  ASSERT_TRUE(capture->arm_transaction_id(id).has_value());
  commit_frame(*capture, wal, 1, 1, 1, 0x31);
  // The count is of transactions newly added to the branch, so it stays at one.
  EXPECT_EQ(capture->committed_transactions(), 1u);
  EXPECT_EQ(commits().size(), 1u);
  EXPECT_EQ(state().committed_frames, 2u);
  EXPECT_EQ(state().bookmark, frame_at(2));
}

// The branch gets the commit before the shared cursor moves. When the append fails, the cursor and
// the versions that a checkpoint may copy are as before, and the frames still in the WAL are
// enough to try again.
TEST_F(WalCaptureTest, FailedAppendChangesNothingAndTheSyncMayBeRepeated) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x01);
  const WalDatabaseState before = state();

  begin(*capture);
  write(*capture, frame_at(1), wal.frame(1, 1, 0x02));
  // The next append fails once; the one after it goes through.
  branch_->fail_next(BranchOperation::AppendCommit,
                            QuillmereRuntimeError(ErrorKind::StorageUnavailable, "storage is gone"));
  EXPECT_EQ(message_of(capture->wal_sync()), "storage is gone");
  EXPECT_FALSE(capture->transaction_signaled());
  EXPECT_EQ(capture->committed_transactions(), 1u);
  EXPECT_EQ(state().bookmark, before.bookmark);
  EXPECT_EQ(state().committed_frames, before.committed_frames);
  EXPECT_EQ(state().committed_versions, before.committed_versions);

  // Nothing is written or recorded again: the same bracket simply syncs once more.
  ASSERT_TRUE(capture->wal_sync().has_value());
  EXPECT_EQ(capture->committed_transactions(), 2u);
  EXPECT_EQ(state().committed_frames, 2u);
}

// On a real branch the refused append has already built its commit around the recipe, which took
// the bracket's statements; the repeated sync must still store every statement, byte for byte as
// a transaction whose first append succeeded.
TEST_F(WalCaptureTest, SyncRepeatedAfterARefusedStoreRecordsEveryStatement) {
  // The first and last statements share their text and differ in their parameters, so a lost,
  // doubled or reordered entry would show.
  const std::vector<Statement> statements = {
      {"INSERT INTO t VALUES (?)", {0x01, 0x02}},
      {"UPDATE t SET a = a + 1", {}},
      {"INSERT INTO t VALUES (?)", {0x03}},
  };
  const auto stored_after = [&](int refusals) {
    return stored_after_refused_syncs(refusals, [&](WalCapture& c) {
      for (const Statement& statement : statements) EXPECT_TRUE(c.record(statement).has_value());
    });
  };

  // The run without a refusal sets the standard. The others are compared with it over the whole of
  // the stored values, not just the statements.
  const auto first_time = stored_after(0);
  EXPECT_EQ(stored_after(1), first_time);
  EXPECT_EQ(stored_after(2), first_time);
  // The page is stored under its bytes' digest, which the capture hands to the branch.
  const auto piece = first_time.find(branch_state::piece_name(Digest::of(page_of(0x2A))).text());
  ASSERT_NE(piece, first_time.end());
  EXPECT_EQ(piece->second, page_of(0x2A));
  auto commit = only_outbox_commit(first_time);
  ASSERT_TRUE(commit.has_value());
  // Being equal to the first run is not enough, as both could lack the same statement. This
  // compares the stored recipe with what was recorded.
  EXPECT_EQ(commit->recipe().statements(), statements);
}

// The same for checked statements: the refused append took their outcomes into its recipe, and
// the repeated sync stores every outcome as a first successful append would.
TEST_F(WalCaptureTest, SyncRepeatedAfterARefusedStoreRecordsEveryOutcome) {
  const std::vector<Statement> statements = {
      {"INSERT INTO t VALUES (?)", {0x01, 0x02}},
      {"UPDATE t SET a = a + 1", {}},
      {"COMMIT", {}},
  };
  const ExecutionObservation ran{ExecutionPhase::Step, 0, 0, true, false, true};
  const ExecutionObservation failed{ExecutionPhase::Step, 19, 2067, true, false, true};
  // Two different outcomes for three statements. They differ so that a swap or a repeat can be
  // seen, and the COMMIT has none because its outcome comes from the sync.
  const std::vector<StatementOutcome> completed = {StatementOutcome::observed(ran),
                                                   StatementOutcome::observed(failed)};
  const auto stored_after = [&](int refusals) {
    return stored_after_refused_syncs(refusals, [&](WalCapture& c) {
      for (std::size_t i = 0; i < statements.size(); ++i) {
        EXPECT_TRUE(c.record_checked_under(statements[i], "note", {}).has_value());
        // Completes the first two statements and leaves COMMIT open at the time of the sync, as it
        // is when SQLite syncs from within that statement.
        if (i < completed.size()) {
          EXPECT_TRUE(c.complete_statement(completed[i]).has_value());
        }
      }
    });
  };

  const auto first_time = stored_after(0);
  EXPECT_EQ(stored_after(1), first_time);
  EXPECT_EQ(stored_after(2), first_time);
  auto commit = only_outbox_commit(first_time);
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->recipe().statements(), statements);
  ASSERT_TRUE(commit->recipe().outcomes().has_value());
  EXPECT_EQ(*commit->recipe().outcomes(),
            (std::vector<StatementOutcome>{completed[0], completed[1],
                                           StatementOutcome::physical_commit()}));
  // The note handed in with the statements is stored along with the recipe, also when the first
  // store was refused.
  EXPECT_EQ(commit->recipe().context(), "note");
}

// SQLite can fill up a sector by repeating the commit frame. Such repeats are no further
// transactions: the frame count stays at one, two frames are noted as padding, and the bookmark
// stands behind them at the start of frame 3.
TEST_F(WalCaptureTest, PaddingAfterACommitIsSkippedAndReusedByTheNextTransaction) {
  auto capture = open();
  WalWriter wal;
  begin(*capture);
  write(*capture, 0, wal.header());
  // Built once and written three times. A second call to the writer would give the frame another
  // checksum, and it would no longer be a repeat.
  const Bytes commit = wal.frame(1, 1, 0x0F);
  write(*capture, frame_at(0), commit);
  write(*capture, frame_at(1), commit);
  write(*capture, frame_at(2), commit);
  ASSERT_TRUE(capture->wal_sync().has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  EXPECT_EQ(state().committed_frames, 1u);
  EXPECT_EQ(state().trailing_padding, std::optional<std::uint64_t>(2));
  EXPECT_EQ(state().bookmark, frame_at(3));

  // The next transaction overwrites the padding: the bookmark falls back to the commit frame.
  begin(*capture);
  // Frame 1 continues from the checksum of frame 0, not from the padding it overwrites.
  write(*capture, frame_at(1), wal.frame(2, 2, 0x1F));
  // The fallback happens at the write, before any sync. Frame 2 still holds old padding, and a
  // bookmark behind it would hide the new frame 1.
  EXPECT_EQ(state().bookmark, frame_at(1));
  EXPECT_FALSE(state().trailing_padding.has_value());
  ASSERT_TRUE(capture->wal_sync().has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  EXPECT_EQ(commits().size(), 2u);
  EXPECT_EQ(state().committed_frames, 2u);
  EXPECT_EQ(state().bookmark, frame_at(2));
}

// Writing a header at offset zero begins another WAL. The earlier one's cursor and page versions
// go at once, so a later checkpoint cannot copy a page version from before the restart.
TEST_F(WalCaptureTest, RewritingTheHeaderStartsANewWalAndForgetsEarlierVersions) {
  auto capture = open();
  WalWriter first;
  commit_frame(*capture, first, 0, 1, 1, 0x01);
  WalWriter second(0x77777777, 0x88888888);
  begin(*capture);
  write(*capture, 0, second.header());
  // Seen between the write and the sync: the new header is in the WAL but has not been validated
  // yet.
  EXPECT_FALSE(state().validated_header.has_value());
  EXPECT_EQ(state().bookmark, 0u);
  write(*capture, frame_at(0), second.frame(1, 1, 0x02));
  ASSERT_TRUE(capture->wal_sync().has_value());
  // Had the first version been kept, the set would hold two digests for page 0.
  EXPECT_EQ(state().committed_versions,
            (std::set<std::pair<std::uint64_t, Digest>>{{0, Digest::of(page_of(0x02))}}));
  EXPECT_EQ(state().committed_frames, 1u);
}

// ---- Brackets ------------------------------------------------------------------------------------

TEST_F(WalCaptureTest, TransactionThatChangesNothingCommitsWithoutIdentityOrOwnership) {
  auto capture = open();
  begin(*capture);
  // An empty write is no change even at an offset past the end. It must not lengthen the WAL, take
  // ownership of it or draw a transaction identifier.
  write(*capture, 5, Bytes{});
  EXPECT_FALSE(capture->status().transaction_id.has_value());
  EXPECT_FALSE(database_->mutation_owner().has_value());
  // A commit without a sync is accepted here because nothing was changed, whereas a bracket that
  // wrote frames gets an error.
  EXPECT_TRUE(capture->end(true).has_value());
  EXPECT_FALSE(capture->active());
}

// Overlapping writes, growth, a cut and growth again must all be undone to the byte. Taking back
// the last state alone would not do, since some of these bytes change several times.
TEST_F(WalCaptureTest, RollbackRestoresWalBytesLengthAndCursorExactly) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x01);
  commit_frame(*capture, wal, 1, 2, 2, 0x02);
  const Bytes wal_before = shared_wal();
  const WalDatabaseState before = state();

  begin(*capture);
  // Overlapping writes over extracted frames and beyond the end, then a cut and a regrowth.
  write(*capture, frame_at(1) + 10, Bytes(200, 0xAA));
  // Overlaps the previous write from byte 10 to byte 99 of the frame. Those bytes must go back to
  // the committed ones, not to the 0xAA written just before.
  write(*capture, frame_at(1), Bytes(100, 0xBB));
  write(*capture, frame_at(2), wal.frame(3, 3, 0x03));
  // Cuts inside frame 1, so committed bytes that no write has touched leave the WAL as well and
  // must still be restored.
  ASSERT_TRUE(capture->wal_truncate(frame_at(1) + 50).has_value());
  // Starts before the cut and ends 70,040 bytes into frame 1. That is past the old end, since
  // frame 1 is 65,560 bytes long.
  write(*capture, frame_at(1) + 40, Bytes(70000, 0xCC));
  // The writes reach into frames that were already extracted, so the cursor no longer describes
  // the WAL and is dropped until the bracket ends.
  EXPECT_FALSE(state().validated_header.has_value());
  EXPECT_GT(capture->status().undo_bytes, 0u);

  ASSERT_TRUE(capture->end(false).has_value());
  EXPECT_EQ(shared_wal(), wal_before);
  EXPECT_EQ(state().validated_header, before.validated_header);
  EXPECT_EQ(state().committed_frames, before.committed_frames);
  EXPECT_EQ(state().frame_checksum, before.frame_checksum);
  EXPECT_EQ(state().bookmark, before.bookmark);
  // The end of the bracket gives up the ownership that its first write took, which lets other
  // connections write again.
  EXPECT_FALSE(database_->mutation_owner().has_value());
  EXPECT_EQ(commits().size(), 2u);
}

// After a good sync the commit is in the branch and cannot be taken back. A rollback reported then
// is an error, but the bracket closes and the WAL keeps the frames, so that it still agrees with
// the branch.
TEST_F(WalCaptureTest, RollbackAfterTheDurablePointIsReportedAndKeepsTheTransaction) {
  auto capture = open();
  WalWriter wal;
  begin_one_commit(*capture, wal);
  ASSERT_TRUE(capture->wal_sync().has_value());
  const Bytes durable = shared_wal();
  const Status ended = capture->end(false);
  EXPECT_EQ(message_of(ended), "engine reported rollback after durable WAL commit");
  EXPECT_EQ(ended.error().kind(), ErrorKind::ContractViolation);
  EXPECT_FALSE(capture->active());
  EXPECT_EQ(shared_wal(), durable);
  EXPECT_EQ(commits().size(), 1u);
}

// A rollback-only mark that comes after the durable point has no effect: the bracket ends as a
// commit and its frames stay.
TEST_F(WalCaptureTest, DurableTransactionStaysInTheWalEvenWhenMarkedAfterItsSync) {
  auto capture = open();
  WalWriter wal;
  begin_one_commit(*capture, wal);
  ASSERT_TRUE(capture->wal_sync().has_value());
  const Bytes durable = shared_wal();
  ASSERT_TRUE(capture->mark_rollback_only().has_value());
  EXPECT_TRUE(capture->end(true).has_value());
  EXPECT_EQ(shared_wal(), durable);
  EXPECT_EQ(state().committed_frames, 1u);
}

// The frames are complete and valid, yet no sync has passed them to the branch. Keeping them would
// leave the WAL ahead of the branch, so the call reports the fault and restores the WAL.
TEST_F(WalCaptureTest, CommitWithoutSyncIsReportedAndTheWalRestored) {
  auto capture = open();
  WalWriter wal;
  begin_one_commit(*capture, wal);
  EXPECT_EQ(message_of(capture->end(true)), "engine reported commit without a valid WAL sync");
  EXPECT_TRUE(shared_wal().empty());
  EXPECT_FALSE(database_->mutation_owner().has_value());
}

// Goes through the three states a capture can be in: inside a checkpoint, idle, and inside a write
// bracket. Each refuses the calls that belong to another one with a message of its own.
TEST_F(WalCaptureTest, BracketOperationsRefusedOutOfTurn) {
  auto capture = open();
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  EXPECT_EQ(message_of(capture->begin()), "a transaction bracket is already active");
  EXPECT_EQ(message_of(capture->record(statement("SELECT 1"))), "checkpoint bracket cannot append WAL frames");
  EXPECT_EQ(message_of(capture->record_checked_under(statement("SELECT 1"), std::nullopt, {})),
            "checkpoint bracket cannot append WAL frames");
  EXPECT_EQ(message_of(capture->wal_write(0, Bytes(32, 0))), "checkpoint bracket cannot append WAL frames");
  EXPECT_EQ(message_of(capture->arm_transaction_id(TransactionId::parse("x1").value())),
            "replay transaction ID requires an idle unarmed capture");
  // The refused calls did not spoil the checkpoint bracket, which still ends well.
  ASSERT_TRUE(capture->end(true).has_value());

  EXPECT_EQ(message_of(capture->end(true)), "SQLite file traffic occurred outside a transaction");
  EXPECT_EQ(message_of(capture->wal_write(0, Bytes(32, 0))),
            "SQLite file traffic occurred outside a transaction");
  EXPECT_EQ(message_of(capture->record(statement("SELECT 1"))),
            "SQLite file traffic occurred outside a transaction");
  // Idle: marking is no error and does not carry into the next bracket.
  EXPECT_TRUE(capture->mark_rollback_only().has_value());
  ASSERT_TRUE(capture->arm_transaction_id(TransactionId::parse("x1").value()).has_value());
  // The capture is idle, but the identifier armed just before has not been used yet, and a second
  // one may not replace it.
  EXPECT_EQ(message_of(capture->arm_transaction_id(TransactionId::parse("x2").value())),
            "replay transaction ID requires an idle unarmed capture");
  begin(*capture);
  EXPECT_FALSE(capture->status().rollback_only);
  // Page bytes go to the main file during a checkpoint. In a write bracket they belong in the WAL.
  EXPECT_EQ(message_of(capture->main_write(0, page_of(1))),
            "main-file checkpoint traffic requires a checkpoint bracket");
}

// An armed identifier lets a replay store a transaction under the name it already had. It is spent
// by the first bracket that changes the WAL.
TEST_F(WalCaptureTest, ArmedIdentifierNamesTheNextChangingTransactionOnly) {
  auto capture = open();
  WalWriter wal;
  const TransactionId armed = TransactionId::parse("replay-7").value();
  ASSERT_TRUE(capture->arm_transaction_id(armed).has_value());
  commit_frame(*capture, wal, 0, 1, 1, 0x07);
  EXPECT_EQ(commits().back().transaction_id(), "replay-7");
  // Used up by that bracket: the next transaction draws a fresh identifier.
  commit_frame(*capture, wal, 1, 1, 1, 0x08);
  const std::string fresh = commits().back().transaction_id();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, "replay-7");
}

// Takes back the latest entry if it is the very statement given. Text and parameters both have to
// match.
TEST_F(WalCaptureTest, UnrecordLastWithdrawsOnlyTheSameStatement) {
  auto capture = open();
  ASSERT_TRUE(capture->begin().has_value());
  const Statement first{"INSERT INTO t VALUES (?)", {1, 2, 3}};
  ASSERT_TRUE(capture->record_checked_under(first, std::nullopt, {}).has_value());
  Statement other_params = first;
  // Differs from the recorded statement in the last parameter byte alone.
  other_params.params = {1, 2, 4};
  EXPECT_EQ(message_of(capture->unrecord_last(other_params)),
            "failed statement is not the latest recipe entry");
  EXPECT_EQ(capture->status().recorded_statements, 1u);
  EXPECT_TRUE(capture->unrecord_last(first).has_value());
  EXPECT_EQ(capture->status().recorded_statements, 0u);
  // With the recipe empty there is no latest entry, and the answer is the same error as for a
  // mismatch.
  EXPECT_EQ(message_of(capture->unrecord_last(first)), "failed statement is not the latest recipe entry");
}

// The text a next entry may share is the open bracket's latest entry's, and none once the
// bracket is gone: an entry of a later transaction never takes a text from an earlier one.
TEST_F(WalCaptureTest, LastRecordedTextIsTheLatestEntryOfTheOpenBracketOnly) {
  auto capture = open();
  // Null stands for no entry, both without a bracket and in a bracket that has recorded nothing
  // yet.
  EXPECT_EQ(capture->last_recorded_sql(), nullptr);
  ASSERT_TRUE(capture->begin().has_value());
  EXPECT_EQ(capture->last_recorded_sql(), nullptr);
  const Statement first = statement("INSERT INTO t VALUES (1)");
  const Statement second = statement("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(capture->record(first).has_value());
  ASSERT_TRUE(capture->record(second).has_value());
  ASSERT_NE(capture->last_recorded_sql(), nullptr);
  EXPECT_EQ(capture->last_recorded_sql()->view(), second.sql.view());
  ASSERT_TRUE(capture->unrecord_last(second).has_value());
  ASSERT_NE(capture->last_recorded_sql(), nullptr);
  // After the latest entry is withdrawn, the one before it is the latest again.
  EXPECT_EQ(capture->last_recorded_sql()->view(), first.sql.view());
  ASSERT_TRUE(capture->end(false).has_value());
  EXPECT_EQ(capture->last_recorded_sql(), nullptr);
  ASSERT_TRUE(capture->begin().has_value());
  EXPECT_EQ(capture->last_recorded_sql(), nullptr);
}

// BEGIN is completed with what was observed when it ran. COMMIT is still running at the sync, so
// its outcome is not known from an observation, and the capture enters the physical commit for it.
TEST_F(WalCaptureTest, CheckedRecipeCarriesTheOutcomesWithThePhysicalCommitLast) {
  auto capture = open();
  WalWriter wal;
  ASSERT_TRUE(capture->begin().has_value());
  ExecutionObservation observed;
  observed.phase = ExecutionPhase::Step;
  observed.step_entered = true;
  observed.readonly = false;
  observed.in_transaction = true;
  ASSERT_TRUE(capture->record_checked_under(statement("BEGIN"), std::nullopt, {}).has_value());
  ASSERT_TRUE(capture->complete_statement(StatementOutcome::observed(observed)).has_value());
  ASSERT_TRUE(capture->record_checked_under(statement("COMMIT"), std::nullopt, {}).has_value());
  write_first_frame(*capture, wal, wal.frame(1, 1, 1));
  ASSERT_TRUE(capture->wal_sync().has_value());
  const LocalCommit commit = commits().back();
  const Recipe& recipe = commit.recipe();
  ASSERT_TRUE(recipe.outcomes().has_value());
  EXPECT_EQ(*recipe.outcomes(), (std::vector<StatementOutcome>{StatementOutcome::observed(observed),
                                                               StatementOutcome::physical_commit()}));
}

// ---- Main file and checkpoints -------------------------------------------------------------------

TEST_F(WalCaptureTest, MainReadsServeTheManifestAndZerosPastTheEnd) {
  Bytes image = page_of(0x01);
  const Bytes second = page_of(0x02);
  image.insert(image.end(), second.begin(), second.end());
  branch_->load_image(image);
  auto capture = open();
  // A failed piece read is the read's failure, unchanged (before the page was ever read: once
  // read, the session serves it without the branch).
  branch_->fail_next(BranchOperation::ReadManifestPiece,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "remote piece needed"));
  // The failure is used up by this read, so the cases below read the same branch without trouble.
  EXPECT_EQ(message_of(capture->main_read(0, kPage)), "remote piece needed");

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    Bytes expected;
  };
  // The last 100 bytes of page 1 and then 200 bytes past the end of the file, so the tail is
  // zeros.
  Bytes spanning(100, 0x02);
  spanning.resize(300, 0);
  // The last 50 bytes of page 0 followed by the first 100 of page 1, joined from two pieces.
  Bytes across(50, 0x01);
  across.resize(150, 0x02);
  const Case cases[] = {
      {kPage, kPage, page_of(0x02)},
      {2 * kPage, kPage, page_of(0)},
      {9 * kPage, kPage, page_of(0)},
      {2 * kPage - 100, 300, spanning},
      {kPage - 50, 150, across},
      {24, 4, Bytes(4, 0x01)},
      {0, 0, Bytes{}},
  };
  for (const Case& c : cases) {
    auto read = capture->main_read(c.offset, c.length);
    ASSERT_TRUE(read.has_value()) << c.offset << ": " << read.error().debug_string();
    EXPECT_EQ(*read, c.expected) << c.offset << "+" << c.length;
  }
  // Reads past the end do not lengthen the file.
  EXPECT_EQ(capture->main_file_size().value(), 2 * kPage);
}

// A piece read once is served again without the branch, to every connection of the session; each
// event that gives a page other bytes (a checkpoint of a commit, which is also how a replay or a
// schema change reaches the main file; a rebase; a reattachment over another image) is seen at
// the next read, and a failed read leaves nothing behind.
TEST_F(WalCaptureTest, APieceReadAgainSkipsTheBranchAndAPageThatMovedOnIsNeverReadStale) {
  branch_->load_image(page_of(0x01));
  auto capture = open();
  auto second = open();
  // Counts the pieces asked of the branch so far, so the numbers below only grow. They tell a read
  // served from memory from one that went to the branch.
  const auto piece_reads = [&] {
    return std::ranges::count(branch_->calls(), BranchOperation::ReadManifestPiece);
  };
  EXPECT_EQ(capture->main_read(0, kPage).value(), page_of(0x01));
  EXPECT_EQ(capture->main_read(0, kPage).value(), page_of(0x01));
  // Another connection and just a part of the page: it is served from the whole piece that the
  // first read brought in.
  EXPECT_EQ(second->main_read(10, 100).value(), Bytes(100, 0x01));
  EXPECT_EQ(piece_reads(), 1);

  WalWriter wal;
  // This puts the new page into the WAL. The main file changes with the checkpoint that follows,
  // and it accepts the page because this commit made it a committed version.
  commit_frame(*capture, wal, 0, 1, 1, 0x02);
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->main_write(0, page_of(0x02)).has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  EXPECT_EQ(second->main_read(0, kPage).value(), page_of(0x02));
  EXPECT_EQ(capture->main_read(0, kPage).value(), page_of(0x02));
  // The new page cost one further read in all, as the second connection's read fed the first
  // one's.
  EXPECT_EQ(piece_reads(), 2);

  branch_->load_image(page_of(0x03));
  auto rebased = std::make_shared<const std::vector<Digest>>(
      std::vector<Digest>{Digest::of(page_of(0x03))});
  // Replaces the main file's pages while both captures stay attached, so their next read must go
  // by the new digest.
  ASSERT_TRUE(database_->reset_after_database_rebase(rebased, 1).has_value());
  EXPECT_EQ(capture->main_read(0, kPage).value(), page_of(0x03));
  EXPECT_EQ(piece_reads(), 3);

  ASSERT_TRUE(capture->close().has_value());
  ASSERT_TRUE(second->close().has_value());
  branch_->load_image(page_of(0x04));
  auto reattached = open();
  // With both captures closed, this one is the first to attach again and takes its main file from
  // the branch's present image.
  EXPECT_EQ(reattached->main_read(0, kPage).value(), page_of(0x04));
  EXPECT_EQ(piece_reads(), 4);

  // Back to bytes read before: the same digest, the same bytes, no read of the branch.
  branch_->load_image(page_of(0x01));
  ASSERT_TRUE(reattached->close().has_value());
  auto again = open();
  EXPECT_EQ(again->main_read(0, kPage).value(), page_of(0x01));
  EXPECT_EQ(piece_reads(), 4);

  ASSERT_TRUE(again->close().has_value());
  branch_->load_image(page_of(0x05));
  auto failing = open();
  branch_->fail_next(BranchOperation::ReadManifestPiece,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "remote piece needed"));
  EXPECT_EQ(message_of(failing->main_read(0, kPage)), "remote piece needed");
  EXPECT_EQ(failing->main_read(0, kPage).value(), page_of(0x05));
  // The failed try counts as the fifth read and the repeat as the sixth. The repeat goes to the
  // branch again, so the failure was not remembered in place of the page.
  EXPECT_EQ(piece_reads(), 6);
}

// A scan reads the pages after a missed one in the same trip to the branch, more of them as the
// scan goes on, each piece once. A page read ahead that a checkpoint then gives other bytes is read
// afresh: the session's cache holds pieces by digest.
TEST_F(WalCaptureTest, AScanReadsAheadInFewerTripsAndAPageThatMovedOnIsNeverReadStale) {
  constexpr std::uint64_t kPages = 24;
  // Gives each of the 24 pages a fill of its own, from 0x10 to 0x27, so that a page served in
  // place of another is noticed.
  const auto fill_of = [](std::uint64_t page) { return static_cast<std::uint8_t>(0x10 + page); };
  Bytes image;
  for (std::uint64_t page = 0; page < kPages; ++page) {
    const Bytes bytes = page_of(fill_of(page));
    image.insert(image.end(), bytes.begin(), bytes.end());
  }
  branch_->load_image(image);
  auto capture = open();
  const auto count = [&](BranchOperation operation) {
    return static_cast<std::uint64_t>(std::ranges::count(branch_->calls(), operation));
  };
  for (std::uint64_t page = 0; page < kPages; ++page) {
    EXPECT_EQ(capture->main_read(page * kPage, kPage).value(), page_of(fill_of(page))) << page;
  }
  // Trips at pages 0 (alone), 1 (with 2-5), 6 (with 7-14) and 15 (with the 8 pages left).
  EXPECT_EQ(count(BranchOperation::ReadManifestPieceRun), 4u);
  // The four trips brought 1, 5, 9 and 9 pages, together 24. No page was fetched twice and none
  // was fetched beyond the end.
  EXPECT_EQ(count(BranchOperation::ReadManifestPiece), kPages);

  WalWriter wal;
  // Page number 21 in the WAL is page 20 of the main file, counted from zero. The size stays at 24
  // pages.
  commit_frame(*capture, wal, 0, 21, kPages, 0x77);
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->main_write(20 * kPage, page_of(0x77)).has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  auto second = open();
  EXPECT_EQ(second->main_read(20 * kPage, kPage).value(), page_of(0x77));
  EXPECT_EQ(capture->main_read(20 * kPage, kPage).value(), page_of(0x77));
  // The neighbour did not change, so its piece read ahead earlier is still good.
  EXPECT_EQ(capture->main_read(21 * kPage, kPage).value(), page_of(fill_of(21)));
  // The one further piece is the new content of page 20, fetched once for both captures.
  EXPECT_EQ(count(BranchOperation::ReadManifestPiece), kPages + 1);
}

// A checkpoint may put into the main file just those page versions that a commit in the current
// WAL has made. The history below gives page 0 two such versions and page 1 one, and the writes
// are judged against them.
TEST_F(WalCaptureTest, CheckpointCopiesOnlyCommittedVersionsIntoTheMainFile) {
  branch_->load_image(page_of(0x01));
  auto capture = open();
  WalWriter wal;
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  // The bytes equal what the main file already holds, and they are refused even so: with no
  // committed frame in the WAL there is nothing to copy.
  EXPECT_EQ(message_of(capture->main_write(0, page_of(0x01))),
            "checkpoint main write has no committed WAL frame");
  ASSERT_TRUE(capture->end(true).has_value());

  commit_frame(*capture, wal, 0, 1, 1, 0x02);  // page 0 becomes 0x02
  commit_frame(*capture, wal, 1, 1, 1, 0x01);  // and back to its base content
  commit_frame(*capture, wal, 2, 2, 2, 0x03);  // page 1 appears

  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  struct Refusal {
    std::uint64_t offset;
    Bytes bytes;
    const char* message;
  };
  // The second entry offers 0x02 for page 1. That version was committed, but for page 0, so
  // versions are looked up by page and digest together.
  const Refusal refusals[] = {
      {0, page_of(0x09), "checkpoint bytes are not a committed WAL page version"},
      {kPage, page_of(0x02), "checkpoint bytes are not a committed WAL page version"},
      {10, page_of(0x02), "main xWrite offset is not page aligned"},
      {0, Bytes(100, 0x02), "main xWrite must replace exactly one complete page"},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(message_of(capture->main_write(refusal.offset, refusal.bytes)), refusal.message);
  }
  const std::uint64_t views = branch_->wal_view_updates();
  // An older version of page 0, since overwritten by a later commit, is accepted too: SQLite may
  // copy frames up to an earlier point of the WAL.
  ASSERT_TRUE(capture->main_write(0, page_of(0x02)).has_value());
  auto main = database_->read([](const WalDatabaseState& s) { return s.main; });
  // The main file keeps its base and notes a page that differs from it as an override, by digest.
  EXPECT_EQ(main->overrides.at(0), Digest::of(page_of(0x02)));
  // Its digest differs from the branch's current page 0 (0x01 again), so the view is pushed.
  EXPECT_EQ(branch_->wal_view_updates(), views + 1);

  // Writing the base content again drops the override; it matches the branch, so no push.
  ASSERT_TRUE(capture->main_write(0, page_of(0x01)).has_value());
  main = database_->read([](const WalDatabaseState& s) { return s.main; });
  EXPECT_FALSE(main->overrides.contains(0));
  EXPECT_EQ(branch_->wal_view_updates(), views + 1);

  ASSERT_TRUE(capture->main_write(kPage, page_of(0x03)).has_value());
  EXPECT_EQ(capture->main_read(kPage, kPage).value(), page_of(0x03));
  // Page 1 lies past the end of the one-page base, so writing it grows the main file to two pages.
  EXPECT_EQ(capture->main_file_size().value(), 2 * kPage);
  // Pages 0, 0 and 1 were written. The refused writes are not counted.
  EXPECT_EQ(capture->checkpoint_writes(), 3u);
  EXPECT_EQ(message_of(capture->main_truncate(3 * kPage)),
            "checkpoint cannot change the committed main-file size");
  EXPECT_EQ(message_of(capture->main_truncate(kPage + 1)), "main xTruncate size is not page aligned");
  // Two pages is a size that a commit in this WAL has set and the size the file has now. Three
  // pages, refused above, never was one.
  EXPECT_TRUE(capture->main_truncate(2 * kPage).has_value());
  ASSERT_TRUE(capture->end(true).has_value());
}

// The file is one page long and is cut to one page, which would change nothing. It is still
// refused, because no commit in the WAL has set that size.
TEST_F(WalCaptureTest, TruncatingTheMainFileToItsSizeNeedsThatSizeCommitted) {
  branch_->load_image(page_of(0x01));
  auto capture = open();
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  EXPECT_EQ(message_of(capture->main_truncate(kPage)),
            "checkpoint cannot change the committed main-file size");
}

// Once the WAL is empty, the page versions, sizes and header it stood for are gone, and the main
// file no longer needs overrides on an old base. It is built anew from the branch, with both pages
// in the base.
TEST_F(WalCaptureTest, CheckpointEndingWithAnEmptyWalRebuildsTheMainFileFromTheBranch) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x05);
  commit_frame(*capture, wal, 1, 2, 2, 0x06);

  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->main_write(0, page_of(0x05)).has_value());
  ASSERT_TRUE(capture->main_write(kPage, page_of(0x06)).has_value());
  // Cutting the WAL to nothing is what turns this from a partial checkpoint into one that rebuilds
  // the main file.
  ASSERT_TRUE(capture->wal_truncate(0).has_value());
  ASSERT_TRUE(capture->end(true).has_value());

  const WalDatabaseState after = state();
  EXPECT_TRUE(after.wal.empty());
  EXPECT_TRUE(after.committed_versions.empty());
  EXPECT_TRUE(after.committed_sizes.empty());
  EXPECT_FALSE(after.validated_header.has_value());
  ASSERT_NE(after.main, nullptr);
  EXPECT_TRUE(after.main->overrides.empty());
  EXPECT_EQ(after.main->page_count, 2u);
  const WalView expected = {Digest::of(page_of(0x05)), Digest::of(page_of(0x06))};
  // The rebuilt file's digests were also pushed to the branch as its view.
  EXPECT_EQ(branch_->wal_view(), std::optional<WalView>(expected));
  EXPECT_FALSE(database_->mutation_owner().has_value());
}

// An emptied WAL keeps its memory for the next transaction. What counts is the length: old bytes
// in that memory must not come back through a read or through a later write that leaves a gap.
TEST_F(WalCaptureTest, AWalCutWholeKeepsItsBufferButNeverItsBytes) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x05);
  commit_frame(*capture, wal, 1, 2, 2, 0x06);
  const std::uint64_t grown = frame_at(2);

  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->main_write(0, page_of(0x05)).has_value());
  ASSERT_TRUE(capture->main_write(kPage, page_of(0x06)).has_value());
  ASSERT_TRUE(capture->wal_truncate(0).has_value());
  ASSERT_TRUE(capture->end(true).has_value());
  const auto capacity = [&] {
    return database_->read([](const WalDatabaseState& state) { return state.wal.capacity(); });
  };
  EXPECT_GE(capacity(), grown);
  EXPECT_EQ(capture->wal_file_size(), Result<std::uint64_t>(0));
  // The WAL is empty, so 64 bytes are asked for past its end and zeros are given.
  EXPECT_EQ(capture->wal_read(0, 64), Result<Bytes>(Bytes(64, 0)));

  // A write past the end of the emptied WAL leaves zeros before it, not the old header.
  begin(*capture);
  const Bytes frame = wal.frame(3, 3, 0x07);
  // Frame 0 is written without a header, which leaves the first bytes of the WAL as a gap that
  // used to hold the old header.
  write(*capture, frame_at(0), frame);
  EXPECT_EQ(capture->wal_read(0, frame_at(0)), Result<Bytes>(Bytes(frame_at(0), 0)));
  // Reads eight bytes more than the frame has. The old second frame once stood there, so anything
  // but zeros would be its bytes.
  EXPECT_EQ(capture->wal_read(frame_at(0), frame.size() + 8), [&] {
    Bytes expected = frame;
    expected.resize(frame.size() + 8, 0);
    return Result<Bytes>(expected);
  }());
  ASSERT_TRUE(capture->end(false).has_value());
  EXPECT_TRUE(shared_wal().empty());
  // The rollback also cuts the WAL to nothing without giving its memory back.
  EXPECT_GE(capacity(), grown);
}

// A WAL growing frame by frame, as a run of small commits grows it, stays in one buffer: none of
// its bytes is copied into a larger one on the way.
TEST_F(WalCaptureTest, AGrowingWalIsNeverMovedToALargerBuffer) {
  auto capture = open();
  WalWriter wal;
  const auto buffer = [&] {
    return database_->read([](const WalDatabaseState& state) { return state.wal.data(); });
  };
  begin(*capture);
  write(*capture, 0, wal.header());
  // Taken after the header has been written, as an empty WAL need not have a buffer yet.
  const std::uint8_t* const first = buffer();
  constexpr std::uint64_t kFrames = 96;  // about 6 MiB
  for (std::uint64_t n = 0; n < kFrames; ++n) {
    // The commit field is zero throughout, so the frames form one unfinished transaction that is
    // rolled back at the end.
    write(*capture, frame_at(n), wal.frame(1, 0, static_cast<std::uint8_t>(n)));
    ASSERT_EQ(buffer(), first) << "moved at frame " << n;
  }
  EXPECT_EQ(capture->wal_file_size(), Result<std::uint64_t>(frame_at(kFrames)));
  ASSERT_TRUE(capture->end(false).has_value());
  EXPECT_TRUE(shared_wal().empty());
}

// The WAL's storage outlives the transactions that wrote it. Whatever an earlier transaction
// left there (rolled back, longer than the next one, cut by a checkpoint or by the bracket
// itself), no read shows its bytes past the WAL's end or in a gap a later write leaves.
TEST_F(WalCaptureTest, TheWalNeverShowsBytesAnEarlierTransactionLeftBehind) {
  struct Case {
    const char* name;
    // Drives the capture from an empty WAL and answers the WAL it must hold afterwards.
    std::function<Bytes(WalCapture&)> run;
  };
  // Three frames of one committed transaction (pages 1 to 3), as `wal` writes them.
  const auto commit_three = [](WalCapture& capture, WalWriter& wal) {
    // Collects the bytes as they are written, so the expected WAL is put together apart from the
    // capture's own copy.
    Bytes written = wal.header();
    begin(capture);
    write(capture, 0, wal.header());
    for (std::uint32_t page = 1; page <= 3; ++page) {
      // Fills the pages with 0xE1, 0xE2 and 0xE3, values that stand out if they appear where zeros
      // should be. The third frame commits with a size of three pages.
      const Bytes frame = wal.frame(page, page == 3 ? 3 : 0, static_cast<std::uint8_t>(0xE0 + page));
      write(capture, frame_at(page - 1), frame);
      written.insert(written.end(), frame.begin(), frame.end());
    }
    EXPECT_TRUE(capture.wal_sync().has_value());
    EXPECT_TRUE(capture.end(true).has_value());
    return written;
  };
  // Copies the three pages with the fills commit_three gave them, since other bytes would be
  // refused, and then cuts the WAL to nothing.
  const auto checkpoint_away = [](WalCapture& capture) {
    ASSERT_TRUE(capture.begin_kind(WalBracketKind::Checkpoint).has_value());
    for (std::uint32_t page = 1; page <= 3; ++page) {
      const Status written =
          capture.main_write((page - 1) * kPage, page_of(static_cast<std::uint8_t>(0xE0 + page)));
      ASSERT_TRUE(written.has_value()) << written.error().debug_string();
    }
    ASSERT_TRUE(capture.wal_truncate(0).has_value());
    ASSERT_TRUE(capture.end(true).has_value());
  };
  const std::vector<Case> cases = {
      {"a rolled-back longer transaction, then a shorter one",
       [&](WalCapture& capture) {
         WalWriter wal;
         commit_frame(capture, wal, 0, 1, 1, 0x01);
         Bytes expected = shared_wal();
         // A copy of the writer makes the frames that will be rolled back, so `wal` still
         // continues from frame 0 for the transaction that replaces them.
         WalWriter discarded = wal;
         begin(capture);
         for (std::uint64_t n = 1; n <= 3; ++n) {
           // Frames 1 to 3 make the WAL longer than it will be after the next commit, which has
           // frame 1 alone. Frames 2 and 3 are the bytes that must not show.
           write(capture, frame_at(n), discarded.frame(2, n == 3 ? 2 : 0, 0xEE));
         }
         EXPECT_TRUE(capture.end(false).has_value());
         // Another copy, for the expected frame: the frame that commit_frame writes from `wal`
         // comes out with the same bytes.
         WalWriter replay = wal;
         const Bytes shorter = replay.frame(2, 2, 0x02);
         commit_frame(capture, wal, 1, 2, 2, 0x02);
         expected.insert(expected.end(), shorter.begin(), shorter.end());
         return expected;
       }},
      {"a longer committed transaction checkpointed away, then a shorter one",
       [&](WalCapture& capture) {
         WalWriter first;
         commit_three(capture, first);
         checkpoint_away(capture);
         WalWriter next(0x11111111, 0x22222222);
         WalWriter replay = next;
         // Writes one page but gives a size of three, as the checkpointed database still has three
         // pages.
         commit_frame(capture, next, 0, 1, 3, 0x05);
         Bytes expected = replay.header();
         const Bytes frame = replay.frame(1, 3, 0x05);
         expected.insert(expected.end(), frame.begin(), frame.end());
         return expected;
       }},
      {"a checkpoint, then a transaction rolled back after writing past a gap",
       [&](WalCapture& capture) {
         WalWriter first;
         commit_three(capture, first);
         checkpoint_away(capture);
         begin(capture);
         // The WAL is empty and the write starts at frame 1, so the header and frame 0 are a gap
         // over memory that held the checkpointed WAL.
         write(capture, frame_at(1), Bytes(100, 0xAB));
         EXPECT_EQ(capture.wal_read(0, frame_at(1)), Result<Bytes>(Bytes(frame_at(1), 0)));
         EXPECT_TRUE(capture.end(false).has_value());
         return Bytes{};
       }},
      {"a cut inside the bracket, written past again",
       [&](WalCapture& capture) {
         WalWriter first;
         const Bytes committed = commit_three(capture, first);
         begin(capture);
         // Keeps the header and frame 0. The next write begins at frame 2 and leaves the place of
         // frame 1 as the gap.
         EXPECT_TRUE(capture.wal_truncate(frame_at(1)).has_value());
         write(capture, frame_at(2), Bytes(100, 0xAB));
         // The frame the cut removed reads as zeros, not as the committed frame it was.
         EXPECT_EQ(capture.wal_read(frame_at(1), format::kFrameBytes),
                   Result<Bytes>(Bytes(format::kFrameBytes, 0)));
         EXPECT_TRUE(capture.end(false).has_value());
         // The rollback brings back the three committed frames, including the one read as zeros a
         // moment ago.
         return committed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database_ = std::make_shared<WalDatabase>();
    branch_ = std::make_shared<TestLocalBranch>(SqliteEngineProfile::WalExclusiveV1);
    auto capture = open();
    const Bytes expected = c.run(*capture);
    EXPECT_EQ(shared_wal(), expected);
    EXPECT_EQ(capture->wal_file_size(), Result<std::uint64_t>(expected.size()));
    const std::uint64_t past = 3 * format::kFrameBytes;
    // Reads a length of three frames from the end onwards, enough to reach the longest leftovers
    // in these cases.
    EXPECT_EQ(capture->wal_read(expected.size(), past), Result<Bytes>(Bytes(past, 0)));
  }
}

// The checkpoint's change to the shared state stands even though the branch did not take the new
// view. The push is owed, and this capture's next bracket makes it before it opens.
TEST_F(WalCaptureTest, FailedViewPushEndsTheCheckpointAndIsRepeatedAtTheNextBracket) {
  auto capture = open();
  auto other = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x05);
  // The view from before the checkpoint, which the branch goes on holding until a push succeeds.
  const std::optional<WalView> stale = branch_->wal_view();

  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->main_write(0, page_of(0x05)).has_value());
  ASSERT_TRUE(capture->wal_truncate(0).has_value());
  branch_->fail_next(BranchOperation::SetWalView,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "view refused"));
  EXPECT_EQ(message_of(capture->end(true)), "view refused");

  // The checkpoint is over and no connection is kept from the WAL.
  EXPECT_FALSE(capture->active());
  ASSERT_FALSE(database_->mutation_owner().has_value());
  begin(*other);
  // A write by the other connection needs the WAL's ownership, so this would wait if the failed
  // checkpoint had kept it.
  write(*other, 0, WalWriter(7, 8).header());
  ASSERT_TRUE(other->end(false).has_value());
  // The other connection's bracket did not push the view, so it is still the old one.
  EXPECT_EQ(branch_->wal_view(), stale);

  // The next bracket pushes the view again; a failure then refuses the bracket and is retried.
  const std::optional<WalView> rebuilt = WalView{Digest::of(page_of(0x05))};
  branch_->fail_next(BranchOperation::SetWalView,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "view refused again"));
  // A bracket that cannot bring the view up to date does not open, and the next begin tries the
  // push again.
  EXPECT_EQ(message_of(capture->begin()), "view refused again");
  EXPECT_FALSE(capture->active());
  EXPECT_EQ(branch_->wal_view(), stale);
  ASSERT_TRUE(capture->begin().has_value());
  EXPECT_EQ(branch_->wal_view(), rebuilt);
  const std::uint64_t pushes = branch_->wal_view_updates();
  ASSERT_TRUE(capture->end(true).has_value());
  ASSERT_TRUE(capture->begin().has_value());
  // The push was owed once. After it has succeeded, a later bracket leaves the view alone.
  EXPECT_EQ(branch_->wal_view_updates(), pushes);
  ASSERT_TRUE(capture->end(true).has_value());
}

// A checkpoint that cuts or deletes the WAL and then fails must restore it, both when the engine
// reports a rollback and when a commit is turned down because of the rollback-only mark.
TEST_F(WalCaptureTest, FailedCheckpointPutsTheWalBack) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x05);
  const Bytes before = shared_wal();
  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->wal_truncate(0).has_value());
  ASSERT_TRUE(capture->end(false).has_value());
  EXPECT_EQ(shared_wal(), before);

  ASSERT_TRUE(capture->begin_kind(WalBracketKind::Checkpoint).has_value());
  ASSERT_TRUE(capture->wal_delete().has_value());
  ASSERT_TRUE(capture->mark_rollback_only().has_value());
  EXPECT_EQ(message_of(capture->end(true)), "rollback-only checkpoint cannot commit");
  EXPECT_EQ(shared_wal(), before);
  EXPECT_FALSE(capture->active());
}

// ---- Shared database ----------------------------------------------------------------------------

TEST_F(WalCaptureTest, ConstructionRequiresTheWalProfileAndRemovesLegacyObjects) {
  const LocalName legacy_wal = LocalName::parse("vfs/wal").value();
  const LocalName legacy_cursor = LocalName::parse("vfs/wal-cursor").value();
  branch_->put_auxiliary(legacy_wal);
  branch_->put_auxiliary(legacy_cursor);
  auto capture = open();
  EXPECT_FALSE(branch_->holds_auxiliary(legacy_wal));
  EXPECT_FALSE(branch_->holds_auxiliary(legacy_cursor));
  // An empty list of pages, not the absence of a view: the branch has no pages yet, but a capture
  // is attached.
  EXPECT_EQ(branch_->wal_view(), std::optional<WalView>(WalView{}));

  auto rollback_branch = std::make_shared<TestLocalBranch>(SqliteEngineProfile::RollbackV1);
  auto refused = WalCapture::with_shared_branch(
      std::make_unique<OwnerThreadBranchAccess>(rollback_branch, owner_), true, database_);
  EXPECT_EQ(message_of(refused), "WAL capture requires the wal-exclusive-v1 engine profile");
  // The refused capture was not counted in, so the one opened above is still the only one.
  EXPECT_EQ(state().attached_connections, 1u);

  // A failed first view push counts the new capture out again.
  branch_->fail_next(BranchOperation::SetWalView,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "view refused"));
  EXPECT_EQ(message_of(WalCapture::with_shared_branch(
                std::make_unique<OwnerThreadBranchAccess>(branch_, owner_), true, database_)),
            "view refused");
  EXPECT_EQ(state().attached_connections, 1u);
}

TEST_F(WalCaptureTest, AttachRefusesAMainFileLeftWithoutCaptures) {
  // Sets up a state that the last close would have cleared: a main file while no capture is
  // attached. Attaching to it is refused as an internal failure instead of building on pages of
  // unknown origin.
  database_->write([](WalDatabaseState& s) { s.main = std::make_shared<WalMainFile>(); });
  auto refused = WalCapture::with_shared_branch(
      std::make_unique<OwnerThreadBranchAccess>(branch_, owner_), true, database_);
  EXPECT_EQ(message_of(refused), "detached WAL state retained a main manifest");
  EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
}

// The first capture builds the main file from the branch's frozen manifest. When the freeze fails,
// the shared state stays as if nobody had tried.
TEST_F(WalCaptureTest, FirstAttachWhoseFreezeFailsCountsNothingIn) {
  branch_->fail_next(BranchOperation::FreezeManifest,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "owner stopped"));
  EXPECT_EQ(message_of(WalCapture::with_shared_branch(
                std::make_unique<OwnerThreadBranchAccess>(branch_, owner_), true, database_)),
            "owner stopped");
  EXPECT_EQ(state().attached_connections, 0u);
  EXPECT_EQ(state().main, nullptr);
  auto capture = open();
  // The failed attempt used up no identity: the first capture that attaches gets number one.
  EXPECT_EQ(capture->connection_identity(), 1u);
}

// The shared state belongs to the captures attached to it. It outlives the first close and goes
// with the second, and the committed page is then found in the branch.
TEST_F(WalCaptureTest, LastCloseEmptiesTheSharedStateAndALaterAttachStartsFromTheBranch) {
  auto first = open();
  auto second = open();
  EXPECT_EQ(first->connection_identity(), 1u);
  EXPECT_EQ(second->connection_identity(), 2u);
  WalWriter wal;
  commit_frame(*first, wal, 0, 1, 1, 0x0A);

  ASSERT_TRUE(first->close().has_value());
  EXPECT_FALSE(shared_wal().empty());
  EXPECT_TRUE(branch_->wal_view().has_value());
  ASSERT_TRUE(second->close().has_value());
  // Closing a closed capture succeeds and changes nothing, so the count of connections is not
  // lowered twice.
  EXPECT_TRUE(second->close().has_value());
  const WalDatabaseState after = state();
  EXPECT_TRUE(after.wal.empty());
  EXPECT_EQ(after.main, nullptr);
  EXPECT_FALSE(after.validated_header.has_value());
  EXPECT_EQ(after.bookmark, 0u);
  EXPECT_TRUE(after.committed_versions.empty());
  EXPECT_EQ(after.attached_connections, 0u);
  EXPECT_FALSE(branch_->wal_view().has_value());
  EXPECT_EQ(message_of(second->main_read(0, kPage)), "WAL capture is closed");
  EXPECT_EQ(second->main_read(0, kPage).error().kind(), ErrorKind::StorageUnavailable);

  auto later = open();
  // Identities are not used again after a close, not even once the shared state has been emptied.
  EXPECT_EQ(later->connection_identity(), 3u);
  // The page was committed to the WAL and no checkpoint copied it. It reads from the main file now
  // because the new attach starts from the branch's image, which holds the commit.
  EXPECT_EQ(later->main_read(0, kPage).value(), page_of(0x0A));
}

TEST_F(WalCaptureTest, CaptureHoldingItsBranchClosesItAndThenCannotReachIt) {
  auto access = std::make_unique<DirectBranchAccess>(branch_);
  DirectBranchAccess* held = access.get();
  auto capture = WalCapture::with_shared_branch(std::move(access), true, database_);
  ASSERT_TRUE(capture.has_value());
  ASSERT_TRUE((*capture)->close().has_value());
  // The access given to the capture held the branch itself, so closing the capture closed the
  // branch as well.
  EXPECT_TRUE(branch_->closed());

  auto reopened = std::make_unique<DirectBranchAccess>(branch_);
  reopened->release_branch();
  // An access that has let go of its branch cannot serve a new capture, and attaching with it
  // gives an error.
  EXPECT_EQ(message_of(WalCapture::with_shared_branch(std::move(reopened), true, database_)),
            "capture has released its local branch");
  (void)held;
}

// The last close clears the branch's view. If that fails, the capture stays open to its owner, who
// can call close again.
TEST_F(WalCaptureTest, CloseThatCannotClearTheViewMayBeRetried) {
  auto capture = open();
  branch_->fail_next(BranchOperation::SetWalView,
                     QuillmereRuntimeError(ErrorKind::StorageUnavailable, "owner is busy"));
  EXPECT_EQ(message_of(capture->close()), "owner is busy");
  EXPECT_FALSE(capture->closed());

  // Another capture attaches meanwhile; the retry must leave its state alone.
  auto other = open();
  WalWriter wal;
  commit_frame(*other, wal, 0, 1, 1, 0x0B);
  // By now another capture is attached, so the retry must not clear the view or empty the WAL as
  // the close of a last connection would.
  EXPECT_TRUE(capture->close().has_value());
  EXPECT_TRUE(capture->closed());
  EXPECT_EQ(state().attached_connections, 1u);
  EXPECT_FALSE(shared_wal().empty());
  // The main file has no pages here. The 0x0B page is in the WAL and has not been checkpointed, so
  // the read is past the end and gives zeros.
  EXPECT_EQ(other->main_read(0, 100).value(), Bytes(100, 0));
}

// Closing in the middle of a bracket rolls it back and gives up its ownership, so other
// connections find the committed WAL.
TEST_F(WalCaptureTest, ClosingWithAnOpenBracketPutsTheWalBack) {
  // Keeps the session alive. Without it the close would be the last one and would empty the WAL,
  // which would hide whether the bracket was undone.
  auto keeper = open();
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x01);
  const Bytes before = shared_wal();
  begin(*capture);
  write(*capture, frame_at(1), wal.frame(1, 1, 0x02));
  ASSERT_TRUE(capture->close().has_value());
  EXPECT_EQ(shared_wal(), before);
  EXPECT_FALSE(database_->mutation_owner().has_value());
}

TEST_F(WalCaptureTest, EmptyOrUnchangedWalCutsKeepTheirOwnership) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x01);
  const std::uint64_t length = shared_wal().size();
  begin(*capture);
  // Cuts the WAL to the length it already has. The capture takes ownership for the call and keeps
  // it until the bracket ends, but nothing changed, so no transaction identifier is drawn.
  ASSERT_TRUE(capture->wal_truncate(length).has_value());
  EXPECT_EQ(database_->mutation_owner(), std::optional<std::uint64_t>(capture->connection_identity()));
  EXPECT_FALSE(capture->status().transaction_id.has_value());
  EXPECT_EQ(shared_wal().size(), length);
  // No sync came before this commit, and none is needed for an unchanged WAL.
  ASSERT_TRUE(capture->end(true).has_value());
  EXPECT_FALSE(database_->mutation_owner().has_value());
}

// A capture of an exact revision can read but not change anything. The refusal comes before the
// other checks: main-file writes in this ordinary write bracket give this message and not the one
// about checkpoint brackets.
TEST_F(WalCaptureTest, ExactRevisionCaptureRefusesEveryChange) {
  auto capture = open();
  capture->set_exact_revision(true);
  begin(*capture);
  const std::string refusal = "exact-revision session cannot write the main database";
  EXPECT_EQ(message_of(capture->wal_write(0, Bytes(32, 1))), refusal);
  EXPECT_EQ(message_of(capture->wal_truncate(0)), refusal);
  EXPECT_EQ(message_of(capture->wal_delete()), refusal);
  // The sync is refused too, even though the bracket has written nothing.
  EXPECT_EQ(message_of(capture->wal_sync()), refusal);
  EXPECT_EQ(message_of(capture->main_write(0, page_of(1))), refusal);
  EXPECT_EQ(message_of(capture->main_truncate(0)), refusal);
  EXPECT_EQ(capture->wal_sync().error().kind(), ErrorKind::ReadOnlyRevision);
  EXPECT_TRUE(capture->main_read(0, 100).has_value());
  // The bracket itself is allowed and ends well, as a read needs one without being a change.
  EXPECT_TRUE(capture->end(true).has_value());
}

// A rebase replaces the WAL and the main file under the attached captures. A bracket that has
// written would later restore bytes into a WAL that no longer exists, so the reset waits until no
// connection owns it.
TEST_F(WalCaptureTest, RebaseResetRefusesWhileAConnectionOwnsMutation) {
  auto capture = open();
  WalWriter wal;
  commit_frame(*capture, wal, 0, 1, 1, 0x01);
  begin(*capture);
  write(*capture, frame_at(1), wal.frame(1, 1, 0x02));
  auto base = std::make_shared<const std::vector<Digest>>(
      std::vector<Digest>{Digest::of(page_of(0x0C)), Digest::of(page_of(0x0D))});
  EXPECT_EQ(message_of(database_->reset_after_database_rebase(base, 2)),
            "database rebase retained WAL mutation ownership");
  ASSERT_TRUE(capture->end(false).has_value());

  auto view = database_->reset_after_database_rebase(base, 2);
  ASSERT_TRUE(view.has_value());
  // The reset hands back the view for the new base, one digest for each of its two pages.
  EXPECT_EQ(*view, std::optional<WalView>(WalView{(*base)[0], (*base)[1]}));
  const WalDatabaseState after = state();
  EXPECT_TRUE(after.wal.empty());
  EXPECT_FALSE(after.validated_header.has_value());
  EXPECT_TRUE(after.committed_versions.empty());
  EXPECT_EQ(after.main->page_count, 2u);
}

// Ownership of the WAL is taken at a bracket's first write and given up at its end. The second
// connection can therefore begin and record, but its write waits inside the call.
TEST_F(WalCaptureTest, SecondConnectionWaitsForWalMutationUntilTheFirstBracketEnds) {
  auto first = open();
  auto second = open();
  WalWriter wal;
  begin(*first);
  write(*first, 0, wal.header());

  std::atomic<bool> second_wrote{false};
  std::thread other([&] {
    ASSERT_TRUE(second->begin().has_value());
    ASSERT_TRUE(second->record(statement("INSERT INTO t VALUES (2)")).has_value());
    // Blocks here until the first connection's bracket has ended.
    EXPECT_TRUE(second->wal_write(frame_at(0), Bytes(10, 2)).has_value());
    second_wrote = true;
    EXPECT_TRUE(second->end(false).has_value());
  });
  // Not a timing assertion: however long this takes, the second write must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The flag is set right after the blocked write, so it stays false as long as the first bracket
  // is open.
  EXPECT_FALSE(second_wrote.load());
  EXPECT_EQ(database_->mutation_owner(), std::optional<std::uint64_t>(first->connection_identity()));
  // The rollback releases the ownership and wakes the waiting thread. It has to come before the
  // join, or the test would wait forever.
  ASSERT_TRUE(first->end(false).has_value());
  other.join();
  EXPECT_TRUE(second_wrote.load());
  EXPECT_TRUE(shared_wal().empty());
  EXPECT_FALSE(database_->mutation_owner().has_value());
}

// Reads the status when idle, inside a bracket that has damaged a committed frame, and after its
// rollback.
TEST_F(WalCaptureTest, StatusReportsTheBracketAndTheSharedWal) {
  auto capture = open();
  WalWriter wal;
  EXPECT_EQ(capture->status(), WalCaptureStatus{});
  commit_frame(*capture, wal, 0, 1, 1, 0x01);
  begin(*capture);
  // Eight bytes inside committed frame 0. The WAL's length stays the same and the undo record
  // holds just those eight bytes, but the cursor is dropped, so the status gives no count of
  // committed frames.
  write(*capture, frame_at(0) + 4, Bytes(8, 9));
  const WalCaptureStatus status = capture->status();
  EXPECT_EQ(status.committed_frames, std::optional<std::uint64_t>());
  EXPECT_EQ(status.recorded_statements, 1u);
  EXPECT_EQ(status.wal_bytes, frame_at(1));
  EXPECT_EQ(status.undo_bytes, 8u);
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.checkpoint);
  EXPECT_FALSE(status.signaled);
  EXPECT_TRUE(status.transaction_id.has_value());
  ASSERT_TRUE(capture->end(false).has_value());
  // The rollback has put the cursor back, and with it the count of one frame.
  EXPECT_EQ(capture->status().committed_frames, std::optional<std::uint64_t>(1));
  EXPECT_EQ(capture->status().bookmark, frame_at(1));
}

}  // namespace
}  // namespace quillmere::wal_capture_test
