// How the waits for owner threads end, counted by leg, so that a benchmark can show the waiting
// rule at work: how many waits watched, how many of those saw their answer, how many slept, and
// how long sleeping and being woken took. Counted only where QUILLMERE_WAIT_COUNTS is defined (the
// benchmark build); elsewhere every call below is empty and every type holds nothing.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// One leg's figures; nanoseconds are summed over the waits they belong to.
struct LegFigures {
  std::uint64_t waits = 0;
  std::uint64_t watched = 0;   // granted a watch
  std::uint64_t answered = 0;  // saw the answer while watching
  std::uint64_t slept = 0;
  std::uint64_t wait_ns = 0;   // from the start of the wait to the answer in hand
  std::uint64_t answered_ns = 0;  // of the waits answered while watching
  std::uint64_t sleep_ns = 0;  // of the waits that slept
  std::uint64_t wake_ns = 0;   // of those, from the answer's notification to running again
  std::uint64_t work_ns = 0;   // next-job legs: the jobs' own time
  std::uint64_t jobs = 0;
};

using Figures = std::array<LegFigures, static_cast<std::size_t>(Leg::kCount)>;

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

#if defined(QUILLMERE_WAIT_COUNTS)

inline constexpr bool kCounting = true;

namespace detail {

struct AtomicLeg {
  std::atomic<std::uint64_t> waits{0}, watched{0}, answered{0}, slept{0}, wait_ns{0},
      answered_ns{0}, sleep_ns{0}, wake_ns{0}, work_ns{0}, jobs{0};
};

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
// watched), and when it slept (0: it did not).
inline void count_wait(Leg leg, bool watched, bool answered, std::uint64_t began_ns,
                       std::uint64_t slept_at_ns, std::uint64_t notified_ns) {
  detail::AtomicLeg& figures = detail::legs[static_cast<std::size_t>(leg)];
  const std::uint64_t ended = now_ns();
  detail::add(figures.waits, 1);
  detail::add(figures.wait_ns, ended - began_ns);
  if (watched) detail::add(figures.watched, 1);
  if (watched && answered) {
    detail::add(figures.answered, 1);
    detail::add(figures.answered_ns, ended - began_ns);
  }
  if (slept_at_ns != 0) {
    detail::add(figures.slept, 1);
    detail::add(figures.sleep_ns, ended - slept_at_ns);
    if (notified_ns != 0 && notified_ns <= ended) detail::add(figures.wake_ns, ended - notified_ns);
  }
}

inline void count_job(std::uint64_t began_ns) {
  detail::AtomicLeg& figures = detail::legs[static_cast<std::size_t>(next_job_leg())];
  detail::add(figures.jobs, 1);
  detail::add(figures.work_ns, now_ns() - began_ns);
}

inline Figures snapshot() {
  Figures figures;
  for (std::size_t leg = 0; leg < figures.size(); ++leg) {
    const detail::AtomicLeg& from = detail::legs[leg];
    LegFigures& to = figures[leg];
    to.waits = from.waits.load();
    to.watched = from.watched.load();
    to.answered = from.answered.load();
    to.slept = from.slept.load();
    to.wait_ns = from.wait_ns.load();
    to.answered_ns = from.answered_ns.load();
    to.sleep_ns = from.sleep_ns.load();
    to.wake_ns = from.wake_ns.load();
    to.work_ns = from.work_ns.load();
    to.jobs = from.jobs.load();
  }
  return figures;
}

// The time of a notification, kept beside what it notifies.
class NotifiedAt {
 public:
  void now() { ns_.store(now_ns(), std::memory_order_relaxed); }
  std::uint64_t get() const { return ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> ns_{0};
};

inline std::uint64_t clock_ns() { return now_ns(); }

#else

inline constexpr bool kCounting = false;

inline void set_this_thread_role(std::string_view, std::string_view, std::string_view) {}
inline Role this_thread_role() { return Role::Caller; }
inline Leg reply_leg(Role) { return Leg::OtherReply; }
inline Leg next_job_leg() { return Leg::OtherNextJob; }
inline void count_wait(Leg, bool, bool, std::uint64_t, std::uint64_t, std::uint64_t) {}
inline void count_job(std::uint64_t) {}
inline Figures snapshot() { return {}; }

class NotifiedAt {
 public:
  void now() {}
  std::uint64_t get() const { return 0; }
};

// No clock is read where nothing is counted.
inline std::uint64_t clock_ns() { return 0; }

#endif

}  // namespace quillmere::wait_counts
