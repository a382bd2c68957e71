// The session's automatic-sync driver against the real library: started by an automatic policy on
// a remote-bound session, paused while its observer runs, stopped by a manual policy, and a
// stopped driver whose wakes fail without undoing the statements that woke it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "application_sdk/integrator/session.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::integrator::sdk_auto_sync_driver_test {
namespace {

using namespace std::chrono_literals;

SyncPolicy quick_policy() {
  SyncPolicy policy;
  policy.outbound_debounce_ms = 1;
  policy.active_pull_interval_ms = 20;
  policy.idle_pull_interval_ms = 50;
  policy.retry_initial_ms = 10;
  policy.retry_max_ms = 100;
  return policy;
}

// Records each status it receives; each call sleeps so a pause has something to wait for.
struct SleepyObserver {
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::vector<SyncStatus> statuses;

  void operator()(const SyncStatus& status) {
    entered.fetch_add(1);
    std::this_thread::sleep_for(150ms);
    {
      std::scoped_lock lock(mutex);
      statuses.push_back(status);
    }
    finished.fetch_add(1);
  }
};

bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class DriverLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exchange = Exchange::open_filesystem(bucket_.path().string(), {});
    ASSERT_TRUE(exchange) << exchange.error().message;
    exchange_ = std::make_shared<Exchange>(std::move(*exchange));
    SessionOptions options;
    options.sync_policy = quick_policy();
    options.observer = std::make_shared<std::function<void(const SyncStatus&)>>(
        [this](const SyncStatus& status) { (*observer_)(status); });
    auto session = Session::open_sparse_selected(root_.path().string(), "client-1", std::nullopt,
                                                 options, exchange_);
    ASSERT_TRUE(session) << session.error().message;
    session_ = *session;
  }

  testing::TempDirectory bucket_{"sdk-driver-bucket"};
  testing::TempDirectory root_{"sdk-driver"};
  std::shared_ptr<SleepyObserver> observer_ = std::make_shared<SleepyObserver>();
  std::shared_ptr<Exchange> exchange_;
  std::shared_ptr<Session> session_;
};

TEST_F(DriverLibrary, AnAutomaticPolicyRunsOneDriverThatPausesAndStops) {
  const auto driver = session_->driver_handle();
  ASSERT_TRUE(driver) << "the automatic policy started a driver";
  // Setting the policy again wakes the same driver instead of starting another.
  ASSERT_TRUE(session_->set_sync_policy(quick_policy()));
  EXPECT_EQ(session_->driver_handle(), driver);

  ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings::positional()));
  ASSERT_TRUE(wait_for([&] { return observer_->entered.load() > 0; }));
  // The observer is asleep inside its call: a pause from an application thread returns only
  // after it came back.
  Checked paused;
  int finished_at_pause = -1;
  std::thread application([&] {
    paused = session_->pause_automatic_sync();
    finished_at_pause = observer_->finished.load();
  });
  application.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(finished_at_pause, observer_->entered.load());
  const int seen = observer_->finished.load();
  auto inserted = session_->execute_mutation("INSERT INTO t VALUES (1)", Bindings::positional());
  ASSERT_TRUE(inserted);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(observer_->entered.load(), seen) << "no cycle runs while paused";
  ASSERT_TRUE(session_->resume_automatic_sync());
  ASSERT_TRUE(wait_for([&] { return session_->branch_status()->pending_commits == 0; }));
  // The observer hears of the publication (outcome 2), after any earlier up-to-date cycle.
  EXPECT_TRUE(wait_for([&] {
    std::scoped_lock lock(observer_->mutex);
    return std::ranges::any_of(observer_->statuses,
                               [](const SyncStatus& status) { return status.last_outcome == 2; });
  }));

  SyncPolicy manual = quick_policy();
  manual.manual = true;
  auto stopped = session_->set_sync_policy(manual);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(session_->driver_handle());
  // Released: the runtime no longer knows the handle.
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = quillmere_auto_sync_driver_wake_v1(*driver, &error);
  EXPECT_NE(status, 0U);
  (void)checked(status, error);  // reads and releases the refusal's message
}

TEST_F(DriverLibrary, AFailingWakeLeavesTheStatementsResultAndThePauseReportsIt) {
  const auto driver = session_->driver_handle();
  ASSERT_TRUE(driver);
  ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings::positional()));
  // The driver stops behind the session's back: every wake now fails.
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  ASSERT_EQ(quillmere_auto_sync_driver_stop_v1(*driver, &error), 0U);

  auto inserted = session_->execute_mutation("INSERT INTO t VALUES (?)",
                                             Bindings::positional({SqlValue::integer(5)}));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->changes, 1U);
  EXPECT_TRUE(session_->initialize_busy_timeout(100));

  auto paused = session_->pause_automatic_sync();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "automatic-sync driver is stopped");

  SyncPolicy manual = quick_policy();
  manual.manual = true;
  ASSERT_TRUE(session_->set_sync_policy(manual));
  EXPECT_FALSE(session_->driver_handle());
  ASSERT_TRUE(session_->set_sync_policy(quick_policy()));
  const auto restarted = session_->driver_handle();
  ASSERT_TRUE(restarted);
  EXPECT_NE(*restarted, *driver);
  ASSERT_TRUE(wait_for([&] { return session_->branch_status()->pending_commits == 0; }));
  ASSERT_TRUE(session_->close());
  EXPECT_FALSE(session_->driver_handle());
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_auto_sync_driver_test
