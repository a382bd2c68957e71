// The database exports: open, SQL on the default connection, explicit connections, the sync
// policy, status, close and release. Calls on one handle run one at a time under its entry lock,
// held from the entry checks to the end of the SDK call. An open with a remote holds the remote's
// entry lock for the whole open, so the remote cannot close under it; the remote's borrower count
// and the database's connection count change only under the entry lock that guards them.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "application_abi/database_status.hpp"
#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/records.hpp"
#include "application_abi/sql_outputs.hpp"
#include "application_abi/sync_records.hpp"
#include "application_sdk/connection.hpp"
#include "application_sdk/database.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
using abi::refuse;
namespace sdk = quillmere::application_sdk;

namespace {

// Takes the error by value so that callers can move it out of a result that is about to go out of
// scope.
abi::AbiStatus sdk_failure(sdk::QuillmereError error) { return abi::failed(std::move(error)); }

// The output checks of the two status exports and the blank status they write first.
abi::AbiStatus blank_status(QuillmereDatabaseStatusV1* status, std::uint32_t status_size) {
  // Null and size are checked before the first write, as the whole record is overwritten
  // afterwards and a shorter one would be overrun.
  if (status == nullptr) return abi::failed(abi::null_output("database status"));
  if (status_size != abi::kSize<QuillmereDatabaseStatusV1>) {
    return abi::failed(abi::wrong_output_size("database status"));
  }
  *status = abi::sized_zero<QuillmereDatabaseStatusV1>();
  // From here on the caller's record is blank, so a later failure in either status export cannot
  // leave old values that look current.
  return {};
}

// Converts into a local record first because the conversion can fail; the caller's record is then
// still the blank one.
abi::AbiStatus write_database_status(const sdk::DatabaseStatus& status,
                                     QuillmereDatabaseStatusV1* out) {
  auto record = abi::database_status(status);
  if (!record) return abi::failed(std::move(record).error());
  *out = *record;
  return {};
}

// Checks the arguments, opens the database with or without a remote, wraps it in an entry and
// registers that entry. The handle is written last, so `*out` remains 0 on each failure after the
// null check.
abi::AbiStatus open_database(const std::uint8_t* path, std::uint64_t path_len,
                             std::uint64_t remote_handle, const QuillmereOpenOptionsV1* options,
                             std::uint64_t* out) {
  if (out == nullptr) {
    return refuse("database output is null", "Pass a writable database output and retry.");
  }
  *out = 0;
  auto text = abi::slice_path("database path", path, path_len);
  if (!text) return abi::failed(std::move(text).error());
  // An empty path is refused here, so it never reaches the SDK open.
  if (text->empty())
    return refuse("database path is empty", "Pass a nonempty local path and retry.");
  auto parsed = abi::parse_open_options(options);
  if (!parsed) return abi::failed(std::move(parsed).error());
  // Must happen before the open calls below, which move `parsed->options` away.
  parsed->options.sync_hook = abi::on_sync_hook(parsed->sync_hook, parsed->sync_hook_user_data);

  // Both are declared outside the branch so that they survive the remote's lock, which ends with
  // the branch. `remote` stays null for a database opened without one, and close_database relies
  // on that.
  std::unique_ptr<sdk::Database> database;
  abi::SharedRemote remote;
  if (remote_handle != 0) {
    auto found = abi::lookup_remote(remote_handle);
    if (!found) return abi::failed(std::move(found).error());
    auto locked = (*found)->lock(abi::kRemoteLock);
    if (!locked) return abi::failed(std::move(locked).error());
    abi::RemoteEntry& entry = **locked;
    // Checked under the remote's lock: the remote may have been closed or released between the
    // lookup and the lock.
    if (auto live = abi::ensure_owner_open(entry.closed, entry.released); !live) return live;
    auto opened = sdk::open_with_options(*text, entry.remote, std::move(parsed->options));
    if (!opened) return sdk_failure(std::move(opened).error());
    // Tested before the increment so that the count cannot wrap. On this return `opened` still
    // owns the new database and is destroyed before the remote's lock is given up.
    if (entry.borrowers == abi::kMaximumCount) {
      return abi::failed(abi::internal_failure("remote borrower count overflow"));
    }
    // Counted only after the open succeeded, so a failed open has nothing to give back. The
    // matching decrement is in close_database, or in return_borrow when registration fails.
    ++entry.borrowers;
    database = std::move(*opened);
    remote = *found;
  } else {
    // A remote handle of 0 means no remote: the SDK gets a null remote and no borrow is counted.
    auto opened = sdk::open_with_options(*text, nullptr, std::move(parsed->options));
    if (!opened) return sdk_failure(std::move(opened).error());
    database = std::move(*opened);
  }

  auto entry = std::make_shared<abi::Guarded<abi::DatabaseEntry>>();
  {
    // No other call can reach this entry yet, as it has no handle. The lock is taken because the
    // entry's fields are reached through it.
    auto locked = entry->lock(abi::kDatabaseLock);
    if (!locked) return abi::failed(std::move(locked).error());
    (*locked)->remote = remote;
    (*locked)->database = std::move(database);
  }
  // The entry must be complete before this line: once it is inserted, another thread can look it
  // up.
  auto handle = abi::databases().insert(entry);
  if (!handle) {
    // The order matters: the database goes first and the borrow is returned second. Reversed, the
    // remote could be closed while this database was still using it.
    entry.reset();  // closes the new database's session
    abi::return_borrow(remote);
    return abi::failed(std::move(handle).error());
  }
  *out = *handle;
  return {};
}

// Refuses while a transaction or an open connection exists, then closes the SDK database and gives
// the remote its borrow back. The handle stays registered until release_database.
abi::AbiStatus close_database(std::uint64_t handle) {
  auto entry = abi::lookup_database(handle);
  if (!entry) return abi::failed(std::move(entry).error());
  auto locked = (*entry)->lock(abi::kDatabaseLock);
  if (!locked) return abi::failed(std::move(locked).error());
  abi::DatabaseEntry& database = **locked;
  if (auto live = abi::ensure_not_released(database.released, abi::kDatabaseKind); !live) {
    return live;
  }
  // A repeated close succeeds without going on, so the remote's borrow is not returned twice.
  if (database.closed) return {};
  if (auto idle = abi::ensure_no_transaction(database.transaction, abi::kDatabaseKind); !idle) {
    return idle;
  }
  // The count rises in connect_database and falls in quillmere_connection_close_v1. After two
  // connects and one close it is 1, so the database is still refused here.
  if (database.connections != 0) {
    return abi::failed(abi::caller(
        "database still has open connections",
        "Close every connection from quillmere_database_connect_v1 with "
        "quillmere_connection_close_v1 before closing the database."));
  }
  // On failure neither the flag nor the borrow has changed, so the close can be tried again and
  // the remote still counts this database.
  if (auto closed = database.database->close(); !closed) return sdk_failure(closed.error());
  database.closed = true;
  if (!database.remote) return {};
  // The remote's lock is taken beneath the database's. open_database holds the remote's lock too,
  // but lets it go before locking the new entry, so the two orders never cross.
  auto remote = database.remote->lock(abi::kRemoteLock);
  if (!remote) return abi::failed(std::move(remote).error());
  // A count of zero here means the bookkeeping is already wrong; it is reported as an internal
  // failure instead of being taken below zero.
  if ((*remote)->borrowers == 0) {
    return abi::failed(
        abi::internal_failure("remote borrower count underflow while closing database"));
  }
  --(*remote)->borrowers;
  return {};
}

// Takes a closed database out of the registry. The registry lock is held across the checks and the
// erase, so no new lookup can obtain the handle in between.
abi::AbiStatus release_database(std::uint64_t handle) {
  if (handle == 0) return abi::failed(abi::databases().zero_handle());
  abi::SharedDatabase removed;  // dropped after both locks are released
  // This guard and the entry's guard have to stay declared after `removed`: C++ destroys locals in
  // reverse order, which is what lets the locks go before the last reference does.
  auto registry = abi::databases().lock();
  if (!registry) return abi::failed(std::move(registry).error());
  auto& map = registry->map();
  auto it = map.find(handle);
  if (it == map.end()) return abi::failed(abi::databases().unknown_handle());
  // Copied, not moved, so that a refusal below leaves the map's own reference in place and the
  // handle still works.
  removed = it->second;
  auto locked = removed->lock(abi::kDatabaseLock);
  if (!locked) return abi::failed(std::move(locked).error());
  abi::DatabaseEntry& database = **locked;
  if (!database.closed || database.connections != 0 || database.transaction) {
    return abi::failed(abi::caller("database must be closed and unborrowed before release",
                                   "End its transaction, close its connections and close the "
                                   "database with quillmere_database_close_v1, then retry."));
  }
  // Meant for calls that found the entry before the erase and are waiting for its lock; they see
  // the flag and refuse.
  database.released = true;
  map.erase(it);
  return {};
}

// Works in two steps under different locks: first connect and count under the database's lock,
// then build and register the connection's entry. A failed registration has to undo the first
// step.
abi::AbiStatus connect_database(std::uint64_t handle, const QuillmereConnectionOptionsV1* options,
                                std::uint64_t* out) {
  if (out == nullptr) {
    return refuse("connection output is null", "Pass a writable connection output and retry.");
  }
  *out = 0;
  auto parsed = abi::parse_connection_options(options);
  if (!parsed) return abi::failed(std::move(parsed).error());

  auto database = abi::lookup_database(handle);
  if (!database) return abi::failed(std::move(database).error());
  // Lives outside the lambda because the connection has to outlast the database's lock.
  std::unique_ptr<sdk::Connection> connection;
  // Connecting and counting share one hold of the lock, so a close of the database cannot come
  // between them and see a count that misses the new connection.
  abi::AbiStatus counted =
      abi::on_open_database(*database, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
        auto opened = entry.database->connect_with_options(*parsed);
        if (!opened) return sdk_failure(std::move(opened).error());
        // Checked before the increment to prevent wrapping; `opened` then drops the new connection
        // as the lambda returns.
        if (entry.connections == abi::kMaximumCount) {
          return abi::failed(abi::internal_failure("database connection count overflow"));
        }
        ++entry.connections;
        connection = std::move(*opened);
        return {};
      });
  if (!counted) return counted;

  auto entry = std::make_shared<abi::Guarded<abi::ConnectionEntry>>();
  {
    // The entry keeps a reference to the database entry as well as the connection. Closing the
    // connection later needs it to reach the count, even though it is given only the connection's
    // handle.
    auto locked = entry->lock(abi::kConnectionLock);
    if (!locked) return abi::failed(std::move(locked).error());
    (*locked)->database = *database;
    (*locked)->connection = std::move(connection);
  }
  auto inserted = abi::connections().insert(entry);
  if (!inserted) {
    // The connection is destroyed before the count is lowered, so the database cannot reach zero
    // and be closed while this connection is still open.
    entry.reset();  // closes the new runtime connection
    // The undo does not report problems of its own: if the lock fails or the count is already 0 it
    // is skipped, and the caller gets the registration error.
    if (auto locked = (*database)->lock(abi::kDatabaseLock); locked && (*locked)->connections > 0) {
      --(*locked)->connections;
    }
    return abi::failed(std::move(inserted).error());
  }
  *out = *inserted;
  return {};
}

abi::AbiStatus execute_on_database(std::uint64_t handle, const std::uint8_t* sql,
                                   std::uint64_t sql_len, const QuillmereBindingsV1* bindings,
                                   QuillmereExecuteResultV1* result, std::uint32_t result_size) {
  // The output is checked before the statement runs, so a bad result record is refused without any
  // change to the database.
  if (auto prepared = abi::prepare_execute_result(result, result_size); !prepared) return prepared;
  auto statement = abi::parse_statement(sql, sql_len, bindings);
  if (!statement) return abi::failed(std::move(statement).error());
  // This call passes the handle and leaves the lookup to on_open_database, while connect_database
  // passes an entry it has already found because it needs that entry again afterwards.
  return abi::on_open_database(handle, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
    auto executed = entry.database->execute(statement->sql, statement->bindings);
    if (!executed) return sdk_failure(std::move(executed).error());
    abi::write_execute_result(*result, *executed);
    return {};
  });
}

// Runs the query on the database's default connection. The engine number is checked while parsing,
// before the handle is looked up.
abi::AbiStatus query_database(std::uint64_t handle, const std::uint8_t* sql, std::uint64_t sql_len,
                              const QuillmereBindingsV1* bindings, std::uint32_t engine,
                              std::uint64_t* rows) {
  auto request = abi::parse_query(rows, engine, sql, sql_len, bindings);
  if (!request) return abi::failed(std::move(request).error());
  return abi::on_open_database(handle, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
    auto result = entry.database->query_with_engine(request->statement.sql,
                                                    request->statement.bindings, request->engine);
    if (!result) return sdk_failure(std::move(result).error());
    // The rows get a handle of their own, and `*rows` is set only once registration has succeeded.
    auto registered = abi::register_rows(std::move(*result));
    if (!registered) return abi::failed(std::move(registered).error());
    *rows = *registered;
    return {};
  });
}

abi::AbiStatus set_database_sync_policy(std::uint64_t handle, const QuillmereSyncPolicyV1* policy,
                                        QuillmereDatabaseStatusV1* status,
                                        std::uint32_t status_size) {
  // Blanked before the policy is examined, so a refused policy also leaves a blank status.
  if (auto blank = blank_status(status, status_size); !blank) return blank;
  if (policy == nullptr) {
    return refuse("sync policy is null", "Pass an initialized sync policy and retry.");
  }
  auto parsed = abi::parse_sync_policy(*policy);
  if (!parsed) return abi::failed(std::move(parsed).error());
  return abi::on_open_database(handle, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
    // The SDK answers with the status after the change, which is written out under the same lock;
    // no other call on this handle can alter it in between.
    auto applied = entry.database->set_sync_policy(*parsed);
    if (!applied) return sdk_failure(std::move(applied).error());
    return write_database_status(*applied, status);
  });
}

// Locks the entry itself rather than going through on_open_database, so that a closed database can
// still be asked for its status. Only a released one is refused.
abi::AbiStatus read_database_status(std::uint64_t handle, QuillmereDatabaseStatusV1* status,
                                    std::uint32_t status_size) {
  if (auto blank = blank_status(status, status_size); !blank) return blank;
  auto entry = abi::lookup_database(handle);
  if (!entry) return abi::failed(std::move(entry).error());
  auto locked = (*entry)->lock(abi::kDatabaseLock);
  if (!locked) return abi::failed(std::move(locked).error());
  if (auto live = abi::ensure_not_released((*locked)->released, abi::kDatabaseKind); !live) {
    return live;
  }
  // Works after a close too, because close_database keeps the SDK object in the entry.
  auto current = (*locked)->database->status();
  if (!current) return sdk_failure(std::move(current).error());
  return write_database_status(*current, status);
}

}  // namespace

extern "C" {

// Pass 0 as `remote` to open without one. The database borrows a given remote until it is closed,
// not until its handle is released.
QUILLMERE_API uint32_t quillmere_open_v1(const uint8_t* path, uint64_t path_len, uint64_t remote,
                                         const QuillmereOpenOptionsV1* options, uint64_t* database,
                                         QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return open_database(path, path_len, remote, options, database); });
}

QUILLMERE_API uint32_t quillmere_database_close_v1(uint64_t database, QuillmereErrorV1* error) {
  return abi::run_close_export(error, [&] { return close_database(database); });
}

// Needs a prior quillmere_database_close_v1; release does not close the database for the caller.
QUILLMERE_API uint32_t quillmere_database_release_v1(uint64_t database, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] { return release_database(database); });
}

QUILLMERE_API uint32_t quillmere_database_connect_v1(uint64_t database,
                                                     const QuillmereConnectionOptionsV1* options,
                                                     uint64_t* connection,
                                                     QuillmereErrorV1* error) {
  return abi::run_object_export(error,
                                [&] { return connect_database(database, options, connection); });
}

QUILLMERE_API uint32_t quillmere_database_execute_v1(
    uint64_t database, const uint8_t* sql, uint64_t sql_len, const QuillmereBindingsV1* bindings,
    QuillmereExecuteResultV1* result, uint32_t result_size, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] {
    return execute_on_database(database, sql, sql_len, bindings, result, result_size);
  });
}

// Fixes the engine to SQLite; the variant below takes the caller's choice and shares the rest of
// the path.
QUILLMERE_API uint32_t quillmere_database_query_v1(uint64_t database, const uint8_t* sql,
                                                   uint64_t sql_len,
                                                   const QuillmereBindingsV1* bindings,
                                                   uint64_t* rows, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] {
    return query_database(database, sql, sql_len, bindings, QUILLMERE_QUERY_SQLITE_V1, rows);
  });
}

QUILLMERE_API uint32_t quillmere_database_query_with_engine_v1(uint64_t database,
                                                               const uint8_t* sql, uint64_t sql_len,
                                                               const QuillmereBindingsV1* bindings,
                                                               uint32_t engine, uint64_t* rows,
                                                               QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return query_database(database, sql, sql_len, bindings, engine, rows); });
}

QUILLMERE_API uint32_t quillmere_database_set_sync_policy_v1(uint64_t database,
                                                             const QuillmereSyncPolicyV1* policy,
                                                             QuillmereDatabaseStatusV1* status,
                                                             uint32_t status_size,
                                                             QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return set_database_sync_policy(database, policy, status, status_size); });
}

QUILLMERE_API uint32_t quillmere_database_status_v1(uint64_t database,
                                                    QuillmereDatabaseStatusV1* status,
                                                    uint32_t status_size, QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return read_database_status(database, status, status_size); });
}

}  // extern "C"
