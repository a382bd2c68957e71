// Calls through the runtime interface's exports as a host makes them: the status and error record
// of a call, sessions opened over a fresh root, and statements run with their rows decoded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "session_handle_fixtures.hpp"
#include "sql.hpp"
#include "temp_directory.hpp"
#include "test_host.h"

namespace quillmere::testing {

inline const HostReport kOk{};
inline HostReport contract_report(std::string message) { return {18, 0, 0, std::move(message)}; }

// Runs `body(error_record)` and reads the record as the host would, releasing its message.
template <typename Call>
HostReport call(Call body) {
  ErrorV1 error;
  quillmere_runtime_error_init_v1(&error);
  HostReport report;
  report.status = body(&error);
  report.primary_code = error.primary_code;
  report.extended_code = error.extended_code;
  if (error.message_data != nullptr) {
    report.message.assign(reinterpret_cast<const char*>(error.message_data), error.message_len);
  }
  (void)quillmere_runtime_buffer_release_v1(error.message_buffer, nullptr);
  return report;
}

// The status and message of a call, for tests whose refusals carry no SQLite codes.
struct Reply {
  std::uint32_t status = 0;
  std::string message;
  bool operator==(const Reply&) const = default;
};
inline void PrintTo(const Reply& reply, std::ostream* out) {
  *out << reply.status << " \"" << reply.message << '"';
}
template <typename Call>
Reply call_reply(Call body) {
  HostReport report = call(body);
  return {report.status, std::move(report.message)};
}

// The C test host with its bucket adapter table.
struct HostBucket {
  TestHost host;
  BucketAdapterV1 table;
  HostBucket() {
    test_host_init(&host);
    test_host_bucket_table(&host, &table);
  }
  HostBucket(const HostBucket&) = delete;
  HostBucket& operator=(const HostBucket&) = delete;
  ~HostBucket() { test_host_free(&host); }
};

// With `host.depth_probe = run_callback_probe`, the next host callback runs `callback_probe_body`
// once (and clears it): a call made from inside a storage callback.
inline std::function<void()> callback_probe_body;
inline std::uint32_t run_callback_probe() {
  if (callback_probe_body) {
    auto body = std::move(callback_probe_body);
    callback_probe_body = nullptr;
    body();
  }
  return 0;
}

// Open options over a fresh root; profile 1 is rollback, 2 write-ahead log.
struct HostOpenOptions {
  explicit HostOpenOptions(std::uint32_t profile = 2);
  TempDirectory directory;
  std::string root;
  std::string client = "client-1";
  OpenOptionsV1 record{};
};

std::uint64_t must_open(const HostOpenOptions& options);
// With the default attachment options, or none of their checkpoint limits (as the rollback
// profile requires).
std::uint64_t must_connect(std::uint64_t session, bool checkpoint = true);
// Closes and releases the connection, then does the same for the session.
void end_connection(std::uint64_t connection);
void end_session(std::uint64_t session);

// Which handle a statement goes through.
enum class Via { Connection, Session };

// What one execute or execute-mutation call answered, its rows decoded and their buffer released.
struct Executed {
  HostReport report;
  SqliteRows rows;
  std::uint64_t rows_token = 0;  // as the call left it, before the release
  std::uint64_t changes = 0;
  std::uint32_t present = 0;
  std::int64_t rowid = 0;
};

Executed execute(Via via, std::uint64_t handle, std::string_view sql,
                 const SqliteBindings& bindings = SqliteBindings::positional());
Executed execute_mutation(Via via, std::uint64_t handle, std::string_view sql,
                          const SqliteBindings& bindings = SqliteBindings::positional());
// The statement must succeed; its rows.
SqliteRows must_execute(Via via, std::uint64_t handle, std::string_view sql,
                        const SqliteBindings& bindings = SqliteBindings::positional());
// The integers of the first column.
std::vector<std::int64_t> first_integers(const SqliteRows& rows);

}  // namespace quillmere::testing
