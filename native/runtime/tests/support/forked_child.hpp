// A child process for crash tests: forked to run a body that reports progress with one-byte marks
// on a pipe, then killed with SIGKILL wherever it stands, as a power cut or an OOM kill would.
#pragma once

#include <sys/types.h>

#include <functional>

namespace quillmere::testing {

class ForkedChild {
 public:
  // Forks a child running `body(mark_fd)`. The body should never return: a return ends the child
  // with exit status 0 and an exception with status 9, so the parent sees either as "not killed".
  static ForkedChild start(const std::function<void(int mark_fd)>& body);

  ForkedChild(ForkedChild&& other) noexcept;
  ForkedChild& operator=(ForkedChild&&) = delete;
  ~ForkedChild();  // kills and reaps a child still running

  // Waits for the child's next mark; false when the child ended (or closed the pipe) first.
  bool await_mark();
  // Kills the child with SIGKILL and reaps it; returns its wait status.
  int kill_and_reap();

 private:
  ForkedChild(pid_t pid, int mark_fd) : pid_(pid), mark_fd_(mark_fd) {}

  pid_t pid_;
  int mark_fd_;
};

// In the child: writes one mark, ending the child with status 9 when the parent is gone.
void send_mark(int mark_fd);
// In the child: reports with a mark, then waits to be killed.
[[noreturn]] void mark_and_wait(int mark_fd);

// Whether a wait status says the child died of SIGKILL.
bool killed_by_sigkill(int status);

}  // namespace quillmere::testing
