// The WAL capture VFS: its registration, and its members called the way SQLite calls them, on the
// files of a live connection and on files opened through the VFS directly.
#include "wal_vfs.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "defective_vfs.hpp"
#include "sqlite3.h"
#include "wal_session.hpp"

namespace quillmere::wal_vfs_test {
namespace {

using testing::BranchOperation;
using testing::DefectiveDefaultVfs;
using testing::refuse_full_path;
using testing::WalTestConnection;
using testing::WalTestSession;

constexpr int kRegion = 32768;

template <typename T>
std::string message_of(const Result<T>& result) {
  return result ? "<succeeded>" : result.error().message();
}

// take_error hands over the recorded error and clears it, so a check made with taken() also leaves
// the VFS ready for the next one. Whatever depends on the record, such as failed_only_reading(),
// has to be asked before.
std::string taken(RegisteredWalVfs& vfs) {
  std::optional<QuillmereRuntimeError> error = vfs.take_error();
  return error ? error->message() : "<nothing recorded>";
}

// A file opened through a VFS directly, closed and freed when dropped.
class OpenFile {
 public:
  // szOsFile tells how many bytes the VFS needs for its file object. They start as zeros, so
  // pMethods is null unless xOpen sets it. The extra NULs end the name for SQLite helpers that
  // look for URI parameters behind its terminator. path_ is a member because SQLite's contract
  // keeps the name valid until xClose.
  OpenFile(sqlite3_vfs* vfs, const std::string& path, int flags)
      : path_(path + std::string(4, '\0')),
        storage_(static_cast<std::size_t>(vfs->szOsFile), 0) {
    result_ = vfs->xOpen(vfs, path_.c_str(), file(), flags, &out_flags_);
  }
  ~OpenFile() {
    // SQLite's rule for xOpen: a non-null pMethods asks for xClose even if the open failed, and a
    // null one means there is nothing to close.
    if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
  }

  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }
  const sqlite3_io_methods* methods() { return file()->pMethods; }
  int result() const { return result_; }
  int out_flags() const { return out_flags_; }

 private:
  std::string path_;
  std::vector<std::uint8_t> storage_;
  int result_ = -1;
  int out_flags_ = 0;
};

// A session with one live connection, whose VFS and files the tests then call directly. session_
// is declared before connection_, so the connection is destroyed first. The VFS answers the thread
// that registered it, here the test's own; calls from another thread are refused.
class WalVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.bootstrap().has_value());
    auto connection = WalTestConnection::open(session_);
    ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
    connection_ = std::move(*connection);
    // This commit puts content in the shared WAL and maps the WAL index; tests below count on
    // both.
    ASSERT_TRUE(connection_->execute("CREATE TABLE t(x)"));
    vfs_ = sqlite3_vfs_find(connection_->vfs().name());
    ASSERT_NE(vfs_, nullptr);
    std::vector<char> resolved(static_cast<std::size_t>(vfs_->mxPathname) + 1, '\0');
    // The tests name managed files by the path SQLite would pass, which is the one xFullPathname
    // resolves. The buffer and the limit given both count the terminating NUL.
    ASSERT_EQ(vfs_->xFullPathname(vfs_, session_.path.c_str(), vfs_->mxPathname + 1, resolved.data()),
              SQLITE_OK);
    path_ = resolved.data();
  }

  // Borrowed from SQLite: the connection owns the file object, and the pointer is good only until
  // that connection closes.
  sqlite3_file* main_file() {
    sqlite3_file* main = nullptr;
    EXPECT_EQ(sqlite3_file_control(connection_->connection().handle(), "main",
                                   SQLITE_FCNTL_FILE_POINTER, &main),
              SQLITE_OK);
    return main;
  }
  sqlite3_file* wal_file() {
    sqlite3_file* wal = nullptr;
    EXPECT_EQ(sqlite3_file_control(connection_->connection().handle(), "main",
                                   SQLITE_FCNTL_JOURNAL_POINTER, &wal),
              SQLITE_OK);
    return wal;
  }
  RegisteredWalVfs& vfs() { return connection_->vfs(); }
  WalCapture& capture() { return connection_->capture(); }

  // A further VFS of the same session, registered on this thread.
  Result<RegisteredWalVfs> register_another() {
    // The capture joins the session's database and counts as an attached connection until it is
    // released. The coordinator passed on is the one the live connection uses, so files opened
    // through this VFS share the WAL index with the live ones.
    auto capture = WalCapture::with_shared_branch(session_.access(), true, session_.database);
    if (!capture) return std::unexpected(std::move(capture).error());
    return RegisteredWalVfs::register_shared(std::move(*capture), session_.path, session_.coordinator);
  }

  WalTestSession session_;
  std::unique_ptr<WalTestConnection> connection_;
  sqlite3_vfs* vfs_ = nullptr;
  std::string path_;
};

// ---- Registration ----------------------------------------------------------------------------------

TEST_F(WalVfsTest, RegistrationsGetSuccessiveGeneratedNamesAndNeverBecomeTheDefault) {
  auto first = register_another();
  auto second = register_another();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  const std::string prefix = "quillmere_runtime-wal-";
  const std::string a = first->name();
  const std::string b = second->name();
  ASSERT_TRUE(a.starts_with(prefix) && b.starts_with(prefix));
  // The fixture has already registered a VFS, so the test compares the two names with each other
  // and not with a fixed number.
  EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
  EXPECT_NE(sqlite3_vfs_find(nullptr), sqlite3_vfs_find(a.c_str()));

  ASSERT_TRUE(first->close().has_value());
  EXPECT_EQ(sqlite3_vfs_find(a.c_str()), nullptr);
  EXPECT_TRUE(first->capture().closed());
  EXPECT_TRUE(first->close().has_value());
}

TEST_F(WalVfsTest, DatabaseNameWithNulIsRefusedAndTheCaptureReleased) {
  auto capture = WalCapture::with_shared_branch(session_.access(), true, session_.database);
  ASSERT_TRUE(capture.has_value());
  const std::uint64_t attached =
      session_.database->read([](const WalDatabaseState& s) { return s.attached_connections; });
  // The length 3 is given because a plain literal would end at the NUL and pass as the name "a".
  auto refused = RegisteredWalVfs::register_shared(std::move(*capture), std::string("a\0b", 3),
                                                   session_.coordinator);
  EXPECT_EQ(message_of(refused), "SQLite database name contains an embedded NUL byte");
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  // The count was read with the new capture already in it. The refused registration had taken
  // ownership of that capture, so dropping it brings the count down by one.
  EXPECT_EQ(session_.database->read([](const WalDatabaseState& s) { return s.attached_connections; }),
            attached - 1);
}

TEST_F(WalVfsTest, DefectiveDefaultVfsIsRefused) {
  struct Case {
    std::function<void(sqlite3_vfs&)> defect;
    std::string message;
  };
  // Each entry spoils one field of the default VFS: a file size of 0, a negative path limit, a
  // path limit at the top of int, and a path resolver that refuses. Code 14 is SQLITE_CANTOPEN.
  const Case cases[] = {
      {[](sqlite3_vfs& v) { v.szOsFile = 0; }, "default SQLite VFS has an invalid file size"},
      {[](sqlite3_vfs& v) { v.mxPathname = -1; }, "default SQLite VFS has an invalid path limit"},
      {[](sqlite3_vfs& v) { v.mxPathname = INT_MAX; }, "default SQLite VFS path limit is too large"},
      {[](sqlite3_vfs& v) { v.xFullPathname = refuse_full_path; },
       "resolve managed database path failed with SQLite code 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto capture = WalCapture::with_shared_branch(session_.access(), true, session_.database);
    ASSERT_TRUE(capture.has_value());
    // Put in place after the capture was made, so that the registration is what meets the defect,
    // and scoped to one case.
    DefectiveDefaultVfs defective(c.defect);
    auto refused =
        RegisteredWalVfs::register_shared(std::move(*capture), session_.path, session_.coordinator);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), QuillmereRuntimeError(ErrorKind::InternalFailure, c.message));
  }
}

// ---- Opening, deleting, existence -------------------------------------------------------------------

TEST_F(WalVfsTest, MainJournalIsRefusedUnderTheWalProfile) {
  OpenFile journal(vfs_, path_ + "-journal",
                   SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_EQ(journal.result(), SQLITE_IOERR);
  EXPECT_EQ(journal.methods(), nullptr);
  EXPECT_EQ(taken(vfs()), "rollback journal opened under the WAL capture profile");
  EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
}

TEST_F(WalVfsTest, ExactRevisionMainDatabaseOpensReadOnly) {
  auto capture = WalCapture::with_shared_branch(session_.access(), true, session_.database);
  ASSERT_TRUE(capture.has_value());
  (*capture)->set_exact_revision(true);
  auto pinned =
      RegisteredWalVfs::register_shared(std::move(*capture), session_.path, session_.coordinator);
  ASSERT_TRUE(pinned.has_value());
  // The caller asks for read-write and create, as SQLite does for an ordinary open; the pinned
  // capture decides otherwise.
  OpenFile main(sqlite3_vfs_find(pinned->name()), path_,
                SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(main.result(), SQLITE_OK);
  // Mask 7 covers READONLY (1), READWRITE (2) and CREATE (4), so equality also rules out the other
  // two.
  EXPECT_EQ(main.out_flags() & 7, SQLITE_OPEN_READONLY);
}

TEST_F(WalVfsTest, OtherFilesGoToTheDefaultVfsUnchanged) {
  const std::string scratch = session_.directory.file("scratch-journal");
  {
    OpenFile temp(vfs_, scratch,
                  SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_EQ(temp.result(), SQLITE_OK);
    const std::string text = "statement journal bytes";
    ASSERT_EQ(temp.methods()->xWrite(temp.file(), text.data(), static_cast<int>(text.size()), 0),
              SQLITE_OK);
    sqlite3_int64 size = 0;
    ASSERT_EQ(temp.methods()->xFileSize(temp.file(), &size), SQLITE_OK);
    EXPECT_EQ(size, static_cast<sqlite3_int64>(text.size()));
    // The size on disk shows that the bytes went to a real file and not into the capture.
    EXPECT_EQ(std::filesystem::file_size(scratch), text.size());
  }
  int exists = -1;
  ASSERT_EQ(vfs_->xAccess(vfs_, scratch.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(vfs_->xDelete(vfs_, scratch.c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_EQ(taken(vfs()), "<nothing recorded>");
}

TEST_F(WalVfsTest, ManagedNamesAnswerExistenceFromSharedMemoryState) {
  // The answer starts at -1, so one the VFS failed to write cannot pass for 0 or 1.
  const auto exists = [&](const std::string& name) {
    int out = -1;
    EXPECT_EQ(vfs_->xAccess(vfs_, name.c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
    return out;
  };
  EXPECT_EQ(exists(path_), 1);
  EXPECT_EQ(exists(path_ + "-wal"), 1);  // the CREATE TABLE of the fixture is in the shared WAL
  EXPECT_EQ(exists(path_ + "-shm"), 1);

  auto checkpointed = connection_->checkpoint();
  ASSERT_TRUE(checkpointed.has_value()) << checkpointed.error().debug_string();
  // The checkpoint left the shared WAL empty, and an empty WAL counts as absent.
  EXPECT_EQ(exists(path_ + "-wal"), 0);

  // Whichever connection writes the shared WAL, every VFS of the session sees it.
  std::thread other([&] {
    // The connection is opened, used and dropped on this thread because its VFS answers only the
    // thread that registered it. A failing ASSERT_TRUE leaves just the lambda, so the check after
    // join still runs.
    auto writer = WalTestConnection::open(session_);
    ASSERT_TRUE(writer.has_value());
    EXPECT_TRUE((*writer)->execute("INSERT INTO t VALUES (1)"));
  });
  other.join();
  EXPECT_EQ(exists(path_ + "-wal"), 1);

}

TEST_F(WalVfsTest, PoisonedCoordinatorCannotAnswerForTheShmName) {
  // Closed while the coordinator still works; a close after the poisoning reports it, as the one
  // at the end of this test shows.
  ASSERT_TRUE(connection_->close().has_value());
  auto other = register_another();
  ASSERT_TRUE(other.has_value());
  sqlite3_vfs* vfs = sqlite3_vfs_find(other->name());
  try {
    auto state = session_.coordinator->state();
    throw std::runtime_error("fail while holding the WAL index");
  } catch (const std::runtime_error&) {
  }
  int out = -1;
  EXPECT_EQ(vfs->xAccess(vfs, (path_ + "-shm").c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_IOERR);
  EXPECT_EQ(taken(*other), "WAL-index coordinator was poisoned");
  // The close reports the poisoning but still goes through with closing the capture.
  EXPECT_EQ(message_of(other->close()), "WAL-index coordinator was poisoned");
  EXPECT_TRUE(other->capture().closed());
}

TEST_F(WalVfsTest, DeletingManagedFiles) {
  EXPECT_EQ(vfs_->xDelete(vfs_, path_.c_str(), 0), SQLITE_IOERR);
  EXPECT_EQ(taken(vfs()), "SQLite attempted to delete the managed main database");
  EXPECT_TRUE(std::filesystem::exists(path_));

  // With WAL contents, deleting "-wal" outside a bracket is refused and the placeholder stays.
  const std::string wal_path = path_ + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal_path));
  EXPECT_EQ(vfs_->xDelete(vfs_, wal_path.c_str(), 0), SQLITE_IOERR);
  // The delete reaches the capture, which refuses it like other traffic without a begin().
  EXPECT_EQ(taken(vfs()), "SQLite file traffic occurred outside a transaction");
  EXPECT_TRUE(std::filesystem::exists(wal_path));

  // With an empty shared WAL the capture is not asked and the placeholder goes.
  ASSERT_TRUE(connection_->checkpoint().has_value());
  EXPECT_EQ(vfs_->xDelete(vfs_, wal_path.c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(std::filesystem::exists(wal_path));
  EXPECT_EQ(taken(vfs()), "<nothing recorded>");
}

// ---- io methods ------------------------------------------------------------------------------------

TEST_F(WalVfsTest, ReadArgumentsAndReadFailuresAreClassified) {
  sqlite3_file* main = main_file();
  const sqlite3_io_methods* methods = main->pMethods;
  EXPECT_EQ(methods->xRead(main, nullptr, 0, 0), SQLITE_OK);
  EXPECT_FALSE(vfs().take_error().has_value());

  // A length of 0 needs no buffer, but ten bytes into a null one is an invalid request. It does
  // not count as a reading failure, which is kept for reads the capture could not serve.
  EXPECT_EQ(methods->xRead(main, nullptr, 10, 0), SQLITE_IOERR);
  EXPECT_FALSE(vfs().failed_only_reading());
  EXPECT_EQ(taken(vfs()), "SQLite issued an invalid file read");

  // A failed read of the capture, inside a bracket: only reading failed, and the bracket is doomed.
  // The checkpoint gives the main file's first page bytes no read has seen yet, so the read below
  // must reach the branch.
  ASSERT_TRUE(connection_->checkpoint().has_value());
  // Traffic on the managed files needs an open bracket, so one is opened by hand before the
  // members are called.
  ASSERT_TRUE(capture().begin().has_value());
  session_.branch->fail_next(BranchOperation::ReadManifestPiece,
                             QuillmereRuntimeError(ErrorKind::Unavailable, "piece is remote"));
  // Two failures are queued, one for each of the two reads below. The record keeps the first, so
  // "piece is remote" is what comes out and the second text is not seen.
  session_.branch->fail_next(BranchOperation::ReadManifestPiece,
                             QuillmereRuntimeError(ErrorKind::Unavailable, "second failure"));
  std::vector<char> page(kDatabasePageBytes);
  EXPECT_EQ(methods->xRead(main, page.data(), static_cast<int>(page.size()), 0), SQLITE_IOERR);
  EXPECT_EQ(methods->xRead(main, page.data(), static_cast<int>(page.size()), 0), SQLITE_IOERR);
  EXPECT_TRUE(vfs().failed_only_reading());
  EXPECT_TRUE(vfs().rollback_only());
  EXPECT_EQ(taken(vfs()), "piece is remote");
  EXPECT_FALSE(vfs().failed_only_reading());

  // A refused write is no reading failure.
  const std::vector<char> bytes(8, 1);
  // A doomed bracket still accepts the write; it is the missing bracket after end(false) that
  // makes the same write fail.
  EXPECT_EQ(wal_file()->pMethods->xWrite(wal_file(), bytes.data(), 8, 0), SQLITE_OK);
  ASSERT_TRUE(capture().end(false).has_value());
  EXPECT_EQ(wal_file()->pMethods->xWrite(wal_file(), bytes.data(), 8, 0), SQLITE_IOERR);
  EXPECT_FALSE(vfs().failed_only_reading());
  EXPECT_EQ(taken(vfs()), "SQLite file traffic occurred outside a transaction");
}

TEST_F(WalVfsTest, FailureAfterTheCaptureClosedChangesNoCaptureFlag) {
  auto other = register_another();
  ASSERT_TRUE(other.has_value());
  sqlite3_vfs* vfs = sqlite3_vfs_find(other->name());
  // Declared after the VFS registration, so the file is closed before the VFS it belongs to goes
  // away.
  OpenFile main(vfs, path_, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_EQ(main.result(), SQLITE_OK);
  ASSERT_TRUE(other->capture().close().has_value());
  std::vector<char> page(100);
  EXPECT_EQ(main.methods()->xRead(main.file(), page.data(), 100, 0), SQLITE_IOERR);
  EXPECT_EQ(taken(*other), "WAL capture is closed");
  // A failed read inside a bracket makes the capture rollback-only; a closed capture has nothing
  // left to doom.
  EXPECT_FALSE(other->capture().status().rollback_only);
}

TEST_F(WalVfsTest, ManagedFilesReportSizesSectorsAndPowersafeOverwrite) {
  sqlite3_file* main = main_file();
  sqlite3_file* wal = wal_file();
  EXPECT_EQ(main->pMethods->xSectorSize(main), 4096);
  EXPECT_EQ(wal->pMethods->xSectorSize(wal), 4096);
  EXPECT_EQ(main->pMethods->xDeviceCharacteristics(main), SQLITE_IOCAP_POWERSAFE_OVERWRITE);
  EXPECT_EQ(wal->pMethods->xDeviceCharacteristics(wal), SQLITE_IOCAP_POWERSAFE_OVERWRITE);

  // The null output pointer is answered with an error code but leaves no record.
  EXPECT_EQ(main->pMethods->xFileSize(main, nullptr), SQLITE_IOERR);
  EXPECT_FALSE(vfs().take_error().has_value());
  sqlite3_int64 size = -1;
  ASSERT_EQ(wal->pMethods->xFileSize(wal, &size), SQLITE_OK);
  EXPECT_EQ(static_cast<std::uint64_t>(size), capture().status().wal_bytes);
  ASSERT_EQ(main->pMethods->xFileSize(main, &size), SQLITE_OK);
  EXPECT_EQ(static_cast<std::uint64_t>(size), capture().main_file_size().value());
}

TEST_F(WalVfsTest, MainFileSyncBelongsToCheckpoints) {
  sqlite3_file* main = main_file();
  ASSERT_TRUE(capture().begin().has_value());
  // An ordinary bracket may not sync the main file. The kind given to begin_kind makes the
  // difference, as the same call succeeds below.
  EXPECT_EQ(main->pMethods->xSync(main, SQLITE_SYNC_FULL), SQLITE_IOERR);
  EXPECT_EQ(taken(vfs()), "main-file checkpoint traffic requires a checkpoint bracket");
  ASSERT_TRUE(capture().end(false).has_value());

  ASSERT_TRUE(capture().begin_kind(WalBracketKind::Checkpoint).has_value());
  const std::uint64_t before = capture().checkpoint_syncs();
  EXPECT_EQ(main->pMethods->xSync(main, SQLITE_SYNC_FULL), SQLITE_OK);
  EXPECT_EQ(capture().checkpoint_syncs(), before + 1);
  ASSERT_TRUE(capture().end(true).has_value());
}

TEST_F(WalVfsTest, CallsFromAForeignThreadAreRefusedWithoutRecording) {
  sqlite3_file* main = main_file();
  ASSERT_TRUE(connection_->execute("BEGIN"));
  // BEGIN alone takes no snapshot; the SELECT starts the read transaction, so there is a live
  // transaction that the foreign calls could wrongly doom.
  ASSERT_TRUE(connection_->execute("SELECT * FROM t"));
  struct Results {
    int read = -1, write = -1, size = -1, sync = -1, sector = -1, characteristics = -1, lock = -1;
    int map = -1, access = -1, open = -1, remove = -1, close = -1;
  } results;
  std::thread foreign([&] {
    const sqlite3_io_methods* methods = main->pMethods;
    std::vector<char> page(kDatabasePageBytes);
    results.read = methods->xRead(main, page.data(), 100, 0);
    results.write = methods->xWrite(main, page.data(), 100, 0);
    sqlite3_int64 size = 0;
    results.size = methods->xFileSize(main, &size);
    results.sync = methods->xSync(main, SQLITE_SYNC_NORMAL);
    results.sector = methods->xSectorSize(main);
    results.characteristics = methods->xDeviceCharacteristics(main);
    results.lock = methods->xShmLock(main, 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    void volatile* region = nullptr;
    results.map = methods->xShmMap(main, 0, kRegion, 1, &region);
    methods->xShmBarrier(main);
    int exists = 0;
    results.access = vfs_->xAccess(vfs_, path_.c_str(), SQLITE_ACCESS_EXISTS, &exists);
    OpenFile opened(vfs_, path_, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE);
    results.open = opened.result();
    results.remove = vfs_->xDelete(vfs_, path_.c_str(), 0);
    // The refused close leaves the file open, and the connection goes on using it for the COMMIT
    // below.
    results.close = methods->xClose(main);
  });
  foreign.join();
  for (int answer : {results.read, results.write, results.size, results.sync, results.lock,
                     results.map, results.access, results.open, results.remove, results.close}) {
    EXPECT_EQ(answer, SQLITE_IOERR);
  }
  // These two members return a size and a set of flags, not a result code, so a refusal shows as
  // 0.
  EXPECT_EQ(results.sector, 0);
  EXPECT_EQ(results.characteristics, 0);
  EXPECT_FALSE(vfs().take_error().has_value());
  EXPECT_FALSE(vfs().rollback_only());
  ASSERT_TRUE(connection_->execute("COMMIT"));
}

// ---- WAL index ------------------------------------------------------------------------------------

TEST_F(WalVfsTest, WalIndexRequestsOnOtherFilesAndMalformedRequests) {
  sqlite3_file* main = main_file();
  sqlite3_file* wal = wal_file();
  void volatile* region = nullptr;
  // Shared-memory calls belong to the main database file; the WAL file takes no part in the index.
  EXPECT_EQ(wal->pMethods->xShmMap(wal, 0, kRegion, 1, &region), SQLITE_IOERR);
  EXPECT_EQ(wal->pMethods->xShmLock(wal, 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  EXPECT_EQ(wal->pMethods->xShmUnmap(wal, 0), SQLITE_IOERR);
  // A negative offset, a zero count and a missing output pointer are turned away with an error
  // code alone, so nothing is recorded.
  EXPECT_EQ(main->pMethods->xShmLock(main, -1, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  EXPECT_EQ(main->pMethods->xShmLock(main, 0, 0, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  EXPECT_EQ(main->pMethods->xShmMap(main, 0, kRegion, 0, nullptr), SQLITE_IOERR);
  EXPECT_FALSE(vfs().take_error().has_value());

  // Offset and count look plausible one by one, but slots 6, 7 and 8 go past the last slot, 7.
  // This refusal carries the coordinator's message, and it is recorded.
  EXPECT_EQ(main->pMethods->xShmLock(main, 6, 3, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED), SQLITE_IOERR);
  EXPECT_EQ(taken(vfs()), "SQLite requested an invalid WAL-index lock");
  EXPECT_EQ(main->pMethods->xShmMap(main, 0, kRegion / 2, 0, &region), SQLITE_IOERR);
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(taken(vfs()), "SQLite changed the WAL-index region size");
}

TEST_F(WalVfsTest, ConnectionsShareRegionsAndContendForLockSlots) {
  auto other = register_another();
  ASSERT_TRUE(other.has_value());
  sqlite3_vfs* other_vfs = sqlite3_vfs_find(other->name());
  const int open_flags = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // Held by pointer so that the test can close this file while the others stay open.
  auto first = std::make_unique<OpenFile>(other_vfs, path_, open_flags);
  // Both files go through one VFS, which shows that a lock belongs to an open file and not to a
  // registration.
  OpenFile second(other_vfs, path_, open_flags);
  ASSERT_EQ(first->result(), SQLITE_OK);
  ASSERT_EQ(second.result(), SQLITE_OK);

  void volatile* mine = nullptr;
  void volatile* theirs = nullptr;
  sqlite3_file* live = main_file();
  // Extend is 0, so a region comes back only because the live connection has already created it.
  ASSERT_EQ(live->pMethods->xShmMap(live, 0, kRegion, 0, &mine), SQLITE_OK);
  ASSERT_EQ(first->methods()->xShmMap(first->file(), 0, kRegion, 0, &theirs), SQLITE_OK);
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(mine, theirs);

  // A competing exclusive lock is turned away busy until its holder's file closes.
  const int exclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
  ASSERT_EQ(first->methods()->xShmLock(first->file(), 5, 1, exclusive), SQLITE_OK);
  // Busy is an ordinary answer and not an error: nothing is recorded, as take_error() shows below.
  EXPECT_EQ(second.methods()->xShmLock(second.file(), 5, 1, exclusive), SQLITE_BUSY);
  EXPECT_EQ(second.methods()->xShmLock(second.file(), 5, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED),
            SQLITE_BUSY);
  first.reset();
  // Closing the first file released slot 5, although no unlock was sent for it.
  EXPECT_EQ(second.methods()->xShmLock(second.file(), 5, 1, exclusive), SQLITE_OK);
  EXPECT_EQ(second.methods()->xShmLock(second.file(), 5, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE),
            SQLITE_OK);
  EXPECT_FALSE(other->take_error().has_value());
  second.methods()->xShmBarrier(second.file());
}

TEST_F(WalVfsTest, RegionsGoWithTheSessionsLastAttachedFile) {
  // The fixture's connection is the only participant; closing SQLite detaches it.
  ASSERT_TRUE(session_.coordinator->has_regions().value());
  // Only the SQLite handle is closed here, not the VFS through connection_->close(), so it is the
  // closing of the main file that detaches from the coordinator.
  ASSERT_TRUE(connection_->connection().close().has_value());
  EXPECT_FALSE(session_.coordinator->has_regions().value());
  EXPECT_TRUE(session_.coordinator->state().value()->attached_files.empty());
}

}  // namespace
}  // namespace quillmere::wal_vfs_test
