// Opening a connection with its engine profile, the owner and closed checks, closing and
// destruction.
#include "sqlite_connection.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <optional>
#include <thread>

#include "support/sqlite_test_db.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quillmere::sqlite_connection_test {
namespace {

using testing::error_message;
using testing::no_bindings;
using testing::positional;
using testing::SqliteDatabaseTest;

// Records what configuration statements would be captured; can be told to refuse.
struct RecordingCapture {
  std::vector<Statement> statements;
  std::optional<QuillmereRuntimeError> refusal;

  Status record(Statement statement) {
    if (refusal) return fail(*refusal);
    statements.push_back(std::move(statement));
    return {};
  }
};

// Open descriptors of this process that name `path`.
int descriptors_open_on(const std::string& path) {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path) ++count;
  }
  closedir(fds);
  return count;
}

// Reads a PRAGMA on a connection whose library-owned PRAGMAs the authorizer would refuse.
SqliteValue read_pragma(SqliteConnection& connection, const std::string& name) {
  sqlite3_set_authorizer(connection.handle(), nullptr, nullptr);
  auto rows = connection.execute("PRAGMA " + name, no_bindings());
  EXPECT_TRUE(rows) << name << ": " << error_message(rows);
  if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1) return SqliteValue::text("?");
  return rows->rows[0][0];
}

class SqliteConnectionOpenTest : public SqliteDatabaseTest {};

TEST_F(SqliteConnectionOpenTest, ProfileSettingsReadBackForBothProfilesAndBothOpenPaths) {
  struct Case {
    bool wal;
    bool through_configure_with;
  };
  for (const Case& c :
       {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "wal=" << c.wal << " configure_with=" << c.through_configure_with);
    testing::TempDirectory directory;
    const SqliteConfig config{directory.file("db"), std::nullopt};
    std::optional<SqliteConnection> connection;
    if (c.through_configure_with) {
      auto opened = SqliteConnection::open_unconfigured_with_access(config, false);
      ASSERT_TRUE(opened) << error_message(opened);
      connection.emplace(std::move(*opened));
      RecordingCapture capture;
      auto configured = connection->configure_with(c.wal, &capture, {'B', 'R', 'B', '1'});
      ASSERT_TRUE(configured) << error_message(configured);
    } else {
      auto opened = SqliteConnection::open_with_access(config, c.wal, false);
      ASSERT_TRUE(opened) << error_message(opened);
      connection.emplace(std::move(*opened));
    }
    EXPECT_EQ(read_pragma(*connection, "page_size"), SqliteValue::integer(65536));
    EXPECT_EQ(read_pragma(*connection, "journal_mode"),
              SqliteValue::text(c.wal ? "wal" : "delete"));
    EXPECT_EQ(read_pragma(*connection, "locking_mode"), SqliteValue::text("normal"));
    EXPECT_EQ(read_pragma(*connection, "synchronous"), SqliteValue::integer(2));
    EXPECT_EQ(read_pragma(*connection, "mmap_size"), SqliteValue::integer(0));
    if (c.wal) {
      EXPECT_EQ(read_pragma(*connection, "wal_autocheckpoint"), SqliteValue::integer(0));
    }
    // The library's page cache comes with every connection it opens for use, as no setting.
    if (!c.through_configure_with) {
      EXPECT_EQ(read_pragma(*connection, "cache_size"),
                SqliteValue::integer(-SqliteConnection::kDefaultPageCacheKib));
    }
    EXPECT_TRUE(connection->settings().empty());
  }
}

// SQLite reads the schema again when another connection changed it; the page cache stays.
TEST_F(SqliteConnectionOpenTest, ThePageCacheOutlivesAReloadOfTheSchema) {
  auto reader = SqliteConnection::open_with_access(config(), true, false);
  auto writer = SqliteConnection::open_with_access(config(), true, false);
  ASSERT_TRUE(reader) << error_message(reader);
  ASSERT_TRUE(writer) << error_message(writer);
  ASSERT_TRUE(reader->execute("SELECT count(*) FROM sqlite_schema", no_bindings()));
  ASSERT_TRUE(writer->execute("CREATE TABLE t(x)", no_bindings()));
  ASSERT_TRUE(reader->execute("SELECT count(*) FROM t", no_bindings()));
  EXPECT_EQ(read_pragma(*reader, "cache_size"),
            SqliteValue::integer(-SqliteConnection::kDefaultPageCacheKib));
}

TEST_F(SqliteConnectionOpenTest, ConfigureWithRecordsEveryStatementInOrderBeforeRunningIt) {
  auto opened = SqliteConnection::open_unconfigured_with_access(config(), false);
  ASSERT_TRUE(opened);
  const std::vector<std::uint8_t> params = {'B', 'R', 'B', '1', 'S', 0, 0, 0, 0};
  RecordingCapture capture;
  ASSERT_TRUE(opened->configure_with(true, &capture, params));
  std::vector<std::string> texts;
  for (const Statement& statement : capture.statements) {
    texts.push_back(statement.sql.str());
    EXPECT_EQ(statement.params, params);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "PRAGMA page_size=65536", "PRAGMA journal_mode=WAL", "PRAGMA locking_mode=NORMAL",
                "PRAGMA wal_autocheckpoint=0", "PRAGMA synchronous=FULL", "PRAGMA mmap_size=0",
                "PRAGMA page_size", "PRAGMA journal_mode", "PRAGMA locking_mode",
                "PRAGMA synchronous", "PRAGMA mmap_size", "PRAGMA wal_autocheckpoint"}));

  // A capture that refuses stops the configuration before the statement runs.
  auto fresh_directory = testing::TempDirectory();
  auto second = SqliteConnection::open_unconfigured_with_access(
      SqliteConfig{fresh_directory.file("db"), std::nullopt}, false);
  ASSERT_TRUE(second);
  RecordingCapture refusing;
  refusing.refusal.emplace(ErrorKind::StorageUnavailable, "rollback capture is closed");
  auto refused = second->configure_with(true, &refusing, params);
  EXPECT_EQ(error_message(refused), "rollback capture is closed");
  EXPECT_EQ(read_pragma(*second, "journal_mode"), SqliteValue::text("delete"));

  RecordingCapture* absent = nullptr;
  auto broken = second->configure_with(true, absent, params);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(broken.error().message(), "registered rollback VFS retains its context");
}

TEST_F(SqliteConnectionOpenTest, OpenRefusalsNameTheirCause) {
  const std::string good = directory_.file("db");
  struct Case {
    SqliteConfig config;
    ErrorKind kind;
    std::string message;
    std::optional<SqliteDetail> detail;
  };
  const Case cases[] = {
      {{std::string("a\0b", 3), std::nullopt},
       ErrorKind::ContractViolation,
       "SQLite database name must not contain an embedded NUL byte",
       std::nullopt},
      // The path is checked first, so a bad path wins over a bad VFS name.
      {{std::string("a\0b", 3), std::string("v\0w", 3)},
       ErrorKind::ContractViolation,
       "SQLite database name must not contain an embedded NUL byte",
       std::nullopt},
      {{good, std::string("v\0w", 3)},
       ErrorKind::ContractViolation,
       "SQLite VFS name must not contain an embedded NUL byte",
       std::nullopt},
      {{good, std::string("no-such-vfs")},
       ErrorKind::Sqlite,
       "open SQLite connection failed with SQLite code 1: no such vfs: no-such-vfs",
       SqliteDetail{1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (bool wal : {false, true}) {
      auto opened = SqliteConnection::open_with_access(c.config, wal, false);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), c.kind);
      EXPECT_EQ(opened.error().message(), c.message);
      if (c.detail) {
        EXPECT_EQ(opened.error().detail(), ErrorDetail(*c.detail));
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(good));
}

TEST_F(SqliteConnectionOpenTest, ExistingPageSizeIsRefusedAndNothingStaysOpen) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal);
    testing::TempDirectory directory;
    const std::string path = directory.file("db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw, "PRAGMA page_size=4096; CREATE TABLE t(a);", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);

    auto opened = SqliteConnection::open_with_access(SqliteConfig{path, std::nullopt}, wal, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(opened.error().message(), "SQLite refused the required page_size setting");
    EXPECT_EQ(descriptors_open_on(path), 0);
  }
}

TEST(SqliteFailure, WithoutAHandleReportsTheGivenCode) {
  const QuillmereRuntimeError busy = sqlite_failure(nullptr, "probe", SQLITE_BUSY);
  EXPECT_EQ(busy.kind(), ErrorKind::Sqlite);
  EXPECT_EQ(busy.message(), "probe failed with SQLite code 5: database handle unavailable");
  EXPECT_EQ(busy.detail(), ErrorDetail(SqliteDetail{5, 5}));

  const QuillmereRuntimeError unique = sqlite_failure(nullptr, "probe", SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(unique.detail(), ErrorDetail(SqliteDetail{19, 2067}));
}

class SqliteConnectionGuardTest : public SqliteDatabaseTest {};

TEST_F(SqliteConnectionGuardTest, OwnerThreadIsCheckedBeforeTheClosedState) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(a)");
  auto cursor = connection.open_read_cursor("SELECT a FROM t", no_bindings());
  ASSERT_TRUE(cursor);

  using Operation = std::function<std::optional<QuillmereRuntimeError>(SqliteConnection&)>;
  auto error_of = [](const auto& result) -> std::optional<QuillmereRuntimeError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"execute",
       [&](SqliteConnection& c) { return error_of(c.execute("SELECT 1", no_bindings())); }},
      {"transact",
       [&](SqliteConnection& c) { return error_of(c.transact({}, TransactionMode::Deferred)); }},
      {"in_transaction", [&](SqliteConnection& c) { return error_of(c.in_transaction()); }},
      {"last_insert", [&](SqliteConnection& c) { return error_of(c.last_insert()); }},
      {"set_busy_timeout", [&](SqliteConnection& c) { return error_of(c.set_busy_timeout(10)); }},
      {"begin_initializer", [&](SqliteConnection& c) { return error_of(c.begin_initializer()); }},
      {"set_commit_hook",
       [&](SqliteConnection& c) { return error_of(c.set_commit_hook(nullptr)); }},
      {"set_rollback_hook",
       [&](SqliteConnection& c) { return error_of(c.set_rollback_hook(nullptr)); }},
      {"set_authorizer", [&](SqliteConnection& c) { return error_of(c.set_authorizer(nullptr)); }},
      {"open_read_cursor",
       [&](SqliteConnection& c) {
         return error_of(c.open_read_cursor("SELECT 1", no_bindings()));
       }},
      {"read_cursor_batch",
       [&](SqliteConnection& c) { return error_of(c.read_cursor_batch(*cursor, 1)); }},
      {"checkpoint_truncate",
       [&](SqliteConnection& c) { return error_of(c.checkpoint_truncate()); }},
      {"statement_info",
       [&](SqliteConnection& c) { return error_of(c.statement_info("SELECT 1")); }},
      {"statement_metadata",
       [&](SqliteConnection& c) { return error_of(c.statement_metadata("SELECT 1")); }},
      {"statement_readonly",
       [&](SqliteConnection& c) { return error_of(c.statement_readonly("SELECT 1")); }},
      {"statement_pragma",
       [&](SqliteConnection& c) { return error_of(c.statement_pragma("PRAGMA user_version")); }},
      {"close", [&](SqliteConnection& c) { return error_of(c.close()); }},
  };

  auto from_other_thread = [&](const Operation& operation) {
    std::optional<QuillmereRuntimeError> error;
    std::thread([&] { error = operation(connection); }).join();
    return error;
  };
  auto expect_foreign_refusal = [&]() {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name);
      const auto error = from_other_thread(operation);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(error->message(), "SQLite connection accessed outside its local owner");
    }
  };

  expect_foreign_refusal();
  ASSERT_TRUE(connection.close());
  expect_foreign_refusal();

  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const auto error = operation(connection);
    if (std::string_view(name) == "close") {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(error->message(), "SQLite connection is closed");
  }
}

TEST_F(SqliteConnectionGuardTest, CloseRollsBackAnOpenTransactionAndIsIdempotent) {
  {
    SqliteConnection connection = open();
    run(connection, "CREATE TABLE t(a)");
    run(connection, "BEGIN");
    run(connection, "INSERT INTO t VALUES (1)");
    ASSERT_TRUE(connection.close());
    EXPECT_TRUE(connection.close());
    EXPECT_EQ(connection.handle(), nullptr);
    auto after = connection.execute("SELECT 1", no_bindings());
    EXPECT_EQ(error_message(after), "SQLite connection is closed");
  }
  SqliteConnection reopened = open();
  EXPECT_EQ(run(reopened, "SELECT count(*) FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(0)}}));
}

// A cursor left open holds SQLite's read lock and its statement. Closing must let both go, so the
// database is free for other connections and nothing outlives the handle; the cursor then answers
// as closed.
TEST_F(SqliteConnectionGuardTest, CloseFinalizesACursorLeftOpenAndReleasesTheDatabase) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(a)");
  for (int i = 0; i < 3; ++i) {
    run(connection, "INSERT INTO t VALUES (?)", positional({SqliteValue::integer(i)}));
  }
  auto cursor = connection.open_read_cursor("SELECT a FROM t WHERE ? <> ''",
                                            positional({SqliteValue::text(std::string(64, 'x'))}));
  ASSERT_TRUE(cursor) << error_message(cursor);
  auto first = connection.read_cursor_batch(*cursor, 1);
  ASSERT_TRUE(first) << error_message(first);
  ASSERT_FALSE(first->done);

  ASSERT_TRUE(connection.close());
  EXPECT_FALSE(cursor->is_open());
  auto after = connection.read_cursor_batch(*cursor, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(after.error().message(), "SQLite connection is closed");

  // No read lock survives the close: another connection may take the database exclusively.
  SqliteConnection other = open();
  ASSERT_TRUE(other.set_busy_timeout(0));
  run(other, "BEGIN EXCLUSIVE");
  run(other, "INSERT INTO t VALUES (3)");
  run(other, "COMMIT");
  EXPECT_EQ(row_count(other, "t"), 4);

  EXPECT_TRUE(cursor->finish());
  EXPECT_TRUE(cursor->finish());
}

TEST_F(SqliteConnectionGuardTest, DroppedOnAForeignThreadTheHandleAndItsCallbackStatesStayAlive) {
  std::optional<SqliteConnection> connection;
  {
    // The connection's states are deliberately kept with its open handle; only this test's own
    // clean-up can tell what it leaves behind.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    auto opened = SqliteConnection::open_with_access(config(), false, false);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    ASSERT_TRUE(opened);
    connection.emplace(std::move(*opened));
  }
  sqlite3* handle = connection->handle();
  ASSERT_NE(handle, nullptr);
  std::thread([&] { connection.reset(); }).join();

  // Still open, and its authorizer still answers from the state it was given: a library-owned
  // PRAGMA is refused, and the sanitizer sees no freed memory being read.
  EXPECT_EQ(sqlite3_exec(handle, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &statement, nullptr),
            SQLITE_AUTH);
  sqlite3_finalize(statement);
  EXPECT_EQ(
      sqlite3_exec(handle, "BEGIN; INSERT INTO t VALUES (1); COMMIT;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  sqlite3_commit_hook(handle, nullptr, nullptr);
  sqlite3_rollback_hook(handle, nullptr, nullptr);
  EXPECT_EQ(sqlite3_close_v2(handle), SQLITE_OK);
}

}  // namespace
}  // namespace quillmere::sqlite_connection_test
