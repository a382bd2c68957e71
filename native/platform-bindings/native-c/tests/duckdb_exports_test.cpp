// The analytical calls of the runtime interface against the real DuckDB library and real
// sessions: the options record, "DQR1" results read back through the test reader, the handle's
// life cycle with its session, re-entry from a host storage callback, and calls on one or two
// handles from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "duckdb_analytics.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "read_only_gate.hpp"
#include "scan_function.hpp"
#include "session_handle_fixtures.hpp"
#include "session_handles.hpp"
#include "sql.hpp"
#include "support/dqr1_reader.hpp"
#include "temp_directory.hpp"
#include "test_host.h"

namespace quillmere::testing {
// Local to this file: another test file of the program defines the printer of its own.
[[maybe_unused]] static std::ostream& operator<<(std::ostream& out, const HostReport& report) {
  return out << report.status << " (" << report.primary_code << ", " << report.extended_code
             << ") \"" << report.message << '"';
}
}  // namespace quillmere::testing

namespace quillmere::duckdb_exports_test {
namespace {

using testing::Dqr1Reader;
using testing::Dqr1Value;
using testing::HostReport;
using testing::TempDirectory;

using testing::call;
using testing::kOk;
constexpr auto contract = testing::contract_report;
const HostReport kHandleClosed = contract("DuckDB analytical handle is closed");
const HostReport kHandleReleased = contract("DuckDB analytical handle is invalid or released");
const HostReport kRecursive = contract("recursive Runtime Interface entry is refused");

std::string library_path() { return QUILLMERE_TEST_DUCKDB_LIBRARY; }

// A session on a fresh root, opened through the interface, with a table to read.
struct Session {
  explicit Session(LocalAdapterV1* local = nullptr) {
    OpenOptionsV1 options;
    quillmere_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(root.data());
    options.root_len = root.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    options.engine_profile = 2;
    const HostReport opened = call([&](ErrorV1* e) {
      return local == nullptr
                 ? quillmere_runtime_session_open_v1(&options, &token, e)
                 : quillmere_runtime_session_open_with_local_v1(&options, local, &token, e);
    });
    EXPECT_EQ(opened, kOk);
    write("CREATE TABLE t(id INTEGER PRIMARY KEY, amount INTEGER, label TEXT)");
    write("INSERT INTO t SELECT value, value * 10, 'n' || value FROM "
          "json_each('[1,2,3,4,5,6,7,8,9,10]')");
  }
  ~Session() {
    (void)call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(token, e); });
    (void)call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(token, e); });
  }

  // Runs `sql` on a connection of its own, closed again.
  void write(const std::string& sql) const {
    Status written = with_idle_session(token, [&](QuillmereSessionRuntime& runtime) -> Status {
      auto connection =
          runtime.connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
      if (!connection) return std::unexpected(std::move(connection).error());
      auto ran = connection->execute_observed(sql, SqliteBindings::positional());
      Status closed = connection->close();
      if (!ran) return std::unexpected(std::move(ran).error());
      return closed;
    });
    ASSERT_TRUE(written) << written.error().debug_string();
  }

  HostReport close() {
    return call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(token, e); });
  }

  TempDirectory directory;
  std::string root = directory.path().string();
  std::string client = "client-1";
  std::uint64_t token = 0;
};

struct Options {
  Options() {
    quillmere_runtime_duckdb_options_init_v1(&record);
    record.library_source = reinterpret_cast<const std::uint8_t*>(path.data());
    record.library_source_len = path.size();
  }
  std::string path = library_path();
  DuckDbOptionsV1 record{};
};

HostReport open(std::uint64_t session, const DuckDbOptionsV1* options, std::uint64_t* handle) {
  return call([&](ErrorV1* e) {
    return quillmere_runtime_session_open_duckdb_v1(session, options, handle, e);
  });
}

std::uint64_t must_open(std::uint64_t session, std::uint32_t readers = 2, std::uint32_t flags = 1) {
  Options options;
  options.record.reader_count = readers;
  options.record.flags = flags;
  std::uint64_t handle = 0;
  EXPECT_EQ(open(session, &options.record, &handle), kOk);
  return handle;
}

HostReport close(std::uint64_t handle) {
  return call([&](ErrorV1* e) { return quillmere_runtime_duckdb_close_v1(handle, e); });
}
HostReport release(std::uint64_t handle) {
  return call([&](ErrorV1* e) { return quillmere_runtime_duckdb_release_v1(handle, e); });
}
void end(std::uint64_t handle) {
  EXPECT_EQ(close(handle), kOk);
  EXPECT_EQ(release(handle), kOk);
}

HostReport reader_count(std::uint64_t handle, std::uint32_t* count) {
  return call(
      [&](ErrorV1* e) { return quillmere_runtime_duckdb_reader_count_v1(handle, count, e); });
}

HostReport version(std::uint64_t handle, std::string* text) {
  BufferV1 buffer{};
  const HostReport report = call([&](ErrorV1* e) {
    return quillmere_runtime_duckdb_library_version_v1(handle, &buffer, e);
  });
  if (buffer.data != nullptr) text->assign(reinterpret_cast<const char*>(buffer.data), buffer.len);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, nullptr), 0u);
  return report;
}

// One query call as the host makes it; the result's bytes are copied and the buffer released.
struct Answer {
  HostReport report;
  std::vector<std::uint8_t> bytes;
  BufferV1 descriptor{};
  DuckDbQueryMetricsV1 metrics{};

  testing::Dqr1Result read() const { return Dqr1Reader::read(bytes); }
};

struct Bindings {
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
};

Answer query(std::uint64_t handle, const std::string& sql,
             std::optional<Bindings> bindings = std::nullopt,
             std::uint32_t metrics_size = sizeof(DuckDbQueryMetricsV1)) {
  Answer answer;
  answer.report = call([&](ErrorV1* e) {
    const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
    if (!bindings) {
      return quillmere_runtime_duckdb_query_v1(handle, text, sql.size(), &answer.descriptor,
                                               &answer.metrics, metrics_size, e);
    }
    return quillmere_runtime_duckdb_query_bound_v1(handle, text, sql.size(), bindings->data,
                                                   bindings->length, &answer.descriptor,
                                                   &answer.metrics, metrics_size, e);
  });
  if (answer.descriptor.data != nullptr) {
    answer.bytes.assign(answer.descriptor.data, answer.descriptor.data + answer.descriptor.len);
  }
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(answer.descriptor.token, nullptr), 0u);
  return answer;
}

Dqr1Value signed_value(std::int64_t value) { return testing::Dqr1Signed{value}; }

// The sum of t's amounts, as every query of the concurrency tests reads it.
constexpr const char* kTotal = "SELECT sum(amount)::BIGINT FROM t";
void expect_total(const Answer& answer) {
  ASSERT_EQ(answer.report, kOk);
  EXPECT_EQ(answer.read().rows.at(0).at(0), signed_value(550));
}

// ---- Options -----------------------------------------------------------------------------------

TEST(DuckDbOptions, InitWritesTheDefaultsWhichNameNoLibrary) {
  EXPECT_EQ(quillmere_runtime_duckdb_options_size_v1(), 32u);
  EXPECT_EQ(quillmere_runtime_duckdb_query_metrics_size_v1(), 64u);
  DuckDbOptionsV1 options;
  std::memset(&options, 0xAB, sizeof options);
  quillmere_runtime_duckdb_options_init_v1(&options);
  DuckDbOptionsV1 expected{};
  expected.size = 32;
  expected.version = 1;
  expected.reader_count = 4;
  EXPECT_EQ(std::memcmp(&options, &expected, sizeof options), 0);
  quillmere_runtime_duckdb_options_init_v1(nullptr);

  DuckDbQueryMetricsV1 metrics;
  std::memset(&metrics, 0xAB, sizeof metrics);
  quillmere_runtime_duckdb_query_metrics_init_v1(&metrics);
  DuckDbQueryMetricsV1 empty{};
  empty.size = 64;
  empty.version = 1;
  EXPECT_EQ(std::memcmp(&metrics, &empty, sizeof metrics), 0);

  Session session;
  std::uint64_t handle = 9;
  EXPECT_EQ(open(session.token, &options, &handle), contract("DuckDB source must not be empty"));
  EXPECT_EQ(handle, 0u);
}

TEST(DuckDbOptions, RefusalsInTheRecordsOrder) {
  Session session;
  struct Case {
    const char* name;
    void (*change)(DuckDbOptionsV1&);
    const char* message;  // null: opens
  };
  const std::vector<Case> cases = {
      {"size", [](DuckDbOptionsV1& o) { o.size = 31; },
       "DuckDB options have the wrong structure size"},
      {"version", [](DuckDbOptionsV1& o) { o.version = 2; },
       "DuckDB options have an unsupported ABI version"},
      {"flags 2", [](DuckDbOptionsV1& o) { o.flags = 2; }, "DuckDB options contain unknown flags"},
      {"flags before the path", [](DuckDbOptionsV1& o) { o.flags = 3, o.library_source_len = 0; },
       "DuckDB options contain unknown flags"},
      {"null path", [](DuckDbOptionsV1& o) { o.library_source = nullptr; },
       "DuckDB source data is null for a nonempty slice"},
      {"path not UTF-8", [](DuckDbOptionsV1& o) {
         static const std::uint8_t bad[] = {0xFF, 0xFE};
         o.library_source = bad, o.library_source_len = 2;
       }, "DuckDB source is not UTF-8"},
      {"readers 0", [](DuckDbOptionsV1& o) { o.reader_count = 0; },
       "DuckDB reader count must be between 1 and 64"},
      {"readers 65", [](DuckDbOptionsV1& o) { o.reader_count = 65; },
       "DuckDB reader count must be between 1 and 64"},
      {"flags 0", [](DuckDbOptionsV1& o) { o.flags = 0; }, nullptr},
      {"flags 1", [](DuckDbOptionsV1& o) { o.flags = 1; }, nullptr},
      {"readers 1", [](DuckDbOptionsV1& o) { o.reader_count = 1; }, nullptr},
      {"readers 64", [](DuckDbOptionsV1& o) { o.reader_count = 64; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    c.change(options.record);
    std::uint64_t handle = 9;
    const HostReport report = open(session.token, &options.record, &handle);
    if (c.message != nullptr) {
      EXPECT_EQ(report, contract(c.message));
      EXPECT_EQ(handle, 0u);
    } else {
      ASSERT_EQ(report, kOk);
      std::uint32_t readers = 0;
      EXPECT_EQ(reader_count(handle, &readers), kOk);
      EXPECT_EQ(readers, options.record.reader_count);
      end(handle);
    }
  }
  Options options;
  EXPECT_EQ(open(session.token, nullptr, nullptr), contract("DuckDB analytical handle output is null"));
  std::uint64_t handle = 9;
  EXPECT_EQ(open(session.token, nullptr, &handle), contract("DuckDB options are null"));
  EXPECT_EQ(handle, 0u);
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The library loads before the session is looked at; a closed session then refuses the handle
// and the runtime opened for it is closed again, so another open succeeds.
TEST(DuckDbOptions, LibraryLoadsBeforeTheSessionIsChecked) {
  Options missing;
  missing.path = "/nonexistent/libduckdb.so";
  missing.record.library_source = reinterpret_cast<const std::uint8_t*>(missing.path.data());
  missing.record.library_source_len = missing.path.size();
  std::uint64_t handle = 9;
  const HostReport unloadable = open(0, &missing.record, &handle);
  EXPECT_EQ(unloadable.status, 21u);
  EXPECT_TRUE(unloadable.message.starts_with("could not resolve DuckDB shared library"))
      << unloadable.message;

  Options options;
  EXPECT_EQ(open(0, &options.record, &handle), contract("session handle must be nonzero"));
  Session session;
  ASSERT_EQ(session.close(), kOk);
  // DuckDB starts a worker per reader; none may outlive the refused open.
  options.record.reader_count = 8;
  const std::size_t threads_before = thread_count();
  EXPECT_EQ(open(session.token, &options.record, &handle), contract("session handle is closed"));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(thread_count(), threads_before);

  Session other;
  const std::uint64_t opened = must_open(other.token);
  ASSERT_NE(opened, 0u);
  end(opened);
}

// ---- Results -----------------------------------------------------------------------------------

TEST(DuckDbResults, OneBigintColumnEncodesAsWrittenByHand) {
  Session session;
  const std::uint64_t handle = must_open(session.token);
  const Answer answer = query(handle, "SELECT v FROM (VALUES (1::BIGINT), (NULL)) AS n(v)");
  ASSERT_EQ(answer.report, kOk);
  const std::vector<std::uint8_t> expected = {
      'D', 'Q', 'R', '1',                      // magic
      0, 0, 0, 1,                              // one column
      2, 0, 0, 0, 1, 'v',                      // signed, named "v"
      0, 0, 0, 0, 0, 0, 0, 2,                  // two rows
      1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 1
      0,                                       // NULL
  };
  EXPECT_EQ(answer.bytes, expected);
  EXPECT_EQ(answer.descriptor.len, expected.size());
  EXPECT_NE(answer.descriptor.token, 0u);
  end(handle);
}

TEST(DuckDbResults, EveryKindAndAnAllNullColumnReadBack) {
  Session session;
  session.write("CREATE TABLE kinds(b INTEGER, r REAL, s TEXT, x BLOB)");
  session.write("INSERT INTO kinds VALUES (1, 2.5, 'hé', x'00ff'), (0, -0.5, '', x'')");
  const std::uint64_t handle = must_open(session.token, 4);
  const Answer answer = query(
      handle,
      "SELECT b = 1 AS flag, -170141183460469231731687303715884105727::HUGEINT - 1 AS lowest, "
      "18446744073709551615::UBIGINT AS highest, r, s, x, NULL::INTEGER AS nothing "
      "FROM kinds ORDER BY r DESC");
  ASSERT_EQ(answer.report, kOk);
  const testing::Dqr1Result result = answer.read();
  std::vector<std::uint8_t> kinds;
  for (const auto& column : result.columns) kinds.push_back(column.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 2}));
  EXPECT_EQ(result.columns[1].name, "lowest");
  ASSERT_EQ(result.rows.size(), 2u);
  const testing::Dqr1Signed lowest = static_cast<testing::Dqr1Signed>(
      static_cast<testing::Dqr1Unsigned>(1) << 127);
  EXPECT_EQ(result.rows[0],
            (std::vector<Dqr1Value>{true, lowest, testing::Dqr1Unsigned{18446744073709551615ull},
                                    2.5, std::string("hé"), testing::Dqr1Blob{{0x00, 0xFF}},
                                    std::monostate{}}));
  EXPECT_EQ(result.rows[1],
            (std::vector<Dqr1Value>{false, lowest, testing::Dqr1Unsigned{18446744073709551615ull},
                                    -0.5, std::string(), testing::Dqr1Blob{}, std::monostate{}}));
  EXPECT_EQ(answer.metrics.size, 64u);
  EXPECT_EQ(answer.metrics.version, 1u);
  EXPECT_EQ(answer.metrics.scan_inits, 1u);
  EXPECT_EQ(answer.metrics.rows, 2u);
  EXPECT_EQ(answer.metrics.partitions, 2u);

  // No rows: the columns alone.
  const Answer none = query(handle, "SELECT id FROM t WHERE id > 100");
  ASSERT_EQ(none.report, kOk);
  EXPECT_TRUE(none.read().rows.empty());
  EXPECT_EQ(none.read().columns, (std::vector<testing::Dqr1Column>{{2, "id"}}));
  end(handle);
}

// Shapes DuckDB's own statements never give, built by hand.
TEST(DuckDbResults, EncodingOfResultsWithoutColumnsAndOfMalformedOnes) {
  using analytical::DuckDbResultKind;
  using analytical::DuckDbValue;
  analytical::DuckDbQueryResult empty;
  empty.rows = {{}, {}};
  auto bytes = duckdb_analytics::encode_result(empty);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{'D', 'Q', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               2}));

  analytical::DuckDbQueryResult result;
  result.columns = {{"n", DuckDbResultKind::Signed}};
  result.rows = {{DuckDbValue{analytical::Int128{1}}, DuckDbValue{analytical::Int128{2}}}};
  auto wide = duckdb_analytics::encode_result(result);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ErrorKind::ExecutionEngine);
  EXPECT_EQ(wide.error().message(), "DuckDB result row does not match its column count");
  result.rows = {{DuckDbValue{std::string("one")}}};
  auto mistyped = duckdb_analytics::encode_result(result);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(), "DuckDB result value does not match its column type");
}

TEST(DuckDbResults, FailuresKeepTheOutputsEmpty) {
  Session session;
  const std::uint64_t handle = must_open(session.token);
  const Answer engine = query(handle, "SELECT * FROM no_such_table");
  EXPECT_EQ(engine.report.status, 21u);
  EXPECT_NE(engine.report.message.find("no_such_table"), std::string::npos)
      << engine.report.message;
  EXPECT_EQ(engine.descriptor.token, 0u);
  EXPECT_EQ(engine.metrics.rows, 0u);
  EXPECT_EQ(engine.metrics.size, 64u);

  const Answer refused = query(handle, "CREATE TABLE scratch(a INTEGER)");
  EXPECT_EQ(refused.report, contract(std::string(analytical::kReadOnlyRefusal)));

  // A wrong metrics size is refused before anything else is written.
  BufferV1 descriptor{7, reinterpret_cast<const std::uint8_t*>(&descriptor), 7};
  DuckDbQueryMetricsV1 metrics;
  std::memset(&metrics, 0xAB, sizeof metrics);
  const DuckDbQueryMetricsV1 before = metrics;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_duckdb_query_v1(
                  handle, reinterpret_cast<const std::uint8_t*>("SELECT 1"), 8, &descriptor,
                  &metrics, 48, e);
            }),
            contract("DuckDB metrics output has the wrong structure size"));
  EXPECT_EQ(descriptor.token, 0u);
  EXPECT_EQ(descriptor.data, nullptr);
  EXPECT_EQ(descriptor.len, 0u);
  EXPECT_EQ(std::memcmp(&metrics, &before, sizeof metrics), 0);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_duckdb_query_v1(handle, nullptr, 0, nullptr, &metrics,
                                                       64, e);
            }),
            contract("DuckDB row output is null"));
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_duckdb_query_v1(handle, nullptr, 0, &descriptor, nullptr,
                                                       64, e);
            }),
            contract("DuckDB metrics output is null"));
  EXPECT_EQ(query(handle, "SELECT '\xFF'").report, contract("DuckDB SQL is not UTF-8"));

  // Afterwards the handle still answers.
  EXPECT_EQ(query(handle, kTotal).report, kOk);
  end(handle);
}

TEST(DuckDbResults, BindingsAreBRB1AndAnEmptySliceBindsNothing) {
  Session session;
  const std::uint64_t handle = must_open(session.token);
  auto encoded = encode_bindings(SqliteBindings::positional({SqliteValue::integer(41)}));
  ASSERT_TRUE(encoded);
  const Answer bound = query(handle, "SELECT ?::BIGINT + 1", Bindings{encoded->data(), encoded->size()});
  ASSERT_EQ(bound.report, kOk);
  EXPECT_EQ(bound.read().rows.at(0).at(0), signed_value(42));

  const std::uint8_t junk[] = {0xFF};
  const Answer empty = query(handle, "SELECT count(*) FROM t", Bindings{junk, 0});
  const Answer unbound = query(handle, "SELECT count(*) FROM t");
  ASSERT_EQ(empty.report, kOk);
  EXPECT_EQ(empty.bytes, unbound.bytes);
  // How DuckDB's workers shared the scan may differ; what was scanned may not.
  EXPECT_EQ(empty.metrics.scan_inits, unbound.metrics.scan_inits);
  EXPECT_EQ(empty.metrics.partitions, unbound.metrics.partitions);
  EXPECT_EQ(empty.metrics.rows, unbound.metrics.rows);

  EXPECT_EQ(query(handle, "SELECT ?", Bindings{nullptr, 3}).report,
            contract("DuckDB bindings data is null for a nonempty slice"));
  const Answer damaged = query(handle, "SELECT ?", Bindings{junk, 1});
  EXPECT_NE(damaged.report.status, 0u);
  end(handle);
}

// ---- Life cycle --------------------------------------------------------------------------------

TEST(DuckDbLifeCycle, CloseThenReleaseAndNothingAfter) {
  Session session;
  const std::uint64_t handle = must_open(session.token, 3);
  std::string text;
  EXPECT_EQ(version(handle, &text), kOk);
  EXPECT_EQ(text, "v1.4.4");
  std::uint32_t readers = 0;
  EXPECT_EQ(reader_count(handle, &readers), kOk);
  EXPECT_EQ(readers, 3u);

  EXPECT_EQ(release(handle), contract("DuckDB analytical handle must be closed before release"));
  EXPECT_EQ(query(handle, kTotal).report, kOk);

  EXPECT_EQ(close(handle), kOk);
  EXPECT_EQ(close(handle), kOk);
  EXPECT_EQ(query(handle, kTotal).report, kHandleClosed);
  EXPECT_EQ(reader_count(handle, &readers), kHandleClosed);
  EXPECT_EQ(readers, 0u);
  EXPECT_EQ(version(handle, &text), kHandleClosed);
  EXPECT_EQ(release(handle), kOk);
  EXPECT_EQ(release(handle), kHandleReleased);
  EXPECT_EQ(close(handle), kHandleReleased);
  EXPECT_EQ(query(handle, kTotal).report, kHandleReleased);
  EXPECT_EQ(reader_count(handle, &readers), kHandleReleased);
  EXPECT_EQ(version(handle, &text), kHandleReleased);
  for (const HostReport& zero : {close(0), release(0), query(0, kTotal).report}) {
    EXPECT_EQ(zero, contract("DuckDB analytical handle must be nonzero"));
  }
}

TEST(DuckDbLifeCycle, ClosingTheSessionClosesItsHandlesFirst) {
  Session session;
  Session other;
  const std::uint64_t first = must_open(session.token);
  const std::uint64_t second = must_open(session.token, 1, 0);
  const std::uint64_t elsewhere = must_open(other.token);
  ASSERT_EQ(session.close(), kOk);
  std::uint32_t readers = 0;
  for (const std::uint64_t handle : {first, second}) {
    EXPECT_EQ(reader_count(handle, &readers), kHandleClosed);
    std::string text;
    EXPECT_EQ(version(handle, &text), kHandleClosed);
    EXPECT_EQ(release(handle), kOk);
  }
  EXPECT_EQ(query(elsewhere, kTotal).report, kOk);
  end(elsewhere);
}

// ---- Re-entry ----------------------------------------------------------------------------------

TEST(DuckDbReentry, EveryCallButSizesAndInitsIsRefusedInsideACallback) {
  Session session;
  const std::uint64_t handle = must_open(session.token);
  Options options;
  {
    CallbackDepthScope depth;
    std::uint64_t opened = 9;
    EXPECT_EQ(open(session.token, &options.record, &opened), kRecursive);
    EXPECT_EQ(opened, 0u);
    EXPECT_EQ(query(handle, kTotal).report, kRecursive);
    EXPECT_EQ(query(handle, kTotal, Bindings{}).report, kRecursive);
    std::uint32_t readers = 0;
    EXPECT_EQ(reader_count(handle, &readers), kRecursive);
    std::string text;
    EXPECT_EQ(version(handle, &text), kRecursive);
    EXPECT_EQ(close(handle), kRecursive);
    EXPECT_EQ(release(handle), kRecursive);
    // Argument checks come first.
    EXPECT_EQ(query(handle, kTotal, std::nullopt, 48).report,
              contract("DuckDB metrics output has the wrong structure size"));
    EXPECT_EQ(quillmere_runtime_duckdb_options_size_v1(), 32u);
  }
  end(handle);
}

// The storage callbacks of the host below call the query on the handle in `reentry_handle`.
std::atomic<std::uint64_t> reentry_handle{0};
std::atomic<int> reentry_calls{0};
std::atomic<std::uint32_t> reentry_status{0};
std::uint32_t query_from_callback() {
  const std::uint64_t handle = reentry_handle.load();
  if (handle != 0) {
    reentry_status = query(handle, kTotal).report.status;
    ++reentry_calls;
  }
  return 0;
}

TEST(DuckDbReentry, AStorageCallbackQueryingTheHandleIsRefusedAndTheOuterQueryCompletes) {
  TestHost host;
  test_host_init(&host);
  LocalAdapterV1 table;
  test_host_local_table(&host, &table);
  {
    Session session(&table);
    const std::uint64_t handle = must_open(session.token, 2);
    host.depth_probe = &query_from_callback;
    reentry_handle = handle;
    // Writing through a connection reaches the host's storage; so does the query's reading
    // of what that wrote.
    session.write("INSERT INTO t VALUES (11, 0, 'x')");
    const Answer outer = query(handle, kTotal);
    reentry_handle = 0;
    host.depth_probe = nullptr;
    expect_total(outer);
    EXPECT_GT(reentry_calls.load(), 0);
    EXPECT_EQ(reentry_status.load(), 18u);
    end(handle);
  }
  test_host_free(&host);
}

// ---- Threads -----------------------------------------------------------------------------------

// Holds the first scan call that reaches it until released; every later call passes.
std::latch* held_entered = nullptr;
std::latch* held_release = nullptr;
std::atomic<bool> hold_taken{false};
void hold_first_scan() {
  if (hold_taken.exchange(true)) return;
  held_entered->count_down();
  held_release->wait();
}

struct HeldScan {
  HeldScan() {
    hold_taken = false;
    held_entered = &entered;
    held_release = &release;
    analytical::set_scan_hook_for_testing(&hold_first_scan);
  }
  ~HeldScan() { analytical::set_scan_hook_for_testing(nullptr); }
  std::latch entered{1};
  std::latch release{1};
};

TEST(DuckDbThreads, QueriesOnOneHandleRunOneAfterTheOther) {
  Session session;
  const std::uint64_t handle = must_open(session.token, 4);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) expect_total(query(handle, kTotal));
      ++done;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 2);

  // A query held in its scan keeps the other caller waiting on the handle.
  HeldScan held;
  auto first = std::async(std::launch::async, [&] { return query(handle, kTotal); });
  held.entered.wait();
  auto second = std::async(std::launch::async, [&] { return query(handle, kTotal); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.release.count_down();
  expect_total(first.get());
  expect_total(second.get());
  end(handle);
}

TEST(DuckDbThreads, ACloseDuringAQueryWaitsForIt) {
  Session session;
  const std::uint64_t handle = must_open(session.token, 2);
  HeldScan held;
  auto running = std::async(std::launch::async, [&] { return query(handle, kTotal); });
  held.entered.wait();
  auto closing = std::async(std::launch::async, [&] { return close(handle); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.release.count_down();
  expect_total(running.get());
  EXPECT_EQ(closing.get(), kOk);
  EXPECT_EQ(query(handle, kTotal).report, kHandleClosed);
  EXPECT_EQ(release(handle), kOk);
}

TEST(DuckDbThreads, TwoHandlesOfOneSessionRunInParallel) {
  Session session;
  const std::uint64_t held_handle = must_open(session.token, 2);
  const std::uint64_t free_handle = must_open(session.token, 2);
  HeldScan held;
  auto running = std::async(std::launch::async, [&] { return query(held_handle, kTotal); });
  held.entered.wait();
  // Runs to its end while the other handle's query is held in its scan.
  expect_total(query(free_handle, kTotal));
  std::uint32_t readers = 0;
  EXPECT_EQ(reader_count(free_handle, &readers), kOk);
  held.release.count_down();
  expect_total(running.get());
  end(held_handle);
  end(free_handle);
}

}  // namespace
}  // namespace quillmere::duckdb_exports_test
