// What the SQL exports do between decoding the host's arguments and encoding their results: the
// host's statement lists and bindings turned into the engine's values, and the change summary of
// one mutation. Stateless; any thread but a connection's own owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "owner_connection.hpp"
#include "runtime_records.hpp"
#include "sql.hpp"
#include "statement_batch.hpp"

namespace quillmere {

// The largest statement-call count whose 40-byte records fit a signed 64-bit byte size.
inline constexpr std::uint64_t kMaxStatementCalls = 230'584'300'921'369'395;

// The host's bindings: length 0 is no bindings (empty positional, the pointer unread); otherwise
// a "BRB1" blob, whose decoder's refusals come back as they are. The range is first judged by
// `check_host_slice` under `label` ("{label} data is null for a nonempty slice", ...).
Result<SqliteBindings> read_bindings(const std::uint8_t* data, std::uint64_t length,
                                     std::string_view label = "bindings");

// The host's statement list, in array order. Count 0 is the empty list whatever the pointer.
// Refusals (ContractViolation unless the bindings decoder says otherwise), the first failing
// record ending the decoding: "statement-call data is null for a nonempty sequence",
// "statement-call sequence exceeds the platform range", "statement-call sequence is too large",
// and for record i "statement call {i} has the wrong structure size", "... has an unsupported ABI
// version", "statement call {i} SQL is not UTF-8" (and its null-slice twin), "statement call {i}
// bindings data is null for a nonempty slice".
Result<std::vector<StatementCall>> read_statement_calls(const StatementCallV1* calls,
                                                        std::uint64_t count);
// The same list judged alike, with the same refusals, but kept as the host encoded it: every
// call's SQL and bindings copied into one batch, decoded only where each call runs.
Result<StatementBatch> read_statement_batch(const StatementCallV1* calls, std::uint64_t count);

// One statement with its change summary.
struct MutationOutcome {
  SqliteRows rows;
  std::int64_t changes = 0;
  // Whether any of its steps captured a local commit.
  bool committed = false;
  // Present only when the statement changed rows and the connection keeps a row ID.
  std::optional<std::int64_t> last_insert_rowid;
};

// Runs the statement as one job on the connection owner, which reads SQLite's change counts
// before and after it and the row ID it inserted; the caller keeps other calls on the connection
// out meanwhile. Changes are 0 when total_changes() did not move, so a statement that changed
// nothing does not report an earlier one's count.
Result<MutationOutcome> execute_mutation(const SqliteSessionRuntime& connection,
                                         std::string_view sql, const SqliteBindings& bindings);

// The same, run only when the statement's read-only flag is clear, in the same one job; nothing
// runs (and the answer is empty) when it is set. The job borrows `sql` and `bindings` for the call.
Result<std::optional<MutationOutcome>> execute_mutation_unless_readonly(
    const SqliteSessionRuntime& connection, std::string_view sql, const SqliteBindings& bindings);

// A mutation inside an application transaction: whether SQLite was inside one (nothing ran when
// it was not), the mutation when its read-only flag was clear, and whether SQLite is still inside
// the transaction after it.
struct TransactionMutationOutcome {
  bool inside_before = false;
  std::optional<MutationOutcome> ran;
  bool inside_after = false;
};

// `execute_mutation_unless_readonly` with the transaction state read before and after the
// statement, all in the same one job, which borrows `sql` and `bindings` for the call.
Result<TransactionMutationOutcome> execute_mutation_in_transaction(
    const SqliteSessionRuntime& connection, std::string_view sql, const SqliteBindings& bindings);

}  // namespace quillmere
