// Opening, the engine profile, the owner and closed checks, closing and destruction.
#include "sqlite_connection.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "prepared_statement_cache.hpp"
#include "sqlite_connection_detail.hpp"

namespace quillmere {

namespace sqlite_connection_detail {

// Empty text passes, and so does a length of exactly 2,147,483,647 bytes; one byte more is
// refused. The NUL test comes first, so text with both faults reports the NUL. SQLite stops
// reading SQL at a NUL, so without this test whatever follows it would be dropped silently.
Status check_sql_text(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::ContractViolation, "SQL must not contain an embedded NUL byte");
  }
  if (sql.size() > kSqliteLongestText) {
    return fail(ErrorKind::ContractViolation, "SQL statement is too large");
  }
  return {};
}

}  // namespace sqlite_connection_detail

using sqlite_connection_detail::utf8_lossy;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
// 0x2 (read-write) | 0x4 (create a missing file) | 0x8000 (no mutex) gives 0x8006. Without the
// mutex SQLite does not serialize calls on the handle, so the owner-thread checks have to.
static_assert(kOpenFlags == 0x8006);

}  // namespace

// Call this straight after the failing call: the handle keeps only its latest error, and another
// SQLite call in between may replace it.
QuillmereRuntimeError sqlite_failure(sqlite3* handle, std::string_view operation, int result_code) {
  std::int32_t primary = result_code;
  std::int32_t extended = result_code;
  std::string text = "database handle unavailable";
  if (handle != nullptr) {
    primary = sqlite3_errcode(handle);
    extended = sqlite3_extended_errcode(handle);
    text = utf8_lossy(sqlite_connection_detail::c_text(sqlite3_errmsg(handle)));
  }
  // Once extended codes are enabled, sqlite3_errcode returns the extended code as well, so the
  // mask recovers the primary one: 266 (a read I/O error) & 0xFF is 10, the general I/O error.
  return QuillmereRuntimeError(
      ErrorKind::Sqlite,
      fmt::format("{} failed with SQLite code {}: {}", operation, extended, text),
      SqliteDetail{primary & 0xFF, extended});
}

// The constructing thread becomes the owner for good; no later step changes it.
SqliteConnection::SqliteConnection(sqlite3* handle, bool exact_revision)
    : handle_(handle),
      owner_thread_(std::this_thread::get_id()),
      authorizer_state_(std::make_unique<AuthorizerState>()),
      hook_state_(std::make_unique<HookState>()),
      update_hook_state_(std::make_unique<UpdateHookState>()),
      kept_statements_(std::make_unique<PreparedStatementCache>()) {
  authorizer_state_->handle = handle;
  authorizer_state_->exact_revision = exact_revision;
}

// Moving keeps the original owner thread, even when the move runs on another one. The heap states
// change holder but not address, so the raw pointers SQLite holds stay valid, and the moved token
// keeps open cursors open. The source is left with a null handle, which makes its destructor do
// nothing.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      owner_thread_(other.owner_thread_),
      authorizer_state_(std::move(other.authorizer_state_)),
      hook_state_(std::move(other.hook_state_)),
      update_hook_state_(std::move(other.update_hook_state_)),
      last_insert_rowid_(std::move(other.last_insert_rowid_)),
      uncertainty_(std::move(other.uncertainty_)),
      context_note_(std::move(other.context_note_)),
      observation_(other.observation_),
      statement_bound_(other.statement_bound_),
      step_started_(other.step_started_),
      legacy_replay_(other.legacy_replay_),
      statement_is_readonly_(other.statement_is_readonly_),
      statements_prepared_(other.statements_prepared_),
      own_commits_(other.own_commits_),
      readonly_flags_(std::move(other.readonly_flags_)),
      query_plans_(std::move(other.query_plans_)),
      kept_statements_(std::move(other.kept_statements_)),
      cursor_token_(std::move(other.cursor_token_)) {}

SqliteConnection::~SqliteConnection() {
  if (handle_ == nullptr) return;
  if (on_owner_thread()) {
    (void)close();
    // The handle is tested rather than the result of close, because close also reports a failed
    // rollback after it has closed the handle.
    if (handle_ == nullptr) return;
  }
  // The handle stays open (never touched off its owner, or its close failed), so SQLite may still
  // call into the states it was given: they stay alive with it.
  (void)authorizer_state_.release();
  (void)hook_state_.release();
  (void)update_hook_state_.release();
  // Its statements belong to the handle left open and are never finalized off the owner.
  (void)kept_statements_.release();
}

Result<SqliteConnection> SqliteConnection::open_unconfigured_with_access(const SqliteConfig& config,
                                                                         bool exact_revision) {
  QM_TRY_STATUS(validate_sqlite_config(config));
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(config.path.c_str(), &handle, kOpenFlags,
                                     config.vfs ? config.vfs->c_str() : nullptr);
  // SQLite usually hands back a handle even when opening fails. The error text lives in it, so it
  // is read before the handle is closed; a null handle is accepted by both calls.
  if (opened != SQLITE_OK) {
    QuillmereRuntimeError error = sqlite_failure(handle, "open SQLite connection", opened);
    sqlite3_close_v2(handle);
    return fail(std::move(error));
  }
  // From here the connection object owns the handle, so an early return closes it through the
  // destructor.
  SqliteConnection connection(handle, exact_revision);
  if (const int rc = sqlite3_extended_result_codes(handle, 1); rc != SQLITE_OK) {
    return fail(sqlite_failure(handle, "enable extended SQLite errors", rc));
  }
  return connection;
}

// If a step after opening fails, the local connection is destroyed on this same thread, which
// closes the handle.
Result<SqliteConnection> SqliteConnection::open_with_access(const SqliteConfig& config, bool wal,
                                                            bool exact_revision) {
  auto connection = open_unconfigured_with_access(config, exact_revision);
  if (!connection) return connection;
  QM_TRY_STATUS(connection->apply_engine_profile(wal, [&](std::string_view sql) {
    return connection->execute_prepared(sql, SqliteBindings::positional());
  }));
  QM_TRY_STATUS(connection->apply_default_page_cache());
  QM_TRY_STATUS(connection->install_callbacks());
  return connection;
}

// Run before the authorizer exists, so the assignment settles no connection setting. SQLite keeps
// it in the schema's state, which survives a reload of the schema.
Status SqliteConnection::apply_default_page_cache() {
  // A negative cache_size counts KiB instead of pages: 16 * 1024 gives -16384, room for about 256
  // pages of 64 KiB.
  auto rows = execute_prepared(fmt::format("PRAGMA cache_size=-{}", kDefaultPageCacheKib),
                               SqliteBindings::positional());
  if (!rows) return std::unexpected(std::move(rows).error());
  return {};
}

Status SqliteConnection::apply_engine_profile(
    bool wal, const std::function<Result<SqliteRows>(std::string_view)>& run) {
  // The page size has to come before the journal mode, because it cannot change once the database
  // is in WAL mode. A database that already has content keeps its own size, and the read-back
  // below then refuses it.
  std::vector<std::string> statements = {"PRAGMA page_size=65536"};
  statements.emplace_back(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  statements.push_back(fmt::format("PRAGMA locking_mode={}", "NORMAL"));
  // Zero stops commits from starting a checkpoint by themselves once the log grows.
  if (wal) statements.emplace_back("PRAGMA wal_autocheckpoint=0");
  statements.emplace_back("PRAGMA synchronous=FULL");
  statements.emplace_back("PRAGMA mmap_size=0");
  for (const std::string& statement : statements) {
    if (auto rows = run(statement); !rows) return std::unexpected(std::move(rows).error());
  }

  QM_TRY_STATUS(verify_pragma("page_size", SqliteValue::integer(65536), run));
  QM_TRY_STATUS(verify_pragma("journal_mode", SqliteValue::text(wal ? "wal" : "delete"), run));
  QM_TRY_STATUS(verify_pragma("locking_mode", SqliteValue::text("normal"), run));
  // SQLite reports FULL as the number 2.
  QM_TRY_STATUS(verify_pragma("synchronous", SqliteValue::integer(2), run));
  QM_TRY_STATUS(verify_pragma("mmap_size", SqliteValue::integer(0), run));
  if (wal) QM_TRY_STATUS(verify_pragma("wal_autocheckpoint", SqliteValue::integer(0), run));
  return {};
}

Status SqliteConnection::verify_pragma(
    std::string_view name, const SqliteValue& expected,
    const std::function<Result<SqliteRows>(std::string_view)>& run) {
  auto rows = run(fmt::format("PRAGMA {}", name));
  if (!rows) return std::unexpected(std::move(rows).error());
  // Exactly one row with one value is accepted, and kind counts as well as content: the text "0"
  // does not match the integer 0.
  if (rows->rows.size() != 1 || rows->rows.front() != SqliteRow{expected}) {
    return fail(ErrorKind::ContractViolation, "SQLite refused the required {} setting", name);
  }
  return {};
}

Status SqliteConnection::install_callbacks() {
  if (const int rc = sqlite3_set_authorizer(handle_, &authorize, authorizer_state_.get());
      rc != SQLITE_OK) {
    return fail(sqlite_failure(handle_, "install SQLite authorizer", rc));
  }
  // The hook setters return the previous user data, not a result code, so there is nothing to
  // check.
  sqlite3_commit_hook(handle_, &commit_hook, hook_state_.get());
  sqlite3_rollback_hook(handle_, &rollback_hook, hook_state_.get());
  return {};
}

// The thread is tested before the handle, since only the owner may read a handle that close can
// change. A foreign thread therefore gets the ownership refusal even when the connection is
// closed.
Status SqliteConnection::refuse_off_owner_or_closed() const {
  if (!on_owner_thread()) {
    return fail(ErrorKind::ContractViolation, "SQLite connection accessed outside its local owner");
  }
  if (handle_ == nullptr) return fail(ErrorKind::StorageUnavailable, "SQLite connection is closed");
  return {};
}

std::vector<ConnectionSetting> SqliteConnection::settings() const {
  return authorizer_state_->settings;
}

std::vector<std::string> SqliteConnection::rendered_settings() const {
  std::vector<std::string> rendered;
  rendered.reserve(authorizer_state_->settings.size());
  for (const ConnectionSetting& setting : authorizer_state_->settings) {
    rendered.push_back(setting.rendered);
  }
  return rendered;
}

void SqliteConnection::finalize_open_statements() {
  bool finalized = false;
  // The search restarts from the beginning each time, because a finalized statement cannot serve
  // as the place to continue from.
  while (sqlite3_stmt* statement = sqlite3_next_stmt(handle_, nullptr)) {
    sqlite3_finalize(statement);
    finalized = true;
  }
  // Dropping the old token expires the weak pointers cursors hold, so none of them finalizes its
  // statement a second time.
  if (finalized) cursor_token_ = std::make_shared<int>(0);
}

Status SqliteConnection::close() {
  if (!on_owner_thread()) {
    return fail(ErrorKind::ContractViolation, "SQLite connection accessed outside its local owner");
  }
  if (handle_ == nullptr) return {};
  auto inside = in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  // SQLite would only defer the close while a statement is open, and the files under it (the
  // capture VFS) go away once the connection is closed. The kept statements go first, so the cache
  // never holds one finalized under it.
  kept_statements_->forget_all();
  finalize_open_statements();
  Status rollback;
  if (*inside) {
    // This runs while the hooks are still installed, so an application's rollback callback still
    // hears of it. A failure is kept and does not stop the close.
    if (auto rows = execute("ROLLBACK", SqliteBindings::positional()); !rows) {
      rollback = std::unexpected(std::move(rows).error());
    }
  }
  sqlite3_set_authorizer(handle_, nullptr, nullptr);
  sqlite3_commit_hook(handle_, nullptr, nullptr);
  sqlite3_rollback_hook(handle_, nullptr, nullptr);
  sqlite3_update_hook(handle_, nullptr, nullptr);
  sqlite3_preupdate_hook(handle_, nullptr, nullptr);
  // On failure the handle stays set and close can be called again, but the callbacks are already
  // removed by then.
  if (const int rc = sqlite3_close_v2(handle_); rc != SQLITE_OK) {
    return fail(sqlite_failure(handle_, "close SQLite connection", rc));
  }
  handle_ = nullptr;
  authorizer_state_->handle = nullptr;
  last_insert_rowid_.reset();
  // Clearing the callbacks releases whatever they captured now, not when the connection object is
  // destroyed.
  authorizer_state_->extra_authorizer = nullptr;
  hook_state_->commit_callback = nullptr;
  hook_state_->rollback_callback = nullptr;
  hook_state_->hook_failure.reset();
  return rollback;
}

}  // namespace quillmere
