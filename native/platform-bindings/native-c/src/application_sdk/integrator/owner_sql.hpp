// The SQL calls a session's default connection and a secondary connection share: the same
// exports on a different token, with the same checks of what the runtime reports. The caller has
// checked that its token is open; waking the automatic-sync driver afterwards is the caller's.
// Stateless; the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/sql_owner.hpp"

namespace quillmere::application_sdk::integrator {

// The eleven calls of one kind of owner (their signatures are the same for both kinds).
struct OwnerSqlExports {
  decltype(RuntimeExports::session_transaction_state) transaction_state;
  decltype(RuntimeExports::session_execute) execute;
  decltype(RuntimeExports::session_execute_mutation) execute_mutation;
  decltype(RuntimeExports::session_statement_info) statement_info;
  decltype(RuntimeExports::session_statement_readonly) statement_readonly;
  decltype(RuntimeExports::session_statement_pragma) statement_pragma;
  decltype(RuntimeExports::session_statement_metadata) statement_metadata;
  decltype(RuntimeExports::session_initialize_busy_timeout) initialize_busy_timeout;
  decltype(RuntimeExports::session_query_if_readonly) query_if_readonly;
  decltype(RuntimeExports::session_mutation_unless_readonly) mutation_unless_readonly;
  decltype(RuntimeExports::session_transaction_mutation) transaction_mutation;
};
OwnerSqlExports session_sql_exports();
OwnerSqlExports connection_sql_exports();

Checked owner_initialize_busy_timeout(const OwnerSqlExports& exports, std::uint64_t token,
                                      std::uint64_t milliseconds);
Expected<bool> owner_in_transaction(const OwnerSqlExports& exports, std::uint64_t token);
// `bindings` is the encoded "BRB1" buffer.
Expected<SqliteRows> owner_execute(const OwnerSqlExports& exports, std::uint64_t token,
                                   std::string_view sql, std::span<const std::uint8_t> bindings);
Expected<MutationOutcome> owner_execute_mutation(const OwnerSqlExports& exports,
                                                 std::uint64_t token, std::string_view sql,
                                                 std::span<const std::uint8_t> bindings);
// The two above, run only when the statement's read-only flag is set (a query) or clear (a
// mutation), in one runtime call; empty when nothing ran. These library calls take the bindings
// unencoded (`Bindings::engine_values`).
Expected<std::optional<EncodedRows>> owner_query_if_readonly(
    const OwnerSqlExports& exports, std::uint64_t token, std::string_view sql,
    const quillmere::SqliteBindings& bindings);
Expected<std::optional<MutationOutcome>> owner_mutation_unless_readonly(
    const OwnerSqlExports& exports, std::uint64_t token, std::string_view sql,
    const quillmere::SqliteBindings& bindings);
// The mutation above inside an application transaction, with the transaction state read before
// and after it in the same runtime call. It takes its one export alone: a bulk load calls it once
// per row, and the whole table would be copied for each.
Expected<TransactionMutation> owner_transaction_mutation(
    decltype(OwnerSqlExports::transaction_mutation) transaction_mutation, std::uint64_t token,
    std::string_view sql, const quillmere::SqliteBindings& bindings);
Expected<StatementInfo> owner_statement_info(const OwnerSqlExports& exports, std::uint64_t token,
                                             std::string_view sql);
Expected<bool> owner_statement_readonly(const OwnerSqlExports& exports, std::uint64_t token,
                                        std::string_view sql);
Expected<std::optional<PragmaProbe>> owner_statement_pragma(const OwnerSqlExports& exports,
                                                            std::uint64_t token,
                                                            std::string_view sql);
Expected<StatementMetadata> owner_statement_metadata(const OwnerSqlExports& exports,
                                                     std::uint64_t token, std::string_view sql);

}  // namespace quillmere::application_sdk::integrator
