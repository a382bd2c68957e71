// Publishers and a collector share one directory bucket, each in a process of its own. The
// collector, keeping few revisions, is killed with SIGKILL at random moments, often inside its
// cleaning tenure, and a recovery collection reopens the head it left. After every kill each
// revision from the head down to the floor resolves and every piece of it fetches; at the end
// every revision a publisher saw published is in the head's chain or below the floor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "exchange_context.hpp"
#include "memory_local_storage.hpp"
#include "publication_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "scripted_bucket_storage.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::page;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint64_t kPages = 4;
constexpr std::uint64_t kKeepLast = 2;
constexpr int kPublishers = 2;
constexpr int kRounds = 16;

void pause_briefly() { ::usleep(1000); }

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

// One publisher: a branch in memory standing on the head it read, one transaction per
// publication; after a conflict it starts again from the head it reads then.
[[noreturn]] void publish_forever(const fs::path& root, int number, int record_fd) {
  auto opened = FilesystemBucketStorage::open(root / "bucket");
  if (!opened) fault(record_fd, "open: " + opened.error().message());
  // A pause before every head swap, so that whole tenures fit between a publisher's uploads and
  // its swap: the collector then deletes what the publication uploaded.
  auto bucket = std::make_shared<testing::ScriptedBucketStorage>(*opened);
  bucket->on_every_call(testing::ScriptedBucketStorage::Operation::HeadSwap,
                        testing::ScriptedBucketStorage::Delay{std::chrono::milliseconds(8)});
  auto exchange = ExchangeContext::with_platform_transfers(bucket, nullptr, 2, 2);
  if (!exchange) fault(record_fd, "exchange: " + exchange.error().message());
  RemoteReader reader = RemoteReader::with_platform_reader(bucket, kWal, std::nullopt, 2).value();
  std::optional<LocalBranch> branch;
  std::optional<PreparedSync> prepared;
  for (std::uint64_t counter = 0;;) {
    if (!prepared) {
      auto head = reader.resolve_head();
      if (!head) {
        if (head.error().kind() == ErrorKind::SyncDeferred) {
          pause_briefly();
          continue;
        }
        fault(record_fd, "resolve: " + head.error().debug_string());
      }
      std::optional<Digest> base;
      if (*head) base = (*head)->head.revision;
      if (!branch || branch->base_revision() != base) {
        branch.reset();
        LocalBranchOptions options{
            .client_id = ClientId::parse("publisher-" + std::to_string(number)).value(),
            .local_budget_bytes = 1024 * kDatabasePageBytes,
            .minimum_local_budget_bytes = 0};
        auto opened = LocalBranch::open(
            std::make_unique<testing::MemoryLocalStorage>(
                std::make_shared<testing::MemoryStorageState>()),
            options);
        if (!opened) fault(record_fd, "branch: " + opened.error().debug_string());
        branch.emplace(std::move(*opened));
        if (base) {
          auto installed = branch->install_base(*base, *(*head)->snapshot->piece_digests);
          if (!installed) fault(record_fd, "install: " + installed.error().debug_string());
        }
      }
      const std::string id = "p" + std::to_string(number) + "-" + std::to_string(counter++);
      const auto seed = static_cast<std::uint32_t>(100000 * number + counter);
      PageImages images;
      if (base) {
        images.emplace(counter % kPages, page(seed));
      } else {
        for (std::uint64_t index = 0; index < kPages; ++index) {
          images.emplace(index, page(seed + static_cast<std::uint32_t>(10000 * index)));
        }
      }
      auto committed = branch->append_commit(TransactionId::parse(id).value(), kWal,
                                             testing::insert_recipe(id), std::move(images), kPages);
      if (!committed) fault(record_fd, "commit: " + committed.error().debug_string());
      auto made = branch->prepare_sync_with_piece_source(
          std::nullopt, std::make_shared<testing::HeldBranchPieceSource>(*branch));
      if (!made || !*made) fault(record_fd, "prepare failed");
      prepared.emplace(std::move(**made));
    }
    auto result = exchange->exchange(*prepared);
    if (!result) {
      const ErrorKind kind = result.error().kind();
      if (kind == ErrorKind::SyncDeferred) {
        // A tenure holds the head; the same sync goes again once it ends.
        pause_briefly();
        continue;
      }
      if (kind != ErrorKind::HistoryRetired) {
        fault(record_fd, "exchange: " + result.error().debug_string());
      }
      // The base was retired while this sync re-uploaded it: start again from the head.
      prepared.reset();
      branch.reset();
      continue;
    }
    if (const auto* done = std::get_if<PublishedSync>(&*result)) {
      record(record_fd, "P " + done->revision.to_string() + " " +
                            (done->base ? done->base->to_string() : std::string("-")));
      auto applied = publication::apply(*branch, *done);
      if (!applied) fault(record_fd, "apply: " + applied.error().debug_string());
    } else {
      branch.reset();
    }
    prepared.reset();
  }
}

// The collector: collections one after another, with short pauses in which publishers find the
// head open.
[[noreturn]] void collect_forever(const fs::path& root, int ready_fd) {
  auto bucket = FilesystemBucketStorage::open(root / "bucket");
  if (!bucket) ::_exit(2);
  auto exchange = ExchangeContext::with_platform_transfers(*bucket, nullptr, 2, 2);
  if (!exchange) ::_exit(3);
  const char mark = 'x';
  if (::write(ready_fd, &mark, 1) != 1) ::_exit(4);
  while (true) {
    if (!exchange->collect(kKeepLast, false)) ::_exit(5);
    ::usleep(4000);
  }
}

template <typename Body>
pid_t spawn(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(9);
    }
    ::_exit(8);
  }
  return child;
}

void expect_killed(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended with status " << status;
}

std::optional<Head> read_head(FilesystemBucketStorage& bucket) {
  auto bytes = bucket.head_get();
  if (!bytes) return std::nullopt;
  return wire_records::decode_head(*bytes).value();
}

struct Retained {
  std::vector<SharedRemoteRevision> chain;  // head first, down to the floor or the first revision
  std::optional<Digest> floor;
};

// Every revision from the head down to the floor resolves and every piece of it fetches. The
// publishers go on meanwhile, so the history is read again while the cells move.
void expect_retained_complete(const fs::path& bucket_root, Retained* retained) {
  auto bucket = testing::open_bucket(bucket_root);
  RemoteReader reader = RemoteReader::with_platform_reader(bucket, kWal, std::nullopt, 4).value();
  Result<StabilizedHistory> history = reader.stabilize_retained_history();
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (history || (history.error().kind() != ErrorKind::SyncDeferred &&
                    history.error().kind() != ErrorKind::Unavailable)) {
      break;
    }
    history = reader.stabilize_retained_history();
  }
  ASSERT_EQ(outcome(history), "ok");
  if (!history->history) return;
  retained->chain = history->history->revisions();
  retained->floor = history->history->floor();
  for (const SharedRemoteRevision& revision : retained->chain) {
    auto snapshot = reader.resolve_revision(revision->digest);
    ASSERT_EQ(outcome(snapshot), "ok") << revision->digest.text();
    const std::vector<Digest>& pieces = *(*snapshot)->piece_digests;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      ASSERT_EQ(outcome(reader.fetch_piece(revision->digest, index, pieces[index])), "ok")
          << revision->digest.text() << " piece " << index;
    }
  }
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
  std::vector<pid_t> publishers;
  for (int number = 0; number < kPublishers; ++number) {
    const fs::path records = root.path() / ("published-" + std::to_string(number));
    const int fd = ::open(records.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const pid_t child = spawn([&] { publish_forever(root.path(), number, fd); });
    ::close(fd);
    ASSERT_GT(child, 0);
    publishers.push_back(child);
  }

  std::mt19937 random(113);
  int stranded = 0;
  std::set<Digest> floors;
  auto bucket = testing::open_bucket(root.path() / "bucket");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t collector = spawn([&] {
      ::close(fds[0]);
      collect_forever(root.path(), fds[1]);
    });
    ASSERT_GT(collector, 0);
    ::close(fds[1]);
    char mark = 0;
    ASSERT_EQ(::read(fds[0], &mark, 1), 1);
    ::close(fds[0]);
    if (round % 2 == 0) {
      ::usleep(1000 * (10 + random() % 90));
    } else {
      // Kill it inside a tenure: as soon as the head is seen cleaning.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < give_up) {
        auto head = read_head(*bucket);
        if (head && head->state == HeadState::Cleaning) break;
      }
    }
    expect_killed(collector);

    // Recovery: a head left cleaning comes back open; anything else stays as it is.
    const std::optional<Head> left = read_head(*bucket);
    if (left && left->state == HeadState::Cleaning) ++stranded;
    auto recovery = ExchangeContext::with_platform_transfers(bucket, nullptr, 4, 4);
    ASSERT_EQ(outcome(recovery), "ok");
    auto recovered = recovery->collect(kKeepLast, true);
    ASSERT_EQ(outcome(recovered), "ok");
    EXPECT_TRUE(recovered->deferred);
    const std::optional<Head> now = read_head(*bucket);
    if (left && left->state == HeadState::Cleaning) {
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->state, HeadState::Open);
      EXPECT_EQ(now->epoch, left->epoch + 1);
      EXPECT_EQ(recovered->epoch, left->epoch + 1);
    }

    Retained retained;
    expect_retained_complete(root.path() / "bucket", &retained);
    if (::testing::Test::HasFatalFailure()) break;
    if (retained.floor) floors.insert(*retained.floor);
  }

  for (pid_t publisher : publishers) expect_killed(publisher);
  std::vector<std::string> faults;
  const auto published = published_records(root.path(), &faults);
  EXPECT_TRUE(faults.empty()) << faults.front();

  Retained retained;
  expect_retained_complete(root.path() / "bucket", &retained);
  ASSERT_FALSE(retained.chain.empty());
  // The retained chain, then below the floor the bases the publishers recorded.
  std::set<Digest> chain;
  for (const SharedRemoteRevision& revision : retained.chain) chain.insert(revision->digest);
  std::set<Digest> below_floor;
  for (std::optional<Digest> next = retained.chain.back()->revision.parent(); next;) {
    ASSERT_TRUE(below_floor.insert(*next).second) << "the recorded bases loop";
    const auto found = published.find(*next);
    ASSERT_NE(found, published.end()) << "no record of " << next->text();
    next = found->second;
  }
  for (const auto& [revision, base] : published) {
    EXPECT_TRUE(chain.contains(revision) || below_floor.contains(revision)) << revision.text();
  }
  EXPECT_GE(published.size(), 5u);  // the publishers got going
  EXPECT_GE(floors.size(), 2u);  // collections went on throughout
  EXPECT_GE(stranded, 1);        // and some were killed inside their tenure
}

}  // namespace
}  // namespace quillmere
