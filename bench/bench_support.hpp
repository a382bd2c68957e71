// What the benchmark programs share: a scratch directory on the disk under test, turning a
// failed step into an exception that the benchmark reports with SkipWithError, and timing a call
// beside its baseline.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "error.hpp"

namespace quillmere::bench {

inline void check(const Status& status, const char* what) {
  if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().debug_string());
}

template <typename T>
T take(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}

// A fresh directory named after `name`, removed with its contents at the end. Set
// QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
class BenchDirectory {
 public:
  explicit BenchDirectory(const std::string& name) {
    const char* chosen = std::getenv("QUILLMERE_BENCH_DIR");
    const std::filesystem::path base = chosen != nullptr && *chosen != '\0'
                                           ? std::filesystem::path(chosen)
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / ("quillmere-" + name + "-bench-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The CPU time of every thread of the process so far: on a shared disk whose sync times swing,
// it shows what a call costs apart from waiting for the device.
inline double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using Clock = std::chrono::steady_clock;

// Wall seconds since `start`.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `call` and answers its wall seconds; the CPU time the whole process used meanwhile is
// added to `cpu_seconds`.
template <typename Call>
double time_with_cpu(double& cpu_seconds, Call&& call) {
  const double cpu = process_cpu_seconds();
  const Clock::time_point start = Clock::now();
  call();
  const double seconds = seconds_since(start);
  cpu_seconds += process_cpu_seconds() - cpu;
  return seconds;
}

// Runs `measured` and `baseline` (each answering its seconds) once per iteration, alternating
// which goes first so that neither always runs warm; the iteration's time is the measured call's.
// Counters: `<measured_name>_us`, `<baseline_name>_us` (mean times) and `ratio`, measured over
// baseline.
template <typename Measured, typename Baseline>
void time_beside_baseline(benchmark::State& state, const std::string& measured_name,
                          Measured&& measured, const std::string& baseline_name,
                          Baseline&& baseline) {
  double measured_seconds = 0;
  double baseline_seconds = 0;
  bool measured_first = true;
  for (auto _ : state) {
    double measured_time = 0;
    if (measured_first) {
      measured_time = measured();
      baseline_seconds += baseline();
    } else {
      baseline_seconds += baseline();
      measured_time = measured();
    }
    measured_seconds += measured_time;
    measured_first = !measured_first;
    state.SetIterationTime(measured_time);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[measured_name + "_us"] = measured_seconds / n * 1e6;
  state.counters[baseline_name + "_us"] = baseline_seconds / n * 1e6;
  state.counters["ratio"] = measured_seconds / baseline_seconds;
}

// The size of the largest file under `bucket`: a directory bucket's largest object.
inline std::uintmax_t largest_object(const std::filesystem::path& bucket) {
  std::uintmax_t largest = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bucket)) {
    if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
  }
  return largest;
}

}  // namespace quillmere::bench
