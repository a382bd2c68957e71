// The two SQL entry points of the application objects: `query` runs one read-only statement on
// SQLite or on the analytical engine and returns the whole result as `Rows`; `execute` runs one
// mutating statement and returns its change summary. Each refuses the other's statements and
// both refuse transaction control. Also here: the analytical library path as configured and as
// resolved at open, and the conversion of analytical values into SQL values.
//
// Callers hold their object's operation lock around each call; nothing here locks. An analytical
// runtime opened by a query belongs to that call alone and is closed before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "application_sdk/application_transactions.hpp"
#include "application_sdk/integrator/duckdb_runtime.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/integrator/sql_owner.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/rows.hpp"

namespace quillmere::application_sdk {

// The analytical library the loader searches for when neither the open options nor
// QUILLMERE_DUCKDB_LIBRARY name one.
#if defined(__APPLE__)
inline constexpr std::string_view kBuiltInAnalyticalLibrary = "libduckdb.dylib";
#else
inline constexpr std::string_view kBuiltInAnalyticalLibrary = "libduckdb.so";
#endif

// The address is the DuckDB release the README's run-time libraries section names.
inline constexpr std::string_view kAnalyticalEngineRemedy =
    "Download the platform DuckDB library from "
    "https://github.com/duckdb/duckdb/releases/tag/v1.4.4, set "
    "QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1 in QuillmereOpenOptionsV1.flags and set "
    "QuillmereOpenOptionsV1.analytical_engine to its path.";
// A library the options or the environment named that could not be loaded: no SQL is at fault.
inline constexpr std::string_view kNamedAnalyticalEngineRemedy =
    "Point QuillmereOpenOptionsV1.analytical_engine, with QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1 in "
    "its flags, or QUILLMERE_DUCKDB_LIBRARY at a DuckDB library this process can load.";

// The C interface's engine selector: 0 SQLite, 1 the analytical engine.
enum class QueryEngine : std::uint8_t { Sqlite = 0, Analytical = 1 };

// The analytical library named by the open options. A relative path of two or more components is
// pinned to the directory current when the database or snapshot opened; a bare file name is left
// to the loader's search, an absolute path kept as it is.
struct AnalyticalEnginePath {
  // Exactly as the options gave it; failures name the library by this text.
  std::string configured;
  // What the analytical engine is handed.
  std::string resolved;

  // Never fails: a path that cannot be made absolute (or not as UTF-8) stays as configured.
  explicit AnalyticalEnginePath(std::string configured);

  bool operator==(const AnalyticalEnginePath&) const = default;
};

struct QueryRequest {
  integrator::Bindings bindings;
  // From the object's connection options; more rows fail the query after the result arrived.
  std::uint64_t maximum_rows = 1'000'000;
  QueryEngine engine = QueryEngine::Sqlite;
  // The object's configured library, if any; must outlive the call.
  const AnalyticalEnginePath* analytical_path = nullptr;
};

// One read-only statement on `owner` (SQLite) or on an analytical runtime opened over `session`
// with 4 readers. With the analytical engine, a statement SQLite cannot prepare still reaches the
// engine. Runtime failures are translated; whatever is not a read-only query, whether SQLite or
// the analytical engine's gate refuses it, is `write_in_query`, and a text of more or less than
// one statement is refused as "query accepts exactly one SQL statement" (or "requires").
SdkResult<Rows> query(integrator::SqlOwner& owner, integrator::Session& session,
                      std::string_view sql, QueryRequest request);

// One mutating statement; the rows it returns are dropped. No row limit. A schema or maintenance
// statement (CREATE, DROP, ALTER, REINDEX, ANALYZE) runs whether or not it changes anything this
// time, answering 0 changes when it does not.
SdkResult<ExecuteResult> execute(integrator::SqlOwner& owner, std::string_view sql,
                                 const integrator::Bindings& bindings);

// `execute` inside an application transaction, in one trip to the owner that also reads SQLite's
// transaction state before and after the statement. Nothing when the text needs more than that
// trip (transaction control, EXPLAIN, PRAGMA, ATTACH, DETACH), whose refusals and probes come
// before any trip, or runs whatever its read-only flag (a schema or maintenance statement), which
// that trip cannot: the caller then asks the state and runs `execute` on its own.
std::optional<TransactionExecution> execute_in_transaction(integrator::SqlOwner& owner,
                                                           std::string_view sql,
                                                           const integrator::Bindings& bindings);

// An analytical result value as an SQL value; an integer outside the signed 64-bit range fails
// with "an analytical result value does not fit this SDK's integer type" (`invalid_state`).
SdkResult<integrator::SqlValue> analytical_value(integrator::DuckDbValue value);

}  // namespace quillmere::application_sdk
