// Builders for tests that take a branch through a sync or a rebase: a remote revision made of
// seeded pages, rebase states against what the branch holds, and the staging of a rebase's pieces
// as a preparer does it (claim, stage, finish).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "rebase.hpp"

namespace quillmere::testing {

// A remote revision named `name` whose pages are `page(seed)` for each seed, in page order.
struct RemoteBase {
  Digest revision;
  std::vector<Digest> pieces;
  rebase::PageBatch pages;
};

inline RemoteBase remote_base(const std::string& name, std::initializer_list<std::uint64_t> seeds) {
  RemoteBase remote{Digest::of(name), {}, {}};
  for (std::uint64_t seed : seeds) {
    remote.pieces.push_back(page_digest(seed));
    remote.pages.emplace(page_digest(seed), page(seed));
  }
  return remote;
}

// The remote's record of a transaction the local branch also holds.
inline RemoteRecipeDigest published(const Recipe& recipe) {
  return RemoteRecipeDigest{tx(recipe.transaction_id()), rebase::recipe_digest(recipe).value()};
}

// A conflict rebase of the branch's frozen prefix onto `remote`.
inline RebaseState conflict_on(const LocalBranch& branch, const RemoteBase& remote,
                               std::vector<RemoteRecipeDigest> recipes = {},
                               const std::string& nonce = "attempt-1", std::uint64_t epoch = 3) {
  return rebase::make_rebase_state(RebaseKind::Conflict, branch.frozen_prefix()->identifier,
                                   branch.base_revision(), remote.revision, epoch, remote.pieces,
                                   std::move(recipes), tx(nonce))
      .value();
}

// A resync of the branch onto `remote`.
inline RebaseState resync_on(const LocalBranch& branch, const RemoteBase& remote,
                             std::vector<RemoteRecipeDigest> recipes = {},
                             const std::string& nonce = "attempt-1") {
  return rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, branch.base_revision(),
                                   remote.revision, 5, remote.pieces, std::move(recipes), tx(nonce))
      .value();
}

// Claims the state's pieces, stages those the branch asks for, and finishes the staging.
inline void stage_rebase(LocalBranch& branch, const RebaseState& state, const RemoteBase& remote) {
  auto wanted = branch.claim_rebase_piece_batch(state.identifier, state.remote_piece_digests);
  ASSERT_TRUE(wanted.has_value()) << wanted.error().debug_string();
  if (!wanted->empty()) {
    rebase::PageBatch batch;
    for (const Digest& digest : *wanted) batch.emplace(digest, remote.pages.at(digest));
    auto staged = branch.stage_rebase_piece_batch(state.identifier, 0, std::move(batch));
    ASSERT_TRUE(staged.has_value()) << staged.error().debug_string();
  }
  auto finished = branch.finish_rebase_stage(state);
  ASSERT_TRUE(finished.has_value()) << finished.error().debug_string();
  ASSERT_TRUE(*finished);
}

// Appends WAL commits of `ids` in order, commit i writing page i with seed 100 + i.
inline void append_commits(LocalBranch& branch, const std::vector<std::string>& ids,
                           std::uint64_t first_index = 0) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t index = first_index + i;
    auto appended = branch.append_commit(tx(ids[i]), SqliteEngineProfile::WalExclusiveV1,
                                         recipe(ids[i]), images({{index, 100 + index}}), index + 1);
    ASSERT_TRUE(appended.has_value()) << appended.error().debug_string();
  }
}

// A piece source over a branch's bytes as they were when it was made.
class MapPieceSource final : public PreparedPieceSource {
 public:
  explicit MapPieceSource(std::map<Digest, std::vector<std::uint8_t>> pieces)
      : pieces_(std::move(pieces)) {}
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    auto found = pieces_.find(digest);
    if (found == pieces_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(found->second);
  }

 private:
  std::map<Digest, std::vector<std::uint8_t>> pieces_;
};

}  // namespace quillmere::testing
