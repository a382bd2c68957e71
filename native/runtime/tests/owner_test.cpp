#include "owner.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.hpp"
#include "owner_fixtures.hpp"
#include "pinned_threads.hpp"

namespace quillmere::owner_test {
namespace {

using testing::DummyState;
using testing::EventLog;
using testing::Gate;
using testing::expect_error;
using testing::logging_job;
using testing::occupy_owner;
using testing::pin_this_thread;
using testing::run_on;
using testing::spawn_dummy;
using testing::usable_processors;
using testing::wait_until_closed;

using Events = std::vector<std::string>;

constexpr const char* kStopped = "local owner stopped before completing the submitted operation";
constexpr const char* kClosed = "local owner is closed";

std::size_t live_threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spawned = spawn_dummy(log);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    owner.emplace(std::move(*spawned));
  }
  OwnerLoop<DummyState>& loop() { return owner->loop; }
  const OwnerClient<DummyState>& client() { return owner->client; }

  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::optional<SpawnedOwner<DummyState>> owner;
};

TEST_F(OwnerTest, ForegroundJobsRunBeforeMaintenanceJobsEachInOrder) {
  Gate release;
  auto blocker = occupy_owner(client(), release);
  std::vector<OwnerTicket<void>> tickets;
  for (auto [lane, name] : {std::pair{OwnerLane::Maintenance, "M1"}, {OwnerLane::Foreground, "F1"},
                            {OwnerLane::Maintenance, "M2"}, {OwnerLane::Foreground, "F2"}}) {
    tickets.push_back(*client().submit(lane, logging_job(name)));
  }
  release.open();
  for (auto& ticket : tickets) EXPECT_TRUE(std::move(ticket).wait().has_value());
  EXPECT_EQ(log->events(), (Events{"blocker", "F1", "F2", "M1", "M2"}));
}

TEST_F(OwnerTest, ForegroundJobQueuedDuringMaintenanceJobRunsNext) {
  Gate m1_started;
  Gate release_m1;
  auto m1 = *client().submit(OwnerLane::Maintenance, [&](DummyState& state) -> Status {
    state.log->add("M1");
    m1_started.open();
    release_m1.wait();
    return {};
  });
  auto m2 = *client().submit(OwnerLane::Maintenance, logging_job("M2"));
  m1_started.wait();
  auto f3 = *client().submit(OwnerLane::Foreground, logging_job("F3"));
  release_m1.open();
  for (auto* ticket : {&m1, &m2, &f3}) EXPECT_TRUE(std::move(*ticket).wait().has_value());
  EXPECT_EQ(log->events(), (Events{"M1", "F3", "M2"}));
}

TEST_F(OwnerTest, InternalMaintenanceRunsAfterAllQueuedWorkAndOnlyFromTheOwner) {
  expect_error(client().submit_internal_maintenance([](DummyState&) {}), ErrorKind::ContractViolation,
               "internal maintenance submission requires the local owner");

  Gate release;
  auto blocker = occupy_owner(client(), release);
  auto m0 = *client().submit(OwnerLane::Maintenance, logging_job("M0"));
  const OwnerClient<DummyState> own = client();
  auto j1 = *client().submit(OwnerLane::Foreground, [own](DummyState& state) -> Status {
    state.log->add("J1");
    QM_TRY_STATUS(own.submit_internal_maintenance([](DummyState& inner) { inner.log->add("I"); }));
    state.log->add("J1 queued I");
    return {};
  });
  auto f2 = *client().submit(OwnerLane::Foreground, logging_job("F2"));
  release.open();
  for (auto* ticket : {&blocker, &m0, &j1, &f2}) EXPECT_TRUE(std::move(*ticket).wait().has_value());
  // I has no ticket; a maintenance call queued now runs after it.
  ASSERT_TRUE(client().call(OwnerLane::Maintenance, logging_job("after I")).has_value());
  EXPECT_EQ(log->events(), (Events{"blocker", "J1", "J1 queued I", "F2", "M0", "I", "after I"}));
}

TEST_F(OwnerTest, CallsFromInsideAJobAreRefusedWithoutRunning) {
  const OwnerClient<DummyState> own = client();
  for (OwnerLane lane : {OwnerLane::Foreground, OwnerLane::Maintenance}) {
    auto outcome = client().call(OwnerLane::Foreground, [own, lane](DummyState& state) -> Result<std::string> {
      auto called = own.call(lane, logging_job("inner call ran"));
      auto submitted = own.submit(lane, logging_job("inner submit ran"));
      if (called || submitted) return std::string("accepted");
      if (called.error() != submitted.error()) return std::string("different refusals");
      state.log->add("outer");
      return called.error().message() + " / " + std::string(error_kind_name(called.error().kind()));
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "recursive local-owner entry is refused / ContractViolation");
  }
  // Anything wrongly queued would have run before this call.
  ASSERT_TRUE(client().call(OwnerLane::Maintenance, logging_job("last")).has_value());
  EXPECT_EQ(log->events(), (Events{"outer", "outer", "last"}));
}

TEST_F(OwnerTest, ShutdownFromInsideAJobIsRefusedAndTheOwnerKeepsRunning) {
  OwnerLoop<DummyState>* own_loop = &loop();
  auto refused = client().call(OwnerLane::Foreground, [own_loop](DummyState&) -> Status {
    return own_loop->shutdown(logging_job("final"));
  });
  expect_error(refused, ErrorKind::ContractViolation, "local owner cannot join itself");
  EXPECT_TRUE(client().call(OwnerLane::Foreground, logging_job("still served")).has_value());
  EXPECT_TRUE(loop().shutdown().has_value());
  EXPECT_EQ(log->events(), (Events{"still served", "dropped"}));
}

TEST_F(OwnerTest, RepliesAreTheJobsOwnAndDroppedTicketsStillRun) {
  auto answered = client().call(OwnerLane::Foreground, [](DummyState& state) -> Result<std::uint64_t> {
    return state.value += 41;
  });
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, 41u);

  const QuillmereRuntimeError own_error(ErrorKind::Sqlite, "statement failed", SqliteDetail{19, 2067});
  auto failed = client().call(OwnerLane::Maintenance,
                              [&](DummyState&) -> Result<int> { return std::unexpected(own_error); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), own_error);

  // Dropped at once: the job still runs, in its place.
  (void)client().submit(OwnerLane::Maintenance, logging_job("unwaited"));
  EXPECT_TRUE(client().call(OwnerLane::Maintenance, logging_job("after")).has_value());
  EXPECT_EQ(log->events(), (Events{"unwaited", "after"}));
}

// Callers on several threads at once, each waiting for every reply: the queue wakes its owner and
// each job wakes its caller after letting go of the lock, and no wake-up may be lost for it (a lost
// one leaves a caller or the owner asleep for good). Each caller also leaves one ticket unwaited.
TEST_F(OwnerTest, ManyCallersAtOnceEachGetEveryReply) {
  constexpr std::uint64_t kCallers = 4;
  constexpr std::uint64_t kCallsEach = 300;
  std::vector<std::uint64_t> answered(kCallers, 0);
  std::vector<std::thread> callers;
  for (std::uint64_t caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([this, caller, &answered] {
      for (std::uint64_t call = 1; call <= kCallsEach; ++call) {
        const OwnerLane lane = call % 2 == 0 ? OwnerLane::Foreground : OwnerLane::Maintenance;
        auto reply = client().call(lane, [caller, call](DummyState&) -> Result<std::uint64_t> {
          return caller * 1'000'000 + call;
        });
        if (reply && *reply == caller * 1'000'000 + call) ++answered[caller];
        if (call == kCallsEach / 2) {
          (void)client().submit(lane, [](DummyState&) -> Result<std::uint64_t> { return 0; });
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(answered, std::vector<std::uint64_t>(kCallers, kCallsEach));
}

// An owner that has just answered a watching caller watches for its next job, and a caller
// watches for its reply while the owner runs: jobs that follow at once, jobs that come after the
// owner fell asleep, replies that come after the caller fell asleep, and a shutdown at either
// moment all arrive.
TEST_F(OwnerTest, JobsAndShutdownReachAnOwnerWhetherItWatchesOrSleeps) {
  const auto past_any_watch = WatchBudget::kFull * 4;
  for (int round = 0; round < 200; ++round) {
    auto reply = client().call(OwnerLane::Foreground, [round](DummyState&) -> Result<int> {
      return round;
    });
    ASSERT_EQ(reply, round);
    if (round % 10 == 9) std::this_thread::sleep_for(past_any_watch);
  }
  // The owner is running a job while the caller waits, longer than any watch: the caller's watch
  // runs out and it sleeps, and the reply still wakes it.
  Gate release;
  auto blocker = occupy_owner(client(), release);
  std::thread caller([&] {
    EXPECT_EQ(client().call(OwnerLane::Foreground, [](DummyState&) -> Result<int> { return 7; }),
              7);
  });
  std::this_thread::sleep_for(past_any_watch);
  release.open();
  caller.join();
  EXPECT_TRUE(std::move(blocker).wait().has_value());

  auto watching = spawn_dummy(log);
  ASSERT_TRUE(watching.has_value());
  ASSERT_TRUE(watching->client.call(OwnerLane::Foreground, logging_job("last")).has_value());
  EXPECT_TRUE(watching->loop.shutdown({}).has_value());
  auto sleeping = spawn_dummy(log);
  ASSERT_TRUE(sleeping.has_value());
  std::this_thread::sleep_for(past_any_watch);
  EXPECT_TRUE(sleeping->loop.shutdown({}).has_value());
}

// A caller that queues a job for an owner asleep on its queue may watch for the reply at once:
// the owner counts as about to run from that moment, unless it only ever ran on the caller's own
// processor. That holds for a new owner's first job too, since the owner says where it runs
// before its first sleep. The owner is a thread held to one processor: one serving a bare queue
// after a first job, or a whole new owner thread (`run_owner`, started from a thread held there)
// before any; the caller is held to the first processor.
TEST(OwnerQueueWatch, AnOwnerWokenForAJobIsWatchedUnlessItCanRunOnlyOnTheCallersProcessor) {
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  struct Case {
    const char* owner;
    bool new_owner;
    int owner_processor;
    bool watched;
  };
  const auto build = []() -> Result<int> { return 0; };
  for (const Case& c : {Case{"after a job, on another processor", false, processors[1], true},
                        Case{"after a job, on the caller's", false, processors[0], false},
                        Case{"new, on another processor", true, processors[1], true},
                        Case{"new, on the caller's", true, processors[0], false}}) {
    SCOPED_TRACE(c.owner);
    auto queue = std::make_shared<OwnerQueue<int>>();
    std::thread owner;
    if (c.new_owner) {
      auto [start, started] = make_reply_channel<Status>();
      ASSERT_TRUE(run_on(c.owner_processor, [&] {
        owner = std::thread(run_owner<int, decltype(build)>, std::string("held owner"), queue,
                            build, std::move(start));
      }));
      const std::optional<Status> report = std::move(started).receive();
      ASSERT_TRUE(report && report->has_value());
    } else {
      owner = std::thread([&] {
        ASSERT_TRUE(pin_this_thread(c.owner_processor));
        int state = 0;
        for (;;) {
          OwnerJob<int> job = queue->next_job();
          if (!job) return;
          job(state);
        }
      });
      // A first job shows the owner where it runs.
      Gate ran;
      OwnerJob<int> first = [&ran](int&) { ran.open(); };
      ASSERT_TRUE(queue->append(OwnerLane::Foreground, first));
      ran.wait();
    }
    // Past any watch for a next job: the owner sleeps on its queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Gate release;
    ASSERT_TRUE(run_on(processors[0], [&] {
      OwnerJob<int> job = [&release](int&) { release.wait(); };
      ASSERT_TRUE(queue->append(OwnerLane::Foreground, job));
      EXPECT_EQ(queue->replies().mark.running_elsewhere(), c.watched);
    }));
    release.open();
    OwnerJob<int> none;
    typename OwnerQueue<int>::Lane discarded;
    (void)queue->begin_shutdown(none, discarded);
    owner.join();
  }
}

TEST_F(OwnerTest, AThrowingJobEndsTheOwner) {
  Gate release;
  auto blocker = occupy_owner(client(), release);
  auto thrower = *client().submit(OwnerLane::Foreground, [](DummyState&) -> Result<int> {
    throw std::runtime_error("boom");
  });
  auto queued_foreground = *client().submit(OwnerLane::Foreground, logging_job("queued foreground"));
  auto queued_maintenance = *client().submit(OwnerLane::Maintenance, logging_job("queued maintenance"));
  release.open();
  EXPECT_TRUE(std::move(blocker).wait().has_value());

  expect_error(std::move(thrower).wait(), ErrorKind::StorageUnavailable, kStopped);
  // Refused from the moment the thrower's waiter wakes.
  expect_error(client().call(OwnerLane::Foreground, logging_job("later")), ErrorKind::StorageUnavailable,
               kClosed);
  expect_error(client().submit(OwnerLane::Maintenance, logging_job("later")), ErrorKind::StorageUnavailable,
               kClosed);
  expect_error(std::move(queued_foreground).wait(), ErrorKind::StorageUnavailable, kStopped);
  expect_error(std::move(queued_maintenance).wait(), ErrorKind::StorageUnavailable, kStopped);

  expect_error(loop().shutdown(logging_job("final")), ErrorKind::InternalFailure,
               "local owner terminated after an internal panic");
  EXPECT_EQ(log->events(), (Events{"blocker", "dropped"}));
}

TEST_F(OwnerTest, ShutdownRunsQueuedForegroundJobsThenTheFinalJobAndFailsMaintenanceWaiters) {
  Gate release;
  auto blocker = occupy_owner(client(), release);
  auto f1 = *client().submit(OwnerLane::Foreground, [](DummyState& state) -> Result<std::uint64_t> {
    state.log->add("F1");
    return ++state.value;
  });
  auto f2 = *client().submit(OwnerLane::Foreground, [](DummyState& state) -> Result<std::uint64_t> {
    state.log->add("F2");
    return ++state.value;
  });
  auto m1 = *client().submit(OwnerLane::Maintenance, logging_job("M1"));

  Status shutdown_result;
  std::thread closer([&] { shutdown_result = loop().shutdown(logging_job("final")); });
  wait_until_closed(client());
  release.open();
  closer.join();

  EXPECT_TRUE(shutdown_result.has_value());
  EXPECT_EQ(*std::move(f1).wait(), 1u);
  EXPECT_EQ(*std::move(f2).wait(), 2u);
  expect_error(std::move(m1).wait(), ErrorKind::StorageUnavailable, kStopped);
  EXPECT_EQ(log->events(), (Events{"blocker", "F1", "F2", "final", "dropped"}));

  // Already joined: nothing more happens, also on drop.
  EXPECT_TRUE(loop().shutdown(logging_job("second final")).has_value());
  owner.reset();
  EXPECT_EQ(log->count("second final"), 0u);
}

TEST_F(OwnerTest, ShutdownReportsTheFinalJobsResult) {
  const QuillmereRuntimeError close_failure(ErrorKind::StorageFull, "no space left for the close");
  expect_error(loop().shutdown([&](DummyState&) -> Status { return std::unexpected(close_failure); }),
               ErrorKind::StorageFull, "no space left for the close");
  EXPECT_EQ(log->events(), (Events{"dropped"}));
  expect_error(client().call(OwnerLane::Foreground, logging_job("late")), ErrorKind::StorageUnavailable,
               kClosed);
}

TEST_F(OwnerTest, DroppingTheLoopShutsDownWithoutAFinalJob) {
  Gate release;
  auto blocker = occupy_owner(client(), release);
  auto f1 = *client().submit(OwnerLane::Foreground, logging_job("F1"));
  auto m1 = *client().submit(OwnerLane::Maintenance, logging_job("M1"));
  const OwnerClient<DummyState> kept = client();
  std::thread dropper([&] { owner.reset(); });
  wait_until_closed(kept);
  release.open();
  dropper.join();
  EXPECT_TRUE(std::move(f1).wait().has_value());
  expect_error(std::move(m1).wait(), ErrorKind::StorageUnavailable, kStopped);
  EXPECT_EQ(log->events(), (Events{"blocker", "F1", "dropped"}));
}

// A discarded job may hold anything; here its captured object reaches back into the same queue
// when destroyed. Destroyed under the queue's mutex, that would deadlock.
TEST_F(OwnerTest, DiscardedJobsAreDestroyedOutsideTheQueueMutex) {
  struct ReachesBack {
    OwnerClient<DummyState> client;
    std::shared_ptr<EventLog> log;
    ReachesBack(OwnerClient<DummyState> c, std::shared_ptr<EventLog> l) : client(std::move(c)), log(std::move(l)) {}
    ReachesBack(ReachesBack&& other) noexcept = default;
    ~ReachesBack() {
      if (!log) return;
      auto refused = client.submit(OwnerLane::Foreground, logging_job("never"));
      log->add(refused ? std::string("accepted") : refused.error().message());
    }
  };
  enum class Ending { Shutdown, Fault };
  for (Ending ending : {Ending::Shutdown, Ending::Fault}) {
    SCOPED_TRACE(ending == Ending::Shutdown ? "shutdown" : "fault");
    auto events = std::make_shared<EventLog>();
    auto spawned = spawn_dummy(events);
    ASSERT_TRUE(spawned.has_value());
    Gate release;
    auto blocker = occupy_owner(spawned->client, release);
    std::optional<OwnerTicket<void>> thrower;
    if (ending == Ending::Fault) {
      thrower = *spawned->client.submit(OwnerLane::Foreground, [](DummyState&) -> Status { throw 7; });
    }
    (void)spawned->client.submit(OwnerLane::Maintenance,
                                 [held = ReachesBack(spawned->client, events)](DummyState&) -> Status { return {}; });
    if (ending == Ending::Fault) {
      release.open();
      expect_error(std::move(*thrower).wait(), ErrorKind::StorageUnavailable, kStopped);
      (void)spawned->loop.shutdown();
    } else {
      std::thread closer([&] { (void)spawned->loop.shutdown(); });
      wait_until_closed(spawned->client);
      release.open();
      closer.join();
    }
    // On the shutdown path the job is discarded by the closing thread; after a fault, by the owner
    // thread itself, where any submission is a recursive entry.
    const std::string expected = ending == Ending::Shutdown ? kClosed : "recursive local-owner entry is refused";
    EXPECT_EQ(events->count(expected), 1u);
    EXPECT_EQ(events->events().size(), 3u);  // also "blocker" and "dropped"

  }
}

TEST(OwnerStart, BuilderFailuresLeaveNoThreadBehind) {
  struct Case {
    const char* name;
    std::function<Result<DummyState>()> builder;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"builder error",
       [] { return Result<DummyState>(std::unexpected(QuillmereRuntimeError(ErrorKind::Integrity, "branch is damaged"))); },
       ErrorKind::Integrity, "branch is damaged"},
      {"builder throws", []() -> Result<DummyState> { throw std::runtime_error("boom"); }, ErrorKind::InternalFailure,
       "local owner stopped during construction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = live_threads();
    auto spawned = OwnerLoop<DummyState>::spawn_with_client(std::string(kDatabaseOwnerThreadName), c.builder);
    expect_error(spawned, c.kind, c.message);
    EXPECT_EQ(live_threads(), before);
  }
}

TEST(OwnerStart, TheBuilderRunsOnTheOwnerThreadAlreadyRecordedAsOwner) {
  auto log = std::make_shared<EventLog>();
  std::thread::id builder_thread;
  auto spawned = OwnerLoop<DummyState>::spawn_with_client(
      std::string(kDatabaseOwnerThreadName), [&]() -> Result<DummyState> {
        builder_thread = std::this_thread::get_id();
        return DummyState(log);
      });
  ASSERT_TRUE(spawned.has_value());
  auto seen = spawned->client.call(OwnerLane::Foreground, [&](DummyState&) -> Result<bool> {
    return std::this_thread::get_id() == builder_thread && spawned->client.is_owner();
  });
  EXPECT_TRUE(seen.value_or(false));
  EXPECT_FALSE(spawned->client.is_owner());
}

TEST(OwnerStart, ABuilderMayTakeAClientOfItsOwnQueue) {
  // The state keeps the client and queues maintenance for itself from inside a job.
  struct SelfQueuingState {
    std::shared_ptr<EventLog> log;
    OwnerClient<SelfQueuingState> own;
    Status close() { return {}; }
  };
  auto log = std::make_shared<EventLog>();
  auto spawned = OwnerLoop<SelfQueuingState>::spawn_with_client(
      std::string(kConnectionOwnerThreadName),
      [log](OwnerClient<SelfQueuingState> own) -> Result<SelfQueuingState> {
        if (!own.is_owner()) return fail(ErrorKind::InternalFailure, "client of another queue");
        return SelfQueuingState{log, std::move(own)};
      });
  ASSERT_TRUE(spawned.has_value()) << spawned.error().debug_string();
  ASSERT_TRUE(spawned->client.call(OwnerLane::Foreground, [](SelfQueuingState& state) -> Status {
    return state.own.submit_internal_maintenance(
        [](SelfQueuingState& inner) { inner.log->add("self-queued"); });
  }));
  ASSERT_TRUE(spawned->client.call(OwnerLane::Maintenance, [](SelfQueuingState&) -> Status {
    return {};
  }));
  EXPECT_EQ(log->events(), (Events{"self-queued"}));
}

TEST(OwnerStart, TheOwnerThreadCarriesItsNameCutForTheSystem) {
  auto log = std::make_shared<EventLog>();
  auto spawned = spawn_dummy(log, std::string(kDatabaseOwnerThreadName));
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(spawned->loop.thread_name(), "quillmere_runtime-database-owner");
  auto shown = spawned->client.call(OwnerLane::Foreground, [](DummyState&) -> Result<std::string> {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return std::string("unreadable");
    return std::string(name);
  });
  EXPECT_EQ(shown.value_or(""), "quillmere_runti");
}

}  // namespace
}  // namespace quillmere::owner_test
