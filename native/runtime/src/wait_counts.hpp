// How the waits for owner threads end, counted by leg, so that a benchmark can show the waiting
// rule at work: how many waits watched, how many of those saw their answer, how many slept, and
// how long sleeping and being woken took, and on which processors the waiter and the thread that
// answered it ran at the hand-off. Counted only where QUILLMERE_WAIT_COUNTS is defined (the
// benchmark build); elsewhere every call below is empty and every type holds nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(QUILLMERE_WAIT_COUNTS) && defined(__linux__)
#include <sched.h>
#endif

namespace quillmere::wait_counts {

// What a thread is, as far as waits go: a caller of the library, or one kind of owner thread.
enum class Role : std::uint8_t { Caller, ConnectionOwner, DatabaseOwner, OtherOwner };

// Who waits for whom: a reply from an owner, or an owner's next job.
enum class Leg : std::size_t {
  CallerOnConnection,
  CallerOnDatabase,
  ConnectionOnDatabase,
  OtherReply,
  ConnectionNextJob,
  DatabaseNextJob,
  OtherNextJob,
  kCount,
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(Leg::kCount)> kLegNames = {
    "caller->connection", "caller->database", "connection->database", "other reply",
    "connection next job", "database next job", "other next job"};

// What is counted of each leg; nanoseconds are summed over the waits they belong to.
enum Count : std::size_t {
  kWaits,
  kWatched,     // granted a watch
  kAnswered,    // saw the answer while watching
  kSlept,
  kWaitNs,      // from the start of the wait to the answer in hand
  kAnsweredNs,  // of the waits answered while watching
  kSleepNs,     // of the waits that slept
  kWakeNs,      // of those, from the answer's notification to running again
  kWorkNs,      // next-job legs: the jobs' own time
  kJobs,
  kSameProcessor,  // answered from the processor the waiter then ran on
  kMoved,          // the waiter ran on another processor after the wait than before it
  kCounts,
};

using LegFigures = std::array<std::uint64_t, kCounts>;
using Figures = std::array<LegFigures, static_cast<std::size_t>(Leg::kCount)>;

// Adds to `total` what was counted from `before` to `after`.
inline void add_counted(Figures& total, const Figures& before, const Figures& after) {
  for (std::size_t leg = 0; leg < total.size(); ++leg) {
    for (std::size_t count = 0; count < kCounts; ++count) {
      total[leg][count] += after[leg][count] - before[leg][count];
    }
  }
}

#if defined(QUILLMERE_WAIT_COUNTS)

inline constexpr bool kCounting = true;

inline std::uint64_t clock_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline int processor_now() {
#if defined(__linux__)
  return ::sched_getcpu();
#else
  return -1;
#endif
}

// When and where a wait began.
struct WaitStart {
  std::uint64_t ns = clock_ns();
  int processor = processor_now();
};

// The time of a notification and the processor it came from, kept beside what it notifies.
class NotifiedAt {
 public:
  void now() {
    processor_.store(processor_now(), std::memory_order_relaxed);
    ns_.store(clock_ns(), std::memory_order_relaxed);
  }
  std::uint64_t get() const { return ns_.load(std::memory_order_relaxed); }
  int processor() const { return processor_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> ns_{0};
  std::atomic<int> processor_{-1};
};

namespace detail {

using AtomicLeg = std::array<std::atomic<std::uint64_t>, kCounts>;

inline std::array<AtomicLeg, static_cast<std::size_t>(Leg::kCount)> legs;
inline thread_local Role this_thread_role = Role::Caller;

inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace detail

inline void set_this_thread_role(std::string_view thread_name, std::string_view connection_name,
                                 std::string_view database_name) {
  detail::this_thread_role = thread_name == connection_name ? Role::ConnectionOwner
                             : thread_name == database_name ? Role::DatabaseOwner
                                                            : Role::OtherOwner;
}

inline Role this_thread_role() { return detail::this_thread_role; }

inline Leg reply_leg(Role answerer) {
  const Role waiter = detail::this_thread_role;
  if (waiter == Role::Caller && answerer == Role::ConnectionOwner) return Leg::CallerOnConnection;
  if (waiter == Role::Caller && answerer == Role::DatabaseOwner) return Leg::CallerOnDatabase;
  if (waiter == Role::ConnectionOwner && answerer == Role::DatabaseOwner) {
    return Leg::ConnectionOnDatabase;
  }
  return Leg::OtherReply;
}

inline Leg next_job_leg() {
  switch (detail::this_thread_role) {
    case Role::ConnectionOwner:
      return Leg::ConnectionNextJob;
    case Role::DatabaseOwner:
      return Leg::DatabaseNextJob;
    default:
      return Leg::OtherNextJob;
  }
}

// One wait as it ends: whether it watched, whether the answer was in (seen watching, when it
// watched), when it slept (0: it did not), and the answer's notification.
inline void count_wait(Leg leg, bool watched, bool answered, WaitStart began,
                       std::uint64_t slept_at_ns, const NotifiedAt& notified) {
  detail::AtomicLeg& counts = detail::legs[static_cast<std::size_t>(leg)];
  const std::uint64_t ended = clock_ns();
  const int processor = processor_now();
  detail::add(counts[kWaits], 1);
  detail::add(counts[kWaitNs], ended - began.ns);
  if (watched) detail::add(counts[kWatched], 1);
  if (watched && answered) {
    detail::add(counts[kAnswered], 1);
    detail::add(counts[kAnsweredNs], ended - began.ns);
  }
  if (slept_at_ns != 0) {
    detail::add(counts[kSlept], 1);
    detail::add(counts[kSleepNs], ended - slept_at_ns);
    const std::uint64_t notified_ns = notified.get();
    if (notified_ns != 0 && notified_ns <= ended) detail::add(counts[kWakeNs], ended - notified_ns);
  }
  if (notified.processor() == processor) detail::add(counts[kSameProcessor], 1);
  if (began.processor != processor) detail::add(counts[kMoved], 1);
}

inline void count_job(std::uint64_t began_ns) {
  detail::AtomicLeg& counts = detail::legs[static_cast<std::size_t>(next_job_leg())];
  detail::add(counts[kJobs], 1);
  detail::add(counts[kWorkNs], clock_ns() - began_ns);
}

inline Figures snapshot() {
  Figures figures;
  for (std::size_t leg = 0; leg < figures.size(); ++leg) {
    for (std::size_t count = 0; count < kCounts; ++count) {
      figures[leg][count] = detail::legs[leg][count].load(std::memory_order_relaxed);
    }
  }
  return figures;
}

#else

inline constexpr bool kCounting = false;

inline void set_this_thread_role(std::string_view, std::string_view, std::string_view) {}
inline Role this_thread_role() { return Role::Caller; }
inline Leg reply_leg(Role) { return Leg::OtherReply; }
inline Leg next_job_leg() { return Leg::OtherNextJob; }
struct WaitStart {};
class NotifiedAt {
 public:
  void now() {}
};
inline void count_wait(Leg, bool, bool, WaitStart, std::uint64_t, const NotifiedAt&) {}
inline void count_job(std::uint64_t) {}
inline Figures snapshot() { return {}; }

// No clock is read where nothing is counted.
inline std::uint64_t clock_ns() { return 0; }

#endif

}  // namespace quillmere::wait_counts
