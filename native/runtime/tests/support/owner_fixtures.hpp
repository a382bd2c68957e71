// A small owned state for the owner-thread tests, a log that every thread may append to, and a
// latch-like gate that holds a job on its owner thread until the test lets it go.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "owner.hpp"

namespace quillmere::testing {

// What happened, in order, across threads.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // Blocks until `event` has been logged.
  void wait_for(const std::string& event) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Opens once; every wait before that blocks.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The owned state: its close and its drop are logged; `close_error` makes close fail.
struct DummyState {
  explicit DummyState(std::shared_ptr<EventLog> log) : log(std::move(log)) {}
  DummyState(DummyState&& other) noexcept
      : log(std::move(other.log)), value(other.value), close_error(std::move(other.close_error)) {}
  DummyState& operator=(DummyState&&) = delete;
  ~DummyState() {
    if (log) log->add("dropped");
  }

  Status close() {
    log->add("close");
    if (close_error) return std::unexpected(*close_error);
    return {};
  }

  std::shared_ptr<EventLog> log;
  std::uint64_t value = 0;  // touched only by jobs, so only on the owner thread
  std::optional<QuillmereRuntimeError> close_error;
};

inline Result<SpawnedOwner<DummyState>> spawn_dummy(
    std::shared_ptr<EventLog> log, std::string name = std::string(kConnectionOwnerThreadName)) {
  return OwnerLoop<DummyState>::spawn_with_client(
      std::move(name), [log = std::move(log)]() -> Result<DummyState> { return DummyState(log); });
}

// A foreground job that logs `name` when it runs and answers ok.
inline auto logging_job(std::string name) {
  return [name = std::move(name)](DummyState& state) -> Status {
    state.log->add(name);
    return {};
  };
}

// Queues a foreground job that logs "blocker" and holds the owner thread until `release` opens;
// returns once the job is running.
inline OwnerTicket<void> occupy_owner(const OwnerClient<DummyState>& client, Gate& release) {
  auto started = std::make_shared<Gate>();
  auto ticket = client.submit(OwnerLane::Foreground, [started, &release](DummyState& state) -> Status {
    state.log->add("blocker");
    started->open();
    release.wait();
    return {};
  });
  started->wait();
  return std::move(*ticket);
}

// Returns once the owner's queue refuses submissions (a shutdown or a fault closed it). The probes
// go on the maintenance lane, which a shutdown discards unrun.
inline void wait_until_closed(const OwnerClient<DummyState>& client) {
  for (;;) {
    auto probe = client.submit(OwnerLane::Maintenance, [](DummyState&) -> Status { return {}; });
    if (!probe) return;
    std::this_thread::yield();
  }
}

}  // namespace quillmere::testing
