/*
 * Checks the life of a library buffer, from allocation through reading to release, both through
 * the C++ functions and through the exported C release call. A buffer is known by its token: the
 * first release succeeds, and later ones fail with a fixed message. Token zero stands for no
 * buffer and can be released at will. The helpers turn text into bytes and back, so each test can
 * compare contents as strings. Buffers belong to the caller, so the tests release or discard what
 * they allocate.
 */
#include "library_buffers.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quillmere_runtime.h"
#include "resource_tokens.hpp"
#include "runtime_records.hpp"

namespace quillmere::library_buffers_test {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string text_of(const BufferTriple& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

BufferTriple allocate(const std::string& text) {
  auto buffer = allocate_buffer(bytes_of(text));
  // The streamed error is evaluated only when the check fails, so error() isn't called on a result
  // that holds a value.
  EXPECT_TRUE(buffer.has_value()) << buffer.error().debug_string();
  // After a failed allocation the test goes on with an empty triple instead of reading a missing
  // value.
  return buffer.value_or(BufferTriple{});
}

std::string message_of(const ErrorV1& record) {
  // The length comes from the record, so the text needs no terminating zero.
  return std::string(reinterpret_cast<const char*>(record.message_data), record.message_len);
}

TEST(LibraryBuffers, HandsOutTheBytesUntilReleasedOnce) {
  const BufferTriple buffer = allocate("rows of a result");
  EXPECT_NE(buffer.token, 0u);
  EXPECT_EQ(text_of(buffer), "rows of a result");

  ErrorV1 record;
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, &record), 0u);
  EXPECT_EQ(record.status, 0u);
  EXPECT_EQ(record.message_buffer, 0u);

  EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token, &record), 18u);
  EXPECT_EQ(record.status, 18u);
  EXPECT_EQ(message_of(record), "buffer token is invalid or released");
  // The error message lives in a buffer of its own, which the caller must release too, and only
  // after reading the text.
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(record.message_buffer, nullptr), 0u);

  EXPECT_EQ(quillmere_runtime_buffer_release_v1(buffer.token + 1'000'000'000, nullptr), 18u);
}

TEST(LibraryBuffers, TokenZeroIsReleasedWithoutEffect) {
  ErrorV1 record;
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(0, &record), 0u);
  EXPECT_EQ(record.size, 48u);
  EXPECT_EQ(record.status, 0u);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(0, nullptr), 0u);
}

TEST(LibraryBuffers, AnEmptyResultIsNoBufferAndDrawsNoToken) {
  // Reading the next token doesn't draw it: the second reading below must give the same number,
  // which shows that the empty allocation took none.
  const std::uint64_t next = next_resource_for_testing();
  auto buffer = allocate_buffer({});
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ(buffer->token, 0u);
  EXPECT_EQ(buffer->data, nullptr);
  EXPECT_EQ(buffer->length, 0u);
  EXPECT_EQ(next_resource_for_testing(), next);
}

TEST(LibraryBuffers, BytesNeitherMoveNorChangeWhileOthersComeAndGo) {
  std::vector<std::uint8_t> spacious = bytes_of("kept");
  // Four bytes in a much larger capacity: the buffer must report the length 4, not the reserved
  // room.
  spacious.reserve(4096);
  auto kept = allocate_buffer(std::move(spacious));
  ASSERT_TRUE(kept.has_value());
  // Taken once, before the other allocations, so the later read goes through the original address.
  const std::uint8_t* const pointer = kept->data;

  std::vector<BufferTriple> others;
  for (int k = 0; k < 500; ++k) others.push_back(allocate("other " + std::to_string(k)));
  // Releasing the 250 even entries leaves gaps between live buffers; the odd ones must keep their
  // text.
  for (std::size_t k = 0; k < others.size(); k += 2) ASSERT_TRUE(release_buffer(others[k].token));

  std::string seen;
  std::thread reader([&] { seen = std::string(reinterpret_cast<const char*>(pointer), 4); });
  // The join makes the string written by the reader visible here before it is compared.
  reader.join();
  EXPECT_EQ(seen, "kept");
  EXPECT_EQ(kept->length, 4u);

  for (std::size_t k = 1; k < others.size(); k += 2) {
    EXPECT_EQ(text_of(others[k]), "other " + std::to_string(k));
    ASSERT_TRUE(release_buffer(others[k].token));
  }
  EXPECT_TRUE(release_buffer(kept->token));
}

TEST(LibraryBuffers, DiscardFreesTheListedBuffersAndSkipsTheRest) {
  const BufferTriple first = allocate("first");
  const BufferTriple gone = allocate("released already");
  const BufferTriple last = allocate("last");
  const BufferTriple unlisted = allocate("not in the list");
  ASSERT_TRUE(release_buffer(gone.token));

  // Mixes live buffers with an empty triple and a token already released; last comes after both,
  // so stopping at either would leave it unreleased.
  const BufferTriple result[] = {first, BufferTriple{}, gone, last};
  discard_buffers(result);

  // A refused release shows that the token is no longer live, whether discard freed it or the
  // earlier call did.
  for (const BufferTriple& buffer : {first, gone, last}) {
    auto released = release_buffer(buffer.token);
    ASSERT_FALSE(released.has_value());
    EXPECT_EQ(released.error().kind(), ErrorKind::ContractViolation);
    EXPECT_EQ(released.error().message(), "buffer token is invalid or released");
  }
  EXPECT_EQ(text_of(unlisted), "not in the list");
  EXPECT_TRUE(release_buffer(unlisted.token));
}

}  // namespace
}  // namespace quillmere::library_buffers_test
