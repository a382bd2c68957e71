// A conflict resolution whose bucket reads fail, against the real library over the C test host's
// bucket. A resolution cut off once the runtime staged its rebase (as a kill there leaves it) is
// finished by the next one, which moves the branch and then reattaches every connection, reading
// the bucket to pin the new base. When one of those reads fails, the connections stay closed until
// the database is opened again: every later call must say so, not send the caller to retry, and
// the reopened database must hold every commit it acknowledged. A resolution of a plain conflict
// reads the bucket only before the branch moves, so there a failed read leaves the database
// working.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "locked_host_bucket.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_resolution_faults_test {
namespace {

using integrator::Bindings;
using testing::inserted_item;
using testing::labelled_items;
using testing::manual_open_options;
using testing::must_execute;
using testing::must_open_database;
using testing::sync_kind;

constexpr std::uint32_t kStorageUnavailable = 4;
constexpr char kReadFailure[] = "injected object read failure";

class FailingObjectReads;
FailingObjectReads* failing_reads = nullptr;  // for the table's callback, which takes no captures

// The C test host's bucket, whose object reads can be made to fail: armed with n, the nth object
// read from then on answers status 4 (storage unavailable) instead of its object, once.
class FailingObjectReads {
 public:
  FailingObjectReads() {
    failing_reads = this;
    table = bucket_.table;
    table.get = [](void* user_data, const std::uint8_t* key, std::uint64_t key_len,
                   QuillmereRuntimeEmitV1 emit, void* context,
                   HostErrorV1* error) -> std::uint32_t {
      FailingObjectReads& reads = *failing_reads;
      if (reads.fail_at_ != 0 && ++reads.seen_ == reads.fail_at_) {
        error->message_data = reinterpret_cast<const std::uint8_t*>(kReadFailure);
        error->message_len = sizeof(kReadFailure) - 1;
        return kStorageUnavailable;
      }
      return reads.bucket_.table.get(user_data, key, key_len, emit, context, error);
    };
  }
  FailingObjectReads(const FailingObjectReads&) = delete;
  FailingObjectReads& operator=(const FailingObjectReads&) = delete;
  ~FailingObjectReads() { failing_reads = nullptr; }

  void fail_read(int n) {
    seen_ = 0;
    fail_at_ = n;
  }
  // How many object reads ran since `fail_read`; the counting stops here.
  int disarm() {
    fail_at_ = 0;
    return seen_;
  }

  // The table to hand to the runtime.
  BucketAdapterV1 table{};

 private:
  testing::LockedHostBucket bucket_;
  std::atomic<int> fail_at_{0};  // 0: every read is served
  std::atomic<int> seen_{0};
};

// The runtime's apply, refused as if the process had died on entering it: the rebase stays staged.
std::uint32_t cut_off_apply(std::uint64_t, std::uint64_t, QuillmereRuntimeRebaseResultV1*,
                            std::uint32_t, QuillmereRuntimeErrorV1*) {
  return kStorageUnavailable;
}

const QuillmereError kReopen{
    "SQLite attachment requires close and reopen", code::kInvalidState,
    "Close the database or snapshot (its connections first), open it again, then retry.",
    ErrorCategory::ChangeRequired};

// A call after the failed resolution either works or names the reopen.
template <typename T>
void expect_works_or_names_reopen(const SdkResult<T>& answer, const char* call) {
  if (!answer) {
    const QuillmereError& error = answer.error();
    EXPECT_EQ(error, kReopen) << call << " answered \"" << error.message << "\", " << error.code
                              << ", category " << static_cast<int>(error.category) << ": "
                              << error.remedy;
  }
}

enum class Conflict { Plain, StagedBeforeRestart };

// Databases A and B over one failing bucket, B with a conflict to resolve: its item 3 lost the
// race to A's item 2. Members end in reverse order: the databases, the remote, then its bucket.
struct Clients {
  explicit Clients(Conflict conflict) {
    auto opened = Remote::from_runtime_storage_with_options(bucket.table, RemoteOptions{});
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      return;
    }
    remote = std::move(*opened);
    a = must_open_database(root_a.path(), manual_open_options(), remote);
    b = must_open_database(root_b.path(), manual_open_options(), remote);
    must_execute(*a, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    EXPECT_TRUE(inserted_item(*a, 1, "a1"));
    EXPECT_EQ(sync_kind(*a), SyncResultKind::Published);
    EXPECT_EQ(sync_kind(*b), SyncResultKind::Pulled);
    EXPECT_TRUE(inserted_item(*a, 2, "a2"));
    EXPECT_EQ(sync_kind(*a), SyncResultKind::Published);
    EXPECT_TRUE(inserted_item(*b, 3, "b3"));
    EXPECT_EQ(sync_kind(*b), SyncResultKind::Conflict);
    if (conflict == Conflict::StagedBeforeRestart) {
      integrator::RuntimeExports table = integrator::library_exports();
      table.session_apply_rebase = &cut_off_apply;
      {
        integrator::ScopedRuntimeExports scope(table);
        EXPECT_FALSE(b->resolve_conflict());
      }
      // The restart commits and meets the conflict again.
      reopen_b();
      EXPECT_TRUE(inserted_item(*b, 4, "b4"));
      acknowledged.emplace_back(4, "b4");
      EXPECT_EQ(sync_kind(*b), SyncResultKind::Conflict);
    }
  }

  void reopen_b() {
    auto closed = b->close();
    ASSERT_TRUE(closed) << closed.error().message;
    b = must_open_database(root_b.path(), manual_open_options(), remote);
  }

  // B's commits so far, with A's.
  testing::LabelledItems acknowledged{{1, "a1"}, {2, "a2"}, {3, "b3"}};
  FailingObjectReads bucket;
  testing::TempDirectory root_a{"resolution-faults-a"};
  testing::TempDirectory root_b{"resolution-faults-b"};
  std::shared_ptr<Remote> remote;
  std::unique_ptr<Database> a;
  std::unique_ptr<Database> b;
};

class ResolutionFaults : public ::testing::TestWithParam<Conflict> {};

// Each object read of the resolution fails in turn, once.
TEST_P(ResolutionFaults, AFailedReadLeavesEveryNextCallWorkingOrNamingTheReopen) {
  for (int read = 1;; ++read) {
    SCOPED_TRACE("object read " + std::to_string(read) + " fails");
    Clients clients(GetParam());
    ASSERT_FALSE(HasFailure());
    Database& b = *clients.b;
    clients.bucket.fail_read(read);
    auto resolved = b.resolve_conflict();
    const int reads = clients.bucket.disarm();
    if (resolved) {
      // Done once the resolution no longer reaches the failing read.
      if (reads < read) break;
      continue;
    }
    EXPECT_EQ(resolved.error().message, kReadFailure);

    testing::LabelledItems acknowledged = clients.acknowledged;
    expect_works_or_names_reopen(
        b.query_with_engine("SELECT count(*) FROM items", Bindings::positional(),
                            QueryEngine::Sqlite),
        "query");
    auto inserted = b.execute("INSERT INTO items(id, label) VALUES (5, 'b5')",
                              Bindings::positional());
    expect_works_or_names_reopen(inserted, "execute");
    if (inserted) acknowledged.emplace_back(5, "b5");
    auto begun = b.application_transaction_begin(TransactionMode::Deferred);
    expect_works_or_names_reopen(begun, "transaction begin");
    if (begun) {
      ASSERT_TRUE(b.application_transaction_rollback());
    }
    expect_works_or_names_reopen(b.sync(), "sync");
    expect_works_or_names_reopen(b.resolve_conflict(), "resolution");

    // After the reopen B settles with the remote, and both hold every acknowledged commit.
    clients.reopen_b();
    ASSERT_TRUE(clients.b);
    for (int attempt = 0; attempt < 4; ++attempt) {
      const SyncResultKind kind = sync_kind(*clients.b);
      if (kind != SyncResultKind::Conflict) break;
      auto again = clients.b->resolve_conflict();
      ASSERT_TRUE(again) << again.error().message;
    }
    EXPECT_EQ(sync_kind(*clients.b), SyncResultKind::UpToDate);
    EXPECT_EQ(sync_kind(*clients.a), SyncResultKind::Pulled);
    EXPECT_EQ(labelled_items(*clients.b), acknowledged);
    EXPECT_EQ(labelled_items(*clients.a), acknowledged);
    ASSERT_FALSE(HasFailure());
  }
}

INSTANTIATE_TEST_SUITE_P(Conflicts, ResolutionFaults,
                         ::testing::Values(Conflict::Plain, Conflict::StagedBeforeRestart),
                         [](const auto& info) {
                           return info.param == Conflict::Plain ? "Plain" : "StagedBeforeRestart";
                         });

}  // namespace
}  // namespace quillmere::application_sdk::sdk_resolution_faults_test
