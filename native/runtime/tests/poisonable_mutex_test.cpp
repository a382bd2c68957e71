/*
 * Exercises PoisonableMutex from one and two threads: a refused try_lock, the mark a throwing
 * holder leaves, and holder tracking across a condition wait. A try_lock result has two layers:
 * the outer one carries the poison error, the inner one is empty when the mutex is taken.
 */
#include "poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace quillmere::poisonable_mutex_test {
namespace {

// Unwinding destroys the guard before the handler runs, so the mutex comes back unlocked but
// marked. A guard dropped normally leaves no mark.
void poison(PoisonableMutex& mutex) {
  try {
    PoisonableMutex::Guard guard = mutex.lock_even_if_poisoned();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, TryLockIsRefusedToEveryHolderItselfIncluded) {
  PoisonableMutex mutex;
  {
    auto first = mutex.try_lock("slot");
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_TRUE(mutex.held_by_current_thread());
    // The holder's own attempt is refused deterministically, not left to std::mutex.
    auto again = mutex.try_lock("slot");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    auto elsewhere = std::async(std::launch::async, [&] {
      auto attempt = mutex.try_lock("slot");
      return attempt.has_value() && !attempt->has_value() && !mutex.held_by_current_thread();
    });
    EXPECT_TRUE(elsewhere.get());
  }
  EXPECT_FALSE(mutex.held_by_current_thread());
  auto free_again = mutex.try_lock("slot");
  ASSERT_TRUE(free_again.has_value());
  EXPECT_TRUE(free_again->has_value());
}

TEST(PoisonableMutex, TryLockReportsAPoisonedLockAndLeavesItFree) {
  PoisonableMutex mutex;
  poison(mutex);
  auto attempt = mutex.try_lock("slot");
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().message(), "slot lock is poisoned");
  EXPECT_FALSE(mutex.held_by_current_thread());
  // This blocking call would hang if the refused try_lock had kept the mutex.
  EXPECT_TRUE(mutex.lock_even_if_poisoned().poisoned());
}

TEST(PoisonableMutex, TheHolderIsKnownAgainAfterAConditionWait) {
  PoisonableMutex mutex;
  std::condition_variable_any changed;
  bool ready = false;
  auto waiter = std::async(std::launch::async, [&] {
    auto guard = mutex.lock("state");
    if (!guard) return false;
    while (!ready) changed.wait(guard->native());
    return mutex.held_by_current_thread();
  });
  {
    // The waiter released the lock while it waits; this thread holds it now, and after it the
    // waiter again.
    auto guard = mutex.lock("state");
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(mutex.held_by_current_thread());
    // Written under the mutex, so the waiter either sees it before waiting or is already waiting
    // when notified.
    ready = true;
    changed.notify_all();
  }
  // Must stay outside the guard's scope: the waiter needs the mutex to return from its wait.
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace quillmere::poisonable_mutex_test
