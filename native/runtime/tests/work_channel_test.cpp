// The channel between the threads of one batch transfer: every item reaches exactly one receiver,
// receivers learn when the senders are gone, senders when the receivers are, and a disconnect
// wakes every waiting receiver. Real threads throughout; a lost wake-up shows as a receiver still
// blocked when the watchdog gives up, which disconnects the channel so the test fails instead of
// hanging.
#include "work_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::work_channel_test {
namespace {

// Generous: only a receiver that was never woken takes this long.
constexpr auto kWatchdog = std::chrono::seconds(60);

struct Shape {
  const char* name;
  std::size_t senders;
  std::size_t receivers;
  std::size_t items_per_sender;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class WorkChannelDelivery : public ::testing::TestWithParam<Shape> {};

// Senders and receivers race; the receivers block on an empty channel again and again, and the
// last sender's drop is the only wake-up that ends them.
TEST_P(WorkChannelDelivery, EveryItemReachesOneReceiverAndTheLastSenderEndsThem) {
  const Shape shape = GetParam();
  WorkChannel<std::size_t> channel;
  for (std::size_t s = 0; s < shape.senders; ++s) channel.add_sender();
  for (std::size_t r = 0; r < shape.receivers; ++r) channel.add_receiver();

  std::vector<std::future<std::vector<std::size_t>>> received;
  for (std::size_t r = 0; r < shape.receivers; ++r) {
    received.push_back(std::async(std::launch::async, [&channel] {
      std::vector<std::size_t> mine;
      while (std::optional<std::size_t> item = channel.receive()) mine.push_back(*item);
      channel.drop_receiver();
      return mine;
    }));
  }
  std::vector<std::thread> senders;
  for (std::size_t s = 0; s < shape.senders; ++s) {
    senders.emplace_back([&channel, s, &shape] {
      for (std::size_t i = 0; i < shape.items_per_sender; ++i) {
        EXPECT_TRUE(channel.send(s * shape.items_per_sender + i));
        // Now and then let the receivers drain the queue and block on it empty.
        if (i % 64 == 0) std::this_thread::yield();
      }
      channel.drop_sender();
    });
  }
  for (std::thread& sender : senders) sender.join();

  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  bool ended = true;
  for (auto& future : received) {
    ended = ended && future.wait_until(deadline) == std::future_status::ready;
  }
  if (!ended) channel.disconnect();
  ASSERT_TRUE(ended) << "a receiver was never woken after the last sender left";

  std::multiset<std::size_t> all;
  for (auto& future : received) {
    for (std::size_t item : future.get()) all.insert(item);
  }
  const std::size_t total = shape.senders * shape.items_per_sender;
  ASSERT_EQ(all.size(), total);
  for (std::size_t item = 0; item < total; ++item) EXPECT_EQ(all.count(item), 1u) << item;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WorkChannelDelivery,
    ::testing::Values(Shape{"one_to_one", 1, 1, 20000}, Shape{"one_to_many", 1, 4, 20000},
                      Shape{"many_to_one", 4, 1, 5000}, Shape{"many_to_many", 4, 4, 5000}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(WorkChannel, SendFailsOnceTheLastReceiverHasGone) {
  WorkChannel<int> channel;
  channel.add_sender();
  channel.add_receiver();
  channel.add_receiver();
  std::thread first([&] { channel.drop_receiver(); });
  first.join();
  EXPECT_TRUE(channel.send(1));
  std::thread second([&] { channel.drop_receiver(); });
  second.join();
  EXPECT_FALSE(channel.send(2));
}

TEST(WorkChannel, QueuedItemsAreStillReceivedAfterTheSendersLeave) {
  WorkChannel<int> channel;
  channel.add_sender();
  channel.add_receiver();
  ASSERT_TRUE(channel.send(7));
  ASSERT_TRUE(channel.send(8));
  channel.drop_sender();
  auto drained = std::async(std::launch::async, [&] {
    std::vector<int> items;
    while (std::optional<int> item = channel.receive()) items.push_back(*item);
    return items;
  });
  ASSERT_EQ(drained.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(drained.get(), (std::vector<int>{7, 8}));
}

// Receivers blocked on an empty channel whose sender is still there (a sender that died mid-way)
// all wake with nothing.
TEST(WorkChannel, DisconnectWakesEveryBlockedReceiver) {
  WorkChannel<int> channel;
  channel.add_sender();
  constexpr int kReceivers = 4;
  std::vector<std::future<std::optional<int>>> blocked;
  for (int r = 0; r < kReceivers; ++r) {
    channel.add_receiver();
    blocked.push_back(std::async(std::launch::async, [&] { return channel.receive(); }));
  }
  channel.disconnect();
  for (auto& receiver : blocked) {
    ASSERT_EQ(receiver.wait_for(kWatchdog), std::future_status::ready);
    EXPECT_FALSE(receiver.get().has_value());
  }
}

}  // namespace
}  // namespace quillmere::work_channel_test
