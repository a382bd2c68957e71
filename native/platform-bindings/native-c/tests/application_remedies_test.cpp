// Refusals as a host reads them from its error record: the code, category, message and remedy of
// each, through the application interface. The remedy is what a host acts on, so it must point
// the right way and name only what a host has: the exports and records of the C interfaces,
// never a method or type of the SDK behind them.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_remedies_test {
namespace {

using quillmere::testing::TempDirectory;
using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;

// Error record categories: the SDK's category plus one.
constexpr std::uint32_t kChangeRequired = 1;
constexpr std::uint32_t kTransient = 2;

// Two tests compare against this text: the table of refusals and the test that sends each control
// statement through several members. The comparison is exact, so a reworded remedy in the library
// has to be changed here as well.
constexpr std::string_view kTransactionControlRemedy =
    "Begin with quillmere_database_transaction_begin_v1 or "
    "quillmere_connection_transaction_begin_v1 and end with quillmere_transaction_commit_v1 or "
    "quillmere_transaction_rollback_v1.";
// Expected for statements of quite different kinds, SET, CALL, INSTALL, LOAD, CHECKPOINT and
// EXPLAIN ANALYZE, which is why the text describes what the gate accepts and not which statement
// it met.
constexpr std::string_view kGateRefusal =
    "query accepts only read-only SQL, and the analytical engine accepts only SELECT and EXPLAIN; "
    "EXPLAIN ANALYZE is refused because it runs the statement it explains";
constexpr std::string_view kGateRemedy =
    "Send only SELECT, or EXPLAIN without ANALYZE, to the analytical engine.";
constexpr std::string_view kCastRemedy = "Cast the column to BIGINT, DOUBLE or VARCHAR in the query.";
// Follows the same offset as the two categories above, so 3 here is the SDK's category 2. The
// table expects it for a revision that the remote does not retain.
constexpr std::uint32_t kDataCondition = 3;

// Goes with a "requires exactly one" message, where the text holds no statement at all (empty, or
// just a comment). A text with two statements gets kSplitStatements and an "accepts exactly one"
// message instead.
constexpr std::string_view kPassOneStatement = "Pass exactly one SQL statement and retry.";
constexpr std::string_view kSplitStatements =
    "Split the text and run each statement with a call of its own.";
// Shared by ATTACH and DETACH: the advice to open the databases separately removes the need for
// either statement.
constexpr std::string_view kOpenEachDatabase =
    "Open each database with a quillmere_open_v1 call of its own instead of attaching it.";
constexpr std::string_view kLeaveLibraryPragma =
    "Remove this PRAGMA: quillmere sets it on every connection, and checkpoints follow "
    "QuillmereConnectionOptionsV1 or quillmere_connection_checkpoint_v1.";
constexpr std::string_view kCloseRemoteBorrowers =
    "Close every database and snapshot opened with this remote first, then retry.";

// The SDK's objects, which a C host never holds: it holds their handles, named in lower case.
constexpr std::string_view kSdkTypes[] = {"Database", "Connection", "Transaction", "Snapshot",
                                          "Remote", "Rows"};

// True when `remedy` names no SDK method or call ("transaction()", "bounded(...)", "a::b"), uses
// no other language's syntax ("1..=256"), names no SDK object ("a writable Database") and every
// CamelCase name in it is a record of the C interfaces (QuillmereOpenOptionsV1), not a type of the
// SDK (OpenOptions).
::testing::AssertionResult names_only_c_interface(std::string_view remedy) {
  // The test is on the bare character, so a parenthesised aside in a remedy fails too, even when
  // it names no call. Remedies have to be worded without parentheses.
  if (remedy.find('(') != std::string_view::npos || remedy.find("::") != std::string_view::npos) {
    return ::testing::AssertionFailure() << "names a call: " << remedy;
  }
  // A single dot passes, so a field may be written as QuillmereOpenOptionsV1.local_budget_bytes.
  // Two in a row fail wherever they stand, which also rules out an ellipsis.
  if (remedy.find("..") != std::string_view::npos) {
    return ::testing::AssertionFailure() << "writes a range in another language: " << remedy;
  }
  std::string word;
  std::vector<std::string> words;
  // The space appended to the copy ends the last word: words are stored when a separator follows
  // them, so a remedy ending in a letter or digit would otherwise lose its final name.
  for (char c : std::string(remedy) + " ") {
    // An underscore counts as part of a word, so quillmere_open_v1 stays whole, while a dot
    // splits: "QuillmereOpenOptionsV1.flags" gives "QuillmereOpenOptionsV1" and "flags". The cast
    // is needed because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      // The exchange hands the finished word over and leaves `word` empty for the next one, so a
      // run of separators such as ", " stores nothing twice.
      words.push_back(std::exchange(word, {}));
    }
  }
  // Starts at the second word because the first has a capital merely for opening the sentence. The
  // match is on the whole word and its case: "database" and "Databases" pass, "Database" fails.
  // With no words or just one the loop does not run.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (std::ranges::find(kSdkTypes, words[i]) != std::end(kSdkTypes)) {
      return ::testing::AssertionFailure() << "names the SDK's " << words[i] << ": " << remedy;
    }
  }
  for (const std::string& name : words) {
    // Needs a capital at the front, another capital later and a small letter somewhere.
    // "OpenOptions" qualifies. "Close" has no second capital, "BIGINT" and
    // QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1 have no small letter, and quillmere_open_v1 does not
    // start with a capital, so these pass.
    const bool camel_case =
        std::isupper(static_cast<unsigned char>(name[0])) &&
        std::any_of(name.begin() + 1, name.end(), [](char c) { return std::isupper(c); }) &&
        std::any_of(name.begin(), name.end(), [](char c) { return std::islower(c); });
    // Judged by prefix and suffix alone, not looked up in the header: a misspelt record name of
    // the same shape would pass here, and it is the exact comparison of the remedy that would
    // catch it.
    const bool c_record = name.starts_with("Quillmere") && name.ends_with("V1");
    // DuckDB has the CamelCase shape but is the name of the engine, which remedies about its
    // library have to mention.
    if (camel_case && !c_record && name != "DuckDB") {
      return ::testing::AssertionFailure() << "names " << name << ": " << remedy;
    }
  }
  return ::testing::AssertionSuccess();
}

// The views own nothing. Callers pass constants, or strings that live until the end of the
// statement calling expect_refusal, so an Expected must not be kept beyond the strings it was
// built from.
struct Expected {
  std::uint32_t category;
  std::string_view code;
  std::string_view message;
  std::string_view remedy;
};

// `remedy` without the absolute paths it names (up to a space or comma): they are the caller's
// own, not names of the interface.
std::string without_paths(std::string_view remedy) {
  // For example "open on /tmp/x/db, or wait" becomes "open on , or wait". Without this, a
  // temporary directory's own name could trip the name check, for instance by containing
  // CamelCase.
  std::string kept;
  bool in_path = false;
  for (char c : remedy) {
    // A slash begins a path at the start of the text or after a space, so "and/or" is kept. Inside
    // a path `kept` still ends in that space, so its further slashes change nothing.
    if (c == '/' && (kept.empty() || kept.back() == ' ')) in_path = true;
    // Checked before the character is kept, so the space or comma that ends the path survives and
    // the words around it stay apart. A path containing a space would be cut short there and its
    // remainder kept.
    if (c == ' ' || c == ',') in_path = false;
    if (!in_path) kept += c;
  }
  return kept;
}

// Expectations, not assertions, so one run reports each field that differs. The strings are
// compared whole.
void expect_refusal(const Failure& failure, const Expected& expected) {
  EXPECT_EQ(failure.category, expected.category);
  EXPECT_EQ(failure.code, expected.code);
  EXPECT_EQ(failure.message, expected.message);
  EXPECT_EQ(failure.remedy, expected.remedy);
  // The name check covers the remedy and not the message: one expected message below does say
  // "Remote handles".
  EXPECT_TRUE(names_only_c_interface(without_paths(failure.remedy)));
}

// A refusal of a path the caller must change, whose message names the path.
struct PathRefusal {
  // `failure` is a result, not a call: the calls run while the array is being initialised, in the
  // order of its entries, and are compared afterwards. `message` owns its text because it is put
  // together from the test's temporary paths.
  const char* what;
  Failure failure;
  std::string message;
  std::string_view remedy;
};

// Fixes the category and code for path refusals, so an entry supplies just the message and remedy.
// Category 1 matters here: a host that read category 2 would take the refusal for one that passes.
void expect_path_refusals(std::span<const PathRefusal> refusals) {
  for (const PathRefusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    expect_refusal(refusal.failure,
                   {kChangeRequired, "invalid_argument", refusal.message, refusal.remedy});
  }
}

// One host's objects in a directory of their own, closed and released at the end.
class Host {
 public:
  // The order follows who borrows whom. A database refuses to close while connections are open,
  // and a remote refuses while databases or snapshots are, as the table of refusals shows, so the
  // borrowers go before what they borrow. Results are dropped because a test may already have
  // closed some of these, as published_snapshot does with its writer.
  ~Host() {
    for (std::uint64_t connection : connections_) {
      (void)test::close_connection(connection);
      (void)test::release_connection(connection);
    }
    // Last opened, first closed.
    for (auto it = databases_.rbegin(); it != databases_.rend(); ++it) {
      (void)test::close_database(*it);
      (void)test::release_database(*it);
    }
    for (std::uint64_t snapshot : snapshots_) {
      (void)quillmere_snapshot_close_v1(snapshot, nullptr);
      (void)quillmere_snapshot_release_v1(snapshot, nullptr);
    }
    // Comes after both the databases and the snapshots, since either kind keeps a remote from
    // closing.
    for (std::uint64_t remote : remotes_) {
      (void)quillmere_remote_close_v1(remote, nullptr);
      (void)quillmere_remote_release_v1(remote, nullptr);
    }
  }

  // The flag and the library path go together: the remedy for an unloadable library names both.
  // The path comes from a string literal, which outlives the returned record that points at it.
  static QuillmereOpenOptionsV1 options() {
    QuillmereOpenOptionsV1 options = test::manual_open_options();
    options.flags |= QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1;
    options.analytical_engine = bytes(QUILLMERE_TEST_DUCKDB_LIBRARY);
    options.analytical_engine_len = std::string_view(QUILLMERE_TEST_DUCKDB_LIBRARY).size();
    return options;
  }

  // Opens a database in the host's directory and returns the outcome, whether accepted or refused,
  // so tests of refusals use it directly. A remote of 0 opens the database without one.
  Failure try_open(std::string_view name, const QuillmereOpenOptionsV1& options,
                   std::uint64_t remote = 0) {
    const std::string path = directory_.file(name);
    std::uint64_t database = 0;
    ErrorRecord error;
    Failure failure = outcome(
        quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get()),
        error);
    // Records a handle when one was given, so a refused open leaves the destructor nothing extra
    // to close.
    if (database != 0) databases_.push_back(database);
    return failure;
  }

  // For set-up steps that have to succeed. It reports with EXPECT because the ASSERT macros return
  // without a value and cannot be used in a function that returns a handle.
  std::uint64_t open(std::string_view name, const QuillmereOpenOptionsV1& options = Host::options(),
                     std::uint64_t remote = 0) {
    const Failure failure = try_open(name, options, remote);
    EXPECT_TRUE(test::ok(failure)) << failure.message;
    // The check keeps back() from being called on an empty vector, which is undefined, when the
    // host's first open has failed.
    return databases_.empty() ? 0 : databases_.back();
  }

  // A database holding t(id INTEGER PRIMARY KEY, v TEXT) with two rows.
  std::uint64_t open_with_rows(std::string_view name,
                               const QuillmereOpenOptionsV1& options = Host::options()) {
    // Two rows are the least that exceed a maximum_rows of 1, which one entry of the table relies
    // on.
    const std::uint64_t database = open(name, options);
    for (std::string_view sql :
         {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"}) {
      const Failure failure = test::database_execute(database, sql);
      EXPECT_TRUE(test::ok(failure)) << failure.message;
    }
    return database;
  }

  // Opens a remote on a directory below the host's own, and leaves its closing to the destructor.
  // A test that closes it earlier is fine, since the destructor ignores the second close's result.
  std::uint64_t remote(std::string_view name) {
    const std::uint64_t remote = test::open_directory_remote(directory_.file(name));
    remotes_.push_back(remote);
    return remote;
  }

  // The counterpart of try_open for snapshots. Taking the revision as a reference to an array
  // makes the compiler reject a digest that is not exactly 32 bytes long.
  Failure try_open_revision(std::string_view name, const std::uint8_t (&revision)[32],
                            std::uint64_t remote) {
    const std::string path = directory_.file(name);
    std::uint64_t snapshot = 0;
    ErrorRecord error;
    Failure failure = outcome(quillmere_open_revision_v1(bytes(path), path.size(), revision, remote,
                                                         nullptr, &snapshot, error.get()),
                              error);
    if (snapshot != 0) snapshots_.push_back(snapshot);
    return failure;
  }

  // A snapshot of the revision a database on `remote` published, the database closed again.
  std::uint64_t published_snapshot(std::uint64_t remote) {
    // Publishes from the directory "writer" and opens the result in "snapshot". Both names and the
    // table name are fixed, so a host calls this once, and a test that wants a directory held by a
    // snapshot uses "snapshot".
    const std::uint64_t writer = open("writer", Host::options(), remote);
    EXPECT_TRUE(test::ok(test::database_execute(writer, "CREATE TABLE t(x)")));
    QuillmereSyncResultV1 result;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_database_sync_v1(writer, &result, sizeof result, error.get()), error));
    std::uint8_t revision[32];
    // Copied out before the sync result is released, so the digest used below does not depend on
    // that record any longer.
    std::copy(std::begin(result.revision), std::end(result.revision), revision);
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
    // With the writer closed, the snapshot is the remote's one remaining borrower. The entry for
    // closing a remote that a snapshot borrows depends on that, as an open writer would cause the
    // same refusal. The handle itself is still released by the destructor.
    EXPECT_TRUE(test::ok(test::close_database(writer)));
    const Failure failure = try_open_revision("snapshot", revision, remote);
    EXPECT_TRUE(test::ok(failure)) << failure.message;
    return snapshots_.empty() ? 0 : snapshots_.back();
  }

  std::string path(std::string_view name) const { return directory_.file(name); }

  // The connection is closed by the destructor, before its database. A test that wants to close a
  // connection itself calls test::connect instead.
  std::uint64_t connect(std::uint64_t database) {
    connections_.push_back(test::connect(database));
    return connections_.back();
  }

 private:
  // Declared first and therefore destroyed last: the directory is still there while the destructor
  // closes the databases, snapshots and remotes kept in it.
  TempDirectory directory_;
  std::vector<std::uint64_t> databases_;
  std::vector<std::uint64_t> connections_;
  std::vector<std::uint64_t> snapshots_;
  std::vector<std::uint64_t> remotes_;
};

// Runs the query for its outcome alone. The rows handle is released at once when there is one, so
// an unexpected success does not leave rows open behind the failed comparison.
Failure query(std::uint64_t database, std::string_view sql,
              std::uint32_t engine = QUILLMERE_QUERY_SQLITE_V1) {
  std::uint64_t rows = 0;
  ErrorRecord error;
  const Failure failure = outcome(quillmere_database_query_with_engine_v1(
                                      database, bytes(sql), sql.size(), nullptr, engine, &rows,
                                      error.get()),
                                  error);
  if (rows != 0) (void)quillmere_rows_release_v1(rows, nullptr);
  return failure;
}

// Names the DuckDB engine explicitly, so the statement is not answered through the SQLite default
// of `query`.
Failure analytical_query(std::uint64_t database, std::string_view sql) {
  return query(database, sql, QUILLMERE_QUERY_DUCKDB_V1);
}

// One entry of the table. `call` is run later with a fresh Host, does its own set-up there and
// returns the outcome of the one call under test. `what` and the strings in `expected` are views,
// so they must come from literals or constants.
struct Refusal {
  std::string_view what;
  std::function<Failure(Host&)> call;
  Expected expected;
};

// The SQL text is also the trace label. The lambda copies the view, not the text, so `sql` has to
// be a literal that lives as long as the table.
Refusal gate_refusal(std::string_view sql) {
  return {sql,
          [sql](Host& host) { return analytical_query(host.open_with_rows("db"), sql); },
          {kChangeRequired, "write_in_query", kGateRefusal, kGateRemedy}};
}

// `call` chooses the entry point, so the same SQL can be sent through execute, the SQLite query
// and the analytical query. The code is the same for all of them, and just the message and remedy
// vary.
Refusal not_accepted(std::string_view sql, std::function<Failure(std::uint64_t, std::string_view)> call,
                     std::string_view message, std::string_view remedy) {
  return {sql, [=](Host& host) { return call(host.open("db"), sql); },
          {kChangeRequired, "statement_not_accepted", message, remedy}};
}

// Gives database_execute the shape that not_accepted takes: a database and a text.
Failure execute(std::uint64_t database, std::string_view sql) {
  return test::database_execute(database, sql);
}

// A wrapper is needed because `query` takes three parameters. Its default engine is not part of
// the function's type, so `query` itself does not fit a std::function of two arguments.
Failure sqlite_query(std::uint64_t database, std::string_view sql) { return query(database, sql); }

// Returns the outcome instead of checking it, because one entry expects this close to succeed and
// others expect it to be refused.
Failure close_remote(std::uint64_t remote) {
  ErrorRecord error;
  return outcome(quillmere_remote_close_v1(remote, error.get()), error);
}

// A remote that a database opened on it borrows.
std::uint64_t database_borrowed_remote(Host& host) {
  // The database stays open until the Host is destroyed, so the remote is still borrowed when the
  // caller tries to close or release it.
  const std::uint64_t remote = host.remote("bucket");
  host.open("db", Host::options(), remote);
  return remote;
}

// The table is built first without running anything; the loop at the end runs each entry on a host
// of its own. A new refusal needs one more entry with its exact message and remedy.
TEST(ApplicationRemedies, EachRefusalSaysWhatToDoThroughTheCInterface) {
  const std::vector<Refusal> refusals = {
      {"transaction control through execute",
       [](Host& host) { return test::database_execute(host.open("db"), "BEGIN"); },
       {kChangeRequired, "transaction_control_sql",
        "query and execute do not accept transaction-control SQL", kTransactionControlRemedy}},
      // SQL that no call accepts: its own code, and what to run instead.
      not_accepted("SELECT 1; SELECT 2", sqlite_query, "query accepts exactly one SQL statement",
                   kSplitStatements),
      not_accepted("/* nothing */", sqlite_query, "query requires exactly one SQL statement",
                   kPassOneStatement),
      not_accepted("SELECT 1; SELECT 2", analytical_query,
                   "query accepts exactly one SQL statement", kSplitStatements),
      not_accepted("CREATE TABLE a(x); CREATE TABLE b(x)", execute,
                   "execute accepts exactly one SQL statement", kSplitStatements),
      not_accepted("", execute, "execute requires exactly one SQL statement", kPassOneStatement),
      not_accepted("VACUUM", execute, "VACUUM is outside the single-main-database profile",
                   "Remove the VACUUM: quillmere compacts its local storage itself once it grows "
                   "past QuillmereOpenOptionsV1.local_compaction_bytes."),
      not_accepted("ATTACH 'other.db' AS other", execute,
                   "ATTACH is outside the single-main-database profile", kOpenEachDatabase),
      not_accepted("DETACH other", execute, "DETACH is outside the single-main-database profile",
                   kOpenEachDatabase),
      not_accepted("PRAGMA journal_mode = DELETE", execute,
                   "library-owned PRAGMA journal_mode cannot be invoked", kLeaveLibraryPragma),
      not_accepted("PRAGMA page_size", sqlite_query,
                   "library-owned PRAGMA page_size cannot be invoked", kLeaveLibraryPragma),
      // What SQLite cannot judge reaches the analytical engine's gate; it is no read-only query
      // either, under the same code as a mutation SQLite recognises.
      gate_refusal("SET threads = 1"),
      gate_refusal("CALL pragma_version()"),
      gate_refusal("INSTALL json"),
      gate_refusal("LOAD json"),
      gate_refusal("CHECKPOINT"),
      gate_refusal("EXPLAIN ANALYZE SELECT 1"),
      {"a DECIMAL analytical result",
       [](Host& host) { return analytical_query(host.open("db"), "SELECT 1.5::DECIMAL(4, 1)"); },
       {kChangeRequired, "analytical_engine_error",
        "DuckDB result type DECIMAL is outside the quillmere analytical result surface",
        kCastRemedy}},
      {"an INTERVAL analytical result",
       [](Host& host) { return analytical_query(host.open("db"), "SELECT INTERVAL 1 DAY"); },
       {kChangeRequired, "analytical_engine_error",
        "DuckDB result type INTERVAL is outside the quillmere analytical result surface",
        kCastRemedy}},
      {"more rows than maximum_rows",
       [](Host& host) {
         // The limit is set for the whole connection at open. Creating the table and its two rows
         // still works under it, and the SELECT then goes past it with its second row. The 1 in
         // the expected message is this limit, not the number of rows found.
         QuillmereOpenOptionsV1 options = Host::options();
         options.connection_options.maximum_rows = 1;
         return query(host.open_with_rows("db", options), "SELECT id FROM t");
       },
       {kChangeRequired, "result_limit_exceeded", "query returned more than 1 rows",
        "Add a SQL LIMIT or raise QuillmereConnectionOptionsV1.maximum_rows."}},
      // Objects in the wrong state, named as a host holds them: by handle and C call.
      {"closing a database with an open connection",
       [](Host& host) {
         // The connection is made through the host, so after the refusal the destructor can close
         // it and then the database, which is open until then.
         const std::uint64_t database = host.open("db");
         host.connect(database);
         return test::close_database(database);
       },
       {kChangeRequired, "invalid_state", "database still has open connections",
        "Close every connection from quillmere_database_connect_v1 with "
        "quillmere_connection_close_v1 before closing the database."}},
      {"releasing an open database",
       [](Host& host) { return test::release_database(host.open("db")); },
       {kChangeRequired, "invalid_state", "database must be closed and unborrowed before release",
        "End its transaction, close its connections and close the database with "
        "quillmere_database_close_v1, then retry."}},
      {"releasing an open connection",
       [](Host& host) { return test::release_connection(host.connect(host.open("db"))); },
       {kChangeRequired, "invalid_state", "connection must be closed before release",
        "Finish its transaction and close the connection with quillmere_connection_close_v1, "
        "then retry."}},
      {"releasing an open snapshot",
       [](Host& host) {
         ErrorRecord error;
         return outcome(quillmere_snapshot_release_v1(
                            host.published_snapshot(host.remote("bucket")), error.get()),
                        error);
       },
       {kChangeRequired, "invalid_state", "snapshot must be closed before release",
        "Close the snapshot with quillmere_snapshot_close_v1 and retry."}},
      {"closing a remote a database borrows",
       [](Host& host) { return close_remote(database_borrowed_remote(host)); },
       {kChangeRequired, "invalid_state", "remote still has open databases or snapshots",
        kCloseRemoteBorrowers}},
      {"closing a remote a snapshot borrows",
       [](Host& host) {
         // The snapshot's handle is not needed here: the host keeps it open, and that is what
         // makes the close fail.
         const std::uint64_t remote = host.remote("bucket");
         host.published_snapshot(remote);
         return close_remote(remote);
       },
       {kChangeRequired, "invalid_state", "remote still has open databases or snapshots",
        kCloseRemoteBorrowers}},
      {"releasing a remote a database borrows",
       [](Host& host) {
         // The remote is both open and borrowed here, and the expected remedy gives the two steps
         // in the order that works: first the borrowers, then the remote.
         ErrorRecord error;
         return outcome(quillmere_remote_release_v1(database_borrowed_remote(host), error.get()),
                        error);
       },
       {kChangeRequired, "invalid_state", "remote must be closed and unborrowed before release",
        "Close every database and snapshot opened with this remote, then close the remote with "
        "quillmere_remote_close_v1 and retry."}},
      {"collecting on a closed remote",
       [](Host& host) {
         // The remote is closed but not released, so its handle is still known and the answer is
         // "remote_closed". The close has to succeed, which it can since nothing was opened on
         // this remote.
         const std::uint64_t remote = host.remote("bucket");
         EXPECT_TRUE(test::ok(close_remote(remote)));
         ErrorRecord error;
         // The policy is initialised to its defaults, so that what is refused is the state of the
         // remote and not the arguments.
         QuillmereRetentionPolicyV1 policy;
         quillmere_retention_policy_init_v1(&policy);
         QuillmereCollectionReportV1 report;
         return outcome(
             quillmere_remote_collect_v1(remote, &policy, &report, sizeof report, error.get()),
             error);
       },
       {kChangeRequired, "remote_closed", "remote is closed",
        "Open a new remote with quillmere_remote_from_directory_v1 or "
        "quillmere_remote_from_storage_v1 and retry."}},
      {"re-encrypting a remote into itself",
       [](Host& host) {
         // The same handle is passed as source and as target. It is open and valid in both places,
         // so the refusal can come just from the two being equal.
         const std::uint64_t remote = host.remote("bucket");
         QuillmereReencryptOptionsV1 options;
         quillmere_reencrypt_options_init_v1(&options);
         options.new_key[0] = 1;
         QuillmereKeyRotationReportV1 report;
         ErrorRecord error;
         return outcome(quillmere_admin_reencrypt_v1(remote, remote, &options, &report,
                                                     sizeof report, error.get()),
                        error);
       },
       {kChangeRequired, "invalid_argument", "source and target Remote handles must be distinct",
        "Open the target as a remote of its own and pass that handle, then retry."}},
      {"a remote's concurrency out of bounds",
       [](Host& host) {
         QuillmereRemoteOptionsV1 options;
         quillmere_remote_options_init_v1(&options);
         // One above the upper bound of 256 that the remedy states. write_concurrency keeps its
         // initialised value, so the read setting alone causes the refusal.
         options.read_concurrency = 257;
         const std::string path = host.path("bucket");
         std::uint64_t remote = 0;
         ErrorRecord error;
         return outcome(quillmere_remote_from_directory_v1(bytes(path), path.size(), &options,
                                                           &remote, error.get()),
                        error);
       },
       {kChangeRequired, "invalid_argument", "remote concurrency is outside the supported bounds",
        "Set QuillmereRemoteOptionsV1.read_concurrency to 1 to 256 and write_concurrency to 1 to "
        "128."}},
      {"syncing a database without a remote",
       [](Host& host) {
         // The database is opened with the default remote of 0, that is, with none.
         QuillmereSyncResultV1 result;
         ErrorRecord error;
         return outcome(
             quillmere_database_sync_v1(host.open("db"), &result, sizeof result, error.get()),
             error);
       },
       {kChangeRequired, "remote_required", "database has no remote",
        "Open the database with a remote handle in quillmere_open_v1 before synchronizing."}},
      {"resolving on a database without a remote",
       [](Host& host) {
         QuillmereConflictResolutionV1 resolution;
         ErrorRecord error;
         return outcome(quillmere_database_resolve_conflict_v1(host.open("db"), &resolution,
                                                               sizeof resolution, error.get()),
                        error);
       },
       {kChangeRequired, "remote_required", "database has no remote",
        "Open the database with a remote handle in quillmere_open_v1 before resolving "
        "conflicts."}},
      // Its digest is no retained revision: never published on this remote.
      {"opening a revision the remote never had",
       [](Host& host) {
         // A revision is published first, so the remote has a real history and the refusal is
         // about this digest, not about a remote that holds nothing.
         const std::uint64_t remote = host.remote("bucket");
         host.published_snapshot(remote);
         std::uint8_t never[32];
         // 32 bytes of value 7 print as "07" repeated 32 times, the 64 hexadecimal digits in the
         // expected message.
         std::fill(std::begin(never), std::end(never), 7);
         return host.try_open_revision("never", never, remote);
       },
       {kDataCondition, "revision_retired",
        "revision is outside retained history: "
        "0707070707070707070707070707070707070707070707070707070707070707",
        "Pass a revision this remote retains: it retains none with this digest, whether that one "
        "was retired or never published."}},
      {"resolving a conflict on a remote without a head",
       [](Host& host) {
         // Here the database does have a remote, but nothing was ever synchronized to it. That
         // separates this refusal from "remote_required" above: same call, other missing piece.
         const std::uint64_t database = host.open("db", Host::options(), host.remote("bucket"));
         QuillmereConflictResolutionV1 resolution;
         ErrorRecord error;
         return outcome(quillmere_database_resolve_conflict_v1(database, &resolution,
                                                               sizeof resolution, error.get()),
                        error);
       },
       {kChangeRequired, "invalid_state", "remote history has no retained head for resync",
        "Synchronize instead: a remote with no published revision has no conflict to resolve."}},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // A fresh host for each entry lets entries reuse names such as "db" and "bucket" without
    // finding them held or filled by an earlier one. It is destroyed at the end of the iteration,
    // after the outcome was compared.
    Host host;
    expect_refusal(refusal.call(host), refusal.expected);
  }
}

// Every member that takes SQL refuses every transaction-control statement with a remedy that
// names the exports a host begins and ends its transactions with.
TEST(ApplicationRemedies, TransactionControlPointsToTheTransactionExports) {
  // All statements share one database and one open transaction. That works because each of them
  // must be refused: if a COMMIT or ROLLBACK did get through, the transaction the later calls use
  // would be gone.
  Host host;
  const std::uint64_t database = host.open("db");
  // Taken from test::connect, so the host does not know this connection. The test closes and
  // releases it at its end, without which the host's destructor could not close the database.
  const std::uint64_t connection = test::connect(database);
  std::uint64_t transaction = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(connection, QUILLMERE_TRANSACTION_DEFERRED_V1,
                                                &transaction, error.get()),
      error));
  using Member = std::function<Failure(std::string_view)>;
  // Five members, each reduced to a function from SQL text to outcome. The lambdas capture the
  // handles and the one error record by reference, so they must not outlive this test body.
  const std::vector<std::pair<std::string_view, Member>> members = {
      {"database execute", [&](std::string_view sql) { return test::database_execute(database, sql); }},
      {"database query", [&](std::string_view sql) { return query(database, sql); }},
      {"database statement kind",
       [&](std::string_view sql) {
         std::uint32_t kind = 0;
         return outcome(quillmere_database_statement_kind_v1(database, bytes(sql), sql.size(),
                                                             &kind, error.get()),
                        error);
       }},
      {"transaction execute",
       [&](std::string_view sql) {
         QuillmereExecuteResultV1 result;
         return outcome(quillmere_transaction_execute_v1(transaction, bytes(sql), sql.size(),
                                                         nullptr, &result, sizeof result,
                                                         error.get()),
                        error);
       }},
      {"transaction query",
       [&](std::string_view sql) {
         std::uint64_t rows = 0;
         return outcome(quillmere_transaction_query_v1(transaction, bytes(sql), sql.size(),
                                                       nullptr, &rows, error.get()),
                        error);
       }},
  };
  // Seven statements through five members, 35 refusals. END and the savepoint statements are
  // included because they control a transaction just as BEGIN and COMMIT do.
  for (std::string_view sql :
       {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "END", "ROLLBACK", "SAVEPOINT s", "RELEASE s"}) {
    for (const auto& [name, call] : members) {
      SCOPED_TRACE(std::string(name) + ": " + std::string(sql));
      expect_refusal(call(sql), {kChangeRequired, "transaction_control_sql",
                                 "query and execute do not accept transaction-control SQL",
                                 kTransactionControlRemedy});
    }
  }
  // The transaction goes first, then the connection, since a connection has to finish its
  // transaction before it can be closed. That this succeeds also shows the handle outlived all the
  // refused statements.
  ASSERT_TRUE(test::succeeded(quillmere_transaction_release_v1(transaction, error.get()), error));
  EXPECT_TRUE(test::ok(test::close_connection(connection)));
  EXPECT_TRUE(test::ok(test::release_connection(connection)));
}

// The inspection calls refuse a text that is not exactly one statement naming themselves, not the
// runtime's execute call that prepared it, on a database, a connection and a transaction alike.
TEST(ApplicationRemedies, InspectionRefusalsNameTheCallMade) {
  Host host;
  const std::uint64_t database = host.open("db");
  const std::uint64_t connection = host.connect(database);
  std::uint64_t transaction = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(connection, QUILLMERE_TRANSACTION_DEFERRED_V1,
                                                &transaction, error.get()),
      error));
  // `call` is the name expected at the start of the message, and appears twice where a database
  // and a transaction variant share it. `run` returns the raw status and takes the error record as
  // an argument, so the loop can read both through `outcome`.
  const struct {
    const char* call;
    std::function<std::uint32_t(std::string_view, QuillmereErrorV1*)> run;
  } calls[] = {
      {"statement kind",
       [&](std::string_view sql, QuillmereErrorV1* e) {
         std::uint32_t kind = 0;
         return quillmere_database_statement_kind_v1(database, bytes(sql), sql.size(), &kind, e);
       }},
      {"statement kind",
       [&](std::string_view sql, QuillmereErrorV1* e) {
         std::uint32_t kind = 0;
         return quillmere_transaction_statement_kind_v1(transaction, bytes(sql), sql.size(),
                                                        &kind, e);
       }},
      {"statement info",
       [&](std::string_view sql, QuillmereErrorV1* e) {
         std::uint32_t kind = 0, parameters = 0;
         return quillmere_database_statement_info_v1(database, bytes(sql), sql.size(), &kind,
                                                     &parameters, e);
       }},
      {"statement info",
       [&](std::string_view sql, QuillmereErrorV1* e) {
         std::uint32_t kind = 0, parameters = 0;
         return quillmere_transaction_statement_info_v1(transaction, bytes(sql), sql.size(),
                                                        &kind, &parameters, e);
       }},
      {"statement metadata",
       [&](std::string_view sql, QuillmereErrorV1* e) {
         std::uint32_t kind = 0, parameters = 0;
         std::uint64_t rows = 0;
         return quillmere_database_statement_metadata_v1(database, bytes(sql), sql.size(), &kind,
                                                         &parameters, &rows, e);
       }},
      {"statement admission",
       [&](std::string_view sql, QuillmereErrorV1* e) {
         QuillmereStatementAdmissionV1 admission;
         return quillmere_transaction_statement_admission_v1(
             transaction, bytes(sql), sql.size(), &admission, sizeof admission, e);
       }},
  };
  // Each refusal begins with a space because it is appended to the call's name: "statement kind"
  // and " requires exactly one SQL statement" make up the expected message.
  const struct {
    std::string_view sql;
    std::string_view refusal;
    std::string_view remedy;
  } texts[] = {
      {"", " requires exactly one SQL statement", kPassOneStatement},
      {"-- only a comment", " requires exactly one SQL statement", kPassOneStatement},
      {"SELECT 1; SELECT 2", " accepts exactly one SQL statement", kSplitStatements},
  };
  // Three texts through six calls, 18 refusals. The error record is reused for all of them, and
  // `outcome` reads it right after each call.
  for (const auto& text : texts) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.call) + ": " + std::string(text.sql));
      // The joined message is a temporary that the Expected merely views. It lives until this
      // whole statement ends, which covers the comparison. Building the Expected in a variable
      // beforehand would leave the view dangling.
      expect_refusal(outcome(call.run(text.sql, error.get()), error),
                     {kChangeRequired, "statement_not_accepted",
                      std::string(call.call) + std::string(text.refusal), text.remedy});
    }
  }
  // Released here because the host closes the connection in its destructor, and knows nothing of
  // the transaction begun on it.
  ASSERT_TRUE(test::succeeded(quillmere_transaction_release_v1(transaction, error.get()), error));
}

// A directory that another open holds keeps the exact message programs compare, and the remedy
// names the directory, whether a database or a snapshot holds it and whichever of them is opened.
TEST(ApplicationRemedies, ADirectoryAnotherOpenHoldsIsNamedByTheRemedy) {
  Host host;
  const std::uint64_t remote = host.remote("bucket");
  // Leaves the directory "snapshot" held by an open snapshot. Together with the database opened
  // next, that gives one holder of each kind for the attempts below.
  host.published_snapshot(remote);
  host.open("db");
  // Not the revision published above. The expected answer is still that the directory is held, so
  // the holder has to be noticed before the missing revision is.
  const std::uint8_t revision[32] = {};
  // The three opens run while this array is initialised, with both holders still open. `held` owns
  // the path that the remedy is expected to name.
  const struct {
    const char* what;
    Failure failure;
    std::string held;
  } refusals[] = {
      {"a database over a database", host.try_open("db", Host::options()), host.path("db")},
      {"a database over a snapshot", host.try_open("snapshot", Host::options()),
       host.path("snapshot")},
      {"a snapshot over a database", host.try_open_revision("db", revision, remote),
       host.path("db")},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // Category 2, unlike the path refusals: the same call can succeed later, once the holder has
    // closed, and the remedy therefore offers waiting as well.
    expect_refusal(refusal.failure,
                   {kTransient, "temporarily_unavailable",
                    "local directory is already open by another database or snapshot",
                    "Close the other database or snapshot open on " + refusal.held +
                        ", or wait until it is closed, then retry."});
  }
  // The refused opens must leave the holder's directory in place.
  EXPECT_TRUE(std::filesystem::exists(host.path("db")));
}

// A file-system refusal names the path the call was given: the system's text alone ("Not a
// directory") does not say which one.
TEST(ApplicationRemedies, FileSystemRefusalsNameThePathTheCallWasGiven) {
  Host host;
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the calls below run into it.
  std::ofstream(host.path("plain")) << "a file, not a directory";
  // The handle is local and not handed to the host, as the paths tried with this are expected to
  // be refused and give none.
  const auto remote_at = [&](std::string_view name) {
    const std::string path = host.path(name);
    std::uint64_t remote = 0;
    ErrorRecord error;
    return outcome(
        quillmere_remote_from_directory_v1(bytes(path), path.size(), nullptr, &remote, error.get()),
        error);
  };
  const std::uint8_t revision[32] = {};
  // The remedy differs by what the path was for: a local directory, of a database or a snapshot,
  // gets this one, and a bucket directory gets the next.
  constexpr std::string_view kWritablePath = "Use a writable local database path and retry.";
  constexpr std::string_view kCorrectArgument = "Correct the argument and retry.";
  // Two positions of the plain file are tried: as the path itself and as a parent of it. For a
  // bucket the system's text tells them apart, "File exists" against "Not a directory"; for a
  // local directory both read "Not a directory". The path in the message is the one passed in,
  // also when a parent is at fault.
  const PathRefusal refusals[] = {
      {"a database below a file", host.try_open("plain/db", Host::options()),
       "cannot create local directory " + host.path("plain/db") + ": Not a directory",
       kWritablePath},
      {"a database on a file", host.try_open("plain", Host::options()),
       "cannot create local directory " + host.path("plain") + ": Not a directory", kWritablePath},
      {"a snapshot below a file",
       host.try_open_revision("plain/snapshot", revision, host.remote("bucket")),
       "cannot create local directory " + host.path("plain/snapshot") + ": Not a directory",
       kWritablePath},
      {"a bucket on a file", remote_at("plain"),
       "bucket directory path is not a directory: " + host.path("plain") + ": File exists",
       kCorrectArgument},
      {"a bucket below a file", remote_at("plain/bucket"),
       "bucket directory path is not a directory: " + host.path("plain/bucket") +
           ": Not a directory",
       kCorrectArgument},
  };
  expect_path_refusals(refusals);
}

// Runs `checks` in a child process that permission bits bind. Root, which they do not bind, first
// takes the identity of "nobody" there, so `work` is handed to that user beforehand. Skips the
// test where the child cannot take it.
void run_bound_by_permissions(const std::filesystem::path& work,
                              const std::function<void()>& checks) {
  constexpr uid_t kNobody = 65534;
  // An exit status of its own, so the parent can tell "could not change identity" from 0 for
  // passed and 1 for failed checks.
  constexpr int kCannotDrop = 77;
  // Mode 0755, set explicitly so that the result does not depend on how the directory was created.
  // It is done before the change of owner.
  std::filesystem::permissions(work, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  const bool root = ::geteuid() == 0;
  // An ordinary user is already bound by permission bits, so in that case the directory keeps its
  // owner and the child keeps its identity.
  if (root) {
    ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
  }
  // The child receives a copy of any buffered output. Without the flush, that text could be
  // printed twice, once by each process.
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user is changed last: setgroups and setgid need the privilege that setuid gives up. The
    // supplementary groups are dropped too, or root's groups could still grant access. The chain
    // stops at the first call that fails.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                 ::setuid(kNobody) != 0)) {
      ::_exit(kCannotDrop);
    }
    // Failures are recorded in the child's memory, where the parent cannot see them, so the exit
    // status carries the result. An ASSERT that fails inside `checks` just leaves that function,
    // and the lines below still run.
    checks();
    // Flushed by hand because _exit writes out no buffers. _exit also runs no destructors or exit
    // handlers, so the child does not remove the temporary directory that the parent still owns.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, and then it is simply repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status to read, so this is settled before the status is
  // looked at.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with wait status " << status;
  // The skip is issued in the parent, whose result counts for the test. It returns from this
  // function alone, so a caller should have nothing left to do after it.
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "root cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// Sets the mode of `path` and, with `recursive`, of everything below it.
void set_mode(const std::filesystem::path& path, std::filesystem::perms mode, bool recursive) {
  // The mode replaces the old bits and is applied to files and folders alike. With `recursive`, it
  // has to include read and execute for the owner, or the folder just changed could not be listed.
  std::filesystem::permissions(path, mode);
  if (!recursive) return;
  // The iterator enters a folder when it moves on, after the loop body has set the mode. So
  // restoring owner_all also works for a folder that had no permissions: it is opened up first and
  // entered afterwards.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    std::filesystem::permissions(entry.path(), mode);
  }
}

// A folder that refuses this process (its permission bits, as a read-only mount would) is no
// passing state of the storage: retrying never ends it. The refusal names the path to change,
// as a path that is wrong does, and the remedy says to grant the access.
TEST(ApplicationRemedies, AFolderThatRefusesAccessNamesThePathToChange) {
  TempDirectory work;
  run_bound_by_permissions(work.path(), [&] {
    namespace fs = std::filesystem;
    // Mode 0500: the folder can be listed and entered, but nothing can be created or removed in
    // it.
    const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec;
    const fs::path shut = work.path() / "shut";
    const fs::path bucket = work.path() / "bucket";
    fs::create_directories(shut);
    set_mode(shut, read_only, false);
    // Unlike a call that is sure to be refused, this one also opens the bucket used below, so the
    // handle goes out through a reference.
    const auto remote_at = [](const fs::path& path, std::uint64_t& remote) {
      const std::string text = path.string();
      ErrorRecord error;
      return outcome(quillmere_remote_from_directory_v1(bytes(text), text.size(), nullptr,
                                                        &remote, error.get()),
                     error);
    };
    // Takes the manual options without the analytical engine, as no analytical query is run here.
    const auto open_at = [](const fs::path& path, std::uint64_t remote, std::uint64_t& database) {
      const std::string text = path.string();
      const QuillmereOpenOptionsV1 options = test::manual_open_options();
      ErrorRecord error;
      return outcome(quillmere_open_v1(bytes(text), text.size(), remote, &options, &database,
                                       error.get()),
                     error);
    };
    std::uint64_t remote = 0;
    std::uint64_t database = 0;
    // Bucket and database are opened while their folders are still writable, and the new table
    // gives the later sync something to publish. The access is taken away after that, so the sync
    // is refused on a remote that opened normally.
    ASSERT_TRUE(test::ok(remote_at(bucket, remote)));
    ASSERT_TRUE(test::ok(open_at(work.path() / "db", remote, database)));
    ASSERT_TRUE(test::ok(test::database_execute(database, "CREATE TABLE t(x)")));
    set_mode(bucket, read_only, false);
    // These folders were made by opening the bucket. They are named one by one because the files
    // in them keep their modes for now; those follow further down. Setting the mode of a folder
    // that does not exist throws, so the list has to match the bucket's layout.
    for (const char* inner : {"objects", "cells", "staging", "locks"}) {
      set_mode(bucket / inner, read_only, false);
    }
    // The result is released after a refused sync as well, and its status is ignored, since the
    // outcome wanted was already read.
    const auto sync = [database] {
      QuillmereSyncResultV1 result;
      ErrorRecord error;
      Failure failure =
          outcome(quillmere_database_sync_v1(database, &result, sizeof result, error.get()), error);
      (void)quillmere_sync_result_release_v1(&result);
      return failure;
    };
    // A bucket folder this process may not even read: it exists, so nothing is created there.
    const fs::path unreadable = work.path() / "unreadable";
    fs::create_directories(unreadable);
    set_mode(unreadable, fs::perms::none, false);
    const std::string denied = ": Permission denied";
    constexpr std::string_view kGrant =
        "Give this process read and write access to the path the message names, or use another "
        "folder, then retry.";
    // Receives the handle of each open that is to be refused, and is checked at the end to be
    // still 0.
    std::uint64_t refused = 0;
    // The opens and the sync fail at different steps, and each message names the step and the
    // exact path: the bucket itself, its "staging" folder, or the local directory. All carry the
    // system's "Permission denied" and category 1, not the transient one.
    const PathRefusal refusals[] = {
        {"a bucket in a read-only folder", remote_at(shut / "bucket", refused),
         "bucket filesystem open failed: " + (shut / "bucket").string() + denied, kGrant},
        // Retrying changes nothing.
        {"the same bucket again", remote_at(shut / "bucket", refused),
         "bucket filesystem open failed: " + (shut / "bucket").string() + denied, kGrant},
        {"an unreadable bucket folder", remote_at(unreadable, refused),
         "bucket filesystem open failed: " + unreadable.string() + denied, kGrant},
        {"a sync into a read-only bucket", sync(),
         "bucket filesystem staging create failed: " + (bucket / "staging").string() + denied,
         kGrant},
        {"a database in a read-only folder", open_at(shut / "db", 0, refused),
         "cannot create local directory " + (shut / "db").string() + denied,
         "Use a writable local database path and retry."},
    };
    expect_path_refusals(refusals);
    // With its files read-only too, the bucket refuses at open the first lock file it sets up.
    set_mode(bucket, read_only, true);
    expect_refusal(remote_at(bucket, refused),
                   {kChangeRequired, "invalid_argument",
                    "bucket filesystem lock initialization failed: " +
                        (bucket / "locks" / "object-0").string() + denied,
                    kGrant});
    // A database directory whose files are read-only refuses at open the lock it takes.
    ASSERT_TRUE(test::ok(test::close_database(database)));
    // The database was closed just before, so nothing holds its lock any more and the refusal
    // below comes from the file's mode. While it was open, the same call could have been refused
    // as already held.
    set_mode(work.path() / "db", read_only, true);
    expect_refusal(open_at(work.path() / "db", 0, refused),
                   {kChangeRequired, "invalid_argument",
                    "local storage failed during acquire owner lock: " +
                        (work.path() / "db" / "quillmere_runtime-local-v1.lock").string() + denied,
                    kGrant});
    // None of the refused opens may hand out a handle, which a host could take for an open object.
    EXPECT_EQ(refused, 0u);
    // The test directory's owner removes it afterwards.
    set_mode(work.path(), fs::perms::owner_all, true);
  });
}

// A DuckDB library that cannot be loaded is no fault of the SQL: the remedy points at the setting
// that names the library, and, when none does, at the open flag that lets the options name one.
TEST(ApplicationRemedies, AnUnloadableAnalyticalLibraryPointsAtItsSetting) {
  Host host;
  QuillmereOpenOptionsV1 options = Host::options();
  // Below the host's own temporary directory, where nothing creates it, so the file is sure to be
  // missing on any machine.
  const std::string library = host.path("no-such-libduckdb.so");
  options.analytical_engine = bytes(library);
  // The options point into `library` and do not own it, so the string has to live until the open
  // below has been made.
  options.analytical_engine_len = library.size();
  const std::string message =
      "could not resolve DuckDB shared library " + library + ": No such file or directory";
  // The open itself must succeed, as host.open expects. The missing library shows up at the first
  // analytical query, so a host can meet this refusal well after it chose the options.
  expect_refusal(analytical_query(host.open("db", options), "SELECT 1"),
                 {kChangeRequired, "analytical_engine_error", message,
                  "Point QuillmereOpenOptionsV1.analytical_engine, with "
                  "QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1 in its flags, or QUILLMERE_DUCKDB_LIBRARY "
                  "at a DuckDB library this process can load."});
}

// The remedies of the runtime failures a host meets at open name the open options' record.
TEST(ApplicationRemedies, OpenFailuresNameTheOpenOptionsRecord) {
  Host host;
  const std::uint64_t remote = host.remote("bucket");
  // The key is taken into account through its flag, so both are set, as with the analytical
  // engine.
  QuillmereOpenOptionsV1 keyed = Host::options();
  keyed.flags |= QUILLMERE_OPEN_ENCRYPTION_KEY_V1;
  keyed.encryption_key[0] = 7;
  const std::uint64_t writer = host.open("writer", keyed, remote);
  ASSERT_TRUE(test::ok(test::database_execute(writer, "CREATE TABLE t(x)")));
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(quillmere_database_sync_v1(writer, &result, sizeof result,
                                                         error.get()),
                              error));
  // Makes sure something encrypted really was published. Without it the reader below would have
  // nothing to need a key for.
  EXPECT_EQ(result.kind, QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);

  // A new local directory on the same remote, opened without the key. It is the published history
  // that requires it, not a database file already there.
  const Failure keyless = host.try_open("reader", Host::options(), remote);
  EXPECT_EQ(keyless.category, kChangeRequired);
  EXPECT_EQ(keyless.code, "encryption_key_required");
  EXPECT_EQ(keyless.remedy, "Supply the database encryption key in QuillmereOpenOptionsV1.");
  EXPECT_TRUE(names_only_c_interface(keyless.remedy));

  // Unpublished pages that no longer fit the local budget.
  const std::uint64_t local = host.open("local");
  // Opened without a remote, so what is written stays unpublished, and local storage has the sole
  // copy. The blob of 400000 bytes is about six times the 65536 allowed at the next open.
  ASSERT_TRUE(test::ok(test::database_execute(local, "CREATE TABLE big(b)")));
  ASSERT_TRUE(test::ok(test::database_execute(local, "INSERT INTO big VALUES (zeroblob(400000))")));
  // Closed first, because an open of a held directory would be refused for that reason before the
  // budget mattered.
  ASSERT_TRUE(test::ok(test::close_database(local)));
  QuillmereOpenOptionsV1 small = Host::options();
  // Both are lowered together, so that the minimum cannot stand above the budget and the stored
  // pages are what does not fit.
  small.local_budget_bytes = small.minimum_local_budget_bytes = 65536;
  const Failure over_budget = host.try_open("local", small);
  // The message is left out of the comparison here, as for the missing key. The category, code and
  // remedy are what this test fixes, and the remedy names no path, so it goes to the name check as
  // it is.
  EXPECT_EQ(over_budget.category, kChangeRequired);
  EXPECT_EQ(over_budget.code, "local_budget_too_small");
  EXPECT_EQ(over_budget.remedy, "Raise QuillmereOpenOptionsV1.local_budget_bytes.");
  EXPECT_TRUE(names_only_c_interface(over_budget.remedy));
}

}  // namespace
}  // namespace quillmere::application_abi::application_remedies_test
