/*
 * Decides when the next automatic synchronization is due and what follows each attempt. The
 * scheduler reads no clock: `due_ms_` holds the delay still to run, and `start_attempt` subtracts
 * the elapsed time its caller reports. Once that answers true the state is Running until `finish`
 * receives the outcome, which failed attempts get from `classify_failed_attempt`. Commits arriving
 * meanwhile are only counted, and `finish` compares the counts to choose the next delay. An empty
 * `due_ms_` means nothing starts until some other call schedules it.
 */
#include "auto_sync.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "local_sync_refusal_texts.hpp"

namespace quillmere {

// Checks each interval's range before comparing pairs, so the first violation in table order is
// the one reported. Equal pairs pass: an idle interval may match the active one, and a maximum
// retry interval equal to the initial one gives a constant retry delay.
Result<SyncPolicy> SyncPolicy::configured(bool paused, std::uint64_t outbound_debounce_ms,
                                          std::uint64_t active_pull_interval_ms,
                                          std::uint64_t idle_pull_interval_ms,
                                          std::uint64_t initial_retry_interval_ms,
                                          std::uint64_t maximum_retry_interval_ms) {
  struct Interval {
    std::string_view name;
    std::uint64_t ms;
  };
  const Interval intervals[] = {
      {"outbound debounce", outbound_debounce_ms},
      {"active pull interval", active_pull_interval_ms},
      {"idle pull interval", idle_pull_interval_ms},
      {"initial retry interval", initial_retry_interval_ms},
      {"maximum retry interval", maximum_retry_interval_ms},
  };
  for (const Interval& interval : intervals) {
    if (interval.ms == 0 || interval.ms > kMaximumIntervalMs) {
      return fail(ErrorKind::ContractViolation, "sync {} must be between 1 and {} milliseconds",
                  interval.name, kMaximumIntervalMs);
    }
  }
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync idle pull interval must be at least the active pull interval");
  }
  if (maximum_retry_interval_ms < initial_retry_interval_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync maximum retry interval must be at least the initial retry interval");
  }
  SyncPolicy policy;
  policy.paused_ = paused;
  policy.outbound_debounce_ms_ = outbound_debounce_ms;
  policy.active_pull_interval_ms_ = active_pull_interval_ms;
  policy.idle_pull_interval_ms_ = idle_pull_interval_ms;
  policy.initial_retry_interval_ms_ = initial_retry_interval_ms;
  policy.maximum_retry_interval_ms_ = maximum_retry_interval_ms;
  return policy;
}


// ---- Classification of attempts ----------------------------------------------------------------

namespace {

using local_sync_refusal::kActiveLocalOperation;

// Recognizes a connection busy with local work by message text, so rewording one of these messages
// turns a deferral into a stop. The two partial matches count only for contract violations; the
// SQLite kind needs the exact text.
bool local_activity(const QuillmereRuntimeError& error) {
  const std::string& message = error.message();
  if (error.kind() == ErrorKind::ContractViolation) {
    return message.find("requires SQLite autocommit mode") != std::string::npos ||
           message.find("requires a terminal transaction bracket") != std::string::npos ||
           message == kActiveLocalOperation;
  }
  return error.kind() == ErrorKind::Sqlite && message == kActiveLocalOperation;
}

template <typename Counter>
void saturating_increment(Counter& counter) {
  // Stays at the maximum, since a wrap to 0 would break the subtraction in `failure_delay`.
  if (counter != std::numeric_limits<Counter>::max()) ++counter;
}

}  // namespace

// The three kinds listed are retried with growing delays, local activity is retried after the
// debounce, and every other error halts the scheduler.
AutoSyncCompletion classify_failed_attempt(const QuillmereRuntimeError& error) {
  switch (error.kind()) {
    case ErrorKind::StorageUnavailable:
    case ErrorKind::Unavailable:
    case ErrorKind::SyncDeferred:
      return {AutoSyncCompletion::Failed{error.kind(), error.message()}};
    default:
      break;
  }
  if (local_activity(error)) return {AutoSyncCompletion::Deferred{}};
  return {AutoSyncCompletion::Stopped{error.kind(), error.message()}};
}

AutoSyncCompletion panicked_attempt() {
  return {AutoSyncCompletion::Stopped{ErrorKind::InternalFailure,
                                      "automatic synchronization panicked"}};
}

// ---- Scheduler ---------------------------------------------------------------------------------

AutoSyncScheduler::AutoSyncScheduler(bool enabled)
    : due_ms_(enabled ? std::optional<std::uint64_t>(0) : std::nullopt),
      enabled_(enabled),
      state_(enabled ? State::Scheduled : State::Disabled) {}

// Derives the state from the enabled flag and the policy alone, overwriting whatever was there, so
// callers must first rule out Running and Closed. A due time of 0 lets the very next
// `start_attempt` begin.
void AutoSyncScheduler::reset() {
  if (!enabled_) {
    state_ = State::Disabled;
    due_ms_.reset();
  } else if (policy_.paused()) {
    state_ = State::Paused;
    due_ms_.reset();
  } else {
    state_ = State::Scheduled;
    due_ms_ = 0;
  }
}

void AutoSyncScheduler::clear_errors() {
  consecutive_failures_ = 0;
  last_error_kind_ = kNoErrorKind;
  last_error_.reset();
}

// Also the way out of a halt, a back-off or a pending conflict: their details are cleared and,
// unless paused or disabled, an attempt becomes due at once.
void AutoSyncScheduler::set_policy(SyncPolicy policy) {
  if (closed()) return;
  policy_ = policy;
  clear_errors();
  conflict_remote_revision_.reset();
  conflict_reason_.reset();
  // A running attempt's finish decides what comes next.
  if (state_ == State::Running) return;
  reset();
}

void AutoSyncScheduler::notify_local_commit() {
  if (closed()) return;
  const std::uint64_t before = local_commits_;
  // Counted even while paused or running, because `finish` looks only at the difference.
  saturating_increment(local_commits_);
  if (!enabled_ || policy_.paused()) return;
  switch (state_) {
    case State::Running:
    case State::BackingOff:
    case State::ConflictPending:
    case State::Halted:
      return;
    default:
      break;
  }
  const std::uint64_t debounce = policy_.outbound_debounce_ms();
  // The first commit since the last attempt began sets the full debounce, even over an earlier due
  // time; later ones can only shorten the wait, so steady commits cannot postpone it forever. With
  // a debounce of 500, a commit sets 500, 200 ms elapsed leave 300, and a second commit keeps 300.
  if (before == commits_at_attempt_start_ || !due_ms_) {
    due_ms_ = debounce;
  } else {
    due_ms_ = std::min(*due_ms_, debounce);
  }
  state_ = State::Scheduled;
}

void AutoSyncScheduler::observe_conflict(std::optional<std::string> remote_revision,
                                         std::string reason) {
  if (closed() || policy_.paused()) return;
  saturating_increment(conflicts_);
  clear_errors();
  conflict_remote_revision_ = std::move(remote_revision);
  conflict_reason_ = std::move(reason);
  state_ = State::ConflictPending;
  due_ms_.reset();
}

// Leaves back-off and halt as well as a conflict; in other states it does nothing, so a running
// attempt is undisturbed.
void AutoSyncScheduler::conflict_resolved() {
  if (state_ != State::BackingOff && state_ != State::ConflictPending && state_ != State::Halted) {
    return;
  }
  clear_errors();
  conflict_remote_revision_.reset();
  conflict_reason_.reset();
  reset();
}

// Doubles the initial interval per consecutive failure, up to the maximum. With 1000 and 60000,
// failures one to three wait 1000, 2000 and 4000; the seventh would give 64000 and waits 60000. At
// least one failure must be counted already.
std::uint64_t AutoSyncScheduler::failure_delay() const {
  // A 64-bit shift by 64 or more is undefined, hence the cap at 63.
  const std::uint32_t exponent = std::min<std::uint32_t>(consecutive_failures_ - 1, 63);
  const std::uint64_t initial = policy_.initial_retry_interval_ms();
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const std::uint64_t product = initial > std::numeric_limits<std::uint64_t>::max() / factor
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : initial * factor;
  return std::min(product, policy_.maximum_retry_interval_ms());
}

void AutoSyncScheduler::finish(AutoSyncCompletion completion) {
  // A completion arriving after `mark_closed` is dropped here, so it cannot revive the scheduler.
  if (state_ != State::Running) return;
  const bool new_commits = local_commits_ != commits_at_attempt_start_;
  const std::uint64_t debounce = policy_.outbound_debounce_ms();
  std::visit(
      [&](auto& ended) {
        using Ended = std::decay_t<decltype(ended)>;
        if constexpr (std::is_same_v<Ended, AutoSyncCompletion::Published>) {
          saturating_increment(published_count_);
          clear_errors();
          due_ms_ = ended.follow_up || new_commits ? debounce : policy_.active_pull_interval_ms();
          state_ = State::Scheduled;
        } else if constexpr (std::is_same_v<Ended, AutoSyncCompletion::Pulled>) {
          saturating_increment(pulled_count_);
          clear_errors();
          due_ms_ = new_commits ? debounce : policy_.active_pull_interval_ms();
          state_ = State::Scheduled;
        } else if constexpr (std::is_same_v<Ended, AutoSyncCompletion::Unchanged>) {
          saturating_increment(unchanged_count_);
          clear_errors();
          due_ms_ = new_commits ? debounce : policy_.idle_pull_interval_ms();
          // Idle still carries a due time, so `start_attempt` leaves it like Scheduled.
          state_ = new_commits ? State::Scheduled : State::Idle;
        } else if constexpr (std::is_same_v<Ended, AutoSyncCompletion::Deferred>) {
          // Neither a success nor a failure: the failure count and last error stay, so a later
          // failure continues the same back-off.
          due_ms_ = debounce;
          state_ = State::Scheduled;
        } else if constexpr (std::is_same_v<Ended, AutoSyncCompletion::Failed>) {
          saturating_increment(failures_);
          // Must precede `failure_delay`, which subtracts one from this count.
          saturating_increment(consecutive_failures_);
          last_error_kind_ = static_cast<std::uint8_t>(ended.kind);
          last_error_ = std::move(ended.message);
          state_ = State::BackingOff;
          due_ms_ = failure_delay();
        } else if constexpr (std::is_same_v<Ended, AutoSyncCompletion::Conflicted>) {
          // Records nothing if the policy was paused meanwhile; the `reset` below then ends the
          // Running state.
          observe_conflict(std::move(ended.remote_revision), std::move(ended.reason));
        } else {
          saturating_increment(stops_);
          consecutive_failures_ = 0;
          last_error_kind_ = static_cast<std::uint8_t>(ended.kind);
          last_error_ = std::move(ended.message);
          state_ = State::Halted;
          due_ms_.reset();
        }
      },
      completion.kind);
  // A policy paused during the attempt takes effect now.
  if (!enabled_ || policy_.paused()) reset();
}

bool AutoSyncScheduler::start_attempt(std::uint64_t elapsed_ms) {
  // Runs before the checks, so the delay counts down even when the call answers false. Each call
  // must therefore pass only the time since the previous one; the clamp stops at 0.
  if (due_ms_) *due_ms_ -= std::min(*due_ms_, elapsed_ms);
  if (!enabled_ || policy_.paused() || due_ms_ != std::optional<std::uint64_t>(0)) return false;
  switch (state_) {
    case State::Running:
    case State::ConflictPending:
    case State::Halted:
    case State::Closed:
      return false;
    default:
      break;
  }
  // Later commits move the counter away from this mark, which tells `finish` that the attempt may
  // have missed them.
  commits_at_attempt_start_ = local_commits_;
  due_ms_.reset();
  state_ = State::Running;
  saturating_increment(attempts_);
  return true;
}

// Final, as the other transitions ignore a closed scheduler; counters and the last error stay
// readable through `status`.
void AutoSyncScheduler::mark_closed() {
  state_ = State::Closed;
  due_ms_.reset();
}

AutoSyncStatus AutoSyncScheduler::status() const {
  return AutoSyncStatus{
      .due_ms = due_ms_,
      .last_error = last_error_,
      .conflict_remote_revision = conflict_remote_revision_,
      .conflict_reason = conflict_reason_,
      .policy = policy_,
      .attempts = attempts_,
      .published_count = published_count_,
      .pulled_count = pulled_count_,
      .unchanged_count = unchanged_count_,
      .conflicts = conflicts_,
      .failures = failures_,
      .stops = stops_,
      .consecutive_failures = consecutive_failures_,
      .state = static_cast<std::uint8_t>(state_),
      .last_error_kind = last_error_kind_,
  };
}

}  // namespace quillmere
