// Remotes over real exchanges, on a directory bucket and on a C host's bucket kept in memory: the
// option checks and what reaches the runtime, status, collection and recovery, close refused while
// the exchange is shared, and a close racing the shares that opens take.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/remote.hpp"
#include "locked_host_bucket.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_remote_test {
namespace {

using integrator::Bindings;
using integrator::SqlValue;

using testing::failure;
using testing::kRemoteClosed;
using testing::kRemoteShared;

enum class Backing { Directory, Host };

// Gives each parameterised test a readable suffix. The test framework accepts letters, digits and
// underscores, and the names must be unique within the suite.
std::string backing_name(const ::testing::TestParamInfo<Backing>& info) {
  return info.param == Backing::Directory ? "Directory" : "HostBucket";
}

// A bucket of either kind, and remotes opened on it.
class Bucket {
 public:
  explicit Bucket(Backing backing) : backing_(backing) {}

  // Every call opens the same storage, so several remotes from one Bucket see each other's
  // revisions. The Bucket must outlive them, because it owns both the directory and the host
  // table.
  SdkResult<std::shared_ptr<Remote>> open(RemoteOptions options = {}) {
    if (backing_ == Backing::Directory) {
      return Remote::from_directory_with_options((directory_.path() / "bucket").string(), options);
    }
    return Remote::from_runtime_storage_with_options(host_.table, options);
  }
  // Records a failure and returns null, so a test that goes on to use the remote should assert it
  // first.
  std::shared_ptr<Remote> must_open(RemoteOptions options = {}) {
    auto remote = open(options);
    EXPECT_TRUE(remote) << remote.error().message;
    return remote ? *remote : nullptr;
  }

 private:
  Backing backing_;
  testing::TempDirectory directory_{"sdk-remote"};
  testing::LockedHostBucket host_;
};

// A local database that publishes one revision to the remote per call of `publish`.
class Writer {
 public:
  // Holds a share of the remote's exchange while it lives, so the remote can't be closed until the
  // writer is gone.
  explicit Writer(const std::shared_ptr<Remote>& remote) {
    auto exchange = remote->share_exchange();
    EXPECT_TRUE(exchange) << exchange.error().message;
    exchange_ = *exchange;
    integrator::SessionOptions options;
    options.sync_policy.manual = true;
    auto session = integrator::Session::open(root_.path().string(), "client-writer", options);
    EXPECT_TRUE(session) << session.error().message;
    session_ = *session;
    EXPECT_TRUE(session_->execute("CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)",
                                  Bindings::positional()));
  }

  // Inserts a row and publishes it; the revision the publication wrote.
  integrator::Digest publish(int id) {
    // One insert and one sync, so each call adds one revision and the caller can match revisions
    // to ids by position.
    auto inserted = session_->execute_mutation(
        "INSERT INTO items(id, label) VALUES (?, ?)",
        Bindings::positional({SqlValue::integer(id), SqlValue::text("row " + std::to_string(id))}));
    EXPECT_TRUE(inserted) << inserted.error().message;
    auto synced = session_->sync_with_uploads(*exchange_, std::nullopt);
    EXPECT_TRUE(synced) << synced.error().message;
    const auto* published = synced ? std::get_if<integrator::Published>(&*synced) : nullptr;
    EXPECT_TRUE(published);
    // Falls back to a default digest when nothing was published; the expectation above has already
    // failed the test if the outcome was of another kind.
    return published && published->outcome.published_revision
               ? *published->outcome.published_revision
               : integrator::Digest{};
  }

 private:
  // First in the class and so last to be destroyed: the session goes before the directory it works
  // in.
  testing::TempDirectory root_{"sdk-remote-writer"};
  std::shared_ptr<integrator::Exchange> exchange_;
  std::shared_ptr<integrator::Session> session_;
};

// ---- Options --------------------------------------------------------------------------------

TEST(RemoteOptionsCheck, BoundsAreCheckedBeforeTheBucketIsTouched) {
  const QuillmereError out_of_bounds{"remote concurrency is outside the supported bounds",
                                     code::kInvalidArgument,
                                     "Set QuillmereRemoteOptionsV1.read_concurrency to 1 to 256 "
                                     "and write_concurrency to 1 to 128.",
                                     ErrorCategory::ChangeRequired};
  struct Case {
    std::uint32_t read;
    std::uint32_t write;
    bool accepted;
  };
  // Each limit is tried at its edges: 256/128 and 1/1 are the largest and smallest accepted pairs,
  // while each refused pair has one value just outside its range and the other inside.
  const Case cases[] = {{256, 128, true}, {1, 1, true},   {257, 16, false},
                        {32, 129, false}, {0, 16, false}, {32, 0, false}};
  testing::TempDirectory directory{"sdk-remote-options"};
  testing::LockedHostBucket host;
  int opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.write));
    const RemoteOptions options{std::nullopt, c.read, c.write};
    // A new path for each case, so finding a directory there can't be the result of an earlier
    // case.
    const auto path = directory.path() / ("bucket-" + std::to_string(opened++));
    auto on_directory = Remote::from_directory_with_options(path.string(), options);
    auto on_host = Remote::from_runtime_storage_with_options(host.table, options);
    if (c.accepted) {
      ASSERT_TRUE(on_directory) << on_directory.error().message;
      ASSERT_TRUE(on_host) << on_host.error().message;
      EXPECT_EQ((*on_directory)->read_concurrency(), c.read);
      EXPECT_EQ((*on_host)->write_concurrency(), c.write);
    } else {
      EXPECT_EQ(failure(on_directory), out_of_bounds);
      EXPECT_EQ(failure(on_host), out_of_bounds);
      // A refused open must leave no directory behind, which shows that the bounds are tested
      // before the bucket is created.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }

  // The path is tested first, whatever the concurrency.
  const QuillmereError empty{"remote directory path is empty", code::kInvalidArgument,
                             "Pass a nonempty directory path and retry.",
                             ErrorCategory::ChangeRequired};
  // Both the path and the limits are wrong here, so the error that comes back shows which is
  // tested first.
  EXPECT_EQ(failure(Remote::from_directory_with_options("", RemoteOptions{std::nullopt, 0, 0})),
            empty);
  EXPECT_EQ(failure(Remote::from_directory_with_options("", RemoteOptions{})), empty);
}

// What the exchange-open exports received.
struct OpenSeen {
  QuillmereRuntimeExchangeOptionsV1 options{};
  int opens = 0;
};
// Reached by the replacement exports below, which capture nothing and so can't hold a reference to
// the test's local record.
OpenSeen* open_seen = nullptr;

TEST(RemoteOptionsCheck, TheLimitsAndRetentionReachTheExchange) {
  OpenSeen seen;
  open_seen = &seen;
  integrator::RuntimeExports counted = integrator::library_exports();
  // The directory and the host bucket are opened through different exports, so both are replaced.
  // Each records its options and then calls the real function, which keeps the runtime's own
  // refusals visible to the test.
  counted.exchange_open_filesystem = [](const QuillmereRuntimeExchangeOptionsV1* options,
                                        const std::uint8_t* root, std::uint64_t root_len,
                                        std::uint64_t* exchange, QuillmereRuntimeErrorV1* error) {
    open_seen->options = *options;
    ++open_seen->opens;
    return quillmere_runtime_exchange_open_filesystem_v1(options, root, root_len, exchange, error);
  };
  counted.exchange_open_with_bucket = [](const QuillmereRuntimeExchangeOptionsV1* options,
                                         const QuillmereRuntimeBucketAdapterV1* adapter,
                                         std::uint64_t* exchange, QuillmereRuntimeErrorV1* error) {
    open_seen->options = *options;
    ++open_seen->opens;
    return quillmere_runtime_exchange_open_with_bucket_v1(options, adapter, exchange, error);
  };
  const integrator::ScopedRuntimeExports scope(counted);

  for (const Backing backing : {Backing::Directory, Backing::Host}) {
    SCOPED_TRACE(backing == Backing::Directory ? "directory" : "host");
    Bucket bucket(backing);
    // The counter runs on across both backings, so it is compared with its value at the start of
    // the round.
    const int before = seen.opens;
    auto defaults = bucket.must_open();
    // One open of a remote reaches the runtime once, so the options recorded are those of this
    // call.
    ASSERT_EQ(seen.opens, before + 1);
    EXPECT_EQ(seen.options.read_concurrency, 32U);
    EXPECT_EQ(seen.options.write_concurrency, 16U);
    EXPECT_EQ(seen.options.retention_target, 10U);
    EXPECT_EQ(seen.options.retention_high_watermark, 20U);
    EXPECT_EQ(defaults->retention(), (RetentionBounds{10, 20}));

    // No retention bounds are passed, and the runtime receives zeros for both values instead of
    // the defaults 10 and 20.
    auto unbounded = bucket.must_open(RemoteOptions{std::nullopt, 7, 3});
    EXPECT_EQ(seen.options.read_concurrency, 7U);
    EXPECT_EQ(seen.options.write_concurrency, 3U);
    EXPECT_EQ(seen.options.retention_target, 0U);
    EXPECT_EQ(seen.options.retention_high_watermark, 0U);

    // The runtime's own refusal of a retention pair comes back translated.
    auto refused = bucket.open(RemoteOptions{RetentionBounds{5, 5}, 4, 4});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "retention high watermark must exceed its target");
    EXPECT_EQ(refused.error().code, code::kInvalidState);
  }
  open_seen = nullptr;
}

// ---- Status, collection and recovery -----------------------------------------------------------

class RemoteOnBucket : public ::testing::TestWithParam<Backing> {
 protected:
  // A new Bucket for each test and each backing. As a fixture member it outlives the remotes,
  // which are locals of the test body.
  Bucket bucket_{GetParam()};
};

// Opened without a retention policy, so no collection is scheduled by itself and the counts below
// change through the explicit calls alone.
TEST_P(RemoteOnBucket, CollectionKeepsTheLastRevisionsAndRecoveryDefers) {
  auto remote = bucket_.must_open(RemoteOptions{std::nullopt, 4, 4});
  ASSERT_TRUE(remote);
  auto fresh = remote->status();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->closed);
  EXPECT_FALSE(fresh->maintenance_pending);
  EXPECT_EQ(fresh->deferred_maintenance, 0U);

  Writer writer(remote);
  std::vector<integrator::Digest> revisions;
  // Revision n ends up at index n - 1, which the floor check relies on.
  for (int id = 1; id <= 5; ++id) revisions.push_back(writer.publish(id));
  auto published = remote->status();
  ASSERT_TRUE(published) << published.error().message;
  // Nothing has been collected yet, so all five publications are retained.
  EXPECT_EQ(published->retained_count, 5U);
  EXPECT_FALSE(published->maintenance_pending) << "no policy schedules nothing";

  // An unbounded policy is refused before anything else.
  EXPECT_EQ(failure(remote->collect(RetentionPolicy::unbounded())),
            (QuillmereError{"collect needs a bounded retention policy", code::kInvalidArgument,
                            "Pass a QuillmereRetentionPolicyV1 with keep_last above 0 and "
                            "collect_at above keep_last.",
                            ErrorCategory::ChangeRequired}));

  // Keeps the last 2 of 5 revisions: those at indexes 3 and 4. The older one, index 3, becomes the
  // new floor.
  auto collected = remote->collect(RetentionPolicy::bounded(2, 3));
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_FALSE(collected->deferred);
  EXPECT_GT(collected->counters[2], 0U) << "retired objects were deleted";
  ASSERT_TRUE(collected->floor_after);
  // The floor moved up to the older of the two revisions kept.
  EXPECT_EQ(*collected->floor_after, revisions[3]);
  // The next publication sees the two kept revisions and its own.
  writer.publish(6);
  auto after = remote->status();
  ASSERT_TRUE(after) << after.error().message;
  // The two kept revisions plus the one just published make 3.
  EXPECT_EQ(after->retained_count, 3U);

  // Keeping all three retained revisions leaves the floor.
  auto again = remote->collect(RetentionPolicy::bounded(3, 4));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->deferred);
  EXPECT_EQ(again->floor_before, collected->floor_after);
  EXPECT_EQ(again->floor_after, collected->floor_after);

  // With no tenure abandoned, recovery reports that a normal collection is still needed.
  auto recovered = remote->recover_abandoned_collection();
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(recovered->deferred);
}

TEST_P(RemoteOnBucket, PublicationsPastCollectAtScheduleACollection) {
  // Keeps 1 and collects once more than 2 are retained, so the third publication below goes past
  // the limit.
  auto remote = bucket_.must_open(RemoteOptions{RetentionBounds{1, 2}, 4, 4});
  ASSERT_TRUE(remote);
  Writer writer(remote);
  for (int id = 1; id <= 3; ++id) writer.publish(id);
  auto status = remote->status();
  ASSERT_TRUE(status) << status.error().message;
  // Pending, not done: publishing schedules the collection but leaves the work for later.
  EXPECT_TRUE(status->maintenance_pending);
  EXPECT_EQ(status->deferred_maintenance, 0U);
  // The next read of the head runs the scheduled collection.
  auto exchange = remote->share_exchange();
  ASSERT_TRUE(exchange);
  // This read is what triggers the collection; the status before and after it shows the flag going
  // from set to clear.
  ASSERT_TRUE((*exchange)->ensure_current());
  status = remote->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->maintenance_pending);
}

// The keep_last each collection export received.
std::vector<std::uint64_t>* collect_keep_last = nullptr;

// Recovery takes no policy argument, so its keep_last comes from the remote's own retention or,
// without one, from a default of 10.
TEST_P(RemoteOnBucket, RecoveryKeepsThePolicysKeepLastOrTen) {
  std::vector<std::uint64_t> seen;
  collect_keep_last = &seen;
  integrator::RuntimeExports counted = integrator::library_exports();
  counted.exchange_collect = [](std::uint64_t exchange, std::uint64_t keep_last,
                                std::uint32_t recover, QuillmereRuntimeCollectionReportV1* report,
                                std::uint32_t size, QuillmereRuntimeErrorV1* error) {
    // Packs both arguments into one number: keep_last times 10, plus the recover flag. Recovery
    // with 10 gives 101, recovery with 3 gives 31, and a plain collection with 5 gives 50.
    collect_keep_last->push_back(keep_last * 10 + recover);
    return quillmere_runtime_exchange_collect_v1(exchange, keep_last, recover, report, size, error);
  };
  const integrator::ScopedRuntimeExports scope(counted);
  // Two remotes over the same bucket, which differ in their retention policy.
  auto unbounded = bucket_.must_open(RemoteOptions{std::nullopt, 4, 4});
  auto bounded = bucket_.must_open(RemoteOptions{RetentionBounds{3, 8}, 4, 4});
  ASSERT_TRUE(unbounded && bounded);
  ASSERT_TRUE(unbounded->recover_abandoned_collection());
  ASSERT_TRUE(bounded->recover_abandoned_collection());
  // An explicit collection takes its own keep_last, not collect_at nor the remote's policy.
  ASSERT_TRUE(bounded->collect(RetentionPolicy::bounded(5, 6)));
  // The order of the values is the order of the three calls, so a missing or extra call to the
  // export would show as well.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{101, 31, 50}));
  collect_keep_last = nullptr;
}

// ---- Close and sharing -----------------------------------------------------------------------

TEST_P(RemoteOnBucket, CloseIsRefusedWhileADatabaseSharesTheExchange) {
  auto remote = bucket_.must_open();
  ASSERT_TRUE(remote);
  {
    // The writer must be gone before the close is tried, or its share would be the reason for the
    // refusal instead of the reader's.
    Writer writer(remote);
    writer.publish(1);
  }
  // A sparse database over the remote, as a database open makes it.
  testing::TempDirectory root{"sdk-remote-reader"};
  auto exchange = remote->share_exchange();
  ASSERT_TRUE(exchange) << exchange.error().message;
  integrator::SessionOptions options;
  options.sync_policy.manual = true;
  auto session = integrator::Session::open_sparse_selected(root.path().string(), "client-reader",
                                                           std::nullopt, options, *exchange);
  ASSERT_TRUE(session) << session.error().message;
  // Drops the test's own share. From here the session is the one holder outside the remote, so the
  // refusal below is caused by the open database.
  exchange->reset();

  EXPECT_EQ(failure(remote->close()), kRemoteShared);
  // A refused close must change nothing; the calls that follow check that the remote and the
  // session both still work.
  EXPECT_FALSE(remote->is_closed());
  // Still usable, by the remote and by the database.
  ASSERT_TRUE(remote->status());
  ASSERT_TRUE(remote->collect(RetentionPolicy::bounded(5, 6)));
  auto rows = (*session)->execute("SELECT count(*) FROM items", Bindings::positional());
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)}}));

  // A closed database lets go of the exchange, though its object lives on.
  ASSERT_TRUE((*session)->close());
  // The session object still exists at this point, so what frees the exchange is closing the
  // database, not destroying it.
  ASSERT_TRUE(remote->close());
  EXPECT_TRUE(remote->is_closed());
  ASSERT_TRUE(remote->close()) << "close is idempotent";

  // Status is the one call here that still succeeds on a closed remote: it reports closed, with no
  // retained count. The others return the closed error.
  EXPECT_EQ(remote->status(), (RemoteStatus{std::nullopt, false, 0, true}));
  EXPECT_EQ(failure(remote->share_exchange()), kRemoteClosed);
  EXPECT_EQ(failure(remote->collect(RetentionPolicy::bounded(1, 2))), kRemoteClosed);
  EXPECT_EQ(failure(remote->recover_abandoned_collection()), kRemoteClosed);
  // The policy is tested before the closed remote.
  EXPECT_EQ(failure(remote->collect(RetentionPolicy::unbounded())).value().code,
            code::kInvalidArgument);
}

// Shares are counted by reference, so the test hands the exchange from one holder to the next and
// tries the close at each step.
TEST_P(RemoteOnBucket, AnyHeldShareBlocksCloseUntilItsLastCopyGoes) {
  auto remote = bucket_.must_open();
  ASSERT_TRUE(remote);
  auto share = remote->share_exchange();
  ASSERT_TRUE(share);
  auto copy = *share;
  // The copy still holds the exchange, so releasing the original share is not enough for a close.
  share->reset();
  EXPECT_EQ(failure(remote->close()), kRemoteShared);
  // Taken while `copy` is still held, so when that goes there is a separate share left to block
  // the close.
  auto second = remote->share_exchange();
  ASSERT_TRUE(second);
  copy.reset();
  EXPECT_EQ(failure(remote->close()), kRemoteShared);
  second->reset();
  // With the last share gone, the remote is the sole holder and the close goes through.
  ASSERT_TRUE(remote->close());
}

// Close fails at the runtime once, then succeeds.
int failing_closes = 0;

TEST_P(RemoteOnBucket, AFailedRuntimeCloseLeavesTheRemoteOpen) {
  // Set back to zero because the test runs once for each backing in the same process.
  failing_closes = 0;
  auto remote = bucket_.must_open();
  ASSERT_TRUE(remote);
  integrator::RuntimeExports failing = integrator::library_exports();
  // Never calls the real close, so the runtime's exchange stays open and the remote can still be
  // used and closed afterwards.
  failing.exchange_close = [](std::uint64_t, QuillmereRuntimeErrorV1* error) -> std::uint32_t {
    // Static, because the error record holds just a pointer to the text, which must stay valid
    // after the lambda returns.
    static constexpr char kMessage[] = "played storage failure";
    ++failing_closes;
    error->status = 4;
    error->message_data = reinterpret_cast<const std::uint8_t*>(kMessage);
    // Leaves out the string's terminator, which `sizeof` counts.
    error->message_len = sizeof(kMessage) - 1;
    return 4;
  };
  {
    const integrator::ScopedRuntimeExports scope(failing);
    auto closed = remote->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "played storage failure");
    EXPECT_EQ(closed.error().code, code::kTemporarilyUnavailable);
  }
  // One call to `close` makes one attempt; the SDK does not retry a failure that it reports as
  // temporary.
  EXPECT_EQ(failing_closes, 1);
  EXPECT_FALSE(remote->is_closed());
  auto status = remote->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->closed);
  // Outside the block the library's own close is back in place, so the same remote now closes
  // normally.
  ASSERT_TRUE(remote->close());
  EXPECT_TRUE(remote->is_closed());
}

// Whether the runtime still knows the exchange handle.
bool exchange_registered(std::uint64_t handle) {
  // Asks the runtime directly by handle, without going through a Remote or an exchange object, so
  // it works after both are gone. A failed status call counts as not registered.
  QuillmereRuntimeExchangeStatusV1 record{};
  // Starts from a fresh record because its message buffer is released below whether or not the
  // call failed.
  QuillmereRuntimeErrorV1 error = integrator::fresh_error_record();
  const std::uint32_t status =
      quillmere_runtime_exchange_status_v1(handle, &record, sizeof(record), &error);
  (void)quillmere_runtime_buffer_release_v1(error.message_buffer, nullptr);
  return status == 0;
}

// The remote and its shares own the exchange together, so it is closed by whichever goes last.
// Both orders are tried: the share outliving the remote, and the remote going last.
TEST_P(RemoteOnBucket, TheLastReferenceClosesTheExchange) {
  auto remote = bucket_.must_open();
  ASSERT_TRUE(remote);
  auto share = remote->share_exchange();
  ASSERT_TRUE(share);
  // A plain number, so keeping it does not keep the exchange alive.
  const std::uint64_t handle = (*share)->handle();
  ASSERT_NE(handle, 0U);
  // Destroys the remote without calling `close`, which would be refused while the share is held.
  remote.reset();
  // The share outlives the remote and still reaches the bucket.
  EXPECT_TRUE(exchange_registered(handle));
  EXPECT_TRUE((*share)->current_revision());
  share->reset();
  EXPECT_FALSE(exchange_registered(handle));

  // A remote without shares closes its exchange when it goes.
  auto alone = bucket_.must_open();
  ASSERT_TRUE(alone);
  // Taken just to learn the handle, and released before `alone`, so that the remote is the last
  // holder.
  auto probe = alone->share_exchange();
  const std::uint64_t alone_handle = (*probe)->handle();
  probe->reset();
  alone.reset();
  EXPECT_FALSE(exchange_registered(alone_handle));
}

// Runs every RemoteOnBucket test twice, once for each backing, with suffixes from `backing_name`.
INSTANTIATE_TEST_SUITE_P(Backings, RemoteOnBucket,
                         ::testing::Values(Backing::Directory, Backing::Host), backing_name);

// ---- Races ------------------------------------------------------------------------------------

// Threads take shares (as database opens do) and read status while one thread closes: the close
// either is refused as shared, or every share after it is refused; no share is ever closed.
TEST(RemoteRace, CloseAgainstSharesNeverHandsOutAClosedExchange) {
  testing::TempDirectory directory{"sdk-remote-race"};
  constexpr int kRounds = 40;
  constexpr int kSharers = 3;
  int refused_closes = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::shared_ptr<Remote> remote = testing::must_open_directory_remote(
        directory.path() / "bucket", RemoteOptions{std::nullopt, 2, 2});
    ASSERT_TRUE(remote);
    // Holds every thread in a spin until all have been created, so that the close and the shares
    // start close together.
    std::atomic<bool> go{false};
    std::atomic<bool> closed_seen{false};
    std::atomic<int> closed_shares{0};
    std::atomic<int> wrong_refusals{0};
    std::atomic<int> late_shares{0};
    std::vector<std::thread> sharers;
    for (int i = 0; i < kSharers; ++i) {
      sharers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        for (int attempt = 0; attempt < 20; ++attempt) {
          // Must be read before the share is tried. If it is already true then, the close had
          // succeeded earlier, so a share obtained afterwards is counted as late.
          const bool after_close = closed_seen.load();
          // The first thread reads status and never takes a share. Status has to succeed before
          // and after the close, so a failure counts as a wrong refusal.
          if (i == 0) {
            auto status = remote->status();
            if (!status) wrong_refusals.fetch_add(1);
            continue;
          }
          auto share = remote->share_exchange();
          if (!share) {
            // Closed is the one acceptable reason for not getting a share.
            if (share.error() != kRemoteClosed) wrong_refusals.fetch_add(1);
            continue;
          }
          if (after_close) late_shares.fetch_add(1);
          // Checked while the share is held: the handle must not be zero and a read through it
          // must work. The share ends with the iteration, which gives the close a chance to find
          // the exchange unshared.
          if ((*share)->handle() == 0 || !(*share)->current_revision()) closed_shares.fetch_add(1);
        }
      });
    }
    // Not atomic: the closer thread writes it and the main thread reads it after the join, which
    // orders the two.
    SdkResult<void> closed;
    std::thread closer([&] {
      while (!go.load()) std::this_thread::yield();
      closed = remote->close();
      if (closed) closed_seen.store(true);
    });
    go.store(true);
    // All threads are joined before the round ends, because they use the round's local variables
    // by reference.
    closer.join();
    for (auto& sharer : sharers) sharer.join();
    EXPECT_EQ(closed_shares.load(), 0);
    EXPECT_EQ(wrong_refusals.load(), 0);
    EXPECT_EQ(late_shares.load(), 0);
    // A refusal is acceptable if it says shared. The sharers have ended by now and their shares
    // with them, so a second close has to succeed.
    if (!closed) {
      EXPECT_EQ(closed.error(), kRemoteShared);
      ++refused_closes;
      ASSERT_TRUE(remote->close()) << "nothing is shared any more";
    }
    // Whichever side won, the remote is closed at this point and hands out no more shares.
    EXPECT_EQ(failure(remote->share_exchange()), kRemoteClosed);
  }
  // Both outcomes are legitimate; the count only shows the race was exercised.
  RecordProperty("refused_closes", refused_closes);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_remote_test
