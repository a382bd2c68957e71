// The four sparse open exports as a host calls them: over a directory bucket and over the C test
// host's bucket, following the head or pinned at an exact revision, the exchange attachment they
// hold and give back, their refusals, and an open attempted from inside a host bucket callback.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bucket_storage_adapter.hpp"
#include "connection_handles.hpp"
#include "exchange_handles.hpp"
#include "export_calls.hpp"
#include "export_calls.hpp"
#include "quillmere_runtime.h"
#include "remote_bucket_writer.hpp"
#include "session_handles.hpp"
#include "sparse_fixtures.hpp"
#include "temp_directory.hpp"
#include "test_host.h"

namespace quillmere::session_sparse_exports_test {
namespace {

using testing::TempDirectory;

using testing::HostBucket;
using testing::Reply;

const Reply kOk{};
// Status 18 covers the refusals of bad arguments, closed handles and wrong state in these tests. A
// revision outside the retained history comes back as 13 instead.
Reply refused(const std::string& message) { return {18, message}; }

// Must match the bound in `statements()`: the recursion starts at 1 and adds one while i < 40, so
// the last row is 40.
constexpr std::int64_t kRows = 40;
constexpr std::string_view kAttached = "exchange handle has an attached sparse session";

const std::vector<std::string>& statements() {
  static const std::vector<std::string> sql = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "INSERT INTO t SELECT i, hex(zeroblob(15000)) FROM n",
  };
  return sql;
}

// The pages of a WAL database with `kRows` rows, made once.
const std::vector<PageBytes>& image() {
  // Built on the first call and shared by the tests after that, so the database is captured once
  // per process.
  static const std::vector<PageBytes> pages =
      testing::captured_image(SqliteEngineProfile::WalExclusiveV1, statements());
  return pages;
}

// Publishes `image()` as the head of `bucket`; the revision.
Digest publish(std::shared_ptr<BucketStorage> bucket) {
  // The writer takes over the caller's share of the bucket; `bucket` is empty from here on.
  testing::RemoteBucketWriter writer(std::move(bucket));
  return writer.publish(image(), true);
}

// Owns one exchange handle, with zero meaning that none was opened. It cannot be copied, since two
// owners would release the same handle. Sessions have to be closed before it goes out of scope,
// because an exchange refuses to close while one is attached; the destructor ignores that reply,
// just as it ignores a second close after a test closed the handle itself.
struct Exchange {
  std::uint64_t handle = 0;
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  ~Exchange() {
    if (handle == 0) return;
    (void)quillmere_runtime_exchange_close_v1(handle, nullptr);
    (void)quillmere_runtime_exchange_release_v1(handle, nullptr);
  }
};

ExchangeOptionsV1 exchange_defaults() {
  ExchangeOptionsV1 options;
  quillmere_runtime_exchange_options_init_v1(&options);
  return options;
}

// The root goes over as a pointer and a length, so `text` has to live until the call returns.
Reply open_directory_exchange(const std::filesystem::path& root, std::uint64_t* handle,
                              const ExchangeOptionsV1& options = exchange_defaults()) {
  const std::string text = root.string();
  return testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_open_filesystem_v1(
        &options, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), handle, e);
  });
}

// Closes without releasing, so the handle stays known and later calls on it can be answered with
// "exchange handle is closed".
Reply close_exchange(std::uint64_t handle) {
  return testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(handle, e); });
}

// Looks the exchange up inside the library, as a test would otherwise see the count only through
// refused closes. An unknown handle gives UINT64_MAX, which cannot pass for the small counts
// expected here.
std::uint64_t attached_sessions(std::uint64_t exchange) {
  auto entry = lookup_exchange(exchange);
  return entry ? (*entry)->attached_sessions() : UINT64_MAX;
}

// The records of one sparse open over a fresh root.
struct SparseOpen {
  // The members are built before this body runs, so `root` and `client` already hold their final
  // texts. The open record points into those two members, so the object has to stay in place for
  // as long as the record is used.
  SparseOpen() {
    quillmere_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(root.data());
    options.root_len = root.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    quillmere_runtime_attachment_options_init_v1(&attachment);
    quillmere_runtime_sparse_options_init_v1(&sparse);
    quillmere_runtime_prefetch_options_init_v1(&prefetch);
  }
  // The flag and the bytes go together: a nonzero revision without flag bit 0 is refused, and the
  // flag without the bytes would pin the zero digest.
  void pin(const Digest& revision) {
    sparse.flags = 1;
    std::memcpy(sparse.revision, revision.bytes().data(), 32);
  }

  // The exchange handle is passed on as given, so tests can also hand over 0 or a closed handle.
  Reply open(std::uint64_t exchange, std::uint64_t* handle) const {
    return testing::call_reply([&](ErrorV1* e) {
      return quillmere_runtime_session_open_sparse_v1(&options, &attachment, &sparse, exchange,
                                                      handle, e);
    });
  }
  Reply open_prefetching(std::uint64_t exchange, std::uint64_t* handle) const {
    return testing::call_reply([&](ErrorV1* e) {
      return quillmere_runtime_session_open_sparse_prefetch_v1(&options, &attachment, &sparse,
                                                               &prefetch, exchange, handle, e);
    });
  }

  // The order of these members matters: `root` is initialized from `directory`, so the directory
  // must be declared first.
  TempDirectory directory;
  std::string root = directory.path().string();
  std::string client = "sparse-client";
  OpenOptionsV1 options{};
  AttachmentOptionsV1 attachment{};
  SparseOptionsV1 sparse{};
  PrefetchOptionsV1 prefetch{};
};

// Releases the handle only after a successful close. After a refusal the handle is still the
// caller's, and the reply says why.
Reply close_session(std::uint64_t session) {
  Reply reply = testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(session, e); });
  if (reply == kOk) (void)quillmere_runtime_session_release_v1(session, nullptr);
  return reply;
}

// A connection of `session` opened through the interface, with its runtime for statements.
struct Connection {
  std::uint64_t handle = 0;
  std::optional<SqliteSessionRuntime> runtime;
  // `checkpointing`: the attachment options ask for checkpoint limits (their default).
  explicit Connection(std::uint64_t session, const PrefetchOptionsV1* prefetch = nullptr,
                      bool checkpointing = true) {
    AttachmentOptionsV1 attachment;
    quillmere_runtime_attachment_options_init_v1(&attachment);
    // Clears bit 0 only and leaves the other flags as init set them.
    if (!checkpointing) attachment.flags &= ~1u;
    // A fatal assertion returns from its function and cannot be used in a constructor, so a failed
    // connect is recorded here and the lookup below ends the work early.
    EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
                return quillmere_runtime_session_connect_v1(session, &attachment, prefetch,
                                                            &handle, e);
              }),
              kOk);
    auto entry = lookup_connection(handle);
    if (!entry) return;
    // The lock is held only while the runtime is taken from the connection's state. It ends with
    // the constructor, so later statements run without it.
    auto guard = (*entry)->lock();
    if (guard) runtime = (*entry)->state().runtime;
  }
  Connection(const Connection&) = delete;
  ~Connection() {
    // Members are destroyed after this body, so without the reset this object would still hold the
    // runtime while the connection is being closed.
    runtime.reset();
    (void)quillmere_runtime_connection_close_v1(handle, nullptr);
    (void)quillmere_runtime_connection_release_v1(handle, nullptr);
  }
  // Needs a runtime, so the constructor must have found and locked the connection. An error is
  // passed on as it is; on success only the rows are kept from the observed result.
  Result<SqliteRows> execute(const std::string& sql) const {
    auto rows = runtime->execute_observed(sql, SqliteBindings::positional());
    if (!rows) return std::unexpected(rows.error());
    return std::move(rows->rows);
  }
  // Gives -1 when the statement fails or returns no row, a value that no count can equal. The
  // error text is read only if the expectation fails.
  std::int64_t count() const {
    auto rows = execute("SELECT count(*) FROM t");
    EXPECT_TRUE(rows) << rows.error().debug_string();
    return rows && !rows->rows.empty() ? *rows->rows[0][0].as_integer() : -1;
  }
};

// What the session record holds: its scheduler's state and the plan of its default connection.
struct SessionView {
  AutoSyncScheduler::State scheduler;
  bool exact_revision;
  bool plan_checkpoints;
  bool plan_prefetches;
};

// Copies the values out, so the result stays usable after the lock on the session record is gone.
// The scheduler is asked first, through its own accessor, and the record is locked only
// afterwards.
SessionView view(std::uint64_t session) {
  auto entry = lookup_session(session);
  EXPECT_TRUE(entry);
  SessionView result{};
  result.scheduler =
      (*entry)->with_auto_sync([](AutoSyncScheduler& s) { return s.state(); }).value();
  auto locked = (*entry)->lock_for_observation();
  EXPECT_TRUE(locked);
  const SessionSlot& slot = locked->slot();
  result.exact_revision = slot.exact_revision;
  // False both when there is no default plan and when the plan carries no checkpoint choice.
  result.plan_checkpoints = slot.default_plan && slot.default_plan->checkpoint.has_value();
  result.plan_prefetches = slot.default_plan && slot.default_plan->prefetch_options.has_value();
  return result;
}

// Publishes the image straight into a directory bucket and then opens an exchange over the same
// directory through the C interface. A test therefore starts with a head to read and with no
// session attached.
class SparseOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bucket = FilesystemBucketStorage::open(bucket_directory_.path());
    ASSERT_TRUE(bucket);
    revision_ = publish(*bucket);
    ASSERT_EQ(open_directory_exchange(bucket_directory_.path(), &exchange_.handle), kOk);
  }

  // Declared before the exchange and so destroyed after it: the exchange is closed while its
  // directory still exists.
  TempDirectory bucket_directory_;
  Exchange exchange_;
  std::optional<Digest> revision_;
};

TEST_F(SparseOpenTest, ASessionFollowingTheHeadReadsTheBucketAndHoldsTheExchange) {
  // Two roots share one exchange, so the attachment count can be watched going from 2 to 1 to 0.
  SparseOpen first, second;
  std::uint64_t a = 0, b = 0;
  ASSERT_EQ(first.open(exchange_.handle, &a), kOk);
  ASSERT_EQ(second.open(exchange_.handle, &b), kOk);
  EXPECT_EQ(attached_sessions(exchange_.handle), 2u);
  {
    const SessionView opened = view(a);
    EXPECT_EQ(opened.scheduler, AutoSyncScheduler::State::Scheduled) << "bound to the remote";
    EXPECT_FALSE(opened.exact_revision);
    EXPECT_TRUE(opened.plan_checkpoints);
    EXPECT_FALSE(opened.plan_prefetches);
    // The inner block ends the connection before its session is closed further down.
    Connection connection(a);
    EXPECT_EQ(connection.count(), kRows);
    EXPECT_TRUE(connection.execute("INSERT INTO t(body) VALUES ('local')"));
    // The session reads its own write on top of the fetched pages: 40 + 1 rows.
    EXPECT_EQ(connection.count(), kRows + 1);
  }
  // One attached session is enough to block the close. It is refused at 2 and again at 1, and
  // succeeds only at 0.
  EXPECT_EQ(close_exchange(exchange_.handle), refused(std::string(kAttached)));
  ASSERT_EQ(close_session(a), kOk);
  EXPECT_EQ(attached_sessions(exchange_.handle), 1u);
  EXPECT_EQ(close_exchange(exchange_.handle), refused(std::string(kAttached)));
  ASSERT_EQ(close_session(b), kOk);
  EXPECT_EQ(attached_sessions(exchange_.handle), 0u);
  EXPECT_EQ(close_exchange(exchange_.handle), kOk);
}

TEST_F(SparseOpenTest, AnExactRevisionSessionIsReadOnlyAndUnbound) {
  SparseOpen open;
  // Pins the revision that is also the head. The data is the same as for a session that follows
  // it, so what differs below comes from the pin.
  open.pin(*revision_);
  std::uint64_t session = 0;
  ASSERT_EQ(open.open(exchange_.handle, &session), kOk);
  SessionStatusV1 status;
  quillmere_runtime_session_status_init_v1(&status);
  ASSERT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_status_v1(session, &status, sizeof status, e);
            }),
            kOk);
  EXPECT_EQ(status.exact_revision, 1u);
  const SessionView opened = view(session);
  EXPECT_EQ(opened.scheduler, AutoSyncScheduler::State::Disabled);
  // The attachment record still asks for checkpoints, as init set it up, but the plan of a pinned
  // session carries none.
  EXPECT_FALSE(opened.plan_checkpoints);
  {
    // The connection asks for no checkpoint limits, in line with the session's plan.
    Connection connection(session, nullptr, false);
    EXPECT_EQ(connection.count(), kRows);
    auto write = connection.execute("INSERT INTO t(body) VALUES ('x')");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "exact-revision session cannot write the main database");
  }
  EXPECT_EQ(close_session(session), kOk);
}

TEST_F(SparseOpenTest, RefusedOpensTakeNothingAndAFailedStartGivesTheCountBack) {
  SparseOpen open;
  // A nonzero start value shows that a refused open writes 0 to the handle instead of leaving it
  // alone.
  std::uint64_t session = 77;
  // The digest of a single byte that was never published, so it names no revision in the bucket.
  const Digest retired = Digest::of(std::vector<std::uint8_t>{9});
  open.pin(retired);
  EXPECT_EQ(open.open(exchange_.handle, &session),
            (Reply{13, "revision is outside retained history: " + retired.to_string()}));
  EXPECT_EQ(session, 0u);
  // The open got as far as looking for the revision, yet the failure leaves no session counted on
  // the exchange.
  EXPECT_EQ(attached_sessions(exchange_.handle), 0u);

  SparseOpen fresh;
  fresh.sparse.reserved = 1;
  EXPECT_EQ(fresh.open(0, &session).status, 18u) << "the sparse record is checked first";
  fresh.sparse.reserved = 0;
  EXPECT_EQ(fresh.open(0, &session), refused("exchange handle must be nonzero"));
  // The prefetching form insists on its record: null is refused and does not mean "no
  // prefetching".
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_open_sparse_prefetch_v1(
                  &fresh.options, &fresh.attachment, &fresh.sparse, nullptr, exchange_.handle,
                  &session, e);
            }),
            refused("prefetch options are null"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_open_sparse_v1(&fresh.options, &fresh.attachment,
                                                              nullptr, exchange_.handle, &session,
                                                              e);
            }),
            refused("sparse options are null"));
  EXPECT_EQ(attached_sessions(exchange_.handle), 0u);

  // The exchange is closed but not released, so its entry can still be found. The open reports it
  // as closed, and the count reads 0 rather than the value for an unknown handle.
  ASSERT_EQ(close_exchange(exchange_.handle), kOk);
  EXPECT_EQ(fresh.open(exchange_.handle, &session), refused("exchange handle is closed"));
  EXPECT_EQ(attached_sessions(exchange_.handle), 0u);
}

TEST_F(SparseOpenTest, ThePrefetchFormKeepsItsRecordAndTheWidestReadConcurrencyIsAccepted) {
  ExchangeOptionsV1 options = exchange_defaults();
  options.read_concurrency = 256;
  // A second exchange over the fixture's directory, with a handle and an attachment count of its
  // own.
  Exchange wide;
  ASSERT_EQ(open_directory_exchange(bucket_directory_.path(), &wide.handle, options), kOk);
  SparseOpen open;
  std::uint64_t session = 0;
  ASSERT_EQ(open.open_prefetching(wide.handle, &session), kOk);
  EXPECT_TRUE(view(session).plan_prefetches);
  {
    // An explicit connection brings its own prefetch record; the plan kept by the session serves
    // the default connection.
    Connection connection(session, &open.prefetch);
    EXPECT_EQ(connection.count(), kRows);
    auto status = connection.runtime->prefetch_status();
    ASSERT_TRUE(status);
    // The outer result says the query worked, and the optional inside it says that this connection
    // does prefetch.
    EXPECT_TRUE(status->has_value());
  }
  EXPECT_EQ(close_session(session), kOk);
}

PrefetchStatusV1 session_prefetch_status(std::uint64_t session) {
  PrefetchStatusV1 status;
  quillmere_runtime_prefetch_status_init_v1(&status);
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_prefetch_status_v1(session, &status, sizeof status,
                                                                  e);
            }),
            kOk);
  return status;
}

// No connection is opened here. The statement goes through the session handle, so it runs on the
// default connection, and the prefetch record given at open has to take effect there.
TEST_F(SparseOpenTest, TheDefaultConnectionPrefetchesWithTheKeptRecord) {
  SparseOpen open;
  std::uint64_t session = 0;
  ASSERT_EQ(open.open_prefetching(exchange_.handle, &session), kOk);
  const SqliteRows rows =
      testing::must_execute(testing::Via::Session, session, "SELECT count(*) FROM t");
  EXPECT_EQ(testing::first_integers(rows), std::vector<std::int64_t>{kRows});
  const PrefetchStatusV1 status = session_prefetch_status(session);
  EXPECT_EQ(status.enabled, 1u);
  // The three counters are added up so that the test does not depend on which of them a page read
  // is counted in.
  EXPECT_GT(status.demand_submitted + status.demand_ready_hits + status.demand_joined, 0u);
  EXPECT_EQ(close_session(session), kOk);
}

// Nothing is published to this bucket, so there are no pages to read. The status has to show the
// configured budget all the same, with no demand read submitted.
TEST(SparseOpenOverAnEmptyBucket, APendingDefaultConnectionReportsItsConfiguredBudget) {
  TempDirectory empty;
  Exchange exchange;
  ASSERT_EQ(open_directory_exchange(empty.path(), &exchange.handle), kOk);
  SparseOpen open;
  // Gives 8 * 65536 = 524288 bytes, the figure that has to come back as the budget.
  open.prefetch.background_target = 8 * 65'536;
  std::uint64_t session = 0;
  ASSERT_EQ(open.open_prefetching(exchange.handle, &session), kOk);
  // The branch is pristine: the status call opens the default connection without attaching it.
  const PrefetchStatusV1 status = session_prefetch_status(session);
  EXPECT_EQ(status.enabled, 1u);
  EXPECT_EQ(status.background_state, 1u);
  EXPECT_EQ(status.budget_bytes, 8u * 65'536);
  EXPECT_EQ(status.demand_submitted, 0u);
  EXPECT_EQ(close_session(session), kOk);
}

TEST_F(SparseOpenTest, TheHostStorageFormsTakeTheAdapterOnlyOnceTheExchangeIsReserved) {
  TestHost local;
  test_host_init(&local);
  LocalAdapterV1 table;
  test_host_local_table(&local, &table);
  SparseOpen open;
  std::uint64_t session = 5;
  // A refused reservation leaves the host's table untouched.
  const LocalAdapterV1 before = table;
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_open_with_local_sparse_v1(
                  &open.options, &open.attachment, &open.sparse, &table, 0, &session, e);
            }),
            refused("exchange handle must be nonzero"));
  EXPECT_EQ(std::memcmp(&table, &before, sizeof table), 0);
  EXPECT_EQ(session, 0u);

  // Uses the same table again, which works because the refusal above did not take it over.
  ASSERT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_open_with_local_sparse_prefetch_v1(
                  &open.options, &open.attachment, &open.sparse, &open.prefetch, &table,
                  exchange_.handle, &session, e);
            }),
            kOk);
  // Taking the table over clears the host's user data pointer but keeps the size, so the host can
  // tell that the table is no longer its own.
  EXPECT_EQ(table.size, 64u);
  EXPECT_EQ(table.user_data, nullptr) << "the library owns the table now";
  EXPECT_EQ(attached_sessions(exchange_.handle), 1u);
  EXPECT_EQ(testing::first_integers(testing::must_execute(testing::Via::Session, session,
                                                          "SELECT count(*) FROM t")),
            std::vector<std::int64_t>{kRows});
  EXPECT_EQ(close_session(session), kOk);
  // Closing the session closes the host's adapter, exactly once. The host may be freed only after
  // that.
  EXPECT_EQ(local.close_calls, 1u);
  EXPECT_EQ(attached_sessions(exchange_.handle), 0u);
  test_host_free(&local);
}

// ---- The C host's bucket -------------------------------------------------------------------------

TEST(SparseOpenOverAHostBucket, ReadsPagesThroughTheHostsCallbacks) {
  HostBucket bucket;
  // The image is published through the host's own callbacks, so the exchange opened below finds it
  // in the same bucket.
  auto storage = CallbackBucketStorage::from_adapter(&bucket.table);
  ASSERT_TRUE(storage);
  publish(std::make_shared<CallbackBucketStorage>(std::move(*storage)));
  Exchange exchange;
  const ExchangeOptionsV1 options = exchange_defaults();
  ASSERT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_open_with_bucket_v1(&options, &bucket.table,
                                                                    &exchange.handle, e);
            }),
            kOk);
  SparseOpen open;
  std::uint64_t session = 0;
  ASSERT_EQ(open.open(exchange.handle, &session), kOk);
  // Taken after the open, so that calls made while opening do not satisfy the check below; the
  // reads of the connection have to add more.
  const unsigned calls = bucket.host.calls;
  {
    Connection connection(session);
    EXPECT_EQ(connection.count(), kRows);
  }
  EXPECT_GT(bucket.host.calls, calls);

  // From inside a bucket callback the open is refused before it reaches for the exchange.
  Reply inside;
  std::uint64_t nested = 99;
  // The host runs this probe from inside its bucket callbacks, which puts the nested open in the
  // middle of a library call.
  bucket.host.depth_probe = testing::run_callback_probe;
  // Captures locals by reference, so the probe may fire only while this test is still running.
  testing::callback_probe_body = [&] { inside = open.open(exchange.handle, &nested); };
  std::uint8_t revision[32];
  std::uint32_t present = 0;
  // Asking for the current revision makes the library call the bucket, which fires the probe. The
  // outer call still has to succeed although the open nested in it is refused.
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_current_revision_v1(exchange.handle, revision,
                                                                    &present, e);
            }),
            kOk);
  // Removed before the session is closed, so that later bucket calls do not run the nested open
  // again.
  bucket.host.depth_probe = nullptr;
  EXPECT_EQ(inside, refused("recursive Runtime Interface entry is refused"));
  EXPECT_EQ(nested, 0u);
  // Only the first session is counted; the nested attempt reserved nothing.
  EXPECT_EQ(attached_sessions(exchange.handle), 1u);
  EXPECT_EQ(close_session(session), kOk);
}

}  // namespace
}  // namespace quillmere::session_sparse_exports_test
