// Base revisions made of real pages, and a local branch on directory storage standing on one of
// them: what prefetch installs are tested against. A page's digest is the SHA-256 of its bytes,
// so batches seal and the branch accepts them exactly as fetched pages would be.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "branch.hpp"
#include "branch_state.hpp"
#include "domain.hpp"
#include "platform.hpp"
#include "prefetch_install.hpp"
#include "prefetch_scheduler.hpp"
#include "remote_pieces.hpp"

namespace quillmere::prefetch_branch {

inline constexpr std::uint64_t kPage = 65'536;

// A page whose bytes all follow from `seed`.
inline PageBytes page_bytes(std::uint64_t seed) {
  PageBytes bytes(kPage, static_cast<std::uint8_t>(seed * 31 + 7));
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed >> (8 * i));
  return bytes;
}

// A base revision of `pages` pages; page i carries seed `id * 1000 + i`, or the seed of the page
// `same_as` maps it to, so that both share one piece.
class BaseRevision {
 public:
  BaseRevision(std::uint64_t id, std::uint64_t pages,
               std::map<std::uint64_t, std::uint64_t> same_as = {},
               std::vector<std::uint64_t> hot = {})
      : base_(Digest::of(std::string("revision ") + std::to_string(id))),
        pieces_(std::make_shared<std::vector<Digest>>()),
        hot_(std::make_shared<std::vector<std::uint64_t>>(std::move(hot))) {
    for (std::uint64_t i = 0; i < pages; ++i) {
      auto shared = same_as.find(i);
      seeds_.push_back(id * 1000 + (shared == same_as.end() ? i : shared->second));
      pieces_->push_back(Digest::of(page_bytes(seeds_.back())));
    }
  }

  const Digest& base() const { return base_; }
  std::uint64_t page_count() const { return seeds_.size(); }
  const std::vector<Digest>& pieces() const { return *pieces_; }
  const Digest& digest(std::uint64_t index) const { return pieces_->at(index); }
  PageBytes bytes(std::uint64_t index) const { return page_bytes(seeds_.at(index)); }
  PrefetchPiece piece(std::uint64_t index) const { return {base_, index, digest(index)}; }
  FetchedPrefetchPiece fetched(std::uint64_t index) const { return {piece(index), bytes(index)}; }
  // A pinned read that shares this revision's digest list.
  PinnedRevisionRead pinned() const { return PinnedRevisionRead(base_, pieces_, hot_); }
  // Replaces the digest the shared list holds at `index`, as a pinned read that no longer agrees
  // with what was bound would see it.
  void corrupt_pinned_digest(std::uint64_t index) {
    (*pieces_)[index] = Digest::of(std::string("not the page"));
  }

 private:
  Digest base_;
  std::vector<std::uint64_t> seeds_;
  std::shared_ptr<std::vector<Digest>> pieces_;
  std::shared_ptr<std::vector<std::uint64_t>> hot_;
};

inline LocalBranchOptions options_with_budget(std::uint64_t budget_pages) {
  return LocalBranchOptions{.client_id = ClientId::parse("client-a").value(),
                            .local_budget_bytes = budget_pages * kPage,
                            .minimum_local_budget_bytes = 0,
                            .quarantine_diagnostic_limit = 100,
                            .encryption_key = std::nullopt,
                            .engine_profile = SqliteEngineProfile::WalExclusiveV1};
}

inline Result<LocalBranch> open_branch(
    const std::filesystem::path& root, std::uint64_t budget_pages,
    platform::FileOperations& operations = platform::posix_file_operations()) {
  auto storage = FilesystemLocalStorage::open_with_threshold(root, 1u << 24, operations);
  if (!storage) return std::unexpected(std::move(storage).error());
  return LocalBranch::open(std::move(*storage), options_with_budget(budget_pages));
}

// Initializes a branch at `root`, then records `revision` as its base, as a sync would have left
// it; nothing of the base is local yet.
inline void place_base(const std::filesystem::path& root, const Digest& revision,
                       const std::vector<Digest>& pieces) {
  {
    auto branch = open_branch(root, 1024);
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    ASSERT_TRUE(branch->close());
  }
  auto storage = FilesystemLocalStorage::open_with_threshold(root, 1u << 24);
  ASSERT_TRUE(storage.has_value()) << storage.error().debug_string();
  auto committed = (*storage)->commit(
      GroupId::parse("test-base").value(),
      {LocalOperation{LocalOperation::Put{branch_state::name(branch_state::kBaseName),
                                          branch_state::base_bytes(revision, pieces)}}});
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_string();
  ASSERT_TRUE((*storage)->close());
}

}  // namespace quillmere::prefetch_branch
