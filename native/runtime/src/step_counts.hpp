// What the sync's steps cost the writers beside them, counted by kind of step, so that a benchmark
// can show where a writer's time goes: each local operation (the gate's barrier over every
// connection) and each lease of the session (its runtime taken out of the slot) is counted with
// how long it waited to get the connections, how long it held them, and how often it gave up and
// after how long; beside them the writers' waits at the gate, the automatic-sync cycles by
// outcome, and the events that show whether prepared work is lost. Counted only where
// QUILLMERE_WAIT_COUNTS is defined (the benchmark build); elsewhere every type holds nothing and
// every call is empty.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmere::step_counts {

// The kinds of step. The local operations come first; a local operation begun under no scope of
// its own (or under a lease's) is counted as OtherLocal.
enum class Step : std::size_t {
  RecordHeld,  // recording a publication an earlier apply left held
  PrepareSync,
  ApplySync,  // recording a publication the bucket took
  Inspect,    // inspecting a conflict or a resync
  ApplyRebase,
  RecoverRebase,  // looking for a rebase a crash left staged
  OtherLocal,
  LeasePull,    // the automatic pull's lease
  LeaseRebase,  // the lease of a rebase or resync preparation (a conflict resolution)
  LeaseOther,
  Exchange,  // the upload and the head's swap; holds nothing, only timed
  kCount,
};
inline constexpr std::size_t kSteps = static_cast<std::size_t>(Step::kCount);
inline constexpr std::array<std::string_view, kSteps> kStepNames = {
    "record held publication", "prepare sync",          "apply publication",
    "inspect",                 "apply rebase",          "recover staged rebase",
    "other local operation",   "lease: automatic pull", "lease: rebase prepare",
    "lease: other",            "exchange (upload, swap)"};

// What is counted of each step; nanoseconds are summed over the attempts they belong to.
enum Count : std::size_t {
  kAttempts,
  kHeld,        // got the connections
  kWaitNs,      // of those: from the start to the connections drained
  kMaxWaitNs,
  kSettleNs,    // of those: from the drain to the step's own work (quiescence checks)
  kHoldNs,      // from the drain to the connections let go (the settling included)
  kMaxHoldNs,
  kGaveUp,      // refused before the drain: a connection sat inside a transaction
  kGaveUpLate,  // refused after the drain: a connection was found inside a transaction
  kGaveUpNs,    // of both: from the start to the refusal
  kCounts,
};

// The writers' side of the gate: every admission, and those that found a barrier up.
enum GateCount : std::size_t { kEnters, kGateWaits, kGateWaitNs, kGateMaxWaitNs, kGateCounts };

// Events that tell whether work is done twice.
enum class Event : std::size_t {
  PreparedWork,      // a prepared sync that had something to publish
  PublicationHeld,   // a publication the bucket took whose recording gave up
  HeldRecorded,      // such a publication recorded by a later local operation
  kCount,
};
inline constexpr std::size_t kEvents = static_cast<std::size_t>(Event::kCount);
inline constexpr std::array<std::string_view, kEvents> kEventNames = {
    "prepared syncs with work", "publications held (apply gave up)",
    "held publications recorded later"};

// Automatic-sync cycles by outcome, in the order of the completion's alternatives.
inline constexpr std::size_t kCycleOutcomes = 7;
inline constexpr std::array<std::string_view, kCycleOutcomes> kCycleNames = {
    "published", "pulled", "up to date", "deferred", "failed (retried)", "conflict", "stopped"};

struct Figures {
  std::array<std::array<std::uint64_t, kCounts>, kSteps> steps{};
  std::array<std::uint64_t, kGateCounts> gate{};
  std::array<std::uint64_t, kEvents> events{};
  std::array<std::uint64_t, kCycleOutcomes> cycles{};
  std::array<std::uint64_t, kCycleOutcomes> cycle_ns{};
  // Deferred cycles by the step whose refusal deferred them.
  std::array<std::uint64_t, kSteps> deferred_at{};
};

#if defined(QUILLMERE_WAIT_COUNTS)

inline constexpr bool kCounting = true;

namespace detail {

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct Counters {
  std::array<std::array<std::atomic<std::uint64_t>, kCounts>, kSteps> steps{};
  std::array<std::atomic<std::uint64_t>, kGateCounts> gate{};
  std::array<std::atomic<std::uint64_t>, kEvents> events{};
  std::array<std::atomic<std::uint64_t>, kCycleOutcomes> cycles{};
  std::array<std::atomic<std::uint64_t>, kCycleOutcomes> cycle_ns{};
  std::array<std::atomic<std::uint64_t>, kSteps> deferred_at{};
};
inline Counters counters;

// The step the calling thread is in, and what its last drained attempt left for the holder.
inline thread_local Step current = Step::OtherLocal;
inline thread_local bool lease_scope = false;
inline thread_local Step last_refused = Step::kCount;
inline thread_local Step pending_step = Step::kCount;
inline thread_local std::uint64_t pending_since_ns = 0;
inline thread_local bool muted = false;

inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

inline void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

inline std::array<std::atomic<std::uint64_t>, kCounts>& of(Step step) {
  return counters.steps[static_cast<std::size_t>(step)];
}

}  // namespace detail

// Marks the calling thread as inside `step` until it goes; scopes nest.
class Scope {
 public:
  explicit Scope(Step step) : previous_(detail::current), previous_lease_(detail::lease_scope) {
    detail::current = step;
    detail::lease_scope = step >= Step::LeasePull && step <= Step::LeaseOther;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    detail::current = previous_;
    detail::lease_scope = previous_lease_;
  }

 private:
  Step previous_;
  bool previous_lease_;
};

// The kind a local operation begun now is counted as.
inline Step local_step() { return detail::lease_scope ? Step::OtherLocal : detail::current; }
// The kind a lease taken now is counted as.
inline Step lease_step() { return detail::lease_scope ? detail::current : Step::LeaseOther; }

// One attempt to get every connection: `drained` once they are, `succeeded` once the step has
// them; an attempt that goes without succeeding gave up.
class Attempt {
 public:
  explicit Attempt(Step step) : step_(step), started_(detail::now_ns()), muted_(detail::muted) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  void drained() { drained_ = detail::now_ns(); }
  void succeeded() {
    succeeded_ = true;
    if (drained_ == 0) drained_ = detail::now_ns();
    detail::pending_step = muted_ ? Step::kCount : step_;
    detail::pending_since_ns = drained_;
  }
  ~Attempt() {
    if (muted_) return;
    auto& counts = detail::of(step_);
    const std::uint64_t ended = detail::now_ns();
    detail::add(counts[kAttempts], 1);
    if (succeeded_) {
      detail::add(counts[kHeld], 1);
      detail::add(counts[kWaitNs], drained_ - started_);
      detail::raise_to(counts[kMaxWaitNs], drained_ - started_);
      detail::add(counts[kSettleNs], ended - drained_);
      return;
    }
    detail::add(counts[drained_ == 0 ? kGaveUp : kGaveUpLate], 1);
    detail::add(counts[kGaveUpNs], ended - started_);
    detail::last_refused = step_;
  }

 private:
  Step step_;
  std::uint64_t started_;
  std::uint64_t drained_ = 0;
  bool muted_;
  bool succeeded_ = false;
};

// Kept by what holds the connections (a local operation's guard, a lease): made right after the
// attempt succeeded on the same thread, it counts the hold when it goes. A moved-from one counts
// nothing.
class Hold {
 public:
  Hold() : step_(detail::pending_step), since_(detail::pending_since_ns) {
    detail::pending_step = Step::kCount;
  }
  Hold(Hold&& other) noexcept : step_(other.step_), since_(other.since_) {
    other.step_ = Step::kCount;
  }
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      count();
      step_ = other.step_;
      since_ = other.since_;
      other.step_ = Step::kCount;
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { count(); }

 private:
  void count() {
    if (step_ == Step::kCount) return;
    auto& counts = detail::of(step_);
    const std::uint64_t held = detail::now_ns() - since_;
    detail::add(counts[kHoldNs], held);
    detail::raise_to(counts[kMaxHoldNs], held);
    step_ = Step::kCount;
  }

  Step step_;
  std::uint64_t since_;
};

// A step that holds nothing, only timed.
class Span {
 public:
  explicit Span(Step step) : step_(step), started_(detail::now_ns()) {}
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() {
    if (detail::muted) return;
    auto& counts = detail::of(step_);
    const std::uint64_t took = detail::now_ns() - started_;
    detail::add(counts[kAttempts], 1);
    detail::add(counts[kHeld], 1);
    detail::add(counts[kHoldNs], took);
    detail::raise_to(counts[kMaxHoldNs], took);
  }

 private:
  Step step_;
  std::uint64_t started_;
};

// One admission at the gate; `barrier_up` as the call found it.
class GateWait {
 public:
  explicit GateWait(bool barrier_up) : started_(barrier_up ? detail::now_ns() : 0) {}
  GateWait(const GateWait&) = delete;
  GateWait& operator=(const GateWait&) = delete;
  ~GateWait() {
    if (detail::muted) return;
    auto& gate = detail::counters.gate;
    detail::add(gate[kEnters], 1);
    if (started_ == 0) return;
    const std::uint64_t waited = detail::now_ns() - started_;
    detail::add(gate[kGateWaits], 1);
    detail::add(gate[kGateWaitNs], waited);
    detail::raise_to(gate[kGateMaxWaitNs], waited);
  }

 private:
  std::uint64_t started_;
};

inline void count(Event event) {
  if (!detail::muted) detail::add(detail::counters.events[static_cast<std::size_t>(event)], 1);
}

// Nothing the calling thread does meanwhile is counted: a benchmark keeps the work it does beside
// the measured session (another device's syncs) out of the figures.
class NotCounted {
 public:
  NotCounted() : previous_(detail::muted) { detail::muted = true; }
  NotCounted(const NotCounted&) = delete;
  NotCounted& operator=(const NotCounted&) = delete;
  ~NotCounted() { detail::muted = previous_; }

 private:
  bool previous_;
};

// One automatic-sync cycle, from its start to `ended` with its completion's index.
class Cycle {
 public:
  Cycle() : started_(detail::now_ns()) { detail::last_refused = Step::kCount; }
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;
  void ended(std::size_t outcome) {
    if (outcome >= kCycleOutcomes) return;
    detail::add(detail::counters.cycles[outcome], 1);
    detail::add(detail::counters.cycle_ns[outcome], detail::now_ns() - started_);
    constexpr std::size_t kDeferred = 3;
    if (outcome == kDeferred && detail::last_refused != Step::kCount) {
      detail::add(detail::counters.deferred_at[static_cast<std::size_t>(detail::last_refused)], 1);
    }
  }

 private:
  std::uint64_t started_;
};

// Starts every count again from zero; call it while no session is open.
inline void reset() {
  auto zero = [](auto& array) {
    for (auto& counter : array) counter.store(0, std::memory_order_relaxed);
  };
  for (auto& step : detail::counters.steps) zero(step);
  zero(detail::counters.gate);
  zero(detail::counters.events);
  zero(detail::counters.cycles);
  zero(detail::counters.cycle_ns);
  zero(detail::counters.deferred_at);
}

inline Figures snapshot() {
  Figures figures;
  auto copy = [](auto& to, const auto& from) {
    for (std::size_t index = 0; index < to.size(); ++index) {
      to[index] = from[index].load(std::memory_order_relaxed);
    }
  };
  for (std::size_t step = 0; step < kSteps; ++step) {
    copy(figures.steps[step], detail::counters.steps[step]);
  }
  copy(figures.gate, detail::counters.gate);
  copy(figures.events, detail::counters.events);
  copy(figures.cycles, detail::counters.cycles);
  copy(figures.cycle_ns, detail::counters.cycle_ns);
  copy(figures.deferred_at, detail::counters.deferred_at);
  return figures;
}

#else

inline constexpr bool kCounting = false;

class Scope {
 public:
  explicit Scope(Step) {}
};
inline Step local_step() { return Step::OtherLocal; }
inline Step lease_step() { return Step::LeaseOther; }
class Attempt {
 public:
  explicit Attempt(Step) {}
  void drained() {}
  void succeeded() {}
};
struct Hold {};
class Span {
 public:
  explicit Span(Step) {}
};
class GateWait {
 public:
  explicit GateWait(bool) {}
};
inline void count(Event) {}
class NotCounted {
 public:
  NotCounted() {}
};
class Cycle {
 public:
  void ended(std::size_t) {}
};
inline void reset() {}
inline Figures snapshot() { return {}; }

#endif

}  // namespace quillmere::step_counts
