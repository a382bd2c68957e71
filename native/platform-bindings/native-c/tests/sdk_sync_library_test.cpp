// The sync and rebase methods against the real library: two sessions publishing to one directory
// bucket, a conflict with the runtime's reason, resyncs, and a rebase that quarantines a UNIQUE
// clash, also when its details cannot be decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/integrator/sync_tokens.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::integrator::sdk_sync_library_test {
namespace {

// The session uses the manual sync policy because each test picks the moment of every sync and
// resync. The count of 3 pending commits in the first test holds only if nothing publishes on its
// own. A failed open is recorded without stopping and gives null, so the caller must check the
// pointer.
std::shared_ptr<Session> must_open(const testing::TempDirectory& root, const char* client) {
  SessionOptions options;
  options.sync_policy.manual = true;
  auto session = Session::open(root.path().string(), client, options);
  EXPECT_TRUE(session) << session.error().message;
  return session ? *session : nullptr;
}

// The fatal assertion leaves only this helper, so after a failed insert the calling test still
// runs on and fails at a later check.
void insert(Session& session, int id, const std::string& label) {
  auto done = session.execute_mutation(
      "INSERT INTO items(id, label) VALUES (?, ?)",
      Bindings::positional({SqlValue::integer(id), SqlValue::text(label)}));
  ASSERT_TRUE(done) << done.error().message;
}

// Ordering by id makes the result comparable as one whole vector. A failed query is recorded and
// gives no rows.
std::vector<std::vector<SqlValue>> items(Session& session) {
  auto rows = session.execute("SELECT id, label FROM items ORDER BY id", Bindings::positional());
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? rows->rows : std::vector<std::vector<SqlValue>>{};
}

// Whether the runtime holds a prepared sync of the session.
bool frozen(const Session& session) {
  // The zeroed record makes the answer false if the status call fails, and the expectation below
  // records that failure.
  QuillmereRuntimeBranchStatusV1 record{};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  EXPECT_EQ(quillmere_runtime_session_branch_status_v1(session.handle(), &record, sizeof(record),
                                                       &error),
            0U);
  return record.frozen_sync_present != 0;
}

// Each test starts with both sessions on the same base. client-a creates the table and publishes
// row 1, and client-b gets both only through its resync. A fatal failure here keeps the test body
// from running.
class SyncLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Exchange::open_filesystem(bucket_.path().string(), {});
    ASSERT_TRUE(opened) << opened.error().message;
    exchange_ = std::move(*opened);
    a_ = must_open(root_a_, "client-a");
    b_ = must_open(root_b_, "client-b");
    ASSERT_TRUE(a_ && b_);
    ASSERT_TRUE(a_->execute("CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)",
                            Bindings::positional()));
    insert(*a_, 1, "a1");
    auto published = a_->sync_with_uploads(exchange_, std::nullopt);
    ASSERT_TRUE(published) << published.error().message;
    // A conflict or an empty sync is also a successful result, so the kind of outcome needs its
    // own check.
    ASSERT_TRUE(std::holds_alternative<Published>(*published));
    auto pulled = b_->resync(exchange_);
    ASSERT_TRUE(pulled) << pulled.error().message;
  }

  // Members are destroyed in reverse order, so the fixture drops its sessions and the exchange
  // before the directories they work in.
  testing::TempDirectory bucket_{"sdk-bucket"};
  testing::TempDirectory root_a_{"sdk-a"};
  testing::TempDirectory root_b_{"sdk-b"};
  Exchange exchange_;
  std::shared_ptr<Session> a_;
  std::shared_ptr<Session> b_;
};

TEST_F(SyncLibrary, PendingCommitsCountUntilPublished) {
  // This gives ids 10 to 12 with labels n0 to n2, which clash neither with row 1 nor with each
  // other. Each insert is a commit of its own, hence three pending.
  for (int i = 0; i < 3; ++i) insert(*a_, 10 + i, "n" + std::to_string(i));
  EXPECT_EQ(a_->branch_status()->pending_commits, 3U);
  auto published = a_->sync_with_uploads(exchange_, std::nullopt);
  ASSERT_TRUE(published) << published.error().message;
  const auto* outcome = std::get_if<Published>(&*published);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome.published_count, 3U);
  auto branch = a_->branch_status();
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->pending_commits, 0U);
  // After a publish the session's base, the published revision and the bucket's head must all be
  // the same revision.
  EXPECT_EQ(branch->base_revision, outcome->outcome.published_revision);
  auto head = exchange_.current_revision();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, outcome->outcome.published_revision);
  EXPECT_FALSE(frozen(*a_));

  // Nothing left to publish: only a check that the head is readable.
  auto again = a_->sync_with_uploads(exchange_, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<NothingToPublish>(*again));
}

// The prepared-sync tokens the runtime handed out, and those released successfully.
struct PreparedTokens {
  std::vector<std::uint64_t> prepared;
  std::vector<std::uint64_t> released;
};
// The wrappers below are plain function pointers and cannot capture anything, so they reach the
// running test's record through this pointer. It must be set for as long as they are installed.
PreparedTokens* tokens = nullptr;

TEST_F(SyncLibrary, AConflictCarriesTheReasonAndAResyncPullsTheOtherSide) {
  insert(*a_, 2, "a2");
  ASSERT_TRUE(a_->sync_with_uploads(exchange_, std::nullopt));
  // client-b still stands on the base from the set-up while client-a has already moved the head,
  // so publishing this row must conflict.
  insert(*b_, 3, "b3");
  PreparedTokens seen;
  tokens = &seen;
  RuntimeExports counted = library_exports();
  counted.session_prepare_sync = [](std::uint64_t session, std::uint64_t count,
                                    std::uint64_t* out, QuillmereRuntimeErrorV1* error) {
    const std::uint32_t status = quillmere_runtime_session_prepare_sync_v1(session, count, out, error);
    // The output counts only after a successful call, and a success that hands out 0 is not
    // recorded as a token to release.
    if (status == 0 && *out != 0) tokens->prepared.push_back(*out);
    return status;
  };
  counted.prepared_release = [](std::uint64_t token, QuillmereRuntimeErrorV1* error) {
    const std::uint32_t status = quillmere_runtime_prepared_release_v1(token, error);
    if (status == 0) tokens->released.push_back(token);
    return status;
  };
  // The optional lets the wrappers be removed in mid-test. That has to come before the pointer is
  // cleared, since they write through it.
  std::optional<ScopedRuntimeExports> scope(std::in_place, counted);
  auto conflicted = b_->sync_with_uploads(exchange_, std::nullopt);
  scope.reset();
  tokens = nullptr;
  // Without this check the comparison below would also pass if nothing had been prepared at all.
  ASSERT_EQ(seen.prepared.size(), 1U);
  EXPECT_EQ(seen.released, seen.prepared) << "no prepared sync stays held";
  ASSERT_TRUE(conflicted) << conflicted.error().message;
  const auto* conflict = std::get_if<Conflict>(&*conflicted);
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(conflict->outcome.published);
  EXPECT_EQ(conflict->outcome.detail, "remote head is not the prepared base");

  // An outcome of another session is refused before the runtime sees it.
  EXPECT_EQ(a_->apply_sync(conflict->outcome).error(),
            contract("sync outcome belongs to another engine"));

  auto rebased = b_->resync(exchange_);
  ASSERT_TRUE(rebased) << rebased.error().message;
  EXPECT_TRUE(rebased->quarantines.empty());
  // Rows 1 and 2 come from the bucket and client-b's own insert is replayed on top of them, which
  // makes the three rows expected next.
  EXPECT_EQ(rebased->replayed_transactions.size(), 1U);
  EXPECT_EQ(items(*b_).size(), 3U);
  EXPECT_EQ(b_->recover_prepared_rebase()->has_value(), false);
}

TEST_F(SyncLibrary, AUniqueClashIsQuarantinedWithItsRecipe) {
  insert(*a_, 2, "same");
  ASSERT_TRUE(a_->sync_with_uploads(exchange_, std::nullopt));
  // The ids differ, 3 against 2, so only the UNIQUE label can clash and not the primary key.
  insert(*b_, 3, "same");
  auto rebased = b_->resync(exchange_);
  // A transaction that cannot be replayed does not fail the resync. It is reported among the
  // quarantines instead.
  ASSERT_TRUE(rebased) << rebased.error().message;
  ASSERT_EQ(rebased->quarantines.size(), 1U);
  const QuarantineRecord& quarantine = rebased->quarantines.front();
  EXPECT_NE(quarantine.error_message.find("UNIQUE"), std::string::npos) << quarantine.error_message;
  ASSERT_EQ(quarantine.statements.size(), 1U);
  EXPECT_NE(quarantine.statements.front().sql.find("INSERT INTO items"), std::string::npos);
  ASSERT_TRUE(quarantine.recipe);
  EXPECT_FALSE(quarantine.recipe->empty());
  // The published row wins, and client-b's row 3 is gone from its table, surviving only as the
  // quarantined statement.
  EXPECT_EQ(items(*b_), (std::vector<std::vector<SqlValue>>{
                            {SqlValue::integer(1), SqlValue::text("a1")},
                            {SqlValue::integer(2), SqlValue::text("same")}}));
  EXPECT_EQ(b_->clear_quarantines(), 1U);
}

// The real apply, with one byte added to the detail buffer it hands out.
std::vector<std::uint8_t>* lengthened = nullptr;
std::uint32_t apply_with_a_trailing_byte(std::uint64_t session, std::uint64_t rebase,
                                         QuillmereRuntimeRebaseResultV1* result,
                                         std::uint32_t size, QuillmereRuntimeErrorV1* error) {
  const std::uint32_t status =
      quillmere_runtime_session_apply_rebase_v1(session, rebase, result, size, error);
  if (status != 0) return status;
  // The bytes must be copied before the release below, because they lie in the runtime's buffer.
  lengthened->assign(result->details.data, result->details.data + result->details.len);
  lengthened->push_back(0);
  (void)quillmere_runtime_buffer_release_v1(result->details.token, nullptr);
  // The record now points into the test's vector, which has to stay alive and unchanged until the
  // caller has decoded it. The token is 0 because the real one has just been released.
  result->details = {0, lengthened->data(), lengthened->size()};
  return 0;
}

TEST_F(SyncLibrary, UndecodableDetailsFailTheCallButTheRebaseStaysApplied) {
  insert(*a_, 2, "same");
  ASSERT_TRUE(a_->sync_with_uploads(exchange_, std::nullopt));
  insert(*b_, 3, "same");
  std::vector<std::uint8_t> bytes;
  lengthened = &bytes;
  RuntimeExports wrapped = library_exports();
  wrapped.session_apply_rebase = &apply_with_a_trailing_byte;
  {
    ScopedRuntimeExports scope(wrapped);
    auto rebased = b_->resync(exchange_);
    ASSERT_FALSE(rebased);
    // The decoder reads the genuine details to their end and refuses the one byte left over. By
    // then the runtime has already applied the rebase.
    EXPECT_EQ(rebased.error(), contract("encoded rebase details have trailing bytes"));
  }
  lengthened = nullptr;
  // The wrapper really ran and got encoded details from the runtime, so the error above comes from
  // the added byte.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "BRQ2");
  // Rows 1 and 2 remain and the clashing row 3 is out, just as when the details can be decoded.
  EXPECT_EQ(items(*b_).size(), 2U) << "the rebase was applied";
  EXPECT_EQ(b_->branch_status()->pending_commits, 0U);
  EXPECT_EQ(b_->branch_status()->rebase_phase, 0U) << "no rebase is left stored";
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_sync_library_test
