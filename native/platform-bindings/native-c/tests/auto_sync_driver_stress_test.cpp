// Drivers of several sessions under contention: controller threads start, pause, resume, wake,
// stop, read and release them at random while writers commit and the workers drive real cycles
// over one shared directory bucket, and the observers read and wake their own drivers. Every call
// must answer with success or one of its listed refusals, no worker may fail, and at the end
// every driver ever started has been stopped (its worker joined) and released.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auto_sync_driver.hpp"
#include "auto_sync_fixtures.hpp"
#include "export_calls.hpp"
#include "quillmere_runtime.h"

namespace quillmere::auto_sync_driver_stress_test {
namespace {

using testing::DriverStatus;
using testing::kDriverMustStop;
using testing::kDriverReleased;
using testing::kDriverStopped;
using testing::kSessionHasDriver;
using testing::refused;
using testing::Reply;

constexpr int kSessions = 3;
constexpr int kControllers = 4;
constexpr int kOperations = 300;
constexpr int kInserts = 30;

// What the observers of one session's drivers share, and the session's current driver as the
// controllers know it.
struct Watch {
  std::atomic<std::uint64_t> handle{0};
  std::atomic<std::uint64_t> observed{0};
  std::atomic<std::uint64_t> bad_replies{0};
};

// One driver's observer: its own handle, 0 until its start has returned.
struct Observed {
  explicit Observed(Watch* watch) : watch(watch) {}
  Watch* const watch;
  std::atomic<std::uint64_t> handle{0};
};

bool one_of(const Reply& reply, std::initializer_list<Reply> allowed) {
  for (const Reply& candidate : allowed) {
    if (reply == candidate) return true;
  }
  return false;
}

void observe(void* user_data, const AutoSyncStatusV1* status) {
  auto* observed = static_cast<Observed*>(user_data);
  Watch* watch = observed->watch;
  for (const BufferV1* buffer :
       {&status->last_failure_message, &status->conflict_detail, &status->pull_details}) {
    if (quillmere_runtime_buffer_release_v1(buffer->token, nullptr) != 0) ++watch->bad_replies;
  }
  const std::uint64_t count = ++watch->observed;
  const std::uint64_t self = observed->handle.load();
  if (self == 0 || count % 2 != 0) return;
  const DriverStatus read = testing::driver_status(self);
  if (read.reply != Reply{} || read.state == 4) ++watch->bad_replies;
  if (!one_of(testing::wake_driver(self), {Reply{}, refused(kDriverStopped)})) {
    ++watch->bad_replies;
  }
}

class AutoSyncDriverStressTest : public testing::SharedBucketTest {};

TEST_F(AutoSyncDriverStressTest, ControllersWritersAndWorkersRaceWithoutAFailedWorker) {
  SyncPolicyV1 fast = testing::default_policy();
  fast.outbound_debounce_ms = 1;
  fast.active_pull_interval_ms = 2;
  fast.idle_pull_interval_ms = 5;
  fast.initial_retry_interval_ms = 1;
  fast.maximum_retry_interval_ms = 5;

  std::vector<std::unique_ptr<testing::Client>> clients;
  std::array<Watch, kSessions> watches;
  std::mutex started_mutex;
  std::vector<std::uint64_t> started;
  std::vector<std::unique_ptr<Observed>> contexts;  // outlive every driver
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(client("client-" + std::to_string(i)));
    ASSERT_EQ(testing::set_policy(clients.back()->session, fast), testing::kOk);
  }

  // Starts a driver when the session has none.
  auto start = [&](int i) {
    Observed* context;
    {
      std::lock_guard lock(started_mutex);
      contexts.push_back(std::make_unique<Observed>(&watches[i]));
      context = contexts.back().get();
    }
    std::uint64_t out = 0;
    const Reply reply = testing::start_driver(clients[i]->session, &out, &observe, context);
    if (reply == Reply{}) {
      context->handle.store(out);
      watches[i].handle.store(out);
      std::lock_guard lock(started_mutex);
      started.push_back(out);
    }
    return reply;
  };
  // Every session runs a first real cycle before the race begins.
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_EQ(start(i), Reply{});
    testing::await_driver(watches[i].handle.load(),
                          [](const DriverStatus& s) { return s.drive_calls >= 1; });
  }

  std::atomic<std::uint64_t> unexpected{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto check = [&](const char* call, const Reply& reply, std::initializer_list<Reply> allowed) {
    if (one_of(reply, allowed)) return;
    ++unexpected;
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::string(call) + ": " + std::to_string(reply.status) + " " +
                       reply.message);
  };

  std::vector<std::thread> threads;
  for (int c = 0; c < kControllers; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 random(static_cast<std::uint32_t>(c) * 7919u + 1u);
      for (int op = 0; op < kOperations; ++op) {
        const int i = static_cast<int>(random() % kSessions);
        const std::uint64_t handle = watches[i].handle.load();
        if (handle == 0) {
          check("start", start(i), {Reply{}, refused(kSessionHasDriver)});
          continue;
        }
        switch (random() % 16) {
          case 0:
          case 1:
          case 2:
            check("pause", testing::pause_driver(handle),
                  {Reply{}, refused(kDriverStopped), refused(kDriverReleased)});
            break;
          case 3:
          case 4:
          case 5:
          case 6:
            check("resume", testing::resume_driver(handle),
                  {Reply{}, refused(kDriverStopped), refused(kDriverReleased)});
            break;
          case 7:
          case 8:
          case 9:
            check("wake", testing::wake_driver(handle),
                  {Reply{}, refused(kDriverStopped), refused(kDriverReleased)});
            break;
          case 10:
          case 11:
          case 12: {
            const DriverStatus status = testing::driver_status(handle);
            check("status", status.reply, {Reply{}, refused(kDriverReleased)});
            if (status.reply == Reply{} && (status.state < 1 || status.state > 3)) {
              check("status state", Reply{status.state, status.message}, {});
            }
            break;
          }
          case 13:
            check("stop", testing::stop_driver(handle), {Reply{}, refused(kDriverReleased)});
            break;
          case 14: {
            const Reply reply = testing::release_driver(handle);
            check("release", reply, {Reply{}, refused(kDriverMustStop), refused(kDriverReleased)});
            std::uint64_t expected = handle;
            if (reply == Reply{}) watches[i].handle.compare_exchange_strong(expected, 0);
            break;
          }
          default:
            check("start", start(i), {Reply{}, refused(kSessionHasDriver)});
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kInserts; ++n) {
        // A pull holding the session may refuse a statement for a moment; that is no failure.
        (void)testing::execute(testing::Via::Connection, clients[i]->connection,
                               "INSERT INTO t(id, body) VALUES (" +
                                   std::to_string(i * 1000 + n) + ", 'row')");
        // Clears a conflict, so that cycles keep publishing.
        if (n % 10 == 9) (void)testing::set_policy(clients[i]->session, fast);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kSessions; ++i) {
    const std::uint64_t handle = watches[i].handle.load();
    if (handle == 0) continue;
    EXPECT_EQ(testing::stop_driver(handle), Reply{});
    EXPECT_EQ(testing::release_driver(handle), Reply{});
  }
  EXPECT_EQ(unexpected.load(), 0u) << (failures.empty() ? "" : failures.front());
  std::uint64_t observed = 0;
  for (const Watch& watch : watches) {
    EXPECT_EQ(watch.bad_replies.load(), 0u);
    observed += watch.observed.load();
  }
  EXPECT_GE(observed, static_cast<std::uint64_t>(kSessions)) << "every first cycle was observed";
  // Released means stopped with its worker joined.
  for (std::uint64_t handle : started) {
    EXPECT_EQ(testing::driver_status(handle).reply, refused(kDriverReleased)) << handle;
  }
}

}  // namespace
}  // namespace quillmere::auto_sync_driver_stress_test
