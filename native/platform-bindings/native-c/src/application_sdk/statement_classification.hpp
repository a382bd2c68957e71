// Whether a statement reads or writes, decided from its text and from what SQLite says of it
// prepared but not run, on any owner of application SQL. `query` accepts only statements that
// read and `execute` only those that write; the inspection calls ask the same questions
// beforehand. Transaction control is refused here too: transactions belong to the SDK's own
// transaction operations. Callers hold their object's operation lock around each call; this
// module keeps no state and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "application_sdk/integrator/sql_owner.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/sql_text.hpp"

namespace quillmere::application_sdk {

struct StatementInfo {
  bool is_query = false;
  std::uint32_t parameter_count = 0;

  bool operator==(const StatementInfo&) const = default;
};

// The result column names when the statement is a query, none otherwise; never rows.
struct StatementMetadata {
  std::uint32_t parameter_count = 0;
  bool is_query = false;
  integrator::SqliteRows rows;

  bool operator==(const StatementMetadata&) const = default;
};

// A mutation by the text rules and the PRAGMA probe alone (ATTACH, DETACH, a PRAGMA outside the
// read-only lists), whatever SQLite would say of it.
struct SpecialMutatingIntent {
  bool operator==(const SpecialMutatingIntent&) const = default;
};
// Classified (is_query and parameter count as `statement_info` gives them) or special.
using StatementAdmission = std::variant<StatementInfo, SpecialMutatingIntent>;

// "query and execute do not accept transaction-control SQL" (`transaction_control_sql`) when the
// first keyword is begin, commit, end, release, rollback or savepoint. Asks nothing of the owner.
SdkResult<void> reject_transaction_control(std::string_view sql);
// The same for a text whose leading word the caller found already.
SdkResult<void> reject_transaction_control(const LeadingWord& word);

// The PRAGMA as SQLite reports it, asked only when the first keyword is "pragma" and the text does
// not begin with EXPLAIN. A busy or locked database fails (`database_busy`); any other SQLite
// failure gives no observation; other failures are translated.
SdkResult<std::optional<integrator::PragmaProbe>> observe_pragma(integrator::SqlOwner& owner,
                                                                std::string_view sql);

// True for ATTACH, DETACH and a PRAGMA that is not in the read-only list matching its form (with
// or without a value), or that SQLite did not report; false for EXPLAIN and everything else.
bool special_mutating_intent(std::string_view sql,
                             const std::optional<integrator::PragmaProbe>& probe);

// CREATE, DROP, ALTER, REINDEX and ANALYZE: statements that change the schema, its indexes or
// their statistics, and so mutations whatever SQLite's read-only flag says. That flag depends on
// the schema the statement is compiled against (IF EXISTS with nothing to drop, IF NOT EXISTS
// with the object there, REINDEX with nothing to rebuild), and SQLite compiles it anew when it
// runs after another connection changed the schema.
bool is_schema_or_maintenance(const LeadingWord& word);

// The query rule: no special mutating intent, no schema change, and the text begins with EXPLAIN
// or SQLite's read-only flag is set.
bool is_query_by_rule(std::string_view sql, bool special, bool readonly);

// The four operations, each beginning with the transaction-control check. Runtime failures are
// translated and keep the runtime's message. The admission of a statement with special mutating
// intent prepares it as execute would, so that it refuses what execute refuses.
SdkResult<StatementInfo> statement_info(integrator::SqlOwner& owner, std::string_view sql);
SdkResult<bool> statement_is_query(integrator::SqlOwner& owner, std::string_view sql);
SdkResult<StatementMetadata> statement_metadata(integrator::SqlOwner& owner, std::string_view sql);
SdkResult<StatementAdmission> statement_admission(integrator::SqlOwner& owner,
                                                 std::string_view sql);

// The PRAGMA names that stay read-only given with a value or argument, and given bare.
extern const std::string_view kReadOnlyPragmasWithValue[10];
extern const std::string_view kReadOnlyPragmasBare[71];

}  // namespace quillmere::application_sdk
