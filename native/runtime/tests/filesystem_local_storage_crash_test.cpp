// Crash safety with real processes: a child commits groups in a loop (with a threshold small
// enough that compactions keep happening) and reports each one over a pipe once its commit
// returned; the parent kills it with SIGKILL at a random moment, reopens the root, and checks
// that every reported group is there and nothing else but possibly the one in flight.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "fault_injecting_file_operations.hpp"
#include "forked_child.hpp"
#include "local_storage_fixtures.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::filesystem_local_storage_crash_test {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

constexpr std::uint64_t kThreshold = 8192;
constexpr int kRounds = 40;

std::string encode_number(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xff);
  return out;
}

std::string value_of(std::uint64_t i) {
  return std::string(static_cast<std::size_t>(i * 397 % 4000 + 1), static_cast<char>('a' + i % 26));
}

std::string key_of(std::uint64_t i) { return "k/" + std::to_string(i); }

// Every fifth group also replaces a value: alternately one whose record is still written whole,
// its fingerprint hashed beside the flush, and one large enough that its record is written in
// chunks before its checksum is known, and its header last.
constexpr std::uint64_t kLargeEvery = 5;

std::size_t large_bytes_of(std::uint64_t i) {
  return (i / kLargeEvery) % 2 == 0 ? (1 << 20) + 1000 : (4 << 20) + 1000;
}

std::string large_value_of(std::uint64_t i) {
  return std::string(large_bytes_of(i), static_cast<char>('A' + i % 26));
}

// Group i: a new value, its number added to the log, and the value of group i - 3 removed, so
// the file keeps filling with dead bytes and compacts.
std::vector<LocalOperation> operations_of(std::uint64_t i) {
  std::vector<LocalOperation> operations{put(key_of(i), value_of(i)),
                                         append("log", encode_number(i))};
  if (i >= 3) operations.push_back(erase(key_of(i - 3)));
  if (i % kLargeEvery == kLargeEvery - 1) operations.push_back(put("large", large_value_of(i)));
  return operations;
}

GroupId group_of(std::uint64_t i) { return group("group-" + std::to_string(i)); }

// What a child reports after each commit returned true.
struct Report {
  std::uint64_t group;
  std::uint64_t compactions;
};

// The child's life: open, check that the last group is answered by its receipt, then commit
// until killed. Exit codes tell the parent what went wrong before the kill.
[[noreturn]] void run_child(const fs::path& root, int report_fd) {
  auto opened = FilesystemLocalStorage::open_with_threshold(root, kThreshold);
  if (!opened) ::_exit(2);
  FilesystemLocalStorage& storage = **opened;
  std::uint64_t next = 0;
  if (auto log = storage.read(name("log"))) next = log->size() / 8;
  if (next > 0) {
    auto again = storage.commit(group_of(next - 1), operations_of(next - 1));
    if (!again || *again) ::_exit(3);
  }
  for (std::uint64_t i = next;; ++i) {
    auto committed = storage.commit(group_of(i), operations_of(i));
    if (!committed || !*committed) ::_exit(4);
    const Report report{i, storage.counters().compactions};
    if (::write(report_fd, &report, sizeof report) != sizeof report) ::_exit(5);
  }
}

// Every group below `count` is in the state, with its effects, and no other.
void expect_groups(FilesystemLocalStorage& storage, std::uint64_t count) {
  State expected;
  std::string log;
  for (std::uint64_t i = 0; i < count; ++i) {
    log += encode_number(i);
    if (i + 3 >= count) expected[key_of(i)] = value_of(i);
    if (i % kLargeEvery == kLargeEvery - 1) expected["large"] = large_value_of(i);
  }
  if (count > 0) expected["log"] = log;
  EXPECT_EQ(state_of(storage), expected);
}

TEST(FilesystemLocalStorageCrashTest, EveryReportedGroupSurvivesSigkill) {
  TempDirectory directory;
  const fs::path root = directory.path() / "db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The kill comes after a few reported commits and a random pause, so it lands anywhere in a
  // commit or a compaction, however slow the disk is today.
  std::uniform_int_distribution<int> commits_before_kill(0, 6);
  std::uniform_int_distribution<int> delay_us(0, 3'000);

  std::uint64_t durable = 0;      // groups 0 .. durable - 1 are known to be in the file
  std::uint64_t compactions = 0;  // over all children
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      run_child(root, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    std::vector<Report> reports;
    Report report{};
    for (int wanted = commits_before_kill(random); static_cast<int>(reports.size()) < wanted;) {
      if (::read(pipe_fds[0], &report, sizeof report) != sizeof report) break;
      reports.push_back(report);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, exit code "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    while (::read(pipe_fds[0], &report, sizeof report) == sizeof report) reports.push_back(report);
    ::close(pipe_fds[0]);
    std::uint64_t reported = durable;
    for (const Report& r : reports) {
      ASSERT_EQ(r.group, reported) << "the child skipped or repeated a group";
      ++reported;
    }
    if (!reports.empty()) compactions += reports.back().compactions;

    auto storage = open_storage(root, kThreshold);
    ASSERT_TRUE(storage);
    auto log = storage->read(name("log"));
    const std::uint64_t found = log ? log->size() / 8 : 0;
    // The one group in flight at the kill may or may not have made it.
    ASSERT_TRUE(found == reported || found == reported + 1)
        << "reported " << reported << " groups, found " << found;
    expect_groups(*storage, found);
    durable = found;
  }
  EXPECT_GT(durable, static_cast<std::uint64_t>(kRounds)) << "too few groups were committed";
  EXPECT_GT(compactions, 0u) << "no child ever compacted";
}

// In a forked child: the storage under `root` on `operations`, holding group "g1" that puts
// `first` under "a". The child exits with 2 when the open fails, 3 when the commit does.
std::unique_ptr<FilesystemLocalStorage> storage_holding_first_group(
    const fs::path& root, FaultInjectingFileOperations& operations, const std::string& first) {
  auto storage = FilesystemLocalStorage::open_with_threshold(root, 1u << 30, operations);
  if (!storage) ::_exit(2);
  auto committed = (*storage)->commit(group("g1"), {put("a", first)});
  if (!committed || !*committed) ::_exit(3);
  return std::move(*storage);
}

// A child appends a record and is killed at a chosen call of that append: a record of six chunks
// (the checksum written last), or one holding the images of intact records (a small record torn
// at chosen lengths of its one write; a chunked one with images at the start of its value, across
// the end of its first chunk and at its end, killed between chunks or torn inside one). The
// reopened file shows the group whole, or cut as a torn tail with every earlier group kept, never
// an open refused for damage.
TEST(FilesystemLocalStorageCrashTest, AnAppendKilledPartWayReadsAsATornTail) {
  using Call = FaultInjectingFileOperations::Call;
  const Bytes image = record_image();
  // The value starts 36 bytes into its record: the header, then the framing of "g2" and "b".
  constexpr std::size_t kValueInRecord = 36;
  const std::string large(5 << 20, 'b');
  const std::string small_image = with_image(std::string(3000, 's'), 500, image);
  std::string large_image = large;
  for (const std::size_t at : {std::size_t{0}, (1 << 20) - kValueInRecord - image.size() / 2,
                               large.size() - image.size()}) {
    large_image = with_image(std::move(large_image), at, image);
  }
  struct Case {
    const char* name;
    const std::string* value;
    Call call;
    std::size_t after;  // calls of this kind on the container that run whole before the kill
    std::optional<std::size_t> partial;  // bytes of the next write that reach the file first
    bool group_kept;
  };
  const std::size_t small_image_at = kValueInRecord + 500;
  // The first group is small, so zeros follow it until the large record covers them; an open
  // cuts them as it cuts what a torn append left.
  const Case cases[] = {
      {"before the first chunk", &large, Call::WriteAt, 0, std::nullopt, false},
      {"after the first chunk", &large, Call::WriteAt, 1, std::nullopt, false},
      {"after the last chunk, before the checksum", &large, Call::WriteAt, 6, std::nullopt, false},
      {"after the checksum, before the flush", &large, Call::Sync, 0, std::nullopt, true},
      {"image, small: torn inside the image", &small_image, Call::WriteAt, 0,
       small_image_at + image.size() / 2, false},
      {"image, small: torn just past the image", &small_image, Call::WriteAt, 0,
       small_image_at + image.size() + 1, false},
      {"image, small: torn before the last byte", &small_image, Call::WriteAt, 0,
       kValueInRecord + small_image.size() - 1, false},
      {"images, chunked: torn inside the second chunk", &large_image, Call::WriteAt, 1, 100, false},
      {"images, chunked: after the second chunk", &large_image, Call::WriteAt, 2, std::nullopt,
       false},
      {"images, chunked: after the last chunk, before the checksum", &large_image, Call::WriteAt,
       6, std::nullopt, false},
  };
  const std::string first(5000, 'a');  // leaves the next header in the middle of a page
  TempDirectory directory;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = directory.path() / ("case" + std::to_string(index++));
    ForkedChild child = ForkedChild::start([&](int mark_fd) {
      FaultInjectingFileOperations operations;
      const std::unique_ptr<FilesystemLocalStorage> storage =
          storage_holding_first_group(root, operations, first);
      if (c.partial) {
        // A short write; the kill comes when the rest is written. Of two armed faults a call
        // meets the first one armed, so the kill's count skips the short write's call.
        operations.inject({.call = c.call,
                           .path_end = "quillmere_runtime-local-v1.bin",
                           .after = c.after,
                           .error = 0,
                           .partial = c.partial});
      }
      operations.inject({.call = c.call,
                         .path_end = "quillmere_runtime-local-v1.bin",
                         .after = c.after,
                         .before = [mark_fd] { mark_and_wait(mark_fd); }});
      (void)storage->commit(group("g2"), {put("b", *c.value)});
      ::_exit(4);  // the kill point was never reached
    });
    ASSERT_TRUE(child.await_mark()) << "the child never reached the kill point";
    ASSERT_TRUE(killed_by_sigkill(child.kill_and_reap()));

    auto storage = open_storage(root, 1u << 30);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->counters().tail_repairs, c.group_kept ? 0u : 1u);
    State expected{{"a", first}};
    if (c.group_kept) expected["b"] = *c.value;
    EXPECT_EQ(state_of(*storage), expected);
  }
}

// A record over 4 MiB goes in chunks, its header first with a zero checksum. Killed after any
// chunk or before the checksum write, when its header lies across a sector boundary 11 bytes in
// and its payload length's last byte is 0 (so that the header reads as zeros from the boundary
// on), and its value holds an image of an intact record ending where each chunk ends: the torn
// append is cut every time.
TEST(FilesystemLocalStorageCrashTest, AChunkedAppendWhoseHeaderReadsAsZerosFromABoundaryIsCut) {
  using Call = FaultInjectingFileOperations::Call;
  const Bytes image = record_image();
  constexpr std::size_t kBoundaryInHeader = 11;
  // The first record is 58 bytes longer than its value; the second's value starts 36 bytes in.
  const std::string first((512 - kBoundaryInHeader - 58 + 1024) % 512 + 512, 'a');
  constexpr std::size_t kValueInRecord = 36;
  constexpr std::size_t kChunk = 1 << 20;
  std::string value((5 << 20) + 256 - 20, 'v');
  for (std::size_t end = kChunk - kValueInRecord; end <= value.size(); end += 4096) {
    value = with_image(std::move(value), end - image.size(), image);
  }
  value = with_image(std::move(value), value.size() - image.size(), image);
  const std::size_t writes = (kValueInRecord + value.size() + kChunk - 1) / kChunk + 1;
  TempDirectory directory;
  for (std::size_t done = 1; done < writes; ++done) {
    SCOPED_TRACE(::testing::Message() << "killed after " << done << " of its writes");
    const fs::path root = directory.path() / ("case" + std::to_string(done));
    ForkedChild child = ForkedChild::start([&](int mark_fd) {
      FaultInjectingFileOperations operations;
      const std::unique_ptr<FilesystemLocalStorage> storage =
          storage_holding_first_group(root, operations, first);
      if (records_end(read_file(container_path(root))) % 512 != 512 - kBoundaryInHeader) {
        ::_exit(5);
      }
      operations.inject({.call = Call::WriteAt,
                         .path_end = std::string(FilesystemLocalStorage::kContainerFileName),
                         .after = done,
                         .before = [mark_fd] { mark_and_wait(mark_fd); }});
      (void)storage->commit(group("g2"), {put("b", value)});
      ::_exit(4);  // the kill point was never reached
    });
    ASSERT_TRUE(child.await_mark()) << "the child never reached the kill point";
    ASSERT_TRUE(killed_by_sigkill(child.kill_and_reap()));

    auto storage = open_storage(root, 1u << 30);
    ASSERT_TRUE(storage) << "the torn append was refused";
    EXPECT_EQ(storage->counters().tail_repairs, 1u);
    EXPECT_EQ(state_of(*storage), (State{{"a", first}}));
  }
}

// A record over 4 MiB writes its 4-byte checksum last. When a sector boundary falls inside that
// checksum (its header 13, 14 or 15 bytes into a sector), a child killed after the bytes before
// the boundary were written leaves the other side as the zeros the header went down with, and a
// value ending with an image of a group the file does not hold: the torn append is cut.
TEST(FilesystemLocalStorageCrashTest, AChunkedAppendKilledInsideItsChecksumWriteIsCut) {
  using Call = FaultInjectingFileOperations::Call;
  const Bytes image = record_image();
  constexpr std::size_t kValueInRecord = 36;
  constexpr std::size_t kChunk = 1 << 20;
  std::string value((5 << 20) + 1000, 'w');  // its checksum has no zero byte
  value = with_image(std::move(value), value.size() - image.size(), image);
  const std::size_t checksum_write = (kValueInRecord + value.size() + kChunk - 1) / kChunk;
  TempDirectory directory;
  for (const std::size_t in_sector : {13, 14, 15}) {
    SCOPED_TRACE(::testing::Message() << "header " << in_sector << " bytes into its sector");
    // The first record is 58 bytes longer than its value.
    const std::string first((512 - in_sector - 58 + 1024) % 512 + 512, 'a');
    const fs::path root = directory.path() / ("case" + std::to_string(in_sector));
    ForkedChild child = ForkedChild::start([&](int mark_fd) {
      FaultInjectingFileOperations operations;
      const std::unique_ptr<FilesystemLocalStorage> storage =
          storage_holding_first_group(root, operations, first);
      if (records_end(read_file(container_path(root))) % 512 != 512 - in_sector) ::_exit(5);
      const std::string container(FilesystemLocalStorage::kContainerFileName);
      operations.inject({.call = Call::WriteAt,
                         .path_end = container,
                         .after = checksum_write,
                         .error = 0,
                         .partial = in_sector - 12});
      operations.inject({.call = Call::WriteAt,
                         .path_end = container,
                         .after = checksum_write,
                         .before = [mark_fd] { mark_and_wait(mark_fd); }});
      (void)storage->commit(group("g2"), {put("b", value)});
      ::_exit(4);  // the kill point was never reached
    });
    ASSERT_TRUE(child.await_mark()) << "the child never reached the kill point";
    ASSERT_TRUE(killed_by_sigkill(child.kill_and_reap()));
    const Bytes file = read_file(container_path(root));
    const std::size_t checksum = 58 + first.size() + 12;
    const auto zeros = [&](std::size_t from, std::size_t to) {
      return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(from),
                         file.begin() + static_cast<std::ptrdiff_t>(to),
                         [](std::uint8_t byte) { return byte == 0; });
    };
    const std::size_t boundary = checksum + in_sector - 12;
    ASSERT_TRUE(!zeros(checksum, boundary) && zeros(boundary, checksum + 4))
        << "the kill left no checksum torn at the boundary";

    auto storage = open_storage(root, 1u << 30);
    ASSERT_TRUE(storage) << "the torn append was refused";
    EXPECT_EQ(storage->counters().tail_repairs, 1u);
    EXPECT_EQ(state_of(*storage), (State{{"a", first}}));
  }
}

// A small record is flushed first and then writes zeros ahead of it, which the device is set
// writing at once, and the next small records land on those zeros. A child is killed at a chosen
// call of either kind of append: the reopened file holds every acknowledged group, the one in
// flight only when all of it reached the file, and nothing after the records (the zeros, whole
// or cut short, are cut like any torn tail).
TEST(FilesystemLocalStorageCrashTest, AKillAroundZerosWrittenAheadLosesNothingAcknowledged) {
  using Call = FaultInjectingFileOperations::Call;
  struct Case {
    const char* name;
    bool over_zeros;  // killed in the append after the one that wrote the zeros
    Call call;
    std::size_t after;  // calls of this kind on the container that run before the kill
    bool group_kept;
  };
  const Case cases[] = {
      {"before a record that writes zeros ahead", false, Call::WriteAt, 0, false},
      {"after the record, before its flush", false, Call::Sync, 0, true},
      {"after the flush, before the zeros ahead", false, Call::WriteAt, 1, true},
      {"after the zeros ahead, before the device is set writing them", false,
       Call::StartWriteback, 0, true},
      {"before a record written over zeros", true, Call::WriteAt, 0, false},
      {"after a record over zeros, before the flush", true, Call::Sync, 0, true},
  };
  // Too large for zeros ahead: the file ends with its record when the small groups come.
  const std::string first(300 << 10, 'a');
  const std::string second(3000, 'b');
  const std::string third(2000, 'c');
  TempDirectory directory;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = directory.path() / ("case" + std::to_string(index++));
    ForkedChild child = ForkedChild::start([&](int mark_fd) {
      FaultInjectingFileOperations operations;
      auto storage = FilesystemLocalStorage::open_with_threshold(root, 1u << 30, operations);
      if (!storage) ::_exit(2);
      if (auto committed = (*storage)->commit(group("g1"), {put("a", first)});
          !committed || !*committed) {
        ::_exit(3);
      }
      const FaultInjectingFileOperations::Fault kill{
          .call = c.call,
          .path_end = "quillmere_runtime-local-v1.bin",
          .after = c.after,
          .before = [mark_fd] { mark_and_wait(mark_fd); }};
      if (!c.over_zeros) operations.inject(kill);
      auto committed = (*storage)->commit(group("g2"), {put("b", second)});
      if (c.over_zeros) {
        if (!committed || !*committed) ::_exit(3);
        operations.inject(kill);
        (void)(*storage)->commit(group("g3"), {put("c", third)});
      }
      ::_exit(4);  // the kill point was never reached
    });
    ASSERT_TRUE(child.await_mark()) << "the child never reached the kill point";
    ASSERT_TRUE(killed_by_sigkill(child.kill_and_reap()));

    State expected{{"a", first}};
    if (c.over_zeros) expected["b"] = second;
    if (c.group_kept) expected[c.over_zeros ? "c" : "b"] = c.over_zeros ? third : second;
    auto storage = open_storage(root, 1u << 30);
    ASSERT_TRUE(storage);
    EXPECT_EQ(state_of(*storage), expected);
    const Bytes file = read_file(container_path(root));
    EXPECT_EQ(records_end(file), file.size()) << "the open left bytes after the records";
    // The storage goes on appending over what was cut.
    ASSERT_EQ(storage->commit(group("after"), {put("z", "1")}), true);
    expected["z"] = "1";
    storage.reset();
    storage = open_storage(root, 1u << 30);
    ASSERT_TRUE(storage);
    EXPECT_EQ(state_of(*storage), expected);
    EXPECT_EQ(storage->counters().tail_repairs, 0u);
  }
}

// Children commit values holding record images, small and chunked in turn, and each is killed
// at a random moment after the append of a chunked one began: every reopen succeeds and holds
// every reported group, the one in flight whole or not at all.
TEST(FilesystemLocalStorageCrashTest, ValuesHoldingRecordImagesSurviveSigkillAnywhere) {
  using Call = FaultInjectingFileOperations::Call;
  const Bytes image = record_image();
  // An image every 4 KiB, so that nearly every tear of a chunked append leaves one behind it.
  // Both are made before the children start, so a child spends its time in its commits.
  std::array<std::string, 2> values{std::string(3000, 's'), std::string((12 << 20) + 1000, 'L')};
  for (std::string& value : values) {
    for (std::size_t at = 7; at + image.size() <= value.size(); at += 4096) {
      value = with_image(std::move(value), at, image);
    }
  }
  const auto is_chunked = [](std::uint64_t i) { return i % 2 == 1; };
  TempDirectory directory;
  const fs::path root = directory.path() / "db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> chunked_appends_passed(0, 1);
  std::uniform_int_distribution<int> delay_us(0, 50'000);

  std::uint64_t durable = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    // The child marks when the append of a chunked group begins and when any group is committed.
    ForkedChild child = ForkedChild::start([&](int mark_fd) {
      FaultInjectingFileOperations operations;
      auto opened = FilesystemLocalStorage::open_with_threshold(root, 1u << 30, operations);
      if (!opened) ::_exit(2);
      for (std::uint64_t i = durable;; ++i) {
        if (is_chunked(i)) {
          operations.inject({.call = Call::WriteAt,
                             .path_end = std::string(FilesystemLocalStorage::kContainerFileName),
                             .before = [mark_fd] { send_mark(mark_fd); }});
        }
        auto committed = (*opened)->commit(
            group_of(i), {put("image", values[i % 2]), append("log", encode_number(i))});
        if (!committed || !*committed) ::_exit(3);
        send_mark(mark_fd);
      }
    });
    std::uint64_t reported = durable;  // every group below it was committed
    bool began = false;                // the append of group `reported` began
    const auto next_mark = [&] {
      if (!child.await_mark()) return false;
      if (is_chunked(reported) && !began) {
        began = true;
      } else {
        ++reported;
        began = false;
      }
      return true;
    };
    for (int passed = chunked_appends_passed(random); next_mark();) {
      if (began && passed-- == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(killed_by_sigkill(child.kill_and_reap()));
    while (next_mark()) {
    }

    auto storage = open_storage(root, 1u << 30);
    ASSERT_TRUE(storage);
    auto log = storage->read(name("log"));
    const std::uint64_t found = log ? log->size() / 8 : 0;
    // The one group in flight at the kill may or may not have made it.
    ASSERT_TRUE(found == reported || found == reported + 1)
        << "reported " << reported << " groups, found " << found;
    std::string expected_log;
    for (std::uint64_t i = 0; i < found; ++i) expected_log += encode_number(i);
    EXPECT_EQ(state_of(*storage),
              (State{{"image", values[(found - 1) % 2]}, {"log", expected_log}}));
    durable = found;
  }
}

}  // namespace
}  // namespace quillmere::filesystem_local_storage_crash_test
