// Copies of one reader, on threads of their own, resolve the head and stabilise the retained
// history while a writer thread keeps publishing, raises the floor and deletes the revisions it
// retired. Every answer must be a history verified for cells that really were the bucket's, a
// snapshot of the head that was read, or one of the stated deferrals.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "scripted_bucket_storage.hpp"

namespace quillmere::remote_reader_stress_test {
namespace {

using quillmere::testing::outcome;
using quillmere::testing::random_page;
using quillmere::testing::RemoteBucketWriter;
using quillmere::testing::ScriptedBucketStorage;
using quillmere::testing::TempDirectory;

constexpr int kPublications = 24;
// The last reader builds a reader of its own, with an empty cache, for every round.
constexpr int kReaders = 3;

// The revisions the writer uploaded, filled before the head names them.
class Published {
 public:
  void add(const Digest& revision) {
    std::lock_guard guard(mutex_);
    revisions_.insert(revision);
  }
  bool contains(const Digest& revision) const {
    std::lock_guard guard(mutex_);
    return revisions_.contains(revision);
  }

 private:
  mutable std::mutex mutex_;
  std::set<Digest> revisions_;
};

// Empty when the history is a sound chain for the observation it was verified for.
std::string check_history(const StabilizedHistory& stabilized, const Published& published) {
  const remote::CellObservation& cells = stabilized.observation;
  const SharedRemoteHistory& history = stabilized.history;
  if (!cells.head) return history ? "history without a head" : "";
  if (!history) return "head without a history";
  if (history->head_bytes() != *cells.head_bytes || history->floor_bytes() != cells.floor_bytes) {
    return "history verified for other cells";
  }
  const auto& revisions = history->revisions();
  if (revisions.empty() || revisions.front()->digest != cells.head->revision) {
    return "history does not start at the head";
  }
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    if (!published.contains(revisions[i]->digest)) return "history names an unknown revision";
    if (i + 1 < revisions.size() && revisions[i]->revision.parent() != revisions[i + 1]->digest) {
      return "history is not a parent chain";
    }
  }
  if (cells.floor ? revisions.back()->digest != *cells.floor
                  : revisions.back()->revision.parent().has_value()) {
    return "history does not end at the floor";
  }
  return "";
}

bool stated_deferral(const QuillmereRuntimeError& error) {
  const std::string text = outcome(error);
  return text == "SyncDeferred: remote retention changed during history resolution" ||
         text == "Unavailable: remote retention cells did not stabilize" ||
         text == "SyncDeferred: remote head changed while its snapshot was resolved" ||
         error.kind() == ErrorKind::HistoryRetired;
}

TEST(RemoteReaderStressTest, CopiesResolveAndStabiliseWhileTheBucketGrowsAndRetires) {
  TempDirectory directory;
  auto bucket = quillmere::testing::open_bucket(directory.path() / "bucket");
  // Readers see revision objects slowly, so the writer's moves land in the middle of their walks.
  auto slow = std::make_shared<ScriptedBucketStorage>(bucket);
  RemoteBucketWriter writer(bucket);
  Published published;
  const auto uploaded = [&](const Digest& revision) {
    published.add(revision);
    slow->on_key(ScriptedBucketStorage::Operation::Get, remote::revision_key(revision).text(),
                 ScriptedBucketStorage::Delay{std::chrono::milliseconds(1)});
  };
  writer.publish({random_page(0)}, true, uploaded);
  const RemoteReader base =
      RemoteReader::with_platform_reader(slow, SqliteEngineProfile::WalExclusiveV1, std::nullopt,
                                         3)
          .value();

  std::atomic<bool> writing{true};
  std::thread publisher([&] {
    std::size_t deleted = 0;
    for (int n = 1; n <= kPublications; ++n) {
      writer.publish({random_page(n)}, n % 2 == 0, uploaded);
      if (n % 3 == 0) {
        const std::vector<Digest>& chain = writer.chain();
        const std::size_t floor = chain.size() - 3;
        writer.set_floor(chain[floor]);
        for (; deleted < floor; ++deleted) writer.remove(remote::revision_key(chain[deleted]));
      }
    }
    writing = false;
  });

  std::vector<std::string> faults(kReaders);
  std::vector<int> verified(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r, reader = base]() mutable {
      const auto fault = [&](const std::string& what) {
        if (faults[r].empty()) faults[r] = what;
      };
      do {
        if (r == kReaders - 1) reader = RemoteReader::create(slow, SqliteEngineProfile::WalExclusiveV1,
                                                             std::nullopt, base.batch_reader());
        auto stabilized = reader.stabilize_retained_history();
        if (stabilized) {
          if (std::string bad = check_history(*stabilized, published); !bad.empty()) fault(bad);
          ++verified[r];
        } else if (!stated_deferral(stabilized.error())) {
          fault("stabilise: " + outcome(stabilized.error()));
        }
        auto head = reader.resolve_head();
        if (head && *head) {
          if ((*head)->snapshot->revision->digest != (*head)->head.revision) {
            fault("head snapshot of another revision");
          }
          const Digest& first = (*(*head)->snapshot->piece_digests)[0];
          auto fetched = reader.fetch_piece((*head)->head.revision, 0, first);
          if (!fetched && !stated_deferral(fetched.error())) {
            fault("piece: " + outcome(fetched.error()));
          }
        } else if (!head && !stated_deferral(head.error())) {
          fault("head: " + outcome(head.error()));
        }
      } while (writing);
      // At rest the bucket must verify, and to exactly its final chain.
      auto settled = reader.stabilize_retained_history();
      if (!settled) {
        fault("settled: " + outcome(settled.error()));
      } else if (std::string bad = check_history(*settled, published); !bad.empty()) {
        fault("settled: " + bad);
      } else {
        ++verified[r];
      }
    });
  }
  publisher.join();
  for (std::thread& thread : readers) thread.join();

  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(faults[r], "");
    EXPECT_GT(verified[r], 0);
  }
  RemoteReader last = base;
  auto final_history = last.stabilize_retained_history();
  ASSERT_EQ(outcome(final_history), "ok");
  const std::vector<Digest>& chain = writer.chain();
  ASSERT_EQ(final_history->history->revisions().size(), 3u);
  EXPECT_EQ(final_history->history->revisions()[0]->digest, chain.back());
  EXPECT_EQ(final_history->history->revisions()[2]->digest, chain[chain.size() - 3]);
}

}  // namespace
}  // namespace quillmere::remote_reader_stress_test
