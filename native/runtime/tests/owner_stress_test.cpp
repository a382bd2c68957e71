// Many threads submit to one owner, on both lanes and in every form (call, submit then wait, submit
// and forget), while the owner ends: by a shutdown with a final job, by a job that throws, by a
// session close that raises the admission barrier, closes the gate and closes the owner from two
// threads at once, or by a job that releases the owner's last handle. Every caller gets exactly one reply and nobody hangs; a job runs at most once,
// and a reply says it ran exactly when it did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "owner.hpp"
#include "owner_fixtures.hpp"
#include "owner_handles.hpp"
#include "session_admission.hpp"

namespace quillmere::owner_stress_test {
namespace {

using testing::DummyState;
using testing::EventLog;
using testing::spawn_dummy;

constexpr int kSubmitters = 6;
constexpr std::size_t kMaxJobsPerSubmitter = 20000;
// Replies gathered before the owner is made to end, so that the ending meets a busy queue.
constexpr std::uint64_t kRepliesBeforeEnding = 3000;

enum class Form { Call, SubmitThenWait, FireAndForget };
enum class Reply { None, Ran, OwnerClosed, Stopped, SessionClosed, Unexpected };

Reply classify(const Result<std::uint64_t>& result, std::uint64_t expected_value) {
  if (result) return *result == expected_value ? Reply::Ran : Reply::Unexpected;
  const std::string& message = result.error().message();
  if (message == "local owner is closed") return Reply::OwnerClosed;
  if (message == "local owner stopped before completing the submitted operation") return Reply::Stopped;
  if (message == "quillmere session is closed") return Reply::SessionClosed;
  return Reply::Unexpected;
}

// What one submitter did: for each of its jobs, how often the job ran and what reply came back.
struct SubmitterRecord {
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kMaxJobsPerSubmitter);
  std::vector<Reply> replies = std::vector<Reply>(kMaxJobsPerSubmitter, Reply::None);
  std::vector<Form> forms = std::vector<Form>(kMaxJobsPerSubmitter, Form::Call);
  std::size_t submitted = 0;
};

struct Race {
  std::array<SubmitterRecord, kSubmitters> records;
  std::atomic<std::uint64_t> replies{0};
  std::atomic<bool> barrier_held{false};
  std::atomic<int> waited_jobs_run_under_barrier{0};

  void wait_for_traffic() const {
    while (replies.load() < kRepliesBeforeEnding) std::this_thread::yield();
  }
};

// One job of submitter `who`: counts its run, touches the state (only the owner thread may), and
// now and then queues maintenance for the owner itself, which may race the ending too. A job whose
// caller waits for it under a permit must never run while the barrier is held.
auto counted_job(Race& race, int who, std::size_t index, Form form, const OwnerClient<DummyState>& own) {
  return [&race, who, index, form, own](DummyState& state) -> Result<std::uint64_t> {
    race.records[who].runs[index].fetch_add(1);
    if (form != Form::FireAndForget && race.barrier_held.load()) race.waited_jobs_run_under_barrier.fetch_add(1);
    ++state.value;
    if (index % 7 == 0) (void)own.submit_internal_maintenance([](DummyState& inner) { ++inner.value; });
    return index;
  };
}

// Submits until refused (or out of room), recording each reply. Tickets of "submit then wait" jobs
// are gathered a few at a time before they are waited on, so that several jobs of each submitter
// are in flight when the owner ends; under a gate, one permit covers each such batch.
void submit_until_refused(Race& race, int who, const OwnerClient<DummyState>& client,
                          const std::shared_ptr<SessionAdmission>& admission) {
  constexpr std::size_t kBatch = 4;
  SubmitterRecord& record = race.records[who];
  std::optional<SessionCallPermit> permit;
  std::vector<std::pair<std::size_t, OwnerTicket<std::uint64_t>>> pending;
  bool refused = false;
  auto note = [&](std::size_t index, const Result<std::uint64_t>& result) {
    const Reply reply = classify(result, index);
    record.replies[index] = reply;
    race.replies.fetch_add(1);
    if (reply == Reply::OwnerClosed || reply == Reply::SessionClosed) refused = true;
  };
  auto settle = [&] {
    for (auto& [index, ticket] : pending) note(index, std::move(ticket).wait());
    pending.clear();
    permit.reset();
  };
  for (std::size_t index = 0; index < kMaxJobsPerSubmitter && !refused; ++index) {
    const Form form = static_cast<Form>((index + who) % 3);
    const OwnerLane lane = (index / 3 + who) % 2 == 0 ? OwnerLane::Foreground : OwnerLane::Maintenance;
    record.forms[index] = form;
    record.submitted = index + 1;
    if (admission && !permit) {
      auto entered = admission->enter();
      if (!entered) {
        note(index, std::unexpected(entered.error()));
        break;
      }
      permit.emplace(std::move(*entered));
    }
    if (form == Form::Call) {
      note(index, client.call(lane, counted_job(race, who, index, form, client)));
    } else if (auto ticket = client.submit(lane, counted_job(race, who, index, form, client)); !ticket) {
      note(index, std::unexpected(ticket.error()));
    } else if (form == Form::SubmitThenWait) {
      pending.emplace_back(index, std::move(*ticket));
    }  // else nobody waits: the job may run or be discarded
    if (pending.empty() || pending.size() == kBatch) settle();
  }
  settle();
}

// Every reply matches what happened to its job; `allowed` are the refusals the ending may give.
void check_records(const Race& race, std::initializer_list<Reply> allowed) {
  std::uint64_t ran = 0;
  for (int who = 0; who < kSubmitters; ++who) {
    const SubmitterRecord& record = race.records[who];
    ASSERT_LT(record.submitted, kMaxJobsPerSubmitter) << "submitter " << who << " never saw the owner end";
    for (std::size_t index = 0; index < record.submitted; ++index) {
      SCOPED_TRACE("submitter " + std::to_string(who) + " job " + std::to_string(index));
      const int runs = record.runs[index].load();
      const Reply reply = record.replies[index];
      ASSERT_LE(runs, 1);
      ASSERT_NE(reply, Reply::Unexpected);
      if (reply == Reply::None) {
        ASSERT_EQ(record.forms[index], Form::FireAndForget);
      } else if (reply == Reply::Ran) {
        ASSERT_EQ(runs, 1);
        ++ran;
      } else {
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), reply), allowed.end());
        ASSERT_EQ(runs, 0);
      }
    }
  }
  EXPECT_GE(ran, kRepliesBeforeEnding / 2);
}

void start_submitters(Race& race, const OwnerClient<DummyState>& client,
                      const std::shared_ptr<SessionAdmission>& admission, std::vector<std::thread>& threads) {
  for (int who = 0; who < kSubmitters; ++who) {
    threads.emplace_back([&race, who, client, admission] { submit_until_refused(race, who, client, admission); });
  }
}

TEST(OwnerStress, SubmittersRacingAShutdownEachGetOneReply) {
  auto log = std::make_shared<EventLog>();
  auto spawned = spawn_dummy(log);
  ASSERT_TRUE(spawned.has_value());
  Race race;
  std::vector<std::thread> submitters;
  start_submitters(race, spawned->client, nullptr, submitters);
  race.wait_for_traffic();
  EXPECT_TRUE(spawned->loop.shutdown(testing::logging_job("final")).has_value());
  for (auto& thread : submitters) thread.join();

  check_records(race, {Reply::OwnerClosed, Reply::Stopped});
  EXPECT_EQ(log->events(), (std::vector<std::string>{"final", "dropped"}));
}

TEST(OwnerStress, SubmittersRacingAThrowingJobEachGetOneReply) {
  auto log = std::make_shared<EventLog>();
  auto spawned = spawn_dummy(log);
  ASSERT_TRUE(spawned.has_value());
  Race race;
  std::vector<std::thread> submitters;
  start_submitters(race, spawned->client, nullptr, submitters);
  race.wait_for_traffic();
  auto thrown = spawned->client.call(OwnerLane::Foreground, [](DummyState&) -> Status {
    throw std::runtime_error("job fault");
  });
  for (auto& thread : submitters) thread.join();

  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "local owner stopped before completing the submitted operation");
  auto shutdown = spawned->loop.shutdown(testing::logging_job("final"));
  ASSERT_FALSE(shutdown.has_value());
  EXPECT_EQ(shutdown.error().message(), "local owner terminated after an internal panic");
  check_records(race, {Reply::OwnerClosed, Reply::Stopped});
  EXPECT_EQ(log->events(), (std::vector<std::string>{"dropped"}));
}

TEST(OwnerStress, CallersThroughTheGateRacingASessionCloseEachGetOneReply) {
  auto log = std::make_shared<EventLog>();
  auto admission = SessionAdmission::create();
  auto spawned = spawn_dummy(log);
  ASSERT_TRUE(spawned.has_value());
  const OwnerClient<DummyState> client = spawned->client;
  auto connection = std::make_shared<ConnectionOwnerInner<DummyState>>(std::move(*spawned), admission);
  Race race;
  std::vector<std::thread> submitters;
  start_submitters(race, client, admission, submitters);
  race.wait_for_traffic();

  {
    auto barrier = admission->begin_barrier();
    ASSERT_TRUE(barrier.has_value());
    race.barrier_held = true;
    admission->mark_closed();
    Status second_close;
    std::thread second_closer([&] { second_close = connection->close_unchecked(); });
    const Status first_close = connection->close_unchecked();
    second_closer.join();
    EXPECT_TRUE(first_close.has_value());
    EXPECT_TRUE(second_close.has_value());
  }
  for (auto& thread : submitters) thread.join();
  connection.reset();

  // Every waited-for job ran before the barrier came up; every later call was turned away at the
  // gate. Only jobs nobody waited for can have been discarded.
  check_records(race, {Reply::SessionClosed});
  EXPECT_EQ(race.waited_jobs_run_under_barrier.load(), 0);
  EXPECT_EQ(log->events(), (std::vector<std::string>{"close", "dropped"}));
}

// The last handle released by a job on its own owner, while submitters go on: the owner stops by
// itself, runs the state's close and drops the state, and every submitter is answered.
TEST(OwnerStress, SubmittersRacingTheLastHandleReleasedOnTheOwnersThreadEachGetOneReply) {
  auto log = std::make_shared<EventLog>();
  auto spawned = spawn_dummy(log);
  ASSERT_TRUE(spawned.has_value());
  const OwnerClient<DummyState> client = spawned->client;
  auto connection = std::make_shared<ConnectionOwnerInner<DummyState>>(std::move(*spawned), nullptr);
  Race race;
  std::vector<std::thread> submitters;
  start_submitters(race, client, nullptr, submitters);
  race.wait_for_traffic();

  auto handed_over = client.submit(OwnerLane::Foreground,
                                   [held = std::move(connection)](DummyState&) -> Status { return {}; });
  ASSERT_TRUE(handed_over.has_value());
  log->wait_for("dropped");
  for (auto& thread : submitters) thread.join();

  check_records(race, {Reply::OwnerClosed, Reply::Stopped});
  EXPECT_EQ(log->events(), (std::vector<std::string>{"close", "dropped"}));
}

}  // namespace
}  // namespace quillmere::owner_stress_test
