// Databases opened on a remote, over a directory bucket and over a C host's bucket table: the
// open refuses a closed remote before anything is created, reads what another session published
// as its pages arrive, keeps the remote from closing while open, and prefetches only when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "locked_host_bucket.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_database_remote_test {
namespace {

using integrator::Bindings;
using integrator::SqlValue;
using testing::empty_bindings;
using testing::kRemoteClosed;
using testing::manual_open_options;

// With the blob size below this makes 64 * 4096 = 262144 bytes of payload. The inserts, the
// expected sum and the lower bound on resident bytes all derive from these two constants, so
// changing one keeps them in step.
constexpr int kRows = 64;
constexpr int kBlobBytes = 4096;  // the rows span several 64 KiB pages

enum class Backing { Directory, Host };

// Each test holds its remote and database as locals, so both are gone before the fixture destroys
// the directories and the host bucket they use.
class DatabaseOnRemote : public ::testing::TestWithParam<Backing> {
 protected:
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed open is recorded
  // without stopping and comes back as null. That is why each caller asserts the pointer before
  // using it.
  std::shared_ptr<Remote> open_remote() {
    auto remote = GetParam() == Backing::Directory
                      ? Remote::from_directory_with_options(
                            (bucket_directory_.path() / "bucket").string(), RemoteOptions{})
                      : Remote::from_runtime_storage_with_options(host_.table, RemoteOptions{});
    EXPECT_TRUE(remote) << remote.error().message;
    return remote ? *remote : nullptr;
  }

  // Another client's session fills a table and publishes it through the remote's exchange.
  void publish_from_another_session(Remote& remote) {
    // The writer is an integrator session with its own root directory, so the only thing it shares
    // with the reader is the remote.
    auto exchange = remote.share_exchange();
    ASSERT_TRUE(exchange) << exchange.error().message;
    integrator::SessionOptions options;
    options.sync_policy.manual = true;
    auto writer = integrator::Session::open(writer_root_.path().string(), "client-writer", options);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE((*writer)->execute("CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)",
                                   Bindings::positional()));
    // SQLite's randomblob gives each row different bytes of a fixed length, so the sum of the
    // lengths can be predicted although the contents cannot.
    for (int id = 1; id <= kRows; ++id) {
      ASSERT_TRUE((*writer)->execute_mutation(
          "INSERT INTO blobs VALUES (?, randomblob(?))",
          Bindings::positional({SqlValue::integer(id), SqlValue::integer(kBlobBytes)})));
    }
    auto synced = (*writer)->sync_with_uploads(**exchange, std::nullopt);
    ASSERT_TRUE(synced) << synced.error().message;
    // A sync can succeed with other outcomes too. Only Published means that the rows are on the
    // remote for the reader to find.
    ASSERT_TRUE(std::holds_alternative<integrator::Published>(*synced));
    ASSERT_TRUE((*writer)->close());
  }

  // Each call opens the same root directory, which lets a test try the directory again after
  // closing the database.
  std::unique_ptr<Database> open_reader(const std::shared_ptr<Remote>& remote,
                                        OpenOptions options = manual_open_options()) {
    return testing::must_open_database(reader_root_.path(), std::move(options), remote);
  }

  testing::TempDirectory bucket_directory_{"sdk-db-remote-bucket"};
  testing::TempDirectory writer_root_{"sdk-db-remote-writer"};
  testing::TempDirectory reader_root_{"sdk-db-remote-reader"};
  testing::LockedHostBucket host_;
};

TEST_P(DatabaseOnRemote, ReadsWhatAnotherSessionPublishedAsItsPagesArrive) {
  auto remote = open_remote();
  ASSERT_TRUE(remote);
  publish_from_another_session(*remote);

  auto options = manual_open_options();
  // With prefetching off, the growth in resident bytes between the two status calls below can be
  // put down to the query and not to background loading.
  options.connection_options.prefetch_mode = PrefetchMode::Disabled;
  auto database = open_reader(remote, options);
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->has_remote());
  auto before = database->status();
  ASSERT_TRUE(before) << before.error().message;
  // Rows that another session published belong to the base, so a fresh open counts none of them as
  // pending.
  EXPECT_EQ(before->pending_commits, 0U);

  auto rows = database->query_with_engine("SELECT count(*), sum(length(data)) FROM blobs",
                                          empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(
      rows->values(0),
      (std::vector<SqlValue>{SqlValue::integer(kRows), SqlValue::integer(kRows * kBlobBytes)}));
  auto after = database->status();
  ASSERT_TRUE(after) << after.error().message;
  // The strict increase shows that the open had not already brought everything in. The next bound
  // shows that at least the 262144 payload bytes are resident once they were read; the cast comes
  // before the product so that it is computed in 64 bits.
  EXPECT_GT(after->resident_piece_bytes, before->resident_piece_bytes);
  EXPECT_GE(after->resident_piece_bytes, static_cast<std::uint64_t>(kRows) * kBlobBytes);

  // The database's own writes stay local until a sync.
  ASSERT_TRUE(database->execute("DELETE FROM blobs WHERE id = 1", empty_bindings()));
  EXPECT_EQ(database->status()->pending_commits, 1U);
  // The database has to close first, because the remote refuses to close while one is open on it.
  ASSERT_TRUE(database->close());
  ASSERT_TRUE(remote->close());
}

TEST_P(DatabaseOnRemote, TheRemoteStaysOpenWhileTheDatabaseIs) {
  auto remote = open_remote();
  ASSERT_TRUE(remote);
  auto database = open_reader(remote);
  ASSERT_TRUE(database);
  // The refusal must also leave things as they were: the status call below still succeeds on the
  // open database.
  auto refused = remote->close();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "remote still has open databases or snapshots");
  EXPECT_TRUE(database->status());

  ASSERT_TRUE(database->close());
  ASSERT_TRUE(remote->close());
  // Closing a remote that is already closed succeeds again instead of reporting an error.
  ASSERT_TRUE(remote->close());
  // A closed remote opens nothing, not even the database that used it before.
  auto reopened = open_with_options(reader_root_.path().string(), remote, manual_open_options());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), kRemoteClosed);
}

TEST_P(DatabaseOnRemote, ConnectionsPrefetchOnlyWhenTheirModeIsAutomatic) {
  auto remote = open_remote();
  ASSERT_TRUE(remote);
  publish_from_another_session(*remote);
  auto database = open_reader(remote);
  ASSERT_TRUE(database);
  // Both connections come from one database, so the mode is shown to belong to the connection and
  // not to the database that made it.
  for (const auto mode : {PrefetchMode::Automatic, PrefetchMode::Disabled}) {
    ConnectionOptions options;
    options.prefetch_mode = mode;
    auto connection = database->connect_with_options(options);
    ASSERT_TRUE(connection) << connection.error().message;
    auto status = (*connection)->status();
    ASSERT_TRUE(status) << status.error().message;
    // The prefetch part of the status is present for Automatic and absent for Disabled. The row
    // count below is the same for both, so the mode affects loading and not results.
    EXPECT_EQ(status->prefetch.has_value(), mode == PrefetchMode::Automatic);
    auto rows = (*connection)
                    ->query_with_engine("SELECT count(*) FROM blobs", empty_bindings(),
                                        QueryEngine::Sqlite);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->values(0).at(0), SqlValue::integer(kRows));
    ASSERT_TRUE((*connection)->close());
  }
  ASSERT_TRUE(database->close());
}

// The name generator makes the backing readable in test names, as in
// Backings/DatabaseOnRemote.TheRemoteStaysOpenWhileTheDatabaseIs/HostBucket. gtest accepts only
// unique names without spaces here.
INSTANTIATE_TEST_SUITE_P(Backings, DatabaseOnRemote,
                         ::testing::Values(Backing::Directory, Backing::Host),
                         [](const ::testing::TestParamInfo<Backing>& info) {
                           return info.param == Backing::Directory ? "Directory" : "HostBucket";
                         });

// Each open below has two things wrong with it, and the error that comes back shows which check
// runs first.
TEST(OpenWithOptions, AClosedRemoteIsRefusedAfterTheOptionsAndBeforeAnyFileExists) {
  testing::TempDirectory directory{"sdk-db-closed-remote"};
  auto remote =
      Remote::from_directory_with_options((directory.path() / "bucket").string(), RemoteOptions{});
  ASSERT_TRUE(remote) << remote.error().message;
  ASSERT_TRUE((*remote)->close());
  // Nothing creates this path beforehand, so its absence at the end shows that neither refused
  // open wrote there.
  const auto path = directory.path() / "database";

  auto bad_options = manual_open_options();
  // The remote is closed as well, yet the complaint is about this option, so the options are
  // validated before the remote is looked at.
  bad_options.local_compaction_bytes = 0;
  auto refused = open_with_options(path.string(), *remote, bad_options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "local_compaction_bytes must be positive");

  auto bad_identity = manual_open_options();
  // Here the closed remote is what gets reported, so its check comes ahead of any complaint about
  // the client id.
  bad_identity.client_id = "not portable";
  refused = open_with_options(path.string(), *remote, bad_identity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRemoteClosed);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_database_remote_test
