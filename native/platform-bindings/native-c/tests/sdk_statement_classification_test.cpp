#include "application_sdk/statement_classification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere::application_sdk::sdk_statement_classification_test {
namespace {

using integrator::Error;
using integrator::Expected;
using integrator::PragmaProbe;

// An owner that answers from a script and records which of its operations ran, in order.
class ScriptedOwner : public integrator::SqlOwner {
 public:
  std::vector<std::string> calls;
  // The defaults describe a statement that is not read-only, takes no parameters and returns no
  // columns, so a case with an empty script gets that.
  bool readonly = false;
  std::uint32_t parameters = 0;
  std::vector<std::string> columns;
  // Refuses the preparation of statement_readonly, statement_info and statement_metadata.
  std::optional<Error> prepare_failure;
  Expected<std::optional<PragmaProbe>> pragma = std::optional<PragmaProbe>{};

  // The operations that would run SQL or touch the connection itself fail the test when called,
  // since classification is expected to need just the four statement_ calls below.
  integrator::Checked initialize_busy_timeout_raw(std::uint64_t) override {
    return unexpected_call("busy_timeout");
  }
  Expected<bool> in_transaction_raw() override { return unexpected_call("in_transaction"); }
  Expected<integrator::SqliteRows> execute_raw(std::string_view,
                                               const integrator::Bindings&) override {
    return unexpected_call("execute");
  }
  Expected<integrator::MutationOutcome> execute_mutation_raw(
      std::string_view, const integrator::Bindings&) override {
    return unexpected_call("execute_mutation");
  }
  Expected<bool> statement_readonly_raw(std::string_view) override {
    // Logged before the failure is looked at, so a refused preparation still appears in the
    // expected calls.
    calls.push_back("readonly");
    if (prepare_failure) return std::unexpected(*prepare_failure);
    return readonly;
  }
  Expected<integrator::StatementInfo> statement_info_raw(std::string_view) override {
    calls.push_back("info");
    if (prepare_failure) return std::unexpected(*prepare_failure);
    return integrator::StatementInfo{parameters, readonly};
  }
  Expected<std::optional<PragmaProbe>> statement_pragma_raw(std::string_view) override {
    calls.push_back("pragma");
    return pragma;
  }
  Expected<integrator::StatementMetadata> statement_metadata_raw(std::string_view) override {
    calls.push_back("metadata");
    if (prepare_failure) return std::unexpected(*prepare_failure);
    integrator::SqliteRows rows;
    rows.columns = columns;
    return integrator::StatementMetadata{{parameters, readonly}, std::move(rows)};
  }

 private:
  // Returns std::unexpected and not a full Expected, because it converts to the differing return
  // types of the overrides above.
  std::unexpected<Error> unexpected_call(const char* name) {
    ADD_FAILURE() << "classification must not call " << name;
    return std::unexpected(Error{"unexpected", 1, {0, 0}});
  }
};

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// Each operation's answer as one short text, so that a table can hold it.
std::string kind_of(ScriptedOwner& owner, std::string_view sql) {
  const auto result = statement_is_query(owner, sql);
  if (!result) return std::string(result.error().code);
  return *result ? "query" : "mutation";
}
std::string info_of(ScriptedOwner& owner, std::string_view sql) {
  const auto result = statement_info(owner, sql);
  if (!result) return std::string(result.error().code);
  return (result->is_query ? "query " : "mutation ") + std::to_string(result->parameter_count);
}
std::string metadata_of(ScriptedOwner& owner, std::string_view sql) {
  const auto result = statement_metadata(owner, sql);
  if (!result) return std::string(result.error().code);
  // Metadata must bring no rows, whatever the statement; the columns go into the text, so two of
  // them read "query 2 [addr,opcode]" and none reads "[]".
  EXPECT_TRUE(result->rows.rows.empty());
  return (result->is_query ? "query " : "mutation ") + std::to_string(result->parameter_count) +
         " [" + joined(result->rows.columns, ",") + "]";
}
std::string admission_of(ScriptedOwner& owner, std::string_view sql) {
  const auto result = statement_admission(owner, sql);
  if (!result) return std::string(result.error().code);
  if (std::holds_alternative<SpecialMutatingIntent>(*result)) return "special";
  const auto& info = std::get<StatementInfo>(*result);
  return (info.is_query ? "query " : "mutation ") + std::to_string(info.parameter_count);
}

// An empty calls text means that the operation answered from the SQL alone.
struct Answer {
  std::string outcome;
  std::string calls;  // the owner's operations in order, space-separated
};

struct Case {
  std::string sql;
  std::function<void(ScriptedOwner&)> script;
  Answer kind, admission, info, metadata;
};

// The pair holds SQLite's primary and extended result codes. The low byte of an extended code is
// the primary one: 262 is 256 + 6 and 2067 is 8 * 256 + 19.
Error sqlite_failure(std::uint32_t primary, std::uint32_t extended, std::string message) {
  return Error{std::move(message), 20, {primary, extended}};
}
Error one_statement_refusal(std::string message) { return Error{std::move(message), 18, {0, 0}}; }

auto probe(std::string name, bool has_value, bool readonly = true) {
  return [=](ScriptedOwner& owner) {
    owner.pragma = std::optional<PragmaProbe>{PragmaProbe{name, has_value}};
    owner.readonly = readonly;
  };
}

TEST(StatementClassification, EachOperationAnswersWithItsCallsInOrder) {
  // Transaction control is refused from the text alone, so the owner must not be called by any of
  // the four operations.
  const Answer control{"transaction_control_sql", ""};
  const auto refused = [](std::string message) {
    return [message](ScriptedOwner& owner) {
      owner.prepare_failure = one_statement_refusal(message);
    };
  };
  const Case cases[] = {
      {"BEGIN", {}, control, control, control, control},
      {"COMMIT", {}, control, control, control, control},
      {"END TRANSACTION", {}, control, control, control, control},
      {"RELEASE s", {}, control, control, control, control},
      {"ROLLBACK TO s", {}, control, control, control, control},
      {"SAVEPOINT s", {}, control, control, control, control},
      {"/* c */ ;; -- d\n begin immediate", {}, control, control, control, control},
      {"EXPLAIN DELETE FROM t",
       [](ScriptedOwner& owner) {
         // The read-only flag stays false here, and the EXPLAIN prefix alone makes this a query.
         // Kind asks for the flag all the same.
         owner.parameters = 2;
         owner.columns = {"addr", "opcode"};
       },
       {"query", "readonly"}, {"query 2", "info"}, {"query 2", "info"},
       {"query 2 [addr,opcode]", "metadata"}},
      // The admission of a special mutating intent prepares it as execute would.
      {"ATTACH 'x.db' AS x", [](ScriptedOwner& owner) { owner.readonly = true; },
       {"mutation", ""}, {"special", "info"}, {"mutation 0", "info"},
       {"mutation 0 []", "metadata"}},
      {"detach x", [](ScriptedOwner& owner) { owner.readonly = true; }, {"mutation", ""},
       {"special", "info"}, {"mutation 0", "info"}, {"mutation 0 []", "metadata"}},
      {"ATTACH 'x.db' AS x",
       [](ScriptedOwner& owner) {
         // Kind answers "mutation" from the first word without a call and so does not see this
         // refusal; the three operations that prepare the statement report it.
         owner.prepare_failure = Error{"ATTACH is outside the single-main-database profile", 18,
                                       {0, 0}};
       },
       {"mutation", ""}, {"statement_not_accepted", "info"}, {"statement_not_accepted", "info"},
       {"statement_not_accepted", "metadata"}},
      {"PRAGMA user_version",
       [](ScriptedOwner& owner) {
         probe("user_version", false)(owner);
         owner.columns = {"user_version"};
       },
       {"query", "pragma readonly"}, {"query 0", "pragma info pragma"},
       {"query 0", "info pragma"}, {"query 0 [user_version]", "metadata pragma"}},
      {"PRAGMA user_version = 3", probe("user_version", true, false), {"mutation", "pragma"},
       {"special", "pragma info"}, {"mutation 0", "info pragma"},
       {"mutation 0 []", "metadata pragma"}},
      {"PRAGMA user_version", probe("user_version", false, false),
       {"mutation", "pragma readonly"}, {"mutation 0", "pragma info pragma"},
       {"mutation 0", "info pragma"}, {"mutation 0 []", "metadata pragma"}},
      {"PRAGMA table_info(t)", probe("table_info", true), {"query", "pragma readonly"},
       {"query 0", "pragma info pragma"}, {"query 0", "info pragma"},
       {"query 0 []", "metadata pragma"}},
      {"PRAGMA TABLE_INFO(t)", probe("TABLE_INFO", true), {"query", "pragma readonly"},
       {"query 0", "pragma info pragma"}, {"query 0", "info pragma"},
       {"query 0 []", "metadata pragma"}},
      {"PRAGMA journal_mode", probe("journal_mode", false), {"query", "pragma readonly"},
       {"query 0", "pragma info pragma"}, {"query 0", "info pragma"},
       {"query 0 []", "metadata pragma"}},
      {"PRAGMA journal_mode = WAL", probe("journal_mode", true), {"mutation", "pragma"},
       {"special", "pragma info"}, {"mutation 0", "info pragma"},
       {"mutation 0 []", "metadata pragma"}},
      {"PRAGMA wal_checkpoint", probe("wal_checkpoint", false), {"mutation", "pragma"},
       {"special", "pragma info"}, {"mutation 0", "info pragma"},
       {"mutation 0 []", "metadata pragma"}},
      {"PRAGMA optimize", probe("optimize", false), {"mutation", "pragma"},
       {"special", "pragma info"}, {"mutation 0", "info pragma"},
       {"mutation 0 []", "metadata pragma"}},
      {"PRAGMA x", probe("", false), {"mutation", "pragma"}, {"special", "pragma info"},
       {"mutation 0", "info pragma"}, {"mutation 0 []", "metadata pragma"}},
      {"pragma user_version",
       [](ScriptedOwner& owner) {
         owner.pragma = std::optional<PragmaProbe>{};  // SQLite saw no PRAGMA
         // The flag alone does not make it a query: without a probe the statement counts as
         // special, even though the owner calls it read-only.
         owner.readonly = true;
       },
       {"mutation", "pragma"}, {"special", "pragma info"}, {"mutation 0", "info pragma"},
       {"mutation 0 []", "metadata pragma"}},
      {"PRAGMA (",
       [](ScriptedOwner& owner) {
         // The same syntax error meets both the probe and the preparation. A probe failing this
         // way is not reported by kind, which answers "mutation"; admission goes on to prepare the
         // statement and gets its error from there.
         const Error syntax = sqlite_failure(1, 1, "near \"(\": syntax error");
         owner.pragma = std::unexpected(syntax);
         owner.prepare_failure = syntax;
       },
       {"mutation", "pragma"}, {"sqlite_error", "pragma info"}, {"sqlite_error", "info"},
       {"sqlite_error", "metadata"}},
      {"PRAGMA user_version",
       [](ScriptedOwner& owner) {
         // A lock is handled differently from a syntax error: kind and admission stop at the
         // failed probe and report it. The preparation succeeds here, so info and metadata reach
         // the probe as their second call and fail there.
         owner.pragma = std::unexpected(sqlite_failure(5, 5, "database is locked"));
         owner.readonly = true;
       },
       {"database_busy", "pragma"}, {"database_busy", "pragma"},
       {"database_busy", "info pragma"}, {"database_busy", "metadata pragma"}},
      {"PRAGMA user_version",
       [](ScriptedOwner& owner) {
         owner.pragma = std::unexpected(sqlite_failure(6, 262, "database table is locked"));
       },
       {"database_busy", "pragma"}, {"database_busy", "pragma"},
       {"database_busy", "info pragma"}, {"database_busy", "metadata pragma"}},
      {"PRAGMA user_version",
       [](ScriptedOwner& owner) {
         // The numbers are those of one_statement_refusal, yet the expected code is invalid_state;
         // the message and the failing call are what differ.
         owner.pragma = std::unexpected(Error{"connection handle is closed", 18, {0, 0}});
       },
       {"invalid_state", "pragma"}, {"invalid_state", "pragma"},
       {"invalid_state", "info pragma"}, {"invalid_state", "metadata pragma"}},
      {"EXPLAIN PRAGMA user_version = 3", [](ScriptedOwner& owner) { owner.readonly = false; },
       {"query", "readonly"}, {"query 0", "info"}, {"query 0", "info"},
       {"query 0 []", "metadata"}},
      {"INSERT INTO t VALUES (?) RETURNING a",
       [](ScriptedOwner& owner) {
         owner.parameters = 1;
         // RETURNING gives the statement a column, but it stays a mutation and its metadata lists
         // none.
         owner.columns = {"a"};
       },
       {"mutation", "readonly"}, {"mutation 1", "info"}, {"mutation 1", "info"},
       {"mutation 1 []", "metadata"}},
      {"SELECT a, b FROM t WHERE c = :c",
       [](ScriptedOwner& owner) {
         owner.readonly = true;
         owner.parameters = 1;
         owner.columns = {"a", "b"};
       },
       {"query", "readonly"}, {"query 1", "info"}, {"query 1", "info"},
       {"query 1 [a,b]", "metadata"}},
      {"UPDATE t SET a = 1", {}, {"mutation", "readonly"}, {"mutation 0", "info"},
       {"mutation 0", "info"}, {"mutation 0 []", "metadata"}},
      {"UPDATE t SET a = a",
       [](ScriptedOwner& owner) {
         owner.prepare_failure = sqlite_failure(5, 5, "database is locked");
       },
       {"database_busy", "readonly"}, {"database_busy", "info"}, {"database_busy", "info"},
       {"database_busy", "metadata"}},
      // SQL no call accepts: not a state to finish, whatever the operation.
      {"", refused("execute requires exactly one SQL statement"),
       {"statement_not_accepted", "readonly"}, {"statement_not_accepted", "info"},
       {"statement_not_accepted", "info"}, {"statement_not_accepted", "metadata"}},
      {"/* only a comment */", refused("execute requires exactly one SQL statement"),
       {"statement_not_accepted", "readonly"}, {"statement_not_accepted", "info"},
       {"statement_not_accepted", "info"}, {"statement_not_accepted", "metadata"}},
      {"SELECT 1; SELECT 2", refused("execute accepts exactly one SQL statement"),
       {"statement_not_accepted", "readonly"}, {"statement_not_accepted", "info"},
       {"statement_not_accepted", "info"}, {"statement_not_accepted", "metadata"}},
      {"ATTACH 'x.db' AS y; SELECT 1", refused("execute accepts exactly one SQL statement"),
       {"mutation", ""}, {"statement_not_accepted", "info"}, {"statement_not_accepted", "info"},
       {"statement_not_accepted", "metadata"}},
      // Schema and maintenance statements are mutations whatever the read-only flag, which
      // depends on the schema they meet; kind does not ask for it.
      {"DROP TRIGGER IF EXISTS tr", [](ScriptedOwner& owner) { owner.readonly = true; },
       {"mutation", ""}, {"mutation 0", "info"}, {"mutation 0", "info"},
       {"mutation 0 []", "metadata"}},
      {"/* again */ create trigger if not exists tr after insert on t begin select 1; end",
       [](ScriptedOwner& owner) { owner.readonly = true; }, {"mutation", ""},
       {"mutation 0", "info"}, {"mutation 0", "info"}, {"mutation 0 []", "metadata"}},
      {"REINDEX", [](ScriptedOwner& owner) { owner.readonly = true; }, {"mutation", ""},
       {"mutation 0", "info"}, {"mutation 0", "info"}, {"mutation 0 []", "metadata"}},
      {"ANALYZE", {}, {"mutation", ""}, {"mutation 0", "info"}, {"mutation 0", "info"},
       {"mutation 0 []", "metadata"}},
      {"ALTER TABLE t ADD COLUMN c", {}, {"mutation", ""}, {"mutation 0", "info"},
       {"mutation 0", "info"}, {"mutation 0 []", "metadata"}},
      {"DROP TABLE t",
       [](ScriptedOwner& owner) {
         // Kind takes DROP for a mutation by its first word and does not learn that the table is
         // missing.
         owner.prepare_failure = sqlite_failure(1, 1, "no such table: t");
       },
       {"mutation", ""}, {"sqlite_error", "info"}, {"sqlite_error", "info"},
       {"sqlite_error", "metadata"}},
      {"EXPLAIN DROP TRIGGER IF EXISTS tr", {}, {"query", "readonly"}, {"query 0", "info"},
       {"query 0", "info"}, {"query 0 []", "metadata"}},
      {"CREATED", [](ScriptedOwner& owner) { owner.readonly = true; }, {"query", "readonly"},
       {"query 0", "info"}, {"query 0", "info"}, {"query 0 []", "metadata"}},
  };
  // Must keep the same order as the answers array below, because both are read with the same
  // index.
  const std::pair<const char*, std::function<std::string(ScriptedOwner&, std::string_view)>>
      operations[] = {
          {"kind", kind_of}, {"admission", admission_of}, {"info", info_of},
          {"metadata", metadata_of}};
  for (const Case& test : cases) {
    const Answer* answers[] = {&test.kind, &test.admission, &test.info, &test.metadata};
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      SCOPED_TRACE(test.sql + " / " + operations[i].first);
      // A fresh owner for each operation, or the calls of one would be logged in front of the next
      // one's.
      ScriptedOwner owner;
      // Cases with {} hold an empty std::function, and calling that would throw
      // std::bad_function_call.
      if (test.script) test.script(owner);
      EXPECT_EQ(operations[i].second(owner, test.sql), answers[i]->outcome);
      EXPECT_EQ(joined(owner.calls, " "), answers[i]->calls);
    }
  }
}

TEST(StatementClassification, FailuresKeepTheRuntimeMessageAndTheirTexts) {
  ScriptedOwner owner;
  owner.prepare_failure = sqlite_failure(19, 2067, "UNIQUE constraint failed: t.a");
  const auto info = statement_info(owner, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "UNIQUE constraint failed: t.a");
  // The primary code 19 gives its own error code here, while the primary code 1 in the table gave
  // the general sqlite_error.
  EXPECT_EQ(info.error().code, "sqlite_constraint");

  // prepare_failure is still set from above. Kind meets the failed probe first, so the result is
  // the lock and not the constraint.
  owner.pragma = std::unexpected(sqlite_failure(5, 5, "database is locked"));
  const auto busy = statement_is_query(owner, "PRAGMA user_version");
  ASSERT_FALSE(busy.has_value());
  // Compares the whole error: message, code, advice and category, so a change to the advice text
  // fails here as well.
  EXPECT_EQ(busy.error(), (QuillmereError{"database is locked", "database_busy",
                                          "Retry after the competing transaction ends.",
                                          ErrorCategory::Transient}));

  const auto control = reject_transaction_control("commit");
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error(),
            (QuillmereError{"query and execute do not accept transaction-control SQL",
                            "transaction_control_sql",
                            "Begin with quillmere_database_transaction_begin_v1 or "
                            "quillmere_connection_transaction_begin_v1 and end with "
                            "quillmere_transaction_commit_v1 or quillmere_transaction_rollback_v1.",
                            ErrorCategory::ChangeRequired}));
  // A comment hides the keyword, and the first word counts only as a whole, so beginning is not
  // begin.
  EXPECT_TRUE(reject_transaction_control("").has_value());
  EXPECT_TRUE(reject_transaction_control("-- begin").has_value());
  EXPECT_TRUE(reject_transaction_control("beginning").has_value());
}

// The two read-only PRAGMA lists, written out by name length.
const std::vector<std::vector<std::string>> kWithValueByLength = {
    {"index_info", "index_list", "table_info", "table_list"},
    {"index_xinfo", "quick_check", "table_xinfo"},
    {"integrity_check"},
    {"foreign_key_list"},
    {"foreign_key_check"},
};
// The ten names of the list above appear here again, as they read with and without a value. A name
// found only here, such as user_version, is read-only in its bare form and a mutation once a value
// is given.
const std::vector<std::vector<std::string>> kBareByLength = {
    {"stats"},
    {"threads"},
    {"encoding"},
    {"fullfsync", "mmap_size", "page_size"},
    {"cache_size", "index_info", "index_list", "page_count", "query_only", "table_info",
     "table_list", "temp_store", "vdbe_debug", "vdbe_trace"},
    {"auto_vacuum", "cache_spill", "index_xinfo", "module_list", "pragma_list", "quick_check",
     "synchronous", "table_xinfo"},
    {"busy_timeout", "data_version", "foreign_keys", "journal_mode", "locking_mode",
     "parser_trace", "user_version", "vdbe_listing"},
    {"count_changes", "database_list", "function_list", "secure_delete"},
    {"analysis_limit", "application_id", "collation_list", "freelist_count", "max_page_count",
     "schema_version", "trusted_schema"},
    {"automatic_index", "cell_size_check", "compile_options", "hard_heap_limit",
     "integrity_check", "lock_proxy_file", "soft_heap_limit", "vdbe_addoptrace",
     "writable_schema"},
    {"foreign_key_list", "read_uncommitted"},
    {"foreign_key_check", "full_column_names"},
    {"default_cache_size", "defer_foreign_keys", "journal_size_limit", "legacy_alter_table",
     "legacy_file_format", "recursive_triggers", "short_column_names", "wal_autocheckpoint"},
    {"case_sensitive_like"},
    {"checkpoint_fullfsync", "data_store_directory", "temp_store_directory"},
    {"empty_result_callbacks"},
    {"ignore_check_constraints"},
    {"reverse_unordered_selects"},
};

std::set<std::string> flattened(const std::vector<std::vector<std::string>>& groups) {
  std::set<std::string> names;
  for (const auto& group : groups) {
    for (const std::string& name : group) {
      EXPECT_EQ(name.size(), group.front().size()) << name;
      // The set swallows a repeated name, which the size checks in the test then reveal.
      names.insert(name);
    }
  }
  return names;
}

TEST(StatementClassification, ReadOnlyPragmaListsHoldExactlyTheirNames) {
  const std::set<std::string> with_value = flattened(kWithValueByLength);
  const std::set<std::string> bare = flattened(kBareByLength);
  // Literal totals, so that a name added to or lost from the tables above is noticed even if the
  // tested list changed the same way.
  ASSERT_EQ(with_value.size(), 10u);
  ASSERT_EQ(bare.size(), 71u);
  EXPECT_EQ(std::set<std::string>(std::begin(kReadOnlyPragmasWithValue),
                                  std::end(kReadOnlyPragmasWithValue)),
            with_value);
  EXPECT_EQ(std::set<std::string>(std::begin(kReadOnlyPragmasBare), std::end(kReadOnlyPragmasBare)),
            bare);

  // Each name is read-only exactly in the forms its lists allow, in any letter case.
  std::set<std::string> every = bare;
  every.insert(with_value.begin(), with_value.end());
  // In neither list, so it must count as a special intent both bare and with a value.
  every.insert("wal_checkpoint");
  for (const std::string& name : every) {
    SCOPED_TRACE(name);
    std::string upper = name;
    std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
    for (const std::string& written : {name, upper}) {
      // True means mutating, hence the negation. For user_version the bare form gives false and "=
      // 1" gives true; for table_info both give false.
      EXPECT_EQ(special_mutating_intent("PRAGMA " + written, PragmaProbe{written, false}),
                !bare.contains(name));
      EXPECT_EQ(special_mutating_intent("PRAGMA " + written + " = 1", PragmaProbe{written, true}),
                !with_value.contains(name));
    }
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_statement_classification_test
