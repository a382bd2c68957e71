// The exports on an explicit connection: execute, query, checkpoint, status, close and release.
// Each looks the handle up (the registry lock only for the search), holds the connection's entry
// lock across the SDK call and refuses a released, closed or transaction-holding connection where
// the call needs one. Close takes the database's entry lock beneath the connection's to count the
// connection off; release holds the connection registry around the entry lock.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/records.hpp"
#include "application_abi/sql_outputs.hpp"
#include "application_sdk/connection.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
namespace sdk = quillmere::application_sdk;

namespace {

// The noun handed to each ensure_ check in this file, so their refusals name the same kind of
// object.
constexpr std::string_view kConnection = "connection";

// Runs `call` on the open connection without an active transaction, under its entry lock.
template <typename Call>
abi::AbiStatus on_open_connection(std::uint64_t handle, Call&& call) {
  // The shared reference is declared before the lock guard and so is destroyed after it: the entry
  // outlives its own lock even when a release erases the handle during this call.
  auto shared = abi::lookup_connection(handle);
  if (!shared) return abi::failed(std::move(shared).error());
  auto entry = (*shared)->lock(abi::kConnectionLock);
  if (!entry) return abi::failed(std::move(entry).error());
  // Tested under the lock, because a release can slip in between the lookup and the lock. A
  // released connection is also closed, so this check must come first for the refusal to tell the
  // two apart.
  if (auto live = abi::ensure_not_released((*entry)->released, kConnection); !live) return live;
  if (auto open = abi::ensure_not_closed((*entry)->closed, kConnection); !open) return open;
  if (auto free = abi::ensure_no_transaction((*entry)->transaction, kConnection); !free) {
    return free;
  }
  // Runs with the entry lock still held, so whatever `call` writes to the caller's output is
  // finished before another call on this connection can start.
  return call(*(*entry)->connection);
}

// The shared path of both query exports. Arguments are parsed before the handle is looked up, so a
// bad engine or statement is reported even when the handle is unknown too, and no lock is held
// while parsing.
abi::AbiStatus connection_query_body(std::uint64_t connection, const std::uint8_t* sql,
                                     std::uint64_t sql_len, const QuillmereBindingsV1* bindings,
                                     std::uint32_t engine, std::uint64_t* rows) {
  auto request = abi::parse_query(rows, engine, sql, sql_len, bindings);
  if (!request) return abi::failed(std::move(request).error());
  // Capturing `request` and `rows` by reference is sound because the lambda runs before
  // on_open_connection returns; it must not be stored for later.
  return on_open_connection(connection, [&](sdk::Connection& object) -> abi::AbiStatus {
    auto result = object.query_with_engine(request->statement.sql, request->statement.bindings,
                                           request->engine);
    if (!result) return abi::failed(std::move(result).error());
    // The result moves into the rows registry and the caller gets only its handle. `*rows` is
    // assigned after registration succeeds, so a failure here never hands out a handle that was
    // not registered.
    auto handle = abi::register_rows(std::move(*result));
    if (!handle) return abi::failed(std::move(handle).error());
    *rows = *handle;
    return {};
  });
}

// Translates the SDK status into the flat C record. Optional parts become a flag plus a block:
// when the SDK has no checkpoint or prefetch report, that block keeps what the empty record holds
// and its flag is not raised.
void write_connection_status(QuillmereConnectionStatusV1& record,
                             const sdk::ConnectionStatus& status, bool in_transaction) {
  // Resets the whole record first, since the branches below fill only the parts that are present.
  record = abi::empty_connection_status();
  record.in_transaction = in_transaction ? 1 : 0;
  record.closed = status.closed ? 1 : 0;
  if (status.checkpoint) {
    const auto& report = *status.checkpoint;
    auto& block = record.checkpoint;
    record.checkpoint_available = 1;
    block.available = 1;
    block.due = report.due ? 1 : 0;
    block.soft_pending = report.soft_pending ? 1 : 0;
    // Pairs fields with `report.values` by position: values[0] goes to soft_limit, values[2] to
    // wal_bytes and values[10] to reclaimed_bytes. The order of this list is therefore part of the
    // contract with the SDK report.
    std::uint64_t* counters[] = {&block.soft_limit,     &block.forced_threshold, &block.wal_bytes,
                                 &block.soft_scheduled, &block.forced_attempts,  &block.manual,
                                 &block.completed,      &block.failures,         &block.stale_commands,
                                 &block.verified_pages, &block.reclaimed_bytes};
    // Catches a counter added on one side only. It compares the number of counters, not their
    // order, so a reordering has to be matched here by hand.
    static_assert(std::size(counters) == std::tuple_size_v<decltype(report.values)>);
    for (std::size_t i = 0; i < std::size(counters); ++i) *counters[i] = report.values[i];
  }
  if (status.prefetch) {
    const auto& report = *status.prefetch;
    auto& block = record.prefetch;
    record.prefetch_available = 1;
    block.available = 1;
    block.background_state = report.background_state;
    // The 22 counters lie in the record's order from offset 16 on.
    static_assert(sizeof(QuillmereConnectionPrefetchStatusV1) ==
                  offsetof(QuillmereConnectionPrefetchStatusV1, concurrency_limit) +
                      sizeof(report.counters));
    // Copies the counters as one block, starting at concurrency_limit. The assertion above proves
    // that they end exactly at the end of the struct, but not that the fields are in the same
    // order, so a field moved on one side would silently receive its neighbour's value.
    std::memcpy(&block.concurrency_limit, report.counters.data(), sizeof(report.counters));
  }
}

}  // namespace

extern "C" {

QUILLMERE_API std::uint32_t quillmere_connection_execute_v1(
    std::uint64_t connection, const std::uint8_t* sql, std::uint64_t sql_len,
    const QuillmereBindingsV1* bindings, QuillmereExecuteResultV1* result,
    std::uint32_t result_size, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    // The output record is checked before any SQL runs. Otherwise a wrong size would be discovered
    // only after the statement had already changed data.
    if (auto prepared = abi::prepare_execute_result(result, result_size); !prepared) return prepared;
    auto statement = abi::parse_statement(sql, sql_len, bindings);
    if (!statement) return abi::failed(std::move(statement).error());
    return on_open_connection(connection, [&](sdk::Connection& object) -> abi::AbiStatus {
      auto executed = object.execute(statement->sql, statement->bindings);
      if (!executed) return abi::failed(std::move(executed).error());
      // Reached only after a successful execute; on failure the record stays as
      // prepare_execute_result left it.
      abi::write_execute_result(*result, *executed);
      return {};
    });
  });
}

QUILLMERE_API std::uint32_t quillmere_connection_query_with_engine_v1(
    std::uint64_t connection, const std::uint8_t* sql, std::uint64_t sql_len,
    const QuillmereBindingsV1* bindings, std::uint32_t engine, std::uint64_t* rows,
    QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return connection_query_body(connection, sql, sql_len, bindings, engine, rows);
  });
}

// The same query with the engine fixed to SQLite, for callers that do not choose one.
QUILLMERE_API std::uint32_t quillmere_connection_query_v1(std::uint64_t connection,
                                                         const std::uint8_t* sql,
                                                         std::uint64_t sql_len,
                                                         const QuillmereBindingsV1* bindings,
                                                         std::uint64_t* rows,
                                                         QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return connection_query_body(connection, sql, sql_len, bindings, QUILLMERE_QUERY_SQLITE_V1,
                                 rows);
  });
}

QUILLMERE_API std::uint32_t quillmere_connection_checkpoint_v1(std::uint64_t connection,
                                                              QuillmereCheckpointResultV1* result,
                                                              std::uint32_t result_size,
                                                              QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    if (result == nullptr) return abi::failed(abi::null_output("checkpoint result"));
    // The size must match exactly. The record is overwritten whole just below, so a caller with a
    // smaller struct would have memory past its end written.
    if (result_size != abi::kSize<QuillmereCheckpointResultV1>) {
      return abi::failed(abi::wrong_output_size("checkpoint result"));
    }
    *result = abi::sized_zero<QuillmereCheckpointResultV1>();
    // The record was blanked before the handle is even looked up, so a refused or failed
    // checkpoint leaves no counts from an earlier call in it.
    return on_open_connection(connection, [&](sdk::Connection& object) -> abi::AbiStatus {
      auto counts = object.checkpoint();
      if (!counts) return abi::failed(std::move(counts).error());
      result->log_frames = counts->log_frames;
      result->checkpointed_frames = counts->checkpointed_frames;
      return {};
    });
  });
}

// Does its own lookup and locking instead of using on_open_connection, because a closed connection
// and one holding a transaction must still report their status. Only a released one is refused.
QUILLMERE_API std::uint32_t quillmere_connection_status_v1(std::uint64_t connection,
                                                          QuillmereConnectionStatusV1* status,
                                                          std::uint32_t status_size,
                                                          QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    if (status == nullptr) return abi::failed(abi::null_output("connection status"));
    if (status_size != abi::kSize<QuillmereConnectionStatusV1>) {
      return abi::failed(abi::wrong_output_size("connection status"));
    }
    *status = abi::empty_connection_status();
    auto shared = abi::lookup_connection(connection);
    if (!shared) return abi::failed(std::move(shared).error());
    auto entry = (*shared)->lock(abi::kConnectionLock);
    if (!entry) return abi::failed(std::move(entry).error());
    if (auto live = abi::ensure_not_released((*entry)->released, kConnection); !live) return live;
    // Still valid after a close: closing sets a flag and leaves the SDK object in the entry until
    // the entry itself is destroyed.
    sdk::Connection& object = *(*entry)->connection;
    auto current = object.status();
    if (!current) return abi::failed(std::move(current).error());
    bool in_transaction = false;
    // The transaction question is put only to a connection that the SDK reports as open; a closed
    // one is reported with in_transaction 0.
    if (!current->closed) {
      auto active = object.application_transaction_active();
      if (!active) return abi::failed(std::move(active).error());
      in_transaction = *active;
    }
    // Written once both SDK calls have succeeded, so a failure leaves the blank record rather than
    // a half-filled one.
    write_connection_status(*status, *current, in_transaction);
    return {};
  });
}

QUILLMERE_API std::uint32_t quillmere_connection_close_v1(std::uint64_t connection,
                                                         QuillmereErrorV1* error) {
  return abi::run_close_export(error, [&]() -> abi::AbiStatus {
    auto shared = abi::lookup_connection(connection);
    if (!shared) return abi::failed(std::move(shared).error());
    auto entry = (*shared)->lock(abi::kConnectionLock);
    if (!entry) return abi::failed(std::move(entry).error());
    if (auto live = abi::ensure_not_released((*entry)->released, kConnection); !live) return live;
    // A repeated close succeeds and stops here, so the database's count is not lowered a second
    // time for the same connection.
    if ((*entry)->closed) return {};
    if (auto free = abi::ensure_no_transaction((*entry)->transaction, kConnection); !free) {
      return free;
    }
    // When the SDK close fails, `closed` stays false and the connection remains counted, so the
    // caller can retry and the database still refuses to close.
    if (auto closed = (*entry)->connection->close(); !closed) {
      return abi::failed(std::move(closed).error());
    }
    (*entry)->closed = true;
    // Lock order is connection first, then database. Code that took the two the other way round
    // could deadlock with this call.
    auto database = (*entry)->database->lock(abi::kDatabaseLock);
    if (!database) return abi::failed(std::move(database).error());
    // Guards the decrement against passing below zero. With two open connections the closes take
    // the count from 2 to 1 to 0, and only at 0 does the database accept its own close.
    if ((*database)->connections == 0) {
      return abi::failed(abi::internal_failure("database connection count underflow"));
    }
    --(*database)->connections;
    return {};
  });
}

QUILLMERE_API std::uint32_t quillmere_connection_release_v1(std::uint64_t connection,
                                                           QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    auto& registry = abi::connections();
    if (connection == 0) return abi::failed(registry.zero_handle());
    abi::SharedConnection removed;
    {
      // The registry stays locked from the search to the erase, so no lookup can find the handle
      // once the checks have passed. The order is registry first, then entry.
      auto locked = registry.lock();
      if (!locked) return abi::failed(std::move(locked).error());
      auto it = locked->map().find(connection);
      if (it == locked->map().end()) return abi::failed(registry.unknown_handle());
      auto entry = it->second->lock(abi::kConnectionLock);
      if (!entry) return abi::failed(std::move(entry).error());
      // A refusal returns before anything has been changed, so the handle stays registered and
      // usable for the close that the message asks for.
      if (!(*entry)->closed || (*entry)->transaction) {
        return abi::failed(abi::caller("connection must be closed before release",
                                       "Finish its transaction and close the connection with "
                                       "quillmere_connection_close_v1, then retry."));
      }
      (*entry)->released = true;
      // Dropped after both locks: the last reference may take the connection with it.
      removed = std::move(it->second);
      entry->release();
      // The pointer was moved out above, so erasing the map node does not destroy the connection.
      locked->map().erase(it);
    }
    // A call that looked the handle up earlier may still hold a reference. It then finds
    // `released` set when it gets the entry lock, and the entry goes away with the last reference.
    return {};
  });
}

}  // extern "C"
