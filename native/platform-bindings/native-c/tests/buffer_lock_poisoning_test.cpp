// The buffer registry is process-wide and its poisoning is permanent, so this program holds
// nothing but the test that poisons it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "export_frame.hpp"
#include "library_buffers.hpp"
#include "quillmere_runtime.h"

namespace quillmere::buffer_lock_poisoning_test {
namespace {

TEST(BufferLockPoisoning, AnExceptionUnderTheLockPoisonsEveryLaterUse) {
  auto survivor = allocate_buffer({'o', 'l', 'd'});
  ASSERT_TRUE(survivor.has_value());

  ErrorV1 record;
  const std::uint32_t status = run_export(&record, []() -> Status {
    auto locked = buffer_registry().lock();
    if (!locked) return std::unexpected(locked.error());
    locked->entries().clear();  // half-done work that must not be trusted afterwards
    throw std::runtime_error("internal failure while holding the buffer lock");
  });
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(record.status, 1u);
  // The panic's own message could not be registered: the registry it needs is poisoned.
  EXPECT_EQ(record.message_buffer, 0u);
  EXPECT_EQ(record.message_data, nullptr);

  EXPECT_EQ(quillmere_runtime_buffer_release_v1(survivor->token, &record), 1u);
  EXPECT_EQ(record.status, 1u);
  EXPECT_EQ(record.message_buffer, 0u);
  auto refused = release_buffer(survivor->token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(refused.error().message(), "buffer registry lock is poisoned");

  auto allocation = allocate_buffer({'n', 'e', 'w'});
  ASSERT_FALSE(allocation.has_value());
  EXPECT_EQ(allocation.error().message(), "buffer registry lock is poisoned");

  const BufferTriple listed[] = {*survivor};
  discard_buffers(listed);  // does nothing, reports nothing

  // Token 0 never reaches the lock.
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(0, &record), 0u);
  EXPECT_EQ(record.status, 0u);
}

}  // namespace
}  // namespace quillmere::buffer_lock_poisoning_test
