// The background state machine of the prefetch coordinator as one table: every row reaches its
// starting state through real events, applies one event and checks the state it lands in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "prefetch_runtime.hpp"
#include "support/prefetch_coordinator_fixtures.hpp"

namespace quillmere::prefetch_runtime_states_test {
namespace {

using namespace coordinator_fixtures;
using O = PrefetchInstallOutcome;
using S = BackgroundState;

// A function-local static, built on first use and then shared, so set-up steps and events compare
// digests of one and the same pinned revision. It has eight pages, indices 0 to 7.
const BaseRevision& revision() {
  static const BaseRevision shared(1, 8);
  return shared;
}

// A coordinator in a known situation, with what the test holds for it.
struct Situation {
  // Members are destroyed in reverse order, so the batch and the transfers go before the rig. The
  // designated initializer in reach() has to follow this declaration order too.
  Rig rig;
  PrefetchTransfers running;                  // transfers handed out and not yet completed
  std::optional<PrefetchInstallBatch> batch;  // the sealed batch, held as its install job would
};

// The enumerators are used as array indices by name_of(), so their order matters. A new one also
// needs a case in reach() and in expected_start_state().
enum class Start {
  NoPolicy,          // Disabled
  Idle,              // bound, the policy proposed nothing
  Fetching,          // pages 0 and 1 requested, one running
  FetchingDrained,   // Fetching whose queued requests a statement end cancelled
  FetchedIdle,       // Fetching whose requests all completed
  Installing,        // FetchedIdle sealed
  PausedInstalling,  // Installing, then a foreground statement started
  Paused,            // Idle, then a foreground statement started
  Exhausted,         // bound with every piece resident
  CacheFull,         // Installing, then a report with a skipped page
  Failed,            // the first proposal threw
};

// The name is looked up by the enumerator's position: FetchedIdle has the value 4 and picks the
// fifth string. An enumerator inserted without a name at the same place would shift the names
// after it or index past the end.
const char* name_of(Start start) {
  static const char* const names[] = {
      "NoPolicy",         "Idle",   "Fetching",  "FetchingDrained", "FetchedIdle", "Installing",
      "PausedInstalling", "Paused", "Exhausted", "CacheFull",       "Failed"};
  return names[static_cast<int>(start)];
}

// The whole of the eight-page revision() above. The two have to change together, because Exhausted
// depends on no page being left to fetch.
Pages all_pages() { return {0, 1, 2, 3, 4, 5, 6, 7}; }

// Appends instead of replacing, since a situation can collect transfers from several steps:
// FetchingDrained takes them from a demand and then from a scheduling call.
void take_transfers(Situation& s, PrefetchTransfers transfers) {
  for (auto& transfer : transfers) s.running.push_back(std::move(transfer));
}

// Hands the held transfers to run_all and leaves the situation with none. The explicit clear() is
// there because a moved-from container has an unspecified value, and a leftover transfer would
// otherwise be completed twice.
void run_everything(Situation& s) {
  PrefetchTransfers running = std::move(s.running);
  s.running.clear();
  run_all(s.rig, revision(), std::move(running));
}

// Drives a fresh coordinator to the starting state. The limit of 1 lets one transfer run while
// others queue, which is what separates "requested" from "running" in the fetching starts. A step
// that fails throws, because a gtest ASSERT cannot be used in a function that returns a value.
Situation reach(Start start) {
  Situation s{.rig = make_rig({.background_policy = start != Start::NoPolicy, .limit = 1}),
              .running = {},
              .batch = std::nullopt};
  Rig& rig = s.rig;
  switch (start) {
    case Start::NoPolicy:
    case Start::Idle:
      // Both starts bind in the same way with nothing proposed. What tells them apart is the
      // background_policy option given to make_rig.
      bind_revision(rig, revision());
      break;
    case Start::Fetching:
    case Start::FetchedIdle:
    case Start::Installing:
    case Start::PausedInstalling:
    case Start::CacheFull:
      // Set before binding, because binding already schedules a wave and hands back its transfers.
      // Five starts share this path and leave it at different depths: Fetching stops after the
      // bind, FetchedIdle after the completions, and the other three after sealing.
      rig.background->proposal = {0, 1};
      take_transfers(s, bind_revision(rig, revision()));
      if (start == Start::Fetching) break;
      run_everything(s);
      if (start == Start::FetchedIdle) break;
      // Kept in the situation because the install events read the batch's generation and pages
      // from it later.
      s.batch = value_of(rig->seal_background_wave(1));
      if (start == Start::PausedInstalling) rig->enter_foreground();
      // The sealed batch stays pending while the foreground runs, so an install report can still
      // arrive in Paused.
      if (start == Start::CacheFull) {
        // The wave sealed pages 0 and 1. The report installs 0 and skips 1, which accounts for
        // both, so it is accepted and the skipped page is what leads to CacheFull.
        value_of(rig->apply_background_install(
            report_for(*s.batch, {0}, {1}, O::PagesSkipped, digests(revision(), {0}))));
      }
      break;
    case Start::FetchingDrained: {
      // Bound with an empty proposal, so no wave takes the slot before the demand below does.
      bind_revision(rig, revision());
      // A demand takes the only slot, so the wave's requests stay queued.
      auto demanded = value_of(rig->demand(7, revision().digest(7)));
      take_transfers(s, std::move(std::get<DemandStep::Waiting>(demanded.value).transfers));
      // Proposed after the demand has taken the slot. Pages 0 and 1 become requests that wait, and
      // waiting requests are the ones a statement end can cancel.
      rig.background->proposal = {0, 1};
      take_transfers(s, value_of(rig->schedule_background()));
      // A statement is opened just so that ending it cancels the queued requests. The state stays
      // Fetching although no background request is left; the demand for page 7 is still running.
      value_of(rig->begin_statement(hint()));
      if (!rig->end_statement(std::nullopt)) throw std::runtime_error("statement end failed");
      break;
    }
    case Start::Paused:
      bind_revision(rig, revision());
      rig->enter_foreground();
      break;
    case Start::Exhausted:
      // With pages 0 to 7 resident the background has no page left to fetch, and binding itself
      // arrives at Exhausted.
      bind_revision(rig, revision(), all_pages());
      break;
    case Start::Failed:
      // The policy throws while binding schedules the first wave. The coordinator absorbs the
      // exception and turns Failed, so the bind itself still succeeds.
      rig.background->propose = [](const CacheView&, std::uint64_t) -> Result<Pages> {
        throw std::runtime_error("policy bug");
      };
      bind_revision(rig, revision());
      // The throwing hook is removed before the event runs. Left in place, it would fail the next
      // scheduling as well, and the row that binds again from Failed could not reach Idle.
      rig.background->propose = nullptr;
      break;
  }
  // Clears what the set-up proposed, so pages requested during the event come from the event's own
  // script and not from here.
  rig.background->proposal = {};
  return s;
}

// The state alone does not identify a start: Idle and FetchedIdle both report Idle, Fetching and
// FetchingDrained both report Fetching, and PausedInstalling and Paused both report Paused. The
// table therefore names starts, not states.
S expected_start_state(Start start) {
  switch (start) {
    case Start::NoPolicy:
      return S::Disabled;
    case Start::Idle:
      return S::Idle;
    case Start::Fetching:
      return S::Fetching;
    case Start::FetchingDrained:
      return S::Fetching;
    case Start::FetchedIdle:
      return S::Idle;
    case Start::Installing:
      return S::Installing;
    case Start::PausedInstalling:
      return S::Paused;
    case Start::Paused:
      return S::Paused;
    case Start::Exhausted:
      return S::Exhausted;
    case Start::CacheFull:
      return S::CacheFull;
    case Start::Failed:
      return S::Failed;
  }
  // Reached only with a value outside the enumerators. No start maps to Closed, so the table's
  // check of the starting state would expose it.
  return S::Closed;
}

// ---- Events
// --------------------------------------------------------------------------------------

using Event = std::function<void(Situation&)>;

// Binds again from whatever state the start left. The proposal is captured by value because the
// returned event outlives this call. With {2} the result depends on the start: Idle goes to
// Fetching, Paused stays Paused, and without a policy it remains Disabled.
Event bind_proposing(Pages proposal) {
  return [proposal](Situation& s) {
    s.rig.background->proposal = proposal;
    take_transfers(s, bind_revision(s.rig, revision()));
  };
}

// Asks for scheduling directly, without a new binding, so residency and wave stay as the start
// left them. From Exhausted even a proposal of {2} changes nothing, since page 2 is already
// resident.
Event schedule_proposing(Pages proposal) {
  return [proposal](Situation& s) {
    s.rig.background->proposal = proposal;
    take_transfers(s, value_of(s.rig->schedule_background()));
  };
}

// Scheduling while the wave is busy must not even ask the policy.
void schedule_while_busy(Situation& s) {
  const std::size_t asked = s.rig.background->wanted.size();
  // Page 2 is neither resident nor requested in the starts that use this event. If the policy were
  // asked after all, a new request could follow, so the unchanged count of wanted is not the sole
  // sign of a mistake.
  s.rig.background->proposal = {2};
  EXPECT_TRUE(value_of(s.rig->schedule_background()).empty());
  EXPECT_EQ(s.rig.background->wanted.size(), asked);
}

// Scheduling after the residency says the branch holds everything: no room.
void schedule_with_nothing_left(Situation& s) {
  // The update names the pinned base, because residency reported for another base is ignored. No
  // proposal is needed afterwards: with all eight pages resident there is no room for one.
  ASSERT_TRUE(
      s.rig->end_statement(ResidencyUpdate{revision().base(), digests(revision(), all_pages())}));
  take_transfers(s, value_of(s.rig->schedule_background()));
}

// Scheduling after the residency says the branch holds nothing again.
Event schedule_with_room_again(std::optional<Pages> proposal) {
  // Emptying the residency is what makes Exhausted leave its state, as the policy's answer matters
  // only when there is room. A given proposal leads to Fetching; std::nullopt scripts a policy
  // that returns an error and leads to Failed.
  return [proposal](Situation& s) {
    ASSERT_TRUE(s.rig->end_statement(ResidencyUpdate{revision().base(), {}}));
    if (proposal) {
      s.rig.background->proposal = *proposal;
    } else {
      s.rig.background->propose = [](const CacheView&, std::uint64_t) -> Result<Pages> {
        return policy_error();
      };
    }
    take_transfers(s, value_of(s.rig->schedule_background()));
  };
}

// The policy throws here, where schedule_with_room_again() has it return an error. Both end in
// Failed, and in both the scheduling call still returns a value.
void schedule_failing(Situation& s) {
  s.rig.background->propose = [](const CacheView&, std::uint64_t) -> Result<Pages> {
    throw std::runtime_error("policy bug");
  };
  take_transfers(s, value_of(s.rig->schedule_background()));
}

void complete_all(Situation& s) { run_everything(s); }

// Completes the first transfer as failed, then lets the rest of the wave run. In Fetching, page 0
// fails and frees the slot for page 1, which succeeds; the one failure still decides the state
// once the wave has drained. The front element is erased only after complete() has used it.
void complete_first_failing(Situation& s) {
  PrefetchCompletion first = complete(s.rig, revision(), s.running.front(), false);
  s.running.erase(s.running.begin());
  take_transfers(s, std::move(first.transfers));
  run_everything(s);
}

// Sealing with no ready page is not an error: value_of then yields an empty optional and the state
// stays Idle, which one row checks.
void seal(Situation& s) { s.batch = value_of(s.rig->seal_background_wave(1)); }

// Starts from a report that installs the whole batch and changes what the outcome requires.
// Precondition: the start left a sealed batch, since the optional is dereferenced unchecked.
Event background_report(O outcome) {
  return [outcome](Situation& s) {
    PrefetchInstallReport report = installed_report(*s.batch, revision());
    report.outcome = outcome;
    if (outcome == O::Stale) report.resident.reset();
    // The two sealed pages are split into one installed and one skipped. Together they still
    // account for the batch, so the outcome is judged and not the accounting.
    if (outcome == O::PagesSkipped) {
      report.installed = {0};
      report.skipped = {1};
    }
    // A match shows that the report's generation fitted the pending batch. Without this check, a
    // report that was merely ignored could pass for one that left the state as it was.
    auto applied = value_of(s.rig->apply_background_install(std::move(report)));
    EXPECT_TRUE(applied.matched);
  };
}

// Page 1 is listed neither as installed nor as skipped, so one of two sealed pages is unaccounted
// for. The call is refused, and the refusal also moves the background to Failed.
void background_report_missing_pages(Situation& s) {
  PrefetchInstallReport report = installed_report(*s.batch, revision());
  report.installed = {0};
  expect_refused(s.rig->apply_background_install(std::move(report)), ErrorKind::InternalFailure,
                 "background installation report omitted sealed pages");
}

// Reports failure by generation alone, with no page list. It needs the batch held by Installing or
// PausedInstalling; true means the generation matched the pending one.
void install_failed(Situation& s) {
  EXPECT_TRUE(s.rig->fail_background_install(s.batch->generation()));
}

void enter_foreground(Situation& s) { s.rig->enter_foreground(); }

// Leaving the foreground schedules again, so transfers may come back and are kept with the others.
void leave_foreground(Situation& s) { take_transfers(s, value_of(s.rig->leave_foreground())); }

// A demand install is not tied to a sealed batch, so this works from starts without one. The
// generation is read from the scheduler, which needs a bound revision. A skipped page leads to
// CacheFull even from Failed.
void demand_report_skipping(Situation& s) {
  const PrefetchInstallReport report{
      .resident = std::set<Digest>{},
      .installed = {},
      .skipped = {3},
      .generation = {revision().base(), 1, s.rig->scheduler().generation()->generation, 0},
      .outcome = O::PagesSkipped};
  take_transfers(s, value_of(s.rig->apply_demand_install(report, false)));
}

// Drives the stop directly instead of going through a report, so these rows check how the stop
// overrides Idle, CacheFull and Paused.
void demand_install_failed(Situation& s) { s.rig->stop_background(S::Failed, true); }

void resolution_failed(Situation& s) { s.rig->fail_resolution(); }

void close(Situation& s) { s.rig->close(); }

TEST(PrefetchCoordinatorStates, EveryTransitionFromItsStateThroughItsEvent) {
  struct Row {
    Start from;
    const char* event_name;
    Event event;
    S to;
  };
  // The rows do not depend on each other's order, as each gets its own coordinator. The same event
  // appears with several starts where the start decides the result: "foreground starts" pauses
  // Idle but leaves CacheFull, Failed and Disabled as they are.
  const Row rows[] = {
      // Binding, then scheduling.
      {Start::Failed, "bind", bind_proposing({}), S::Idle},
      {Start::CacheFull, "bind", bind_proposing({}), S::Idle},
      {Start::Exhausted, "bind", bind_proposing({}), S::Idle},
      {Start::Installing, "bind", bind_proposing({}), S::Idle},
      {Start::Idle, "bind, then a wave", bind_proposing({2}), S::Fetching},
      {Start::Paused, "bind in the foreground", bind_proposing({2}), S::Paused},
      {Start::NoPolicy, "bind without a policy", bind_proposing({2}), S::Disabled},
      {Start::NoPolicy, "scheduling without a policy", schedule_proposing({2}), S::Disabled},
      // Scheduling.
      {Start::Idle, "scheduling without room", schedule_with_nothing_left, S::Exhausted},
      {Start::Exhausted, "scheduling without room", schedule_proposing({2}), S::Exhausted},
      {Start::FetchingDrained, "scheduling without room", schedule_with_nothing_left, S::Exhausted},
      {Start::Idle, "scheduling: the policy fails", schedule_failing, S::Failed},
      {Start::Exhausted, "scheduling: the policy fails", schedule_with_room_again(std::nullopt),
       S::Failed},
      {Start::FetchingDrained, "scheduling: the policy fails", schedule_failing, S::Failed},
      {Start::Idle, "scheduling: pages submitted", schedule_proposing({2, 3}), S::Fetching},
      {Start::Exhausted, "scheduling: pages submitted", schedule_with_room_again(Pages{2}),
       S::Fetching},
      {Start::FetchingDrained, "scheduling: pages submitted", schedule_proposing({3}), S::Fetching},
      {Start::Idle, "scheduling: nothing new proposed", schedule_proposing({}), S::Idle},
      {Start::Installing, "scheduling while installing", schedule_while_busy, S::Installing},
      {Start::Fetching, "scheduling while fetching", schedule_while_busy, S::Fetching},
      {Start::CacheFull, "scheduling while the cache is full", schedule_while_busy, S::CacheFull},
      {Start::Failed, "scheduling after a failure", schedule_while_busy, S::Failed},
      // Completions and sealing.
      {Start::Fetching, "the wave completes", complete_all, S::Idle},
      {Start::Fetching, "the wave completes with a failure", complete_first_failing, S::Failed},
      {Start::FetchedIdle, "seal", seal, S::Installing},
      {Start::Idle, "seal without ready pages", seal, S::Idle},
      // Installation reports.
      {Start::Installing, "stale report", background_report(O::Stale), S::Failed},
      {Start::PausedInstalling, "stale report", background_report(O::Stale), S::Failed},
      {Start::Installing, "report missing pages", background_report_missing_pages, S::Failed},
      {Start::Installing, "report with skipped pages", background_report(O::PagesSkipped),
       S::CacheFull},
      {Start::PausedInstalling, "report with skipped pages", background_report(O::PagesSkipped),
       S::CacheFull},
      {Start::PausedInstalling, "report in the foreground", background_report(O::Installed),
       S::Paused},
      {Start::Installing, "report, then scheduling", background_report(O::Installed), S::Idle},
      {Start::Installing, "install failure", install_failed, S::Failed},
      {Start::PausedInstalling, "install failure", install_failed, S::Failed},
      // Foreground.
      {Start::Idle, "foreground starts", enter_foreground, S::Paused},
      {Start::Fetching, "foreground starts", enter_foreground, S::Paused},
      {Start::Installing, "foreground starts", enter_foreground, S::Paused},
      {Start::Paused, "foreground starts", enter_foreground, S::Paused},
      {Start::Exhausted, "foreground starts", enter_foreground, S::Paused},
      {Start::NoPolicy, "foreground starts", enter_foreground, S::Disabled},
      {Start::CacheFull, "foreground starts", enter_foreground, S::CacheFull},
      {Start::Failed, "foreground starts", enter_foreground, S::Failed},
      {Start::Paused, "foreground ends", leave_foreground, S::Idle},
      {Start::CacheFull, "foreground ends", leave_foreground, S::CacheFull},
      // Demand installations, resolution failures and closing.
      {Start::Idle, "demand report with skipped pages", demand_report_skipping, S::CacheFull},
      {Start::Fetching, "demand report with skipped pages", demand_report_skipping, S::CacheFull},
      {Start::Failed, "demand report with skipped pages", demand_report_skipping, S::CacheFull},
      {Start::Exhausted, "demand report with skipped pages", demand_report_skipping, S::CacheFull},
      {Start::Idle, "demand install failed", demand_install_failed, S::Failed},
      {Start::CacheFull, "demand install failed", demand_install_failed, S::Failed},
      {Start::Paused, "demand install failed", demand_install_failed, S::Failed},
      {Start::Idle, "resolution failure", resolution_failed, S::Failed},
      {Start::Installing, "resolution failure", resolution_failed, S::Failed},
      {Start::CacheFull, "resolution failure", resolution_failed, S::Failed},
      {Start::Idle, "close", close, S::Closed},
      {Start::Fetching, "close", close, S::Closed},
      {Start::Failed, "close", close, S::Closed},
      {Start::NoPolicy, "close", close, S::Closed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}: {}", name_of(row.from), row.event_name));
    Situation s = reach(row.from);
    // A wrong starting state would make the row meaningless, so this check is fatal and ends the
    // whole table. The checks after the event let the remaining rows run.
    ASSERT_EQ(s.rig->background_state(), expected_start_state(row.from));
    row.event(s);
    EXPECT_EQ(s.rig->background_state(), row.to);
    // The numeric code has to equal the enumerator's value, so reordering BackgroundState changes
    // what state_code() reports.
    EXPECT_EQ(s.rig->state_code(), static_cast<std::uint8_t>(row.to));
  }
}

// Checked before any binding: having a background policy or not already decides the state at
// construction.
TEST(PrefetchCoordinatorStates, ANewCoordinatorIsIdleWithABackgroundPolicyAndDisabledWithout) {
  EXPECT_EQ(make_rig()->background_state(), S::Idle);
  EXPECT_EQ(make_rig({.background_policy = false})->background_state(), S::Disabled);
}

// A wave that leaves the state Fetching with nothing outstanding starts over in the same wave.
TEST(PrefetchCoordinatorStates, AStatementEndCancelsQueuedBackgroundWorkWithinTheWave) {
  Situation s = reach(Start::FetchingDrained);
  const std::uint64_t wave = s.rig->wave_number();
  EXPECT_TRUE(s.rig->background_requests().empty());
  // Pages 0 and 1 were the queued ones. The demand for page 7 was already running and is not
  // counted.
  EXPECT_EQ(s.rig->snapshot().counters.requests_cancelled, 2u);
  // The helper returns an event, which is called at once on this situation. Page 7 still holds the
  // one slot, so both new requests wait.
  schedule_proposing({0, 1})(s);
  EXPECT_EQ(s.rig->wave_number(), wave);
  EXPECT_EQ(s.rig->background_requests().size(), 2u);
  // The recorded origin is the wave number, so requests made after the cancellation count as work
  // of the same wave.
  for (const auto& [token, origin] : s.rig->background_requests()) EXPECT_EQ(origin, wave);
}

}  // namespace
}  // namespace quillmere::prefetch_runtime_states_test
