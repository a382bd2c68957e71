// Builders for tests of the local branch: distinct pages, recipes, open options with small
// budgets, and a fixture whose branch keeps its records in memory (memory_local_storage.hpp) so a
// test can read, change and reopen what the branch stored.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "branch.hpp"
#include "branch_state.hpp"
#include "domain.hpp"
#include "expect_error.hpp"
#include "memory_local_storage.hpp"

namespace quillmere::testing {

// A page of kDatabasePageBytes: `seed` in its first eight bytes, `fill` everywhere else.
inline PageBytes page(std::uint64_t seed, std::uint8_t fill = 0) {
  PageBytes bytes(kDatabasePageBytes, fill);
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed >> (8 * i));
  return bytes;
}
inline Digest digest_of(const PageBytes& bytes) { return Digest::of(bytes); }
inline Digest page_digest(std::uint64_t seed) { return Digest::of(page(seed)); }

inline TransactionId tx(const std::string& id) { return TransactionId::parse(id).value(); }

inline Recipe recipe(const std::string& id, const std::string& sql = "INSERT INTO t VALUES (1)") {
  return Recipe::create(id, {Statement{sql, {}}}).value();
}

// The branch's outbox as commits that hold their recipes, each read back from its record.
inline Result<std::vector<LocalCommit>> outbox_with_recipes(const LocalBranch& branch) {
  auto pending = branch.pending_commits();
  if (!pending) return std::unexpected(std::move(pending).error());
  std::vector<LocalCommit> commits;
  for (const LocalCommit& commit : *pending) {
    auto read = branch.read_recipe(commit);
    if (!read) return std::unexpected(std::move(read).error());
    commits.push_back(LocalCommit::create(commit.sequence(), commit.transaction_id(),
                                          commit.profile(), commit.previous_piece_count(),
                                          commit.piece_count(), **read, commit.after_images())
                          .value());
  }
  return commits;
}

// Pages `seeds` at indexes 0, 1, ...
inline PageImages images(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> at_seed) {
  PageImages result;
  for (const auto& [index, seed] : at_seed) result.emplace(index, page(seed));
  return result;
}

// Options without a budget floor, so budgets of a few pages are accepted.
inline LocalBranchOptions branch_options(
    SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1,
    std::uint64_t budget_pages = 1024, std::string client = "client-a") {
  return LocalBranchOptions{.client_id = ClientId::parse(client).value(),
                            .local_budget_bytes = budget_pages * kDatabasePageBytes,
                            .minimum_local_budget_bytes = 0,
                            .quarantine_diagnostic_limit = 100,
                            .encryption_key = std::nullopt,
                            .engine_profile = profile};
}

class MemoryBranchTest : public ::testing::Test {
 protected:
  std::unique_ptr<LocalStorage> storage() { return std::make_unique<MemoryLocalStorage>(state); }

  Result<LocalBranch> open(const LocalBranchOptions& options = branch_options()) {
    return LocalBranch::open(storage(), options);
  }

  // The branch, or nothing with the test failed.
  std::optional<LocalBranch> open_ok(const LocalBranchOptions& options = branch_options()) {
    auto branch = open(options);
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    if (!branch) return std::nullopt;
    return std::move(*branch);
  }

  // Stores a base by hand: a published revision and its page digests.
  void write_base(const std::optional<Digest>& revision, const std::vector<Digest>& pages) {
    state->values[std::string(branch_state::kBaseName)] = branch_state::base_bytes(revision, pages);
  }
  void write_clock(std::uint64_t next_commit, std::uint64_t next_operation) {
    state->values[std::string(branch_state::kClockName)] =
        branch_state::clock_bytes(next_commit, next_operation).value();
  }
  branch_state::BranchClock stored_clock() const {
    auto found = state->values.find(std::string(branch_state::kClockName));
    if (found == state->values.end()) return {};
    return branch_state::decode_clock(found->second).value();
  }
  void put_piece(const PageBytes& bytes) {
    state->values[branch_state::piece_name(Digest::of(bytes)).text()] = bytes;
  }

  std::shared_ptr<MemoryStorageState> state = std::make_shared<MemoryStorageState>();
};

}  // namespace quillmere::testing
