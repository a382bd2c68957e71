// The statement-inspection, checkpoint and status exports, on connection handles and on the
// session's default connection. Records are read back at the byte offsets of their layout, not
// through the header's structs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "export_calls.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "session_handles.hpp"

namespace quillmere::inspection_exports_test {
namespace {

using testing::call;
using testing::contract_report;
using testing::HostOpenOptions;
using testing::HostReport;
using testing::kOk;
using testing::must_execute;
using testing::Via;

// The tests that loop over this array share one session between the two passes, so whatever the
// connection pass leaves in the database is still there for the session pass. Checks must
// therefore compare with a value read in the same pass, or use names of their own per pass.
constexpr Via kBoth[] = {Via::Connection, Via::Session};
std::string name_of(Via via) { return via == Via::Connection ? "connection" : "session"; }

// The view's length is not carried along, so callers pass sql.size() beside it. A view built from
// (nullptr, 0) comes out as a null pointer, which lets a test send an empty slice with no address.
const std::uint8_t* text(std::string_view sql) {
  return reinterpret_cast<const std::uint8_t*>(sql.data());
}

// Holds one session and one explicit connection on it. Profile 2 is write-ahead logging and
// profile 1 is rollback; the second argument of must_connect is true for profile 2 alone. The
// options are a member, so they are built before the constructor body opens the session and
// outlive the destructor body that ends it.
struct OpenSession {
  explicit OpenSession(std::uint32_t profile = 2) : options(profile) {
    session = testing::must_open(options);
    connection = testing::must_connect(session, profile == 2);
  }
  // The connection goes first because it was opened on the session.
  ~OpenSession() {
    testing::end_connection(connection);
    testing::end_session(session);
  }
  // The two answers lead to different connections on the same database: the explicit one, or the
  // session's default connection. The handle must be used with the export family of the same Via.
  std::uint64_t handle(Via via) const { return via == Via::Connection ? connection : session; }

  HostOpenOptions options;
  std::uint64_t session = 0;
  std::uint64_t connection = 0;
};

// Reads the scheduler's counter through the library's internal session lookup, not through an
// export. The lookup result is dereferenced without a check, so the session must still be open.
std::uint64_t local_commits_reported(std::uint64_t session) {
  auto entry = lookup_session(session);
  return (*entry)
      ->with_auto_sync([](AutoSyncScheduler& scheduler) { return scheduler.local_commits(); })
      .value();
}

std::uint64_t connection_count(std::uint64_t session) {
  // Starts at 7 so that an export which never writes its output cannot pass for one that reported
  // 0 or 1 connections.
  std::uint64_t count = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connection_count_v1(session, &count, e);
            }),
            kOk);
  return count;
}

// ---- Inspection calls, as a host makes them ----

struct Info {
  // The outputs start at 7, a value no test here expects back. A 0 after a refusal thus proves
  // that the export cleared the output, and a 1 or 2 that it wrote an answer.
  HostReport report;
  std::uint32_t readonly = 7;
  std::uint32_t parameters = 7;
};

// The caller has to pair via with the matching handle, since nothing here checks it. The report is
// returned rather than asserted, so the same helper serves both successes and refusals.
Info info(Via via, std::uint64_t handle, std::string_view sql) {
  Info answer;
  answer.report = call([&](ErrorV1* e) {
    return via == Via::Connection
               ? quillmere_runtime_connection_statement_info_v1(
                     handle, text(sql), sql.size(), &answer.readonly, &answer.parameters, e)
               : quillmere_runtime_session_statement_info_v1(
                     handle, text(sql), sql.size(), &answer.readonly, &answer.parameters, e);
  });
  return answer;
}

// An empty columns member has two causes: the call handed out no buffer, or the statement yields
// no columns, as with an INSERT. Tests look at token to tell them apart.
struct Metadata {
  HostReport report;
  std::uint32_t readonly = 7;
  std::uint32_t parameters = 7;
  std::uint64_t token = 7;
  SqliteRows columns;
};

Metadata metadata(Via via, std::uint64_t handle, std::string_view sql) {
  Metadata answer;
  // The nonzero token is deliberate. A refusing export has to overwrite it with 0; if it left the
  // 7, the branch below would take the null data and length 7 for a real buffer.
  BufferV1 buffer{7, nullptr, 7};
  answer.report = call([&](ErrorV1* e) {
    return via == Via::Connection
               ? quillmere_runtime_connection_statement_metadata_v1(handle, text(sql), sql.size(),
                                                                    &answer.readonly,
                                                                    &answer.parameters, &buffer, e)
               : quillmere_runtime_session_statement_metadata_v1(handle, text(sql), sql.size(),
                                                                 &answer.readonly,
                                                                 &answer.parameters, &buffer, e);
  });
  answer.token = buffer.token;
  // A nonzero token means the host now owns a buffer and must release it. The bytes are decoded
  // first because they belong to the released buffer afterwards. answer.token keeps the old
  // number, good only for comparing with zero.
  if (buffer.token != 0) {
    answer.columns = decode_rows(std::span<const std::uint8_t>(buffer.data, buffer.len)).value();
    EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, nullptr), 0u);
  }
  return answer;
}

struct Pragma {
  HostReport report;
  std::uint32_t is_pragma = 7;
  std::uint64_t token = 7;
  std::string name;
  std::uint32_t has_value = 7;

  // Compares the report and the four outputs together, so a single expectation also catches a
  // stray error message or an output left at 7.
  bool operator==(const Pragma&) const = default;
};

Pragma pragma(Via via, std::uint64_t handle, std::string_view sql) {
  Pragma answer;
  BufferV1 buffer{7, nullptr, 7};
  answer.report = call([&](ErrorV1* e) {
    return via == Via::Connection
               ? quillmere_runtime_connection_statement_pragma_v1(handle, text(sql), sql.size(),
                                                                  &answer.is_pragma, &buffer,
                                                                  &answer.has_value, e)
               : quillmere_runtime_session_statement_pragma_v1(handle, text(sql), sql.size(),
                                                               &answer.is_pragma, &buffer,
                                                               &answer.has_value, e);
  });
  answer.token = buffer.token;
  // The name is copied by length before the release, so it needs no terminator and does not point
  // into the buffer once that is gone.
  if (buffer.token != 0) {
    answer.name.assign(reinterpret_cast<const char*>(buffer.data), buffer.len);
    EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, nullptr), 0u);
    answer.token = 1;  // nonzero; the value itself is the registry's
  }
  return answer;
}

struct Readonly {
  HostReport report;
  std::uint32_t readonly = 7;
};

Readonly readonly(Via via, std::uint64_t handle, std::string_view sql) {
  Readonly answer;
  answer.report = call([&](ErrorV1* e) {
    return via == Via::Connection ? quillmere_runtime_connection_statement_readonly_v1(
                                        handle, text(sql), sql.size(), &answer.readonly, e)
                                  : quillmere_runtime_session_statement_readonly_v1(
                                        handle, text(sql), sql.size(), &answer.readonly, e);
  });
  return answer;
}

// ---- Records, read at their offsets ----

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // Copying through memcpy works at any offset, aligned or not, and reads the value in the
  // machine's own byte order. There is no bounds check: offset plus the value's size must lie
  // within the record.
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
std::int32_t i32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::int32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
std::uint64_t u64_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}
// Whether every byte from `offset` on is zero.
bool zero_from(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // The offset may be at most the size of the record; at exactly the size the range is empty and
  // the answer is true. For a 112-byte record, offset 8 covers the 104 bytes after the two header
  // words.
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

enum class RecordCall { Checkpoint, CheckpointStatus, PrefetchStatus };

// Keeps the whole buffer after the call, including bytes the export did not touch, so a test can
// tell written, cleared and untouched parts apart.
struct Record {
  HostReport report;
  std::vector<std::uint8_t> bytes;
};

// The call on a record of `buffer_size` bytes filled with 0xAB, declared as `declared`.
Record record_call(RecordCall kind, Via via, std::uint64_t handle, std::uint32_t declared,
                   std::size_t buffer_size) {
  Record answer;
  // The fill is neither zero nor a plausible answer: an untouched 32-bit field reads 0xABABABAB,
  // so both a missing write and a missing clear show up.
  answer.bytes.assign(buffer_size, 0xAB);
  // Taken after the buffer has its final size, because resizing the vector later would leave this
  // pointer dangling.
  void* out = answer.bytes.data();
  const bool c = via == Via::Connection;
  // The return type is spelled out because the exports return an unsigned 32-bit status while the
  // final return is a plain int, and the lambda could not deduce one type from both.
  answer.report = call([&](ErrorV1* e) -> std::uint32_t {
    switch (kind) {
      case RecordCall::Checkpoint: {
        auto* r = static_cast<CheckpointResultV1*>(out);
        return c ? quillmere_runtime_connection_checkpoint_v1(handle, r, declared, e)
                 : quillmere_runtime_session_checkpoint_v1(handle, r, declared, e);
      }
      case RecordCall::CheckpointStatus: {
        auto* r = static_cast<CheckpointStatusV1*>(out);
        return c ? quillmere_runtime_connection_checkpoint_status_v1(handle, r, declared, e)
                 : quillmere_runtime_session_checkpoint_status_v1(handle, r, declared, e);
      }
      case RecordCall::PrefetchStatus: {
        auto* r = static_cast<PrefetchStatusV1*>(out);
        return c ? quillmere_runtime_connection_prefetch_status_v1(handle, r, declared, e)
                 : quillmere_runtime_session_prefetch_status_v1(handle, r, declared, e);
      }
    }
    // Reached only if kind is none of the three enumerators.
    return 0;
  });
  return answer;
}

// The well-formed call: the size of the record's layout serves both as the declared size and as
// the length of the buffer. A change to a record's layout has to be repeated in these three
// numbers.
Record record_call(RecordCall kind, Via via, std::uint64_t handle) {
  const std::uint32_t size = kind == RecordCall::Checkpoint         ? 16
                             : kind == RecordCall::CheckpointStatus ? 112
                                                                    : 192;
  return record_call(kind, via, handle, size, size);
}

// ---- Tests ----

TEST(InspectionExports, OutputsAndSqlAreCheckedBeforeTheHandle) {
  // Shared by the info and metadata calls below, as the metadata export refuses a null output in
  // the same words.
  const HostReport info_null = contract_report("statement-info output is null");
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const bool c = via == Via::Connection;
    // Neither number is a handle this test opened. Getting the same argument error for both shows
    // that the handle has not been consulted yet.
    for (std::uint64_t handle : {std::uint64_t{0}, std::uint64_t{987'654'321}}) {
      std::uint32_t flag = 7;
      std::uint32_t count = 7;
      BufferV1 buffer{7, text("x"), 7};
      // Three things are wrong at once: a null output, null SQL with length 4, and a bad handle.
      // The report names the output, so outputs are checked first. The other output is still
      // cleared although its neighbour is null.
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return c ? quillmere_runtime_connection_statement_info_v1(handle, nullptr, 4,
                                                                            &flag, nullptr, e)
                           : quillmere_runtime_session_statement_info_v1(handle, nullptr, 4, &flag,
                                                                         nullptr, e);
                }),
                info_null);
      EXPECT_EQ(flag, 0u);
      // Back to 7, since the previous call left 0 and the next check would otherwise pass without
      // any clearing. count needs no reset here because the first call was given null in its
      // place.
      flag = 7;
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return c ? quillmere_runtime_connection_statement_metadata_v1(
                                 handle, nullptr, 4, &flag, &count, nullptr, e)
                           : quillmere_runtime_session_statement_metadata_v1(
                                 handle, nullptr, 4, &flag, &count, nullptr, e);
                }),
                info_null);
      EXPECT_EQ(flag, 0u);
      EXPECT_EQ(count, 0u);
      flag = 7;
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return c ? quillmere_runtime_connection_statement_pragma_v1(
                                 handle, nullptr, 4, &flag, &buffer, nullptr, e)
                           : quillmere_runtime_session_statement_pragma_v1(
                                 handle, nullptr, 4, &flag, &buffer, nullptr, e);
                }),
                contract_report("statement-pragma output is null"));
      EXPECT_EQ(flag, 0u);
      EXPECT_EQ(buffer.token, 0u);
      EXPECT_EQ(buffer.data, nullptr);
      EXPECT_EQ(buffer.len, 0u);
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return c ? quillmere_runtime_connection_statement_readonly_v1(handle, nullptr, 4,
                                                                                nullptr, e)
                           : quillmere_runtime_session_statement_readonly_v1(handle, nullptr, 4,
                                                                             nullptr, e);
                }),
                contract_report("statement-readonly output is null"));
      // A null pointer with length 0 is an acceptable empty slice, and the output is present, so
      // what remains to be refused is the handle.
      EXPECT_EQ(readonly(via, handle, std::string_view(nullptr, 0)).report.status, 18u);
    }
    // Written out by hand because the helper takes a string_view, which cannot validly pair a null
    // pointer with length 4. Handle 0 is bad too, so the SQL message shows that the slice is
    // checked before the handle.
    Readonly null_sql;
    null_sql.report = call([&](ErrorV1* e) {
      return c ? quillmere_runtime_connection_statement_readonly_v1(0, nullptr, 4,
                                                                    &null_sql.readonly, e)
               : quillmere_runtime_session_statement_readonly_v1(0, nullptr, 4, &null_sql.readonly,
                                                                 e);
    });
    EXPECT_EQ(null_sql.report, contract_report("sql data is null for a nonempty slice"));
    // The byte 0xFF never occurs in UTF-8. With handle 0 this again shows the text being checked
    // ahead of the handle.
    EXPECT_EQ(readonly(via, 0, "SELECT '\xff'").report, contract_report("sql is not UTF-8"));
  }
}

TEST(InspectionExports, StatementsAreDescribedWithoutRunning) {
  OpenSession open;
  // Created on the explicit connection, yet the session pass uses it too, because both handles
  // reach the same database. It also comes before the commit count is read, so its own commit is
  // part of the baseline.
  must_execute(Via::Connection, open.connection, "CREATE TABLE t(a, b)");
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    const std::uint64_t commits = local_commits_reported(open.session);

    // Empty SQL reaches the preparation, which finds no statement.
    const HostReport no_statement = contract_report("execute requires exactly one SQL statement");
    EXPECT_EQ(readonly(via, handle, std::string_view(nullptr, 0)).report, no_statement);
    Info empty = info(via, handle, std::string_view(nullptr, 0));
    EXPECT_EQ(empty.report, no_statement);
    EXPECT_EQ(empty.readonly, 0u);
    EXPECT_EQ(empty.parameters, 0u);

    // SQLite numbers the bare ? as 1 and the named :b as 2, hence two parameters.
    Info select = info(via, handle, "SELECT ?, :b FROM t");
    EXPECT_EQ(select.report, kOk);
    EXPECT_EQ(select.readonly, 1u);
    EXPECT_EQ(select.parameters, 2u);
    Info insert = info(via, handle, "INSERT INTO t VALUES (?, ?)");
    EXPECT_EQ(insert.report, kOk);
    EXPECT_EQ(insert.readonly, 0u);
    EXPECT_EQ(insert.parameters, 2u);
    EXPECT_EQ(readonly(via, handle, "SELECT a FROM t").readonly, 1u);
    EXPECT_EQ(readonly(via, handle, "DELETE FROM t").readonly, 0u);

    // Executing this SELECT would give one row. The empty rows below show that the statement was
    // prepared for its column names but not stepped.
    Metadata pair = metadata(via, handle, "SELECT 1 AS a, 2 AS b");
    EXPECT_EQ(pair.report, kOk);
    EXPECT_NE(pair.token, 0u);
    EXPECT_EQ(pair.columns.columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(pair.columns.rows.empty());
    // A statement without columns still succeeds with a buffer, one that decodes to no columns and
    // no rows. A zero token therefore does not stand for "no columns".
    Metadata insert_columns = metadata(via, handle, "INSERT INTO t VALUES (1, 2)");
    EXPECT_EQ(insert_columns.report, kOk);
    EXPECT_NE(insert_columns.token, 0u);
    EXPECT_TRUE(insert_columns.columns.columns.empty());
    EXPECT_TRUE(insert_columns.columns.rows.empty());
    EXPECT_EQ(insert_columns.readonly, 0u);

    // Refusals of execution apply; the outputs stay cleared.
    Metadata vacuum = metadata(via, handle, "VACUUM");
    EXPECT_EQ(vacuum.report.status, 18u);
    EXPECT_EQ(vacuum.token, 0u);
    EXPECT_EQ(info(via, handle, "SELECT 1; SELECT 2").report,
              contract_report("execute accepts exactly one SQL statement"));

    // Nothing inspected ran: no row, no local commit.
    EXPECT_EQ(testing::first_integers(must_execute(via, handle, "SELECT count(*) FROM t")),
              std::vector<std::int64_t>{0});
    EXPECT_EQ(local_commits_reported(open.session), commits);
  }
}

TEST(InspectionExports, PragmasAreNamedInLowerCase) {
  OpenSession open;
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    EXPECT_EQ(pragma(via, handle, "PRAGMA Cache_Size"), (Pragma{kOk, 1, 1, "cache_size", 0}));
    EXPECT_EQ(pragma(via, handle, "PRAGMA cache_size = 100"), (Pragma{kOk, 1, 1, "cache_size", 1}));
    // A library-owned PRAGMA is reported, not refused; text after the first statement is not
    // looked at.
    EXPECT_EQ(pragma(via, handle, "PRAGMA journal_mode = delete; nonsense"),
              (Pragma{kOk, 1, 1, "journal_mode", 1}));
    EXPECT_EQ(pragma(via, handle, "SELECT 1"), (Pragma{kOk, 0, 0, "", 0}));
    Pragma vacuum = pragma(via, handle, "VACUUM");
    EXPECT_EQ(vacuum.report.status, 18u);
    EXPECT_EQ(vacuum.token, 0u);
    EXPECT_EQ(pragma(via, handle, std::string_view(nullptr, 0)).report,
              contract_report("execute requires exactly one SQL statement"));
    // Looking at a PRAGMA does not run it.
    EXPECT_EQ(pragma(via, handle, "PRAGMA user_version = 5"),
              (Pragma{kOk, 1, 1, "user_version", 1}));
    // A new database has user_version 0, so a 5 here would mean the inspection had carried out the
    // assignment.
    EXPECT_EQ(testing::first_integers(must_execute(via, handle, "PRAGMA user_version")),
              std::vector<std::int64_t>{0});
  }
}

TEST(InspectionExports, RecordsOfTheWrongSizeAreLeftAsTheyWere) {
  OpenSession open;
  // Each declared size is the proper size of a different record: 112 for the 16-byte result, 16
  // for the 112-byte status, 112 for the 192-byte status. A size that is valid elsewhere must
  // still be refused.
  struct Case {
    RecordCall kind;
    std::uint32_t declared;
    std::string name;
  };
  const std::vector<Case> cases = {
      {RecordCall::Checkpoint, 112, "checkpoint result"},
      {RecordCall::CheckpointStatus, 16, "checkpoint status"},
      {RecordCall::PrefetchStatus, 112, "prefetch status"},
  };
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    for (const Case& c : cases) {
      // The buffer has the length of the largest record whatever size is declared, so the
      // comparison below can show a stray write anywhere in those 192 bytes.
      Record wrong = record_call(c.kind, via, open.handle(via), c.declared, 192);
      EXPECT_EQ(wrong.report, contract_report(c.name + " output has the wrong structure size"));
      EXPECT_EQ(wrong.bytes, std::vector<std::uint8_t>(192, 0xAB));
    }
    // The declared sizes in these three calls are right and the handle is 0, so the report shows
    // the null output being caught before the handle.
    EXPECT_EQ(call([&](ErrorV1* e) {
                return via == Via::Connection
                           ? quillmere_runtime_connection_checkpoint_v1(0, nullptr, 16, e)
                           : quillmere_runtime_session_checkpoint_v1(0, nullptr, 16, e);
              }),
              contract_report("checkpoint result output is null"));
    EXPECT_EQ(call([&](ErrorV1* e) {
                return via == Via::Connection
                           ? quillmere_runtime_connection_checkpoint_status_v1(0, nullptr, 112, e)
                           : quillmere_runtime_session_checkpoint_status_v1(0, nullptr, 112, e);
              }),
              contract_report("checkpoint status output is null"));
    EXPECT_EQ(call([&](ErrorV1* e) {
                return via == Via::Connection
                           ? quillmere_runtime_connection_prefetch_status_v1(0, nullptr, 192, e)
                           : quillmere_runtime_session_prefetch_status_v1(0, nullptr, 192, e);
              }),
              contract_report("prefetch status output is null"));
    // A sound record on a bad handle comes back as its header and zeros.
    Record unknown = record_call(RecordCall::CheckpointStatus, via, 0);
    EXPECT_EQ(unknown.report.status, 18u);
    EXPECT_EQ(u32_at(unknown.bytes, 0), 112u);
    EXPECT_EQ(u32_at(unknown.bytes, 4), 1u);
    EXPECT_TRUE(zero_from(unknown.bytes, 8));
  }
}

TEST(InspectionExports, AManualCheckpointIsCountedAndReportsSqlitesFrames) {
  OpenSession open;
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    const std::uint64_t handle = open.handle(via);
    // Both passes write to the same database, so the second needs a table name of its own or its
    // CREATE TABLE would fail.
    const std::string table = via == Via::Connection ? "c" : "s";
    must_execute(via, handle, "CREATE TABLE " + table + "(v)");
    // About 210,000 bytes of blobs, enough to put frames in the log but far below the
    // 67,108,864-byte limit checked below.
    for (int i = 0; i < 3; ++i) {
      must_execute(via, handle, "INSERT INTO " + table + " VALUES (zeroblob(70000))");
    }

    Record before = record_call(RecordCall::CheckpointStatus, via, handle);
    ASSERT_EQ(before.report, kOk);
    EXPECT_EQ(u32_at(before.bytes, 0), 112u);
    EXPECT_EQ(u32_at(before.bytes, 4), 1u);
    EXPECT_EQ(u32_at(before.bytes, 8), 1u);   // available
    EXPECT_EQ(u32_at(before.bytes, 20), 0u);  // reserved
    // These are 64 MiB and, in the next field, twice that. The first is the soft limit that the
    // "due" flag is compared against later on.
    EXPECT_EQ(u64_at(before.bytes, 24), 67'108'864u);
    EXPECT_EQ(u64_at(before.bytes, 32), 134'217'728u);
    EXPECT_GT(u64_at(before.bytes, 40), 0u);  // the WAL holds the inserts' frames

    Record result = record_call(RecordCall::Checkpoint, via, handle);
    ASSERT_EQ(result.report, kOk);
    EXPECT_EQ(u32_at(result.bytes, 0), 16u);
    EXPECT_EQ(u32_at(result.bytes, 4), 1u);
    // A truncating checkpoint leaves an empty log, every frame of it written back.
    EXPECT_EQ(i32_at(result.bytes, 8), 0);
    EXPECT_EQ(i32_at(result.bytes, 12), 0);

    // The counters are compared with the earlier record rather than with fixed numbers, so the
    // test does not depend on what had been counted before this pass.
    Record after = record_call(RecordCall::CheckpointStatus, via, handle);
    ASSERT_EQ(after.report, kOk);
    EXPECT_EQ(u64_at(after.bytes, 64), u64_at(before.bytes, 64) + 1);  // manual
    EXPECT_EQ(u64_at(after.bytes, 72), u64_at(before.bytes, 72) + 1);  // completed
    EXPECT_EQ(u64_at(after.bytes, 80), u64_at(before.bytes, 80));      // failures
    EXPECT_EQ(u64_at(after.bytes, 40), 0u);                            // wal_bytes
    // Derived from the record's own fields: with 0 bytes in the log and a limit of 67,108,864 the
    // comparison is false, so "due" is expected to be 0.
    const bool at_soft_limit = u64_at(after.bytes, 40) >= u64_at(after.bytes, 24);
    EXPECT_EQ(u32_at(after.bytes, 12), at_soft_limit ? 1u : 0u);  // due
    EXPECT_GT(u64_at(after.bytes, 96), 0u);                       // verified pages
    EXPECT_GT(u64_at(after.bytes, 104), 0u);                      // reclaimed bytes

    // Inside a transaction the checkpoint is refused and the record holds its header and zeros.
    must_execute(via, handle, "BEGIN");
    Record refused = record_call(RecordCall::Checkpoint, via, handle);
    EXPECT_EQ(refused.report, contract_report("checkpoint requires no open transaction"));
    EXPECT_EQ(u32_at(refused.bytes, 0), 16u);
    EXPECT_EQ(u32_at(refused.bytes, 4), 1u);
    EXPECT_TRUE(zero_from(refused.bytes, 8));
    // SQLite accepts a ROLLBACK only while a transaction is open, so this also shows that the
    // refused checkpoint did not end it. It leaves the handle free for the calls that follow.
    must_execute(via, handle, "ROLLBACK");

    // Without a prefetch runtime the prefetch status reads as disabled.
    Record prefetch = record_call(RecordCall::PrefetchStatus, via, handle);
    EXPECT_EQ(prefetch.report, kOk);
    EXPECT_EQ(u32_at(prefetch.bytes, 0), 192u);
    EXPECT_EQ(u32_at(prefetch.bytes, 4), 1u);
    EXPECT_TRUE(zero_from(prefetch.bytes, 8));
  }
}

TEST(InspectionExports, ConnectionsWithoutCheckpointLimitsReportNone) {
  // The rollback profile, and a write-ahead-log connection opened without limits.
  OpenSession rollback(1);
  OpenSession wal(2);
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  // Cleared after the init call, which fills in the record. This is what makes the connection one
  // without checkpoint limits.
  attachment.flags = 0;
  std::uint64_t unlimited = 0;
  // A hard assertion, because the loop below uses the handle this call returns.
  ASSERT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connect_v1(wal.session, &attachment, nullptr,
                                                          &unlimited, e);
            }),
            kOk);
  // The write-ahead-log session's own handle is left out: its default connection does have limits,
  // and would not read as zeros.
  for (auto [via, handle] :
       {std::pair{Via::Connection, rollback.connection}, std::pair{Via::Session, rollback.session},
        std::pair{Via::Connection, unlimited}}) {
    Record status = record_call(RecordCall::CheckpointStatus, via, handle);
    EXPECT_EQ(status.report, kOk);
    EXPECT_EQ(u32_at(status.bytes, 0), 112u);
    EXPECT_EQ(u32_at(status.bytes, 4), 1u);
    // This includes the word at offset 8, which is 1 on connections that have limits, so here it
    // says "not available".
    EXPECT_TRUE(zero_from(status.bytes, 8));
  }
  // Asking for the status succeeds on a rollback session, while asking for a checkpoint is
  // refused.
  EXPECT_EQ(record_call(RecordCall::Checkpoint, Via::Session, rollback.session).report,
            contract_report("checkpoint is available only in WAL mode"));
  // OpenSession does not know about this extra connection, so it is ended by hand before wal goes
  // out of scope and closes its session.
  testing::end_connection(unlimited);
}

TEST(InspectionExports, StatusCallsLeaveAnEmptyBranchPristine) {
  HostOpenOptions options;
  // Opened without OpenSession, whose explicit connection would be counted and would spoil the
  // check for a single connection.
  const std::uint64_t session = testing::must_open(options);
  // The default connection is opened but not attached: no bootstrap commit is made.
  Record status = record_call(RecordCall::CheckpointStatus, Via::Session, session);
  EXPECT_EQ(status.report, kOk);
  EXPECT_EQ(u32_at(status.bytes, 8), 1u);
  EXPECT_EQ(u64_at(status.bytes, 24), 67'108'864u);
  EXPECT_EQ(u64_at(status.bytes, 40), 0u);
  EXPECT_TRUE(
      zero_from(std::vector<std::uint8_t>(status.bytes.begin() + 48, status.bytes.end()), 0));
  EXPECT_EQ(record_call(RecordCall::PrefetchStatus, Via::Session, session).report, kOk);
  // One connection after two status calls: the second reused the default connection that the first
  // had opened.
  EXPECT_EQ(connection_count(session), 1u);
  EXPECT_EQ(local_commits_reported(session), 0u);

  // The first inspection attaches, bootstrapping the branch; its commit is reported once.
  EXPECT_EQ(info(Via::Session, session, "SELECT 1").report, kOk);
  EXPECT_EQ(local_commits_reported(session), 1u);
  // Still one, so the inspection attached the connection already open instead of adding another.
  EXPECT_EQ(connection_count(session), 1u);
  testing::end_session(session);
}

TEST(InspectionExports, CallsFromAStorageCallbackAreRefusedAfterTheirArguments) {
  OpenSession open;
  // Must be declared after open. Locals are destroyed in reverse order, so the depth drops before
  // OpenSession ends its handles; otherwise those calls would themselves be made at callback
  // depth.
  CallbackDepthScope depth;  // lowered before the session closes
  const HostReport recursive = contract_report("recursive Runtime Interface entry is refused");
  for (Via via : kBoth) {
    SCOPED_TRACE(name_of(via));
    EXPECT_EQ(info(via, open.handle(via), "SELECT 1").report, recursive);
    EXPECT_EQ(record_call(RecordCall::CheckpointStatus, via, open.handle(via)).report, recursive);
    // Declares 12 bytes for a 16-byte record. The size error is reported instead of the recursion,
    // which places the recursion check after the argument checks; the invalid UTF-8 below shows
    // the same for SQL.
    EXPECT_EQ(record_call(RecordCall::Checkpoint, via, open.handle(via), 12, 16).report,
              contract_report("checkpoint result output has the wrong structure size"));
    EXPECT_EQ(readonly(via, open.handle(via), "SELECT '\xff'").report,
              contract_report("sql is not UTF-8"));
  }
}

}  // namespace
}  // namespace quillmere::inspection_exports_test
