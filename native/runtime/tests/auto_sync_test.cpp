/*
 * Checks the policy that holds the sync intervals and the scheduler that decides when the next
 * attempt may run. Time here is only a number: each `start_attempt` is given the milliseconds that
 * passed, which come off the remaining delay, so the tests need neither a clock nor a thread. An
 * attempt goes through `start_attempt` and then `finish`, whose completion chooses the next state
 * and delay; commits, policies and conflicts may arrive at other moments and are tried in between.
 * The last test mixes all of these at random and checks rules that must hold after each event.
 */
#include "auto_sync.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>

namespace quillmere::auto_sync_test {
namespace {

using Intervals = std::array<std::uint64_t, 5>;

// The array keeps the order of the factory's parameters: outbound debounce, active pull, idle
// pull, initial retry, maximum retry. Each interval table below relies on these positions.
Result<SyncPolicy> configured(bool paused, const Intervals& ms) {
  return SyncPolicy::configured(paused, ms[0], ms[1], ms[2], ms[3], ms[4]);
}

TEST(SyncPolicy, TheDefaultIsAutomaticWithTheSessionTimings) {
  const SyncPolicy policy;
  EXPECT_FALSE(policy.paused());
  EXPECT_EQ(policy.outbound_debounce_ms(), 30u);
  EXPECT_EQ(policy.active_pull_interval_ms(), 200u);
  EXPECT_EQ(policy.idle_pull_interval_ms(), 1000u);
  EXPECT_EQ(policy.initial_retry_interval_ms(), 250u);
  EXPECT_EQ(policy.maximum_retry_interval_ms(), 30'000u);
  // The same numbers through the checked factory must equal the default policy, which also shows
  // that the defaults pass the factory's own checks.
  auto same = configured(false, {30, 200, 1000, 250, 30'000});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, policy);
}

TEST(SyncPolicy, ChecksEachIntervalInOrderThenTheirOrdering) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    Intervals ms;
    const char* error;  // nullptr: accepted
  };
  // Most refused rows break several rules at once, so the message shows which check comes first.
  // In {30, 200, 1, 0, 1} the idle pull of 1 is below the active pull of 200, yet the zero retry
  // interval is reported: all ranges are checked before any ordering. In {30, 200, 199, 250, 1}
  // both orderings are broken and the pull intervals are reported. The last row has idle equal to
  // active, which is allowed, and a maximum retry one millisecond short.
  const Case cases[] = {
      {{1, 1, 1, 1, 1}, nullptr},
      {{kDay, kDay, kDay, kDay, kDay}, nullptr},
      {{0, 0, 0, 0, 0}, "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {{30, kDay + 1, 0, 250, 30}, "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 0, 250, 0}, "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 1, 0, 1}, "sync initial retry interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 1, 250, kDay + 1}, "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 199, 250, 1}, "sync idle pull interval must be at least the active pull interval"},
      {{30, 200, 200, 250, 249}, "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error == nullptr ? "accepted" : c.error);
    auto policy = configured(true, c.ms);
    if (c.error == nullptr) {
      ASSERT_TRUE(policy.has_value()) << policy.error().debug_string();
      EXPECT_TRUE(policy->paused());
      EXPECT_EQ(policy->outbound_debounce_ms(), c.ms[0]);
      EXPECT_EQ(policy->active_pull_interval_ms(), c.ms[1]);
      EXPECT_EQ(policy->idle_pull_interval_ms(), c.ms[2]);
      EXPECT_EQ(policy->initial_retry_interval_ms(), c.ms[3]);
      EXPECT_EQ(policy->maximum_retry_interval_ms(), c.ms[4]);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(policy.error().message(), c.error);
    }
  }
}

TEST(AutoSyncScheduler, StartsScheduledWhenEnabledAndDisabledOtherwise) {
  const AutoSyncScheduler enabled(true);
  EXPECT_EQ(enabled.state(), AutoSyncScheduler::State::Scheduled);
  // Due at 0 means that the first attempt needs no waiting, while a disabled scheduler has no due
  // time at all, which is different from being due now.
  EXPECT_EQ(enabled.due_ms(), std::optional<std::uint64_t>(0));
  const AutoSyncScheduler disabled(false);
  EXPECT_EQ(disabled.state(), AutoSyncScheduler::State::Disabled);
  EXPECT_EQ(disabled.due_ms(), std::nullopt);
  for (const AutoSyncScheduler* scheduler : {&enabled, &disabled}) {
    EXPECT_EQ(scheduler->policy(), SyncPolicy());
    EXPECT_EQ(scheduler->local_commits(), 0u);
    EXPECT_FALSE(scheduler->closed());
  }
}

using State = AutoSyncScheduler::State;
using Completion = AutoSyncCompletion;

// The default intervals are those of a default `SyncPolicy`, so a test names only what it changes.
// The intervals must be valid, since the result is unwrapped without a check.
SyncPolicy policy_of(bool paused, const Intervals& ms = {30, 200, 1000, 250, 30'000}) {
  return configured(paused, ms).value();
}

// An enabled scheduler with one attempt running.
AutoSyncScheduler running() {
  AutoSyncScheduler scheduler(true);
  // A new enabled scheduler is due at 0, so zero elapsed milliseconds are enough to start.
  EXPECT_TRUE(scheduler.start_attempt(0));
  return scheduler;
}

// An error of a kind that is retried, so finishing with it leads to a backoff and not to a halt.
Completion failed() { return {Completion::Failed{ErrorKind::Unavailable, "bucket is away"}}; }

TEST(AutoSyncScheduler, FailureDelaysDoubleFromTheInitialIntervalUpToTheMaximum) {
  AutoSyncScheduler scheduler(true);
  // The delay doubles with each failure in a row: 250 · 2^6 = 16,000 for the seventh, and the
  // eighth would be 32,000, which the default maximum cuts to 30,000.
  const std::uint64_t expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (const std::uint64_t delay : expected) {
    // Passing exactly the remaining delay makes the attempt due: 0 in the first round, then the
    // backoff that the previous failure set.
    ASSERT_TRUE(scheduler.start_attempt(scheduler.due_ms().value()));
    scheduler.finish(failed());
    EXPECT_EQ(scheduler.state(), State::BackingOff);
    EXPECT_EQ(scheduler.due_ms(), delay);
  }
  // No attempt succeeded in between, so the total and the run of failures agree.
  EXPECT_EQ(scheduler.status().failures, 10u);
  EXPECT_EQ(scheduler.status().consecutive_failures, 10u);
  EXPECT_EQ(scheduler.status().last_error, "bucket is away");
  EXPECT_EQ(scheduler.status().last_error_kind, static_cast<std::uint8_t>(ErrorKind::Unavailable));

  // An initial interval of one day overflows the product long before 40 failures.
  constexpr std::uint64_t kDay = 86'400'000;
  AutoSyncScheduler slow(true);
  slow.set_policy(policy_of(false, {30, 200, 1000, kDay, kDay}));
  for (int failure = 0; failure < 40; ++failure) {
    // By the fortieth failure the plain product would be 86,400,000 · 2^39, about 4.7e19, above
    // the 64-bit limit of about 1.8e19. A wrapped product could give a short delay, so the result
    // must still be the one-day maximum.
    ASSERT_TRUE(slow.start_attempt(slow.due_ms().value()));
    slow.finish(failed());
  }
  EXPECT_EQ(slow.due_ms(), kDay);
}

TEST(AutoSyncScheduler, FinishSetsTheNextDelayByHowTheAttemptEnded) {
  struct Case {
    const char* name;
    Completion completion;
    bool commit_during_attempt;
    State state;
    std::optional<std::uint64_t> due;
  };
  // With the default policy the due times name the interval used: 200 is the active pull, 1000 the
  // idle pull, 30 the debounce and 250 the first retry. Commits made during the attempt shorten
  // the wait to the debounce after a success, but not after a failure, where the backoff stays at
  // 250. A conflict or a stop leaves nothing due, since waiting does not resolve either.
  const Case cases[] = {
      {"published", {Completion::Published{}}, false, State::Scheduled, 200},
      {"published, follow-up", {Completion::Published{true}}, false, State::Scheduled, 30},
      {"published, new commits", {Completion::Published{}}, true, State::Scheduled, 30},
      {"pulled", {Completion::Pulled{}}, false, State::Scheduled, 200},
      {"pulled, new commits", {Completion::Pulled{}}, true, State::Scheduled, 30},
      {"unchanged", {Completion::Unchanged{}}, false, State::Idle, 1000},
      {"unchanged, new commits", {Completion::Unchanged{}}, true, State::Scheduled, 30},
      {"deferred", {Completion::Deferred{}}, false, State::Scheduled, 30},
      {"failed", failed(), true, State::BackingOff, 250},
      {"conflicted", {Completion::Conflicted{"head moved", "r1"}}, false, State::ConflictPending,
       std::nullopt},
      {"stopped", {Completion::Stopped{ErrorKind::Integrity, "bad"}}, false, State::Halted,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoSyncScheduler scheduler = running();
    // A commit during an attempt only counts.
    if (c.commit_during_attempt) scheduler.notify_local_commit();
    EXPECT_EQ(scheduler.state(), State::Running);
    EXPECT_EQ(scheduler.due_ms(), std::nullopt);
    scheduler.finish(c.completion);
    EXPECT_EQ(scheduler.state(), c.state);
    EXPECT_EQ(scheduler.due_ms(), c.due);
    // A second finish is discarded.
    const AutoSyncStatus before = scheduler.status();
    // If it were taken, `Published` would change the counter and, after a conflict or a stop, the
    // state as well. Comparing the whole status shows that neither happens.
    scheduler.finish({Completion::Published{}});
    EXPECT_EQ(scheduler.status(), before);
  }
  AutoSyncScheduler conflicted = running();
  conflicted.finish({Completion::Conflicted{"head moved", "r1"}});
  EXPECT_EQ(conflicted.status().conflicts, 1u);
  EXPECT_EQ(conflicted.status().conflict_reason, "head moved");
  EXPECT_EQ(conflicted.status().conflict_remote_revision, "r1");
}

TEST(AutoSyncScheduler, CommitsScheduleAfterTheDebounceOnlyOutsideAttemptsBackoffsAndConflicts) {
  // The first commit after an attempt started sets the debounce, even over an earlier due 0.
  AutoSyncScheduler scheduler(true);
  // The scheduler was due at 0, so this commit moves the attempt later, to 30, which lets further
  // commits join it.
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.due_ms(), 30u);
  // A second commit keeps the earlier, shorter delay.
  EXPECT_FALSE(scheduler.start_attempt(20));
  // The refused start above still used up its 20 ms, leaving 10 of 30. Were each commit to restart
  // the debounce, a steady flow of commits could hold back the attempt without end.
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.due_ms(), 10u);
  ASSERT_TRUE(scheduler.start_attempt(10));
  scheduler.finish({Completion::Unchanged{}});  // new commits? none since the start
  EXPECT_EQ(scheduler.state(), State::Idle);
  // Idle was waiting for the pull interval of 1000; a commit replaces that wait with the debounce.
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.state(), State::Scheduled);
  EXPECT_EQ(scheduler.due_ms(), 30u);

  // During a backoff a commit only counts.
  AutoSyncScheduler backing_off = running();
  backing_off.finish(failed());
  backing_off.notify_local_commit();
  EXPECT_EQ(backing_off.state(), State::BackingOff);
  EXPECT_EQ(backing_off.due_ms(), 250u);
  EXPECT_EQ(backing_off.local_commits(), 1u);

  // In both states a commit must not bring back a due time, or the scheduler would retry by itself
  // what needs a resolution first.
  for (const Completion& completion :
       {Completion{Completion::Conflicted{"moved", std::nullopt}},
        Completion{Completion::Stopped{ErrorKind::Integrity, "bad"}}}) {
    AutoSyncScheduler stuck = running();
    stuck.finish(completion);
    const State state = stuck.state();
    stuck.notify_local_commit();
    EXPECT_EQ(stuck.state(), state);
    EXPECT_EQ(stuck.due_ms(), std::nullopt);
  }
}

TEST(AutoSyncScheduler, AnAttemptStartsOnlyWhenEnabledUnpausedDueNowAndFree) {
  AutoSyncScheduler disabled(false);
  // However much time passes, a disabled scheduler has no delay that could run out.
  EXPECT_FALSE(disabled.start_attempt(1'000'000));

  AutoSyncScheduler later(true);
  later.notify_local_commit();
  // One millisecond short: the start is refused, but the 29 ms are taken off, so 1 remains.
  EXPECT_FALSE(later.start_attempt(29));
  EXPECT_EQ(later.due_ms(), 1u);
  EXPECT_TRUE(later.start_attempt(5));  // saturates at 0
  // Refused starts are not counted as attempts.
  EXPECT_EQ(later.status().attempts, 1u);
  EXPECT_FALSE(later.start_attempt(0));  // running

  AutoSyncScheduler paused(true);
  paused.set_policy(policy_of(true));
  EXPECT_EQ(paused.state(), State::Paused);
  EXPECT_FALSE(paused.start_attempt(0));

  AutoSyncScheduler conflicted(true);
  // A conflict can also be reported outside an attempt, and it blocks the next start just as one
  // found by an attempt does.
  conflicted.observe_conflict(std::nullopt, "moved");
  EXPECT_FALSE(conflicted.start_attempt(0));

  AutoSyncScheduler halted = running();
  halted.finish({Completion::Stopped{ErrorKind::Integrity, "bad"}});
  EXPECT_FALSE(halted.start_attempt(1'000'000));

  // A backoff that ran out starts again.
  AutoSyncScheduler backing_off = running();
  backing_off.finish(failed());
  EXPECT_TRUE(backing_off.start_attempt(250));
}

TEST(AutoSyncScheduler, PoliciesAndResolutionsResetOutsideAttempts) {
  // A paused policy set during an attempt ends in Paused once the attempt finishes.
  AutoSyncScheduler scheduler = running();
  // The running attempt is not interrupted; its completion is still accepted, but the 200 ms delay
  // that `Published` would set gives way to the pause.
  scheduler.set_policy(policy_of(true));
  EXPECT_EQ(scheduler.state(), State::Running);
  scheduler.finish({Completion::Published{}});
  EXPECT_EQ(scheduler.state(), State::Paused);
  EXPECT_EQ(scheduler.due_ms(), std::nullopt);
  // A conflict while paused is not recorded.
  scheduler.observe_conflict("r", "moved");
  EXPECT_EQ(scheduler.state(), State::Paused);
  EXPECT_EQ(scheduler.status().conflicts, 0u);
  // Lifting the pause makes an attempt due at once, without waiting for an interval.
  scheduler.set_policy(SyncPolicy());
  EXPECT_EQ(scheduler.state(), State::Scheduled);
  EXPECT_EQ(scheduler.due_ms(), 0u);

  // Resolution does nothing in Scheduled or Idle.
  AutoSyncScheduler idle = running();
  idle.finish({Completion::Unchanged{}});
  // One is due at 0 and the other at the idle interval of 1000, so a resolution that wrongly
  // rescheduled would show at least in the idle one.
  for (AutoSyncScheduler* untouched : {&scheduler, &idle}) {
    const AutoSyncStatus before = untouched->status();
    untouched->conflict_resolved();
    EXPECT_EQ(untouched->status(), before);
  }

  // It leaves a backoff, a conflict and a halt with the errors cleared.
  for (const Completion& completion :
       {failed(), Completion{Completion::Conflicted{"moved", "r"}},
        Completion{Completion::Stopped{ErrorKind::Integrity, "bad"}}}) {
    AutoSyncScheduler stuck = running();
    stuck.finish(completion);
    // The attempt is due now even after a failure, whose backoff would have been 250, and the run
    // of failures starts again from zero.
    stuck.conflict_resolved();
    const AutoSyncStatus status = stuck.status();
    EXPECT_EQ(status.state, static_cast<std::uint8_t>(State::Scheduled));
    EXPECT_EQ(status.due_ms, 0u);
    EXPECT_EQ(status.consecutive_failures, 0u);
    EXPECT_EQ(status.last_error_kind, AutoSyncScheduler::kNoErrorKind);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(status.conflict_reason, std::nullopt);
  }
}

TEST(AutoSyncScheduler, AFailedAttemptIsClassifiedByItsKindAndMessage) {
  struct Case {
    QuillmereRuntimeError error;
    Completion completion;
  };
  // This message counts as deferred under both kinds tried below, but only as a whole: one more
  // character at its end turns the outcome into a stop.
  const std::string active = "session handle has an active local operation";
  // The first three kinds are retried with a backoff, keeping kind and message. Errors saying that
  // the session is busy with local work are deferred, so they count as no failure and the attempt
  // comes again after the debounce. The others stop the scheduler, as does a `Sqlite` error that
  // has only the tail of the autocommit message.
  const Case cases[] = {
      {{ErrorKind::StorageUnavailable, "gone"},
       {Completion::Failed{ErrorKind::StorageUnavailable, "gone"}}},
      {{ErrorKind::Unavailable, "away"}, {Completion::Failed{ErrorKind::Unavailable, "away"}}},
      {{ErrorKind::SyncDeferred, "cleaning"},
       {Completion::Failed{ErrorKind::SyncDeferred, "cleaning"}}},
      {{ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode"},
       {Completion::Deferred{}}},
      {{ErrorKind::ContractViolation,
        "local synchronization requires a terminal transaction bracket"},
       {Completion::Deferred{}}},
      {{ErrorKind::ContractViolation, active}, {Completion::Deferred{}}},
      {{ErrorKind::Sqlite, active}, {Completion::Deferred{}}},
      {{ErrorKind::ContractViolation, active + "!"},
       {Completion::Stopped{ErrorKind::ContractViolation, active + "!"}}},
      {{ErrorKind::Sqlite, "requires SQLite autocommit mode"},
       {Completion::Stopped{ErrorKind::Sqlite, "requires SQLite autocommit mode"}}},
      {{ErrorKind::Integrity, "bad"}, {Completion::Stopped{ErrorKind::Integrity, "bad"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    EXPECT_EQ(classify_failed_attempt(c.error), c.completion);
  }
  const Completion panicked{
      Completion::Stopped{ErrorKind::InternalFailure, "automatic synchronization panicked"}};
  EXPECT_EQ(panicked_attempt(), panicked);
}

TEST(AutoSyncScheduler, ClosedForGood) {
  AutoSyncScheduler scheduler = running();
  scheduler.notify_local_commit();
  scheduler.mark_closed();
  EXPECT_TRUE(scheduler.closed());
  // The status carries the state as a bare byte, so the number itself is pinned here.
  EXPECT_EQ(scheduler.status().state, 8u);
  // Each of these calls can change the state or the delay of an open scheduler; after closing they
  // must do nothing. The commit is not even counted, so the count stays at the one made before
  // closing.
  scheduler.set_policy(SyncPolicy());
  scheduler.notify_local_commit();
  scheduler.conflict_resolved();
  scheduler.observe_conflict("r", "moved");
  scheduler.finish({Completion::Published{}});
  EXPECT_FALSE(scheduler.start_attempt(1'000'000));
  EXPECT_EQ(scheduler.state(), State::Closed);
  EXPECT_EQ(scheduler.due_ms(), std::nullopt);
  EXPECT_EQ(scheduler.local_commits(), 1u);
}

// Random events from random states: nothing is due in the states that wait for nobody's clock, no
// counter ever goes down, and a closed scheduler stays closed.
TEST(AutoSyncScheduler, RandomEventSequencesKeepTheInvariants) {
  // Each run takes a new seed. The trace prints it with a failure, and putting that number here
  // repeats the same sequence.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng); };
  for (int run = 0; run < 200; ++run) {
    // About one scheduler in five starts disabled.
    AutoSyncScheduler scheduler(pick(5) != 0);
    AutoSyncStatus last = scheduler.status();
    std::uint64_t commits = 0;
    bool closed = false;
    for (int event = 0; event < 60; ++event) {
      switch (pick(9)) {
        case 0:
          scheduler.notify_local_commit();
          break;
        case 1:
          scheduler.set_policy(pick(3) == 0 ? policy_of(true) : SyncPolicy());
          break;
        case 2:
          scheduler.observe_conflict(std::nullopt, "moved");
          break;
        case 3:
          scheduler.conflict_resolved();
          break;
        // The elapsed time is 0, 500 or 1000: enough for the debounce and the active pull, while
        // 500 only shortens an idle wait of 1000 or a longer backoff.
        case 4:
        case 5:
          (void)scheduler.start_attempt(static_cast<std::uint64_t>(pick(3)) * 500);
          break;
        case 6: {
          const Completion completions[] = {
              {Completion::Published{pick(2) == 0}}, {Completion::Pulled{}},
              {Completion::Unchanged{}}, {Completion::Deferred{}}, failed(),
              {Completion::Conflicted{"moved", "r"}},
              {Completion::Stopped{ErrorKind::Integrity, "bad"}}};
          // This often comes with no attempt running, which `finish` has to ignore. The bound must
          // equal the number of completions above.
          scheduler.finish(completions[pick(7)]);
          break;
        }
        case 7:
          // Closing has a chance of 1 in 90 per event, so about half of the runs of 60 events
          // close and the others exercise an open scheduler to the end.
          if (pick(10) == 0) {
            scheduler.mark_closed();
            closed = true;
          }
          break;
        default:
          (void)scheduler.start_attempt(0);
          break;
      }
      const AutoSyncStatus now = scheduler.status();
      const auto state = static_cast<State>(now.state);
      if (state == State::Paused || state == State::Disabled || state == State::Running ||
          state == State::ConflictPending || state == State::Halted || state == State::Closed) {
        EXPECT_EQ(now.due_ms, std::nullopt) << "state " << int(now.state);
      }
      if (closed) {
        EXPECT_EQ(state, State::Closed);
      }
      // Counters are compared with those after the previous event, so a drop shows even if later
      // events make up for it.
      EXPECT_GE(now.attempts, last.attempts);
      EXPECT_GE(now.published_count, last.published_count);
      EXPECT_GE(now.pulled_count, last.pulled_count);
      EXPECT_GE(now.unchanged_count, last.unchanged_count);
      EXPECT_GE(now.conflicts, last.conflicts);
      EXPECT_GE(now.failures, last.failures);
      EXPECT_GE(now.stops, last.stops);
      EXPECT_GE(scheduler.local_commits(), commits);
      commits = scheduler.local_commits();
      last = now;
    }
  }
}

}  // namespace
}  // namespace quillmere::auto_sync_test
