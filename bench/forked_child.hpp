// Measuring one step in a forked child, so that its peak resident memory (getrusage ru_maxrss)
// is the step's own. Fork only from a process that has started no engine thread.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quillmere::bench {

// The calling process's resident memory now, in KiB.
inline std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Runs `step(figures)` in a forked child, which answers its seconds, and returns the child's
// figures: `Figures` is trivially copyable with members `seconds`, `peak_kib`, `start_kib` (the
// child's resident memory when the step began; the step may set it later, after a set-up it does
// not want counted) and `char error[256]`. Throws the child's failure.
template <typename Figures, typename Step>
Figures in_child(Step&& step) {
  static_assert(std::is_trivially_copyable_v<Figures>);
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    Figures figures{};
    figures.start_kib = resident_kib();
    try {
      figures.seconds = step(figures);
    } catch (const std::exception& error) {
      std::snprintf(figures.error, sizeof(figures.error), "%s", error.what());
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    figures.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    (void)!::write(channel[1], &figures, sizeof(figures));
    ::_exit(0);
  }
  ::close(channel[1]);
  Figures figures{};
  const auto got = ::read(channel[0], &figures, sizeof(figures));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof(figures))) throw std::runtime_error("child died");
  if (figures.error[0] != '\0') throw std::runtime_error(figures.error);
  return figures;
}

}  // namespace quillmere::bench
