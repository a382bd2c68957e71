// The eleven statement-inspection exports as one family: a table of statements asked of every
// member (database, connection, and a transaction on either), the admission's agreement with
// execute, the output checks that come before the handle, the owners' refusal while a
// transaction is active, and the transaction members' refusal once the transaction has ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_statement_exports_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;

enum class Member { Database, Connection, TransactionOnDatabase, TransactionOnConnection };

const char* member_name(Member member) {
  // Indexed by the enumerator's value, so the names must stay in the order in which Member
  // declares them.
  constexpr const char* kNames[] = {"database", "connection", "transaction on the database",
                                    "transaction on a connection"};
  return kNames[static_cast<int>(member)];
}

// A copy of the C record's four fields that can be compared with ==, which the plain C structure
// does not offer. In the tables, {16, 1, 1, 0} is size, kind, intent and parameter count.
struct Admission {
  std::uint32_t size = 0, kind = 0, intent = 0, parameter_count = 0;
  bool operator==(const Admission&) const = default;
};

// What one member answered for one statement, by each of its exports.
struct Answers {
  Failure kind_failure, info_failure, metadata_failure, admission_failure;
  // 99 is no answer the tests expect, so an output that a call leaves alone stands out from one it
  // set to 0.
  std::uint32_t kind = 99, info_kind = 99, info_count = 99, metadata_kind = 99,
                metadata_count = 99;
  std::vector<std::string> columns;
  // Holds the row count when the call returned a rows handle, and otherwise the raw handle value.
  // A 0 is therefore right in both cases, while 99 means the output was never written.
  std::uint64_t metadata_rows = 99;
  std::optional<Admission> admission;  // none for a database, which has no admission export
};

// Asks one statement of each export the member has and gathers the answers without judging them,
// so the tests can use it for successes and refusals alike. The handle must be of the kind
// `member` names, as nothing in its type says so.
Answers ask(Member member, std::uint64_t handle, std::string_view sql) {
  Answers answers;
  ErrorRecord error;
  const bool on_database = member == Member::Database;
  const bool on_connection = member == Member::Connection;
  // The conditional works because the three exports have the same signature; a member with a
  // different one would no longer compile here. The same holds for the pairs below.
  auto kind = on_database ? quillmere_database_statement_kind_v1
              : on_connection ? quillmere_connection_statement_kind_v1
                              : quillmere_transaction_statement_kind_v1;
  auto info = on_database ? quillmere_database_statement_info_v1
              : on_connection ? quillmere_connection_statement_info_v1
                              : quillmere_transaction_statement_info_v1;
  auto metadata = on_database ? quillmere_database_statement_metadata_v1
                  : on_connection ? quillmere_connection_statement_metadata_v1
                                  : quillmere_transaction_statement_metadata_v1;
  // One error record serves all of the calls. Each outcome is built right after its call, before
  // the next call can write to the record.
  answers.kind_failure =
      outcome(kind(handle, bytes(sql), sql.size(), &answers.kind, error.get()), error);
  answers.info_failure = outcome(info(handle, bytes(sql), sql.size(), &answers.info_kind,
                                      &answers.info_count, error.get()),
                                 error);
  std::uint64_t rows = 99;
  answers.metadata_failure =
      outcome(metadata(handle, bytes(sql), sql.size(), &answers.metadata_kind,
                       &answers.metadata_count, &rows, error.get()),
              error);
  // 0 means no handle was given and 99 that the output was not touched. Neither may be passed on
  // as a rows handle.
  if (rows != 0 && rows != 99) {
    answers.columns = test::column_names(rows);
    answers.metadata_rows = test::take_row_count(rows);
  } else {
    answers.metadata_rows = rows;
  }
  if (!on_database) {
    auto admission = on_connection ? quillmere_connection_statement_admission_v1
                                   : quillmere_transaction_statement_admission_v1;
    // Starts at 99 in each field, so the expected {16, 0, 0, 0} after a refusal proves that the
    // export wrote the whole record.
    QuillmereStatementAdmissionV1 record{99, 99, 99, 99};
    answers.admission_failure =
        outcome(admission(handle, bytes(sql), sql.size(), &record, sizeof record, error.get()),
                error);
    // Copied whether or not the call succeeded, because the tests also check what a refused call
    // leaves in the record.
    answers.admission = Admission{record.size, record.kind, record.intent, record.parameter_count};
  }
  return answers;
}

class StatementExports : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = test::open_database_with_table(root_.path() / "db");
    // Fatal, because the connection on the next line is made from this database.
    ASSERT_NE(database_, 0u);
    connection_ = test::connect(database_);
  }

  void TearDown() override {
    // Taken down in the reverse of the order in SetUp: the connection first, then the database it
    // was made from, and each closed before it is released.
    EXPECT_TRUE(test::ok(test::close_connection(connection_)));
    EXPECT_TRUE(test::ok(test::release_connection(connection_)));
    EXPECT_TRUE(test::ok(test::close_database(database_)));
    EXPECT_TRUE(test::ok(test::release_database(database_)));
  }

  // `database` must tell truly what `owner` is. Both kinds of handle are plain integers, so a
  // wrong flag would be caught only when the call is made.
  std::uint64_t begin_on(std::uint64_t owner, bool database) {
    std::uint64_t tx = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        database ? quillmere_database_transaction_begin_v1(owner, 1, &tx, error.get())
                 : quillmere_connection_transaction_begin_v1(owner, 1, &tx, error.get()),
        error));
    return tx;
  }

  quillmere::testing::TempDirectory root_{"app-statement-exports"};
  std::uint64_t database_ = 0;
  std::uint64_t connection_ = 0;
};

TEST_F(StatementExports, EveryMemberAnswersTheSameForEachStatement) {
  struct Case {
    std::string_view sql;
    // An empty string means that the call is expected to succeed, since the tests compare it with
    // the failure's code.
    std::string_view code;          // of kind; empty: answered
    std::string_view prepare_code;  // of info, metadata and admission, which SQLite must prepare
    std::uint32_t kind, count;
    std::vector<std::string> columns;
    Admission admission;
  };
  // In the second row "SELECT id, v FROM t WHERE id = ?" is kind 1 with one parameter and columns
  // id and v. ATTACH is where the two codes differ: its kind is answered as 2, while the exports
  // that must prepare it refuse and leave zeros.
  const Case cases[] = {
      {"SELECT 1", "", "", 1, 0, {"1"}, {16, 1, 1, 0}},
      {"SELECT id, v FROM t WHERE id = ?", "", "", 1, 1, {"id", "v"}, {16, 1, 1, 1}},
      {"INSERT INTO t VALUES (?, ?)", "", "", 2, 2, {}, {16, 2, 1, 2}},
      {"UPDATE t SET v = ?", "", "", 2, 1, {}, {16, 2, 1, 1}},
      // Told apart by its text; the engine's profile refuses to prepare it, and so to execute it.
      {"ATTACH DATABASE 'elsewhere.db' AS elsewhere", "", "statement_not_accepted", 2, 0, {},
       {16, 0, 0, 0}},
      {"PRAGMA journal_mode=OFF", "", "statement_not_accepted", 2, 0, {}, {16, 0, 0, 0}},
      {"PRAGMA user_version = 3", "", "", 2, 0, {}, {16, 2, 2, 0}},
      // Mutations whatever their read-only flag, which depends on the schema.
      {"DROP TRIGGER IF EXISTS tr", "", "", 2, 0, {}, {16, 2, 1, 0}},
      {"REINDEX", "", "", 2, 0, {}, {16, 2, 1, 0}},
      {"BEGIN", "transaction_control_sql", "transaction_control_sql", 0, 0, {}, {16, 0, 0, 0}},
  };
  for (Member member : {Member::Database, Member::Connection, Member::TransactionOnDatabase,
                        Member::TransactionOnConnection}) {
    // A first value only: for the two transaction members it is replaced below by the handle of
    // the transaction begun on that owner.
    std::uint64_t handle = member == Member::Database ? database_ : connection_;
    std::uint64_t tx = 0;
    // `handle` is what gets asked, while `tx` records that there is a transaction to release after
    // the statements. For the plain members `tx` stays 0.
    if (member == Member::TransactionOnDatabase) tx = handle = begin_on(database_, true);
    if (member == Member::TransactionOnConnection) tx = handle = begin_on(connection_, false);
    // One transaction answers the whole table, so no statement in it may end that transaction, not
    // even the refused BEGIN.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(member_name(member)) + ": " + std::string(c.sql));
      const Answers answers = ask(member, handle, c.sql);
      EXPECT_EQ(answers.kind_failure.code, c.code) << answers.kind_failure.message;
      // A database leaves the optional empty, so there is no admission to compare.
      if (answers.admission) {
        EXPECT_EQ(answers.admission_failure.code, c.prepare_code)
            << answers.admission_failure.message;
      }
      EXPECT_EQ(answers.info_failure.code, c.prepare_code) << answers.info_failure.message;
      EXPECT_EQ(answers.metadata_failure.code, c.prepare_code)
          << answers.metadata_failure.message;
      EXPECT_EQ(answers.kind, c.kind);
      // A failed call leaves its outputs 0.
      const std::uint32_t prepared_kind = c.prepare_code.empty() ? c.kind : 0;
      const std::uint32_t prepared_count = c.prepare_code.empty() ? c.count : 0;
      // For ATTACH the kind export answers 2, yet info and metadata must both report 0 here
      // because their calls were refused.
      EXPECT_EQ(answers.info_kind, prepared_kind);
      EXPECT_EQ(answers.metadata_kind, prepared_kind);
      EXPECT_EQ(answers.info_count, prepared_count);
      EXPECT_EQ(answers.metadata_count, prepared_count);
      // The refused statements and those that return no rows both list no columns. For a refused
      // one, ask() got no rows handle to read names from.
      EXPECT_EQ(answers.columns, c.columns);
      EXPECT_EQ(answers.metadata_rows, 0u);  // no rows in a successful answer, no handle otherwise
      if (answers.admission) {
        EXPECT_EQ(*answers.admission, c.admission);
      }
    }
    // Released without a commit or rollback. It has to happen before the next member's turn, as an
    // owner with an active transaction refuses to answer.
    if (tx != 0) {
      ErrorRecord error;
      EXPECT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
    }
  }
  // Nothing was run.
  EXPECT_EQ(test::connection_count_rows(connection_, "SELECT id FROM t"), 0u);
}

// What the admission admits as a mutation, execute runs; what it refuses, execute refuses with
// the same error; what it admits as a query, execute refuses as one.
TEST_F(StatementExports, TheAdmissionAgreesWithExecute) {
  // Execute really runs these, so the order matters: the trigger is dropped if present, then
  // created, and the IF NOT EXISTS form after it meets a trigger that is already there.
  const std::string_view statements[] = {
      "PRAGMA journal_mode=OFF",
      "ATTACH DATABASE 'elsewhere.db' AS elsewhere",
      "DETACH elsewhere",
      "PRAGMA user_version = 3",
      "PRAGMA user_version",
      "DROP TRIGGER IF EXISTS tr",
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END",
      "CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT 1; END",
      "CREATE TABLE IF NOT EXISTS t(id)",
      "REINDEX",
      "ANALYZE",
      "INSERT INTO t VALUES (5, 'x')",
      "SELECT 1",
      "VACUUM",
      "SELECT 1; SELECT 2",
  };
  for (const std::string_view sql : statements) {
    SCOPED_TRACE(sql);
    // The admission is asked first because executing can change its answer: once "CREATE TRIGGER
    // tr" has run, SQLite would refuse to prepare the same text again.
    const Answers admitted = ask(Member::Connection, connection_, sql);
    const Failure executed = test::connection_execute(connection_, sql);
    if (!test::ok(admitted.admission_failure)) {
      // The same refusal, but for the call it names.
      std::string admission_as_execute = admitted.admission_failure.message;
      // The space in the test makes sure a whole phrase is matched, and it stays in place when the
      // phrase is swapped: "statement admission" followed by some text becomes "execute" followed
      // by the same text.
      if (admission_as_execute.starts_with("statement admission ")) {
        admission_as_execute.replace(0, std::string_view("statement admission").size(), "execute");
      }
      EXPECT_EQ(executed.code, admitted.admission_failure.code);
      EXPECT_EQ(executed.message, admission_as_execute);
      EXPECT_EQ(executed.remedy, admitted.admission_failure.remedy);
    } else if (admitted.admission->kind == 1) {
      // "SELECT 1" ends here: the admission accepts it with kind 1, and execute turns it away as a
      // read.
      EXPECT_EQ(executed.code, "read_in_execute");
    } else {
      // Whatever was admitted with another kind has to run without error, including forms that
      // change nothing, such as creating a table that already exists.
      EXPECT_TRUE(test::ok(executed)) << executed.message;
    }
  }
}

TEST_F(StatementExports, OutputsAreCheckedBeforeTheHandle) {
  ErrorRecord error;
  // The handle is 0 in each call of this test. If it were checked first, the message would be
  // "connection handle must be nonzero", as in the last call.
  EXPECT_EQ(quillmere_connection_statement_kind_v1(0, bytes("SELECT 1"), 8, nullptr, error.get()),
            1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "statement kind output is null");
  EXPECT_EQ(failure.remedy, "Pass a writable statement kind output.");

  // The 7 shows that a valid output is cleared even when the one beside it is null and the call is
  // refused.
  std::uint32_t kind = 7;
  EXPECT_EQ(quillmere_database_statement_info_v1(0, bytes("SELECT 1"), 8, &kind, nullptr,
                                                 error.get()),
            1u);
  EXPECT_EQ(kind, 0u);
  failure = error.take();
  EXPECT_EQ(failure.message, "statement metadata output is null");
  EXPECT_EQ(failure.remedy, "Pass writable statement kind and parameter-count outputs.");

  std::uint32_t count = 7;
  kind = 7;
  // Only the third output, the rows, is missing. The first two are still set to 0, and the message
  // is the same as for a null count.
  EXPECT_EQ(quillmere_transaction_statement_metadata_v1(0, bytes("SELECT 1"), 8, &kind, &count,
                                                        nullptr, error.get()),
            1u);
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(error.take().message, "statement metadata output is null");

  // One byte under and one over the right size of 16. The record must keep its 5s, because with
  // the wrong size the library cannot tell how much memory it may write.
  for (std::uint32_t size : {15u, 17u}) {
    QuillmereStatementAdmissionV1 record{5, 5, 5, 5};
    EXPECT_EQ(quillmere_connection_statement_admission_v1(0, bytes("SELECT 1"), 8, &record, size,
                                                          error.get()),
              1u);
    EXPECT_EQ(error.take().message, "statement admission output has the wrong structure size");
    EXPECT_EQ(record.size, 5u);
  }
  // The size is right this time, so the null pointer is the only fault left in the output.
  EXPECT_EQ(quillmere_transaction_statement_admission_v1(0, bytes("SELECT 1"), 8, nullptr, 16,
                                                         error.get()),
            1u);
  EXPECT_EQ(error.take().message, "statement admission output is null");
  QuillmereStatementAdmissionV1 record{5, 5, 5, 5};
  // With a good output the call gets as far as the handle and is refused there. By then the record
  // has been prepared: its size is 16 and its kind 0 where both held 5.
  EXPECT_EQ(quillmere_connection_statement_admission_v1(0, bytes("SELECT 1"), 8, &record, 16,
                                                        error.get()),
            1u);
  EXPECT_EQ(error.take().message, "connection handle must be nonzero");
  EXPECT_EQ(record.size, 16u);
  EXPECT_EQ(record.kind, 0u);
}

TEST_F(StatementExports, AnOwnerWithATransactionRefusesWhileTheTransactionAnswers) {
  for (bool on_database : {true, false}) {
    const std::uint64_t owner = on_database ? database_ : connection_;
    const Member member = on_database ? Member::Database : Member::Connection;
    // The message names the kind of owner, so it is built for each round: "database has an active
    // transaction", then the same for the connection.
    const std::string refusal =
        std::string(on_database ? "database" : "connection") + " has an active transaction";
    const std::uint64_t tx = begin_on(owner, on_database);
    const Answers refused = ask(member, owner, "SELECT 1");
    for (const Failure* failure : {&refused.kind_failure, &refused.info_failure,
                                   &refused.metadata_failure}) {
      EXPECT_EQ(failure->message, refusal);
    }
    // Checked apart from the other three, since a database has no admission export and its failure
    // would be an empty one.
    if (refused.admission) {
      EXPECT_EQ(refused.admission_failure.message, refusal);
    }
    // The same statement through the transaction's own handle is answered, so the refusal above
    // blocks the owner and not the statement.
    const Answers through =
        ask(on_database ? Member::TransactionOnDatabase : Member::TransactionOnConnection, tx,
            "SELECT 1");
    EXPECT_TRUE(test::ok(through.kind_failure)) << through.kind_failure.message;
    EXPECT_EQ(through.kind, 1u);
    ErrorRecord error;
    // Ends this round's transaction before the next round begins one on the other owner.
    EXPECT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
  }
}

TEST_F(StatementExports, AnEndedTransactionNoLongerAnswers) {
  // Runs outside a transaction, so this row is committed at once. It is what the clashing insert
  // below collides with, and no rollback in the loop removes it.
  ASSERT_TRUE(test::ok(test::connection_execute(connection_, "INSERT INTO t VALUES (1, 'a')")));
  enum class Ending { Commit, Rollback, BySqlite };
  // Each way of ending gets a new transaction on the same connection, which works only because the
  // previous one was released at the end of its round.
  for (Ending ending : {Ending::Commit, Ending::Rollback, Ending::BySqlite}) {
    const std::uint64_t tx = begin_on(connection_, false);
    ErrorRecord error;
    switch (ending) {
      case Ending::Commit:
        ASSERT_TRUE(test::succeeded(quillmere_transaction_commit_v1(tx, error.get()), error));
        break;
      case Ending::Rollback:
        ASSERT_TRUE(test::succeeded(quillmere_transaction_rollback_v1(tx, error.get()), error));
        break;
      case Ending::BySqlite: {
        // On a conflict OR ROLLBACK makes SQLite roll back the whole transaction, not just the
        // statement. The transaction is then over although neither commit nor rollback was called
        // through its handle.
        const std::string clash = "INSERT OR ROLLBACK INTO t VALUES (1, 'b')";
        QuillmereExecuteResultV1 result;
        EXPECT_EQ(quillmere_transaction_execute_v1(tx, bytes(clash), clash.size(), nullptr,
                                                   &result, sizeof result, error.get()),
                  1u);
        EXPECT_EQ(error.take().code, "sqlite_constraint");
        break;
      }
    }
    // The handle is still valid at this point, so the refusal is about the transaction's state. It
    // must read the same for all three endings.
    const Answers answers = ask(Member::TransactionOnConnection, tx, "SELECT 1");
    for (const Failure* failure : {&answers.kind_failure, &answers.info_failure,
                                   &answers.metadata_failure, &answers.admission_failure}) {
      EXPECT_EQ(failure->message, "SQLite has ended the transaction");
      EXPECT_EQ(failure->code, "invalid_state");
      EXPECT_EQ(failure->remedy, "Begin a new transaction and retry.");
    }
    // A 0 and not the initial 99: the refused call still cleared its output.
    EXPECT_EQ(answers.kind, 0u);
    EXPECT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
    // The release is what ends the handle. The same question now gets the refusal for an unknown
    // handle and no longer the one for an ended transaction.
    EXPECT_EQ(ask(Member::TransactionOnConnection, tx, "SELECT 1").kind_failure.message,
              "transaction handle is invalid or released");
  }
}

}  // namespace
}  // namespace quillmere::application_abi::application_statement_exports_test
