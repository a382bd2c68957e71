// Connection states on a real branch, for tests: `StateSession` holds what a session shares with
// its connections (the database owner over the real `LocalBranch` on the directory store in a
// temporary directory, the WAL state and WAL index, the materialization lock, the initialization
// observation flag) and hands out the options of a new connection; `StateOwner` runs one
// `SqliteSessionState` on a connection-owner thread of its own, as the connection handle does,
// and lets a test run jobs on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database_owner.hpp"
#include "owner.hpp"
#include "owner_session_state.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::testing {

// The database owner of the branch of the client "state-test" stored under `store` (a directory
// local storage), as every session of these tests starts it.
Result<StartedDatabaseOwner> start_state_test_owner(SqliteEngineProfile profile,
                                                    const std::filesystem::path& store,
                                                    const std::string& database);

// For a crash test's child, which must leave no temporary directory behind: the database owner of
// the WAL branch under `store` and the options of a WAL connection on it, attaching lazily when
// `lazy_attach`. Throws when the owner cannot start.
struct ChildWalSession {
  StartedDatabaseOwner started;
  SharedConnectionOptions options;
};
ChildWalSession start_child_wal_session(const std::filesystem::path& store,
                                        const std::string& database, bool lazy_attach);

class StateSession {
 public:
  // A fresh branch, or the one stored under `store` (a directory local storage). Throws when the
  // database owner cannot start.
  explicit StateSession(SqliteEngineProfile profile,
                        std::optional<std::filesystem::path> store = std::nullopt);
  // Closes the database owner; every connection must be closed first.
  ~StateSession();

  // A writable connection of the session that attaches at its owner's start. The session's branch
  // belongs to the client "state-test".
  SharedConnectionOptions options() const;
  // Closes the database owner and starts it again on what the directory holds, with a fresh WAL
  // state and WAL index, as a new session would.
  void reopen();

  // The branch's local commits not yet published.
  std::uint64_t pending_commits() const;
  std::uint64_t page_count() const;
  // The branch's pages, in order: the database file they make.
  std::vector<std::uint8_t> image() const;
  // The first column of `sql`'s rows over the branch's pages written out as a database file.
  std::vector<std::string> query_image(const std::string& sql) const;

  // The job's result on the database owner; a refusal fails the test.
  template <typename Job>
  OwnerJobValue<Job, LocalBranch> on_branch(Job job) const {
    auto reply = owner_->client.call(std::move(job));
    if (!reply) {
      ADD_FAILURE() << reply.error().debug_string();
      return {};
    }
    return std::move(*reply);
  }

  bool initialization_pending() const;

  SqliteEngineProfile profile;
  TempDirectory directory;
  std::filesystem::path store;
  std::string path;
  std::shared_ptr<WalDatabase> wal_database;
  std::shared_ptr<WalIndexCoordinator> wal_index;
  std::shared_ptr<SqliteMaterializationLock> materialization_lock =
      std::make_shared<SqliteMaterializationLock>();
  std::shared_ptr<InitializationObservation> initialization_observation =
      std::make_shared<InitializationObservation>();

 private:
  void start();

  std::optional<DatabaseOwner> owner_;
};

class StateOwner {
 public:
  // Starts the owner thread, builds the state there and, unless the options defer it, attaches;
  // a failed attachment is the start's failure and leaves no thread.
  static Result<StateOwner> start(SharedConnectionOptions options);
  // `start`, failing the test (and returning none) when it fails.
  static std::optional<StateOwner> must_start(SharedConnectionOptions options);

  StateOwner(StateOwner&&) noexcept = default;
  StateOwner& operator=(StateOwner&&) = delete;
  // Shuts the owner down with the state's close, failing the test when the close fails.
  ~StateOwner();

  // Runs `job` on the state, on the owner thread, and returns its result.
  template <typename Job>
  auto run(Job job) -> decltype(job(std::declval<SqliteSessionState&>())) {
    return client_.call(OwnerLane::Foreground, std::move(job));
  }
  // Returns once every maintenance job queued so far (a soft checkpoint, say) has run.
  void drain();
  // One statement; fails the test when it fails.
  SqliteRows must(std::string sql, SqliteBindings bindings = SqliteBindings::positional());
  Result<SqliteRows> execute(std::string sql,
                             SqliteBindings bindings = SqliteBindings::positional());

  // Shuts the owner down with the state's close as its final job; its result.
  Status close();
  // Shuts the owner down without a final job: the state is only dropped.
  Status abandon();

 private:
  StateOwner(SpawnedOwner<SqliteSessionState> spawned)
      : loop_(std::move(spawned.loop)), client_(std::move(spawned.client)) {}

  std::optional<OwnerLoop<SqliteSessionState>> loop_;
  OwnerClient<SqliteSessionState> client_;
  bool closed_ = false;
};

// The capture VFSes SQLite lists right now.
std::vector<std::string> registered_capture_vfs_names();

}  // namespace quillmere::testing
