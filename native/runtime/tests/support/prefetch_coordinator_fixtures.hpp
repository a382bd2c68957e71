// Shared by the prefetch coordinator's tests: selection policies whose answers the test scripts
// (errors and exceptions included) and that count their calls, a coordinator built around them,
// and short-hands for running the transfers it hands out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "concurrency.hpp"
#include "error.hpp"
#include "prefetch.hpp"
#include "prefetch_branch_fixtures.hpp"
#include "prefetch_runtime.hpp"

namespace quillmere::coordinator_fixtures {

using prefetch_branch::BaseRevision;
using Pages = std::vector<std::uint64_t>;

// Every size the helpers give in pages is multiplied by this before it reaches the runtime, which
// takes bytes: 64 pages become 4,194,304 bytes.
inline constexpr std::uint64_t kPage = 65'536;

// What the statement policy answers and how often it was asked. Shared with the test, which keeps
// it after the coordinator took the policy.
struct StatementScript {
  // The default answers success with no pages, so a test scripts only the calls it cares about.
  // The policy calls these functions without checking them, so setting one to an empty function
  // would throw std::bad_function_call.
  std::function<Result<Pages>(const StatementHint&, const CacheView&)> begin =
      [](const StatementHint&, const CacheView&) -> Result<Pages> { return Pages{}; };
  std::function<Result<Pages>(const PageObservation&, const CacheView&)> observe =
      [](const PageObservation&, const CacheView&) -> Result<Pages> { return Pages{}; };
  std::function<Status()> end = [] { return Status{}; };
  std::function<Status()> reset = [] { return Status{}; };
  std::uint64_t begins = 0, observes = 0, ends = 0, resets = 0;
};

// Unlike the other functions here, `propose` starts empty, and that emptiness is what selects the
// fixed `proposal`.
struct BackgroundScript {
  // Answered to every proposal; the coordinator filters it.
  Pages proposal;
  // Replaces `proposal` when set.
  std::function<Result<Pages>(const CacheView&, std::uint64_t)> propose;
  std::function<Status(const PageObservation&)> observe = [](const PageObservation&) {
    return Status{};
  };
  std::function<Status()> reset = [] { return Status{}; };
  std::vector<std::uint64_t> wanted;  // the page count of every proposal asked for
  std::uint64_t observes = 0, resets = 0;
};

// Holds no state but a shared pointer to the script, so a test can change an answer or read a
// count while the coordinator owns the policy.
class ScriptedStatementPolicy final : public StatementPrefetchPolicy {
 public:
  explicit ScriptedStatementPolicy(std::shared_ptr<StatementScript> script)
      : script_(std::move(script)) {}
  Result<Pages> begin(const StatementHint& hint, const CacheView& view) override {
    // Counted before the script runs, so a call that returns an error or throws is still counted.
    // The other methods keep the same order.
    ++script_->begins;
    return script_->begin(hint, view);
  }
  Result<Pages> observe(const PageObservation& observation, const CacheView& view) override {
    ++script_->observes;
    return script_->observe(observation, view);
  }
  Status end() override {
    ++script_->ends;
    return script_->end();
  }
  Status reset() override {
    ++script_->resets;
    return script_->reset();
  }

 private:
  std::shared_ptr<StatementScript> script_;
};

class ScriptedBackgroundPolicy final : public BackgroundFetchPolicy {
 public:
  explicit ScriptedBackgroundPolicy(std::shared_ptr<BackgroundScript> script)
      : script_(std::move(script)) {}
  Status observe(const PageObservation& observation) override {
    ++script_->observes;
    return script_->observe(observation);
  }
  Result<Pages> propose(const CacheView& view, std::uint64_t wanted) override {
    // Recorded before answering, so the history also holds proposals that end in an error or an
    // exception.
    script_->wanted.push_back(wanted);
    if (script_->propose) return script_->propose(view, wanted);
    // Returns a copy, so the same pages are offered again at the next proposal until the test
    // changes them.
    return script_->proposal;
  }
  Status reset() override {
    ++script_->resets;
    return script_->reset();
  }

 private:
  std::shared_ptr<BackgroundScript> script_;
};

inline std::unexpected<QuillmereRuntimeError> policy_error() {
  return fail(ErrorKind::Unavailable, "policy host went away");
}

// Sizes mix units: `memory_pages` is multiplied by kPage in make_rig, while
// `background_target_bytes` is passed on as it stands.
struct Setup {
  bool statement_policy = true;
  bool background_policy = true;
  std::uint64_t background_target_bytes = 0;
  std::uint64_t memory_pages = 64;
  std::uint64_t pending_maximum = 64;
  std::uint64_t limit = 4;  // fixed in-flight limit, also the absolute concurrency
};

// The scripts exist from the start, but the coordinator is optional because it can only be built
// once the policies wrapping those scripts are made.
struct Rig {
  std::shared_ptr<StatementScript> statement = std::make_shared<StatementScript>();
  std::shared_ptr<BackgroundScript> background = std::make_shared<BackgroundScript>();
  std::optional<PrefetchCoordinator> coordinator;

  // Neither operator checks that the optional is filled. make_rig returns a rig only after filling
  // it, so a Rig built by hand needs its coordinator set before use.
  PrefetchCoordinator* operator->() { return &*coordinator; }
  PrefetchCoordinator& operator*() { return *coordinator; }
};

// Builds from the inside out: concurrency policy, options, coordinator. Each step can refuse, and
// a refusal is thrown with its debug text, so a bad Setup ends the test with the reason instead of
// a half-built rig.
inline Rig make_rig(const Setup& setup = {}) {
  Rig rig;
  auto concurrency = FixedConcurrencyPolicy::create(setup.limit);
  if (!concurrency) throw std::runtime_error(concurrency.error().debug_string());
  // A policy switched off is passed as null. Its script still sits in the rig, but nothing calls
  // it, so its counts stay at zero.
  auto options = PrefetchOptions::create(
      setup.statement_policy ? std::make_unique<ScriptedStatementPolicy>(rig.statement) : nullptr,
      setup.background_policy ? std::make_unique<ScriptedBackgroundPolicy>(rig.background)
                              : nullptr,
      std::make_unique<FixedConcurrencyPolicy>(std::move(*concurrency)),
      setup.background_target_bytes, setup.memory_pages * kPage, setup.limit,
      setup.pending_maximum);
  if (!options) throw std::runtime_error(options.error().debug_string());
  auto coordinator = PrefetchCoordinator::create(std::move(*options));
  if (!coordinator) throw std::runtime_error(coordinator.error().debug_string());
  rig.coordinator.emplace(std::move(*coordinator));
  return rig;
}

// The result is a set, so pages sharing a digest collapse into one entry and it can be smaller
// than `pages`. An index must be one the revision can answer for.
inline std::set<Digest> digests(const BaseRevision& revision, const Pages& pages) {
  std::set<Digest> out;
  for (std::uint64_t index : pages) out.insert(revision.digest(index));
  return out;
}

template <typename T>
T value_of(Result<T> result) {
  // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  if (!result) throw std::runtime_error(result.error().debug_string());
  return std::move(*result);
}

// Residency is given as page indices and translated to digests of the same revision. The default
// budget of 1024 pages comes to 67,108,864 bytes.
inline PrefetchTransfers bind_revision(Rig& rig, const BaseRevision& revision,
                                       const Pages& resident = {},
                                       std::uint64_t local_budget_pages = 1024) {
  return value_of(rig->bind_generation(revision.pinned(), digests(revision, resident),
                                       local_budget_pages * kPage));
}

// Keeps the order of the transfers and any repeats, so a test can compare dispatch order as well
// as content.
inline Pages indices_of(const PrefetchTransfers& transfers) {
  Pages indices;
  for (const PreparedPrefetchTransfer& transfer : transfers) {
    indices.push_back(transfer.transfer.piece.index);
  }
  return indices;
}

// The page indices of every request the scheduler holds, dispatched or not, ascending by token.
inline Pages requested_pages(const PrefetchCoordinator& coordinator) {
  Pages pages;
  for (const auto& [token, request] : coordinator.scheduler().requests()) {
    pages.push_back(request.piece.index);
  }
  return pages;
}

// Completes `transfer` with the page's true bytes, or with a failure.
inline PrefetchCompletion complete(Rig& rig, const BaseRevision& revision,
                                   const PreparedPrefetchTransfer& transfer, bool succeed = true) {
  // Both arms name Result<PageBytes> because page bytes and an unexpected error have no common
  // type for the conditional operator to choose.
  Result<PageBytes> result = succeed
                                 ? Result<PageBytes>(revision.bytes(transfer.transfer.piece.index))
                                 : Result<PageBytes>(fail(ErrorKind::Unavailable, "fetch failed"));
  return value_of(rig->complete(transfer, std::move(result), 10));
}

// Runs every transfer released, and every one released by those, until none is left.
inline void run_all(Rig& rig, const BaseRevision& revision, PrefetchTransfers transfers) {
  // Works as a queue: the front transfer is completed and whatever that releases joins the back,
  // so transfers already waiting run first. Every completion succeeds, and the loop ends only when
  // completions stop releasing more.
  while (!transfers.empty()) {
    // Moved out before the erase, which would otherwise destroy the transfer still to be
    // completed.
    PreparedPrefetchTransfer next = std::move(transfers.front());
    transfers.erase(transfers.begin());
    PrefetchCompletion completion = complete(rig, revision, next);
    for (auto& released : completion.transfers) transfers.push_back(std::move(released));
  }
}

// Only the generation comes from the batch. The lists, outcome and resident set are taken as given
// and not checked against it, so a test can also build a report that contradicts its batch.
inline PrefetchInstallReport report_for(const PrefetchInstallBatch& batch, const Pages& installed,
                                        const Pages& skipped, PrefetchInstallOutcome outcome,
                                        std::set<Digest> resident) {
  return PrefetchInstallReport{.resident = std::move(resident),
                               .installed = installed,
                               .skipped = skipped,
                               .generation = batch.generation(),
                               .outcome = outcome};
}

// The report of a batch installed whole.
inline PrefetchInstallReport installed_report(const PrefetchInstallBatch& batch,
                                              const BaseRevision& revision) {
  // Indices come from the batch but digests from `revision`, so pass the revision the batch was
  // fetched for. A batch of pages 2 and 5 reports both as installed, none as skipped, and their
  // two digests as resident.
  Pages pages;
  for (const auto& [index, bytes] : batch.pages()) pages.push_back(index);
  return report_for(batch, pages, {}, PrefetchInstallOutcome::Installed, digests(revision, pages));
}

inline void expect_refused(const auto& result, ErrorKind kind, const std::string& message) {
  // Must be fatal, since the lines below read the error, which a successful result does not have.
  // It leaves only this helper; the calling test goes on.
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

inline StatementHint hint(const std::string& text = "SELECT * FROM t") {
  return StatementHint(text, true, {"SCAN t"});
}

}  // namespace quillmere::coordinator_fixtures
