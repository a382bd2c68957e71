/*
 * Checks how the client turns the runtime's C answers into C++ results: failure records, owned
 * buffers, status names and length-prefixed bytes. Tests on the fixture replace the buffer release
 * in the export table with a played one that logs each token, and teardown compares that log with
 * the tokens the test handed out. A leaked, doubled or stray release therefore fails a test whose
 * own checks pass. The remaining tests use no played table: one takes a real buffer from the
 * library, the others look up names or parse bytes built in place.
 */
#include "application_sdk/integrator/runtime_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/integrator/buffer_readers.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "error.hpp"
#include "library_buffers.hpp"

namespace quillmere::application_sdk::integrator::sdk_runtime_calls_test {
namespace {

// A runtime that records every buffer release. A token listed in `failing` fails its release with
// status 18 and a message handed out under `message_token`, which the client must release too.
struct PlayedRuntime {
  // One entry per release call, refused ones included, in call order.
  std::vector<std::uint64_t> released;
  std::map<std::uint64_t, std::uint64_t> failing;  // token -> token of the failure's message
  static constexpr char kReleaseMessage[] = "buffer token is invalid or released";
};
// The export table holds plain function pointers, which cannot capture, so the callback finds the
// current test's runtime here. It is null outside a test of the fixture.
PlayedRuntime* played = nullptr;

std::uint32_t played_release(std::uint64_t token, QuillmereRuntimeErrorV1* error) {
  // Logged before the outcome is decided, so a refused release counts as a token's one attempt. A
  // client that tried again would log the token twice and fail the teardown.
  played->released.push_back(token);
  const auto failing = played->failing.find(token);
  if (failing == played->failing.end()) return 0;
  if (error != nullptr) {
    error->status = 18;
    // The text itself is static, but the token still has to be released: each played failure can
    // oblige the client to make a second release call.
    error->message_buffer = failing->second;
    error->message_data = reinterpret_cast<const std::uint8_t*>(PlayedRuntime::kReleaseMessage);
    error->message_len = std::strlen(PlayedRuntime::kReleaseMessage);
  }
  return 18;
}

// Every test hands out tokens through `hand_out` and ends by checking that each was released
// exactly once and nothing else was.
class RuntimeCalls : public ::testing::Test {
 protected:
  void SetUp() override { played = &runtime_; }
  void TearDown() override {
    // Sorting a copy of the log makes the comparison ignore release order while keeping
    // duplicates: 21, 21 against a single 21 fails.
    std::vector<std::uint64_t> released = runtime_.released;
    std::ranges::sort(released);
    std::ranges::sort(handed_out_);
    EXPECT_EQ(released, handed_out_);
    played = nullptr;
  }
  std::uint64_t hand_out(std::uint64_t token) {
    // Token 0 means there is nothing to release, so it is not expected back. A release call made
    // with 0 would be logged and fail the teardown.
    if (token != 0) handed_out_.push_back(token);
    return token;
  }
  RuntimeExports played_exports() {
    // Starting from the library's table keeps the other entries real; the release is the one call
    // played here.
    RuntimeExports exports = library_exports();
    exports.buffer_release = &played_release;
    return exports;
  }

  PlayedRuntime runtime_;
  std::vector<std::uint64_t> handed_out_;
};

struct CheckedCase {
  const char* name;
  // `returned` is what the call answered and `record_status` what it wrote into the record. The
  // cases set them apart to show which one wins.
  std::uint32_t returned;
  std::uint32_t record_status;
  std::uint32_t primary;
  std::uint32_t extended;
  std::uint64_t token;
  std::optional<std::string> bytes;  // nothing: a null data pointer
  std::uint64_t length;
  Error expected;
};

// A nonzero record status wins over the returned one: 1 with 20 in the record gives 20, while 7
// with 0 gives 7. The text for an empty message uses the returned value instead, so 0xFFFFFFFF
// with record status 4 reads "code -1" but carries status 4.
TEST_F(RuntimeCalls, CheckedBuildsTheRuntimeFailureFromTheRecord) {
  const CheckedCase cases[] = {
      {"empty message and record status 0", 7, 0, 0, 0, 0, std::nullopt, 0,
       {"quillmere Runtime operation failed with code 7", 7, {0, 0}}},
      {"the record's status and detail win over the returned status", 1, 20, 19, 2067, 11,
       "UNIQUE constraint failed: t.a", 29, {"UNIQUE constraint failed: t.a", 20, {19, 2067}}},
      {"invalid UTF-8 becomes U+FFFD", 18, 18, 0, 0, 12, std::string("\xFF\x41"), 2,
       {"\xEF\xBF\xBD" "A", 18, {0, 0}}},
      {"a length without data", 18, 18, 0, 0, 13, std::nullopt, 5,
       {"quillmere Runtime returned an invalid owned buffer", 18, {0, 0}}},
      {"the empty-message text writes the returned status as signed", 0xFFFFFFFFu, 4, 0, 0, 0,
       std::nullopt, 0, {"quillmere Runtime operation failed with code -1", 4, {0, 0}}},
      {"a message token with an empty message is still released", 9, 0, 0, 0, 14, std::nullopt,
       0, {"quillmere Runtime operation failed with code 9", 9, {0, 0}}},
  };
  ScopedRuntimeExports scope(played_exports());
  for (const CheckedCase& test : cases) {
    SCOPED_TRACE(test.name);
    QuillmereRuntimeErrorV1 record = fresh_error_record();
    record.status = test.record_status;
    record.primary_code = test.primary;
    record.extended_code = test.extended;
    record.message_buffer = hand_out(test.token);
    record.message_data =
        test.bytes ? reinterpret_cast<const std::uint8_t*>(test.bytes->data()) : nullptr;
    // Taken from the case and not from `bytes`, so that a record can claim 5 bytes behind a null
    // pointer.
    record.message_len = test.length;
    const Checked result = checked(test.returned, record);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test.expected);
  }
}

TEST_F(RuntimeCalls, CheckedIgnoresTheRecordOnSuccessAndAFailedMessageRelease) {
  ScopedRuntimeExports scope(played_exports());
  QuillmereRuntimeErrorV1 record = fresh_error_record();
  record.message_buffer = 77;  // never handed out: a successful call's record is not read
  record.message_len = 3;
  EXPECT_TRUE(checked(0, record).has_value());

  // The mapped 0 means the refused release brings no message token of its own, so 78 is the one
  // release expected. Its status 18 must not replace the call's own failure, 25.
  runtime_.failing[hand_out(78)] = 0;
  record = fresh_error_record();
  record.message_buffer = 78;
  const Checked failed = checked(25, record);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (Error{"quillmere Runtime operation failed with code 25", 25, {0, 0}}));
}

struct TakeCase {
  const char* name;
  std::uint64_t token;
  std::optional<std::string> bytes;
  std::uint64_t length;
  bool release_fails;
  Expected<std::vector<std::uint8_t>> expected;
};

TEST_F(RuntimeCalls, TakeBufferCopiesAndReleasesEveryBuffer) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  const TakeCase cases[] = {
      {"token 0 and length 0", 0, std::nullopt, 0, false, std::vector<std::uint8_t>{}},
      {"bytes with a token", 21, std::string("abc"), 3, false, abc},
      {"bytes without a token", 0, std::string("abc"), 3, false, abc},
      {"a token with no bytes", 22, std::nullopt, 0, false, std::vector<std::uint8_t>{}},
      {"a length without data, still released", 23, std::nullopt, 5, false,
       refuse("quillmere Runtime returned an invalid owned buffer")},
      {"a failing release replaces a good result", 24, std::string("abc"), 3, true,
       std::unexpected(Error{PlayedRuntime::kReleaseMessage, 18, {0, 0}})},
      {"a failing release replaces a refusal too", 25, std::nullopt, 5, true,
       std::unexpected(Error{PlayedRuntime::kReleaseMessage, 18, {0, 0}})},
  };
  ScopedRuntimeExports scope(played_exports());
  // Message tokens count up from 901, apart from the tokens in the cases. A failing release thus
  // expects two entries in the log: 24 with 901, then 25 with 902.
  std::uint64_t message_token = 900;
  for (const TakeCase& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.release_fails) runtime_.failing[test.token] = hand_out(++message_token);
    QuillmereRuntimeBufferV1 buffer{};
    buffer.token = hand_out(test.token);
    buffer.data = test.bytes ? reinterpret_cast<const std::uint8_t*>(test.bytes->data()) : nullptr;
    buffer.len = test.length;
    EXPECT_EQ(take_buffer(buffer), test.expected);
  }
}

TEST(RuntimeCallsLibrary, TakeBufferReleasesARealBufferOnce) {
  auto buffer = allocate_buffer({'r', 'o', 'w', 's'});
  ASSERT_TRUE(buffer.has_value());
  const QuillmereRuntimeBufferV1 handed{buffer->token, buffer->data, buffer->length};
  EXPECT_EQ(take_buffer(handed), (std::vector<std::uint8_t>{'r', 'o', 'w', 's'}));

  // The token is gone: taking it again fails with the runtime's own refusal.
  const QuillmereRuntimeBufferV1 again{buffer->token, nullptr, 0};
  // Null data with length 0 is a well-formed empty buffer, as the case of token 22 shows, so what
  // fails here is the release of the spent token.
  const auto second = take_buffer(again);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (Error{"buffer token is invalid or released", 18, {0, 0}}));
}

TEST(RuntimeStatusNames, MatchTheEngineCodeTextOfEveryKind) {
  for (int index = 0; index <= 25; ++index) {
    // The value 22 is a gap in the range: it is not cast to a kind here, and status 22 must have
    // no name below.
    if (index == 22) continue;
    const auto kind = static_cast<ErrorKind>(index);
    // A replay mismatch shares the contract violation's status, which names the latter.
    if (kind == ErrorKind::ReplayMismatch) continue;
    const std::uint32_t status = error_kind_status(kind);
    SCOPED_TRACE(status);
    EXPECT_EQ(error_code_name(status), error_kind_code(kind));
  }
  EXPECT_EQ(error_code_name(18), "contract_violation");
  EXPECT_EQ(error_code_name(25), "invalid_argument");
  // Zero, the gap and everything tried past 25 must give no name, not a neighbour's name or a
  // default text.
  for (std::uint32_t status : {0u, 22u, 26u, 27u, std::numeric_limits<std::uint32_t>::max()}) {
    EXPECT_EQ(error_code_name(status), std::nullopt) << status;
  }
}

std::vector<std::uint8_t> be64(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  // The most significant byte goes first: 2 becomes seven zero bytes and then 0x02.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(DetailReader, CountIsBoundedByTheBytesAfterIt) {
  // With an item size of at least 45 and 100 bytes left, 2 items need 90 and pass, while 3 need
  // 135 and are refused before any item is read.
  for (const auto& [count, accepted] : {std::pair{2u, true}, {3u, false}}) {
    const auto bytes = concat({be64(count), std::vector<std::uint8_t>(100, 0)});
    DetailReader reader(bytes);
    const auto result = reader.count(45, "quarantine");
    if (accepted) {
      EXPECT_EQ(result, 2u);
      // Reading a count consumes its own 8 bytes and leaves the items to the caller.
      EXPECT_EQ(reader.position(), 8u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                contract("encoded rebase quarantine count exceeds its remaining bytes"));
    }
  }
  DetailReader empty(std::span<const std::uint8_t>{});
  EXPECT_EQ(empty.count(1, "x").error().message, "encoded rebase details are truncated");
}

TEST(DetailReader, ReadsTextsAndRefusesShortOrForeignBytes) {
  // A count of 2, then each text as an 8-byte length and its bytes. The empty text still takes 8
  // bytes, so the reader must consume 8 + 10 + 8 = 26 to leave nothing.
  const auto good = concat({be64(2), be64(2), {'h', 'i'}, be64(0)});
  DetailReader reader(good);
  EXPECT_EQ(reader.strings(), (std::vector<std::string>{"hi", ""}));
  EXPECT_EQ(reader.remaining(), 0u);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // In the overflow case the reader stands at 8 after the length, and adding 2^64 - 1 wraps round
  // to 7. A check on that sum would accept it, so the length has to be held against the bytes that
  // remain.
  const Case cases[] = {
      {"length cut short", {0, 0, 0}, "encoded rebase details are truncated"},
      {"payload cut short", concat({be64(3), {'a', 'b'}}), "encoded rebase details are truncated"},
      {"a length whose end overflows", be64(std::numeric_limits<std::uint64_t>::max()),
       "encoded rebase details are truncated"},
      {"not UTF-8", concat({be64(1), {0xC0}}), "encoded rebase string is not UTF-8"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    DetailReader text_reader(test.bytes);
    const auto text = text_reader.string();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), contract(test.message));
  }
  // Each text takes at least its 8-byte length, so 2 texts cannot fit in 15 bytes.
  const auto too_many = concat({be64(2), std::vector<std::uint8_t>(15, 0)});
  DetailReader list_reader(too_many);
  EXPECT_EQ(list_reader.strings().error().message,
            "encoded rebase string-list count exceeds its remaining bytes");
}

TEST(RowsReader, ReadsBigEndianAndRefusesToPassTheEnd) {
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05};
  Reader reader(bytes);
  EXPECT_EQ(reader.u32(), 0x01020304u);
  // One byte is left where four are needed. The refusal must not move the reader, which is why the
  // byte read afterwards is still 0x05.
  const auto short_read = reader.u32();
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error(), contract("encoded SQLite rows are truncated"));
  EXPECT_EQ(reader.u8(), 0x05);
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_runtime_calls_test
