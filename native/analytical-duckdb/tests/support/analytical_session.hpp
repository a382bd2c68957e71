// A real session with a writer connection and DuckDB analytical runtimes over it, for the tests
// of the runtime and its scan.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analytical_runtime.hpp"
#include "duckdb_test_library.hpp"
#include "owner_session.hpp"
#include "session_fixtures.hpp"

namespace quillmere::analytical::testing {

// Tests build this fixture first, write rows through its writer, then open a runtime and pass both
// to `run`, which takes a snapshot from the session and hands it to the runtime. Set-up helpers
// that return a value throw on failure, while the `expect_` helpers record GoogleTest failures
// against a returned result.
struct AnalyticalSession {
  AnalyticalSession()
      : directory(SqliteEngineProfile::WalExclusiveV1),
        session(directory.must_open()),
        writer(quillmere::testing::must_connect(*session)) {
    // Readers pin a committed state, which an empty database does not have yet.
    write("CREATE TABLE seed(x INTEGER)");
  }

  void write(const std::string& sql) const { quillmere::testing::must_execute(*writer, sql); }

  AnalyticalReadSnapshot snapshot(std::uint64_t readers) const {
    auto opened = session->open_analytical_read_snapshot(readers);
    // GoogleTest's `ASSERT_*` macros need a function returning void, so a failed open is thrown,
    // with the session's error text, to end the test.
    if (!opened) throw std::runtime_error(opened.error().debug_string());
    return std::move(*opened);
  }

  // Takes the lock because the idle list is shared; the count can be out of date once the lock is
  // released.
  std::size_t idle_readers() const {
    std::lock_guard lock(session->analytical_readers()->mutex);
    return session->analytical_readers()->idle.size();
  }

  // Declaration order matters: the session is opened from the directory and the writer from the
  // session. Destruction runs in reverse, so the writer goes first and the directory last.
  quillmere::testing::SessionDirectory directory;
  std::unique_ptr<QuillmereSessionRuntime> session;
  std::optional<SqliteSessionRuntime> writer;
};

inline DuckDbAnalyticalRuntime must_open_runtime_on(const std::string& library,
                                                   std::uint64_t readers, bool read_only) {
  auto runtime = DuckDbAnalyticalRuntime::open(library, readers, read_only);
  if (!runtime) throw std::runtime_error(runtime.error().message());
  return std::move(*runtime);
}

#if defined(QUILLMERE_TEST_DUCKDB_LIBRARY)
// On the real library.
inline DuckDbAnalyticalRuntime must_open_runtime(std::uint64_t readers, bool read_only) {
  return must_open_runtime_on(duckdb_library_path(), readers, read_only);
}
#endif

// Runs `sql` on a new snapshot of `readers` readers.
inline DuckDbResult<DuckDbQueryResult> run(DuckDbAnalyticalRuntime& runtime,
                                           const AnalyticalSession& session,
                                           const std::string& sql,
                                           const SqliteBindings& bindings = SqliteBindings::positional(),
                                           bool read_only = true) {
  // The snapshot's size comes from the runtime, so a runtime that reports 4 readers gets a
  // snapshot opened for 4. `read_only` applies to this call and is separate from the flag given
  // when the runtime was opened.
  return runtime.query_snapshot_with(session.snapshot(runtime.reader_count()), sql, bindings,
                                     read_only);
}

// Widens to `Int128` first, so `signed_value(1)` and `double_value(1.0)` are built from different
// types.
inline DuckDbValue signed_value(std::int64_t value) { return DuckDbValue{Int128{value}}; }
inline DuckDbValue text_value(std::string value) { return DuckDbValue{std::move(value)}; }
inline DuckDbValue double_value(double value) { return DuckDbValue{value}; }
inline DuckDbValue null_value() { return DuckDbValue{DuckDbValue::Null{}}; }

inline void expect_failure(const DuckDbResult<DuckDbQueryResult>& result, DuckDbErrorKind kind,
                           const std::string& message) {
  // On failure this returns from the helper before `error()` is read on a result that holds a
  // value; the calling test itself carries on.
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

// The failure must contain `part` (DuckDB wraps callback failures in its own text).
inline void expect_failure_containing(const DuckDbResult<DuckDbQueryResult>& result,
                                      const std::string& part) {
  ASSERT_FALSE(result.has_value()) << "expected a failure containing: " << part;
  // An empty `part` would match any message.
  EXPECT_NE(result.error().message().find(part), std::string::npos) << result.error().message();
}

}  // namespace quillmere::analytical::testing
