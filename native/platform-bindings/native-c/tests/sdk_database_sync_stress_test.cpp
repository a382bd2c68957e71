// The sync hook under the real automatic-sync driver: each reported cycle reaches the hook once,
// and an explicit sync started while a slow hook runs pauses the driver only once the hook has
// returned, with no automatic cycle inside the sync.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/sync_result.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_database_sync_stress_test {
namespace {

using integrator::Bindings;
using integrator::SqlValue;
using Digest = std::array<std::uint8_t, 32>;
using testing::manual_open_options;
using testing::must_execute;
using testing::must_open_database;

OpenOptions fast_automatic_options(std::shared_ptr<SyncHook> hook) {
  OpenOptions options;
  options.sync_policy = *SyncPolicy::automatic_with(1, 5, 5, 5, 50);
  options.sync_hook = std::move(hook);
  return options;
}

// Waits until `done` holds, however slow the machine; what never comes leaves the test to its
// time limit.
template <typename Predicate>
bool eventually(Predicate done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// What a hook heard, shared with the driver's thread.
struct Heard {
  std::mutex mutex;
  std::vector<SyncResult> results;

  void add(const SyncResult& result) {
    std::lock_guard lock(mutex);
    results.push_back(result);
  }
  std::vector<SyncResult> copy() {
    std::lock_guard lock(mutex);
    return results;
  }
  bool pulled(const Digest& revision) {
    std::lock_guard lock(mutex);
    for (const SyncResult& r : results) {
      if (r.kind == SyncResultKind::Pulled && r.revision == revision) return true;
    }
    return false;
  }
};

class AutomaticHook : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = testing::must_open_directory_remote(bucket_.path());
    ASSERT_TRUE(remote_);
    writer_ = must_open_database(root_a_.path(), manual_open_options(), remote_);
    ASSERT_TRUE(writer_);
    must_execute(*writer_, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL)");
    ASSERT_TRUE(publish());
  }

  // The writer publishes one more item; its new base.
  std::optional<Digest> publish() {
    must_execute(*writer_, "INSERT INTO items(label) VALUES ('x')");
    auto result = writer_->sync();
    EXPECT_TRUE(result && result->kind == SyncResultKind::Published);
    return result ? result->revision : std::nullopt;
  }

  testing::TempDirectory bucket_{"sdk-hook-bucket"};
  testing::TempDirectory root_a_{"sdk-hook-a"};
  testing::TempDirectory root_b_{"sdk-hook-b"};
  std::shared_ptr<Remote> remote_;
  std::unique_ptr<Database> writer_;
};

TEST_F(AutomaticHook, EachReportedCycleReachesTheHookOnce) {
  auto heard = std::make_shared<Heard>();
  auto hook = std::make_shared<SyncHook>([heard](const SyncResult& result) { heard->add(result); });
  auto reader = must_open_database(root_b_.path(), fast_automatic_options(hook), remote_);
  ASSERT_TRUE(reader);
  std::vector<Digest> published;
  for (int i = 0; i < 3; ++i) {
    auto revision = publish();
    ASSERT_TRUE(revision);
    published.push_back(*revision);
    ASSERT_TRUE(eventually([&] { return heard->pulled(*revision); }));
  }
  ASSERT_TRUE(eventually([&] { return reader->status()->base_revision == published.back(); }));
  ASSERT_TRUE(reader->close());

  // The explicit syncs of the writer reached no hook, and no pull was reported twice.
  std::set<Digest> pulls;
  for (const SyncResult& result : heard->copy()) {
    EXPECT_NE(result.kind, SyncResultKind::Failed) << result.error->message;
    EXPECT_NE(result.kind, SyncResultKind::Conflict);
    if (result.kind != SyncResultKind::Pulled) continue;
    ASSERT_TRUE(result.revision);
    EXPECT_TRUE(pulls.insert(*result.revision).second) << "one cycle reported twice";
    EXPECT_TRUE(result.replayed_transactions.empty());
  }
  EXPECT_FALSE(pulls.empty());
}

// Set by the pause and resume entries around the explicit sync; read by the hook.
std::atomic<bool> explicitly_paused{false};
std::atomic<bool> slow_hook_returned{false};
std::atomic<bool> pause_waited_for_hook{false};

TEST_F(AutomaticHook, AnExplicitSyncWaitsForASlowHookAndNoCycleRunsInsideIt) {
  explicitly_paused = false;
  slow_hook_returned = false;
  pause_waited_for_hook = false;
  integrator::RuntimeExports table = integrator::library_exports();
  table.driver_pause = [](std::uint64_t driver, QuillmereRuntimeErrorV1* error) {
    const std::uint32_t status = quillmere_auto_sync_driver_pause_v1(driver, error);
    pause_waited_for_hook = slow_hook_returned.load();
    explicitly_paused = true;
    return status;
  };
  table.driver_resume = [](std::uint64_t driver, QuillmereRuntimeErrorV1* error) {
    explicitly_paused = false;
    return quillmere_auto_sync_driver_resume_v1(driver, error);
  };
  // In force before the driver's thread starts.
  integrator::ScopedRuntimeExports scope(table);

  std::atomic<int> hook_calls{0};
  std::atomic<int> overlapping_calls{0};
  std::atomic<bool> in_slow_hook{false};
  auto hook = std::make_shared<SyncHook>([&](const SyncResult& result) {
    if (explicitly_paused) ++overlapping_calls;
    EXPECT_NE(result.kind, SyncResultKind::Failed) << result.error->message;
    if (hook_calls++ == 0) {
      in_slow_hook = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      slow_hook_returned = true;
    }
  });
  auto reader = must_open_database(root_b_.path(), fast_automatic_options(hook), remote_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(eventually([&] { return in_slow_hook.load(); }));

  // Something to publish, so the explicit sync does real work while paused.
  must_execute(*reader, "INSERT INTO items(label) VALUES ('from the reader')");
  auto synced = reader->sync();
  EXPECT_TRUE(slow_hook_returned) << "the sync returned before the hook";
  EXPECT_TRUE(pause_waited_for_hook);
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_TRUE(synced->kind == SyncResultKind::Published || synced->kind == SyncResultKind::UpToDate);
  ASSERT_TRUE(reader->close());
  EXPECT_EQ(overlapping_calls, 0);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_database_sync_stress_test
