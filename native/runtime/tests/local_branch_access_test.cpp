// Branch access over a real branch held directly: each capture operation reaches the branch
// operation it stands for with the branch's own answer, and a released branch is reached no more.
#include "local_branch_access.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "branch_fixtures.hpp"
#include "rollback_capture.hpp"

namespace quillmere::local_branch_access_test {
namespace {

using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

class HeldBranchAccessTest : public testing::MemoryBranchTest {
 protected:
  // Opens a branch over the fixture's `state` with the given profile and moves it into the access
  // object, which from then on owns it. A test that needs values in storage, such as a rollback
  // journal, puts them in `state->values` before calling this.
  std::unique_ptr<HeldBranchAccess> held(SqliteEngineProfile profile) {
    auto branch = open(branch_options(profile));
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    return std::make_unique<HeldBranchAccess>(std::move(*branch));
  }
};

TEST_F(HeldBranchAccessTest, CaptureOperationsReachTheBranchAndAnswerAsItDoes) {
  state->values["vfs/rollback-journal"] = {1};
  auto access = held(SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(access->engine_profile(), SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(access->page_count(), 0u);

  // A capture's preparation is of the rollback profile; its promotion and abort delete nothing
  // auxiliary.
  ASSERT_EQ(access->prepare_commit(tx("a"), recipe("a"), images({{0, 1}}), 1), true);
  // Preparing the same transaction again is no error: the first call answered true and the repeat
  // answers false.
  EXPECT_EQ(access->prepare_commit(tx("a"), recipe("a"), images({{0, 1}}), 1), false);
  auto promoted = access->promote_prepared(tx("a"));
  ASSERT_TRUE(promoted.has_value()) << promoted.error().debug_string();
  EXPECT_EQ(promoted->profile(), SqliteEngineProfile::RollbackV1);
  // Promotion used up the preparation, so there is nothing to abort, which is a plain false, while
  // promoting again is a contract violation.
  EXPECT_EQ(access->abort_prepared(tx("a")), false);
  expect_error(access->promote_prepared(tx("a")), ErrorKind::ContractViolation,
               "no matching prepared transaction exists");

  // The bytes read by index, the digest in the frozen manifest and the bytes read by that digest
  // must all name the one page the commit wrote.
  EXPECT_EQ(access->read_piece(0), page(1));
  const PageManifest manifest = access->freeze_manifest().value();
  EXPECT_EQ(*manifest, std::vector<Digest>{page_digest(1)});
  EXPECT_EQ(access->read_manifest_piece(0, page_digest(1)), page(1));
  ASSERT_TRUE(access->set_wal_view(WalView{page_digest(1)}));

  const LocalName journal = LocalName::parse("vfs/rollback-journal").value();
  EXPECT_EQ(access->auxiliary_exists(journal), true);
  ASSERT_TRUE(access->delete_auxiliary({journal}));
  EXPECT_EQ(access->auxiliary_exists(journal), false);
  EXPECT_FALSE(state->values.contains("vfs/rollback-journal"));
  // "branch/clock" parses as a local name, so this refusal comes from the namespace rule and not
  // from the parser.
  expect_error(access->delete_auxiliary({LocalName::parse("branch/clock").value()}),
               ErrorKind::ContractViolation, "auxiliary access is restricted to the vfs namespace");
}

TEST_F(HeldBranchAccessTest, ClosingClosesTheHeldBranchOnceAndReleasingEndsAllAccess) {
  auto access = held(SqliteEngineProfile::WalExclusiveV1);
  ASSERT_TRUE(access->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                    images({{0, 1}}), 1));
  // Closing may be repeated: both calls succeed, but the storage counts one close.
  ASSERT_TRUE(access->close_held_branch());
  ASSERT_TRUE(access->close_held_branch());
  EXPECT_EQ(state->closes, 1u);
  // Closing does not give the branch up. It is still held, so operations fail with the branch's
  // own StorageUnavailable error; only after release does the access answer for itself with
  // InternalFailure.
  ASSERT_NE(access->branch(), nullptr);
  EXPECT_TRUE(access->branch()->closed());
  expect_error(access->page_count(), ErrorKind::StorageUnavailable, "local branch is closed");

  // Release hands the branch to the caller and leaves the access empty. Closing the empty access
  // still succeeds, so an owner can close without first asking whether the branch was released.
  std::optional<LocalBranch> released = access->release_branch();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(access->branch(), nullptr);
  const std::string gone = "capture has released its local branch";
  expect_error(access->engine_profile(), ErrorKind::InternalFailure, gone);
  expect_error(access->set_wal_view(std::nullopt), ErrorKind::InternalFailure, gone);
  EXPECT_TRUE(access->close_held_branch());
}

// A capture holding its branch directly closes it when the capture closes.
TEST_F(HeldBranchAccessTest, RollbackCaptureHoldingTheBranchClosesItWithItself) {
  // Seeded before the branch is opened, so that creating the capture has a journal to remove.
  state->values["vfs/rollback-journal"] = {1};
  auto capture = RollbackCapture::with_shared_branch(held(SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(capture.has_value()) << capture.error().debug_string();
  // The journal older builds kept is gone.
  EXPECT_FALSE(state->values.contains("vfs/rollback-journal"));
  ASSERT_TRUE((*capture)->close());
  EXPECT_EQ(state->closes, 1u);
}

}  // namespace
}  // namespace quillmere::local_branch_access_test
