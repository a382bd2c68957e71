// Ends the test program when a step outlives a bound far beyond any busy timeout it sets: a call
// that never returns would otherwise hang the whole suite. It names the step on standard error and
// aborts, so the run fails at once and a debugger or core shows every thread's stack.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quillmere::application_abi::test {

class Watchdog {
 public:
  Watchdog(std::string step, std::chrono::seconds bound)
      : step_(std::move(step)), thread_([this, bound] { watch(bound); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    if (ended_changed_.wait_for(lock, bound, [this] { return ended_; })) return;
    std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", step_.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::abort();
  }

  std::string step_;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::thread thread_;  // last: it reads the members above
};

}  // namespace quillmere::application_abi::test
