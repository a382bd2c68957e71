// The library's own calls that read a statement's read-only flag and run the statement only when
// the flag is the one asked for, in one trip to the connection's owner: what the application
// layer's query and execute would otherwise do with a statement-readonly export followed by an
// execute export. Not exported; the application layer reaches them through its table of runtime
// calls. Arguments, outputs and failures are those of the execute exports they stand beside, but
// for the bindings: the application layer builds them in memory, and they come as they are
// instead of encoded, judged as their decoding would judge them once the SQL text passed
// (`validate_binding_values`). One more output comes first: `ran` is 1 when the flag matched and
// the statement ran, 0 when nothing ran (every other output then stays zero). Failures of the flag
// are the statement-readonly export's. The mutation calls leave `rows` empty (token 0) when the
// statement yielded neither columns nor rows, where the export would hand out a buffer of that
// empty result.
#pragma once

#include <cstdint>

#include "quillmere_runtime.h"
#include "sql.hpp"

namespace quillmere::classified_sql {

// Runs the statement only when SQLite's read-only flag is set.
std::uint32_t session_query(std::uint64_t session, const std::uint8_t* sql, std::uint64_t sql_len,
                            const SqliteBindings& bindings, std::uint32_t* ran,
                            QuillmereRuntimeBufferV1* rows, QuillmereRuntimeErrorV1* error);
std::uint32_t connection_query(std::uint64_t connection, const std::uint8_t* sql,
                               std::uint64_t sql_len, const SqliteBindings& bindings,
                               std::uint32_t* ran, QuillmereRuntimeBufferV1* rows,
                               QuillmereRuntimeErrorV1* error);

// Runs the statement only when SQLite's read-only flag is clear.
std::uint32_t session_mutation(std::uint64_t session, const std::uint8_t* sql,
                               std::uint64_t sql_len, const SqliteBindings& bindings,
                               std::uint32_t* ran, QuillmereRuntimeBufferV1* rows,
                               std::uint64_t* changes, std::uint32_t* last_insert_present,
                               std::int64_t* last_insert_rowid, QuillmereRuntimeErrorV1* error);
std::uint32_t connection_mutation(std::uint64_t connection, const std::uint8_t* sql,
                                  std::uint64_t sql_len, const SqliteBindings& bindings,
                                  std::uint32_t* ran, QuillmereRuntimeBufferV1* rows,
                                  std::uint64_t* changes, std::uint32_t* last_insert_present,
                                  std::int64_t* last_insert_rowid, QuillmereRuntimeErrorV1* error);

// SQLite's transaction state around a statement of an application transaction, read in the
// statement's own trip: `inside_before` 0 when SQLite was already outside a transaction (nothing
// was classified or run, and every other output stays zero); `inside_after` 1 while SQLite is
// still inside once the statement ran or its flag refused it (also when that could not be read).
struct TransactionStates {
  std::uint32_t inside_before = 0;
  std::uint32_t inside_after = 0;
};

// The mutation calls above inside an application transaction, with `states` as they found them:
// one trip where asking the state, running and asking again took three calls.
std::uint32_t session_transaction_mutation(std::uint64_t session, const std::uint8_t* sql,
                                           std::uint64_t sql_len, const SqliteBindings& bindings,
                                           TransactionStates* states, std::uint32_t* ran,
                                           QuillmereRuntimeBufferV1* rows, std::uint64_t* changes,
                                           std::uint32_t* last_insert_present,
                                           std::int64_t* last_insert_rowid,
                                           QuillmereRuntimeErrorV1* error);
std::uint32_t connection_transaction_mutation(
    std::uint64_t connection, const std::uint8_t* sql, std::uint64_t sql_len,
    const SqliteBindings& bindings, TransactionStates* states, std::uint32_t* ran,
    QuillmereRuntimeBufferV1* rows, std::uint64_t* changes, std::uint32_t* last_insert_present,
    std::int64_t* last_insert_rowid, QuillmereRuntimeErrorV1* error);

}  // namespace quillmere::classified_sql
