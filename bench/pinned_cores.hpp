// Running a step on chosen processors beside other work: the processors a process may use, and
// busy processes pinned to one of them that stand for an application's other threads. Pin only
// from a process that has started no engine thread: threads started before keep their processors.
// A busy process does nothing but spin, so it may be forked from any.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::bench {

// The processors the calling process may run on, in ascending order.
inline std::vector<int> usable_cores() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof(usable), &usable) != 0) {
    throw std::runtime_error("sched_getaffinity failed");
  }
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &usable)) cores.push_back(core);
  }
  return cores;
}

// Two processors for a run: QUILLMERE_BENCH_CORES ("6,7"), else the last two this process may use.
inline std::array<int, 2> chosen_core_pair() {
  if (const char* chosen = std::getenv("QUILLMERE_BENCH_CORES"); chosen != nullptr && *chosen) {
    const std::string text(chosen);
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) throw std::runtime_error("QUILLMERE_BENCH_CORES needs two");
    return {std::stoi(text.substr(0, comma)), std::stoi(text.substr(comma + 1))};
  }
  const std::vector<int> cores = usable_cores();
  if (cores.size() < 2) throw std::runtime_error("two processors are needed");
  return {cores[cores.size() - 2], cores.back()};
}

// Keeps the calling process (every thread it starts afterwards) on `cores`.
inline void pin_to(std::initializer_list<int> cores) {
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int core : cores) CPU_SET(core, &chosen);
  if (::sched_setaffinity(0, sizeof(chosen), &chosen) != 0) {
    throw std::runtime_error("sched_setaffinity failed");
  }
}

// Processes that each keep `core` busy for as long as this object lives; each is killed by its
// own id and reaped when it goes.
class BusyProcesses {
 public:
  BusyProcesses(int core, int count) {
    for (int started = 0; started < count; ++started) {
      const pid_t child = ::fork();
      if (child < 0) throw std::runtime_error("fork failed");
      if (child == 0) spin_on(core);
      children_.push_back(child);
    }
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  ~BusyProcesses() {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }

 private:
  [[noreturn]] static void spin_on(int core) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    CPU_SET(core, &chosen);
    if (::sched_setaffinity(0, sizeof(chosen), &chosen) != 0) ::_exit(1);
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }

  std::vector<pid_t> children_;
};

}  // namespace quillmere::bench
