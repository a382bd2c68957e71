// Opening a branch: initialization, the checks of every stored record, the repairs open makes,
// status, close and the refusals of an ambiguous branch.
#include "branch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "branch_fixtures.hpp"
#include "commit.hpp"
#include "wire.hpp"

namespace quillmere::branch_test {
namespace {

using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

// The helpers build stored state through a real branch or rewrite it directly in `state->values`.
// A test then damages one detail and opens again, so the expected error can be traced to that
// detail.
class BranchOpenTest : public testing::MemoryBranchTest {
 protected:
  // A closed branch of `count` WAL commits, transactions "t0", "t1", ..., each growing the
  // database by one page.
  void store_commits(int count) {
    // An assertion that fails in here leaves the helper but not the test that called it, so later
    // failures may be consequences of the first one.
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    for (int i = 0; i < count; ++i) {
      const std::string id = "t" + std::to_string(i);
      const auto index = static_cast<std::uint64_t>(i);
      // Transaction "t2", for example, writes page 2 with the content `page(102)` and leaves the
      // database three pages long.
      ASSERT_TRUE(branch->append_commit(tx(id), SqliteEngineProfile::WalExclusiveV1, recipe(id),
                                        images({{index, 100 + index}}), index + 1));
    }
    ASSERT_TRUE(branch->close());
  }

  // Every stored outbox record renumbered from `first`, with the clock at `next_commit`.
  void renumber_outbox(std::uint64_t first, std::uint64_t next_commit) {
    // Works in two passes. New names share the prefix of the old ones, so inserting during the
    // walk could overwrite a record not yet read or visit a renumbered one again.
    std::vector<LocalCommit> commits;
    for (auto it = state->values.begin(); it != state->values.end();) {
      if (!it->first.starts_with(branch_state::kOutbox.prefix)) {
        ++it;
        continue;
      }
      commits.push_back(commit::decode_local_commit(it->second).value());
      it = state->values.erase(it);
    }
    for (const LocalCommit& old : commits) {
      // Keeps the distance between commits: stored sequences 0, 1, 2 with `first` at 5 become 5,
      // 6, 7.
      const std::uint64_t sequence = first + old.sequence();
      // The sequence is part of the commit as well as of its name, so both are rebuilt. Changing
      // the name alone would trip the check of name against contents instead of the one under
      // test.
      LocalCommit renumbered =
          LocalCommit::create(sequence, old.transaction_id(), old.profile(),
                              old.previous_piece_count(), old.piece_count(), old.recipe(),
                              old.after_images())
              .value();
      state->values[branch_state::transaction_record_name(branch_state::kOutbox.prefix, sequence,
                                                          old.transaction_id())
                        .text()] = commit::encode_local_commit(renumbered).value();
    }
    // `next_commit` is taken as given, even when it disagrees with the records, since some cases
    // want exactly that. The operation counter is left alone.
    write_clock(next_commit, stored_clock().next_operation);
  }
};

TEST_F(BranchOpenTest, EmptyStorageGetsOneInitialGroupAndLaterOpensWriteNothing) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    // The group has a fixed name and takes no operation number, which is why the stored clock
    // below still starts at 0.
    ASSERT_EQ(state->group_ids(), std::vector<std::string>{"branch-init-v1"});
    std::vector<std::string> names;
    for (const LocalOperation& operation : state->groups[0].operations) {
      // `std::get` throws if an operation isn't a put, so the loop also checks that initialization
      // deletes nothing.
      names.push_back(std::get<LocalOperation::Put>(operation.operation).name.text());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"branch/identity", "branch/base", "branch/clock",
                                               "branch/quarantine-tombstones-v1"}));
    EXPECT_EQ(state->text("branch/identity"),
              R"({"client_id":"client-a","encryption_key_id":null,"engine_profile":"wal-exclusive-v1","format":1})");
    EXPECT_EQ(state->text("branch/base"), R"({"format":1,"piece_digests":[],"revision":null})");
    EXPECT_EQ(state->text("branch/clock"), R"({"format":1,"next_commit":0,"next_operation":0})");
    EXPECT_EQ(state->text("branch/quarantine-tombstones-v1"), "1");

    auto status = branch->status();
    ASSERT_TRUE(status);
    // Fields not set here keep their defaults, and the whole struct is compared, so an unexpected
    // count, phase or frozen prefix in a new branch fails too.
    BranchStatus expected;
    expected.local_budget_bytes = 1024 * kDatabasePageBytes;
    expected.quarantine_diagnostic_limit = 100;
    expected.engine_profile = SqliteEngineProfile::WalExclusiveV1;
    EXPECT_EQ(*status, expected);
  }
  // The first branch went out of scope above, which closed its storage. An unchanged group count
  // shows that opening an intact branch needs no repair.
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(state->groups.size(), 1u);
}

TEST_F(BranchOpenTest, BudgetEqualToTheMinimumIsAcceptedAndOneByteLessReadsNothing) {
  LocalBranchOptions options = branch_options();
  options.minimum_local_budget_bytes = options.local_budget_bytes;
  EXPECT_TRUE(open(options).has_value());

  state = std::make_shared<testing::MemoryStorageState>();
  // The budget is 1024 pages of 65536 bytes, or 67108864, and the minimum was set to the same
  // figure. One byte less is 67108863.
  options.local_budget_bytes -= 1;
  expect_error(open(options), ErrorKind::BudgetRefused,
               "budget 67108863 is below minimum 67108864");
  // The budget is judged before storage is touched. The refused open still closes the storage it
  // was given.
  EXPECT_EQ(state->reads, 0u);
  EXPECT_TRUE(state->values.empty());
  EXPECT_EQ(state->closes, 1u);
}

TEST_F(BranchOpenTest, BranchRecordsWithoutIdentityAreRefusedAndNothingIsWritten) {
  // `write_clock` changes the stored values directly and records no group, so the empty group list
  // below means that open wrote nothing.
  write_clock(0, 0);
  expect_error(open(), ErrorKind::Integrity, "branch state exists without durable identity");
  EXPECT_TRUE(state->groups.empty());
  EXPECT_EQ(state->closes, 1u);
}

TEST_F(BranchOpenTest, IdentityMismatchNamesTheFieldWithExpectedAndFound) {
  const EncryptionKey key(std::array<std::uint8_t, 32>{7});
  // The error shows the identity derived from the key, so the expected text has to be derived the
  // same way.
  const std::string key_id = wire::key_identity(wire::KeyView(key)).to_string();
  struct Case {
    std::string name;
    LocalBranchOptions first;
    LocalBranchOptions second;
    // Filled as field, expected, actual. Expected is what the second open asks for and actual is
    // what the first one stored: opening as "client-b" finds "client-a". A missing key appears as
    // "none".
    IdentityMismatchDetail detail;
  };
  LocalBranchOptions keyed = branch_options();
  keyed.encryption_key = key;
  const std::vector<Case> cases = {
      {"client", branch_options(), branch_options(SqliteEngineProfile::WalExclusiveV1, 1024, "client-b"),
       {"client_id", "client-b", "client-a"}},
      {"key removed", keyed, branch_options(), {"encryption_key_id", "none", key_id}},
      {"key added", branch_options(), keyed, {"encryption_key_id", key_id, "none"}},
      {"profile", branch_options(), branch_options(SqliteEngineProfile::RollbackV1),
       {"engine_profile", "rollback-v1", "wal-exclusive-v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<testing::MemoryStorageState>();
    ASSERT_TRUE(open(c.first).has_value());
    auto refused = open(c.second);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), QuillmereRuntimeError::identity_refused(
                                   c.detail.field, c.detail.expected, c.detail.actual));
    EXPECT_EQ(std::get<IdentityMismatchDetail>(refused.error().detail()), c.detail);
    // One close comes from the first branch, dropped at once as a temporary, and the other from
    // the refused open.
    EXPECT_EQ(state->closes, 2u);
  }
}

TEST_F(BranchOpenTest, MissingOrDamagedMetadataIsRefused) {
  struct Case {
    std::string name;
    std::string record;
    // Without a value the record is deleted; otherwise its content is replaced.
    std::optional<std::string> value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no base", "branch/base", std::nullopt, "branch metadata is incomplete"},
      {"no clock", "branch/clock", std::nullopt, "branch metadata is incomplete"},
      {"clock not canonical", "branch/clock", R"({"format":1,"next_operation":0,"next_commit":0})",
       "wire JSON is not canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<testing::MemoryStorageState>();
    ASSERT_TRUE(open().has_value());
    if (c.value) {
      state->values[c.record] = std::vector<std::uint8_t>(c.value->begin(), c.value->end());
    } else {
      state->values.erase(c.record);
    }
    auto refused = open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
    EXPECT_NE(refused.error().message().find(c.message), std::string::npos)
        << refused.error().message();
  }
}

TEST_F(BranchOpenTest, OutboxMustBeConsecutiveUniqueAndEndAtTheClock) {
  struct Case {
    std::string name;
    // Run after three commits are stored and closed. It uses the `state` current at that moment,
    // which matters because each case gets a new one. A case without a message expects the open to
    // succeed.
    std::function<void()> damage;
    std::optional<std::string> message;
  };
  // The name the first record has once `renumber_outbox(5, ...)` has run; it doesn't exist before
  // that.
  const std::string first_record =
      branch_state::transaction_record_name(branch_state::kOutbox.prefix, 5, "t0").text();
  const std::vector<Case> cases = {
      {"sequences 5, 6, 7 with the clock at 8", [&] { renumber_outbox(5, 8); }, std::nullopt},
      {"clock at 9", [&] { renumber_outbox(5, 9); },
       "outbox sequence disagrees with the durable clock"},
      {"a name with another sequence",
       [&] {
         renumber_outbox(5, 8);
         // Extracting the node changes the key and leaves the stored bytes alone, so the contents
         // still say sequence 5 and "t0" while the name says otherwise.
         auto node = state->values.extract(first_record);
         node.key() =
             branch_state::transaction_record_name(branch_state::kOutbox.prefix, 3, "t0").text();
         state->values.insert(std::move(node));
       },
       "outbox record name disagrees with its contents"},
      {"a name naming another transaction",
       [&] {
         renumber_outbox(5, 8);
         auto node = state->values.extract(first_record);
         node.key() =
             branch_state::transaction_record_name(branch_state::kOutbox.prefix, 5, "tx").text();
         state->values.insert(std::move(node));
       },
       "outbox record name disagrees with its contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<testing::MemoryStorageState>();
    store_commits(3);
    c.damage();
    auto reopened = open();
    if (!c.message) {
      ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
      auto pending = reopened->pending_commits();
      ASSERT_TRUE(pending);
      ASSERT_EQ(pending->size(), 3u);
      EXPECT_EQ(pending->front().sequence(), 5u);
      EXPECT_EQ(*reopened->page_count(), 3u);
      continue;
    }
    expect_error(reopened, ErrorKind::Integrity, *c.message);
  }
}

TEST_F(BranchOpenTest, OutboxWithAGapOrARepeatedTransactionIsRefused) {
  store_commits(3);
  // Two records of one transaction, consecutive and matching their names.
  LocalCommit commit =
      commit::decode_local_commit(
          state->values[branch_state::transaction_record_name(branch_state::kOutbox.prefix, 1, "t1")
                            .text()])
          .value();
  // Stores a copy of the commit of "t1" under another sequence and ID. Record, recipe and name are
  // built to agree, so the checks on a single record pass and the fault lies between records.
  const auto rewrite = [&](std::uint64_t sequence, const std::string& id) {
    Recipe renamed = recipe(id);
    LocalCommit copy = LocalCommit::create(sequence, id, commit.profile(),
                                           commit.previous_piece_count(), commit.piece_count(),
                                           renamed, commit.after_images())
                           .value();
    state->values[branch_state::transaction_record_name(branch_state::kOutbox.prefix, sequence, id)
                      .text()] = commit::encode_local_commit(copy).value();
  };
  state->values.erase(
      branch_state::transaction_record_name(branch_state::kOutbox.prefix, 2, "t2").text());
  // The outbox now reads t0, t1, t1 with sequences 0, 1, 2. The sequences are consecutive and end
  // at the clock, which leaves the repeated ID as the fault.
  rewrite(2, "t1");
  expect_error(open(), ErrorKind::Integrity, "outbox repeats a transaction ID");

  state->values.erase(
      branch_state::transaction_record_name(branch_state::kOutbox.prefix, 2, "t1").text());
  state->values.erase(
      branch_state::transaction_record_name(branch_state::kOutbox.prefix, 1, "t1").text());
  // Leaves sequences 0 and 2. The last one still agrees with the clock at 3, so a check of the end
  // alone would miss the hole.
  rewrite(2, "t2");
  expect_error(open(), ErrorKind::Integrity, "outbox commit sequence contains a gap");
}

TEST_F(BranchOpenTest, FrozenPrefixIsRestoredOnlyWhenItMatchesTheOutbox) {
  store_commits(3);
  // Called on the spot, so that the list can be const. It is taken once, before a marker is added
  // to the storage.
  const auto outbox = [&] {
    std::vector<LocalCommit> commits;
    for (const auto& [name, value] : state->values) {
      if (name.starts_with(branch_state::kOutbox.prefix)) {
        commits.push_back(commit::decode_local_commit(value).value());
      }
    }
    return commits;
  }();
  // Builds the marker with the same functions that a real freeze relies on, starting from an empty
  // base. Passing another `base` changes the revision it claims but not its commits or pages.
  const auto marker_for = [&](std::size_t count, std::optional<Digest> base) {
    PrefixSnapshot snapshot;
    snapshot.commits.assign(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(count));
    snapshot.piece_digests =
        *manifest::materialize_prefix({}, snapshot.commits).value();
    snapshot.base_revision = std::move(base);
    return commit::frozen_prefix_marker(commit::freeze_prefix(std::move(snapshot)).value()).value();
  };
  struct Case {
    std::string name;
    FrozenPrefixMarker marker;
    std::optional<std::string> message;
  };
  FrozenPrefixMarker longer = marker_for(3, std::nullopt);
  // Count and transaction list are extended together, so the marker agrees with itself and fails
  // for asking for four commits of an outbox of three.
  longer.commit_count = 4;
  longer.transaction_ids.push_back(tx("t9"));
  FrozenPrefixMarker other = marker_for(2, std::nullopt);
  // Count, transactions and base remain right. The mismatch shows up when the prefix is rebuilt
  // from the outbox and its own identifier is compared with the marker.
  other.identifier = page_digest(1);
  const std::vector<Case> cases = {
      {"two commits", marker_for(2, std::nullopt), std::nullopt},
      {"other base", marker_for(2, page_digest(7)), "frozen prefix base disagrees with the branch"},
      {"longer", longer, "frozen prefix is longer than the pending outbox"},
      {"other identifier", other, "frozen prefix marker disagrees with the outbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one storage, and each overwrites the marker of the case before. That works
    // because the opens leave the three outbox records as they were.
    state->values[std::string(branch_state::kFrozenPrefixName)] =
        commit::encode_frozen_prefix_marker(c.marker).value();
    auto reopened = open();
    if (c.message) {
      ASSERT_FALSE(reopened.has_value());
      EXPECT_EQ(reopened.error().kind(), ErrorKind::Integrity);
      EXPECT_NE(reopened.error().message().find(*c.message), std::string::npos)
          << reopened.error().message();
      continue;
    }
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
    EXPECT_EQ(reopened->status()->frozen_prefix_id, c.marker.identifier);
  }
}

TEST_F(BranchOpenTest, PreparedCommitLeftByAnEndedProcessIsDiscardedInOneGroup) {
  {
    auto branch = open_ok(branch_options(SqliteEngineProfile::RollbackV1));
    ASSERT_TRUE(branch);
    // The first of two phases: the record and its pieces are stored, but the transaction isn't in
    // the outbox yet.
    ASSERT_TRUE(branch->prepare_commit(tx("p"), SqliteEngineProfile::RollbackV1, recipe("p"),
                                       images({{0, 1}, {1, 2}}), 2));
    // Dropped without the second phase, as a process that ended would leave it.
  }
  const std::uint64_t operations_before = stored_clock().next_operation;
  const std::size_t groups_before = state->groups.size();

  auto reopened = open_ok(branch_options(SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(reopened);
  ASSERT_EQ(state->groups.size(), groups_before + 1);
  const auto& discard = state->groups.back();
  // The discard is an ordinary numbered group. It takes the number the clock held before the open,
  // and its second operation stores the clock advanced by one.
  EXPECT_EQ(discard.id, "branch-op-" + std::to_string(operations_before));
  ASSERT_EQ(discard.operations.size(), 2u);
  // A prepared record is named with the commit number it would get. Nothing was committed before,
  // so that is 0.
  EXPECT_EQ(std::get<LocalOperation::Delete>(discard.operations[0].operation).name,
            branch_state::transaction_record_name(branch_state::kPrepared.prefix, 0, "p"));
  EXPECT_EQ(stored_clock().next_operation, operations_before + 1);
  EXPECT_FALSE(reopened->prepared().has_value());
  // Prepared pages don't count as part of the database until they are promoted, so there is
  // nothing to roll back in the manifest.
  EXPECT_EQ(*reopened->page_count(), 0u);
  // Its pieces stay, no longer protected.
  EXPECT_EQ(reopened->status()->resident_bytes, 2 * kDatabasePageBytes);
  EXPECT_EQ(reopened->status()->protected_bytes, 0u);
  // The transaction can be prepared and committed anew.
  ASSERT_TRUE(reopened->prepare_commit(tx("p"), SqliteEngineProfile::RollbackV1, recipe("p"),
                                       images({{0, 1}, {1, 2}}), 2));
  EXPECT_TRUE(reopened->promote_prepared(tx("p"), {}));
}

TEST_F(BranchOpenTest, PreparedRecordsThatCannotStandAreRefused) {
  const LocalBranchOptions rollback = branch_options(SqliteEngineProfile::RollbackV1);
  {
    auto branch = open_ok(rollback);
    ASSERT_TRUE(branch);
    ASSERT_TRUE(branch->prepare_commit(tx("p"), SqliteEngineProfile::RollbackV1, recipe("p"),
                                       images({{0, 1}}), 1));
  }
  const std::string name =
      branch_state::transaction_record_name(branch_state::kPrepared.prefix, 0, "p").text();
  const std::vector<std::uint8_t> record = state->values.at(name);

  // The copy still says "p" inside, yet the error is about the number of prepared records: that is
  // settled before this record's name is held against its contents.
  state->values[branch_state::transaction_record_name(branch_state::kPrepared.prefix, 0, "q")
                    .text()] = record;
  expect_error(open(rollback), ErrorKind::Integrity, "more than one prepared transaction exists");

  state->values.erase(
      branch_state::transaction_record_name(branch_state::kPrepared.prefix, 0, "q").text());
  // The record was prepared as commit 0, so it can stand only while the clock's next commit is 0.
  // This step also relies on the refused open above having left the record of "p" in storage.
  write_clock(1, stored_clock().next_operation);
  expect_error(open(rollback), ErrorKind::Integrity, "prepared record disagrees with branch state");
}

TEST_F(BranchOpenTest, PiecesAreCheckedAndProtectedOnesMustBeThere) {
  store_commits(2);
  const std::string first = branch_state::piece_name(page_digest(100)).text();

  PageBytes damaged = page(100);
  // Flips one bit, so the length stays right and the digest is what reveals the damage.
  damaged[9] ^= 1;
  state->values[first] = damaged;
  expect_error(open(), ErrorKind::Integrity,
               "local piece bytes disagree with name: " + page_digest(100).to_string());

  // Page 100 belongs to the unpublished commit "t0", and the outbox is what makes its absence
  // fatal. A base piece that isn't local is merely reported as needing a remote read.
  state->values.erase(first);
  expect_error(open(), ErrorKind::Integrity,
               "unpublished commit piece is missing: " + page_digest(100).to_string());
}

TEST_F(BranchOpenTest, ProtectedPiecesMustFitTheBudgetAndOthersAreEvicted) {
  store_commits(3);
  // Three protected pieces: a budget of three pages opens, of two does not.
  expect_error(open(branch_options(SqliteEngineProfile::WalExclusiveV1, 2)),
               ErrorKind::BudgetRefused,
               "unpublished pieces require 196608 bytes, above budget 131072");
  auto exact = open(branch_options(SqliteEngineProfile::WalExclusiveV1, 3));
  ASSERT_TRUE(exact.has_value()) << exact.error().debug_string();
  ASSERT_TRUE(exact->close());

  // Unprotected pieces beyond the budget are evicted at open, lowest stamp (digest order) first.
  std::vector<Digest> loose = {page_digest(1), page_digest(2), page_digest(3)};
  for (std::uint64_t seed : {1, 2, 3}) put_piece(page(seed));
  // With equal standing otherwise, the digest decides who goes first, and digests don't follow the
  // order of the seeds. Sorting gives the order that open is expected to use.
  std::sort(loose.begin(), loose.end());
  const std::size_t groups_before = state->groups.size();
  // Three protected and three loose pieces make six against a budget of four, so two must go: the
  // two loose ones with the lowest digests.
  auto evicting = open_ok(branch_options(SqliteEngineProfile::WalExclusiveV1, 4));
  ASSERT_TRUE(evicting);
  ASSERT_EQ(state->groups.size(), groups_before + 1);
  std::vector<LocalOperation> expected = {
      {LocalOperation::Delete{branch_state::piece_name(loose[0])}},
      {LocalOperation::Delete{branch_state::piece_name(loose[1])}},
  };
  // Leaves out the last operation, the advanced clock, and compares just the deletions.
  std::vector<LocalOperation> deletes(state->groups.back().operations.begin(),
                                      state->groups.back().operations.end() - 1);
  EXPECT_EQ(deletes, expected);
  EXPECT_EQ(evicting->resident_piece_digests()->size(), 4u);
  EXPECT_TRUE(evicting->resident_piece_digests()->contains(loose[2]));
}

TEST_F(BranchOpenTest, StorageFailureOfUnknownOutcomeRefusesEveryGroupUntilReopen) {
  auto branch = open_ok(branch_options(SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->prepare_commit(tx("a"), SqliteEngineProfile::RollbackV1, recipe("a"),
                                     images({{0, 1}}), 1));
  // The flag says whether the group is stored despite the error. Here it is, so the caller sees a
  // failure although the promotion took effect.
  state->commit_faults.push_back(
      {QuillmereRuntimeError(ErrorKind::StorageUnavailable, "disk went away"), true});
  expect_error(branch->promote_prepared(tx("a"), {}), ErrorKind::StorageUnavailable,
               "disk went away");
  EXPECT_TRUE(branch->ambiguous());

  const std::string ambiguous = "ambiguous local commit requires close and reopen";
  // Promotion, abort and a new preparation are refused alike. The branch can't tell whether the
  // failed group was stored, so a further group could rest on a state that storage no longer has.
  expect_error(branch->promote_prepared(tx("a"), {}), ErrorKind::StorageUnavailable, ambiguous);
  expect_error(branch->abort_prepared(tx("a"), {}), ErrorKind::StorageUnavailable, ambiguous);
  expect_error(branch->prepare_commit(tx("a"), SqliteEngineProfile::RollbackV1, recipe("a"),
                                      images({{0, 9}}), 1),
               ErrorKind::StorageUnavailable, ambiguous);
  // Put straight into storage, past the open branch, so that only a reopen can pick it up.
  state->values["vfs/rollback-journal"] = {1};
  // Memory still shows what it knew: the prepared commit, no auxiliary record.
  EXPECT_TRUE(branch->prepared().has_value());
  EXPECT_TRUE(branch->status().has_value());
  EXPECT_TRUE(branch->read_digest(page_digest(1)).has_value());
  branch->set_wal_view(std::nullopt);
  ASSERT_TRUE(branch->close());

  // Reopening rebuilds memory from what storage holds: the promotion did happen.
  auto reopened = open_ok(branch_options(SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->ambiguous());
  EXPECT_FALSE(reopened->prepared().has_value());
  // The promoted commit now stands in the outbox, which is how the reopened branch learns that the
  // failed call had succeeded.
  ASSERT_EQ(reopened->pending_commits()->size(), 1u);
  EXPECT_TRUE(reopened->delete_auxiliary({LocalName::parse("vfs/rollback-journal").value()}));
}

// Failures that store nothing do not make the branch ambiguous.
TEST_F(BranchOpenTest, OnlyStorageFailuresOfUnknownOutcomeMakeTheBranchAmbiguous) {
  struct Case {
    ErrorKind kind;
    // Whether the branch must count as ambiguous after a failure of this kind. It is decided by
    // the kind alone, since the branch can't see what the storage did.
    bool ambiguous;
  };
  const std::vector<Case> cases = {
      {ErrorKind::StorageUnavailable, true},
      {ErrorKind::StorageFull, true},
      {ErrorKind::InternalFailure, true},
      {ErrorKind::IdentityCollision, false},
      {ErrorKind::ContractViolation, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(error_kind_name(c.kind));
    state = std::make_shared<testing::MemoryStorageState>();
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    // The flag is false in each case, so the group is not stored and the kind of error is the one
    // thing that differs.
    state->commit_faults.push_back({QuillmereRuntimeError(c.kind, "refused"), false});
    expect_error(branch->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                       images({{0, 1}}), 1),
                 c.kind, "refused");
    EXPECT_EQ(branch->ambiguous(), c.ambiguous);
    // The fault was used up by the first attempt. The identical commit succeeds if the branch
    // isn't ambiguous, which also shows that the failed append left no trace in memory that would
    // block it.
    auto retried = branch->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                         images({{0, 1}}), 1);
    EXPECT_EQ(retried.has_value(), !c.ambiguous);
  }
}

// A transaction whose group the storage already holds with other content (its commit left the
// outbox long ago) collides in storage; the branch stays usable.
TEST_F(BranchOpenTest, StorageIdentityCollisionPassesThroughAndLaterCommitsProceed) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // The group of an appended commit is named "txn:" plus its transaction ID. A receipt with no
  // operations can't match a real commit, so the storage reports a collision instead of taking it
  // for a repeat.
  state->receipts.emplace("txn:old", std::vector<LocalOperation>{});
  expect_error(branch->append_commit(tx("old"), SqliteEngineProfile::WalExclusiveV1, recipe("old"),
                                     images({{0, 1}}), 1),
               ErrorKind::IdentityCollision, "identity collision: txn:old");
  EXPECT_FALSE(branch->ambiguous());
  EXPECT_EQ(*branch->page_count(), 0u);
  // Page 0 is written again as the first page: the refused commit moved neither the manifest nor
  // the commit counter in memory.
  EXPECT_TRUE(branch->append_commit(tx("new"), SqliteEngineProfile::WalExclusiveV1, recipe("new"),
                                    images({{0, 1}}), 1));
}

TEST_F(BranchOpenTest, ClosedBranchRefusesOperationsButTakesAWalViewAndClosesStorageOnce) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->close());
  // Closing again succeeds and doesn't reach the storage, so callers need not keep track of
  // whether they closed already.
  ASSERT_TRUE(branch->close());
  EXPECT_EQ(state->closes, 1u);
  const std::string closed = "local branch is closed";
  expect_error(branch->status(), ErrorKind::StorageUnavailable, closed);
  expect_error(branch->engine_profile(), ErrorKind::StorageUnavailable, closed);
  expect_error(branch->pending_commits(), ErrorKind::StorageUnavailable, closed);
  expect_error(branch->read_piece(0), ErrorKind::StorageUnavailable, closed);
  expect_error(branch->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                     images({{0, 1}}), 1),
               ErrorKind::StorageUnavailable, closed);
  expect_error(branch->promote_prepared(tx("a"), {}), ErrorKind::StorageUnavailable, closed);
  expect_error(branch->auxiliary_exists(LocalName::parse("vfs/wal").value()),
               ErrorKind::StorageUnavailable, closed);
  // Setting the view touches memory alone, so it works on a closed branch, and its piece counts as
  // protected at once.
  branch->set_wal_view(WalView{page_digest(1)});
  EXPECT_EQ(branch->protected_pieces().size(), 1u);

  // A dropped branch closes its storage too.
  state = std::make_shared<testing::MemoryStorageState>();
  { auto dropped = open_ok(); }
  EXPECT_EQ(state->closes, 1u);
}

TEST_F(BranchOpenTest, StatusCountsPiecesCommitsAndTheLiveManifest) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // Pages 0 and 2 have the same content and so share one piece. That gives three pages but two
  // pieces, and the byte counts below are 2 * 65536 = 131072. Both are protected because the
  // commit is unpublished.
  ASSERT_TRUE(branch->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                    images({{0, 1}, {1, 2}, {2, 1}}), 3));
  auto status = branch->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->page_count, 3u);
  EXPECT_EQ(status->pending_commits, 1u);
  EXPECT_EQ(status->resident_bytes, 2 * kDatabasePageBytes);
  EXPECT_EQ(status->protected_bytes, 2 * kDatabasePageBytes);
  EXPECT_FALSE(status->rebase_phase.has_value());
  EXPECT_FALSE(status->frozen_prefix_id.has_value());
}

}  // namespace
}  // namespace quillmere::branch_test
