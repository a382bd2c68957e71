/*
 * `start` forks a child that reports through a pipe; the parent reads its marks with `await_mark`,
 * then `kill_and_reap` ends it and returns its wait status. A positive `pid_` means a child still
 * to be reaped. Moving or reaping sets it to -1, so the destructor cannot signal the same child
 * twice.
 */
#include "forked_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quillmere::testing {

ForkedChild ForkedChild::start(const std::function<void(int mark_fd)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    // Both outcomes end in `_exit`, so the child never returns into the test program's own code.
    try {
      body(fds[1]);
    } catch (...) {
      ::_exit(9);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  return ForkedChild(pid, fds[0]);
}

ForkedChild::ForkedChild(ForkedChild&& other) noexcept
    : pid_(other.pid_), mark_fd_(other.mark_fd_) {
  other.pid_ = -1;
  other.mark_fd_ = -1;
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) kill_and_reap();
  if (mark_fd_ >= 0) ::close(mark_fd_);
}

bool ForkedChild::await_mark() {
  char mark = 0;
  // A read of 0 bytes means every write end is closed.
  return ::read(mark_fd_, &mark, 1) == 1;
}

int ForkedChild::kill_and_reap() {
  if (pid_ <= 0) throw std::logic_error("the child was already reaped");
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

void send_mark(int mark_fd) {
  const char mark = 'x';
  if (::write(mark_fd, &mark, 1) != 1) ::_exit(9);
}

void mark_and_wait(int mark_fd) {
  send_mark(mark_fd);
  for (;;) ::pause();
}

bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

}  // namespace quillmere::testing
