// Re-encryption between real remotes: a published database's data copied from a source remote to
// a target under a new key, read back by a sparse database on the target; the repeat that writes
// nothing; the request the runtime receives; and the refusals, the SDK's own and the runtime's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/admin.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/remote.hpp"
#include "locked_host_bucket.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_reencrypt_test {
namespace {

using admin::EncryptionKey;
using admin::ReencryptOptions;
using integrator::Bindings;
using integrator::SqlValue;

// Every byte gets the same value, so two keys with different fills differ in every byte.
EncryptionKey key_of(std::uint8_t fill) {
  EncryptionKey key;
  key.fill(fill);
  return key;
}

const EncryptionKey kOldKey = key_of(0x11);
const EncryptionKey kNewKey = key_of(0x22);

using testing::failure;
using testing::kRemoteClosed;

// No source key stands for a plain source, and no revision for the source's current head.
ReencryptOptions options_for(const EncryptionKey& new_key, std::optional<EncryptionKey> source_key,
                             std::optional<integrator::Digest> revision = std::nullopt) {
  ReencryptOptions options;
  options.new_key = new_key;
  options.source_key = source_key;
  options.revision = revision;
  return options;
}

// A helper that returns a value can't use ASSERT, so a failure is recorded here and null is
// returned; callers must test for null before they use the remote.
std::shared_ptr<Remote> must_open(SdkResult<std::shared_ptr<Remote>> remote) {
  EXPECT_TRUE(remote) << remote.error().message;
  return remote ? *remote : nullptr;
}

// The bucket is a child of the given directory, so opening the same name twice gives two Remote
// values over one bucket.
std::shared_ptr<Remote> directory_remote(const testing::TempDirectory& directory,
                                         const char* name, RemoteOptions options = {}) {
  return testing::must_open_directory_remote(directory.path() / name, options);
}

// A database that publishes to the source remote, sealed under `key` when one is given.
class Publisher {
 public:
  // Creates the table locally and syncs nothing. The publisher holds a share of the remote's
  // exchange for as long as it lives, so tests keep it in a block that ends before the
  // re-encryption.
  Publisher(const std::shared_ptr<Remote>& remote, std::optional<EncryptionKey> key) {
    auto exchange = remote->share_exchange();
    EXPECT_TRUE(exchange);
    exchange_ = *exchange;
    integrator::SessionOptions options;
    // With a manual policy the test decides when to sync, so each `publish` call accounts for its
    // own revision.
    options.sync_policy.manual = true;
    options.encryption_key = key;
    auto session = integrator::Session::open(root_.path().string(), "client-source", options);
    EXPECT_TRUE(session) << session.error().message;
    session_ = *session;
    EXPECT_TRUE(session_->execute("CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)",
                                  Bindings::positional()));
  }

  // Inserts the rows and publishes them; the published revision.
  integrator::Digest publish(std::initializer_list<int> ids) {
    // All the rows are inserted before the single sync below, so one call gives one revision
    // however many ids it gets.
    for (int id : ids) {
      EXPECT_TRUE(session_->execute_mutation(
          "INSERT INTO items(id, label) VALUES (?, ?)",
          Bindings::positional(
              {SqlValue::integer(id), SqlValue::text("row " + std::to_string(id))})));
    }
    auto synced = session_->sync_with_uploads(*exchange_, std::nullopt);
    EXPECT_TRUE(synced) << synced.error().message;
    // The sync result is a variant, and an outcome other than Published makes `get_if` return
    // null. Both that pointer and the optional revision are tested before either is read.
    const auto* published = synced ? std::get_if<integrator::Published>(&*synced) : nullptr;
    EXPECT_TRUE(published && published->outcome.published_revision);
    return published && published->outcome.published_revision
               ? *published->outcome.published_revision
               : integrator::Digest{};
  }

 private:
  // Declared first so that it is destroyed last, after the session that keeps its files there.
  testing::TempDirectory root_{"sdk-reencrypt-source"};
  std::shared_ptr<integrator::Exchange> exchange_;
  std::shared_ptr<integrator::Session> session_;
};

// The ids a fresh sparse database over `remote` reads with `key`, or the first failure.
SdkResult<std::vector<std::int64_t>> read_ids(const std::shared_ptr<Remote>& remote,
                                              std::optional<EncryptionKey> key) {
  // A new empty root for each call means the rows can't come from an earlier reader's local files;
  // they have to arrive through the exchange.
  testing::TempDirectory root{"sdk-reencrypt-reader"};
  auto exchange = remote->share_exchange();
  if (!exchange) return std::unexpected(exchange.error());
  integrator::SessionOptions options;
  options.sync_policy.manual = true;
  options.encryption_key = key;
  // A wrong key may show up here or at the query below. Both failures are translated to the SDK's
  // error type, so the caller can compare codes without knowing which step failed.
  auto session = integrator::Session::open_sparse_selected(root.path().string(), "client-reader",
                                                           std::nullopt, options, *exchange);
  if (!session) return std::unexpected(translate(session.error()));
  auto rows = (*session)->execute("SELECT id FROM items ORDER BY id", Bindings::positional());
  (void)(*session)->close();
  // Checked after the close, so the session is closed whether or not the query worked.
  if (!rows) return std::unexpected(translate(rows.error()));
  std::vector<std::int64_t> ids;
  for (const auto& row : rows->rows) ids.push_back(std::get<std::int64_t>(row.at(0).value));
  return ids;
}

// The test framework builds a new fixture for each test, so the "source" and "target" buckets
// start empty every time.
class Reencrypt : public ::testing::Test {
 protected:
  testing::TempDirectory buckets_{"sdk-reencrypt"};
};

// Follows one rotation through its whole life: the report, the target's head, a repeat, and reads
// with the new and the old key.
TEST_F(Reencrypt, ASealedDatabaseMovesToANewKeyOnceAndReadsBack) {
  auto source = directory_remote(buckets_, "source");
  auto target = directory_remote(buckets_, "target");
  ASSERT_TRUE(source && target);
  integrator::Digest head;
  {
    // The block ends the publisher, and with it the session and its share, before the rotation
    // starts.
    Publisher publisher(source, kOldKey);
    publisher.publish({1, 2});
    // Overwrites nothing useful: the first revision was dropped on purpose, and `head` must be the
    // latest one for the comparison with the report.
    head = publisher.publish({3});
  }

  auto first = admin::reencrypt(*source, *target, options_for(kNewKey, kOldKey));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->written);
  EXPECT_EQ(first->source_revision, head) << "the source head is copied by default";
  EXPECT_TRUE(first->source_key_identity);
  EXPECT_NE(first->source_key_identity, first->new_key_identity);
  // Asks the target itself for its head instead of trusting the report, then checks that the two
  // agree.
  auto target_head = (*target->share_exchange())->current_revision();
  ASSERT_TRUE(target_head);
  EXPECT_EQ(*target_head, first->target_revision);

  // The same request again finds the work already done: `written` is false, and the target
  // revision and key identity match those of the first run.
  auto repeat = admin::reencrypt(*source, *target, options_for(kNewKey, kOldKey));
  ASSERT_TRUE(repeat) << repeat.error().message;
  EXPECT_FALSE(repeat->written);
  EXPECT_EQ(repeat->target_revision, first->target_revision);
  EXPECT_EQ(repeat->new_key_identity, first->new_key_identity);

  auto with_new_key = read_ids(target, kNewKey);
  ASSERT_TRUE(with_new_key) << with_new_key.error().message;
  // Rows 1 and 2 came from the first publication and 3 from the second, so this shows that the
  // copied head carries the earlier data too.
  EXPECT_EQ(*with_new_key, (std::vector<std::int64_t>{1, 2, 3}));
  // The new key working isn't enough; the old key must also fail on the target, or the data would
  // not have moved to the new key.
  auto with_old_key = read_ids(target, kOldKey);
  ASSERT_FALSE(with_old_key);
  EXPECT_EQ(with_old_key.error().code, code::kWrongKeyOrCorrupt) << with_old_key.error().message;
  // The source still opens with its own key.
  auto source_rows = read_ids(source, kOldKey);
  ASSERT_TRUE(source_rows) << source_rows.error().message;
  EXPECT_EQ(source_rows->size(), 3U);
}

// Covers what the test above leaves out: a source without a key, a named revision instead of the
// head, and a target on a host bucket.
TEST_F(Reencrypt, AnOlderRevisionOfAPlainSourceMovesToAHostBucket) {
  auto source = directory_remote(buckets_, "source");
  // Declared before the remote that uses its table, so the remote is destroyed first.
  testing::LockedHostBucket host;
  auto target = must_open(Remote::from_runtime_storage_with_options(host.table, RemoteOptions{}));
  ASSERT_TRUE(source && target);
  integrator::Digest older;
  {
    Publisher publisher(source, std::nullopt);
    // Kept before rows 2 and 3 are published, so at the time of the copy this revision is no
    // longer the head.
    older = publisher.publish({1});
    publisher.publish({2, 3});
  }
  auto report = admin::reencrypt(*source, *target, options_for(kNewKey, std::nullopt, older));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->written);
  EXPECT_EQ(report->source_revision, older);
  // A plain source has no key, so its identity is empty.
  EXPECT_FALSE(report->source_key_identity);

  auto ids = read_ids(target, kNewKey);
  ASSERT_TRUE(ids) << ids.error().message;
  // Row 1 alone proves that the named revision was copied; the head would have given 1, 2 and 3.
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{1}));
}

// What the rotation export received.
struct RotationSeen {
  QuillmereRuntimeKeyRotationOptionsV1 record{};
  std::string client_id;
  int calls = 0;
};
// The replacement export captures nothing, so it reaches the test's local record through this
// pointer, which must be set before the export can be called.
RotationSeen* rotation_seen = nullptr;

TEST_F(Reencrypt, TheRequestCarriesEachSidesLimitAndTheRotationClient) {
  // The last two numbers are the read and write limits. The rotation reads from the source and
  // writes to the target, so 5 and 3 are expected below; 9 and 7 would show that the sides were
  // mixed up.
  auto source = directory_remote(buckets_, "source", RemoteOptions{std::nullopt, 5, 9});
  auto target = directory_remote(buckets_, "target", RemoteOptions{std::nullopt, 7, 3});
  ASSERT_TRUE(source && target);
  integrator::Digest head;
  {
    Publisher publisher(source, std::nullopt);
    head = publisher.publish({1});
  }
  RotationSeen seen;
  rotation_seen = &seen;
  // Starts from the library's own table and replaces one entry, so everything else runs as usual.
  integrator::RuntimeExports counted = integrator::library_exports();
  counted.rotate_encryption_key = [](const QuillmereRuntimeKeyRotationOptionsV1* options,
                                     std::uint64_t from, std::uint64_t to,
                                     QuillmereRuntimeKeyRotationReportV1* report,
                                     std::uint32_t size, QuillmereRuntimeErrorV1* error) {
    ++rotation_seen->calls;
    rotation_seen->record = *options;
    // Copying the record copies just the pointer to the client id, so the text itself is taken
    // here, during the call, by its length.
    rotation_seen->client_id.assign(reinterpret_cast<const char*>(options->client_id),
                                    options->client_id_len);
    // Passes the request on to the real runtime, so the test checks what was sent and that it
    // works.
    return quillmere_runtime_rotate_encryption_key_v1(options, from, to, report, size, error);
  };
  {
    // The block limits the replacement to this one call.
    const integrator::ScopedRuntimeExports scope(counted);
    ASSERT_TRUE(admin::reencrypt(*source, *target, options_for(kNewKey, std::nullopt, head)));
  }
  rotation_seen = nullptr;
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.client_id, "key-rotation");
  EXPECT_EQ(seen.record.engine_profile, 2U);  // wal-exclusive-v1
  EXPECT_EQ(seen.record.read_concurrency, 5U);
  EXPECT_EQ(seen.record.write_concurrency, 3U);
  EXPECT_EQ(seen.record.flags, 2U) << "a revision and no source key";
  EXPECT_TRUE(std::equal(kNewKey.begin(), kNewKey.end(), std::begin(seen.record.new_key)));
}

// Walks through the refusals from the SDK's own check to the runtime's, then closes the remotes to
// check how the remaining tests are ordered.
TEST_F(Reencrypt, RefusalsComeInOrderAndChangeNeitherRemote) {
  auto source = directory_remote(buckets_, "source");
  auto target = directory_remote(buckets_, "target");
  // A second Remote value over the source's bucket. It passes the SDK's check for distinct values,
  // so the runtime has to notice that the bucket is the same.
  auto same_bucket = directory_remote(buckets_, "source");
  ASSERT_TRUE(source && target && same_bucket);
  {
    Publisher publisher(source, kOldKey);
    publisher.publish({1});
  }
  const QuillmereError distinct{
      "source and target must be distinct Remote values", code::kInvalidArgument,
      "Open the target as a remote of its own and pass that handle, then retry.",
      ErrorCategory::ChangeRequired};
  EXPECT_EQ(failure(admin::reencrypt(*source, *source, options_for(kNewKey, kOldKey))), distinct);

  // The runtime's own refusals, translated.
  struct Case {
    const char* name;
    // A plain pointer that owns nothing; the shared pointers at the top of the test outlive the
    // table.
    const Remote* target;
    ReencryptOptions options;
    std::string message;
  };
  const Case cases[] = {
      {"one bucket twice", same_bucket.get(), options_for(kNewKey, kOldKey),
       "key rotation requires distinct source and target bucket namespaces"},
      {"the same key", target.get(), options_for(kOldKey, kOldKey),
       "new encryption key must differ from the source key"},
      {"an all-zero new key", target.get(), options_for(EncryptionKey{}, kOldKey),
       "new encryption key must not be all zero"},
      {"the wrong source key", target.get(), options_for(kNewKey, key_of(0x33)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = admin::reencrypt(*source, *c.target, c.options);
    ASSERT_FALSE(refused);
    // An empty message means that the text is not compared, and the expected code is then wrong
    // key or corrupt instead of invalid state.
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
      EXPECT_EQ(refused.error().code, code::kInvalidState);
    } else {
      EXPECT_EQ(refused.error().code, code::kWrongKeyOrCorrupt) << refused.error().message;
    }
  }
  // The result wraps an optional revision: the call itself must succeed, and the revision inside
  // must be empty because nothing was ever published to the target.
  auto target_head = (*target->share_exchange())->current_revision();
  ASSERT_TRUE(target_head);
  EXPECT_FALSE(*target_head) << "nothing was published to the target";

  // A closed remote on either side; the same closed remote twice is still the same remote.
  ASSERT_TRUE(target->close());
  // The closed remote is the target here and the source in the next check, so both sides are
  // covered.
  EXPECT_EQ(failure(admin::reencrypt(*source, *target, options_for(kNewKey, kOldKey))),
            kRemoteClosed);
  EXPECT_EQ(failure(admin::reencrypt(*target, *source, options_for(kNewKey, kOldKey))),
            kRemoteClosed);
  // Expecting `distinct` fixes the order: the check for the same value comes before the check for
  // a closed remote.
  EXPECT_EQ(failure(admin::reencrypt(*target, *target, options_for(kNewKey, kOldKey))), distinct);
  // The source is untouched and still closes: the rotation let go of its exchange.
  EXPECT_FALSE(source->is_closed());
  ASSERT_TRUE(source->close());
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_reencrypt_test
