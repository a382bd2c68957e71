/*
 * Implements both forms of the branch that capture tests run against, and the factories that
 * choose between them. The real form starts a database owner on a temporary directory and puts
 * each question to the branch as a job, whose reply is unwrapped in one place. The double form
 * asks a shared test object directly and uses its owner thread only for captures. Callers hold
 * either one through the same base class.
 */
#include "branch_under_test.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "database_owner.hpp"
#include "local_branch_access.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::testing {
namespace {

// The real branch on a database owner of its own, as a session keeps it; captures reach it through
// the database-owner form of branch access.
class RealBranch final : public BranchUnderTest {
 public:
  explicit RealBranch(SqliteEngineProfile profile) : profile_(profile) { open(); }

  // `owner_` is empty when the last start failed, so there is nothing to close then. The close
  // result is checked here because destroying the owner would not report it to the test.
  ~RealBranch() override {
    if (owner_) {
      EXPECT_TRUE(owner_->inner->close());
    }
  }

  BranchKind kind() const override { return BranchKind::Real; }

  std::unique_ptr<BranchAccess> access() override {
    return std::make_unique<DatabaseOwnerBranchAccess>(owner_->client.owner_client());
  }

  std::vector<LocalCommit> commits() override {
    return on_owner([](LocalBranch& branch) { return outbox_with_recipes(branch); });
  }

  std::optional<TransactionId> prepared_transaction() override {
    // The return type is spelled out because the two returns differ in type, an empty optional and
    // a TransactionId, and could not be deduced together.
    return on_owner([](LocalBranch& branch) -> Result<std::optional<TransactionId>> {
      const auto& prepared = branch.prepared();
      if (!prepared) return std::nullopt;
      return TransactionId::parse(prepared->transaction_id()).value();
    });
  }

  std::vector<std::uint8_t> image() override {
    return on_owner([](LocalBranch& branch) -> Result<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> file;
      auto pages = branch.page_count();
      if (!pages) return std::unexpected(std::move(pages).error());
      // Pages are appended in index order, so the bytes of page 2 follow those of pages 0 and 1 as
      // in a database file. The first page that cannot be read ends the job with its error, never
      // a shortened image.
      for (std::uint64_t index = 0; index < *pages; ++index) {
        auto bytes = branch.read_piece(index);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        file.insert(file.end(), bytes->begin(), bytes->end());
      }
      return file;
    });
  }

  void reopen() override {
    // A failed close returns here and keeps the old owner. Otherwise the old owner is destroyed
    // before the next one starts on the same directory and database file.
    ASSERT_TRUE(owner_->inner->close());
    owner_.reset();
    open();
  }

 private:
  // The job's value; a failure fails the test and gives an empty value.
  template <typename Job>
  OwnerJobValue<Job, LocalBranch> on_owner(Job job) {
    auto reply = owner_->client.call(std::move(job));
    if (!reply) {
      ADD_FAILURE() << reply.error().debug_string();
      return {};
    }
    return std::move(*reply);
  }

  void open() {
    LocalBranchOptions options{.client_id = ClientId::parse("capture-test").value()};
    options.engine_profile = profile_;
    auto started = start_database_owner(
        DatabaseOwnerOpener{DirectoryStorageOpener{root_.path(), 1u << 26}, std::move(options)},
        SqliteConfig{root_.file("capture.db"), std::nullopt}, profile_);
    ASSERT_TRUE(started.has_value()) << started.error().debug_string();
    owner_.emplace(std::move(started->owner));
  }

  // Declared before `owner_`, so it is destroyed after it: the directory outlives the owner whose
  // storage and database file are in it.
  TempDirectory root_;
  SqliteEngineProfile profile_;
  std::optional<DatabaseOwner> owner_;
};

class DoubleBranch final : public BranchUnderTest {
 public:
  DoubleBranch(std::shared_ptr<TestLocalBranch> branch, std::shared_ptr<TestOwnerThread> owner)
      : branch_(std::move(branch)), owner_(std::move(owner)) {}

  BranchKind kind() const override { return BranchKind::Double; }
  std::unique_ptr<BranchAccess> access() override {
    return std::make_unique<OwnerThreadBranchAccess>(branch_, owner_);
  }
  std::vector<LocalCommit> commits() override { return branch_->commits(); }
  std::optional<TransactionId> prepared_transaction() override {
    return branch_->prepared_transaction();
  }
  std::vector<std::uint8_t> image() override { return branch_->image(); }
  void reopen() override {}

 private:
  std::shared_ptr<TestLocalBranch> branch_;
  std::shared_ptr<TestOwnerThread> owner_;
};

}  // namespace

std::string branch_kind_name(BranchKind kind) {
  return kind == BranchKind::Double ? "Double" : "Real";
}

std::unique_ptr<BranchUnderTest> BranchUnderTest::create(BranchKind kind,
                                                         SqliteEngineProfile profile) {
  if (kind == BranchKind::Real) return std::make_unique<RealBranch>(profile);
  // Each call gets a new double and a new thread, so tests created this way share no state.
  return of_double(std::make_shared<TestLocalBranch>(profile), std::make_shared<TestOwnerThread>());
}

std::unique_ptr<BranchUnderTest> BranchUnderTest::of_double(
    std::shared_ptr<TestLocalBranch> branch, std::shared_ptr<TestOwnerThread> owner) {
  return std::make_unique<DoubleBranch>(std::move(branch), std::move(owner));
}

}  // namespace quillmere::testing
