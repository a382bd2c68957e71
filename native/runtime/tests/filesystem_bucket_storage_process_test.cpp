// The directory bucket shared by real processes: two writers racing on the head cell and on
// shared keys, and a writer killed at random moments in the middle of its writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bucket_fixtures.hpp"
#include "wire.hpp"

namespace quillmere::filesystem_bucket_storage_process_test {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::bytes;
using testing::key;
using testing::open_bucket;
using testing::outcome;
using testing::TempDirectory;
using testing::text;

bool write_byte(int fd, char value) { return ::write(fd, &value, 1) == 1; }

char read_byte(int fd) {
  char value = 0;
  return ::read(fd, &value, 1) == 1 ? value : '\0';
}

// A forked child that talks to the test over two pipes; killed if still running at the end.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::_exit(body(to_child[0], from_child[1]));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = to_child[1];
    reports_ = from_child[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    if (commands_ >= 0) ::close(commands_);
    if (reports_ >= 0) ::close(reports_);
  }

  bool started() const { return pid_ > 0; }
  int commands() const { return commands_; }
  int reports() const { return reports_; }

  // The exit code, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int reports_ = -1;
};

// ---- Two writers racing -------------------------------------------------------------------------

// A head value names the round and writer that wrote it and, by digest, the value it replaced.
std::string head_value(int writer, int round, const std::optional<Bytes>& replaced) {
  return "writer=" + std::to_string(writer) + " round=" + std::to_string(round) +
         " replaces=" + (replaced ? wire::sha256_hex(*replaced) : std::string("none"));
}

BucketKey link_key(const std::string& value) { return key("links/" + wire::sha256_hex(value)); }

// Round results a writer reports, one byte each.
constexpr char kWon = 1;
constexpr char kConflict = 2;
constexpr char kFailed = 4;

int race_writer(const fs::path& root, int writer, int commands, int reports) {
  auto opened = FilesystemBucketStorage::open(root);
  if (!opened) return 2;
  FilesystemBucketStorage& bucket = **opened;
  for (int round = 0;; ++round) {
    // Phase one: read the head and publish the link to the value that would replace it.
    if (read_byte(commands) != 'r') return 0;
    std::optional<Bytes> current;
    if (auto head = bucket.head_get()) {
      current = std::move(*head);
    } else if (head.error().kind() != ErrorKind::Missing) {
      return 3;
    }
    const std::string next = head_value(writer, round, current);
    if (!bucket.put(link_key(next), bytes(next))) return 4;
    if (!write_byte(reports, 'R')) return 5;
    // Phase two: both writers swap against the same head and put the same keys at once.
    if (read_byte(commands) != 's') return 0;
    char result = 0;
    const std::string suffix = "round-" + std::to_string(round);
    if (!bucket.put(key("common/" + suffix), bytes("common " + suffix))) result |= kFailed;
    auto own = bucket.put(key("own/" + suffix), bytes("writer " + std::to_string(writer)));
    if (!own) result |= own.error().kind() == ErrorKind::Conflict ? kConflict : kFailed;
    auto swapped = current ? bucket.head_swap(std::span<const std::uint8_t>(*current), bytes(next))
                           : bucket.head_swap(std::nullopt, bytes(next));
    if (!swapped) {
      result |= kFailed;
    } else if (*swapped) {
      result |= kWon;
    }
    if (!write_byte(reports, result)) return 6;
  }
}

TEST(FilesystemBucketProcessTest, TwoProcessesRacingOnTheHeadGetExactlyOneWinPerRound) {
  TempDirectory directory;
  const fs::path root = directory.path() / "bucket";
  open_bucket(root);
  constexpr int kRounds = 24;
  Child first([&](int commands, int reports) { return race_writer(root, 0, commands, reports); });
  Child second([&](int commands, int reports) { return race_writer(root, 1, commands, reports); });
  ASSERT_TRUE(first.started() && second.started());
  Child* writers[] = {&first, &second};

  std::vector<std::string> wins;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (Child* writer : writers) ASSERT_TRUE(write_byte(writer->commands(), 'r'));
    for (Child* writer : writers) ASSERT_EQ(read_byte(writer->reports()), 'R');
    for (Child* writer : writers) ASSERT_TRUE(write_byte(writer->commands(), 's'));
    int winners = 0;
    int conflicts = 0;
    for (int w = 0; w < 2; ++w) {
      const char result = read_byte(writers[w]->reports());
      ASSERT_EQ(result & kFailed, 0);
      if (result & kWon) {
        ++winners;
        wins.push_back("writer=" + std::to_string(w) + " round=" + std::to_string(round));
      }
      if (result & kConflict) ++conflicts;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(conflicts, 1);
  }
  // Each writer holds a copy of the other's pipes, so it is told to stop rather than sent EOF.
  for (Child* writer : writers) {
    ASSERT_TRUE(write_byte(writer->commands(), 'q'));
    EXPECT_EQ(writer->wait(), 0);
  }

  // The chain from the final head holds every reported win, in order, and nothing else.
  auto bucket = open_bucket(root);
  std::vector<std::string> chain;
  std::optional<Bytes> value = bucket->head_get().value();
  while (value) {
    const std::string current = text(*value);
    chain.insert(chain.begin(), current.substr(0, current.find(" replaces=")));
    const std::string replaced = current.substr(current.find(" replaces=") + 10);
    if (replaced == "none") break;
    auto previous = bucket->get(key("links/" + replaced));
    ASSERT_TRUE(previous) << outcome(previous);
    ASSERT_EQ(wire::sha256_hex(*previous), replaced);
    value = std::move(*previous);
  }
  EXPECT_EQ(chain, wins);
  for (int round = 0; round < kRounds; ++round) {
    const std::string suffix = "round-" + std::to_string(round);
    EXPECT_EQ(text(bucket->get(key("common/" + suffix)).value()), "common " + suffix);
    const std::string own = text(bucket->get(key("own/" + suffix)).value());
    EXPECT_TRUE(own == "writer 0" || own == "writer 1") << own;
  }
  EXPECT_EQ(fs::is_empty(root / "staging"), true);
}

// ---- A writer killed mid-write ------------------------------------------------------------------

// The bytes stored under data key `n`: derived from the key alone, and large enough that a kill
// often lands inside a write.
Bytes data_bytes(std::uint64_t n) {
  const std::string seed = "data/" + std::to_string(n) + ";";
  std::string content;
  const std::size_t size = 1000 + (n * 7919) % 60000;
  while (content.size() < size) content += seed;
  content.resize(size);
  return bytes(content);
}

std::optional<std::uint64_t> head_number(const Result<Bytes>& head) {
  if (!head) return std::nullopt;
  return std::stoull(text(*head).substr(1));
}

// Puts the next data object, swaps the head to name it, reports the number once the swap has
// returned; for ever, until killed.
int crash_writer(const fs::path& root, int acknowledgements) {
  auto opened = FilesystemBucketStorage::open(root);
  if (!opened) return 2;
  FilesystemBucketStorage& bucket = **opened;
  auto head = bucket.head_get();
  if (!head && head.error().kind() != ErrorKind::Missing) return 3;
  std::optional<Bytes> current = head ? std::optional<Bytes>(*head) : std::nullopt;
  std::uint64_t n = head_number(head).value_or(0);
  for (;;) {
    ++n;
    if (!bucket.put(key("data/" + std::to_string(n)), data_bytes(n))) return 4;
    const Bytes next = bytes("v" + std::to_string(n));
    auto swapped = current ? bucket.head_swap(std::span<const std::uint8_t>(*current), next)
                           : bucket.head_swap(std::nullopt, next);
    if (!swapped || !*swapped) return 5;
    current = next;
    if (::write(acknowledgements, &n, sizeof n) != sizeof n) return 6;
  }
}

TEST(FilesystemBucketProcessTest, AWriterKilledAtRandomMomentsLosesNothingItAcknowledged) {
  TempDirectory directory;
  const fs::path root = directory.path() / "bucket";
  open_bucket(root);
  std::mt19937 random(7);
  std::uint64_t acknowledged = 0;
  // Each writer continues from the head it finds: the acknowledged value or the one in flight.
  std::uint64_t next = 1;
  for (int kill = 0; kill < 16; ++kill) {
    SCOPED_TRACE(kill);
    Child writer([&](int, int reports) { return crash_writer(root, reports); });
    ASSERT_TRUE(writer.started());
    // The writer is killed after its first acknowledgement, however slow the machine, at a
    // random moment of the writes that follow.
    std::uint64_t n = 0;
    ASSERT_EQ(::read(writer.reports(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ASSERT_EQ(n, next++);
    acknowledged = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    writer.kill();
    while (::read(writer.reports(), &n, sizeof n) == sizeof n) {
      ASSERT_EQ(n, next++);
      acknowledged = n;
    }

    auto bucket = open_bucket(root);
    EXPECT_TRUE(fs::is_empty(root / "staging"));
    const std::uint64_t head = head_number(bucket->head_get()).value_or(0);
    // The last acknowledged value, or the one whose swap landed as the writer died.
    EXPECT_TRUE(head == acknowledged || head == acknowledged + 1)
        << "head " << head << ", acknowledged " << acknowledged;
    auto stored = bucket->list(BucketPrefix::parse("data/").value());
    ASSERT_TRUE(stored) << outcome(stored);
    for (const BucketKey& data : *stored) {
      const std::uint64_t number = std::stoull(data.text().substr(5));
      EXPECT_EQ(bucket->get(data).value(), data_bytes(number)) << data.text();
    }
    // Every value the head ever named was put before the swap.
    EXPECT_GE(stored->size(), head);
    // The head found is where the next writer starts: a value in flight that landed counts as
    // acknowledged from here on.
    acknowledged = head;
    next = head + 1;
  }
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace quillmere::filesystem_bucket_storage_process_test
