#include "application_sdk/statement_classification.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "application_sdk/sql_text.hpp"

namespace quillmere::application_sdk {

// Entries are compared exactly with a lowered name, so they must be in lower case. The array
// length is repeated in the header and must change with the list.
const std::string_view kReadOnlyPragmasWithValue[10] = {
    "index_info",      "index_list",        "table_info",       "table_list",
    "index_xinfo",     "quick_check",       "table_xinfo",      "integrity_check",
    "foreign_key_list", "foreign_key_check",
};

const std::string_view kReadOnlyPragmasBare[71] = {
    "stats",
    "threads",
    "encoding",
    "fullfsync", "mmap_size", "page_size",
    "cache_size", "index_info", "index_list", "page_count", "query_only", "table_info",
    "table_list", "temp_store", "vdbe_debug", "vdbe_trace",
    "auto_vacuum", "cache_spill", "index_xinfo", "module_list", "pragma_list", "quick_check",
    "synchronous", "table_xinfo",
    "busy_timeout", "data_version", "foreign_keys", "journal_mode", "locking_mode",
    "parser_trace", "user_version", "vdbe_listing",
    "count_changes", "database_list", "function_list", "secure_delete",
    "analysis_limit", "application_id", "collation_list", "freelist_count", "max_page_count",
    "schema_version", "trusted_schema",
    "automatic_index", "cell_size_check", "compile_options", "hard_heap_limit", "integrity_check",
    "lock_proxy_file", "soft_heap_limit", "vdbe_addoptrace", "writable_schema",
    "foreign_key_list", "read_uncommitted",
    "foreign_key_check", "full_column_names",
    "default_cache_size", "defer_foreign_keys", "journal_size_limit", "legacy_alter_table",
    "legacy_file_format", "recursive_triggers", "short_column_names", "wal_autocheckpoint",
    "case_sensitive_like",
    "checkpoint_fullfsync", "data_store_directory", "temp_store_directory",
    "empty_result_callbacks",
    "ignore_check_constraints",
    "reverse_unordered_selects",
};

namespace {

// Lower case is required, because `LeadingWord::is` lowers only the statement's word.
constexpr std::array<std::string_view, 6> kTransactionControl = {
    "begin", "commit", "end", "release", "rollback", "savepoint"};

constexpr std::array<std::string_view, 5> kSchemaOrMaintenance = {"create", "drop", "alter",
                                                                  "reindex", "analyze"};

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::ranges::find(names, name) != std::end(names);
}

}  // namespace

bool is_schema_or_maintenance(const LeadingWord& word) {
  return std::ranges::any_of(kSchemaOrMaintenance,
                             [&](std::string_view keyword) { return word.is(keyword); });
}

bool is_query_by_rule(std::string_view sql, bool special, bool readonly) {
  const LeadingWord word(sql);
  // These refusals come before the flag: "DROP TABLE IF EXISTS t" is no query even when `readonly`
  // is true. "EXPLAIN DROP TABLE t" gets past the word rule, because its first word is EXPLAIN,
  // and without special intent it is a query whatever the flag says.
  if (special || is_schema_or_maintenance(word)) return false;
  return word.explain() || readonly;
}

SdkResult<void> reject_transaction_control(std::string_view sql) {
  return reject_transaction_control(LeadingWord(sql));
}

SdkResult<void> reject_transaction_control(const LeadingWord& word) {
  // Whole first words are compared after empty statements are skipped, so "; commit" is refused
  // while "EXPLAIN COMMIT" goes through.
  if (std::ranges::none_of(kTransactionControl,
                           [&](std::string_view control) { return word.is(control); })) {
    return {};
  }
  return std::unexpected(sdk_error("query and execute do not accept transaction-control SQL",
                                   code::kTransactionControlSql, remedy::kUseTransaction,
                                   ErrorCategory::ChangeRequired));
}

// The result has two layers: an error means the caller must give up, while an empty optional means
// there is no observation and the classification goes on without one.
SdkResult<std::optional<integrator::PragmaProbe>> observe_pragma(integrator::SqlOwner& owner,
                                                                std::string_view sql) {
  if (first_keyword(sql) != "pragma" || after_explain(sql)) return std::nullopt;
  auto probe = owner.statement_pragma_raw(sql);
  if (probe) return std::move(*probe);
  const integrator::Error& error = probe.error();
  // Busy and locked translate to database_busy; any other SQLite refusal (a syntax error, say)
  // leaves the text rules to decide.
  if (error.status == integrator::kSqliteStatus && error.detail[0] != 5 && error.detail[0] != 6) {
    return std::nullopt;
  }
  return translated(std::move(probe));
}

bool special_mutating_intent(std::string_view sql,
                             const std::optional<integrator::PragmaProbe>& probe) {
  // EXPLAIN is ruled out first, so "EXPLAIN ATTACH ..." has no special intent.
  if (after_explain(sql)) return false;
  const std::string keyword = first_keyword(sql);
  if (keyword == "attach" || keyword == "detach") return true;
  if (keyword != "pragma") return false;
  if (!probe || probe->name.empty()) return true;
  const std::string name = lower_ascii(probe->name);
  return probe->has_value ? !listed(kReadOnlyPragmasWithValue, name)
                          : !listed(kReadOnlyPragmasBare, name);
}

SdkResult<StatementInfo> statement_info(integrator::SqlOwner& owner, std::string_view sql) {
  if (auto refused = reject_transaction_control(sql); !refused) {
    return std::unexpected(std::move(refused).error());
  }
  auto info = owner.statement_info_raw(sql);
  if (!info) return translated(std::move(info));
  auto probe = observe_pragma(owner, sql);
  if (!probe) return std::unexpected(std::move(probe).error());
  const bool special = special_mutating_intent(sql, *probe);
  return StatementInfo{is_query_by_rule(sql, special, info->readonly), info->parameter_count};
}

SdkResult<bool> statement_is_query(integrator::SqlOwner& owner, std::string_view sql) {
  if (auto refused = reject_transaction_control(sql); !refused) {
    return std::unexpected(std::move(refused).error());
  }
  auto probe = observe_pragma(owner, sql);
  if (!probe) return std::unexpected(std::move(probe).error());
  // Settled by the text and the probe alone, before the owner is asked for the flag, so a failure
  // of `statement_readonly_raw` cannot come up for such a statement.
  if (special_mutating_intent(sql, *probe) || is_schema_or_maintenance(LeadingWord(sql))) {
    return false;
  }
  auto readonly = owner.statement_readonly_raw(sql);
  if (!readonly) return translated(std::move(readonly));
  // `special` is false here because the branch above has already returned for every statement
  // where it is true.
  return is_query_by_rule(sql, false, *readonly);
}

SdkResult<StatementMetadata> statement_metadata(integrator::SqlOwner& owner, std::string_view sql) {
  if (auto refused = reject_transaction_control(sql); !refused) {
    return std::unexpected(std::move(refused).error());
  }
  auto metadata = owner.statement_metadata_raw(sql);
  if (!metadata) return translated(std::move(metadata));
  auto probe = observe_pragma(owner, sql);
  if (!probe) return std::unexpected(std::move(probe).error());
  const bool special = special_mutating_intent(sql, *probe);
  const bool is_query = is_query_by_rule(sql, special, metadata->info.readonly);
  StatementMetadata result{metadata->info.parameter_count, is_query, {}};
  // A write can have result columns too, such as an INSERT with RETURNING; those are dropped and
  // `rows` stays empty.
  if (is_query) result.rows.columns = std::move(metadata->rows.columns);
  return result;
}

SdkResult<StatementAdmission> statement_admission(integrator::SqlOwner& owner,
                                                 std::string_view sql) {
  if (auto refused = reject_transaction_control(sql); !refused) {
    return std::unexpected(std::move(refused).error());
  }
  auto probe = observe_pragma(owner, sql);
  if (!probe) return std::unexpected(std::move(probe).error());
  if (special_mutating_intent(sql, *probe)) {
    // Admitted only when execute could run it: what the profile refuses to prepare (ATTACH, a
    // PRAGMA the library owns, a second statement) is refused here as execute refuses it.
    auto prepared = owner.statement_info_raw(sql);
    // Only the refusal matters here; what a successful preparation reports is discarded.
    if (!prepared) return translated(std::move(prepared));
    return SpecialMutatingIntent{};
  }
  // This repeats the transaction check and the probe, so that an ordinary statement is classified
  // by `statement_info` and gets the same answer from both calls.
  auto info = statement_info(owner, sql);
  if (!info) return std::unexpected(std::move(info).error());
  return *info;
}

}  // namespace quillmere::application_sdk
