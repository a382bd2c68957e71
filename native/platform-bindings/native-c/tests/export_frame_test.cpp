/*
 * Checks run_export, the wrapper that runs a body, turns its result or a thrown exception into a
 * status number, and fills the host's error record. Most tests fill a record with garbage, run a
 * small lambda through the wrapper, and read the record back as raw bytes at fixed offsets, as a
 * host in another language would. A nonempty message lives in a library buffer, so it must be read
 * before that buffer is released. Further tests cover a null record, a poisoned lock and a message
 * that cannot be registered.
 */
#include "export_frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "library_buffers.hpp"
#include "next_resource_override.hpp"
#include "quillmere_runtime.h"
#include "token_registry.hpp"

namespace quillmere::export_frame_test {
namespace {

// The record as the host reads it: little-endian words at fixed byte offsets.
struct HostView {
  // Six 4-byte words fill offsets 0 to 20 and three 8-byte words sit at 24, 32 and 40, 48 bytes in
  // all. Changing the record's layout means changing the offsets in host_view as well.
  std::uint32_t size, version, status, primary_code, extended_code, reserved;
  std::uint64_t message_buffer, message_data, message_len;
};

std::uint64_t read_le(const unsigned char* bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  // Byte k carries weight 256 to the power k: 13 08 00 00 in hex gives 19 + 8 * 256 = 2067. The
  // byte is widened to 64 bits before the shift because shifts go up to 56.
  for (std::size_t k = 0; k < width; ++k) value |= std::uint64_t{bytes[offset + k]} << (8 * k);
  return value;
}

HostView host_view(const ErrorV1& record) {
  unsigned char bytes[48];
  static_assert(sizeof(record) == sizeof(bytes));
  std::memcpy(bytes, &record, sizeof(bytes));
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(read_le(bytes, at, 4)); };
  return HostView{u32(0),  u32(4),  u32(8),  u32(12), u32(16), u32(20),
                  read_le(bytes, 24, 8), read_le(bytes, 32, 8), read_le(bytes, 40, 8)};
}

// message_data is an address held as an integer. Copy the text out before calling release_message,
// since the buffer behind it is gone afterwards.
std::string message_of(const HostView& view) {
  return std::string(reinterpret_cast<const char*>(view.message_data), view.message_len);
}

ErrorV1 garbage_record() {
  ErrorV1 record;
  // The filler is nonzero in each byte, so a field that the code under test forgets to write is
  // visible.
  std::memset(&record, 0xA5, sizeof(record));
  return record;
}

// An empty record is 48 bytes of zero except for size 48 at byte 0 and version 1 at byte 4.
// Comparing whole records also covers the reserved word.
void expect_empty(const ErrorV1& record) {
  std::array<unsigned char, 48> expected{};
  expected[0] = 48;
  expected[4] = 1;
  EXPECT_EQ(std::memcmp(&record, expected.data(), expected.size()), 0);
}

// Releases the message buffer, which must exist and be released exactly once.
void release_message(const HostView& view) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_NE(view.message_buffer, 0u);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(view.message_buffer, nullptr), 0u);
}

// Status numbers are a contract with hosts, so a new kind needs its own row and old rows must keep
// their numbers. The mapping is not one to one: ReplayMismatch shares 18 with ContractViolation.
TEST(ExportFrame, EveryKindReturnsItsStatusFromTheFixedTable) {
  struct Row {
    ErrorKind kind;
    std::uint32_t status;
  };
  const Row rows[] = {
      {ErrorKind::InternalFailure, 1},
      {ErrorKind::Missing, 2},
      {ErrorKind::StorageFull, 3},
      {ErrorKind::StorageUnavailable, 4},
      {ErrorKind::Integrity, 5},
      {ErrorKind::Conflict, 6},
      {ErrorKind::Unavailable, 7},
      {ErrorKind::FormatVersionUnsupported, 8},
      {ErrorKind::KeyRequired, 9},
      {ErrorKind::WrongKeyOrCorrupt, 10},
      {ErrorKind::RemoteReadRequired, 11},
      {ErrorKind::ReadOnlyRevision, 12},
      {ErrorKind::HistoryRetired, 13},
      {ErrorKind::SyncDeferred, 14},
      {ErrorKind::WriteCapacityExceeded, 15},
      {ErrorKind::BudgetRefused, 16},
      {ErrorKind::IdentityRefused, 17},
      {ErrorKind::ContractViolation, 18},
      {ErrorKind::IdentityCollision, 19},
      {ErrorKind::Sqlite, 20},
      {ErrorKind::ReplayMismatch, 18},
      {ErrorKind::ExecutionEngine, 21},
      {ErrorKind::StorageUnsupported, 23},
      {ErrorKind::BucketNotFound, 24},
      {ErrorKind::InvalidArgument, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    ErrorV1 record = garbage_record();
    const std::uint32_t status = run_export(&record, [&]() -> Status {
      // Putting the kind's number in the text makes each message different, so one left from an
      // earlier row would not match.
      return fail(row.kind, "failure of kind {}", static_cast<int>(row.kind));
    });
    EXPECT_EQ(status, row.status);
    const HostView view = host_view(record);
    EXPECT_EQ(view.status, row.status);
    EXPECT_EQ(message_of(view), "failure of kind " + std::to_string(static_cast<int>(row.kind)));
    release_message(view);
  }
}

TEST(ExportFrame, FillsTheRecordFromTheError) {
  struct Case {
    const char* name;
    QuillmereRuntimeError error;
    std::uint32_t status, primary_code, extended_code;
  };
  // Only SqliteDetail fills the two code fields; the remote-read and identity details leave them
  // 0. In SQLite the low byte of an extended code is the primary code: 2067 is 8 * 256 + 19.
  const Case cases[] = {
      {"sqlite failure",
       {ErrorKind::Sqlite, "UNIQUE constraint failed: t.k", SqliteDetail{19, 2067}}, 20, 19, 2067},
      {"busy refusal", {ErrorKind::Sqlite, "session handle has an active local operation",
                        SqliteDetail{5, 5}},
       20, 5, 5},
      {"no detail", {ErrorKind::ContractViolation, "session handle is closed"}, 18, 0, 0},
      {"remote read detail", {ErrorKind::RemoteReadRequired, "remote piece required at index 3",
                              RemoteReadDetail{3, std::string(64, 'a')}},
       11, 0, 0},
      {"identity detail", QuillmereRuntimeError::identity_refused("client_id", "a", "b"), 17, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorV1 record = garbage_record();
    EXPECT_EQ(run_export(&record, [&]() -> Status { return fail(c.error); }), c.status);
    const HostView view = host_view(record);
    EXPECT_EQ(view.size, 48u);
    EXPECT_EQ(view.version, 1u);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.primary_code, c.primary_code);
    EXPECT_EQ(view.extended_code, c.extended_code);
    EXPECT_EQ(view.reserved, 0u);
    EXPECT_EQ(message_of(view), c.error.message());
    release_message(view);
  }
}

// An empty text registers no buffer, so all three message fields are 0 and the host has nothing to
// release. Status and codes are still filled.
TEST(ExportFrame, AnEmptyMessageHasNoBuffer) {
  ErrorV1 record = garbage_record();
  EXPECT_EQ(run_export(&record, []() -> Status {
              return fail(QuillmereRuntimeError(ErrorKind::Sqlite, "", SqliteDetail{1, 1}));
            }),
            20u);
  const HostView view = host_view(record);
  EXPECT_EQ(view.status, 20u);
  EXPECT_EQ(view.primary_code, 1u);
  EXPECT_EQ(view.message_buffer, 0u);
  EXPECT_EQ(view.message_data, 0u);
  EXPECT_EQ(view.message_len, 0u);
}

TEST(ExportFrame, SuccessLeavesTheEmptyRecordWhateverTheHostLeftInIt) {
  ErrorV1 record = garbage_record();
  EXPECT_EQ(run_export(&record, []() -> Status { return {}; }), 0u);
  expect_empty(record);
}

// The check runs inside the body, so it proves that the record is reset before the body and not
// merely after it succeeds.
TEST(ExportFrame, TheRecordIsEmptyBeforeTheBodyRuns) {
  ErrorV1 record = garbage_record();
  run_export(&record, [&]() -> Status {
    expect_empty(record);
    return {};
  });
}

// Whatever is thrown, the host sees status 1 and one fixed text; the exception's own message, such
// as "boom", is not passed on. Throwing an int shows that catching std::exception alone would not
// be enough.
TEST(ExportFrame, CaughtExceptionsReportThePanic) {
  struct Case {
    const char* name;
    void (*raise)();
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"not an exception class", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorV1 record = garbage_record();
    EXPECT_EQ(run_export(&record, [&]() -> Status {
                c.raise();
                return {};
              }),
              1u);
    const HostView view = host_view(record);
    EXPECT_EQ(view.status, 1u);
    EXPECT_EQ(view.primary_code, 0u);
    EXPECT_EQ(view.extended_code, 0u);
    EXPECT_EQ(message_of(view), "panic crossed the quillmere Runtime ABI boundary");
    release_message(view);
  }
}

// The first call throws while it holds the registry lock, and unwinding past the held lock marks
// it poisoned. The second call throws nothing, yet its lookup of a valid token fails with status
// 1, so the damage outlasts the call that caused it.
TEST(ExportFrame, AnExceptionUnderALockPoisonsItForLaterCalls) {
  TokenRegistry<int> sessions(kSessionRegistryNames);
  auto token = sessions.insert(1);
  ASSERT_TRUE(token.has_value());

  ErrorV1 record = garbage_record();
  EXPECT_EQ(run_export(&record, [&]() -> Status {
              // The lock has to be in a named local so that it is still held at the throw.
              auto locked = sessions.lock();
              if (!locked) return std::unexpected(locked.error());
              throw std::bad_alloc();
            }),
            1u);
  HostView view = host_view(record);
  EXPECT_EQ(message_of(view), "panic crossed the quillmere Runtime ABI boundary");
  release_message(view);

  record = garbage_record();
  EXPECT_EQ(run_export(&record, [&]() -> Status {
              auto found = sessions.lookup(*token);
              if (!found) return std::unexpected(found.error());
              return {};
            }),
            1u);
  view = host_view(record);
  EXPECT_EQ(message_of(view), "engine registry lock is poisoned");
  release_message(view);
}

// The returned status does not depend on the record, so a host may pass null and lose only the
// details. Failure, exception and success each take this path.
TEST(ExportFrame, ANullRecordStillGetsTheStatus) {
  EXPECT_EQ(run_export(nullptr, []() -> Status {
              return fail(ErrorKind::Sqlite, "disk I/O error");
            }),
            20u);
  EXPECT_EQ(run_export(nullptr, []() -> Status { throw std::runtime_error("boom"); }), 1u);
  EXPECT_EQ(run_export(nullptr, []() -> Status { return {}; }), 0u);
}

TEST(ExportFrame, AMessageThatCannotBeRegisteredLeavesStatusAndCodes) {
  // With the resource counter at its maximum, no message buffer can be registered. The override
  // stays in force to the end of the test, so it covers the exception case further down too.
  testing_support::NextResourceOverride exhausted(std::numeric_limits<std::uint64_t>::max());
  ErrorV1 record = garbage_record();
  EXPECT_EQ(run_export(&record, []() -> Status {
              return fail(QuillmereRuntimeError(ErrorKind::Sqlite, "database is locked",
                                                SqliteDetail{5, 261}));
            }),
            20u);
  HostView view = host_view(record);
  EXPECT_EQ(view.size, 48u);
  EXPECT_EQ(view.version, 1u);
  EXPECT_EQ(view.status, 20u);
  EXPECT_EQ(view.primary_code, 5u);
  // 261 is 256 + 5, so its low byte matches the primary code above. Losing the message must not
  // lose these numbers.
  EXPECT_EQ(view.extended_code, 261u);
  EXPECT_EQ(view.message_buffer, 0u);
  EXPECT_EQ(view.message_data, 0u);
  EXPECT_EQ(view.message_len, 0u);

  record = garbage_record();
  // The exception path also has to cope without a buffer: the host still gets status 1, just with
  // no text.
  EXPECT_EQ(run_export(&record, []() -> Status { throw std::bad_alloc(); }), 1u);
  view = host_view(record);
  EXPECT_EQ(view.status, 1u);
  EXPECT_EQ(view.message_buffer, 0u);
  EXPECT_EQ(view.message_data, 0u);
}

TEST(ConventionExports, AnswerVersionAndRecordSize) {
  EXPECT_EQ(quillmere_runtime_abi_version_v1(), 1u);
  EXPECT_EQ(quillmere_runtime_error_size_v1(), sizeof(ErrorV1));
  ErrorV1 record = garbage_record();
  quillmere_runtime_error_init_v1(&record);
  expect_empty(record);
  // Passing null to init must do nothing; a write through the pointer would crash the test here.
  quillmere_runtime_error_init_v1(nullptr);
}

}  // namespace
}  // namespace quillmere::export_frame_test
