// Where a reply channel's shared state is freed: the receiving thread keeps the channel it
// received on last until it receives again or ends, so that what it allocated is freed on it.
// Real threads throughout; each state records the thread that freed it.
#include "reply_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pinned_threads.hpp"

namespace quillmere::reply_channel_test {
namespace {

using testing::pin_this_thread;
using testing::run_on;
using testing::usable_processors;

// A stand-in for a channel's state that records which thread freed it.
class FreedBy {
 public:
  std::shared_ptr<void> make() {
    return std::shared_ptr<void>(new int(0), [this](void* state) {
      delete static_cast<int*>(state);
      std::lock_guard lock(mutex_);
      freed_on_ = std::this_thread::get_id();
    });
  }

  std::optional<std::thread::id> freed_on() const {
    std::lock_guard lock(mutex_);
    return freed_on_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::thread::id> freed_on_;
};

TEST(ReplyChannelRelease, TheReceivingThreadKeepsItsLastChannelUntilItReceivesAgainOrEnds) {
  FreedBy first;
  FreedBy second;
  std::thread::id receiver;
  std::optional<std::thread::id> first_after_its_own_release;
  std::optional<std::thread::id> first_after_next_release;
  std::optional<std::thread::id> second_before_exit;
  std::thread thread([&] {
    receiver = std::this_thread::get_id();
    reply_channel_detail::release_on_this_thread(first.make());
    first_after_its_own_release = first.freed_on();
    reply_channel_detail::release_on_this_thread(second.make());
    first_after_next_release = first.freed_on();
    second_before_exit = second.freed_on();
  });
  thread.join();
  EXPECT_EQ(first_after_its_own_release, std::nullopt);
  EXPECT_EQ(first_after_next_release, receiver);
  EXPECT_EQ(second_before_exit, std::nullopt);
  EXPECT_EQ(second.freed_on(), receiver);
}

// A sender still holding the channel when the receiving thread lets go frees it itself.
TEST(ReplyChannelRelease, ASenderThatLetsGoLastFreesTheChannel) {
  FreedBy state;
  std::shared_ptr<void> sender_side = state.make();
  std::thread receiving([&] {
    reply_channel_detail::release_on_this_thread(std::shared_ptr<void>(sender_side));
  });
  receiving.join();
  EXPECT_EQ(state.freed_on(), std::nullopt);
  std::thread::id sender;
  std::thread sending([&] {
    sender = std::this_thread::get_id();
    sender_side.reset();
  });
  sending.join();
  EXPECT_EQ(state.freed_on(), sender);
}

// A receiver that watches for a sender running on its own thread gets the value, or learns that
// none will come, whichever moment the sender chooses; how a value went is reported to the
// sender.
TEST(ReplyChannelWatch, AWatchingReceiverGetsTheValueOrTheSendersEnd) {
  for (int round = 0; round < 200; ++round) {
    const bool sends = round % 2 == 0;
    auto [sender, receiver] = make_reply_channel<int>();
    WatchedAnswerer answerer;
    std::optional<Delivery> delivery;
    std::thread sending([&, sender = std::move(sender)]() mutable {
      answerer.mark.running();
      if (round % 4 < 2) std::this_thread::sleep_for(WatchBudget::kFull * 2);
      if (sends) delivery = std::move(sender).send(int{round});
      answerer.mark.asleep();
    });
    const std::optional<int> received = std::move(receiver).receive(&answerer);
    sending.join();
    if (sends) {
      EXPECT_EQ(received, round);
      EXPECT_NE(delivery, Delivery::Dropped);
    } else {
      EXPECT_EQ(received, std::nullopt);
    }
  }
}

// An owner thread that sleeps on another owner's reply says so, so that its own callers sleep
// instead of watching for it; woken, it runs again.
TEST(ReplyChannelWatch, AThreadWaitingForAReplyIsMarkedAsleepUntilItWakes) {
  RunningMark mark;
  auto [sender, receiver] = make_reply_channel<int>();
  std::atomic<bool> started = false;
  std::thread waiting([&, receiver = std::move(receiver)]() mutable {
    set_this_thread_mark(&mark);
    mark.running();
    started = true;
    EXPECT_EQ(std::move(receiver).receive(), 5);
    EXPECT_FALSE(mark.is_asleep());
    set_this_thread_mark(nullptr);
  });
  while (!started) std::this_thread::yield();
  while (!mark.is_asleep()) std::this_thread::yield();
  EXPECT_EQ(std::move(sender).send(5), Delivery::ToSleeper);
  waiting.join();
}

TEST(ReplyChannelWatch, ASenderLearnsWhetherItsValueWasAwaited) {
  auto [early, waiting] = make_reply_channel<int>();
  // Sent on the receiver's own processor, which the receiver could only have once it slept.
  EXPECT_EQ(std::move(early).send(1), Delivery::ToSleeper);
  EXPECT_EQ(std::move(waiting).receive(), 1);
  auto [late, gone] = make_reply_channel<int>();
  { const ReplyReceiver<int> dropped = std::move(gone); }
  EXPECT_EQ(std::move(late).send(2), Delivery::Dropped);
}

// The thread that makes a channel goes on to receive from it: a value sent from another processor
// before it began to receive, or while it watches, is awaited, and its sender may watch for the
// next job.
TEST(ReplyChannelWatch, AValueSentToARunningReceiverOnAnotherProcessorIsAwaited) {
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  ASSERT_TRUE(run_on(processors[0], [&] {
    auto [sender, receiver] = make_reply_channel<int>();
    Delivery delivery = Delivery::Dropped;
    ASSERT_TRUE(run_on(processors[1], [&] { delivery = std::move(sender).send(3); }));
    EXPECT_EQ(delivery, Delivery::ToWatcher);
    EXPECT_EQ(std::move(receiver).receive(), 3);
  }));
}

// An owner thread that sleeps on another owner's reply goes on where that owner's work goes on,
// so that its own callers may watch while the chain runs on other processors.
TEST(ReplyChannelWatch, AnOwnerWaitingOnAnotherOwnersReplyGoesOnWhereThatOneDoes) {
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  RunningMark own;
  WatchedAnswerer second;
  ASSERT_TRUE(run_on(processors[1], [&] { second.mark.running(); }));
  // Spent for owners, so that the waiting owner sleeps at once.
  while (second.owner_watches.worth_watching()) second.owner_watches.ran_out();
  auto [sender, receiver] = make_reply_channel<int>();
  std::atomic<bool> started = false;
  std::thread waiting([&, receiver = std::move(receiver)]() mutable {
    ASSERT_TRUE(pin_this_thread(processors[0]));
    set_this_thread_mark(&own);
    own.running();
    started = true;
    EXPECT_EQ(std::move(receiver).receive(&second), 4);
    set_this_thread_mark(nullptr);
  });
  while (!started) std::this_thread::yield();
  // Asleep on the reply, the waiting thread (held to the first processor, as the reader is) tells
  // where the second owner runs: on the other processor.
  bool goes_on_elsewhere = false;
  ASSERT_TRUE(run_on(processors[0], [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(goes_on_elsewhere = own.running_elsewhere()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }));
  EXPECT_TRUE(goes_on_elsewhere);
  EXPECT_FALSE(own.is_asleep());
  EXPECT_EQ(std::move(sender).send(4), Delivery::ToSleeper);
  waiting.join();
}

}  // namespace
}  // namespace quillmere::reply_channel_test
