// One SQLite connection handle and everything the engine does directly on it: opening under the
// engine profile (page size, journal and locking mode, synchronous level, memory mapping) with the
// settings read back; running exactly one statement at a time with positional or named bindings;
// the commit, rollback and last-insert hooks; managed transactions, read cursors and the TRUNCATE
// checkpoint; statement inspection; and the authorizer that keeps SQL inside the single-main-
// database profile and turns PRAGMA assignments into connection settings a recipe can carry.
//
// Ownership and threads: a `SqliteConnection` is opened in SQLite's no-mutex mode and belongs to
// the thread that opened it. Every public operation first refuses any other thread ("SQLite
// connection accessed outside its local owner"), then a closed connection ("SQLite connection is
// closed"). The operations documented as internal do not check; their callers, on the owner
// thread, have. SQLite holds raw pointers to the three heap states (authorizer, commit/rollback
// hooks, last-insert tracker); they never move while the handle is open. A connection dropped on
// a foreign thread is never touched there: its handle stays open and the three states stay alive
// with it, since SQLite may still call into them.
//
// Failures: every failed SQLite call is reported by `sqlite_failure` as kind Sqlite with the
// connection's own extended code and text. A failed open leaves nothing open; a failed close
// leaves the handle open so that it may be retried. No callback lets anything unwind through
// SQLite: a failing application callback is caught and recorded, and the statement reports it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"
#include "schema_stamped_cache.hpp"
#include "sql.hpp"
#include "sqlite3.h"
#include "utf8.hpp"

namespace quillmere {

class PreparedStatementCache;

// The one constructor of errors of kind Sqlite: "{operation} failed with SQLite code {extended}:
// {text}". With a handle, the codes and text come from that handle's error state and
// `result_code` is not used; without one, both codes are `result_code`.
QuillmereRuntimeError sqlite_failure(sqlite3* handle, std::string_view operation, int result_code);

// Where the outcome of the latest statement became uncertain; each text replaces the previous one.
struct ExecutionUncertainty {
  std::optional<std::string> host;               // the capture or its storage failed
  std::optional<std::string> callback;           // a commit or rollback callback failed
  std::optional<std::string> result_conversion;  // a row or the column names could not be read
  std::optional<std::string> cleanup;            // finalizing failed or the transaction changed

  // "label: text" for each present text, joined with "; "; absent when all are.
  std::optional<std::string> description() const;

  bool operator==(const ExecutionUncertainty&) const = default;
};

// One committed connection setting: key "{schema}.{name}" (schema empty when none was written)
// and the canonical setting text replay repeats.
struct ConnectionSetting {
  std::string key;
  std::string rendered;

  bool operator==(const ConnectionSetting&) const = default;
};

// The first DELETE, INSERT or UPDATE the authorizer saw while a statement was prepared.
struct WriteTarget {
  std::string database;
  std::int32_t action = 0;
  std::string table;

  bool operator==(const WriteTarget&) const = default;
};

// The authorizer's user data. Lives at one heap address for the life of the connection.
struct AuthorizerState {
  std::vector<ConnectionSetting> settings;          // committed, one per key, latest last
  std::vector<ConnectionSetting> pending_settings;  // collected while preparing
  std::optional<QuillmereRuntimeError> denial;      // why the latest refusal was made
  std::optional<std::string> pending_context;       // context note collected while preparing
  std::optional<std::string> inspected_pragma;      // PRAGMA seen in inspection mode
  bool inspected_pragma_has_value = false;
  std::optional<WriteTarget> write_target;
  SqliteAuthorizerCallback extra_authorizer;  // empty when none is installed
  sqlite3* handle = nullptr;
  bool initializer_active = false;
  bool exact_revision = false;
  bool context_change_attempted = false;
  bool temp_open_at_start = false;
  bool inspecting = false;
  // While a query's statement runs, every change of the main database is refused (`WriteRefusal`).
  bool refusing_writes = false;
  // Such a change was refused since `refusing_writes` was last raised.
  bool write_refused = false;
  // Every prepared action that may change the schema the connection holds, refused or not.
  std::uint64_t schema_actions = 0;

  // A host's authorizer or a running initializer may judge the same text differently each time,
  // so nothing learned by preparing a text stands for a later preparation of it.
  bool host_judges() const { return static_cast<bool>(extra_authorizer) || initializer_active; }
};

// Refuses, for as long as it lives, every preparation of a statement that would change the main
// database. A query's statement is judged read-only against the schema the connection holds;
// when another connection changed the schema since, SQLite prepares the statement anew at its
// first step, asking the authorizer again, and what it compiles then may write. Under this scope
// that preparation fails, so the statement fails having run nothing, and `refused` tells why.
class WriteRefusal {
 public:
  explicit WriteRefusal(AuthorizerState& state) : state_(state) {
    state_.refusing_writes = true;
    state_.write_refused = false;
  }
  WriteRefusal(const WriteRefusal&) = delete;
  WriteRefusal& operator=(const WriteRefusal&) = delete;
  ~WriteRefusal() { state_.refusing_writes = false; }

  bool refused() const { return state_.write_refused; }

 private:
  AuthorizerState& state_;
};

// The commit and rollback hooks' user data. Lives at one heap address for the life of the
// connection. The two observer flags are shared with the capture.
struct HookState {
  std::optional<QuillmereRuntimeError> hook_failure;  // while present, every commit is refused
  ObserverFlag rollback_observed = std::make_shared<std::atomic<bool>>(false);
  ObserverFlag commit_observed = std::make_shared<std::atomic<bool>>(false);
  SqliteCommitCallback commit_callback;
  SqliteRollbackCallback rollback_callback;
  bool replay_guard = false;   // refuse (and remember refusing) every commit
  bool rollback_only = false;  // refuse every commit
  bool guard_refused_commit = false;
};

// The last-insert tracker, armed by execution only while a statement that inserts is stepped.
struct UpdateHookState {
  // The statement's own write target while `run_bound` steps it (it outlives the steps); null
  // otherwise.
  const WriteTarget* target = nullptr;
  std::int64_t rowid_before = 0;
  bool matched = false;         // a top-level insert into the target produced `rowid_before`
  bool pending_insert = false;  // the latest pre-update event was a top-level insert
};

// A prepared statement; whoever holds it finalizes it once, with `finish` or by handing it to
// `SqliteConnection::finish_observed`. One still held when dropped is finalized then, silently.
// A borrowed statement belongs to a cache: finishing it resets it and clears its bindings instead.
class PreparedStatement {
 public:
  PreparedStatement(sqlite3* handle, sqlite3_stmt* statement)
      : handle_(handle), statement_(statement) {}
  static PreparedStatement borrowed(sqlite3* handle, sqlite3_stmt* statement) {
    PreparedStatement lent(handle, statement);
    lent.borrowed_ = true;
    return lent;
  }
  PreparedStatement(PreparedStatement&& other) noexcept
      : handle_(other.handle_),
        statement_(std::exchange(other.statement_, nullptr)),
        borrowed_(other.borrowed_) {}
  PreparedStatement& operator=(PreparedStatement&&) = delete;
  PreparedStatement(const PreparedStatement&) = delete;
  ~PreparedStatement();

  sqlite3* handle() const { return handle_; }
  sqlite3_stmt* statement() const { return statement_; }

  // Finalizes; "finalize statement" on failure. A statement already handed over is a no-op.
  Status finish();
  // Finalizes (or resets a borrowed statement) and returns SQLite's code, which repeats the last
  // step's failure either way. A statement already handed over gives SQLITE_OK.
  int end();
  // Hands the statement over without finalizing it.
  sqlite3_stmt* release() { return std::exchange(statement_, nullptr); }

 private:
  sqlite3* handle_;
  sqlite3_stmt* statement_;
  bool borrowed_ = false;
};

// A read-only statement read in bounded batches. It owns its bindings, because they are bound
// without copying and must stay in place until the statement is finalized. Closing the connection
// finalizes the statement of every cursor still open; such a cursor is closed from then on.
class SqliteReadCursor {
 public:
  SqliteReadCursor(SqliteReadCursor&& other) noexcept;
  SqliteReadCursor& operator=(SqliteReadCursor&&) = delete;
  SqliteReadCursor(const SqliteReadCursor&) = delete;
  // An open cursor is finalized when dropped on its owner thread. Dropped elsewhere, it leaves the
  // statement alone and keeps its bindings alive, since the statement still points into them.
  ~SqliteReadCursor();

  bool is_open() const { return open_ && !connection_closed(); }

  // Finalizes an open cursor ("finalize statement" on failure) and releases the bindings; a
  // closed cursor, or one whose connection closed, succeeds. Run it on the owner thread.
  Status finish();

 private:
  friend class SqliteConnection;
  SqliteReadCursor(sqlite3* handle, sqlite3_stmt* statement,
                   std::unique_ptr<SqliteBindings> bindings, std::weak_ptr<const void> connection);

  // The connection finalized this cursor's statement when it closed.
  bool connection_closed() const { return connection_.expired(); }

  bool open_;
  sqlite3* handle_;
  sqlite3_stmt* statement_;
  std::unique_ptr<SqliteBindings> bindings_;
  std::thread::id owner_thread_;
  std::weak_ptr<const void> connection_;
};

struct SqliteCursorBatch {
  std::vector<SqliteRow> rows;
  bool done = false;  // the statement is exhausted and the cursor closed

  bool operator==(const SqliteCursorBatch&) const = default;
};

// One value of the row a cursor stands on, as SQLite holds it: text (checked UTF-8) and blob
// bytes are SQLite's own memory and last only until the cursor moves. Never Bool.
struct SqliteValueRef {
  SqliteValueKind kind = SqliteValueKind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;
};

namespace sqlite_value_detail {

// The failures of `read_value_ref`, kept out of line.
Status bytes_failure(int length);
Status invalid_text();
Status unknown_type(int type);

// Whether `text` is 4 to 16 bytes of ASCII, which most scanned texts are: checked without a
// call. False says nothing; the full check decides.
inline bool short_ascii(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  if (size >= 8 && size <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, data, sizeof head);
    std::memcpy(&tail, data + size - sizeof tail, sizeof tail);
    return ((head | tail) & 0x8080808080808080ULL) == 0;
  }
  if (size >= 4 && size < 8) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, data, sizeof head);
    std::memcpy(&tail, data + size - sizeof tail, sizeof tail);
    return ((head | tail) & 0x80808080U) == 0;
  }
  return false;
}

enum class WholeBytes : std::uint8_t { Taken, Unavailable, NotUtf8 };

// A text or blob value's bytes, SQLite's own, into `bytes` when they are `Taken`; text is checked
// UTF-8. Builds no error, so a hot loop may call it.
inline WholeBytes take_whole_bytes(sqlite3_value* value, bool as_text, std::string_view& bytes) {
  const void* data = as_text ? static_cast<const void*>(sqlite3_value_text(value))
                             : sqlite3_value_blob(value);
  const int length = sqlite3_value_bytes(value);
  if (length == 0) {
    bytes = std::string_view();
    return WholeBytes::Taken;
  }
  if (length < 0 || data == nullptr) return WholeBytes::Unavailable;
  const std::string_view held(static_cast<const char*>(data), static_cast<std::size_t>(length));
  if (as_text && !short_ascii(held) && !is_valid_utf8(held)) return WholeBytes::NotUtf8;
  bytes = held;
  return WholeBytes::Taken;
}

// A text or blob value's bytes, as `take_whole_bytes` takes them, or why they cannot be.
inline Status read_bytes(sqlite3_value* value, bool as_text, SqliteValueRef& out) {
  out.kind = as_text ? SqliteValueKind::Text : SqliteValueKind::Blob;
  switch (take_whole_bytes(value, as_text, out.bytes)) {
    case WholeBytes::Taken:
      return {};
    case WholeBytes::Unavailable:
      return bytes_failure(sqlite3_value_bytes(value));
    case WholeBytes::NotUtf8:
      break;
  }
  return invalid_text();
}

}  // namespace sqlite_value_detail

// Reads one value SQLite holds into `out`: looked up once and read through, and written in place,
// since a scan reads every value this way. Text that is not UTF-8 is refused (Integrity "SQLite
// returned invalid UTF-8 text").
inline Status read_value_ref(sqlite3_value* value, SqliteValueRef& out) {
  switch (const int type = sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      out.kind = SqliteValueKind::Integer;
      out.integer = sqlite3_value_int64(value);
      return {};
    case SQLITE_FLOAT:
      out.kind = SqliteValueKind::Real;
      out.real = sqlite3_value_double(value);
      return {};
    case SQLITE_TEXT:
      return sqlite_value_detail::read_bytes(value, true, out);
    case SQLITE_BLOB:
      return sqlite_value_detail::read_bytes(value, false, out);
    case SQLITE_NULL:
      out.kind = SqliteValueKind::Null;
      return {};
    default:
      return sqlite_value_detail::unknown_type(type);
  }
}

// The row a cursor stands on, lent to a sink for one `accept` call: the sink reads each value
// straight to where it goes, with no row of values in between.
class SqliteCursorRow {
 public:
  SqliteCursorRow(sqlite3_stmt* statement, std::size_t width)
      : statement_(statement), width_(width) {}
  // The statement's result columns.
  std::size_t width() const { return width_; }
  // Column `column` (below `width()`) as `read_value_ref` reads it; `out` is only written.
  Status read(std::size_t column, SqliteValueRef& out) const {
    return read_value_ref(value(column), out);
  }
  // Column `column` (below `width()`) as SQLite holds it, until the cursor moves: for a sink that
  // reads the kinds it expects with SQLite's own calls and leaves the rest to `read_value_ref`.
  sqlite3_value* value(std::size_t column) const {
    return sqlite3_column_value(statement_, static_cast<int>(column));
  }

 private:
  sqlite3_stmt* statement_;
  std::size_t width_;
};

// Takes a cursor's rows one at a time on the connection's owner thread, so that a reader can
// copy them straight to where they go instead of through owned rows. A failure ends the read.
class SqliteRowSink {
 public:
  virtual ~SqliteRowSink() = default;
  // Row `row` of the batch, counting from 0. A read failure of a value is the read's failure:
  // return it as it is.
  virtual Status accept(std::size_t row, const SqliteCursorRow& values) = 0;
};

// What a read into a sink gave: how many rows it handed over, and `done` as in a batch.
struct SqliteCursorFill {
  std::size_t rows = 0;
  bool done = false;
};

enum class TransactionCommand : std::uint8_t { None = 0, Begin, Commit, Rollback };

// The outcome of a TRUNCATE checkpoint, as SQLite reports it.
struct WalCheckpointFrames {
  std::int32_t log_frames = 0;
  std::int32_t checkpointed_frames = 0;

  bool operator==(const WalCheckpointFrames&) const = default;
};

// The PRAGMA a statement would run: its name, ASCII lower-cased, and whether it assigns a value.
struct InspectedPragma {
  std::string name;
  bool has_value = false;

  bool operator==(const InspectedPragma&) const = default;
};

struct StatementDescription {
  SqliteStatementInfo info;
  SqliteRows rows;  // the result column names when asked for; never any rows
};

// SQL text helpers --------------------------------------------------------------------------------

// Whether `text` holds only what SQLite's tokenizer skips between statements: white space,
// comments, byte-order marks and semicolons.
bool only_sql_trivia(std::string_view text);

// At most `count` leading keywords of `sql`, ASCII upper-cased, skipping white space, comments,
// byte-order marks and (before the first keyword) semicolons.
std::vector<std::string> leading_keywords(std::string_view sql, std::size_t count);
// The first of them as written in `sql`, not upper-cased; empty when there is none. Read on every
// statement, so it copies nothing.
std::string_view leading_keyword(std::string_view sql);
// Whether `word` is the upper-case keyword `upper`, ignoring ASCII case as leading_keywords does.
bool keyword_is(std::string_view word, std::string_view upper);

// Whether preparing `sql` settles no connection setting and prepares no schema action: its first
// keyword is SELECT, WITH, VALUES, INSERT, UPDATE, DELETE or REPLACE.
bool preparation_leaves_no_trace(std::string_view sql);

// Whether `sql` begins, commits or rolls back a transaction. A rollback to a savepoint and RELEASE
// are not transaction commands.
TransactionCommand transaction_command(std::string_view sql);

// Whether an action would change the main database, as refused from an initializer or on an
// exact-revision connection. `database` and `name` are lower-cased.
bool initializer_mutates_main(std::int32_t action, std::string_view database, std::string_view name,
                              bool has_value);

// The row at which `statement` stands, column by column.
Result<SqliteRow> read_row(sqlite3_stmt* statement);
// An owned copy of a borrowed value.
SqliteValue owned_value(const SqliteValueRef& value);
// The result column names of `statement`.
Result<std::vector<std::string>> column_names(sqlite3_stmt* statement);
// The bytes of one column, read as text or as a blob.
Result<std::string> column_bytes(sqlite3_stmt* statement, int column, bool as_text);

// SQLite callbacks ----------------------------------------------------------------------------
// Each takes its state as SQLite's user data and catches everything it calls.

int authorize(void* authorizer_state, int action, const char* first, const char* second,
              const char* database, const char* trigger);
int commit_hook(void* hook_state);
void rollback_hook(void* hook_state);
void preupdate_hook(void* update_hook_state, sqlite3* handle, int operation, const char* database,
                    const char* table, sqlite3_int64 old_rowid, sqlite3_int64 new_rowid);
void update_hook(void* update_hook_state, int operation, const char* database, const char* table,
                 sqlite3_int64 rowid);

// The connection ---------------------------------------------------------------------------------

// The rows the latest statement changed, and those all statements changed since SQLite opened.
struct SqliteChangeCounts {
  std::int64_t changes = 0;
  std::int64_t total_changes = 0;
};

class SqliteConnection {
 public:
  // The page cache every connection the library opens starts with, in KiB. SQLite's own default
  // (2,000 KiB) holds only 31 of our 65,536-byte pages, so a statement over a database larger
  // than that rereads the same pages through the capture file system again and again. SQLite
  // takes the memory as pages are read, up to this bound. It is the library's choice, not the
  // connection's: it is set before the authorizer is installed and never becomes a connection
  // setting, so no recipe carries it; "PRAGMA cache_size" changes it like any setting.
  static constexpr std::int64_t kDefaultPageCacheKib = 16 * 1024;

  // Opens, applies and verifies the engine profile (WAL or rollback journal), gives SQLite the
  // default page cache, then installs the authorizer and the commit and rollback hooks.
  static Result<SqliteConnection> open_with_access(const SqliteConfig& config, bool wal,
                                                   bool exact_revision);
  // Opens the handle only: no PRAGMA, no authorizer, no hooks. Follow it with `configure_with`.
  static Result<SqliteConnection> open_unconfigured_with_access(const SqliteConfig& config,
                                                                bool exact_revision);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  // Closes on the owner thread (the result is dropped); elsewhere leaves the handle open.
  ~SqliteConnection();

  // Applies and verifies the engine profile with every statement, read-backs included, recorded in
  // `capture` (anything with `Status record(Statement)`) with `params` as its encoded bindings.
  // Installs no authorizer and no hooks. Internal: the caller owns the thread check.
  template <typename Capture>
  Status configure_with(bool wal, Capture* capture, const std::vector<std::uint8_t>& params);

  // The committed connection settings, in the order of their last change.
  std::vector<ConnectionSetting> settings() const;
  // Their canonical texts, in the same order: what a checked recipe carries.
  std::vector<std::string> rendered_settings() const;

  // Finalizes every statement still open (kept statements first, then read cursors included),
  // rolls back an open transaction, removes every callback and closes the handle, so nothing of
  // SQLite's outlives it. Idempotent.
  // Returns the rollback's failure, if any, after closing.
  Status close();

  // Statements ------------------------------------------------------------------------------------

  // Runs exactly one statement and returns all its rows; with a `sink`, the rows go to it as
  // SQLite yields them and the result carries only the column names.
  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings,
                             SqliteRowSink* sink = nullptr);
  // `execute` without the thread check, the per-statement reset and the statement-profile check.
  Result<SqliteRows> execute_prepared(std::string_view sql, const SqliteBindings& bindings,
                                      SqliteRowSink* sink = nullptr);
  // Prepares exactly one statement under the authorizer and settles its context effects.
  Result<PreparedStatement> prepare_one(std::string_view sql);
  // How many times `prepare_one` asked SQLite to prepare a statement.
  std::uint64_t statements_prepared() const { return statements_prepared_; }
  // The statements this connection keeps by text for as long as its schema stands
  // (prepared_statement_cache.hpp). Internal.
  PreparedStatementCache& kept_statements() { return *kept_statements_; }
  // Binds every parameter of `statement`. Texts and blobs are bound in place: `bindings` must
  // outlive the statement.
  static Status bind(sqlite3* handle, sqlite3_stmt* statement, const SqliteBindings& bindings);
  static Status bind_value(sqlite3* handle, sqlite3_stmt* statement, std::size_t index,
                           const SqliteValue& value);

  // The pieces of `execute_prepared`, for callers that add steps between them. Internal.
  //
  // Empties the per-statement state at the start of a statement.
  void reset_statement_state();
  // After `prepare_one`: copies the authorizer's write target, reads the read-only flag and binds.
  // On failure `statement` has been finished.
  Result<std::optional<WriteTarget>> bind_prepared(PreparedStatement& statement,
                                                   const SqliteBindings& bindings);
  // Steps a bound statement to its end, collecting rows (or handing each to `sink`, which a
  // failure of ends the statement as a row that cannot be read does) and tracking the last
  // insert, then finishes it and reports a failure recorded by a commit or rollback callback.
  Result<SqliteRows> run_bound(PreparedStatement statement,
                               const std::optional<WriteTarget>& write_target,
                               SqliteRowSink* sink = nullptr);
  // Finalizes and checks that the transaction state is the one the last observation saw.
  Status finish_observed(PreparedStatement statement);
  // Records in `observation` the codes of `result` (none for OK, ROW and DONE).
  void observe(int result, ExecutionPhase phase, bool step_entered);

  // Hooks, transactions, cursors, checkpoints ----------------------------------------------------

  static void clear_hook_failure(HookState& state) { state.hook_failure.reset(); }
  // Replaces (or with an empty callback removes) the commit or rollback callback.
  Status set_commit_hook(SqliteCommitCallback callback);
  Status set_rollback_hook(SqliteRollbackCallback callback);
  // BEGIN, the statements in order, COMMIT; rolled back at the first failure.
  Result<SqliteRows> transact(const std::vector<StatementCall>& calls, TransactionMode mode);
  Result<bool> in_transaction() {
    QM_TRY_STATUS(check_owner_and_open());
    return sqlite3_get_autocommit(handle_) == 0;
  }
  // The row ID the latest `execute` inserted, if it inserted one.
  Result<std::optional<std::int64_t>> last_insert();
  // SQLite's changes() and total_changes(), as those functions would answer now.
  Result<SqliteChangeCounts> change_counts();
  Status set_busy_timeout(std::uint32_t milliseconds);
  // Marks a connection initializer as running; the session clears the mark.
  Status begin_initializer();
  Result<SqliteReadCursor> open_read_cursor(std::string_view sql, SqliteBindings bindings);
  // Up to `max_rows` further rows; a batch that exhausts the statement closes the cursor.
  Result<SqliteCursorBatch> read_cursor_batch(SqliteReadCursor& cursor, std::size_t max_rows);
  // The same rows handed to `sink` as they are stepped, with the same failures and closing; a
  // failure of the sink is returned as it is.
  Result<SqliteCursorFill> read_cursor_into(SqliteReadCursor& cursor, std::size_t max_rows,
                                            SqliteRowSink& sink);
  Result<WalCheckpointFrames> checkpoint_truncate();

  // Statement inspection -------------------------------------------------------------------------

  Result<StatementDescription> statement_description(std::string_view sql, bool with_columns);
  Result<SqliteStatementInfo> statement_info(std::string_view sql);
  Result<StatementDescription> statement_metadata(std::string_view sql);
  Result<bool> statement_readonly(std::string_view sql);
  // What the schema the connection holds depends on: the main file's data version, less the moves
  // that were this connection's own commits (a commit leaves the schema the connection holds as it
  // was: its own schema changes are counted as schema actions when prepared), and the schema
  // actions it prepared. Equal stamps mean an unchanged schema.
  SchemaStamp schema_stamp() const;
  // `schema_stamp()` with `data_version` standing for the version it would read: for a caller
  // that read it already, with nothing since that could move it.
  SchemaStamp schema_stamp_at(std::uint32_t data_version) const;
  // The main file's data version as SQLite keeps it: moved by every commit of this connection, and
  // by another connection's change once this connection has read it. 0 for a closed handle.
  std::uint32_t data_version() const;
  // Called after a statement that committed this connection's transaction, with the data version
  // taken before the statement: when the version moved by exactly one, that move was the commit
  // and the stamp does not move with it. Any other move (another connection's change read on the
  // way) moves the stamp.
  void discount_own_commit(std::uint32_t version_before);
  // Read-only flags of texts whose inspection left no trace, kept under `schema_stamp`.
  ReadonlyFlagCache& readonly_flags() { return readonly_flags_; }
  // Query plans of texts whose plan cannot depend on their bindings, kept under `schema_stamp`.
  QueryPlanCache& query_plans() { return query_plans_; }
  // The PRAGMA the first statement of `sql` would run, without preparing it.
  Result<std::optional<InspectedPragma>> statement_pragma(std::string_view sql);
  // The detail texts of the query plan SQLite chose, or nothing when they cannot be had. Internal.
  std::optional<std::vector<std::string>> query_plan_details(std::string_view sql,
                                                             const SqliteBindings& bindings);
  // The query plan details of `sql`, whose statement `bound` stands prepared and bound with
  // `bindings`; empty when they cannot be had. Remembered under `schema_stamp` when the plan
  // cannot depend on the bindings. Internal.
  std::vector<std::string> statement_plan(std::string_view sql, sqlite3_stmt* bound,
                                          const SqliteBindings& bindings);

  // Authorizer and connection context ------------------------------------------------------------

  // Commits (when the preparation succeeded) or drops the effects collected while preparing.
  void settle_context_effects(bool accepted);
  // Whether the latest statement attempted a context change, opening the temp database included;
  // clears the mark.
  bool take_context_change_attempted();
  // Refuses statements outside the single-main-database profile that the authorizer cannot see.
  static Status ensure_statement_allowed(std::string_view sql);
  // Installs, replaces or (empty) removes the extra authorizer.
  Status set_authorizer(SqliteAuthorizerCallback callback);
  // Records one statement in `capture`, then runs it. Internal.
  template <typename Capture>
  Result<SqliteRows> configuration_statement(std::string_view sql, Capture* capture,
                                             const std::vector<std::uint8_t>& params);

  // State read and written by captured execution and the session, on the owner thread ------------

  sqlite3* handle() const { return handle_; }
  std::thread::id owner_thread() const { return owner_thread_; }
  const ExecutionObservation& observation() const { return observation_; }
  ExecutionUncertainty& uncertainty() { return uncertainty_; }
  const ExecutionUncertainty& uncertainty() const { return uncertainty_; }
  bool statement_bound() const { return statement_bound_; }
  bool step_started() const { return step_started_; }
  std::optional<bool> statement_is_readonly() const { return statement_is_readonly_; }
  bool legacy_replay() const { return legacy_replay_; }
  void set_legacy_replay(bool value) { legacy_replay_ = value; }
  const std::optional<std::string>& context_note() const { return context_note_; }
  // The first note wins; later ones are dropped.
  void note_context_if_absent(std::string note) {
    if (!context_note_) context_note_ = std::move(note);
  }
  HookState& hook_state() { return *hook_state_; }
  AuthorizerState& authorizer_state() { return *authorizer_state_; }
  const AuthorizerState& authorizer_state() const { return *authorizer_state_; }

 private:
  SqliteConnection(sqlite3* handle, bool exact_revision);

  // Owner thread first, then an open handle. Inline, with the refusals out of line: a statement
  // asks this a dozen times.
  Status check_owner_and_open() const {
    if (on_owner_thread() && handle_ != nullptr) [[likely]] return {};
    return refuse_off_owner_or_closed();
  }
  // The refusal `check_owner_and_open` gives, for a caller that failed its test.
  Status refuse_off_owner_or_closed() const;
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_thread_; }
  // The profile PRAGMAs and their read-backs, each run through `run`.
  Status apply_engine_profile(bool wal,
                              const std::function<Result<SqliteRows>(std::string_view)>& run);
  Status verify_pragma(std::string_view name, const SqliteValue& expected,
                       const std::function<Result<SqliteRows>(std::string_view)>& run);
  Status apply_default_page_cache();
  Status install_callbacks();
  void observe_codes(std::int32_t primary, std::int32_t extended, ExecutionPhase phase,
                     bool step_entered);
  // One `sqlite3_step` of a statement that `run_bound` runs. A step that succeeds after SQLite
  // prepared the statement again no longer counts the rollback of the attempt it discarded.
  int step_statement(sqlite3_stmt* statement);
  // Finalizes every statement of the handle and tells the cursors that theirs are gone.
  void finalize_open_statements();

  sqlite3* handle_ = nullptr;
  std::thread::id owner_thread_;
  std::unique_ptr<AuthorizerState> authorizer_state_;
  std::unique_ptr<HookState> hook_state_;
  std::unique_ptr<UpdateHookState> update_hook_state_;
  std::optional<std::int64_t> last_insert_rowid_;
  ExecutionUncertainty uncertainty_;
  std::optional<std::string> context_note_;
  ExecutionObservation observation_;
  bool statement_bound_ = false;
  bool step_started_ = false;
  bool legacy_replay_ = false;
  std::optional<bool> statement_is_readonly_;
  std::uint64_t statements_prepared_ = 0;
  // The moves of the data version that were this connection's own commits.
  std::uint32_t own_commits_ = 0;
  ReadonlyFlagCache readonly_flags_;
  QueryPlanCache query_plans_;
  std::unique_ptr<PreparedStatementCache> kept_statements_;
  // Cursors watch this token; it is replaced once their statements have been finalized.
  std::shared_ptr<const void> cursor_token_ = std::make_shared<int>(0);
};

template <typename Capture>
Status SqliteConnection::configure_with(bool wal, Capture* capture,
                                        const std::vector<std::uint8_t>& params) {
  return apply_engine_profile(
      wal, [&](std::string_view sql) { return configuration_statement(sql, capture, params); });
}

template <typename Capture>
Result<SqliteRows> SqliteConnection::configuration_statement(
    std::string_view sql, Capture* capture, const std::vector<std::uint8_t>& params) {
  if (capture == nullptr) {
    return fail(ErrorKind::InternalFailure, "registered rollback VFS retains its context");
  }
  QM_TRY_STATUS(capture->record(Statement{SharedText(sql), params}));
  return execute_prepared(sql, SqliteBindings::positional());
}

}  // namespace quillmere
