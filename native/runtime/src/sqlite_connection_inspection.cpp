// Looking at a statement without running it: read-only flag, parameter count, result columns, the
// PRAGMA it would run and the query plan SQLite chose.
#include "sqlite_connection.hpp"
#include "sqlite_connection_detail.hpp"
#include "statement_refusal_texts.hpp"

namespace quillmere {

using sqlite_connection_detail::valid_utf8;

namespace {

// The mode sqlite3_stmt_explain takes for EXPLAIN QUERY PLAN; 0 restores the normal statement and
// 1 selects plain EXPLAIN.
constexpr int kExplainQueryPlan = 2;
constexpr int kPlanColumns = 4;
// Plan rows hold id, parent, an unused number and the detail text, so the text is at index 3 of
// four columns.
constexpr int kPlanDetailColumn = 3;

}  // namespace

// Prepares the statement, reads its properties and finishes it without a single step. The records
// of the previous statement are reset first, so an early failure does not leave old values that
// look like this one's.
Result<StatementDescription> SqliteConnection::statement_description(std::string_view sql,
                                                                     bool with_columns) {
  QM_TRY_STATUS(check_owner_and_open());
  statement_is_readonly_.reset();
  uncertainty_ = ExecutionUncertainty{};
  authorizer_state_->context_change_attempted = false;
  // The starting point that take_context_change_attempted compares with to see whether TEMP was
  // opened in between.
  authorizer_state_->temp_open_at_start = sqlite3_db_readonly(handle_, "temp") >= 0;
  observe(SQLITE_OK, ExecutionPhase::Prepare, false);

  QM_TRY_STATUS(ensure_statement_allowed(sql));
  auto prepared = prepare_one(sql);
  if (!prepared) return std::unexpected(std::move(prepared).error());

  sqlite3_stmt* statement = prepared->statement();
  StatementDescription description;
  description.info.readonly = sqlite3_stmt_readonly(statement) != 0;
  const int count = sqlite3_bind_parameter_count(statement);
  if (count < 0) {
    (void)prepared->finish();
    return fail(ErrorKind::InternalFailure, "SQLite returned a negative parameter count");
  }
  description.info.parameter_count = static_cast<std::uint32_t>(count);

  std::optional<QuillmereRuntimeError> names_error;
  if (with_columns) {
    if (auto names = column_names(statement); names) {
      description.rows.columns = std::move(*names);
    } else {
      // Held back so that the statement is finished first. If finishing fails as well, that error
      // is returned instead.
      names_error = std::move(names).error();
    }
  }
  if (auto finished = finish_observed(std::move(*prepared)); !finished) {
    return std::unexpected(std::move(finished).error());
  }
  if (names_error) return fail(std::move(*names_error));
  return description;
}

Result<SqliteStatementInfo> SqliteConnection::statement_info(std::string_view sql) {
  auto description = statement_description(sql, false);
  if (!description) return std::unexpected(std::move(description).error());
  return description->info;
}

Result<StatementDescription> SqliteConnection::statement_metadata(std::string_view sql) {
  return statement_description(sql, true);
}

Result<bool> SqliteConnection::statement_readonly(std::string_view sql) {
  auto description = statement_description(sql, false);
  if (!description) return std::unexpected(std::move(description).error());
  return description->info.readonly;
}

std::uint32_t SqliteConnection::data_version() const {
  unsigned int version = 0;
  // SQLite answers this itself from the pager, without the VFS; a closed handle keeps 0. No
  // name means the main database without a search of the names: this runs twice per statement.
  if (handle_ != nullptr) {
    (void)sqlite3_file_control(handle_, nullptr, SQLITE_FCNTL_DATA_VERSION, &version);
  }
  return version;
}

SchemaStamp SqliteConnection::schema_stamp() const { return schema_stamp_at(data_version()); }

// Taking off this connection's own commits leaves a number that moves for other writers. At
// version 12 with 2 own commits the first half is 10; an own commit that is discounted gives 13 -
// 3, still 10, while another connection's commit then gives 14 - 3 = 11. The arithmetic is
// unsigned and may wrap, so stamps are fit for equality, not for ordering.
SchemaStamp SqliteConnection::schema_stamp_at(std::uint32_t data_version) const {
  return SchemaStamp{data_version - own_commits_,
                     authorizer_state_ ? authorizer_state_->schema_actions : 0};
}

void SqliteConnection::discount_own_commit(std::uint32_t version_before) {
  // Only a step of exactly one is taken as our own commit. With a larger step another connection
  // wrote too, so nothing is discounted and the stamp changes.
  if (data_version() - version_before == 1) ++own_commits_;
}

Result<std::optional<InspectedPragma>> SqliteConnection::statement_pragma(std::string_view sql) {
  QM_TRY_STATUS(check_owner_and_open());
  QM_TRY_STATUS(ensure_statement_allowed(sql));
  QM_TRY_STATUS(sqlite_connection_detail::check_sql_text(sql));
  // A string_view need not end in a NUL, so the text is copied. Its length has passed
  // check_sql_text, which makes the cast to int below lossless.
  const std::string text(sql);
  AuthorizerState& auth = *authorizer_state_;
  auth.inspecting = true;
  auth.inspected_pragma.reset();
  auth.inspected_pragma_has_value = false;
  auth.denial.reset();

  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(handle_, text.c_str(), static_cast<int>(text.size()), &statement, nullptr);

  // Must come before any return; left on, it would make authorize deny every later statement.
  auth.inspecting = false;
  auth.denial.reset();
  std::optional<InspectedPragma> recorded;
  if (auth.inspected_pragma) {
    recorded = InspectedPragma{std::move(*auth.inspected_pragma), auth.inspected_pragma_has_value};
    auth.inspected_pragma.reset();
  }

  // The low byte holds the primary code, so extended forms match as well: 279 & 0xFF is 23, which
  // is SQLITE_AUTH. This is the expected outcome here, not a failure.
  if ((rc & 0xFF) == SQLITE_AUTH) {
    sqlite3_finalize(statement);
    return recorded;
  }
  if (rc != SQLITE_OK) return fail(sqlite_failure(handle_, "prepare SQLite statement", rc));
  if (statement != nullptr) {
    (void)PreparedStatement(handle_, statement).finish();
    return recorded;
  }
  // Preparation succeeded without producing a statement, as happens with empty text or only
  // comments.
  return fail(ErrorKind::ContractViolation, "{}", statement_refusal::kNoStatement);
}

std::optional<std::vector<std::string>> SqliteConnection::query_plan_details(
    std::string_view sql, const SqliteBindings& bindings) {
  auto prepared = prepare_one(sql);
  if (!prepared) return std::nullopt;
  sqlite3_stmt* statement = prepared->statement();
  if (!bind(handle_, statement, bindings)) return std::nullopt;
  // SQLite refuses to change the explain mode of a statement that is still running, so it is reset
  // first.
  if (sqlite3_reset(statement) != SQLITE_OK) return std::nullopt;
  if (sqlite3_stmt_explain(statement, kExplainQueryPlan) != SQLITE_OK) return std::nullopt;

  std::vector<std::string> details;
  bool usable = true;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (sqlite3_column_count(statement) != kPlanColumns ||
        sqlite3_column_type(statement, kPlanDetailColumn) != SQLITE_TEXT) {
      // The loop goes on to the end so that rc still shows how the plan finished; one unusable row
      // then discards the whole plan, and a partial one is not returned.
      usable = false;
      continue;
    }
    auto detail = column_bytes(statement, kPlanDetailColumn, true);
    if (!detail || !valid_utf8(*detail)) {
      usable = false;
      continue;
    }
    details.push_back(std::move(*detail));
  }
  (void)prepared->finish();
  if (rc != SQLITE_DONE || !usable) return std::nullopt;
  return details;
}

// Returns the plan's detail lines, remembered when possible, or an empty list when no plan could
// be read. Such a failure is not remembered, so the next call probes again.
std::vector<std::string> SqliteConnection::statement_plan(std::string_view sql, sqlite3_stmt* bound,
                                                          const SqliteBindings& bindings) {
  // SQLite marks a bound statement expired when a value bound to it may change its plan (a LIKE
  // pattern, a partial index's term, ...). A host judging the probe's preparation may judge it
  // differently each time.
  const bool rememberable = authorizer_state_ != nullptr && !authorizer_state_->host_judges() &&
                            sqlite3_expired(bound) == 0;
  if (rememberable) {
    // The lookup passes the current stamp, so a plan made before a schema action here or a commit
    // elsewhere is not taken for a current one.
    if (const auto* known = query_plans_.find(sql, schema_stamp())) return *known;
  }
  std::optional<std::vector<std::string>> details = query_plan_details(sql, bindings);
  if (!details) return {};
  // The stamp is taken after the probe, which may have loaded the schema it planned against.
  if (rememberable && preparation_leaves_no_trace(sql)) {
    query_plans_.remember(sql, *details, schema_stamp());
  }
  return std::move(*details);
}

}  // namespace quillmere
