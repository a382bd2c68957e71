// A random walk over the prefetch coordinator's events, seeded and repeatable: statements,
// observations, demands, completions in any order and with failures, sealing, background and
// demand installs into a real branch (some of them failing in storage), the foreground, rebinding
// to the branch's base or to another revision, resolution failures, stops and close. The built-in
// policies run behind a wrapper that sometimes fails or throws. After every step the books must
// agree: every queued request keeps its prepared read, every transfer handed out carries the read
// of its own piece, every request the coordinator tracks is one the scheduler holds, and nothing
// throws or reports an internal failure.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_state.hpp"
#include "memory_local_storage.hpp"
#include "prefetch_demand.hpp"
#include "prefetch_install.hpp"
#include "prefetch_runtime.hpp"
#include "support/prefetch_branch_fixtures.hpp"

namespace quillmere::prefetch_runtime_walk_test {
namespace {

using prefetch_branch::BaseRevision;
using Pages = std::vector<std::uint64_t>;

// Budgets are drawn as page counts and multiplied by this before they reach the coordinator, so a
// draw of 3 pages becomes 196,608 bytes.
constexpr std::uint64_t kPage = 65'536;
// Sealed batches and current_key() must carry the same identity. stale_key() departs from it on
// purpose.
constexpr std::uint64_t kRuntimeIdentity = 4;

// Decides, from the walk's generator, whether the next policy call fails and how.
class Mischief {
 public:
  explicit Mischief(std::mt19937_64& random) : random_(random) {}
  // Nothing, an error, or an exception.
  template <typename T>
  std::optional<Result<T>> strike() {
    // Rolls 1 and 2 give an error, roll 3 throws, and 4 to 100 pass, so about 2% of policy calls
    // fail and 1% throw.
    const std::uint64_t roll = std::uniform_int_distribution<std::uint64_t>(1, 100)(random_);
    if (roll <= 2) return Result<T>(fail(ErrorKind::Unavailable, "policy host went away"));
    // This leaves through the wrapper's method into whoever called the policy. If it also escapes
    // the coordinator, the catch in run() fails the test.
    if (roll <= 3) throw std::runtime_error("policy bug");
    return std::nullopt;
  }

 private:
  std::mt19937_64& random_;
};

// Each method strikes before it forwards, so a failed call never reaches the inner policy and
// leaves that policy's state as it was.
class FlakyStatementPolicy final : public StatementPrefetchPolicy {
 public:
  FlakyStatementPolicy(std::unique_ptr<StatementPrefetchPolicy> inner, Mischief mischief)
      : inner_(std::move(inner)), mischief_(mischief) {}
  Result<Pages> begin(const StatementHint& hint, const CacheView& view) override {
    if (auto failed = mischief_.strike<Pages>()) return *failed;
    return inner_->begin(hint, view);
  }
  Result<Pages> observe(const PageObservation& observation, const CacheView& view) override {
    if (auto failed = mischief_.strike<Pages>()) return *failed;
    return inner_->observe(observation, view);
  }
  Status end() override {
    if (auto failed = mischief_.strike<void>()) return *failed;
    return inner_->end();
  }
  Status reset() override {
    if (auto failed = mischief_.strike<void>()) return *failed;
    return inner_->reset();
  }

 private:
  std::unique_ptr<StatementPrefetchPolicy> inner_;
  Mischief mischief_;
};

// Works like the statement wrapper, but owns its inner policy by value.
class FlakyBackgroundPolicy final : public BackgroundFetchPolicy {
 public:
  explicit FlakyBackgroundPolicy(Mischief mischief) : mischief_(mischief) {}
  Status observe(const PageObservation& observation) override {
    if (auto failed = mischief_.strike<void>()) return *failed;
    return inner_.observe(observation);
  }
  Result<Pages> propose(const CacheView& view, std::uint64_t wanted) override {
    if (auto failed = mischief_.strike<Pages>()) return *failed;
    return inner_.propose(view, wanted);
  }
  Status reset() override {
    if (auto failed = mischief_.strike<void>()) return *failed;
    return inner_.reset();
  }

 private:
  SequentialBackgroundFetchPolicy inner_;
  Mischief mischief_;
};

class CoordinatorWalk {
 public:
  // The initialisers draw from random_, so it has to be built first. Members are initialised in
  // declaration order, which makes the order of the fields below part of the test.
  explicit CoordinatorWalk(std::uint64_t seed)
      : random_(seed),
        base_(1, 10, {{7, 2}}, {1, 4}),
        other_(2, 10),
        state_(std::make_shared<testing::MemoryStorageState>()),
        local_budget_pages_(pick(3, 12)) {
    open_branch_on_base();
    coordinator_.emplace(make_coordinator());
    buffer_.emplace(PrefetchDemandBuffer::create(pick(1, 4)).value());
  }

  // Stops at the first step that records a failure, so the trace names the step that broke the
  // books and not a later consequence.
  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      SCOPED_TRACE(fmt::format("step {}", i));
      try {
        // The last tenth of the walk counts as late: with 2000 steps, that is step 1800 onwards.
        step(i, i >= steps * 9 / 10);
      } catch (const std::exception& exception) {
        FAIL() << "an operation threw: " << exception.what();
      }
      check_books();
      // A fatal assertion in a helper returns only from that helper, so the walk has to look for
      // the failure itself.
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  // Both ends are included, and low must not exceed high. Every call uses up the generator, so
  // adding or removing one changes the rest of the walk for a given seed.
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  // Compares a draw from 1 to 100 with the percentage: chance(85) holds for 1 to 85, chance(0)
  // never does and chance(100) always does.
  bool chance(int percent) { return pick(1, 100) <= static_cast<std::uint64_t>(percent); }

  // ---- Set-up ----------------------------------------------------------------------------------

  void open_branch_on_base() {
    // Only the first call enters here. It opens a branch on the fresh state, drops it at once, and
    // writes the base record straight into the shared values. The open further down then starts
    // from a state that has the record. A reopening skips this and keeps what was stored.
    if (!branch_) {
      ASSERT_TRUE(LocalBranch::open(std::make_unique<testing::MemoryLocalStorage>(state_),
                                    prefetch_branch::options_with_budget(local_budget_pages_)));
      state_->values[std::string(branch_state::kBaseName)] =
          branch_state::base_bytes(base_.base(), base_.pieces());
    }
    // The old branch goes before the new one opens, so two branches never stand on the same state
    // together.
    branch_.reset();
    auto branch = LocalBranch::open(std::make_unique<testing::MemoryLocalStorage>(state_),
                                    prefetch_branch::options_with_budget(local_budget_pages_));
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    branch_.emplace(std::move(*branch));
  }

  PrefetchCoordinator make_coordinator() {
    // One draw serves both the concurrency policy and the options, so the two limits agree.
    const std::uint64_t limit = pick(1, 4);
    auto concurrency = FixedConcurrencyPolicy::create(limit).value();
    auto trace = TraceStatementPrefetchPolicy::create(2, 4, 16).value();
    auto options = PrefetchOptions::create(
        std::make_unique<FlakyStatementPolicy>(
            std::make_unique<TraceStatementPrefetchPolicy>(std::move(trace)), Mischief(random_)),
        std::make_unique<FlakyBackgroundPolicy>(Mischief(random_)),
        std::make_unique<FixedConcurrencyPolicy>(std::move(concurrency)),
        chance(50) ? 0 : pick(1, 6) * kPage, pick(2, 6) * kPage, limit, pick(2, 6));
    return PrefetchCoordinator::create(std::move(options).value()).value();
  }

  // ---- Steps -----------------------------------------------------------------------------------

  // Close comes only late, so that most of the walk runs open and the rest runs closed.
  void step(int index, bool late) {
    // The first step always binds the base, so the walk starts with a revision bound instead of
    // spending its opening steps on refusals.
    if (index == 0) {
      bind(base_);
      return;
    }
    // The bands are cumulative: rolls 34 to 61 complete a transfer, which is 28 steps in 100.
    // Completions get the largest share so that work handed out also drains. Rolls 95 and 96 close
    // the coordinator when late and otherwise do nothing, and 97 to 99 always do nothing.
    const std::uint64_t roll = pick(0, 99);
    if (roll < 6) {
      begin_statement();
    } else if (roll < 16) {
      observe();
    } else if (roll < 24) {
      end_statement();
    } else if (roll < 34) {
      demand();
    } else if (roll < 62) {
      complete();
    } else if (roll < 74) {
      run_background_install();
    } else if (roll < 80) {
      run_demand_install();
    } else if (roll < 86) {
      // Entering returns no transfers, while leaving may release some, so leaving goes through a
      // helper that records them.
      chance(50) ? coordinator().enter_foreground() : leave_foreground();
    } else if (roll < 92) {
      bind(chance(75) ? base_ : other_);
    } else if (roll < 94) {
      coordinator().fail_resolution();
    } else if (roll < 95) {
      coordinator().stop_background(BackgroundState::Failed, true);
    } else if (late && roll < 97) {
      // Running transfers and sealed batches are kept after a close, so later steps still complete
      // and install them against a closed coordinator.
      coordinator().close();
    }
  }

  PrefetchCoordinator& coordinator() { return *coordinator_; }
  const BaseRevision& bound() const { return *bound_; }

  void bind(const BaseRevision& revision) {
    std::set<Digest> resident;
    // The comparison is by address. The branch holds pages of base_ alone, so binding other_
    // passes an empty resident set.
    if (&revision == &base_) resident = branch_->resident_piece_digests().value();
    // A budget above the branch's own stands for room taken by pieces outside the base, so that
    // installs meet a full branch.
    take(coordinator().bind_generation(revision.pinned(), std::move(resident),
                                       (local_budget_pages_ + pick(0, 3)) * kPage),
         "bind");
    // A closed coordinator refuses the bind, so bound_ keeps naming the last revision that was
    // bound.
    if (!coordinator().closed()) bound_ = &revision;
  }

  void begin_statement() {
    static const char* const texts[] = {"SELECT a FROM t", "SELECT b FROM t WHERE x = 1",
                                        "SELECT count(*) FROM u"};
    take(coordinator().begin_statement(StatementHint(texts[pick(0, 2)], true, {"SCAN t"})),
         "begin");
  }

  // The page is drawn from 0 to 11 whatever revision is bound, unlike demand(), which stays below
  // page_count().
  void observe() { take(coordinator().observe_page(pick(0, 11), chance(90)), "observe"); }

  void end_statement() {
    std::optional<ResidencyUpdate> residency;
    // The update always names base_, even while other_ is bound, so the coordinator also meets
    // residency for a base other than the current one.
    if (coordinator().scheduler().generation() != nullptr && chance(60)) {
      residency = ResidencyUpdate{base_.base(), branch_->resident_piece_digests().value()};
    }
    expect_allowed(coordinator().end_statement(std::move(residency)), "end");
  }

  void demand() {
    // Taken before the call so that the page and digest come from the pinned revision. With
    // nothing pinned, base_ supplies them and the demand is expected to be refused.
    const bool pinned = coordinator().pinned_read().has_value();
    const BaseRevision& revision = pinned ? bound() : base_;
    const std::uint64_t index = pick(0, revision.page_count() - 1);
    auto step = coordinator().demand(index, revision.digest(index));
    if (!expect_allowed(step, "demand")) return;
    // A page that is ready must have the exact bytes of the revision asked for. It is then offered
    // for installing, as a completed demand is.
    if (auto* ready = std::get_if<DemandStep::Ready>(&step->value)) {
      EXPECT_EQ(ready->bytes, revision.bytes(index));
      buffer_demand_page(index, ready->bytes.bytes());
    } else if (auto* waiting = std::get_if<DemandStep::Waiting>(&step->value)) {
      EXPECT_EQ(waiting->read.index, index);
      EXPECT_EQ(waiting->read.digest, revision.digest(index));
      hand_out(std::move(waiting->transfers));
    }
  }

  // A running transfer finishes, perhaps out of order and perhaps failing; then the wave is
  // sealed as the runtime's worker does after every completion.
  void complete() {
    // This guard also protects the draw below, where size() - 1 would wrap around on an empty map.
    if (running_.empty()) return;
    auto chosen = running_.begin();
    std::advance(chosen, static_cast<std::ptrdiff_t>(pick(0, running_.size() - 1)));
    // Moved out before the erase, which destroys the map's entry. The erase in turn comes before
    // complete(), so that running_ already excludes this transfer when the books are checked.
    const PreparedPrefetchTransfer transfer = std::move(chosen->second);
    running_.erase(chosen);
    // The transfer's own revision decides the bytes, not the bound one, because a rebind may have
    // happened while it was running.
    const BaseRevision& revision = transfer.read.revision == base_.base() ? base_ : other_;
    Result<PageBytes> result =
        chance(85) ? Result<PageBytes>(revision.bytes(transfer.read.index))
                   : Result<PageBytes>(fail(ErrorKind::Unavailable, "fetch failed"));
    auto completion = coordinator().complete(transfer, std::move(result), pick(1, 1000));
    // Completion gets no allowance for a closed coordinator: a transfer that was handed out must
    // be accepted back at any time.
    ASSERT_TRUE(completion.has_value()) << completion.error().debug_string();
    if (auto* demanded = std::get_if<CompletionDisposition::Demanded>(
            &completion->completed.disposition.value)) {
      // Only successful pages of base_ are buffered, since the branch never takes other_.
      if (demanded->result && revision.base() == base_.base()) {
        buffer_demand_page(transfer.read.index, *demanded->result);
      }
    }
    hand_out(std::move(completion->transfers));
    auto sealed = coordinator().seal_background_wave(kRuntimeIdentity);
    // Two cases end here: a refusal because the coordinator is closed, and a successful call with
    // nothing to seal.
    if (!expect_allowed(sealed, "seal") || !*sealed) return;
    // Half of the batches are queued without being marked as submitted, so both orders are met.
    // The generation has to be read before the batch is moved on the next line.
    if (chance(50)) coordinator().mark_background_install_submitted((*sealed)->generation());
    background_jobs_.push_back(std::move(**sealed));
  }

  // The install job of the oldest sealed batch, against the generation current now.
  void run_background_install() {
    if (background_jobs_.empty()) return;
    PrefetchInstallBatch batch = std::move(background_jobs_.front());
    background_jobs_.erase(background_jobs_.begin());
    // Copied now because the batch is moved into the install, and a failed install still has to be
    // reported under its key.
    const PrefetchInstallGeneration key = batch.generation();
    // One job in ten plants a commit fault. Only reopen_branch() clears the list here, so a fault
    // left over from this job can reach a later commit, including that of a demand install.
    if (chance(10)) {
      state_->commit_faults.push_back(
          {QuillmereRuntimeError(ErrorKind::StorageUnavailable, "disk gone"), chance(50)});
    }
    // Rebinding may have moved the current key on since the batch was sealed, so installs also run
    // with a key that differs from the batch's own.
    auto report =
        install_prefetch_batch(*branch_, current_key().value_or(stale_key()), std::move(batch));
    // The coordinator is told first, then the branch is replaced by one opened afresh from the
    // stored state.
    if (!report) {
      coordinator().fail_background_install(key);
      reopen_branch();
      return;
    }
    if (coordinator().closed()) return;
    // While the coordinator is open, a report must be accepted even if its batch was sealed for an
    // earlier generation.
    auto applied = coordinator().apply_background_install(std::move(*report));
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    hand_out(std::move(applied->transfers));
  }

  void run_demand_install() {
    // Half of the steps with no install pending go on regardless, so taking a batch from a buffer
    // with nothing pending is tried too.
    if (!buffer_->install_pending() && chance(50)) return;
    auto taken = buffer_->take_batch();
    ASSERT_TRUE(taken.has_value()) << taken.error().debug_string();
    // The deferred flag is read before it is cleared on the next line. Without it, 30% of the
    // reports still ask to leave.
    const bool leave = buffer_->leave_deferred() || chance(30);
    buffer_->clear_leave_deferred();
    if (!*taken) return;
    auto report = install_prefetch_demand_batch(*branch_, current_key().value_or(stale_key()),
                                                std::move(**taken));
    // A failed demand install drops the buffered pages and stops background work before the branch
    // is reopened.
    if (!report) {
      buffer_->reset();
      coordinator().stop_background(BackgroundState::Failed, true);
      reopen_branch();
      return;
    }
    hand_out_allowed(coordinator().apply_demand_install(std::move(*report), leave),
                     "demand report");
  }

  void leave_foreground() { take(coordinator().leave_foreground(), "leave"); }

  void buffer_demand_page(std::uint64_t index, const PageBytes& bytes) {
    const std::optional<PrefetchInstallGeneration> key = current_key();
    // Pages are buffered only while base_ is the pinned revision. With other_ pinned, or with no
    // key, the page is dropped and no install follows.
    if (!key || key->base != base_.base()) return;
    auto held = buffer_->accept(*key, index, base_.digest(index), bytes);
    ASSERT_TRUE(held.has_value()) << held.error().debug_string();
    // Marks the install once, when a page is held and none is pending yet. run_demand_install()
    // looks at this mark.
    if (*held && !buffer_->install_pending()) buffer_->mark_install_pending();
  }

  void reopen_branch() {
    // Cleared first so that a planted fault still in the list cannot hit the reopening. The stored
    // values stay.
    state_->commit_faults.clear();
    open_branch_on_base();
  }

  // The key the runtime would report for installs now, if it has one.
  std::optional<PrefetchInstallGeneration> current_key() {
    const PrefetchCoordinator& c = coordinator();
    if (c.closed() || !c.pinned_read() || c.scheduler().generation() == nullptr)
      return std::nullopt;
    return PrefetchInstallGeneration{.base = c.pinned_read()->revision(),
                                     .runtime_identity = kRuntimeIdentity,
                                     .generation = c.scheduler().generation()->generation,
                                     .install_sequence = c.install_sequence()};
  }
  // Stands in when there is no current key. Its identity is 5 where sealed batches carry 4, so it
  // can match none of them.
  PrefetchInstallGeneration stale_key() const {
    return {.base = base_.base(),
            .runtime_identity = kRuntimeIdentity + 1,
            .generation = 0,
            .install_sequence = 0};
  }

  // ---- Results ---------------------------------------------------------------------------------

  // The only refusals a walk may meet: closed, or a demand with nothing pinned.
  template <typename T>
  bool expect_allowed(const Result<T>& result, const char* operation) {
    if (result) return true;
    const std::string& message = result.error().message();
    const bool allowed = result.error().kind() == ErrorKind::ContractViolation &&
                         (message == "prefetch coordinator is closed" ||
                          (message == "prefetch demand has no pinned generation" &&
                           !coordinator().pinned_read().has_value()));
    EXPECT_TRUE(allowed) << operation << ": " << result.error().debug_string();
    // The message alone is not enough: the coordinator must really be closed when it says so.
    if (message == "prefetch coordinator is closed") {
      EXPECT_TRUE(coordinator().closed());
    }
    return false;
  }

  void take(Result<PrefetchTransfers> transfers, const char* operation) {
    hand_out_allowed(std::move(transfers), operation);
  }
  void hand_out_allowed(Result<PrefetchTransfers> transfers, const char* operation) {
    if (expect_allowed(transfers, operation)) hand_out(std::move(*transfers));
  }

  // Every transfer handed out must carry the prepared read of its own piece, once.
  void hand_out(PrefetchTransfers transfers) {
    for (PreparedPrefetchTransfer& transfer : transfers) {
      // This refers into the transfer, so all checks that use it come before the move into
      // running_.
      const PrefetchPiece& piece = transfer.transfer.piece;
      EXPECT_EQ(transfer.read.revision, piece.revision);
      EXPECT_EQ(transfer.read.index, piece.index);
      EXPECT_EQ(transfer.read.digest, piece.digest);
      auto request = coordinator().scheduler().requests().find(transfer.transfer.token);
      ASSERT_NE(request, coordinator().scheduler().requests().end());
      EXPECT_TRUE(request->second.dispatched);
      // The insertion fails if the token is already running, which is how a second hand-out of the
      // same request shows up.
      const bool fresh = running_.emplace(transfer.transfer.token, std::move(transfer)).second;
      EXPECT_TRUE(fresh) << "a token was handed out twice";
    }
  }

  // Compares the scheduler's requests, the prepared reads, the tracked requests and running_ with
  // each other. It runs after every step, so all four must agree between any two operations.
  void check_books() {
    const PrefetchCoordinator& c = coordinator();
    const auto& requests = c.scheduler().requests();
    for (const auto& [token, request] : requests) {
      // A dispatched request has given its read away with the transfer, so it is looked up among
      // the running ones and not among the prepared reads.
      if (request.dispatched) {
        EXPECT_TRUE(running_.contains(token))
            << "dispatched request " << token << " was never handed out";
        continue;
      }
      auto read = c.prepared_reads().find(token);
      ASSERT_NE(read, c.prepared_reads().end()) << "queued request " << token << " lost its read";
      EXPECT_EQ(read->second.index, request.piece.index);
      EXPECT_EQ(read->second.digest, request.piece.digest);
    }
    // The opposite direction of the loop above: a read left behind after its request was
    // dispatched or dropped is caught here.
    for (const auto& [token, read] : c.prepared_reads()) {
      auto request = requests.find(token);
      EXPECT_TRUE(request != requests.end() && !request->second.dispatched)
          << "read " << token << " kept for no queued request";
    }
    for (const auto* tracked : {&c.statement_requests(), &c.background_requests()}) {
      for (const auto& [token, origin] : *tracked) {
        EXPECT_TRUE(requests.contains(token)) << "request " << token << " tracked after it ended";
      }
    }
    // The loop above finds dispatched requests missing from running_. Equal counts also catch a
    // transfer still running that the scheduler no longer counts.
    EXPECT_EQ(c.scheduler().in_flight(), running_.size());
    // Checked both ways: code 8 must appear when the coordinator is closed, and must not appear
    // while it is open.
    EXPECT_EQ(c.state_code() == 8, c.closed());
  }

  // Declared first, so it is built before the members that draw from it and destroyed after the
  // coordinator, whose policies hold references to it.
  std::mt19937_64 random_;
  BaseRevision base_;   // the branch stands on it
  BaseRevision other_;  // a revision the branch never takes
  // Points at base_ or other_ and is null until the first bind, so bound() must not be called
  // before then.
  const BaseRevision* bound_ = nullptr;
  // Shared with each storage object the branch is opened on, so the stored values outlive any one
  // branch.
  std::shared_ptr<testing::MemoryStorageState> state_;
  std::uint64_t local_budget_pages_;
  std::optional<LocalBranch> branch_;
  std::optional<PrefetchCoordinator> coordinator_;
  std::optional<PrefetchDemandBuffer> buffer_;
  // Transfers handed out and not yet completed, by token. The map is ordered, so the same draw
  // picks the same transfer whenever a seed is repeated.
  std::map<RequestToken, PreparedPrefetchTransfer> running_;
  // Sealed batches in the order they were sealed, taken from the front.
  std::vector<PrefetchInstallBatch> background_jobs_;
};

TEST(PrefetchCoordinatorWalk, RandomEventOrdersKeepTheBooksAndNeverThrow) {
  // The seeds are fixed, so a failure can be repeated from the seed and step in its trace. Each
  // seed gets a new walk with its own budgets and limits, and the first failing seed ends the
  // test.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    CoordinatorWalk walk(seed);
    walk.run(2000);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quillmere::prefetch_runtime_walk_test
