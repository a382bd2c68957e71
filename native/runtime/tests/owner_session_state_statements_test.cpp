// Statements and batch transactions on a connection's state, in both profiles, against a real
// branch: what commits becomes a local commit that survives closing and reopening the branch, and
// what fails commits nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "owner_session_state.hpp"
#include "session_state_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere {
namespace {

using testing::integers;
using testing::StateOwner;
using testing::StateSession;

SqliteBindings one(std::int64_t value) {
  return SqliteBindings::positional({SqliteValue::integer(value)});
}

class SessionStateStatements : public ::testing::TestWithParam<SqliteEngineProfile> {};

Result<SqliteRows> transact(StateOwner& owner, std::vector<StatementCall> calls,
                            TransactionMode mode) {
  return owner.run([calls = std::move(calls), mode](SqliteSessionState& state) {
    return state.transact(calls, mode);
  });
}

TEST_P(SessionStateStatements, CommittedStatementsBecomeLocalCommitsThatSurviveAReopen) {
  StateSession session(GetParam());
  {
    auto owner = StateOwner::must_start(session.options());
    ASSERT_TRUE(owner);
    std::uint64_t commits = session.pending_commits();

    owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
    EXPECT_EQ(session.pending_commits(), ++commits);
    owner->must("INSERT INTO t VALUES (?)", one(1));
    EXPECT_EQ(session.pending_commits(), ++commits);

    owner->must("BEGIN");
    owner->must("INSERT INTO t VALUES (?)", one(2));
    owner->must("INSERT INTO t VALUES (?)", one(3));
    EXPECT_EQ(session.pending_commits(), commits);  // nothing before COMMIT
    owner->must("COMMIT");
    EXPECT_EQ(session.pending_commits(), ++commits);

    std::int64_t next = 4;
    for (const TransactionMode mode :
         {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
      SCOPED_TRACE(static_cast<int>(mode));
      auto rows = transact(*owner,
                           {{"INSERT INTO t VALUES (?)", one(next)},
                            {"INSERT INTO t VALUES (?)", one(next + 1)},
                            {"SELECT count(*) FROM t", SqliteBindings::positional()}},
                           mode);
      ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
      EXPECT_EQ(integers(*rows), std::vector<std::int64_t>{next + 1});
      EXPECT_EQ(session.pending_commits(), ++commits);
      next += 2;
    }
    ASSERT_TRUE(owner->close());
  }

  session.reopen();
  EXPECT_EQ(session.query_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto reopened = StateOwner::must_start(session.options());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(integers(reopened->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_P(SessionStateStatements, AFailedBatchRollsBackAndCommitsNothing) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  owner->must("INSERT INTO t VALUES (1)");
  const std::uint64_t commits = session.pending_commits();

  auto failed = transact(*owner,
                         {{"INSERT INTO t VALUES (2)", SqliteBindings::positional()},
                          {"INSERT INTO t VALUES (1)", SqliteBindings::positional()}},
                         TransactionMode::Immediate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(session.pending_commits(), commits);
  EXPECT_TRUE(owner->run([](SqliteSessionState& state) { return state.require_quiescent(); }));
  EXPECT_EQ(integers(owner->must("SELECT x FROM t")), std::vector<std::int64_t>{1});

  // A failed statement inside an open transaction leaves it open and usable.
  owner->must("BEGIN");
  EXPECT_FALSE(owner->execute("INSERT INTO t VALUES (1)").has_value());
  owner->must("INSERT INTO t VALUES (5)");
  owner->must("COMMIT");
  EXPECT_EQ(session.pending_commits(), commits + 1);
  EXPECT_EQ(integers(owner->must("SELECT x FROM t ORDER BY x")), (std::vector<std::int64_t>{1, 5}));
}

TEST_P(SessionStateStatements, AStatementAttachesALazyConnection) {
  StateSession session(GetParam());
  SharedConnectionOptions options = session.options();
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  auto pending = owner->run([](SqliteSessionState& state) -> Result<bool> {
    return std::holds_alternative<AttachmentPending>(state.attachment());
  });
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(*pending);
  auto rows = transact(*owner, {{"SELECT 41 + 1", SqliteBindings::positional()}},
                       TransactionMode::Deferred);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(integers(*rows), std::vector<std::int64_t>{42});
  EXPECT_TRUE(owner->run([](SqliteSessionState& state) -> Result<bool> { return state.attached(); })
                  .value_or(false));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionStateStatements,
                         ::testing::Values(SqliteEngineProfile::WalExclusiveV1,
                                           SqliteEngineProfile::RollbackV1),
                         [](const ::testing::TestParamInfo<SqliteEngineProfile>& info) {
                           return info.param == SqliteEngineProfile::WalExclusiveV1
                                      ? std::string("Wal")
                                      : std::string("Rollback");
                         });

}  // namespace
}  // namespace quillmere
