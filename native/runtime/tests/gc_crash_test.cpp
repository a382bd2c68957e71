// Publishers and a collector share one directory bucket, each in a process of its own. The
// collector, keeping few revisions, is killed with SIGKILL at random moments, often inside its
// cleaning tenure, and a recovery collection reopens the head it left. After every kill each
// revision from the head down to the floor resolves and every piece of it fetches; at the end
// every revision a publisher saw published is in the head's chain or below the floor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "collection_fixtures.hpp"
#include "exchange_context.hpp"
#include "forked_child.hpp"
#include "scripted_bucket_storage.hpp"
#include "temp_directory.hpp"

namespace quillmere::gc_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

constexpr std::uint64_t kKeepLast = 2;
constexpr int kPublishers = 2;
constexpr int kRounds = 16;

// Appends one line with a single write, so a line is whole or absent whatever kills the writer
// (a line cut short has no newline and is ignored).
void record(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(20);
}

[[noreturn]] void fault(int fd, const std::string& text) {
  record(fd, "F " + text);
  ::_exit(10);
}

std::optional<Head> read_head(BucketStorage& bucket) {
  auto bytes = bucket.head_get();
  if (!bytes) return std::nullopt;
  return wire_records::decode_head(*bytes).value();
}

std::optional<Digest> head_revision(BucketStorage& bucket) {
  const std::optional<Head> head = read_head(bucket);
  if (!head) return std::nullopt;
  return head->revision;
}

// One publisher, recording each publication with its base, until it is killed.
[[noreturn]] void publish_forever(const fs::path& root, int number, int record_fd) {
  auto opened = FilesystemBucketStorage::open(root / "bucket");
  if (!opened) fault(record_fd, "open: " + opened.error().message());
  // A pause before every head swap, so that whole tenures fit between a publisher's uploads and
  // its swap: the collector then deletes what the publication uploaded.
  auto bucket = std::make_shared<testing::ScriptedBucketStorage>(*opened);
  bucket->on_every_call(testing::ScriptedBucketStorage::Operation::HeadSwap,
                        testing::ScriptedBucketStorage::Delay{std::chrono::milliseconds(8)});
  testing::ChainPublisher publisher(bucket, "publisher-" + std::to_string(number));
  while (true) {
    auto step = publisher.step();
    if (!step) fault(record_fd, step.error().debug_string());
    if (!*step) {
      ::usleep(1000);
      continue;
    }
    record(record_fd, "P " + (*step)->revision.to_string() + " " +
                          ((*step)->base ? (*step)->base->to_string() : std::string("-")));
  }
}

// The collector: one collection per publication that lands, so the publishers always get on.
// With `stop_at_removal`, it says so with a mark at that removal (counted over its collections),
// inside its cleaning tenure, and waits there to be killed.
[[noreturn]] void collect_forever(const fs::path& root, int mark_fd,
                                  std::optional<int> stop_at_removal) {
  auto opened = FilesystemBucketStorage::open(root / "bucket");
  if (!opened) ::_exit(2);
  auto bucket = std::make_shared<testing::ScriptedBucketStorage>(*opened);
  if (stop_at_removal) {
    // Removals run on the transfer threads.
    auto removals = std::make_shared<std::atomic<int>>(0);
    bucket->on_every_call(testing::ScriptedBucketStorage::Operation::Remove,
                          testing::ScriptedBucketStorage::Before{[=] {
                            if (++*removals == *stop_at_removal) testing::mark_and_wait(mark_fd);
                          }});
  }
  auto exchange = ExchangeContext::with_platform_transfers(bucket, nullptr, 2, 2);
  if (!exchange) ::_exit(3);
  testing::send_mark(mark_fd);
  while (true) {
    if (!exchange->collect(kKeepLast, false)) ::_exit(5);
    const std::optional<Digest> collected = head_revision(*bucket);
    while (head_revision(*bucket) == collected) ::usleep(1000);
  }
}

// Kills the child, which must not have ended before.
void expect_killed(testing::ForkedChild& child) {
  const int status = child.kill_and_reap();
  ASSERT_TRUE(testing::killed_by_sigkill(status)) << "the child ended with status " << status;
}


// The revisions each publisher saw published, with the base each was published on.
std::map<Digest, std::optional<Digest>> published_records(const fs::path& root,
                                                          std::vector<std::string>* faults) {
  std::map<Digest, std::optional<Digest>> published;
  for (int number = 0; number < kPublishers; ++number) {
    std::ifstream file(root / ("published-" + std::to_string(number)));
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    // A last line cut short by the kill carries no newline.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("F ")) {
        faults->push_back(line);
        continue;
      }
      std::istringstream fields(line.substr(2));
      std::string revision, base;
      fields >> revision >> base;
      published.emplace(Digest::parse(revision).value(),
                        base == "-" ? std::nullopt : std::optional(Digest::parse(base).value()));
    }
  }
  return published;
}

TEST(CollectionCrash, AKilledCollectorNeverLosesARetainedRevision) {
  testing::TempDirectory root;
  testing::open_bucket(root.path() / "bucket");
  std::vector<testing::ForkedChild> publishers;
  for (int number = 0; number < kPublishers; ++number) {
    const fs::path records = root.path() / ("published-" + std::to_string(number));
    const int fd = ::open(records.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    publishers.push_back(
        testing::ForkedChild::start([&](int) { publish_forever(root.path(), number, fd); }));
    ::close(fd);
  }

  // The rounds begin once something is published.
  auto bucket = testing::open_bucket(root.path() / "bucket");
  while (!read_head(*bucket)) ::usleep(1000);

  std::mt19937 random(113);
  int stranded = 0;
  std::set<Digest> floors;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Odd rounds stop the collector inside its tenure, at one of its first removals.
    std::optional<int> stop_at_removal;
    if (round % 2 == 1) stop_at_removal = 1 + static_cast<int>(random() % 6);
    const std::optional<Digest> at_start = head_revision(*bucket);
    auto collector = testing::ForkedChild::start(
        [&](int mark_fd) { collect_forever(root.path(), mark_fd, stop_at_removal); });
    ASSERT_TRUE(collector.await_mark());
    if (stop_at_removal) {
      ASSERT_TRUE(collector.await_mark());
    } else {
      // Each round lets the publishers land at least one revision beside the collector.
      while (head_revision(*bucket) == at_start) ::usleep(1000);
      ::usleep(1000 * (random() % 50));
    }
    expect_killed(collector);

    // Recovery: a head left cleaning comes back open; anything else stays as it is.
    const std::optional<Head> left = read_head(*bucket);
    if (left && left->state == HeadState::Cleaning) ++stranded;
    auto recovery = ExchangeContext::with_platform_transfers(bucket, nullptr, 4, 4);
    ASSERT_EQ(outcome(recovery), "ok");
    auto recovered = recovery->collect(kKeepLast, true);
    ASSERT_EQ(outcome(recovered), "ok");
    EXPECT_EQ(recovered->deferred, left.has_value());  // an empty bucket has nothing to defer
    const std::optional<Head> now = read_head(*bucket);
    if (left && left->state == HeadState::Cleaning) {
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->state, HeadState::Open);
      EXPECT_EQ(now->epoch, left->epoch + 1);
      EXPECT_EQ(recovered->epoch, left->epoch + 1);
    }

    const testing::RetainedChain retained = testing::expect_retained_complete(bucket);
    if (::testing::Test::HasFailure()) break;
    if (retained.floor) floors.insert(*retained.floor);
  }

  for (testing::ForkedChild& publisher : publishers) expect_killed(publisher);
  std::vector<std::string> faults;
  const auto published = published_records(root.path(), &faults);
  EXPECT_TRUE(faults.empty()) << faults.front();

  testing::expect_published_kept_or_retired(testing::expect_retained_complete(bucket), published);
  EXPECT_GE(published.size(), 5u);  // the publishers got going
  EXPECT_GE(floors.size(), 2u);  // collections went on throughout
  EXPECT_GE(stranded, 1);        // and some were killed inside their tenure
}

}  // namespace
}  // namespace quillmere::gc_crash_test
