#include "branch_under_test.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

#include "adapters/filesystem_local_storage.hpp"
#include "branch.hpp"
#include "local_branch_access.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::testing {
namespace {

// Runs `job` on `owner` and waits for its result.
template <typename Job>
auto run_on(TestOwnerThread& owner, Job job) -> decltype(job()) {
  using Reply = decltype(job());
  std::packaged_task<Reply()> task(std::move(job));
  std::future<Reply> reply = task.get_future();
  owner.submit([&task] { task(); });
  return reply.get();
}

// The slot the real branch lives in; touched only on the owner thread.
struct BranchSlot {
  std::optional<LocalBranch> branch;
};

// Each capture call is a job on the branch's owner thread, waited for.
class OwnerThreadLocalBranchAccess final : public LocalBranchAccess {
 public:
  OwnerThreadLocalBranchAccess(std::shared_ptr<BranchSlot> slot,
                               std::shared_ptr<TestOwnerThread> owner)
      : slot_(std::move(slot)), owner_(std::move(owner)) {}

  Status close_held_branch() override { return {}; }

 protected:
  Status run(const std::function<void(LocalBranch&)>& operation) override {
    if (std::this_thread::get_id() == owner_->id()) {
      return fail(ErrorKind::ContractViolation, "recursive local-owner entry is refused");
    }
    return run_on(*owner_, [&]() -> Status {
      if (!slot_->branch) return fail(ErrorKind::StorageUnavailable, "local owner is closed");
      operation(*slot_->branch);
      return {};
    });
  }

 private:
  std::shared_ptr<BranchSlot> slot_;
  std::shared_ptr<TestOwnerThread> owner_;
};

class RealBranch final : public BranchUnderTest {
 public:
  explicit RealBranch(SqliteEngineProfile profile) : profile_(profile) { open(); }

  ~RealBranch() override {
    run_on(*owner_, [&] {
      if (slot_->branch) {
        EXPECT_TRUE(slot_->branch->close());
      }
      slot_->branch.reset();
    });
  }

  BranchKind kind() const override { return BranchKind::Real; }

  std::unique_ptr<BranchAccess> access() override {
    return std::make_unique<OwnerThreadLocalBranchAccess>(slot_, owner_);
  }

  std::vector<LocalCommit> commits() override {
    return run_on(*owner_, [&] {
      auto pending = slot_->branch->pending_commits();
      EXPECT_TRUE(pending.has_value()) << pending.error().debug_string();
      return pending ? std::vector<LocalCommit>(pending->begin(), pending->end())
                     : std::vector<LocalCommit>{};
    });
  }

  std::optional<TransactionId> prepared_transaction() override {
    return run_on(*owner_, [&]() -> std::optional<TransactionId> {
      const auto& prepared = slot_->branch->prepared();
      if (!prepared) return std::nullopt;
      return TransactionId::parse(prepared->transaction_id()).value();
    });
  }

  std::vector<std::uint8_t> image() override {
    return run_on(*owner_, [&] {
      std::vector<std::uint8_t> file;
      const std::uint64_t pages = slot_->branch->page_count().value_or(0);
      for (std::uint64_t index = 0; index < pages; ++index) {
        auto bytes = slot_->branch->read_piece(index);
        EXPECT_TRUE(bytes.has_value()) << bytes.error().debug_string();
        if (!bytes) break;
        file.insert(file.end(), bytes->begin(), bytes->end());
      }
      return file;
    });
  }

  void reopen() override {
    run_on(*owner_, [&] {
      EXPECT_TRUE(slot_->branch->close());
      slot_->branch.reset();
    });
    open();
  }

 private:
  void open() {
    run_on(*owner_, [&] {
      auto storage = FilesystemLocalStorage::open_with_threshold(root_.path(), 1u << 26);
      ASSERT_TRUE(storage.has_value()) << storage.error().debug_string();
      LocalBranchOptions options{.client_id = ClientId::parse("capture-test").value()};
      options.engine_profile = profile_;
      auto branch = LocalBranch::open(std::move(*storage), std::move(options));
      ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
      slot_->branch.emplace(std::move(*branch));
    });
  }

  TempDirectory root_;
  SqliteEngineProfile profile_;
  std::shared_ptr<TestOwnerThread> owner_ = std::make_shared<TestOwnerThread>();
  std::shared_ptr<BranchSlot> slot_ = std::make_shared<BranchSlot>();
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
  return of_double(std::make_shared<TestLocalBranch>(profile), std::make_shared<TestOwnerThread>());
}

std::unique_ptr<BranchUnderTest> BranchUnderTest::of_double(
    std::shared_ptr<TestLocalBranch> branch, std::shared_ptr<TestOwnerThread> owner) {
  return std::make_unique<DoubleBranch>(std::move(branch), std::move(owner));
}

}  // namespace quillmere::testing
