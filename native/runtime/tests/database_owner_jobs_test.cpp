// The database-owner jobs run on a branch in memory: a closed branch refuses every job but the WAL
// view's, and each job answers from the branch fields it reads, with the messages it adds itself.
#include "database_owner_jobs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "branch_fixtures.hpp"

namespace quillmere {
namespace {

namespace jobs = database_owner_jobs;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

// A job's result without its value, so jobs of every type fit one table.
template <typename T>
Status outcome(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

template <typename Job>
std::function<Status(LocalBranch&)> erased(Job job) {
  auto shared = std::make_shared<Job>(std::move(job));
  return [shared](LocalBranch& branch) { return outcome((*shared)(branch)); };
}

class DatabaseOwnerJobsTest : public testing::MemoryBranchTest {
 protected:
  LocalName vfs_name(const std::string& text) { return LocalName::parse(text).value(); }

  // A branch standing on revision `revision` with the base pages of seeds 10 and 11, only the
  // first of them held locally.
  std::optional<LocalBranch> open_on_base(const Digest& revision) {
    if (!open_ok()) return std::nullopt;
    write_base(revision, {page_digest(10), page_digest(11)});
    put_piece(page(10));
    return open_ok();
  }
};

TEST_F(DatabaseOwnerJobsTest, AClosedBranchRefusesEveryJobButTheWalView) {
  const Digest revision = page_digest(999);
  const std::vector<std::pair<std::string, std::function<Status(LocalBranch&)>>> refused = {
      {"engine profile", erased(jobs::engine_profile())},
      {"page snapshot", erased(jobs::page_snapshot())},
      {"page count", erased(jobs::page_count())},
      {"manifest piece", erased(jobs::read_manifest_piece(0, page_digest(10)))},
      {"piece", erased(jobs::read_piece(0))},
      {"append", erased(jobs::append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1,
                                            recipe("a"), images({{0, 1}}), 1))},
      {"prepare", erased(jobs::prepare_commit(tx("a"), recipe("a"), images({{0, 1}}), 1))},
      {"promote", erased(jobs::promote_prepared(tx("a")))},
      {"abort", erased(jobs::abort_prepared(tx("a")))},
      {"delete auxiliary", erased(jobs::delete_auxiliary({vfs_name("vfs/wal")}))},
      {"delete if present", erased(jobs::delete_auxiliary_if_present(vfs_name("vfs/wal")))},
      {"manifest empty", erased(jobs::manifest_is_empty())},
      {"outbox length", erased(jobs::outbox_length())},
      {"pending transaction", erased(jobs::has_pending_transaction(tx("a")))},
      {"cache base piece", erased(jobs::cache_base_piece(1, page(11)))},
      {"resident base", erased(jobs::resident_base())},
      {"status", erased(jobs::status())},
      {"resident digest", erased(jobs::read_resident_digest(page_digest(10)))},
      {"rebase inputs", erased(jobs::rebase_inputs(revision))},
  };
  for (bool with_base : {false, true}) {
    state = std::make_shared<testing::MemoryStorageState>();
    auto branch = with_base ? open_on_base(revision) : open_ok();
    ASSERT_TRUE(branch.has_value());
    ASSERT_TRUE(branch->close());
    const std::size_t groups = state->groups.size();
    for (const auto& [name, job] : refused) {
      expect_error(job(*branch), ErrorKind::StorageUnavailable, "local branch is closed");
    }
    EXPECT_TRUE(jobs::set_wal_view(WalView{page_digest(10)})(*branch).has_value());
    EXPECT_TRUE(jobs::set_wal_view(std::nullopt)(*branch).has_value());
    EXPECT_EQ(state->groups.size(), groups);
  }
}

TEST_F(DatabaseOwnerJobsTest, AttachAndReplayReadsFollowTheOutbox) {
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(jobs::manifest_is_empty()(*branch), true);
  EXPECT_EQ(jobs::outbox_length()(*branch), 0u);
  EXPECT_EQ(jobs::has_pending_transaction(tx("a"))(*branch), false);

  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(branch->append_commit(tx(id), SqliteEngineProfile::WalExclusiveV1, recipe(id),
                                    images({{0, 1}}), 1),
              true);
  }
  EXPECT_EQ(jobs::manifest_is_empty()(*branch), false);
  EXPECT_EQ(jobs::outbox_length()(*branch), 2u);
  EXPECT_EQ(jobs::has_pending_transaction(tx("b"))(*branch), true);
  EXPECT_EQ(jobs::has_pending_transaction(tx("c"))(*branch), false);
  EXPECT_EQ(jobs::status()(*branch), branch->status());
}

TEST_F(DatabaseOwnerJobsTest, RebaseInputsTakeTheSubmittedRevisionOnlyWithoutABase) {
  const Digest submitted = page_digest(500);
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch.has_value());
    EXPECT_EQ(jobs::rebase_inputs(submitted)(*branch), (RebaseInputs{submitted, {}}));
    ASSERT_TRUE(branch->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                      images({{0, 1}}), 1));
    ASSERT_TRUE(branch->append_commit(tx("b"), SqliteEngineProfile::WalExclusiveV1, recipe("b"),
                                      images({{0, 2}}), 1));
    EXPECT_EQ(jobs::rebase_inputs(submitted)(*branch), (RebaseInputs{submitted, {"a", "b"}}));
  }
  state = std::make_shared<testing::MemoryStorageState>();
  const Digest base = page_digest(999);
  auto branch = open_on_base(base);
  ASSERT_TRUE(branch.has_value());
  ASSERT_TRUE(branch->append_commit(tx("c"), SqliteEngineProfile::WalExclusiveV1, recipe("c"),
                                    images({{0, 3}}), 2));
  EXPECT_EQ(jobs::rebase_inputs(submitted)(*branch), (RebaseInputs{base, {"c"}}));
}

TEST_F(DatabaseOwnerJobsTest, SparseJobsReadTheBaseAndCacheItsPages) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch.has_value());
    expect_error(jobs::resident_base()(*branch), ErrorKind::InternalFailure,
                 "bound prefetch statement has no local base");
  }
  state = std::make_shared<testing::MemoryStorageState>();
  const Digest base = page_digest(999);
  auto branch = open_on_base(base);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(jobs::resident_base()(*branch), (ResidentBase{base, {page_digest(10)}}));
  EXPECT_EQ(jobs::read_resident_digest(page_digest(11))(*branch).value(), std::nullopt);

  EXPECT_EQ(jobs::cache_base_piece(1, page(11))(*branch), true);
  EXPECT_EQ(jobs::resident_base()(*branch),
            (ResidentBase{base, {page_digest(10), page_digest(11)}}));
  EXPECT_EQ(jobs::read_resident_digest(page_digest(11))(*branch).value(), page(11));
  // The branch's refusals come back as they are.
  expect_error(jobs::cache_base_piece(1, page(12))(*branch), ErrorKind::Integrity,
               "faulted piece digest disagrees with the base manifest");
}

TEST_F(DatabaseOwnerJobsTest, AnAuxiliaryRecordIsDeletedOnlyWhenItExists) {
  state->values["vfs/rollback-journal"] = {1};
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  const std::size_t groups = state->groups.size();

  ASSERT_TRUE(jobs::delete_auxiliary_if_present(vfs_name("vfs/rollback-journal"))(*branch));
  EXPECT_FALSE(state->values.contains("vfs/rollback-journal"));
  EXPECT_EQ(state->groups.size(), groups + 1);
  ASSERT_TRUE(jobs::delete_auxiliary_if_present(vfs_name("vfs/rollback-journal"))(*branch));
  EXPECT_EQ(state->groups.size(), groups + 1);
  expect_error(jobs::delete_auxiliary_if_present(vfs_name("branch/clock"))(*branch),
               ErrorKind::ContractViolation, "auxiliary access is restricted to the vfs namespace");
}

}  // namespace
}  // namespace quillmere
