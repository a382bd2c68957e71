// The session's default connection over a host local store whose callbacks a test scripts: opens
// that fail for a while or for good, and callbacks that call back into the interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "export_calls.hpp"
#include "quillmere_runtime.h"
#include "session_handles.hpp"
#include "test_host.h"

namespace quillmere::default_connection_test {
namespace {

using testing::call;
using testing::contract_report;
using testing::HostOpenOptions;
using testing::HostReport;
using testing::kOk;
using testing::must_execute;
using testing::Via;

// Ties a TestHost to a scope: test_host_init fills it in on construction and test_host_free
// releases it on destruction. A session opened over the host has to be ended before this object
// goes out of scope.
struct Host {
  Host() { test_host_init(&host); }
  ~Host() { test_host_free(&host); }
  TestHost host;
};

// The handle starts at 0 and a failed open is recorded with EXPECT, so the helper still returns
// and the test carries on with whatever the handle holds.
std::uint64_t open_with_local(const HostOpenOptions& options, LocalAdapterV1* table) {
  std::uint64_t handle = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_with_local_v1(&options.record, table, &handle,
                                                                  e);
            }),
            kOk);
  return handle;
}

// The host's next callback fails with `status`; `message` must outlive the callback.
void script_failure(TestHost& host, std::uint32_t status, std::string_view message) {
  // Assigning a fresh script first drops settings left from an earlier one, so nothing but the
  // fields below differs from the defaults.
  host.script = TestHostScript{};
  host.script.armed = 1;
  host.script.status = status;
  // Pointer and length are passed separately, so the text needs no terminator.
  host.script.message = message.data();
  host.script.message_len = message.size();
}

// Reads the flag straight from the session's slot, under the observation lock, because the tests
// need to see the remembered state without making a call that could itself open the connection.
// The session handle must be live, since the lookup result is dereferenced directly.
bool open_attempted(std::uint64_t session) {
  auto entry = lookup_session(session);
  auto locked = (*entry)->lock_for_observation();
  return locked->slot().default_plan->open_attempted;
}

// A host store in front of the test host's: it can fail the reads after the first `reads_passed`,
// and runs `on_commit` inside each commit callback before the group is applied.
struct FrontStore {
  // Starts from a copy of the inner table, then points user_data at this object. From then on a
  // callback left as copied would receive a FrontStore where the inner store expects its own data,
  // so a callback added to the table needs a forwarding version here. The stored `this` also means
  // the object must stay at one address while a session uses the table.
  FrontStore() {
    test_host_local_table(&host.host, &inner);
    table = inner;
    table.user_data = this;
    // The lambdas capture nothing, which lets them convert to plain C function pointers; state is
    // reached through `self` instead.
    table.read = [](void* self, const std::uint8_t* name, std::uint64_t len,
                    QuillmereRuntimeEmitV1 emit, void* context,
                    QuillmereRuntimeHostErrorV1* error) {
      auto* front = static_cast<FrontStore*>(self);
      front->log.push_back('r');
      // The two counters are spent in order. With reads_passed = 2 and failing_reads = 1, reads
      // one and two are forwarded, the third fails, and the fourth is forwarded again because both
      // counters are then 0.
      if (front->reads_passed > 0) {
        --front->reads_passed;
      } else if (front->failing_reads > 0) {
        --front->failing_reads;
        // A string literal has static storage, so the pointer stays valid after the callback
        // returns. The length 18 counts the characters without the terminator and has to agree
        // with kAway, which the tests compare against.
        error->message_data = reinterpret_cast<const std::uint8_t*>("host store is away");
        error->message_len = 18;
        return front->read_status;
      }
      return front->inner.read(front->inner.user_data, name, len, emit, context, error);
    };
    table.list = [](void* self, const std::uint8_t* prefix, std::uint64_t len,
                    QuillmereRuntimeEmitV1 emit, void* context,
                    QuillmereRuntimeHostErrorV1* error) {
      auto* front = static_cast<FrontStore*>(self);
      front->log.push_back('l');
      return front->inner.list(front->inner.user_data, prefix, len, emit, context, error);
    };
    table.commit = [](void* self, const std::uint8_t* group, std::uint64_t group_len,
                      const QuillmereRuntimeLocalOperationV1* operations, std::uint64_t count,
                      std::uint32_t* applied, QuillmereRuntimeHostErrorV1* error) {
      auto* front = static_cast<FrontStore*>(self);
      front->log.push_back('c');
      // Runs while the runtime is still inside its commit and before the inner store has seen the
      // group. The check is needed because calling an empty std::function throws.
      if (front->on_commit) front->on_commit();
      return front->inner.commit(front->inner.user_data, group, group_len, operations, count,
                                 applied, error);
    };
    table.close = [](void* self, QuillmereRuntimeHostErrorV1* error) {
      auto* front = static_cast<FrontStore*>(self);
      return front->inner.close(front->inner.user_data, error);
    };
    table.counters = [](void* self, QuillmereRuntimeLocalCounterSnapshotV1* snapshot) {
      auto* front = static_cast<FrontStore*>(self);
      front->inner.counters(front->inner.user_data, snapshot);
    };
    // Passes the release on to the inner store but does not delete the FrontStore, which belongs
    // to the test's own scope.
    table.destroy = [](void* self) {
      auto* front = static_cast<FrontStore*>(self);
      front->inner.destroy(front->inner.user_data);
    };
  }

  // Declared first so that it is initialized before, and destroyed after, the tables that refer to
  // it.
  Host host;
  LocalAdapterV1 inner{};
  LocalAdapterV1 table{};
  std::string log;
  std::uint32_t reads_passed = 0;
  std::uint32_t failing_reads = 0;
  // The tests below rely on 4 being treated as transient and 5 as lasting: after 4 the next call
  // tries the open again, after 5 it is refused.
  std::uint32_t read_status = 4;
  std::function<void()> on_commit;
};

constexpr std::string_view kAway = "host store is away";
// The answer once a lasting failure has been remembered. It differs from the first failing call,
// which reports the host's own status and message.
const HostReport kBlocked =
    contract_report("database could not open its connection; open it again");

// Every session call that would open the default connection (the checkpoint aside, which the
// rollback profile refuses).
std::vector<HostReport> session_calls(std::uint64_t session) {
  // These outputs are shared by the calls below and their values are not examined; what is
  // compared is the report of each call.
  std::uint32_t flag = 0;
  std::uint32_t count = 0;
  std::int64_t rowid = 0;
  QuillmereRuntimeBufferV1 buffer{};
  QuillmereRuntimeCheckpointStatusV1 checkpoint{};
  QuillmereRuntimePrefetchStatusV1 prefetch{};
  const auto* sql = reinterpret_cast<const std::uint8_t*>("SELECT 1");
  // A braced list is evaluated left to right, so the order is fixed and the first entry is the one
  // that meets an unopened connection. Table t must already exist, and a round that succeeds adds
  // a row to it.
  std::vector<HostReport> answers = {
      testing::execute(Via::Session, session, "SELECT count(*) FROM t").report,
      testing::execute_mutation(Via::Session, session, "INSERT INTO t VALUES (1)").report,
      call([&](ErrorV1* e) {
        return quillmere_runtime_session_transaction_state_v1(session, &flag, e);
      }),
      call([&](ErrorV1* e) {
        return quillmere_runtime_session_last_insert_v1(session, &flag, &rowid, e);
      }),
      call([&](ErrorV1* e) {
        return quillmere_runtime_session_initialize_busy_timeout_v1(session, 10, e);
      }),
      call([&](ErrorV1* e) {
        return quillmere_runtime_session_statement_info_v1(session, sql, 8, &flag, &count, e);
      }),
      call([&](ErrorV1* e) {
        return quillmere_runtime_session_statement_metadata_v1(session, sql, 8, &flag, &count,
                                                               &buffer, e);
      }),
  };
  (void)quillmere_runtime_buffer_release_v1(buffer.token, nullptr);
  // The metadata call and this one write to the same buffer variable, so the first buffer is
  // released before it can be overwritten. If no buffer was produced the token is still 0, which
  // the release accepts.
  answers.push_back(call([&](ErrorV1* e) {
    return quillmere_runtime_session_statement_pragma_v1(session, sql, 8, &flag, &buffer, &count,
                                                         e);
  }));
  answers.push_back(call([&](ErrorV1* e) {
    return quillmere_runtime_session_statement_readonly_v1(session, sql, 8, &flag, e);
  }));
  answers.push_back(call([&](ErrorV1* e) {
    return quillmere_runtime_session_checkpoint_status_v1(session, &checkpoint, sizeof checkpoint,
                                                          e);
  }));
  answers.push_back(call([&](ErrorV1* e) {
    return quillmere_runtime_session_prefetch_status_v1(session, &prefetch, sizeof prefetch, e);
  }));
  return answers;
}
// Seven calls in the braced list plus four appended. The tests compare whole vectors, so adding a
// call to session_calls without raising this number fails them on length alone.
constexpr std::size_t kSessionCalls = 11;

// Kept apart from session_calls so that the rollback-profile test can leave it out where success
// is expected.
HostReport session_checkpoint(std::uint64_t session) {
  QuillmereRuntimeCheckpointResultV1 result{};
  return call([&](ErrorV1* e) {
    return quillmere_runtime_session_checkpoint_v1(session, &result, sizeof result, e);
  });
}

// A rollback-profile database holding table t, reopened over the same host store.
struct ReopenedStore {
  // The first session creates t and is ended before the second opens, so t reaches the second one
  // through the host store. The second session's default connection has not been used yet, which
  // leaves its first open for the test to disturb. The test must end that session itself before
  // this object is destroyed.
  explicit ReopenedStore(std::uint32_t profile) : options(profile) {
    LocalAdapterV1 table;
    test_host_local_table(&host.host, &table);
    const std::uint64_t first = open_with_local(options, &table);
    must_execute(Via::Session, first, "CREATE TABLE t(v)");
    testing::end_session(first);
    test_host_local_table(&host.host, &table);
    session = open_with_local(options, &table);
  }
  Host host;
  HostOpenOptions options;
  std::uint64_t session = 0;
};

TEST(DefaultConnection, AFailedOpenIsTriedAgainOnlyAfterATransientFailure) {
  for (std::uint32_t status : {4u, 5u}) {
    SCOPED_TRACE(status);
    ReopenedStore store(1);
    // The attachment reads the database's first pages from the host's store.
    script_failure(store.host.host, status, kAway);
    EXPECT_EQ(testing::execute(Via::Session, store.session, "SELECT count(*) FROM t").report,
              (HostReport{status, 0, 0, std::string(kAway)}));
    // Starts at 7 so that the expected 0 proves the call wrote its output.
    std::uint64_t count = 7;
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_connection_count_v1(store.session, &count, e);
              }),
              kOk);
    EXPECT_EQ(count, 0u);

    if (status == 4) {
      // The script covers a single callback, so the host works again and the first of these calls
      // can open the connection for the rest.
      EXPECT_EQ(session_calls(store.session), std::vector<HostReport>(kSessionCalls, kOk));
    } else {
      // The host works again here too, so these refusals come from the remembered failure and not
      // from a new one.
      EXPECT_EQ(session_calls(store.session), std::vector<HostReport>(kSessionCalls, kBlocked));
      // A connection of its own still works.
      const std::uint64_t connection = testing::must_connect(store.session, false);
      // A count of 0 shows both that t is readable and that the INSERT refused in session_calls
      // left no row behind.
      EXPECT_EQ(testing::first_integers(
                    must_execute(Via::Connection, connection, "SELECT count(*) FROM t")),
                std::vector<std::int64_t>{0});
      testing::end_connection(connection);
      // Asked again because a working separate connection must not clear the default connection's
      // remembered failure.
      EXPECT_EQ(session_calls(store.session), std::vector<HostReport>(kSessionCalls, kBlocked));
      EXPECT_EQ(session_checkpoint(store.session), kBlocked);
    }
    testing::end_session(store.session);
  }
}

TEST(DefaultConnection, AFailedFirstAttachmentOfAnEmptyBranchCountsAsAFailedOpen) {
  for (std::uint32_t status : {4u, 5u}) {
    SCOPED_TRACE(status);
    FrontStore store;
    HostOpenOptions options(2);
    const std::uint64_t session = open_with_local(options, &store.table);
    // The empty branch is bootstrapped when the default connection first runs a statement; SQLite
    // then reads the bootstrap's pages back from the store.
    store.failing_reads = 1;
    store.read_status = status;
    EXPECT_EQ(testing::execute(Via::Session, session, "CREATE TABLE t(v)").report,
              (HostReport{status, 0, 0, std::string(kAway)}));
    // Confirms that the scripted failure was really reached, and so that the error came from this
    // read.
    EXPECT_EQ(store.failing_reads, 0u);
    std::uint64_t count = 7;
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_connection_count_v1(session, &count, e);
              }),
              kOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(open_attempted(session), status == 5);
    if (status == 4) {
      // The failed statement created nothing, so t has to be made before session_calls can select
      // from it and insert into it.
      must_execute(Via::Session, session, "CREATE TABLE t(v)");
      EXPECT_EQ(session_calls(session), std::vector<HostReport>(kSessionCalls, kOk));
      EXPECT_EQ(session_checkpoint(session), kOk);
    } else {
      EXPECT_EQ(session_calls(session), std::vector<HostReport>(kSessionCalls, kBlocked));
      EXPECT_EQ(session_checkpoint(session), kBlocked);
    }
    testing::end_session(session);
  }
}

TEST(DefaultConnection, ACommitCallbackCallingBackIsRefusedAndTheStatementCompletes) {
  FrontStore store;
  HostOpenOptions options(2);
  const std::uint64_t session = open_with_local(options, &store.table);
  const std::uint64_t connection = testing::must_connect(session);
  must_execute(Via::Connection, connection, "CREATE TABLE t(v)");

  // Inside the callback both calls would wait for ever: for the connection's lifecycle lock and
  // the session's slot lock, held by the calls the callback runs under.
  std::vector<HostReport> answers;
  // Installed after CREATE TABLE, whose own commit would otherwise run it. It captures by
  // reference, so it depends on the locals above staying alive.
  store.on_commit = [&] {
    // Both routes are tried whichever one the outer statement uses, which shows that the refusal
    // is not tied to the handle being committed.
    for (Via via : {Via::Connection, Via::Session}) {
      answers.push_back(
          testing::execute(via, via == Via::Connection ? connection : session, "SELECT 1").report);
    }
    std::uint32_t state = 7;
    answers.push_back(call([&](ErrorV1* e) {
      return quillmere_runtime_connection_transaction_state_v1(connection, &state, e);
    }));
    // An argument is still checked first.
    answers.push_back(call([&](ErrorV1* e) {
      // The null output is reported instead of the recursion, which fixes the order of the two
      // checks.
      return quillmere_runtime_session_transaction_state_v1(session, nullptr, e);
    }));
  };
  const HostReport recursive = contract_report("recursive Runtime Interface entry is refused");
  for (Via via : {Via::Connection, Via::Session}) {
    SCOPED_TRACE(via == Via::Connection ? "connection" : "session");
    answers.clear();
    testing::Executed inserted = testing::execute_mutation(
        via, via == Via::Connection ? connection : session, "INSERT INTO t VALUES (1)");
    EXPECT_EQ(inserted.report, kOk);
    EXPECT_EQ(inserted.changes, 1u);
    // Four answers also mean that the insert ran one commit callback; a second would have appended
    // four more.
    EXPECT_EQ(answers,
              (std::vector<HostReport>{recursive, recursive, recursive,
                                       contract_report("transaction-state output is null")}));
  }
  // Removed so that commits made from here on, such as any while closing, do not call back in.
  store.on_commit = nullptr;
  // One row from each pass, 1 + 1 = 2, so both inserts took effect despite the refused calls
  // inside their commits.
  EXPECT_EQ(testing::first_integers(must_execute(Via::Session, session, "SELECT count(*) FROM t")),
            std::vector<std::int64_t>{2});
  testing::end_connection(connection);
  testing::end_session(session);
}

}  // namespace
}  // namespace quillmere::default_connection_test
