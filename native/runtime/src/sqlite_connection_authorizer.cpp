// The authorizer: what the single-main-database profile refuses, which PRAGMA assignments become
// connection settings, which changes of connection context replay cannot reproduce, and the
// helpers that settle those effects once a preparation succeeded.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "domain.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_connection_detail.hpp"
#include "statement_refusal_texts.hpp"

namespace quillmere {

using sqlite_connection_detail::ascii_lower;
using sqlite_connection_detail::c_text;
using sqlite_connection_detail::is_space_start;
using sqlite_connection_detail::utf8_lossy;

namespace {

// clang-format off
// The profile's own settings, and the two directory PRAGMAs that change process-wide SQLite
// state shared by every connection in the host.
constexpr std::array<std::string_view, 9> kLibraryOwnedPragmas = {
    "page_size", "mmap_size", "synchronous", "journal_mode", "locking_mode", "wal_checkpoint",
    "wal_autocheckpoint", "data_store_directory", "temp_store_directory",
};

// Neither connection context nor a setting replay must repeat.
constexpr std::array<std::string_view, 25> kNeutralPragmas = {
    "optimize", "fullfsync", "index_info", "index_list", "table_info", "table_list",
    "cache_spill", "index_xinfo", "quick_check", "table_xinfo", "busy_timeout", "user_version",
    "secure_delete", "application_id", "schema_version", "hard_heap_limit", "integrity_check",
    "soft_heap_limit", "foreign_key_list", "read_uncommitted", "foreign_key_check",
    "defer_foreign_keys", "incremental_vacuum", "journal_size_limit", "checkpoint_fullfsync",
};

// May be assigned by an initializer or on an exact-revision connection: none writes main.
constexpr std::array<std::string_view, 21> kAssignableWithoutWriting = {
    "cache_size", "index_info", "index_list", "query_only", "table_info", "table_list",
    "temp_store", "index_xinfo", "quick_check", "table_xinfo", "busy_timeout", "foreign_keys",
    "trusted_schema", "cell_size_check", "integrity_check", "foreign_key_list",
    "foreign_key_check", "defer_foreign_keys", "recursive_triggers", "case_sensitive_like",
    "ignore_check_constraints",
};
// clang-format on

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_temp_schema_action(int action) {
  switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
      return true;
    default:
      return false;
  }
}

// SQLite passes the database name as the first argument of an ALTER TABLE action, which is why
// `name` is compared with "temp". Virtual tables have no TEMP action codes of their own, so only
// the schema name tells a temporary one apart.
bool is_temp_schema_change(int action, std::string_view name, std::string_view database) {
  if (is_temp_schema_action(action)) return true;
  if (action == SQLITE_ALTER_TABLE && name == "temp") return true;
  return database == "temp" && (action == SQLITE_ALTER_TABLE || action == SQLITE_CREATE_VTABLE ||
                                action == SQLITE_DROP_VTABLE);
}

bool is_keyword_byte(unsigned char c) {
  // Digits and bytes from 0x80 up belong to a word, so "SELECT1" reads as one word and does not
  // pass for SELECT.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '_' || c >= 0x80;
}

// SQLite reports a denial only as an authorization error, so the typed reason travels beside it in
// state.denial.
int refuse(AuthorizerState& state, QuillmereRuntimeError denial) {
  state.denial = std::move(denial);
  return SQLITE_DENY;
}

// Anything but reading, writing rows, functions and transaction control; counted even when
// refused, since counting too often only costs a classification.
bool may_change_schema(int action) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return false;
    default:
      return true;
  }
}

// Judges one action in a fixed order: inspection, bookkeeping, built-in refusals, the extra
// authorizer, then pending effects. Bookkeeping comes before the refusals so that refused attempts
// are still seen. Pending effects come last so that only an allowed action leaves any, and they
// stay provisional until settle_context_effects runs.
int authorize_unguarded(AuthorizerState& state, int action, const char* first_arg,
                        const char* second_arg, const char* database_arg, const char* trigger_arg) {
  if (state.inspecting) {
    if (action == SQLITE_PRAGMA && !state.inspected_pragma) {
      state.inspected_pragma = ascii_lower(utf8_lossy(c_text(first_arg)));
      state.inspected_pragma_has_value = second_arg != nullptr;
    }
    // Denying each action during inspection stops the statement from being compiled;
    // statement_pragma expects the resulting authorization error.
    return SQLITE_DENY;
  }

  // A null argument and an empty one look the same in these copies, so later tests for a value go
  // back to the raw second_arg.
  const std::string first = utf8_lossy(c_text(first_arg));
  const std::string second = utf8_lossy(c_text(second_arg));
  const std::string database = utf8_lossy(c_text(database_arg));
  const std::string trigger = utf8_lossy(c_text(trigger_arg));

  // The first row-writing action wins, and later ones in the same statement, such as those of
  // triggers, do not replace it. For these actions the first argument is the table name.
  if (!state.write_target &&
      (action == SQLITE_DELETE || action == SQLITE_INSERT || action == SQLITE_UPDATE)) {
    state.write_target = WriteTarget{database, action, first};
  }

  const std::string name = ascii_lower(first);
  const std::string schema = ascii_lower(database);

  if (is_temp_schema_action(action) || action == SQLITE_ATTACH || action == SQLITE_DETACH ||
      (action == SQLITE_PRAGMA && !listed(kNeutralPragmas, name)) ||
      (action == SQLITE_ALTER_TABLE && name == "temp")) {
    state.context_change_attempted = true;
  }
  if (schema == "temp" && (action == SQLITE_ALTER_TABLE || action == SQLITE_CREATE_VTABLE ||
                           action == SQLITE_DROP_VTABLE)) {
    state.context_change_attempted = true;
  }

  if (action == SQLITE_PRAGMA && listed(kLibraryOwnedPragmas, name)) {
    return refuse(state, QuillmereRuntimeError(
                             ErrorKind::ContractViolation,
                             fmt::format("{}{}{}", statement_refusal::kLibraryOwnedPragmaPrefix,
                                         name, statement_refusal::kLibraryOwnedPragmaSuffix)));
  }
  if (action == SQLITE_ATTACH) {
    return refuse(state, QuillmereRuntimeError(ErrorKind::ContractViolation,
                                               std::string(statement_refusal::kAttach)));
  }
  if (action == SQLITE_DETACH) {
    return refuse(state, QuillmereRuntimeError(ErrorKind::ContractViolation,
                                               std::string(statement_refusal::kDetach)));
  }
  const bool mutates_main =
      initializer_mutates_main(action, schema, name, second_arg != nullptr && *second_arg != '\0');
  // When several modes are active at once, the exact-revision refusal is reported, because its
  // test comes first and it alone carries ReadOnlyRevision.
  if (state.exact_revision && mutates_main) {
    return refuse(state,
                  QuillmereRuntimeError(ErrorKind::ReadOnlyRevision,
                                        "exact-revision session cannot write the main database"));
  }
  if (state.refusing_writes && mutates_main) {
    // Of the three refusals for changing main, only this one raises a flag, which keeps it
    // distinguishable from the others.
    state.write_refused = true;
    return refuse(state, QuillmereRuntimeError(ErrorKind::ContractViolation,
                                               "a query cannot change the main database"));
  }
  if (state.initializer_active && mutates_main) {
    return refuse(state,
                  QuillmereRuntimeError(ErrorKind::ContractViolation,
                                        "connection initializer cannot mutate the main database"));
  }

  // The extra authorizer is asked only about actions the built-in rules let through, so it can
  // narrow them but not lift a refusal. Its decision goes to SQLite as a plain integer, so the
  // enumerators must keep SQLite's own authorizer codes. Anything but Allow returns before a
  // setting or note becomes pending.
  if (state.extra_authorizer) {
    const SqliteAuthorizerDecision decision =
        state.extra_authorizer(action, first, second, database, trigger);
    if (decision != SqliteAuthorizerDecision::Allow) return static_cast<int>(decision);
  }

  if (action == SQLITE_PRAGMA) {
    if (second_arg == nullptr || listed(kNeutralPragmas, name)) return SQLITE_OK;
    // SQLite ignores this assignment inside a transaction, so nothing changes.
    if (name == "foreign_keys" && state.handle != nullptr &&
        sqlite3_get_autocommit(state.handle) == 0) {
      return SQLITE_OK;
    }
    const std::optional<std::string_view> setting_schema =
        schema.empty() ? std::nullopt : std::optional<std::string_view>(schema);
    if (auto rendered = connection_setting(setting_schema, name, second)) {
      state.pending_settings.push_back(
          ConnectionSetting{fmt::format("{}.{}", schema, name), std::move(*rendered)});
    } else if (!state.initializer_active && !state.pending_context) {
      // An assignment that connection_setting cannot render leaves a note instead of a setting.
      // The first note is kept until settled, and nothing is noted while an initializer is active.
      state.pending_context =
          fmt::format("PRAGMA {} changed connection context that replay cannot reproduce", name);
    }
    return SQLITE_OK;
  }
  if (!state.initializer_active && !state.pending_context &&
      is_temp_schema_change(action, name, schema)) {
    state.pending_context =
        "a TEMP schema change made connection context that replay cannot reproduce";
  }
  return SQLITE_OK;
}

}  // namespace

int authorize(void* user_data, int action, const char* first, const char* second,
              const char* database, const char* trigger) {
  if (user_data == nullptr) return SQLITE_DENY;
  auto& state = *static_cast<AuthorizerState*>(user_data);
  if (may_change_schema(action)) ++state.schema_actions;
  try {
    return authorize_unguarded(state, action, first, second, database, trigger);
  } catch (...) {
    // An extra authorizer that failed, or memory that ran out: nothing may unwind into SQLite,
    // and a statement that could not be judged is not prepared.
    try {
      // Building the error can itself run out of memory. The inner catch then leaves the denial
      // without this text, and the action is still denied.
      state.denial.emplace(ErrorKind::InternalFailure, "application SQLite authorizer panicked");
    } catch (...) {
    }
    return SQLITE_DENY;
  }
}

bool initializer_mutates_main(std::int32_t action, std::string_view database, std::string_view name,
                              bool has_value) {
  if (database == "main") {
    switch (action) {
      case SQLITE_CREATE_INDEX:
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_TRIGGER:
      case SQLITE_CREATE_VIEW:
      case SQLITE_DELETE:
      case SQLITE_DROP_INDEX:
      case SQLITE_DROP_TABLE:
      case SQLITE_DROP_TRIGGER:
      case SQLITE_DROP_VIEW:
      case SQLITE_INSERT:
      case SQLITE_UPDATE:
      case SQLITE_ALTER_TABLE:
      case SQLITE_REINDEX:
      case SQLITE_ANALYZE:
      case SQLITE_CREATE_VTABLE:
      case SQLITE_DROP_VTABLE:
        return true;
      default:
        break;
    }
  }
  if (action == SQLITE_PRAGMA) {
    // These two can write the main database without being given a value, so has_value is not
    // consulted.
    if (name == "optimize" || name == "incremental_vacuum") return true;
    return has_value && !listed(kAssignableWithoutWriting, name);
  }
  return false;
}

// Takes the pending settings and note out of the shared state either way, so a rejected
// preparation leaves nothing for the next one to inherit.
void SqliteConnection::settle_context_effects(bool accepted) {
  AuthorizerState& state = *authorizer_state_;
  std::vector<ConnectionSetting> pending = std::move(state.pending_settings);
  state.pending_settings.clear();
  std::optional<std::string> note = std::move(state.pending_context);
  // A moved-from optional still holds a value. Without the reset, the `!state.pending_context`
  // tests would stay false and later notes would be lost.
  state.pending_context.reset();
  if (!accepted) return;
  for (ConnectionSetting& setting : pending) {
    // A repeated key is removed and appended again, so the list follows the order of the latest
    // assignments: holding a, b and assigning a gives b, a.
    std::erase_if(state.settings,
                  [&](const ConnectionSetting& held) { return held.key == setting.key; });
    state.settings.push_back(std::move(setting));
  }
  if (note) note_context_if_absent(std::move(*note));
}

bool SqliteConnection::take_context_change_attempted() {
  AuthorizerState& state = *authorizer_state_;
  bool attempted = state.context_change_attempted;
  // SQLite opens the TEMP database lazily, and sqlite3_db_readonly gives -1 until it exists. If it
  // was absent at the start and is present now, the statement created it, even when no authorizer
  // action showed that.
  if (!state.temp_open_at_start && handle_ != nullptr &&
      sqlite3_db_readonly(handle_, "temp") >= 0) {
    attempted = true;
  }
  state.context_change_attempted = false;
  return attempted;
}

Status SqliteConnection::ensure_statement_allowed(std::string_view sql) {
  // SQLite has no authorizer action for VACUUM, so it has to be recognised from the text before
  // preparation.
  if (keyword_is(leading_keyword(sql), "VACUUM")) {
    return fail(ErrorKind::ContractViolation, "{}", statement_refusal::kVacuum);
  }
  return {};
}

namespace {

// The keyword at or after `at`, past white space, comments, byte-order marks and (before the first
// keyword only) semicolons, as written; empty when none follows. `at` moves past it.
std::string_view scan_leading_keyword(std::string_view sql, std::size_t& at, bool first) {
  const std::size_t n = sql.size();
  while (at < n) {
    const auto c = static_cast<unsigned char>(sql[at]);
    if (is_space_start(c)) {
      ++at;
      while (at < n && (is_space_start(static_cast<unsigned char>(sql[at])) || sql[at] == '\v')) {
        ++at;
      }
    } else if (c == '-' && at + 1 < n && sql[at + 1] == '-') {
      // The newline itself is left for the next pass, which skips it as white space. A comment
      // with no newline runs to the end, and no keyword is found.
      const std::size_t end = sql.find('\n', at + 2);
      at = end == std::string_view::npos ? n : end;
    } else if (c == '/' && at + 1 < n && sql[at + 1] == '*') {
      const std::size_t close = sql.find("*/", at + 2);
      at = close == std::string_view::npos ? n : close + 2;
    } else if (c == 0xEF && n - at >= 3 && static_cast<unsigned char>(sql[at + 1]) == 0xBB &&
               static_cast<unsigned char>(sql[at + 2]) == 0xBF) {
      // The mark must be skipped before the word is read: its bytes are above 0x80 and would
      // otherwise be taken as part of the keyword.
      at += 3;
    } else if (c == ';' && first) {
      // After the first keyword a semicolon ends the scan, so in "ROLLBACK; TO" the second word is
      // not read as part of the ROLLBACK.
      ++at;
    } else {
      break;
    }
  }
  const std::size_t start = at;
  while (at < n && is_keyword_byte(static_cast<unsigned char>(sql[at]))) ++at;
  // The view points into `sql` and is only good while that text lives.
  return sql.substr(start, at - start);
}

char keyword_upper_byte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::vector<std::string> leading_keywords(std::string_view sql, std::size_t count) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (words.size() < count) {
    const std::string_view found = scan_leading_keyword(sql, at, words.empty());
    if (found.empty()) break;
    std::string word(found);
    for (char& c : word) c = keyword_upper_byte(c);
    words.push_back(std::move(word));
  }
  return words;
}

std::string_view leading_keyword(std::string_view sql) {
  std::size_t at = 0;
  return scan_leading_keyword(sql, at, true);
}

// Only `word` is folded, so `upper` must already be upper case. Lengths must agree as well: "ENDS"
// is not END.
bool keyword_is(std::string_view word, std::string_view upper) {
  return std::ranges::equal(word, upper, [](char c, char u) { return keyword_upper_byte(c) == u; });
}

bool preparation_leaves_no_trace(std::string_view sql) {
  static constexpr std::string_view kKeywords[] = {"SELECT", "WITH",   "VALUES", "INSERT",
                                                    "UPDATE", "DELETE", "REPLACE"};
  const std::string_view first = leading_keyword(sql);
  return std::ranges::any_of(kKeywords, [&](std::string_view k) { return keyword_is(first, k); });
}

Status SqliteConnection::set_authorizer(SqliteAuthorizerCallback callback) {
  QM_TRY_STATUS(check_owner_and_open());
  // Only the stored callback changes; authorize_unguarded reads it at each action. An empty
  // callback leaves just the built-in rules.
  authorizer_state_->extra_authorizer = std::move(callback);
  return {};
}

}  // namespace quillmere
