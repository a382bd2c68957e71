// One write-ahead-log session for tests, built the way a session builds it: a branch of the
// "wal-exclusive-v1" profile (the double, or the real branch on the directory store) reached
// through a database-owner thread, one `WalDatabase` and one
// `WalIndexCoordinator` shared by every connection, the database file in a fresh temporary
// directory, and the shared-WAL bootstrap that turns an empty branch into a WAL-mode database.
//
// `WalTestConnection` is one connection of the session: a `WalCapture`, its registered VFS and the
// SQLite connection opened on it, all belonging to the thread that opened it. Its statements run
// under captured execution, its checkpoints inside a checkpoint bracket, and closing it closes
// SQLite before the VFS.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_test_db.hpp"
#include "branch_double.hpp"
#include "branch_under_test.hpp"
#include "wal_capture.hpp"
#include "wal_index.hpp"
#include "wal_vfs.hpp"

namespace quillmere::testing {

struct WalTestSession {
  explicit WalTestSession(BranchKind kind = BranchKind::Double);

  // Access to the branch through the session's owner thread.
  std::unique_ptr<BranchAccess> access() const;
  // The shared-WAL bootstrap: a rollback capture and its VFS configure the first connection for
  // WAL inside one bracket, then both are closed.
  Status bootstrap();
  // The first column of `sql`'s rows, as text, over the branch's pages alone written out as an
  // ordinary database file and opened with SQLite's default VFS. Fails the test when the file
  // cannot be written, opened or queried.
  std::vector<std::string> query_branch_image(const std::string& sql) const;
  // The branch's local commits, oldest first.
  std::vector<LocalCommit> commits() const { return under_test->commits(); }

  TempDirectory directory;
  std::string path;
  // The double, with its controls; null on a session over the real branch.
  std::shared_ptr<TestLocalBranch> branch;
  std::shared_ptr<TestOwnerThread> owner = std::make_shared<TestOwnerThread>();
  std::unique_ptr<BranchUnderTest> under_test;
  std::shared_ptr<WalDatabase> database = std::make_shared<WalDatabase>();
  std::shared_ptr<WalIndexCoordinator> coordinator = std::make_shared<WalIndexCoordinator>();
};

class WalTestConnection {
 public:
  struct Options {
    bool validate_checksums = true;
    bool exact_revision = false;
    std::uint32_t busy_timeout_ms = 10000;
  };

  static Result<std::unique_ptr<WalTestConnection>> open(WalTestSession& session);
  static Result<std::unique_ptr<WalTestConnection>> open(WalTestSession& session, Options options);
  // Closes, failing the test on an error.
  ~WalTestConnection();

  Result<SqliteRows> execute(std::string_view sql,
                             const SqliteBindings& bindings = SqliteBindings::positional());
  Status rollback();
  // A TRUNCATE checkpoint inside a checkpoint bracket.
  Result<WalCheckpointFrames> checkpoint();
  // SQLite first, then the VFS (and with it the capture).
  Status close();

  RegisteredWalVfs& vfs() { return vfs_; }
  WalCapture& capture() { return vfs_.capture(); }
  SqliteConnection& connection() { return connection_; }

 private:
  WalTestConnection(RegisteredWalVfs vfs, SqliteConnection connection)
      : vfs_(std::move(vfs)), connection_(std::move(connection)) {}

  RegisteredWalVfs vfs_;
  SqliteConnection connection_;
  bool closed_ = false;
};

// A thread that owns one connection of the session, as a connection owner does: the connection is
// opened, used and closed only there. `run` hands it a job and blocks until the job has finished.
class WalConnectionThread {
 public:
  explicit WalConnectionThread(WalTestSession& session,
                               WalTestConnection::Options options = WalTestConnection::Options{});
  // Closes the connection on its thread (failing the test on an error) and joins the thread.
  ~WalConnectionThread();

  // Whether the connection opened; the open's error otherwise.
  Status opened();

  template <typename Job>
  auto run(Job job) -> decltype(job(std::declval<WalTestConnection&>())) {
    using Reply = decltype(job(std::declval<WalTestConnection&>()));
    auto task = std::make_shared<std::packaged_task<Reply()>>(
        [this, job = std::move(job)]() mutable { return job(*connection_); });
    std::future<Reply> reply = task->get_future();
    thread_.submit([task] { (*task)(); });
    return reply.get();
  }

  // Shorthand for a statement that must succeed; fails the test and returns no rows otherwise.
  SqliteRows must(std::string sql, SqliteBindings bindings = SqliteBindings::positional());

 private:
  TestOwnerThread thread_;
  std::unique_ptr<WalTestConnection> connection_;
  std::optional<QuillmereRuntimeError> open_error_;
};

// The integer in the first column of each row.
std::vector<std::int64_t> integers(const SqliteRows& rows);

}  // namespace quillmere::testing
