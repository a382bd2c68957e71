/*
 * Drives the SQL calls of the runtime's C interface on two kinds of handle, a secondary connection
 * and a session, and compares error reports, outputs, rows and transaction state with fixed
 * expectations. OpenSession opens both handles over one database and ends them; tests that loop
 * over kBoth pick the matching call for each handle with a conditional. A few helpers go behind
 * the interface, through lookup_session, to read commit counts, inspect the observation flag and
 * poison the scheduler lock. Tests that close, reopen or poison a session manage its handles
 * themselves instead of using OpenSession.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "classified_sql.hpp"
#include "connection_handles.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "session_fixtures.hpp"
#include "session_handle_fixtures.hpp"
#include "session_handles.hpp"
#include "sql_calls.hpp"
#include "test_host.h"

namespace quillmere::sql_exports_test {
namespace {

using testing::call;
using testing::contract_report;
using testing::Executed;
using testing::HostOpenOptions;
using testing::HostReport;
using testing::kOk;
using testing::must_execute;
using testing::Via;

// Hands out the view's bytes with no terminator and no length, so each caller passes the size
// separately. The pointer borrows the view's storage, which has to outlive the call or record that
// uses it.
const std::uint8_t* text(std::string_view sql) {
  return reinterpret_cast<const std::uint8_t*>(sql.data());
}

// Encoding is expected to succeed here, since value() is taken without a check. The statement
// records keep a bare pointer to these bytes, so callers store the result in a named vector first.
std::vector<std::uint8_t> bindings_of(SqliteBindings bindings) {
  return encode_bindings(bindings).value();
}

// A session with one secondary connection: each test runs on both handles.
struct OpenSession {
  // The order is fixed: the session is opened from the options, and the connection is then made
  // from the session's handle.
  explicit OpenSession(std::uint32_t profile = 2) : options(profile) {
    session = testing::must_open(options);
    connection = testing::must_connect(session);
  }
  // Undoes the constructor in reverse: the connection ends while its session is still open, then
  // the session ends.
  ~OpenSession() {
    testing::end_connection(connection);
    testing::end_session(session);
  }
  // Maps the loop variable of a test to the handle its calls need, so that one test body serves
  // both sets of exports.
  std::uint64_t handle(Via via) const { return via == Via::Connection ? connection : session; }

  // Members are destroyed after the destructor's body has run, so the options are still there
  // while both handles are being ended.
  HostOpenOptions options;
  std::uint64_t session = 0;
  std::uint64_t connection = 0;
};

// The connection comes first. Tests that share one OpenSession across both passes therefore meet
// the session pass with the connection's tables and commits already in place.
constexpr Via kBoth[] = {Via::Connection, Via::Session};

// Labels the pass in a failure trace, since both passes fail on the same source line.
std::string name_of(Via via) { return via == Via::Connection ? "connection" : "session"; }

// Reads the scheduler's counter under the automatic-sync lock, going around the C interface. The
// handle must name a registered session, because the lookup result is dereferenced without a
// check.
std::uint64_t local_commits_reported(std::uint64_t session) {
  auto entry = lookup_session(session);
  auto counted = (*entry)->with_auto_sync(
      [](AutoSyncScheduler& scheduler) { return scheduler.local_commits(); });
  return counted.value();
}

// Throws inside the automatic-sync lock, which poisons it for good.
void poison_auto_sync(std::uint64_t session) {
  // The exception has to leave the callback while the lock is held, as that is what poisons it. It
  // is caught here so that the test carries on with a session whose scheduler can no longer be
  // reached.
  auto entry = lookup_session(session);
  try {
    (void)(*entry)->with_auto_sync(
        [](AutoSyncScheduler&) -> int { throw std::runtime_error("scheduler failed"); });
  } catch (const std::runtime_error&) {
  }
}

// Returns shared ownership of the observation. The session lock is released on return, and the
// caller can go on using the object without holding it.
std::shared_ptr<InitializationObservation> observation_of(std::uint64_t session) {
  auto entry = lookup_session(session);
  auto locked = (*entry)->lock_for_observation();
  return locked->slot().runtime->initialization_observation();
}

// Takes the observation's own mutex after observation_of has let go of the session lock, so the
// two are not held together. The guard is declared after the shared pointer and so unlocks before
// that reference is dropped.
bool observation_pending(std::uint64_t session) {
  auto observation = observation_of(session);
  auto guard = observation->mutex.lock("initialization observation");
  return observation->pending;
}

// ---- Arguments ----------------------------------------------------------------------------------

TEST(SqlExports, ArgumentsAreRefusedBeforeAnyHandleIsLookedUp) {
  const std::string_view sql = "SELECT 1";
  // A non-null pointer that refers to no object of this test. A call that read through it would
  // most likely crash, so getting a clean error report back shows that the argument was not
  // dereferenced.
  const std::uint8_t* bad_pointer = reinterpret_cast<const std::uint8_t*>(16);
  const auto* bad_calls = reinterpret_cast<const StatementCallV1*>(16);
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const bool on_connection = via == Via::Connection;
    // Every output starts at 7, a value no call here should leave behind. A later zero therefore
    // proves that the call wrote it, not that it was zero all along.
    BufferV1 rows{7, bad_pointer, 7};
    std::uint64_t changes = 7;
    std::uint32_t present = 7;
    std::int64_t rowid = 7;
    std::uint32_t state = 7;

    // Every given output is zeroed before a missing one is reported, and the SQL is not read.
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection ? quillmere_runtime_connection_execute_v1(
                                           0, bad_pointer, 9, nullptr, 0, nullptr, e)
                                     : quillmere_runtime_session_execute_v1(0, bad_pointer, 9,
                                                                            nullptr, 0, nullptr, e);
              }),
              contract_report("row output is null"));
    // Here one output, the presence flag, is missing while the other four are given. The checks
    // that follow show that the given ones were cleared although the call was refused.
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection ? quillmere_runtime_connection_execute_mutation_v1(
                                           0, text(sql), sql.size(), nullptr, 0, &rows, &changes,
                                           nullptr, &rowid, e)
                                     : quillmere_runtime_session_execute_mutation_v1(
                                           0, text(sql), sql.size(), nullptr, 0, &rows, &changes,
                                           nullptr, &rowid, e);
              }),
              contract_report("mutation output is null"));
    EXPECT_EQ(rows.token, 0u);
    EXPECT_EQ(rows.data, nullptr);
    EXPECT_EQ(rows.len, 0u);
    EXPECT_EQ(changes, 0u);
    EXPECT_EQ(rowid, 0);
    // This time the presence flag is the output that is given and the row ID is the missing one,
    // so the flag gets its sentinel back first.
    present = 7;
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection
                           ? quillmere_runtime_connection_last_insert_v1(0, &present, nullptr, e)
                           : quillmere_runtime_session_last_insert_v1(0, &present, nullptr, e);
              }),
              contract_report("last-insert output is null"));
    EXPECT_EQ(present, 0u);
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection
                           ? quillmere_runtime_connection_transaction_state_v1(0, nullptr, e)
                           : quillmere_runtime_session_transaction_state_v1(0, nullptr, e);
              }),
              contract_report("transaction-state output is null"));

    // Then the arguments, in order, still before the handle.
    struct Case {
      const std::uint8_t* sql;
      std::uint64_t sql_len;
      const std::uint8_t* bindings;
      std::uint64_t bindings_len;
      std::string message;
    };
    // The byte 0xff cannot occur anywhere in UTF-8, so this text fails validation although its
    // length and pointer are sound.
    const std::string invalid_utf8 = "SELECT '\xff'";
    // Each case breaks one argument and keeps those before it valid, so the message tells which
    // check fired. The handle is 0 throughout; a lookup made too early would report the handle
    // instead.
    const std::vector<Case> cases = {
        {nullptr, 3, nullptr, 0, "sql data is null for a nonempty slice"},
        {text(invalid_utf8), invalid_utf8.size(), nullptr, 0, "sql is not UTF-8"},
        {text(sql), sql.size(), nullptr, 5, "bindings data is null for a nonempty slice"},
    };
    for (const Case& c : cases) {
      // The previous case left the buffer zeroed, so the sentinels are restored before each call.
      // Otherwise the token check below would pass without the call doing anything.
      rows = BufferV1{7, bad_pointer, 7};
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return on_connection
                             ? quillmere_runtime_connection_execute_v1(
                                   0, c.sql, c.sql_len, c.bindings, c.bindings_len, &rows, e)
                             : quillmere_runtime_session_execute_v1(0, c.sql, c.sql_len, c.bindings,
                                                                    c.bindings_len, &rows, e);
                }),
                contract_report(c.message));
      EXPECT_EQ(rows.token, 0u);
    }
    // A bindings blob the decoder refuses.
    const std::uint8_t garbage[] = {'B', 'R', 'B', '9'};
    // The pointer and length are sound, so this refusal comes from decoding the content. The
    // status alone is compared, not the wording.
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection ? quillmere_runtime_connection_execute_v1(
                                           0, text(sql), sql.size(), garbage, 4, &rows, e)
                                     : quillmere_runtime_session_execute_v1(
                                           0, text(sql), sql.size(), garbage, 4, &rows, e);
              }).status,
              18u);

    // The mode comes before the statement records, which are not read.
    for (std::uint32_t mode : {0u, 4u}) {
      // Modes 1 to 3 are the accepted ones, so 0 and 4 test both edges. The count says 3 records
      // at an unreadable address, which would be touched if the records were examined before the
      // mode.
      EXPECT_EQ(
          call([&](ErrorV1* e) {
            return on_connection
                       ? quillmere_runtime_connection_transact_v1(0, bad_calls, 3, mode, &rows, e)
                       : quillmere_runtime_session_transact_v1(0, bad_calls, 3, mode, &rows, e);
          }),
          contract_report("transaction mode is invalid"));
    }
    // The records are properly initialized first, so that the version set below is the one thing
    // wrong with them.
    StatementCallV1 records[3];
    for (StatementCallV1& record : records) {
      quillmere_runtime_statement_call_init_v1(&record);
      record.sql = text(sql);
      record.sql_len = sql.size();
    }
    // Spoils the last record, not the first. The message counts from zero, so the third record is
    // reported as call 2, which also shows that the first two were accepted.
    records[2].version = 2;
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection
                           ? quillmere_runtime_connection_transact_v1(0, records, 3, 1, &rows, e)
                           : quillmere_runtime_session_transact_v1(0, records, 3, 1, &rows, e);
              }),
              contract_report("statement call 2 has an unsupported ABI version"));

    // One day is 24 * 60 * 60 * 1000 = 86,400,000 milliseconds, and this value is one more. The
    // busy-timeout test below shows that the limit itself is accepted.
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection
                           ? quillmere_runtime_connection_initialize_busy_timeout_v1(0, 86'400'001,
                                                                                     e)
                           : quillmere_runtime_session_initialize_busy_timeout_v1(0, 86'400'001, e);
              }),
              contract_report("owned busy timeout exceeds one day"));

    // Sound arguments reach the lookup.
    EXPECT_EQ(call([&](ErrorV1* e) {
                return on_connection
                           ? quillmere_runtime_connection_transaction_state_v1(0, &state, e)
                           : quillmere_runtime_session_transaction_state_v1(0, &state, e);
              }),
              contract_report(on_connection ? "connection handle must be nonzero"
                                            : "session handle must be nonzero"));
    // The state held 7 before the call, so the output was cleared even though the lookup failed.
    EXPECT_EQ(state, 0u);
  }
}

// Checks the record decoder directly, without a session. Two sound records are decoded first, then
// copies with the second one damaged are refused, each with its own message.
TEST(SqlExports, StatementListsDecodeRecordByRecord) {
  const std::string_view sql = "SELECT ?";
  // Kept in a named vector because the second record, and every copy made of it, points into these
  // bytes.
  const std::vector<std::uint8_t> bound =
      bindings_of(SqliteBindings::positional({SqliteValue::integer(5)}));
  StatementCallV1 records[2];
  for (StatementCallV1& record : records) {
    quillmere_runtime_statement_call_init_v1(&record);
    record.sql = text(sql);
    record.sql_len = sql.size();
  }
  records[1].bindings = bound.data();
  records[1].bindings_len = bound.size();

  // A null pointer is accepted when the count is zero. The same pointer with a count of 1 is
  // refused near the end of this test.
  EXPECT_TRUE(read_statement_calls(nullptr, 0).value().empty());
  auto decoded = read_statement_calls(records, 2);
  ASSERT_TRUE(decoded.has_value());
  // The first record keeps the bindings fields exactly as initialization left them, and this
  // decodes to an empty positional list, not to an error.
  EXPECT_EQ((*decoded)[0], (StatementCall{"SELECT ?", SqliteBindings::positional()}));
  EXPECT_EQ((*decoded)[1],
            (StatementCall{"SELECT ?", SqliteBindings::positional({SqliteValue::integer(5)})}));

  const std::string invalid_utf8 = "\xc3";
  struct Case {
    // A plain function pointer, so the lambdas in the table cannot capture anything. The invalid
    // text is therefore handed in as an argument.
    void (*spoil)(StatementCallV1&, const std::string&);
    std::string message;
  };
  // Each entry changes the second record alone, so the messages name call 1, counted from zero.
  // Reaching it means that the record before it passed.
  const std::vector<Case> cases = {
      {[](StatementCallV1& r, const std::string&) { r.size = 39; },
       "statement call 1 has the wrong structure size"},
      {[](StatementCallV1& r, const std::string&) { r.version = 0; },
       "statement call 1 has an unsupported ABI version"},
      {[](StatementCallV1& r, const std::string& bad) {
         r.sql = text(bad);
         r.sql_len = bad.size();
       },
       "statement call 1 SQL is not UTF-8"},
      {[](StatementCallV1& r, const std::string&) { r.sql = nullptr; },
       "statement call 1 SQL data is null for a nonempty slice"},
      {[](StatementCallV1& r, const std::string&) { r.bindings = nullptr; },
       "statement call 1 bindings data is null for a nonempty slice"},
      // The decoder's own refusals name no call.
      {[](StatementCallV1& r, const std::string&) {
         // Static, because the record stores the pointer and is read after this lambda has
         // returned; a local array would be gone by then.
         static const std::uint8_t kNotBindings[] = {'B', 'R', 'B', '0', 0, 0, 0, 0, 0};
         r.bindings = kNotBindings;
         r.bindings_len = sizeof(kNotBindings);
       },
       "encoded SQLite bindings have invalid magic"},
  };
  for (const Case& c : cases) {
    // Starts from fresh copies, so that the damage of one case does not carry over to the next.
    // The copies are shallow and still share the SQL text and encoded bindings of the originals.
    StatementCallV1 spoiled[2] = {records[0], records[1]};
    c.spoil(spoiled[1], invalid_utf8);
    EXPECT_EQ(testing::host_report(read_statement_calls(spoiled, 2)), contract_report(c.message));
    // The batch the runtime's transact carries is refused alike, before any call runs.
    EXPECT_EQ(testing::host_report(read_statement_batch(spoiled, 2)), contract_report(c.message));
  }
  EXPECT_EQ(testing::host_report(read_statement_calls(nullptr, 1)),
            contract_report("statement-call data is null for a nonempty sequence"));
  // The array holds two records while the count claims one more than the maximum. The count must
  // be refused before any record is read, or the decoder would run past the end of the array.
  EXPECT_EQ(testing::host_report(read_statement_calls(records, kMaxStatementCalls + 1)),
            contract_report("statement-call sequence exceeds the platform range"));
}

// ---- Statements -------------------------------------------------------------------------------

TEST(SqlExports, MutationsReportTheirOwnChangesAndRowIds) {
  // Both passes share one database, so each uses a table of its own, c or s. Row IDs then start
  // afresh in each pass.
  OpenSession open;
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    const std::string table = via == Via::Connection ? "c" : "s";

    // Creating a table changes no rows, so it reports neither a change nor a row ID.
    Executed created = testing::execute_mutation(
        via, handle, "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, v)");
    EXPECT_EQ(created.report, kOk);
    EXPECT_EQ(created.changes, 0u);
    EXPECT_EQ(created.present, 0u);

    Executed inserted =
        testing::execute_mutation(via, handle, "INSERT INTO " + table + "(id, v) VALUES (41, ?)",
                                  SqliteBindings::positional({SqliteValue::text("x")}));
    EXPECT_EQ(inserted.report, kOk);
    EXPECT_EQ(inserted.changes, 1u);
    EXPECT_EQ(inserted.present, 1u);
    EXPECT_EQ(inserted.rowid, 41);
    EXPECT_NE(inserted.rows_token, 0u);  // an empty result is still a "BRR2" buffer
    EXPECT_TRUE(inserted.rows.rows.empty());

    // changes() still says 1 here; the total did not move, so this statement changed nothing.
    Executed missed =
        testing::execute_mutation(via, handle, "UPDATE " + table + " SET v = 'y' WHERE id = 7");
    EXPECT_EQ(missed.report, kOk);
    EXPECT_EQ(missed.changes, 0u);
    EXPECT_EQ(missed.present, 0u);
    EXPECT_EQ(missed.rowid, 0);

    // A query is allowed through the mutation call: it returns its columns and rows and reports no
    // changes, although an insert ran earlier on the same handle.
    Executed selected = testing::execute_mutation(via, handle, "SELECT id, v FROM " + table);
    EXPECT_EQ(selected.report, kOk);
    EXPECT_EQ(selected.changes, 0u);
    EXPECT_EQ(selected.rows.columns, (std::vector<std::string>{"id", "v"}));
    EXPECT_EQ(testing::first_integers(selected.rows), std::vector<std::int64_t>{41});

    // The largest key is 41, so SQLite gives the two new rows 42 and 43. Both come back through
    // RETURNING, while the row ID output carries just the last one, 43.
    Executed updated = testing::execute_mutation(
        via, handle, "INSERT INTO " + table + "(v) VALUES (1), (2) RETURNING id");
    EXPECT_EQ(updated.changes, 2u);
    EXPECT_EQ(updated.present, 1u);
    EXPECT_EQ(updated.rowid, 43);
    EXPECT_EQ(testing::first_integers(updated.rows), (std::vector<std::int64_t>{42, 43}));

    // A failing statement leaves every output zero.
    Executed failed = testing::execute_mutation(via, handle, "INSERT INTO missing VALUES (1)");
    EXPECT_EQ(failed.report.status, 20u);
    EXPECT_EQ(failed.rows_token, 0u);
    EXPECT_EQ(failed.changes, 0u);
  }
}

TEST(SqlExports, TransactionsStateAndLastInsert) {
  OpenSession open;
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    const bool on_connection = via == Via::Connection;
    const std::string table = on_connection ? "c" : "s";
    // Starts from 7 so that a reported 0, meaning no transaction is open, must have been written
    // by the call.
    auto state = [&] {
      std::uint32_t value = 7;
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return on_connection
                             ? quillmere_runtime_connection_transaction_state_v1(handle, &value, e)
                             : quillmere_runtime_session_transaction_state_v1(handle, &value, e);
                }),
                kOk);
      return value;
    };
    // The pair is the presence flag and then the row ID. Both start at 7, so a result of (0, 0) is
    // a real answer.
    auto last = [&] {
      std::pair<std::uint32_t, std::int64_t> value{7, 7};
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return on_connection ? quillmere_runtime_connection_last_insert_v1(
                                             handle, &value.first, &value.second, e)
                                       : quillmere_runtime_session_last_insert_v1(
                                             handle, &value.first, &value.second, e);
                }),
                kOk);
      return value;
    };
    // In the session pass the connection has already inserted rows, yet the session still reports
    // none: the last insert is tracked for each handle's own connection.
    EXPECT_EQ(last(), std::pair(0u, std::int64_t{0}));

    // The records below point into this vector and into the strings of the next one, so both must
    // stay alive and unchanged until the loop has finished.
    const std::vector<std::uint8_t> nine =
        bindings_of(SqliteBindings::positional({SqliteValue::integer(9)}));
    const std::vector<std::string> sql = {"CREATE TABLE " + table + "(v)",
                                          "INSERT INTO " + table + " VALUES (?)",
                                          "SELECT v FROM " + table};
    StatementCallV1 records[3];
    for (std::size_t i = 0; i < 3; ++i) {
      quillmere_runtime_statement_call_init_v1(&records[i]);
      records[i].sql = text(sql[i]);
      records[i].sql_len = sql[i].size();
    }
    records[1].bindings = nine.data();
    records[1].bindings_len = nine.size();
    // Mode 1 runs the whole batch: create the table, insert 9, read it back. Modes 2 and 3 get a
    // count of 0, since running the batch again would fail on the existing table.
    for (std::uint32_t mode : {1u, 2u, 3u}) {
      BufferV1 rows{};
      const std::uint64_t count = mode == 1 ? 3 : 0;  // an empty batch passes too
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return on_connection ? quillmere_runtime_connection_transact_v1(
                                             handle, records, count, mode, &rows, e)
                                       : quillmere_runtime_session_transact_v1(
                                             handle, records, count, mode, &rows, e);
                }),
                kOk);
      // Decoding must succeed for the empty batches too, so the buffer holds a valid encoded
      // result even when no statement ran.
      auto decoded = decode_rows(std::span<const std::uint8_t>(rows.data, rows.len));
      ASSERT_TRUE(decoded.has_value());
      if (mode == 1) {
        EXPECT_EQ(testing::first_integers(*decoded), std::vector<std::int64_t>{9});
      }
      // The buffer belongs to the caller once the call succeeds and is released by its token,
      // after the decoding above has read its bytes.
      EXPECT_EQ(quillmere_runtime_buffer_release_v1(rows.token, nullptr), 0u);
    }
    // The row ID belongs to the latest statement, which inserted nothing.
    EXPECT_EQ(last(), std::pair(0u, std::int64_t{0}));

    EXPECT_EQ(state(), 0u);
    must_execute(via, handle, "BEGIN");
    EXPECT_EQ(state(), 1u);
    must_execute(via, handle, "INSERT INTO " + table + " VALUES (10)");
    // The batch put 9 in row 1, so this insert becomes row 2. It is reported while the transaction
    // is still open, before the commit.
    EXPECT_EQ(last(), std::pair(1u, std::int64_t{2}));
    must_execute(via, handle, "COMMIT");
    EXPECT_EQ(state(), 0u);
  }
}

// One statement of an application transaction through the library's own call that asks the
// transaction state in the statement's trip.
struct TransactionMutated {
  HostReport report;
  // Sevens again mark what the call did not write. When the call is made without states, these two
  // fields are not passed at all and keep their sevens.
  classified_sql::TransactionStates states{7, 7};
  std::uint32_t ran = 7;
  std::uint64_t rows_token = 7;
  // The rows the buffer held; none when the call handed out no buffer.
  std::optional<SqliteRows> rows;
  std::uint64_t changes = 7;
  std::uint32_t present = 7;
  std::int64_t rowid = 7;
};

// Runs one statement and gathers every output, so that a test can compare them in one place. Rows
// are decoded first and the buffer is released afterwards; the release result is ignored, because
// the token is zero when no buffer was handed out.
TransactionMutated transaction_mutation(Via via, std::uint64_t handle, std::string_view sql,
                                        const SqliteBindings& bindings = {},
                                        bool with_states = true) {
  TransactionMutated out;
  BufferV1 rows{7, nullptr, 7};
  // A null here stands for a caller that forgot the states output, which the call has to refuse.
  classified_sql::TransactionStates* states = with_states ? &out.states : nullptr;
  out.report = call([&](ErrorV1* e) {
    // Both functions take the same parameters, so one pointer covers either handle and the
    // argument list is written once.
    const auto run = via == Via::Connection ? &classified_sql::connection_transaction_mutation
                                            : &classified_sql::session_transaction_mutation;
    return run(handle, text(sql), sql.size(), bindings, states, &out.ran, &rows, &out.changes,
               &out.present, &out.rowid, e);
  });
  out.rows_token = rows.token;
  // A token of zero means there is no buffer, and rows then stays empty. That keeps "no buffer"
  // apart from a buffer that decodes to zero rows.
  if (rows.token != 0) {
    auto decoded = decode_rows(std::span(rows.data, rows.len));
    EXPECT_TRUE(decoded.has_value());
    if (decoded) out.rows = std::move(*decoded);
  }
  (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
  return out;
}

// Counts through the same handle as the mutations, so rows of a transaction still open on it are
// included. An aggregate without grouping yields exactly one row, which is why front() can be
// taken.
std::uint64_t row_count(Via via, std::uint64_t handle, const std::string& table) {
  return testing::first_integers(must_execute(via, handle, "SELECT count(*) FROM " + table))
      .front();
}

// Follows one transaction from before its BEGIN to a rollback made by SQLite itself, then checks
// the refusals that need no valid handle. The steps build on each other, so their order and row
// counts belong together.
TEST(SqlExports, TransactionMutationsAskTheStateInTheirOwnTrip) {
  OpenSession open;
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    const std::string table = via == Via::Connection ? "tc" : "ts";
    must_execute(via, handle, "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, v)");
    must_execute(via, handle, "INSERT INTO " + table + " VALUES (1, 'committed')");
    const std::string insert = "INSERT INTO " + table + "(id, v) VALUES (?, 'x')";
    const auto id = [](std::int64_t value) {
      return SqliteBindings::positional({SqliteValue::integer(value)});
    };

    // Outside a transaction nothing is classified or run, and every other output stays zero.
    TransactionMutated outside = transaction_mutation(via, handle, insert, id(40));
    EXPECT_EQ(outside.report, kOk);
    EXPECT_EQ(outside.states.inside_before, 0u);
    EXPECT_EQ(outside.states.inside_after, 0u);
    EXPECT_EQ(outside.ran, 0u);
    EXPECT_EQ(outside.rows_token, 0u);
    EXPECT_EQ(outside.changes, 0u);
    // Still the one committed row, so the insert of 40 really did not run.
    EXPECT_EQ(row_count(via, handle, table), 1u);

    must_execute(via, handle, "BEGIN");
    struct Case {
      std::string sql;
      SqliteBindings bindings;
      std::uint32_t ran;
      std::uint64_t changes;
      std::uint32_t present;
      std::int64_t rowid;
      // What the rows buffer holds; no buffer at all for a result with neither columns nor
      // rows, and none when nothing ran.
      std::optional<SqliteRows> rows;
    };
    // Builds the expected result with its column name. An empty list gives a buffer with the
    // column id and no rows, which differs from nullopt, where no buffer exists.
    const auto ids = [](std::vector<std::int64_t> values) {
      SqliteRows rows{{"id"}, {}};
      for (std::int64_t value : values) rows.rows.push_back({SqliteValue::integer(value)});
      return rows;
    };
    // The cases run in sequence inside one transaction and depend on each other. Row 1 is
    // committed and the first case adds 41, so the update up to 41 changes 2 rows; 50 and 51 are
    // then added and removed again.
    const Case cases[] = {
        {insert, id(41), 1, 1, 1, 41, std::nullopt},
        // The total did not move: no changes and no row ID, whatever changes() still says.
        {"UPDATE " + table + " SET v = 'y' WHERE id = 7", {}, 1, 0, 0, 0, std::nullopt},
        // Rows changed, but none was inserted.
        {"UPDATE " + table + " SET v = 'z' WHERE id <= 41", {}, 1, 2, 0, 0, std::nullopt},
        // Rows handed back, and column names even when no row matched.
        {"INSERT INTO " + table + "(id, v) VALUES (50, 'r'), (51, 'r') RETURNING id", {}, 1, 2,
         1, 51, ids({50, 51})},
        {"DELETE FROM " + table + " WHERE id IN (50, 51) RETURNING id", {}, 1, 2, 0, 0,
         ids({50, 51})},
        {"UPDATE " + table + " SET v = 'w' WHERE id = 7 RETURNING id", {}, 1, 0, 0, 0, ids({})},
        // Refused by its read-only flag: nothing ran, the transaction goes on.
        {"SELECT id FROM " + table, {}, 0, 0, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      TransactionMutated mutated = transaction_mutation(via, handle, c.sql, c.bindings);
      EXPECT_EQ(mutated.report, kOk);
      // Even the refused query reports being inside before and after, so a statement that did not
      // run leaves the transaction open.
      EXPECT_EQ(mutated.states.inside_before, 1u);
      EXPECT_EQ(mutated.states.inside_after, 1u);
      EXPECT_EQ(mutated.ran, c.ran);
      // The presence of a buffer is checked apart from its content, so a failure shows whether a
      // buffer was missing or held the wrong rows.
      EXPECT_EQ(mutated.rows_token != 0, c.rows.has_value());
      EXPECT_EQ(mutated.rows, c.rows);
      EXPECT_EQ(mutated.changes, c.changes);
      EXPECT_EQ(mutated.present, c.present);
      EXPECT_EQ(mutated.rowid, c.rowid);
    }
    // Rows 1 and 41 remain: the query was refused, and the pair 50 and 51 cancelled itself out.
    EXPECT_EQ(row_count(via, handle, table), 2u);

    // A failure reports no states; SQLite's own rollback is what a later question finds.
    TransactionMutated clash =
        transaction_mutation(via, handle, "INSERT OR ROLLBACK INTO " + table + " VALUES (1, 'c')");
    EXPECT_EQ(clash.report.status, 20u);
    EXPECT_EQ(clash.states.inside_before, 0u);
    EXPECT_EQ(clash.states.inside_after, 0u);
    EXPECT_EQ(clash.ran, 0u);
    EXPECT_EQ(clash.rows_token, 0u);
    EXPECT_EQ(row_count(via, handle, table), 1u);
    // The transaction is gone, so this insert finds itself outside one and is skipped, just like
    // the first call of the test.
    EXPECT_EQ(transaction_mutation(via, handle, insert, id(42)).states.inside_before, 0u);

    // Every output is zeroed before a missing one is refused, and no handle is looked up.
    TransactionMutated unstated = transaction_mutation(via, 0, insert, id(43), false);
    EXPECT_EQ(unstated.report, contract_report("mutation output is null"));
    EXPECT_EQ(unstated.ran, 0u);
    EXPECT_EQ(unstated.rows_token, 0u);
    EXPECT_EQ(unstated.changes, 0u);
    EXPECT_EQ(unstated.rowid, 0);
    // The text is judged as the execute exports judge it, before any handle is looked up.
    TransactionMutated not_text = transaction_mutation(via, 0, "INSERT \xff", id(43));
    EXPECT_EQ(not_text.report, contract_report("sql is not UTF-8"));
    EXPECT_EQ(not_text.rows_token, 0u);
    // The bindings come unencoded, and are judged as their decoding judges them: after the text,
    // before any handle is looked up.
    const SqliteBindings not_utf8 =
        SqliteBindings::positional({SqliteValue::integer(1), SqliteValue::text("\xff")});
    // The text and the bindings are both invalid here, and the text is the one reported. The next
    // call keeps the same bindings with sound text, so that their own message comes through.
    EXPECT_EQ(transaction_mutation(via, 0, "INSERT \xff", not_utf8).report,
              contract_report("sql is not UTF-8"));
    EXPECT_EQ(transaction_mutation(via, 0, insert, not_utf8).report,
              contract_report("encoded SQLite text is not UTF-8"));
    // All arguments are sound now, so the failure comes from handle 0, and the states are still
    // cleared.
    TransactionMutated unknown = transaction_mutation(via, 0, insert, id(43));
    EXPECT_NE(unknown.report, kOk);
    EXPECT_EQ(unknown.states.inside_before, 0u);
    EXPECT_EQ(unknown.states.inside_after, 0u);
  }
}

TEST(SqlExports, TheBusyTimeoutIsSetOnce) {
  OpenSession open;
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    // Each handle has a connection of its own, so the first value set in the second pass is not
    // compared with the one from the first pass.
    auto set = [&](std::uint64_t milliseconds) {
      return call([&](ErrorV1* e) {
        return via == Via::Connection
                   ? quillmere_runtime_connection_initialize_busy_timeout_v1(handle, milliseconds,
                                                                             e)
                   : quillmere_runtime_session_initialize_busy_timeout_v1(handle, milliseconds, e);
      });
    };
    // The longest accepted timeout, exactly one day. Setting the same value again succeeds; it is
    // a different value that is refused.
    EXPECT_EQ(set(86'400'000), kOk);
    EXPECT_EQ(set(86'400'000), kOk);
    EXPECT_EQ(set(250), contract_report("connection already has a different owned busy timeout"));
    // Asks SQLite itself: the refused 250 did not replace the timeout already in force.
    EXPECT_EQ(testing::first_integers(must_execute(via, handle, "PRAGMA busy_timeout")),
              std::vector<std::int64_t>{86'400'000});
  }
}

// A transaction that reads before it writes, on the connection, while the session's connection
// checkpoints between its read and its write, as the library's background checkpoint may. The
// checkpoint truncates the log without changing a row, yet a deferred transaction's first write
// is refused as busy (its read snapshot is gone) and only a whole retry goes through; begun
// immediate, it holds the write lock from the start and the checkpoint waits for it instead.
TEST(SqlExports, ACheckpointBetweenAReadAndAWriteRefusesOnlyADeferredTransaction) {
  constexpr std::uint32_t kSqliteFailure = 20;
  constexpr std::uint32_t kBusy = 5;
  // SQLite's extended code keeps the primary code in its low byte: 517 = 2 * 256 + 5, so it is a
  // kind of busy error.
  constexpr std::uint32_t kBusySnapshot = 517;
  OpenSession open;
  must_execute(Via::Session, open.session, "CREATE TABLE t(v)");
  // Returns the report instead of asserting on it, because one of the two runs below expects the
  // checkpoint to fail.
  auto checkpoint = [&] {
    CheckpointResultV1 result{};
    return call([&](ErrorV1* e) {
      return quillmere_runtime_session_checkpoint_v1(open.session, &result, sizeof result, e);
    });
  };
  ASSERT_EQ(checkpoint(), kOk) << "an emptied log, so that the reader below reads the file";
  // The SELECT matters: BEGIN DEFERRED takes no snapshot by itself, the first read does. The
  // transaction is left open on return, so each caller has to commit it or roll it back.
  auto read_then_write = [&](std::string_view begin, bool checkpoint_expected) {
    must_execute(Via::Connection, open.connection, begin);
    must_execute(Via::Connection, open.connection, "SELECT count(*) FROM t");
    const HostReport checkpointed = checkpoint();
    EXPECT_EQ(checkpointed.status == 0, checkpoint_expected) << checkpointed.message;
    return testing::execute(Via::Connection, open.connection, "INSERT INTO t VALUES (1)").report;
  };

  const HostReport deferred = read_then_write("BEGIN DEFERRED", true);
  EXPECT_EQ(deferred.status, kSqliteFailure) << deferred.message;
  EXPECT_EQ(deferred.primary_code, kBusy);
  EXPECT_EQ(deferred.extended_code, kBusySnapshot);
  // The refused write does not end the transaction. Without this ROLLBACK the next BEGIN would
  // fail, and the outdated snapshot would stay in use.
  must_execute(Via::Connection, open.connection, "ROLLBACK");
  // Retried whole, from its begin, it commits.
  must_execute(Via::Connection, open.connection, "BEGIN DEFERRED");
  must_execute(Via::Connection, open.connection, "SELECT count(*) FROM t");
  must_execute(Via::Connection, open.connection, "INSERT INTO t VALUES (1)");
  must_execute(Via::Connection, open.connection, "COMMIT");

  // The connection holds the write lock from its BEGIN, so the checkpoint is the one to fail this
  // time and the insert goes through.
  EXPECT_EQ(read_then_write("BEGIN IMMEDIATE", false), kOk);
  must_execute(Via::Connection, open.connection, "COMMIT");
  // One row comes from the retried transaction and one from the immediate one; the refused insert
  // left nothing behind.
  EXPECT_EQ(testing::first_integers(must_execute(Via::Session, open.session,
                                                 "SELECT count(*) FROM t")),
            std::vector<std::int64_t>{2});
}

// ---- The default connection -----------------------------------------------------------------

TEST(SqlExports, TheFirstSessionCallOpensTheDefaultConnectionOnce) {
  // Taken before the session exists, so that the count after closing can show that every owner
  // thread started in between has ended.
  const std::size_t threads_before = testing::owner_thread_count();
  HostOpenOptions options;
  const std::uint64_t session = testing::must_open(options);
  std::uint64_t count = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connection_count_v1(session, &count, e);
            }),
            kOk);
  // Opening the session alone opens no connection; the count goes from 0 to 1 with the first
  // statement further down.
  EXPECT_EQ(count, 0u);

  // A refused argument opens nothing.
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_execute_v1(session, text("SELECT 1"), 8, nullptr, 0,
                                                          nullptr, e);
            }),
            contract_report("row output is null"));
  {
    // The block limits how long the observation lock is held: it is released before the statements
    // below use the same session.
    auto entry = lookup_session(session);
    auto locked = (*entry)->lock_for_observation();
    EXPECT_FALSE(locked->slot().default_connection.has_value());
    // Checks the attempt as well as the connection itself, so an opening that was tried and failed
    // would show up too.
    EXPECT_FALSE(locked->slot().default_plan->open_attempted);
  }

  must_execute(Via::Session, session, "CREATE TABLE t(v)");
  must_execute(Via::Session, session, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connection_count_v1(session, &count, e);
            }),
            kOk);
  // Two statements have run and there is still one connection, so the second reused what the first
  // had opened.
  EXPECT_EQ(count, 1u);
  // The bootstrap commit of the empty branch and the two statements, each reported once.
  EXPECT_EQ(local_commits_reported(session), 3u);

  // Closing ends the threads but keeps the handle registered. The calls that follow are therefore
  // answered with the closed report, until the release further down gives the handle up.
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(session, e); }), kOk);
  EXPECT_EQ(testing::owner_thread_count(), threads_before);
  EXPECT_EQ(testing::execute(Via::Session, session, "SELECT 1").report, testing::kClosed);
  std::uint32_t state = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_transaction_state_v1(session, &state, e);
            }),
            testing::kClosed);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_initialize_busy_timeout_v1(session, 5, e);
            }),
            testing::kClosed);
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(session, e); }),
            kOk);

  // Reopened, the rows are there.
  const std::uint64_t again = testing::must_open(options);
  EXPECT_EQ(testing::first_integers(must_execute(Via::Session, again, "SELECT v FROM t")),
            std::vector<std::int64_t>{1});
  testing::end_session(again);
}

// A lease refuses no statement and no busy-timeout call, on the default connection or another,
// on its own thread or another: the runtime's gate holds them back only while a step of the lease
// runs, and none runs here.
TEST(SqlExports, StatementsAndBusyTimeoutsRunWhileALeaseIsOut) {
  OpenSession open;
  // The lease is held until the end of the test. Being declared after the session fixture, it is
  // destroyed before the fixture ends its handles.
  auto lease = lease_session(open.session);
  ASSERT_TRUE(lease.has_value());
  // The list runs twice, which the set-once rule for timeouts permits because the value is 100
  // both times.
  const auto calls = [&] {
    return std::vector<HostReport>{
        call([&](ErrorV1* e) {
          return quillmere_runtime_session_initialize_busy_timeout_v1(open.session, 100, e);
        }),
        call([&](ErrorV1* e) {
          return quillmere_runtime_connection_initialize_busy_timeout_v1(open.connection, 100, e);
        }),
        testing::execute(Via::Connection, open.connection, "SELECT 1").report,
        testing::execute(Via::Session, open.session, "SELECT 1").report,
    };
  };
  // The async launch policy forces a separate thread, and get() waits for it, so the two runs
  // follow each other and do not overlap.
  EXPECT_EQ(std::async(std::launch::async, calls).get(), std::vector<HostReport>(4, kOk));
  EXPECT_EQ(calls(), std::vector<HostReport>(4, kOk));
  // Confirms that the lease was still out after both runs; otherwise the successes above would
  // prove nothing.
  EXPECT_TRUE(AbiSessionProbe::read(**lookup_session(open.session)).busy);
}

// ---- Commit reporting ---------------------------------------------------------------------

TEST(SqlExports, ACommittedStatementSucceedsWhenItsNotificationFails) {
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    // Each pass opens a database and a session of its own, because the poisoning below is
    // permanent and would spoil the second pass.
    HostOpenOptions options;
    const std::uint64_t session = testing::must_open(options);
    const std::uint64_t connection = testing::must_connect(session);
    const std::uint64_t handle = via == Via::Connection ? connection : session;
    must_execute(via, handle, "CREATE TABLE t(v)");
    // A baseline taken after the table is created, so the comparison below measures the insert
    // alone.
    const std::uint64_t reported = local_commits_reported(session);
    must_execute(via, handle, "INSERT INTO t VALUES (1)");
    EXPECT_EQ(local_commits_reported(session), reported + 1);

    // The flag an attachment raised waits for the next observation, which cannot notify.
    observation_of(session)->raise();
    poison_auto_sync(session);
    // The row is already committed when the notification fails. The call has to report success and
    // keep its rows, since an error would invite the caller to repeat an insert that took effect.
    Executed inserted =
        testing::execute_mutation(via, handle, "INSERT INTO t VALUES (2) RETURNING v");
    EXPECT_EQ(inserted.report, kOk);
    EXPECT_EQ(inserted.changes, 1u);
    EXPECT_EQ(testing::first_integers(inserted.rows), std::vector<std::int64_t>{2});
    EXPECT_EQ(
        testing::first_integers(must_execute(via, handle, "INSERT INTO t VALUES (3) RETURNING v")),
        std::vector<std::int64_t>{3});
    // Two successful inserts later the flag is still raised: a failed notification is kept for a
    // later call, not dropped.
    EXPECT_TRUE(observation_pending(session));

    // A call that committed nothing reports the failed observation, and leaves no rows.
    const HostReport poisoned{1, 0, 0, "automatic-sync state lock is poisoned"};
    // A query has no commit to protect, so the same failure may surface here. The rows it had read
    // are withheld along with it.
    Executed selected = testing::execute(via, handle, "SELECT count(*) FROM t");
    EXPECT_EQ(selected.report, poisoned);
    EXPECT_EQ(selected.rows_token, 0u);
    EXPECT_TRUE(observation_pending(session));

    // The session closes all the same, reporting its poisoned scheduler.
    EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(session, e); }),
              poisoned);
    // The connection handle outlives the closing of its session and is ended separately, before
    // the session handle is released.
    testing::end_connection(connection);
    EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(session, e); }),
              kOk);
    // Reopened, every committed row is there.
    const std::uint64_t again = testing::must_open(options);
    // Rows 2 and 3 were inserted after the poisoning, so finding them shows that the reported
    // successes were real commits.
    EXPECT_EQ(
        testing::first_integers(must_execute(Via::Session, again, "SELECT v FROM t ORDER BY v")),
        (std::vector<std::int64_t>{1, 2, 3}));
    testing::end_session(again);
  }
}

}  // namespace
}  // namespace quillmere::sql_exports_test
