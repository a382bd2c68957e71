// The analytical calls of the runtime interface against the real DuckDB library and real
// sessions: the options record, "DQR1" results read back through the test reader, the handle's
// life cycle with its session, and re-entry from a host storage callback. Calls from several
// threads are in duckdb_exports_threads_test.cpp, on the stand-in library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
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
#include "support/duckdb_handle_calls.hpp"
#include "temp_directory.hpp"
#include "test_host.h"

namespace quillmere::testing {
// Local to this file: another test file of the program defines the printer of its own.
[[maybe_unused]] static std::ostream& operator<<(std::ostream& out, const HostReport& report) {
  // Gives a failed comparison readable text: the status, the two codes in brackets, then the
  // quoted message.
  return out << report.status << " (" << report.primary_code << ", " << report.extended_code
             << ") \"" << report.message << '"';
}
}  // namespace quillmere::testing

namespace quillmere::duckdb_exports_test {
namespace {

using testing::Dqr1Value;
using testing::HostReport;

using testing::call;
using testing::kOk;
constexpr auto contract = testing::contract_report;
// Two different refusals: this one answers while a handle is closed but not yet released, the next
// one once a release has succeeded. The life cycle test walks a handle through both.
const HostReport kHandleClosed = contract("DuckDB analytical handle is closed");
const HostReport kHandleReleased = contract("DuckDB analytical handle is invalid or released");
const HostReport kRecursive = contract("recursive Runtime Interface entry is refused");

std::string library_path() { return QUILLMERE_TEST_DUCKDB_LIBRARY; }

using testing::duckdb_handles::Answer;
using testing::duckdb_handles::Bindings;
using testing::duckdb_handles::close;
using testing::duckdb_handles::end;
using testing::duckdb_handles::open;
using testing::duckdb_handles::Options;
using testing::duckdb_handles::query;
using testing::duckdb_handles::reader_count;
using testing::duckdb_handles::release;
using testing::duckdb_handles::Session;

// The defaults, two readers and flags 1, suit tests that only need a working handle. Tests about
// reader counts or flags pass their own.
std::uint64_t must_open(std::uint64_t session, std::uint32_t readers = 2, std::uint32_t flags = 1) {
  return testing::duckdb_handles::must_open(session, library_path(), readers, flags);
}

// Copies the text out before the buffer is given back, since the bytes belong to the runtime.
// After a refusal the caller's text stays as it was, and the release is still expected to return
// 0, so a refused call must leave a buffer that can be released.
HostReport version(std::uint64_t handle, std::string* text) {
  BufferV1 buffer{};
  const HostReport report = call([&](ErrorV1* e) {
    return quillmere_runtime_duckdb_library_version_v1(handle, &buffer, e);
  });
  if (buffer.data != nullptr) text->assign(reinterpret_cast<const char*>(buffer.data), buffer.len);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, nullptr), 0u);
  return report;
}

// Wraps a plain integer in the reader's 128-bit signed alternative. A bare int64 would not select
// that member of the variant by itself.
Dqr1Value signed_value(std::int64_t value) { return testing::Dqr1Signed{value}; }

// The sum of t's amounts, which most queries here read.
constexpr const char* kTotal = "SELECT sum(amount)::BIGINT FROM t";
// The ASSERT leaves only this helper, so a caller carries on after a failed report. It stops here
// because the bytes of a failed query hold no row to read.
void expect_total(const Answer& answer) {
  ASSERT_EQ(answer.report, kOk);
  EXPECT_EQ(answer.read().rows.at(0).at(0), signed_value(550));
}

// ---- Options -----------------------------------------------------------------------------------

TEST(DuckDbOptions, InitWritesTheDefaultsWhichNameNoLibrary) {
  EXPECT_EQ(quillmere_runtime_duckdb_options_size_v1(), 32u);
  EXPECT_EQ(quillmere_runtime_duckdb_query_metrics_size_v1(), 64u);
  DuckDbOptionsV1 options;
  // Filling the record with 0xAB first means a byte the init call skips shows up in the memcmp
  // below, reserved fields and padding included.
  std::memset(&options, 0xAB, sizeof options);
  quillmere_runtime_duckdb_options_init_v1(&options);
  // Value initialization zeroes what is not named here, so the defaults are also required to have
  // flags 0, a null path and a path length of 0. That empty path is what the open at the end
  // refuses.
  DuckDbOptionsV1 expected{};
  expected.size = 32;
  expected.version = 1;
  expected.reader_count = 4;
  EXPECT_EQ(std::memcmp(&options, &expected, sizeof options), 0);
  // A null record must be tolerated; the check is simply that the call returns.
  quillmere_runtime_duckdb_options_init_v1(nullptr);

  DuckDbQueryMetricsV1 metrics;
  std::memset(&metrics, 0xAB, sizeof metrics);
  quillmere_runtime_duckdb_query_metrics_init_v1(&metrics);
  DuckDbQueryMetricsV1 empty{};
  empty.size = 64;
  empty.version = 1;
  EXPECT_EQ(std::memcmp(&metrics, &empty, sizeof metrics), 0);

  Session session;
  // Starts at 9 so that the 0 expected afterwards can only have been written by the refused open.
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
  // Each row changes a record that would otherwise open. "flags before the path" carries two
  // faults at once, flags 3 (known bit 1 plus unknown bit 2) and an empty path, and the message
  // shows which is checked first. The reader counts 0, 1, 64 and 65 stand on both sides of each
  // limit.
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
         // Static because the record keeps only the pointer, which is read by the open after this
         // lambda has returned. 0xFF cannot occur anywhere in UTF-8.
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
    // A fresh record for every case, so one case's change cannot leak into the next.
    Options options(library_path());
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
      // Compared with the record after the change, so "readers 1" expects 1 and "readers 64"
      // expects 64, while the two flags cases expect the helper's own count.
      EXPECT_EQ(readers, options.record.reader_count);
      end(handle);
    }
  }
  Options options(library_path());
  // Both pointers are null here and the message names the output: the place for the handle is
  // checked before the options. The next open supplies it and so reaches the null options, with
  // the handle already cleared to 0.
  EXPECT_EQ(open(session.token, nullptr, nullptr), contract("DuckDB analytical handle output is null"));
  std::uint64_t handle = 9;
  EXPECT_EQ(open(session.token, nullptr, &handle), contract("DuckDB options are null"));
  EXPECT_EQ(handle, 0u);
}

// Linux lists one directory per live thread of the process under /proc/self/task, so counting the
// entries counts DuckDB's workers too, whichever library started them.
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
  Options missing("/nonexistent/libduckdb.so");
  std::uint64_t handle = 9;
  // Session 0 would be refused by itself. Getting the library error instead shows that the load is
  // tried first; the next open, with a library that loads, gets as far as the session and reports
  // the 0.
  const HostReport unloadable = open(0, &missing.record, &handle);
  EXPECT_EQ(unloadable.status, 21u);
  EXPECT_TRUE(unloadable.message.starts_with("could not resolve DuckDB shared library"))
      << unloadable.message;

  Options options(library_path());
  EXPECT_EQ(open(0, &options.record, &handle), contract("session handle must be nonzero"));
  Session session;
  ASSERT_EQ(session.close(), kOk);
  // DuckDB starts a worker per reader; none may outlive the refused open.
  options.record.reader_count = 8;
  // Taken after the earlier opens, so only threads left behind by the next one can change it.
  // Eight readers make such a leftover plain in the count.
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
  // The layout in full, 40 bytes with the low byte of each number last: 4 of magic, 4 for the
  // column count, 6 for the column (kind, four-byte name length, name), 8 for the row count. A
  // value is a tag byte 1 and 16 bytes of integer, 17 in all, and NULL is the single tag 0.
  // Written out by hand so that an error shared by the encoder and the test reader cannot hide.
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
  // One column each for integer, floating, text and blob storage. The second row holds 0, an empty
  // text and an empty blob, which must not be confused with NULL on the way back.
  session.write("CREATE TABLE kinds(b INTEGER, r REAL, s TEXT, x BLOB)");
  session.write("INSERT INTO kinds VALUES (1, 2.5, 'hé', x'00ff'), (0, -0.5, '', x'')");
  const std::uint64_t handle = must_open(session.token, 4);
  // The lowest HUGEINT is reached as -(2^127 - 1) - 1, because 2^127 itself does not fit the type
  // and could not be written and then negated. Sorting by r downwards fixes the row order, 2.5
  // before -0.5, however the workers share the scan.
  const Answer answer = query(
      handle,
      "SELECT b = 1 AS flag, -170141183460469231731687303715884105727::HUGEINT - 1 AS lowest, "
      "18446744073709551615::UBIGINT AS highest, r, s, x, NULL::INTEGER AS nothing "
      "FROM kinds ORDER BY r DESC");
  ASSERT_EQ(answer.report, kOk);
  const testing::Dqr1Result result = answer.read();
  std::vector<std::uint8_t> kinds;
  for (const auto& column : result.columns) kinds.push_back(column.kind);
  // In order: boolean, signed, unsigned, floating, text, blob, and signed again. The last column
  // holds nothing but NULL, so its kind has to come from its declared type and not from its
  // values.
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 2}));
  EXPECT_EQ(result.columns[1].name, "lowest");
  ASSERT_EQ(result.rows.size(), 2u);
  // Shifting in the unsigned type sets the top bit alone; read as signed, that pattern is -2^127,
  // the value the query computes.
  const testing::Dqr1Signed lowest = static_cast<testing::Dqr1Signed>(
      static_cast<testing::Dqr1Unsigned>(1) << 127);
  EXPECT_EQ(result.rows[0],
            (std::vector<Dqr1Value>{true, lowest, testing::Dqr1Unsigned{18446744073709551615ull},
                                    2.5, std::string("hé"), testing::Dqr1Blob{{0x00, 0xFF}},
                                    std::monostate{}}));
  // The empty text and the empty blob come back as empty values of their own types; only the last
  // column is monostate, the reader's NULL.
  EXPECT_EQ(result.rows[1],
            (std::vector<Dqr1Value>{false, lowest, testing::Dqr1Unsigned{18446744073709551615ull},
                                    -0.5, std::string(), testing::Dqr1Blob{}, std::monostate{}}));
  EXPECT_EQ(answer.metrics.size, 64u);
  EXPECT_EQ(answer.metrics.version, 1u);
  // The metrics describe the scan of kinds: one start and both rows read. Four readers were
  // allowed, yet the two rows make two partitions.
  EXPECT_EQ(answer.metrics.scan_inits, 1u);
  EXPECT_EQ(answer.metrics.rows, 2u);
  EXPECT_EQ(answer.metrics.partitions, 2u);

  // No rows: the columns alone.
  const Answer none = query(handle, "SELECT id FROM t WHERE id > 100");
  ASSERT_EQ(none.report, kOk);
  EXPECT_TRUE(none.read().rows.empty());
  // Even with no rows the column list is encoded, so a caller still learns the name and the kind.
  EXPECT_EQ(none.read().columns, (std::vector<testing::Dqr1Column>{{2, "id"}}));
  end(handle);
}

// Shapes DuckDB's own statements never give, built by hand.
TEST(DuckDbResults, EncodingOfResultsWithoutColumnsAndOfMalformedOnes) {
  using analytical::DuckDbResultKind;
  using analytical::DuckDbValue;
  analytical::DuckDbQueryResult empty;
  // Two rows of no values. The expected 16 bytes are the magic, a column count of 0 and a row
  // count of 2: the count survives although no row data follows it.
  empty.rows = {{}, {}};
  auto bytes = duckdb_analytics::encode_result(empty);
  ASSERT_TRUE(bytes) << bytes.error().debug_string();
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{'D', 'Q', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               2}));

  analytical::DuckDbQueryResult result;
  result.columns = {{"n", DuckDbResultKind::Signed}};
  // Two values in a row under one declared column. The encoder must refuse, since the format has
  // no row lengths and a reader would take the extra value for the start of the next row.
  result.rows = {{DuckDbValue{analytical::Int128{1}}, DuckDbValue{analytical::Int128{2}}}};
  auto wide = duckdb_analytics::encode_result(result);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ErrorKind::ExecutionEngine);
  EXPECT_EQ(wide.error().message(), "DuckDB result row does not match its column count");
  // The width is right this time, one value for one column, so the encoder gets as far as
  // comparing the text with the declared Signed kind.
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
  // Only the table's name is looked for, because the rest of the sentence is DuckDB's own wording.
  EXPECT_NE(engine.report.message.find("no_such_table"), std::string::npos)
      << engine.report.message;
  EXPECT_EQ(engine.descriptor.token, 0u);
  // The counters are zero after a failure, but the record still carries its size of 64, so it
  // remains a well-formed metrics record.
  EXPECT_EQ(engine.metrics.rows, 0u);
  EXPECT_EQ(engine.metrics.size, 64u);

  // The statement is valid SQL and would work on a writable connection, so the refusal comes from
  // the read-only rule and not from the engine.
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
              // The SQL is null and empty as well, but the message names the row output: the
              // output pointers are checked before the SQL. The next call shows the same for the
              // metrics pointer.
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
  // One integer, 41, encoded for the single placeholder; the query adds 1 and must give 42.
  auto encoded = encode_bindings(SqliteBindings::positional({SqliteValue::integer(41)}));
  ASSERT_TRUE(encoded);
  const Answer bound = query(handle, "SELECT ?::BIGINT + 1", Bindings{encoded->data(), encoded->size()});
  ASSERT_EQ(bound.report, kOk);
  EXPECT_EQ(bound.read().rows.at(0).at(0), signed_value(42));

  // 0xFF is not a valid encoding, so passing it with length 0 shows that the length decides and
  // the byte is not read. The same array with length 1 is refused further down.
  const std::uint8_t junk[] = {0xFF};
  const Answer empty = query(handle, "SELECT count(*) FROM t", Bindings{junk, 0});
  const Answer unbound = query(handle, "SELECT count(*) FROM t");
  ASSERT_EQ(empty.report, kOk);
  EXPECT_EQ(empty.bytes, unbound.bytes);
  // How DuckDB's workers shared the scan may differ; what was scanned may not.
  EXPECT_EQ(empty.metrics.scan_inits, unbound.metrics.scan_inits);
  EXPECT_EQ(empty.metrics.partitions, unbound.metrics.partitions);
  EXPECT_EQ(empty.metrics.rows, unbound.metrics.rows);

  // Null is refused only together with a length; here the length claims 3 bytes.
  EXPECT_EQ(query(handle, "SELECT ?", Bindings{nullptr, 3}).report,
            contract("DuckDB bindings data is null for a nonempty slice"));
  // Any failure will do here: the test fixes that damaged bindings are refused, not how the
  // decoder words it.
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

  // Release does not close on the caller's behalf. The refusal must also leave the handle open,
  // which the query after it confirms.
  EXPECT_EQ(release(handle), contract("DuckDB analytical handle must be closed before release"));
  EXPECT_EQ(query(handle, kTotal).report, kOk);

  EXPECT_EQ(close(handle), kOk);
  // Closing twice is allowed, so cleanup code need not remember whether it has closed already.
  // That holds only until the release, after which close is refused too.
  EXPECT_EQ(close(handle), kOk);
  EXPECT_EQ(query(handle, kTotal).report, kHandleClosed);
  EXPECT_EQ(reader_count(handle, &readers), kHandleClosed);
  // It held 3 from the successful call above, so a refusal must reset the output and not leave an
  // old count behind.
  EXPECT_EQ(readers, 0u);
  EXPECT_EQ(version(handle, &text), kHandleClosed);
  EXPECT_EQ(release(handle), kOk);
  EXPECT_EQ(release(handle), kHandleReleased);
  EXPECT_EQ(close(handle), kHandleReleased);
  EXPECT_EQ(query(handle, kTotal).report, kHandleReleased);
  EXPECT_EQ(reader_count(handle, &readers), kHandleReleased);
  EXPECT_EQ(version(handle, &text), kHandleReleased);
  // Zero gets a message of its own, apart from that of a released handle, so a handle that was
  // never opened can be told from one used too late.
  for (const HostReport& zero : {close(0), release(0), query(0, kTotal).report}) {
    EXPECT_EQ(zero, contract("DuckDB analytical handle must be nonzero"));
  }
}

TEST(DuckDbLifeCycle, ClosingTheSessionClosesItsHandlesFirst) {
  Session session;
  Session other;
  const std::uint64_t first = must_open(session.token);
  // Opened with flags 0 and a single reader, so the session is shown to close both sorts of
  // handle.
  const std::uint64_t second = must_open(session.token, 1, 0);
  const std::uint64_t elsewhere = must_open(other.token);
  ASSERT_EQ(session.close(), kOk);
  std::uint32_t readers = 0;
  for (const std::uint64_t handle : {first, second}) {
    EXPECT_EQ(reader_count(handle, &readers), kHandleClosed);
    std::string text;
    EXPECT_EQ(version(handle, &text), kHandleClosed);
    // Succeeds without a close of its own because the session has done that. The handle still
    // exists in its closed state until this release, so closing a session does not spare the
    // caller the releases.
    EXPECT_EQ(release(handle), kOk);
  }
  // A handle of another session goes on answering: only the closed session's handles are affected.
  EXPECT_EQ(query(elsewhere, kTotal).report, kOk);
  end(elsewhere);
}

// ---- Re-entry ----------------------------------------------------------------------------------

TEST(DuckDbReentry, EveryCallButSizesAndInitsIsRefusedInsideACallback) {
  Session session;
  const std::uint64_t handle = must_open(session.token);
  Options options(library_path());
  {
    // Marks this thread as being inside a host callback until the block ends, so the refusals can
    // be tested without a real storage call.
    CallbackDepthScope depth;
    std::uint64_t opened = 9;
    EXPECT_EQ(open(session.token, &options.record, &opened), kRecursive);
    EXPECT_EQ(opened, 0u);
    EXPECT_EQ(query(handle, kTotal).report, kRecursive);
    // Passes bindings that are present but empty, where the line above passes none; both ways of
    // asking must be refused.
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
    // A size call reads no handle and no session, so it still answers inside a callback.
    EXPECT_EQ(quillmere_runtime_duckdb_options_size_v1(), 32u);
  }
  // Has to wait until the scope above is gone, since close and release are refused within it.
  end(handle);
}

// The storage callbacks of the host below call the query on the handle in `reentry_handle`.
std::atomic<std::uint64_t> reentry_handle{0};
// Atomic because a scan may call the host from DuckDB's workers while the test's own thread waits
// for the query.
std::atomic<int> reentry_calls{0};
std::atomic<std::uint32_t> reentry_status{0};
// Does nothing while reentry_handle is 0, so storing 0 there switches it off. It returns 0
// whatever the query answered; the outcome goes into the atomics, of which the status keeps only
// the latest.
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
    // Opened in an inner block so that the session, and the table adapter it uses, are finished
    // with before the host is freed.
    Session session(&table);
    const std::uint64_t handle = must_open(session.token, 2);
    // Installed only after the handle is open, because the callback needs a handle to query.
    host.depth_probe = &query_from_callback;
    reentry_handle = handle;
    // Writing through a connection reaches the host's storage; so does the query's reading
    // of what that wrote.
    session.write("INSERT INTO t VALUES (11, 0, 'x')");
    const Answer outer = query(handle, kTotal);
    // Switched off before the checks and before end, so closing the handle does not set off
    // further queries on it.
    reentry_handle = 0;
    host.depth_probe = nullptr;
    expect_total(outer);
    // How often storage is called is not fixed, so one call is enough. Without this check the test
    // could pass with the callback never having run.
    EXPECT_GT(reentry_calls.load(), 0);
    EXPECT_EQ(reentry_status.load(), 18u);
    end(handle);
  }
  test_host_free(&host);
}
}  // namespace
}  // namespace quillmere::duckdb_exports_test
