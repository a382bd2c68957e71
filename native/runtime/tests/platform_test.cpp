/*
 * Exercises the platform layer's file locks, file opening, directory flushes and
 * directory-relative calls against the real file system, in a fresh temporary directory for each
 * test. Whatever needs a second process, a blocked call or closed standard descriptors runs in a
 * forked child, which reports through its exit code or a pipe. Other tests pass in a substitute
 * table of file operations, to record calls, make chosen ones fail or change the file system
 * between two steps. Descriptor leaks are found by comparing the next free descriptor number
 * before and after a call, or by counting closes.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fault_injecting_file_operations.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::platform::platform_test {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, so fixed names such as "owner.lock" cannot clash between
// tests or between test processes running at once.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
    // holds the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quillmere-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
};

// Returns the whole content, or "<missing>" when the file cannot be opened, so that a table of
// expected contents can also say that no file should exist.
std::string read_all(const fs::path& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero is end of file and a negative count is an error; both end the loop with what was read
    // so far.
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Replaces whatever the file held. The assertions return from this helper alone: a failure marks
// the test as failed, but the caller goes on.
void write_file(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// The span borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The descriptor the next open would get: a leak shows up as a higher number.
int next_free_descriptor() {
  // POSIX open takes the lowest free number, so a call that closed everything it opened leaves
  // this value unchanged.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// Runs `body` in a forked child and returns its exit code (or 128 + signal).
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it copied
  // from the test process, and keeps it from returning into the test runner.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137, which none of the bodies here
  // returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Long enough that only a child blocked for good is still running, on any machine.
constexpr std::chrono::seconds kBlockedForGood{120};

// Runs `body` in a forked child and returns its exit code, or -1 when it is still running after
// `deadline` (a helper that blocks for ever); the child is killed then.
int run_in_child_with_deadline(const std::function<int()>& body,
                               std::chrono::milliseconds deadline) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  // A failed fork or wait gives -2, so that -1 keeps its one meaning: the deadline passed.
  if (pid < 0) return -2;
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running, which falls through to the
    // deadline check.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -2;
    // The deadline is looked at only after the child was polled in the same round, so a child that
    // has already ended gets its exit code even when time is up. A child that is killed is also
    // waited for, so it leaves no zombie.
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child process that holds a FileLock on `path` until told to let go.
class LockHolder {
 public:
  // Drop unlocks while the child lives on, Exit lets the child end by itself, and Kill ends it
  // with no chance to run any cleanup.
  enum class Release { Drop, Exit, Kill };

  // Forks the child and sets up two pipes: `ready` carries its reports up, `command` carries
  // orders down. The constructor does not wait for the lock, so callers must read report() before
  // they rely on it being held.
  explicit LockHolder(const fs::path& path) {
    int ready[2];
    int command[2];
    // Leaves the descriptors at -1, so report() fails to read and returns '?', which the callers'
    // check for 'L' turns into a test failure.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child closes the ends it does not use. If it kept its own copy of the command pipe's
    // write end, closing the parent's end would never show up as end of file.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(command[1]);
      std::optional<FileLock> lock;
      // Does not wait, so a path that is already locked is reported as 'E' instead of hanging the
      // child.
      if (auto acquired = FileLock::acquire(path, false)) lock.emplace(std::move(*acquired));
      const char state = lock ? 'L' : 'E';
      (void)::write(ready[1], &state, 1);
      char order = 0;
      // A byte asks the child to drop the lock and report; end of file asks it to exit.
      if (::read(command[0], &order, 1) == 1) {
        // After reporting the drop the child blocks in a second read and stays alive, so a lock
        // that is free then was freed by the drop and not by the process ending.
        lock.reset();
        const char dropped = 'U';
        (void)::write(ready[1], &dropped, 1);
        (void)::read(command[0], &order, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(command[0]);
    // The parent has closed its copy of the report pipe's write end, so a child that dies before
    // reporting gives end of file here instead of a read that waits for ever.
    ready_ = ready[0];
    command_ = command[1];
  }

  ~LockHolder() {
    // The guard matters: kill with a pid of -1 would signal every process this one may signal.
    // reap() sets that value once the child is gone.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (ready_ >= 0) ::close(ready_);
    if (command_ >= 0) ::close(command_);
  }

  // The child's report: 'L' holding, 'E' could not lock, 'U' dropped.
  char report() {
    // Blocks until the child has written a byte or its end of the pipe is closed.
    char state = 0;
    return ::read(ready_, &state, 1) == 1 ? state : '?';
  }

  // Returns only once the lock has been let go: Drop waits for the child's 'U', the other two wait
  // until the child has ended. The caller can therefore try the lock at once without retrying.
  void release(Release how) {
    switch (how) {
      case Release::Drop: {
        const char order = 'd';
        (void)::write(command_, &order, 1);
        EXPECT_EQ(report(), 'U');
        return;
      }
      // Closing the command pipe is the order to exit. The exchange leaves -1 behind, so the
      // destructor does not close the same number again.
      case Release::Exit:
        ::close(std::exchange(command_, -1));
        EXPECT_TRUE(reap());
        return;
      case Release::Kill:
        ::kill(pid_, SIGKILL);
        EXPECT_TRUE(reap());
        return;
    }
  }

  // Only sends the signal and leaves `pid_` as it is, so it can be called from another thread; the
  // caller still has to call reap().
  void kill() { ::kill(pid_, SIGKILL); }

  bool reap() {
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    // Cleared after the wait because the system may give the number to another process, which the
    // destructor must not signal.
    pid_ = -1;
    return reaped;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int command_ = -1;
};

TEST_F(PlatformTest, FileLockExcludesAnotherProcessUntilItLetsGo) {
  const struct {
    const char* name;
    LockHolder::Release release;
  } cases[] = {
      {"holder drops the lock", LockHolder::Release::Drop},
      {"holder exits", LockHolder::Release::Exit},
      {"holder is killed", LockHolder::Release::Kill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same path, so a lock left over from the case before would make this
    // case's holder report 'E'.
    const fs::path path = root_ / "owner.lock";
    LockHolder holder(path);
    // Waiting for the report makes sure that the child holds the lock before this process tries
    // it.
    ASSERT_EQ(holder.report(), 'L');

    auto refused = FileLock::acquire(path, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().would_block()) << refused.error().message();
    EXPECT_EQ(refused.error().message(), std::strerror(EWOULDBLOCK));

    holder.release(c.release);
    auto taken = FileLock::acquire(path, false);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
  }
}

TEST_F(PlatformTest, WaitingFileLockReturnsWhenAnotherProcessDies) {
  const fs::path path = root_ / "owner.lock";
  LockHolder holder(path);
  ASSERT_EQ(holder.report(), 'L');

  std::atomic<bool> killed{false};
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the signal is sent: if the wait below ended because the holder died, the flag is
    // already true. Finding it false means that the lock was granted while the holder was still
    // alive.
    killed = true;
    holder.kill();
  });
  auto taken = FileLock::acquire(path, true);
  const bool waited_for_the_kill = killed.load();
  // Joined before any assertion, since a failing ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  killer.join();
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_TRUE(waited_for_the_kill);
  // The killer thread only sent the signal, so the child is still waiting to be reaped.
  EXPECT_TRUE(holder.reap());
}

// The POSIX table, except that a lock call first unlinks the file it was asked to lock: a holder
// that removed the file (and its directory) after this opener's open and before its lock.
class UnlinkBeforeLock final : public FileOperations {
 public:
  // `victim` is the path whose name disappears just before a lock is taken.
  explicit UnlinkBeforeLock(fs::path victim) : victim_(std::move(victim)) {}

  IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    return inner_.open(path, flags, mode);
  }
  IoStatus close(int fd) override { return inner_.close(fd); }
  IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) override {
    return inner_.read_at(fd, buffer, offset);
  }
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    return inner_.write(fd, bytes);
  }
  IoResult<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes,
                                 std::uint64_t offset) override {
    return inner_.write_at(fd, bytes, offset);
  }
  IoResult<std::size_t> write_pieces_at(int fd, std::span<const std::span<const std::uint8_t>> pieces,
                                        std::uint64_t offset) override {
    return inner_.write_pieces_at(fd, pieces, offset);
  }
  IoStatus sync(int fd, SyncKind kind) override { return inner_.sync(fd, kind); }
  IoStatus start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
    return inner_.start_writeback(fd, offset, length);
  }
  IoStatus truncate(int fd, std::uint64_t length) override { return inner_.truncate(fd, length); }
  IoResult<struct stat> status(int fd) override { return inner_.status(fd); }
  IoStatus lock(int fd, int operation) override {
    // Unlocking is left out, so that releasing a lock does not delete a file which has since been
    // made under the same name. The result is ignored because the file may be gone already.
    if (operation != LOCK_UN) (void)inner_.remove(victim_);
    return inner_.lock(fd, operation);
  }
  IoStatus set_mode(int fd, mode_t mode) override { return inner_.set_mode(fd, mode); }
  IoStatus set_owner(int fd, uid_t owner, gid_t group) override {
    return inner_.set_owner(fd, owner, group);
  }
  IoStatus make_directory(const fs::path& path, mode_t mode) override {
    return inner_.make_directory(path, mode);
  }
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    return inner_.rename(from, to);
  }
  IoStatus remove(const fs::path& path) override { return inner_.remove(path); }

 private:
  // The calls go on to the real table, so the lock is really won, but on a file that no longer has
  // a name.
  FileOperations& inner_ = posix_file_operations();
  fs::path victim_;
};

TEST_F(PlatformTest, ALockWonOnAnUnlinkedFileIsRefused) {
  const fs::path path = root_ / "owner.lock";
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    UnlinkBeforeLock operations(path);
    // A lock on an unlinked file protects nothing: the next opener creates a new file under the
    // name and locks that one. The refusal looks like a busy lock, so a caller handles both in the
    // same way.
    auto stale = FileLock::acquire(path, wait, operations);
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(stale.error().would_block()) << stale.error().message();
    // Nothing stays locked: the name, made afresh, locks at once.
    auto fresh = FileLock::acquire(path, false);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  }
}

TEST_F(PlatformTest, FileLocksInOneProcessExcludeEachOther) {
  const fs::path path = root_ / "cell.lock";
  // Held in an optional so that the test can end the lock at a chosen moment with reset().
  std::optional<FileLock> first;
  {
    auto acquired = FileLock::acquire(path, false);
    ASSERT_TRUE(acquired.has_value());
    first.emplace(std::move(*acquired));
  }
  // A second acquire in the same process has to be refused just as one from another process would
  // be.
  auto second = FileLock::acquire(path, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().would_block());

  std::atomic<bool> released{false};
  std::atomic<bool> acquired_after_release{false};
  std::thread waiter([&] {
    auto waited = FileLock::acquire(path, true);
    acquired_after_release = waited.has_value() && released.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Set before the lock is dropped, so a waiter that got the lock because of the drop must see it
  // as true.
  released = true;
  first.reset();
  waiter.join();
  EXPECT_TRUE(acquired_after_release);

  // Moving a lock keeps it held; only the last owner releases it.
  std::optional<FileLock> moved;
  {
    auto source = FileLock::acquire(path, false);
    ASSERT_TRUE(source.has_value());
    // Two moves leave two emptied locks, `middle` and `*source`, whose destructors run at the
    // closing brace. If either still unlocked, the acquire after the block would succeed.
    FileLock middle = std::move(*source);
    moved.emplace(std::move(middle));
  }  // the moved-from locks end here
  EXPECT_FALSE(FileLock::acquire(path, false).has_value());
  moved.reset();
  EXPECT_TRUE(FileLock::acquire(path, false).has_value());
}

TEST_F(PlatformTest, FileLockCreatesAMissingFileWithoutTruncatingAnExistingOne) {
  const fs::path fresh = root_ / "fresh.lock";
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so a file created in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto lock = FileLock::acquire(fresh, false);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
  }
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // With a umask of 022, for example, the lock file ends up as 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  const fs::path existing = root_ / "existing.lock";
  write_file(existing, "keep");
  {
    auto lock = FileLock::acquire(existing, false);
    ASSERT_TRUE(lock.has_value());
  }
  // Opening a file to lock it must not empty it.
  EXPECT_EQ(read_all(existing), "keep");

  // Only the lock file itself is created on demand; a missing parent directory is reported with
  // the system's own error.
  auto missing_parent = FileLock::acquire(root_ / "no-such-dir" / "x.lock", false);
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().code(), ENOENT);
  EXPECT_EQ(missing_parent.error().message(), std::strerror(ENOENT));
}

TEST_F(PlatformTest, FileLockRefusesAnAnchorThatIsNotARegularFile) {
  const fs::path directory = root_ / "dir.lock";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  const fs::path fifo = root_ / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const fs::path& anchor : {directory, fifo, fs::path("/dev/null")}) {
    SCOPED_TRACE(anchor.filename().string());
    const int free_before = next_free_descriptor();
    // No fault is injected here; the table serves to record the paths and flags of the opens.
    testing::FaultInjectingFileOperations operations;
    auto refused = FileLock::acquire(anchor, false, operations);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "lock anchor is not a regular file");
    EXPECT_EQ(refused.error().code(), EINVAL);
    // The type is checked on a descriptor that is already open, so the refusal has to close it.
    EXPECT_EQ(next_free_descriptor(), free_before) << "a descriptor was left open";
    // Linux opens a FIFO for reading and writing at once, but other systems, and devices, may
    // wait in the open itself, before the type can be checked.
    ASSERT_EQ(operations.opens().size(), 1u);
    EXPECT_NE(operations.opens()[0].second & O_NONBLOCK, 0) << "the open may wait";
  }
}

// A lock path is taken as it is: a link planted there could otherwise make the storage create or
// lock a file elsewhere.
TEST_F(PlatformTest, FileLockNeverFollowsASymbolicLink) {
  const fs::path target = root_ / "elsewhere.lock";
  const fs::path existing = root_ / "existing.bin";
  write_file(existing, "keep");
  struct Case {
    const char* name;
    fs::path points_to;
  };
  const Case cases[] = {
      {"dangling link", target},
      {"link to a regular file", existing},
      {"link to a device", "/dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = root_ / "owner.lock";
    // Removes the link and not what it points to. In the first round there is nothing to remove,
    // which is not an error.
    fs::remove(link);
    fs::create_symlink(c.points_to, link);
    const int free_before = next_free_descriptor();
    auto refused = FileLock::acquire(link, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "lock anchor is not a regular file");
    EXPECT_EQ(next_free_descriptor(), free_before) << "a descriptor was left open";
  }
  // A plain open with O_CREAT follows a dangling link and creates the file it names.
  EXPECT_FALSE(fs::exists(target)) << "the lock created the target of a dangling link";
  EXPECT_EQ(read_all(existing), "keep");
  // The file the link pointed at was never locked.
  EXPECT_TRUE(FileLock::acquire(existing, false).has_value());
}

// A program the host starts never inherits the library's descriptors: when the host process
// dies while such a program lives on, the lock dies with the host.
TEST_F(PlatformTest, ChildProgramsDoNotInheritLocksOrFiles) {
  const fs::path path = root_ / "owner.lock";
  {
    auto file = open_file(OpenOptions{.read = true, .write = true, .create = true}, path);
    ASSERT_TRUE(file.has_value());
    // The flag belongs to the descriptor, so it has to be present on each one the library opens.
    EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }

  // The "host": takes the lock, starts a long-running program, and dies without unlocking.
  int report[2];
  // Carries the pid of the long-running program from the host up to this test, which has to kill
  // it in the end.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(report[0]);
    // The fork below copies this descriptor, and a lock tied to the open file lasts until the last
    // copy is closed. The host leaves through _exit without unlocking, so the lock is freed only
    // if the program's copy is closed by the exec.
    auto lock = FileLock::acquire(path, false);
    auto file = open_file(OpenOptions{.read = true}, path);
    if (!lock || !file) ::_exit(1);
    int exec_report[2];
    if (::pipe2(exec_report, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_report[1]);
    char ignored = 0;
    // End of file: the exec went through and closed the report pipe.
    if (program < 0 || ::read(exec_report[0], &ignored, 1) != 0) ::_exit(2);
    (void)::write(report[1], &program, sizeof program);
    ::_exit(0);
  }
  ASSERT_GT(host, 0);
  ::close(report[1]);
  pid_t program = -1;
  // Blocks until the host has written the pid or has ended. In the second case the read comes back
  // short, and the size check below stops the test before the pid is used.
  const ssize_t got = ::read(report[0], &program, sizeof program);
  ::close(report[0]);
  int host_status = 0;
  ASSERT_EQ(::waitpid(host, &host_status, 0), host);
  ASSERT_TRUE(WIFEXITED(host_status) && WEXITSTATUS(host_status) == 0) << host_status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof program));
  // Ends the program when the test returns, including by a failed assertion. It is the host's
  // child and not this process's, so it cannot be waited for here.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() { ::kill(pid, SIGKILL); }
  } stop_program{program};

  // exec closes inherited descriptors together with the report pipe, so allow it a moment.
  bool reacquired = false;
  // At most 200 tries 10 ms apart, about two seconds. The program sleeps for 30, so a success
  // cannot come from the program having ended by itself.
  for (int attempt = 0; attempt < 200 && !reacquired; ++attempt) {
    reacquired = FileLock::acquire(path, false).has_value();
    if (!reacquired) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reacquired) << "the program started by the host kept its lock";
}

TEST_F(PlatformTest, HelpersNeverHandOutAStandardDescriptor) {
  const fs::path file_path = root_ / "data.bin";
  const fs::path lock_path = root_ / "data.lock";
  write_file(file_path, "x");
  struct Case {
    const char* name;
    // The standard descriptors that the child closes before it calls the helper. Since open takes
    // the lowest free number, a plain open would then land on one of them, and later output could
    // end up in the file.
    std::vector<int> closed;
    // Runs a helper in the child; returns the descriptor it holds, or -1 when it holds none.
    std::function<int()> helper;
  };
  const Case cases[] = {
      {"open_file with stdout closed", {1},
       [&] {
         auto file = open_file(OpenOptions{.read = true}, file_path);
         // Releasing hands the descriptor out of the file object, so it is still open when its
         // number is checked. -2 means that the helper failed.
         return file ? file->release() : -2;
       }},
      {"open_file with every standard descriptor closed", {0, 1, 2},
       [&] {
         auto file = open_file(OpenOptions{.read = true, .write = true}, file_path);
         return file ? file->release() : -2;
       }},
      {"FileLock with stdin closed", {0},
       // A lock that had landed on descriptor 0 would leave it closed once released.
       [&] { return FileLock::acquire(lock_path, false).has_value() ? -1 : -2; }},
      {"sync_directory with stderr closed", {2},
       [&] { return sync_directory(root_).has_value() ? -1 : -2; }},
      {"sync_directory_chain with stdout and stderr closed", {1, 2},
       [&] {
         sync_directory_chain(root_);
         return -1;
       }},
  };
  struct stat null_info {};
  ASSERT_EQ(::stat("/dev/null", &null_info), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit codes: 0 fine, 1 the helper failed, 2 the helper's descriptor is standard,
    // 10 + n descriptor n is not /dev/null afterwards.
    const int code = run_in_child([&] {
      for (int fd : c.closed) ::close(fd);
      const int held = c.helper();
      if (held == -2) return 1;
      if (held >= 0 && held <= 2) return 2;
      for (int fd : c.closed) {
        struct stat info {};
        // Comparing the device number tells /dev/null from any other character device, such as a
        // terminal. A closed descriptor 1 that stayed closed gives exit code 11.
        if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode) || info.st_rdev != null_info.st_rdev) {
          return 10 + fd;
        }
      }
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST_F(PlatformTest, OpenFileFollowsItsOptions) {
  struct Case {
    const char* name;
    // nullopt means that there is no file before the open.
    std::optional<std::string> existing;
    OpenOptions options;
    std::string written;
    int error;  // 0: the open and the write succeed
    std::string final_content;
    // The error's text when it is not the system's text for `error`.
    const char* message = nullptr;
  };
  static constexpr const char* kWriteRequired =
      "a file opened without write access cannot be created or truncated";
  // Without truncation a write replaces only the bytes it covers: "NEW" over "old content" leaves
  // "NEW content". The refused cases also check that the file is unchanged or still missing.
  const Case cases[] = {
      {"create a missing file", std::nullopt, {.write = true, .create = true}, "new", 0, "new"},
      {"create-new a missing file", std::nullopt, {.write = true, .create_new = true}, "new", 0,
       "new"},
      {"create-new refuses an existing file", "old", {.write = true, .create_new = true}, "new",
       EEXIST, "old"},
      {"missing file without create", std::nullopt, {.read = true, .write = true}, "new", ENOENT,
       "<missing>"},
      {"write over the start", "old content", {.write = true}, "NEW", 0, "NEW content"},
      {"truncate", "old content", {.write = true, .truncate = true}, "new", 0, "new"},
      {"append", "old", {.append = true}, "+new", 0, "old+new"},
      {"read-only refuses writes", "old", {.read = true}, "new", EBADF, "old"},
      // A "read-only" open must never empty or create a file.
      {"truncate without write is refused", "old content", {.read = true, .truncate = true}, "new",
       EINVAL, "old content", kWriteRequired},
      {"create without write is refused", std::nullopt, {.read = true, .create = true}, "new",
       EINVAL, "<missing>", kWriteRequired},
      {"create-new without write is refused", std::nullopt, {.create_new = true}, "new", EINVAL,
       "<missing>", kWriteRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / "file.bin";
    fs::remove(path);
    if (c.existing) write_file(path, *c.existing);
    auto file = open_file(c.options, path);
    // A failed open and a failed write end up in one outcome, so the table need not say which step
    // fails: creating over an existing file fails in the open with EEXIST, writing to a read-only
    // file fails in the write with EBADF.
    IoStatus outcome = file ? file->write_all(bytes_of(c.written)) : IoStatus(std::unexpected(file.error()));
    // Each step runs only when the ones before it succeeded, so `outcome` keeps the first error.
    if (outcome) outcome = file->sync_data();
    if (outcome) outcome = file->sync_all();
    if (outcome) outcome = file->close();
    if (c.error == 0) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code(), c.error);
      EXPECT_EQ(outcome.error().message(), c.message ? c.message : std::strerror(c.error));
    }
    EXPECT_EQ(read_all(path), c.final_content);
  }
}

TEST_F(PlatformTest, CreatedFilesTakeTheRequestedPermissions) {
  const fs::path path = root_ / "private.bin";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto file = open_file(OpenOptions{.write = true, .create_new = true, .mode = 0600}, path);
  ASSERT_TRUE(file.has_value());
  struct stat info {};
  ASSERT_EQ(::fstat(file->fd(), &info), 0);
  // The requested mode is still narrowed by the umask; a common one such as 022 takes nothing from
  // 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);
}

TEST_F(PlatformTest, SyncDirectoryReportsTheSystemError) {
  ASSERT_TRUE(sync_directory(root_).has_value());
  const int free_before = next_free_descriptor();
  auto missing = sync_directory(root_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().message(), std::strerror(ENOENT));
  // A failed open must not leave a descriptor behind either.
  EXPECT_EQ(next_free_descriptor(), free_before);
}

// A path from the host may name a FIFO: opening one for reading would wait for a writer for ever.
TEST_F(PlatformTest, DirectorySyncsRefuseWhatIsNotADirectoryWithoutBlocking) {
  const fs::path fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path file = root_ / "data.bin";
  write_file(file, "x");
  for (const fs::path& path : {fifo, file}) {
    SCOPED_TRACE(path.filename().string());
    // Run in a child with a deadline, so a helper that blocks on the FIFO fails this check instead
    // of hanging the whole test run.
    const int single = run_in_child_with_deadline(
        [&] {
          auto synced = sync_directory(path);
          return !synced && synced.error().code() == ENOTDIR ? 0 : 1;
        },
        std::chrono::seconds(3));
    EXPECT_EQ(single, 0) << (single == -1 ? "sync_directory blocked" : "not refused as ENOTDIR");
    // The chain returns no status, so this can only show that it comes back. The path below the
    // FIFO makes it meet the FIFO while climbing to the parent.
    const int chain = run_in_child_with_deadline(
        [&] {
          sync_directory_chain(path);
          sync_directory_chain(path / "below");
          return 0;
        },
        std::chrono::seconds(3));
    EXPECT_EQ(chain, 0) << (chain == -1 ? "sync_directory_chain blocked" : "child failed");
  }
}

using testing::FaultInjectingFileOperations;
using Call = FaultInjectingFileOperations::Call;
using SyncRecord = FaultInjectingFileOperations::SyncRecord;

// `path` and each ancestor up to the root, as a full flush of each.
std::vector<SyncRecord> full_syncs_up_from(fs::path path) {
  std::vector<SyncRecord> expected;
  for (;;) {
    expected.push_back({path, SyncKind::All});
    // The root is its own parent, which ends the climb. For /tmp/x the list is /tmp/x, /tmp, /.
    if (path.parent_path() == path) return expected;
    path = path.parent_path();
  }
}

// A directory sync that skipped or lost its flush would leave a rename or a new file undurable
// while the caller went on as if it were.
TEST_F(PlatformTest, DirectorySyncsFlushEachDirectoryTheyOpen) {
  const fs::path existing = root_ / "a" / "b";
  fs::create_directories(existing);
  {
    FaultInjectingFileOperations operations;
    ASSERT_TRUE(sync_directory(existing, operations).has_value());
    // Comparing the whole record shows that the directory is flushed exactly once and with the
    // full kind of sync.
    EXPECT_EQ(operations.syncs(), (std::vector<SyncRecord>{{existing, SyncKind::All}}));
    EXPECT_EQ(operations.count(Call::Close), 1u);
  }
  struct Case {
    const char* name;
    fs::path path;
  };
  const Case cases[] = {
      {"existing directory", existing},
      {"missing last components", existing / "c" / "d"},
      {"a regular file below an existing directory", existing / "file.bin"},
  };
  write_file(existing / "file.bin", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileOperations operations;
    sync_directory_chain(c.path, operations);
    // The cases share one expected list: components that are missing or are not directories are
    // passed over, and flushing starts at the deepest existing directory.
    EXPECT_EQ(operations.syncs(), full_syncs_up_from(existing));
    EXPECT_EQ(operations.count(Call::Close), operations.syncs().size()) << "a descriptor leaked";
  }
}

TEST_F(PlatformTest, DirectorySyncsReportOrSkipAFailedFlush) {
  const fs::path existing = root_ / "a" / "b";
  fs::create_directories(existing);
  for (int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error);
    FaultInjectingFileOperations operations;
    operations.inject({.call = Call::Sync, .error = error});
    auto synced = sync_directory(existing, operations);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().code(), error);
    // The descriptor is closed even when the flush fails.
    EXPECT_EQ(operations.count(Call::Close), 1u);
  }
  {
    // The chain goes on past a failed flush, or a directory it cannot open, to the root.
    FaultInjectingFileOperations operations;
    // The record keeps the failed flush of a/b, since the attempt was made, while a directory that
    // could not be opened has no entry. The expected list therefore loses only its second element.
    operations.inject({.call = Call::Sync, .path_end = "/a/b"});
    operations.inject({.call = Call::Open, .path_end = "/a"});
    sync_directory_chain(existing, operations);
    std::vector<SyncRecord> expected = full_syncs_up_from(existing);
    expected.erase(expected.begin() + 1);  // root_/a could not be opened
    EXPECT_EQ(operations.syncs(), expected);
    // Shows that both faults were really met, so the chain did go on past them.
    EXPECT_EQ(operations.faults_fired(), 2u);
  }
}

TEST_F(PlatformTest, SyncDirectoryChainIsBestEffort) {
  const fs::path existing = root_ / "a" / "b";
  fs::create_directories(existing);
  const int free_before = next_free_descriptor();
  // Covers a trailing slash, missing components, an empty path, a relative path that does not
  // exist and the root itself. None of them may throw, create anything or leak a descriptor.
  for (const fs::path& path : {existing, existing / "", existing / "c" / "d", fs::path(),
                               fs::path("quillmere-no-such-relative-dir/x"), fs::path("/")}) {
    SCOPED_TRACE(path.string());
    sync_directory_chain(path);
  }
  EXPECT_FALSE(fs::exists(existing / "c"));
  EXPECT_FALSE(fs::exists("quillmere-no-such-relative-dir"));
  EXPECT_EQ(next_free_descriptor(), free_before);
}

// ---- Calls relative to an open directory -------------------------------------------------------

TEST_F(PlatformTest, CallsRelativeToADirectoryNeverFollowALinkPlantedInIt) {
  const fs::path inside = root_ / "inside";
  const fs::path outside = root_ / "outside";
  fs::create_directories(inside / "sub");
  fs::create_directories(outside);
  write_file(outside / "secret", "outside");
  write_file(inside / "plain", "plain");
  // The three links cover a file, a directory and a target that does not exist; following any of
  // them would reach into `outside`.
  fs::create_symlink(outside / "secret", inside / "file-link");
  fs::create_symlink(outside, inside / "directory-link");
  fs::create_symlink(outside / "absent", inside / "dangling");

  auto directory = open_directory(inside, true);
  ASSERT_TRUE(directory) << directory.error().message();

  OpenOptions reading;
  reading.read = true;
  reading.no_follow = true;
  // ELOOP is what the system reports when an open that must not follow links meets one as the last
  // component.
  EXPECT_EQ(open_file_at(reading, *directory, "file-link").error().code(), ELOOP);
  auto plain = open_file_at(reading, *directory, "plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(S_ISREG(plain->status()->st_mode));
  EXPECT_FALSE(open_directory_at(*directory, "directory-link", true));
  EXPECT_TRUE(open_directory_at(*directory, "sub", true));
  EXPECT_EQ(open_directory_at(*directory, "plain", true).error().code(), ENOTDIR);

  // The dangling link matters as much as the other: a lock that followed it would create `absent`
  // outside the directory.
  for (const char* link : {"file-link", "dangling"}) {
    SCOPED_TRACE(link);
    auto lock = FileLock::acquire_at(*directory, link, false);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), kLockAnchorNotRegular);
  }
  EXPECT_TRUE(FileLock::acquire_at(*directory, "fresh.lock", false));
  EXPECT_TRUE(fs::is_regular_file(inside / "fresh.lock"));

  auto listed = posix_file_operations().read_directory(directory->fd());
  ASSERT_TRUE(listed);
  // The system lists entries in no fixed order, so they are sorted by name before the comparison.
  std::vector<DirectoryEntry> sorted = *listed;
  std::ranges::sort(sorted, {}, &DirectoryEntry::name);
  // Links are listed as links and not as what they point to, and "." and ".." are left out.
  EXPECT_EQ(sorted, (std::vector<DirectoryEntry>{{"dangling", EntryType::SymbolicLink},
                                                 {"directory-link", EntryType::SymbolicLink},
                                                 {"file-link", EntryType::SymbolicLink},
                                                 {"fresh.lock", EntryType::Regular},
                                                 {"plain", EntryType::Regular},
                                                 {"sub", EntryType::Directory}}));
  EXPECT_TRUE(S_ISLNK(posix_file_operations().status_at(directory->fd(), "file-link")->st_mode));

  // Renaming onto a link replaces the link, and removing a link removes only the link.
  ASSERT_TRUE(posix_file_operations().rename_at(directory->fd(), "plain", directory->fd(),
                                                "file-link"));
  // The name now holds the moved file itself. Had the rename followed the link, `secret` would
  // have been replaced, which the check of its content below would show.
  EXPECT_EQ(read_all(inside / "file-link"), "plain");
  ASSERT_TRUE(posix_file_operations().remove_at(directory->fd(), "dangling"));
  ASSERT_TRUE(posix_file_operations().remove_at(directory->fd(), "directory-link"));
  EXPECT_EQ(read_all(outside / "secret"), "outside");
  EXPECT_TRUE(fs::is_directory(outside));
  // symlink_status does not follow links, so this also rules out a link left under that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "absent")));

  ASSERT_TRUE(posix_file_operations().make_directory_at(directory->fd(), "made", 0777));
  // Making a directory that is already there is reported as an error and not taken as success.
  EXPECT_EQ(posix_file_operations().make_directory_at(directory->fd(), "made", 0777).error().code(),
            EEXIST);
}

TEST_F(PlatformTest, ADirectoryListedTwiceAtOnceGivesBothCallersEveryEntry) {
  for (int i = 0; i < 50; ++i) write_file(root_ / ("file-" + std::to_string(i)), "");
  auto directory = open_directory(root_, false);
  ASSERT_TRUE(directory);
  // Each thread writes only its own element, so the vector needs no lock.
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> listers;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    listers.emplace_back([&, t] {
      // The threads share one descriptor, and the read position belongs to the open directory
      // behind it. Callers that moved one common position would split the 50 entries between them
      // instead of each getting them all.
      auto listed = posix_file_operations().read_directory(directory->fd());
      // A failed listing counts as 0, so it shows up in the comparison below.
      counts[t] = listed ? listed->size() : 0;
    });
  }
  for (std::thread& lister : listers) lister.join();
  EXPECT_EQ(counts, std::vector<std::size_t>(4, 50));
}

}  // namespace
}  // namespace quillmere::platform::platform_test
