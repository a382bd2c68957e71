// The host's sync hook through the C interface: one record per reported automatic cycle, owned and
// released by the hook; the hook's own calls into the database refused while its releases work;
// an explicit sync that waits for a slow hook. Real automatic-sync drivers run on their own
// threads, and a played driver feeds chosen cycle records.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/sync_records.hpp"
#include "application_errors.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/sync_result.hpp"
#include "played_driver.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_sync_hook_test {
namespace {

using application_sdk::integrator::RuntimeExports;
using application_sdk::integrator::ScopedRuntimeExports;
using quillmere::testing::PlayedDriver;
using quillmere::testing::played_driver;
using quillmere::testing::played_driver_exports;
using quillmere::testing::scheduled_cycle_record;
using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using Digest = std::array<std::uint8_t, 32>;

// 24 * 60 * 60 * 1000 milliseconds. Used for the timers when cycles are fed by hand, so that no
// interval elapses while the test runs.
constexpr std::uint64_t kDay = 86'400'000;
constexpr char kMessage[] = "near \"SELEC\": syntax error";

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Counts the lists now in the handle table, so that a test can compare before and after. If the
// table cannot be locked the answer is the largest size_t, which no real count reaches.
std::size_t registered_string_lists() {
  auto locked = string_lists().lock();
  return locked ? locked->map().size() : ~std::size_t{0};
}

// What the hook heard, shared with the test thread.
struct Heard {
  // Guards everything below except the atomic database handle, since the hook writes on a driver's
  // thread while the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> kinds;
  // Entry i of kinds, revisions, messages and releases belongs to the same hook call; they are
  // appended together under the mutex. status_calls gets an entry only when there was a refusal,
  // so its positions do not line up.
  std::vector<Digest> revisions;
  std::vector<std::string> messages;      // conflict message or the failure's message
  std::vector<std::uint32_t> releases;    // what quillmere_sync_result_release_v1 answered
  std::vector<std::string> status_calls;  // the refusal the hook's status call got
  std::vector<std::uint32_t> error_releases;
  // Atomic because the hook reads it before taking the mutex. While it is 0 the hook skips its
  // status call.
  std::atomic<std::uint64_t> database{0};  // set once the open answered
  // The slow hook: the first call waits for `let_go`.
  bool block_first = false;
  // Handshake for the slow hook: entered tells the test that the hook is inside, let_go tells the
  // hook that it may return.
  bool entered = false;
  bool let_go = false;
  std::vector<std::string> events;

  template <typename Predicate>
  bool wait_for(Predicate predicate) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held and must not lock it again. After 30 seconds the
    // answer is false, so a missing cycle fails the test instead of hanging it.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return predicate(*this); });
  }
};

// The record arrives by value, but its buffers and lists now belong to the hook. Everything of
// interest is copied out before the release, and only then is the shared state touched.
void hook(void* user_data, QuillmereSyncResultV1 result) {
  Heard& heard = *static_cast<Heard*>(user_data);
  std::string message;
  // Only these two kinds carry text, each in a different place: the conflict in its own message,
  // the failure inside the nested error.
  if (result.kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1) {
    message = test::text_of(result.conflict_message);
  } else if (result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1) {
    message = test::text_of(result.error.message);
  }
  Digest revision{};
  std::memcpy(revision.data(), result.revision, revision.size());

  std::string refusal;
  std::uint32_t error_release = 0;
  if (const std::uint64_t database = heard.database.load(); database != 0) {
    QuillmereDatabaseStatusV1 status;
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    // The call is expected to be refused, because the hook runs inside the interface. The text is
    // copied here since the error's buffers are released just below.
    if (quillmere_database_status_v1(database, &status, sizeof(status), &error) == 1) {
      refusal = test::text_of(error.message);
    }
    error_release = quillmere_error_release_v1(&error);
  }
  // Must be read before the release blanks the record.
  const std::uint32_t kind = result.kind;
  const std::uint32_t released = quillmere_sync_result_release_v1(&result);

  // Taken only after the calls into the interface, so the mutex is never held while this function
  // is inside one of them.
  std::unique_lock lock(heard.mutex);
  // Decided before the append below, which would make the list non-empty even on the first call.
  const bool first = heard.kinds.empty();
  heard.kinds.push_back(kind);
  heard.revisions.push_back(revision);
  heard.messages.push_back(message);
  heard.releases.push_back(released);
  if (!refusal.empty()) heard.status_calls.push_back(refusal);
  heard.error_releases.push_back(error_release);
  if (first && heard.block_first) {
    heard.entered = true;
    heard.changed.notify_all();
    // Waiting gives up the mutex, so the test thread can take it to set let_go. The predicate also
    // covers a let_go that was set before the wait began.
    heard.changed.wait(lock, [&] { return heard.let_go; });
    heard.events.push_back("hook returns");
  }
  heard.changed.notify_all();
}

// Stores the address of heard as the hook's user data, so heard must outlive every database opened
// with these options. The short debounce lets a commit be published quickly; timers_ms sets the
// pull and retry timers together, 20 for live drivers and a day to keep them quiet.
QuillmereOpenOptionsV1 options_with_hook(Heard& heard, std::uint64_t timers_ms) {
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = 1;
  options.sync_policy.outbound_debounce_ms = 1;
  options.sync_policy.active_pull_interval_ms = timers_ms;
  options.sync_policy.idle_pull_interval_ms = timers_ms;
  options.sync_policy.retry_initial_ms = timers_ms;
  options.sync_policy.retry_max_ms = timers_ms;
  options.sync_hook = hook;
  options.sync_hook_user_data = &heard;
  return options;
}

// Closes and releases the databases it was given, at the latest when it goes, so that no driver
// calls a hook whose state is gone.
class Closer {
 public:
  // Declared after Heard in each test, a Closer is destroyed first, so the databases are closed
  // while the hook's state still exists.
  ~Closer() { close_all(); }
  std::uint64_t add(std::uint64_t database) {
    // An open that failed answers 0, which is passed through but not kept, so there is no attempt
    // to close it.
    if (database != 0) databases_.push_back(database);
    return database;
  }
  void close_all() {
    for (std::uint64_t database : databases_) {
      ErrorRecord error;
      EXPECT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
      EXPECT_TRUE(test::succeeded(quillmere_database_release_v1(database, error.get()), error));
    }
    // Makes a second call do nothing, so a test may close early and the destructor will not
    // release the same handles again.
    databases_.clear();
  }

 private:
  std::vector<std::uint64_t> databases_;
};

// Waits until the database has nothing left to publish and the hook heard the publication of
// its base; false when the status fails.
bool published_all(std::uint64_t database, Heard& heard) {
  while (true) {
    QuillmereDatabaseStatusV1 status;
    ErrorRecord error;
    if (!test::succeeded(
            quillmere_database_status_v1(database, &status, sizeof(status), error.get()), error)) {
      return false;
    }
    // Having nothing pending is not enough, because that also holds for a new database. The base
    // revision shows that a publication or pull has taken place.
    if (status.pending_commits == 0 && status.base_revision_present == 1) {
      Digest base;
      std::memcpy(base.data(), status.base_revision, base.size());
      std::lock_guard lock(heard.mutex);
      for (std::size_t i = 0; i < heard.kinds.size(); ++i) {
        // Matching the revision ties the report to the present base, so an earlier publication or
        // a later up-to-date cycle cannot be mistaken for it.
        if (heard.kinds[i] == QUILLMERE_SYNC_RESULT_PUBLISHED_V1 && heard.revisions[i] == base) {
          return true;
        }
      }
    }
    // The lock ended with the block above, so the hook can record while this thread sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class SyncHook : public ::testing::Test {
 protected:
  void SetUp() override {
    auto remote = application_sdk::Remote::from_directory_with_options(bucket_.path().string(), {});
    ASSERT_TRUE(remote) << remote.error().message;
    auto handle = insert_remote(std::move(*remote));
    ASSERT_TRUE(handle);
    remote_ = *handle;
    // The baseline is taken before any database is opened; expect_all_released() compares with it
    // at the end.
    lists_before_ = registered_string_lists();
  }

  std::uint64_t open(const TempDirectory& root, const QuillmereOpenOptionsV1* options) {
    const std::string path = root.file("db");
    std::uint64_t database = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_open_v1(bytes(path), path.size(), remote_, options, &database, error.get()),
        error));
    return database;
  }

  void run(std::uint64_t database, std::string_view sql) {
    QuillmereExecuteResultV1 result;
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(quillmere_database_execute_v1(database, bytes(sql), sql.size(),
                                                              nullptr, &result, sizeof(result),
                                                              error.get()),
                                error))
        << sql;
  }

  // Syncs explicitly; the record is released and its kind and revision answered.
  std::pair<std::uint32_t, Digest> sync(std::uint64_t database) {
    QuillmereSyncResultV1 result;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_database_sync_v1(database, &result, sizeof(result), error.get()), error));
    // Kind and revision are copied before the release, so the caller gets plain values and has no
    // record to give back.
    std::pair<std::uint32_t, Digest> answer{result.kind, {}};
    std::memcpy(answer.second.data(), result.revision, 32);
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
    return answer;
  }

  // Everything the hook was handed went back.
  void expect_all_released(Heard& heard) {
    // Call this only after the databases are closed: a live driver could register a list between
    // the checks and upset the count.
    std::unique_lock lock(heard.mutex);
    for (std::uint32_t released : heard.releases) EXPECT_EQ(released, 0u);
    for (std::uint32_t released : heard.error_releases) EXPECT_EQ(released, 0u);
    lock.unlock();
    EXPECT_EQ(registered_string_lists(), lists_before_);
  }

  TempDirectory bucket_{"application-hook-bucket"};
  TempDirectory root_a_{"application-hook-a"};
  TempDirectory root_b_{"application-hook-b"};
  std::uint64_t remote_ = 0;
  std::size_t lists_before_ = 0;
};

TEST_F(SyncHook, AutomaticCyclesReachTheHookWhoseDatabaseCallsAreRefused) {
  Heard heard;
  Closer closer;
  const QuillmereOpenOptionsV1 automatic = options_with_hook(heard, 20);
  const std::uint64_t a = closer.add(open(root_a_, &automatic));
  // Set only once the open has answered. Cycles reported earlier find 0 and make no status call,
  // which is why status_calls may be shorter than kinds.
  heard.database = a;
  QuillmereOpenOptionsV1 manual;
  quillmere_open_options_init_v1(&manual);
  // B stays manual so that it publishes exactly when the test says so, and A's driver is the only
  // automatic one.
  manual.sync_policy.mode = 2;
  const std::uint64_t b = closer.add(open(root_b_, &manual));

  run(a, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)");
  // B can pull the table only after A's driver has published it, so this wait has to come before
  // B's first sync.
  ASSERT_TRUE(published_all(a, heard)) << "A's driver publishes the table";

  // B publishes over A's head; A's driver pulls it.
  ASSERT_EQ(sync(b).first, QUILLMERE_SYNC_RESULT_PULLED_V1);
  run(b, "INSERT INTO items VALUES (1, 'b1')");
  // The head is kept so that the wait below accepts the pull of this publication and no other.
  const auto [published, head] = sync(b);
  ASSERT_EQ(published, QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  ASSERT_TRUE(heard.wait_for([&head](Heard& h) {
    for (std::size_t i = 0; i < h.kinds.size(); ++i) {
      if (h.kinds[i] == QUILLMERE_SYNC_RESULT_PULLED_V1 && h.revisions[i] == head) return true;
    }
    return false;
  })) << "A's driver pulls B's publication";
  closer.close_all();

  std::unique_lock lock(heard.mutex);
  for (std::uint32_t kind : heard.kinds) {
    EXPECT_GE(kind, QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
    EXPECT_LE(kind, QUILLMERE_SYNC_RESULT_FAILED_V1);
  }
  // At least the pull came after the handle was set, so there must be a refusal to inspect;
  // without this check the loop below could pass on an empty list.
  ASSERT_FALSE(heard.status_calls.empty());
  for (const std::string& refusal : heard.status_calls) {
    EXPECT_EQ(refusal, "recursive Application ABI entry is refused");
  }
  // expect_all_released() takes the same mutex, and a std::mutex must not be locked twice by one
  // thread.
  lock.unlock();
  expect_all_released(heard);
}

TEST_F(SyncHook, AnExplicitSyncDuringASlowHookReturnsOnceTheHookHas) {
  Heard heard;
  // Set before the open, because the driver may call the hook as soon as the database exists.
  heard.block_first = true;
  Closer closer;
  const QuillmereOpenOptionsV1 automatic = options_with_hook(heard, 20);
  const std::uint64_t a = closer.add(open(root_a_, &automatic));
  // Whatever happens below, the hook is let go before the database closes.
  struct LetGo {
    Heard& heard;
    // Declared after closer and therefore destroyed before it. If an assertion ends the test
    // early, the waiting hook is freed before the close.
    ~LetGo() {
      std::lock_guard lock(heard.mutex);
      heard.let_go = true;
      heard.changed.notify_all();
    }
  } let_go{heard};
  run(a, "CREATE TABLE items(id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(heard.wait_for([](Heard& h) { return h.entered; }));

  // Runs on its own thread because the call is expected to block until the hook returns, and this
  // thread has to let the hook go.
  std::thread explicit_sync([&] {
    const std::uint32_t kind = sync(a).first;
    EXPECT_GE(kind, QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
    std::lock_guard lock(heard.mutex);
    heard.events.push_back("sync returns");
  });
  // Give the sync time to overtake the hook if it did not wait for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(heard.mutex);
    // Logged under the same lock that sets let_go, so it is always ahead of "hook returns", which
    // the hook logs after seeing the flag.
    heard.events.push_back("hook let go");
    heard.let_go = true;
  }
  heard.changed.notify_all();
  // Joined before the close, so that no sync is still using the handle and its event has been
  // logged.
  explicit_sync.join();
  closer.close_all();

  std::unique_lock lock(heard.mutex);
  EXPECT_EQ(heard.events,
            (std::vector<std::string>{"hook let go", "hook returns", "sync returns"}));
  lock.unlock();
  expect_all_released(heard);
}

TEST_F(SyncHook, EachReportedCycleGivesOneRecord) {
  PlayedDriver driver;
  // Set before the replaced exports take effect and cleared only after the inner block has closed
  // the database.
  played_driver = &driver;
  Heard heard;
  const QuillmereOpenOptionsV1 automatic = options_with_hook(heard, kDay);
  {
    // Declared before closer, so the database is closed while the played driver's exports are
    // still in place.
    ScopedRuntimeExports scope(played_driver_exports());
    Closer closer;
    const std::uint64_t a = closer.add(open(root_a_, &automatic));
    ASSERT_NE(a, 0u);
    ASSERT_NE(driver.observer, nullptr);
    const Digest published{0x51};
    QuillmereRuntimeAutoSyncStatusV1 publication = scheduled_cycle_record(2);
    publication.last_outcome_revision_present = 1;
    std::memcpy(publication.last_outcome_revision, published.data(), 32);
    QuillmereRuntimeAutoSyncStatusV1 failure = scheduled_cycle_record(5);
    failure.last_failure_status = 20;
    // Token 0 with a pointer and a length: the text is static memory and not a registered buffer.
    // The length leaves out the closing zero byte.
    failure.last_failure_message = {0, reinterpret_cast<const std::uint8_t*>(kMessage),
                                    sizeof(kMessage) - 1};
    QuillmereRuntimeAutoSyncStatusV1 conflict = scheduled_cycle_record(4);
    conflict.conflict_revision_present = 1;
    conflict.conflict_revision[0] = 7;
    QuillmereRuntimeAutoSyncStatusV1 unpublished = scheduled_cycle_record(2);  // no revision: kind 5

    // Four records, each between two that report nothing, make twelve feeds. The hook must hear
    // exactly four of them, in this order.
    for (const auto* record : {&publication, &failure, &conflict, &unpublished}) {
      driver.feed(scheduled_cycle_record(0));  // no cycle yet: nothing to report
      driver.feed(*record);
      driver.feed(scheduled_cycle_record(6));  // deferred: nothing to report
    }
  }
  played_driver = nullptr;

  std::unique_lock lock(heard.mutex);
  EXPECT_EQ(heard.kinds, (std::vector<std::uint32_t>{
                             QUILLMERE_SYNC_RESULT_PUBLISHED_V1, QUILLMERE_SYNC_RESULT_FAILED_V1,
                             QUILLMERE_SYNC_RESULT_CONFLICT_V1, QUILLMERE_SYNC_RESULT_FAILED_V1}));
  ASSERT_EQ(heard.revisions.size(), 4u);
  EXPECT_EQ(heard.revisions[0], (Digest{0x51}));
  EXPECT_EQ(heard.revisions[2], (Digest{7}));
  EXPECT_EQ(heard.messages[1], kMessage);
  EXPECT_EQ(heard.messages[2], "") << "a conflict without a reason";
  // A cycle that claims a publication but has no revision is reported as a failure with this text
  // instead of as a publication without its revision.
  EXPECT_EQ(heard.messages[3], "published synchronization omitted its revision");
  lock.unlock();
  expect_all_released(heard);
}

TEST(SyncHookWrapper, AResultThatCannotBeBuiltReachesTheHookAsAFailure) {
  // With no function the user data is not used, so the made-up address 0x1 is never followed.
  EXPECT_EQ(on_sync_hook(nullptr, reinterpret_cast<void*>(0x1)), nullptr)
      << "no function, no hook";
  Heard heard;
  auto wrapped = on_sync_hook(hook, &heard);
  ASSERT_TRUE(wrapped && *wrapped);
  const std::size_t lists_before = registered_string_lists();
  // The counter is shared by the process, so it is saved here and put back before the second call,
  // which needs two free handles.
  const std::uint64_t saved = testing::next_handle();
  // At the maximum even the first list gets no handle, so the pulled result cannot be turned into
  // a record.
  testing::set_next_handle(std::numeric_limits<std::uint64_t>::max());
  (*wrapped)(application_sdk::SyncResult::pulled({"t1"}, {}, Digest{3}));
  testing::set_next_handle(saved);
  (*wrapped)(application_sdk::SyncResult::pulled({"t1"}, {"q1"}, Digest{3}));
  EXPECT_FALSE(inside_sync_hook()) << "the mark ends with the host's function";

  std::unique_lock lock(heard.mutex);
  // The same wrapper is called twice: the first result arrives as a failure, the second as the
  // pull it was. A failed build does not spoil later calls.
  ASSERT_EQ(heard.kinds, (std::vector<std::uint32_t>{QUILLMERE_SYNC_RESULT_FAILED_V1,
                                                     QUILLMERE_SYNC_RESULT_PULLED_V1}));
  EXPECT_EQ(heard.messages[0], "string list handle space is exhausted");
  EXPECT_EQ(heard.revisions[0], Digest{}) << "nothing but the error";
  EXPECT_EQ(heard.releases, (std::vector<std::uint32_t>{0, 0}));
  lock.unlock();
  // The second call registered lists for "t1" and "q1" and the hook's release gave both back; the
  // failed first call left none behind.
  EXPECT_EQ(registered_string_lists(), lists_before);
}

}  // namespace
}  // namespace quillmere::application_abi::application_sync_hook_test
