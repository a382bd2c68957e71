// Page snapshots cross threads: an owner thread applies commits that rewrite every page while
// reader threads take the latest snapshot and keep older ones. Each snapshot must show exactly one
// generation of pages, and a snapshot kept across later applies must not change.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manifest.hpp"
#include "record_fixtures.hpp"

namespace quillmere::manifest_stress_test {
namespace {

using namespace record_fixtures;

constexpr std::size_t kPages = 64;
// Generation 0 is the starting state, so 299 commits are applied.
constexpr std::size_t kGenerations = 300;
constexpr int kReaders = 3;

// Each digest is taken over "generation:page", so a snapshot mixing pages of two generations
// equals none of the lists built here.
std::vector<std::vector<Digest>> all_generations() {
  std::vector<std::vector<Digest>> generations(kGenerations);
  for (std::size_t g = 0; g < kGenerations; ++g) {
    for (std::size_t i = 0; i < kPages; ++i) {
      generations[g].push_back(Digest::of(std::to_string(g) + ":" + std::to_string(i)));
    }
  }
  return generations;
}

// Rewrites every page with generation `g`.
LocalCommit rewrite_all(const std::vector<Digest>& generation, std::uint64_t sequence) {
  std::vector<AfterImage> images;
  for (std::size_t i = 0; i < generation.size(); ++i) images.push_back({i, generation[i]});
  const std::string id = "tx-" + std::to_string(sequence);
  return LocalCommit::create(sequence, id, SqliteEngineProfile::WalExclusiveV1, kPages, kPages,
                             plain_recipe(id, {statement("UPDATE t SET x = x + 1")}),
                             std::move(images))
      .value();
}

TEST(ManifestSnapshotStress, ReadersSeeWholeGenerationsThatNeverChange) {
  const std::vector<std::vector<Digest>> generations = all_generations();
  std::vector<LocalCommit> commits;
  for (std::size_t g = 1; g < kGenerations; ++g) commits.push_back(rewrite_all(generations[g], g));

  ManifestState state(generations[0]);
  std::mutex published_mutex;
  // Readers touch only `published`, under its mutex; `state` itself has no lock here and is used
  // by the owner thread alone.
  PageSnapshot published = state.freeze();
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};

  // Returns -1 for pages that match no whole generation. Readers start with `last` at 0, so a torn
  // first snapshot counts as a fault too.
  const auto generation_of = [&](const std::vector<Digest>& pages) -> std::ptrdiff_t {
    for (std::size_t g = 0; g < kGenerations; ++g) {
      if (pages == generations[g]) return static_cast<std::ptrdiff_t>(g);
    }
    return -1;
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<std::pair<PageSnapshot, std::ptrdiff_t>> kept;
      std::ptrdiff_t last = 0;
      while (!done.load()) {
        PageSnapshot latest;
        {
          // Only the handle is copied under the lock; the slow comparison runs outside it and does
          // not hold up the owner.
          std::lock_guard lock(published_mutex);
          latest = published;
        }
        const std::ptrdiff_t generation = generation_of(*latest);
        // Whole generations only, and never older than one already seen.
        if (generation < last) faults.fetch_add(1);
        last = generation;
        // The first eight snapshots taken are held, with the generation each showed then, and
        // compared again once the commits are over.
        if (kept.size() < 8) kept.emplace_back(latest, generation);
      }
      for (const auto& [snapshot, generation] : kept) {
        if (generation_of(*snapshot) != generation) faults.fetch_add(1);
      }
    });
  }

  for (const LocalCommit& commit : commits) {
    if (!state.apply(commit)) {
      // A fatal assertion would return with the reader threads still joinable, which terminates
      // the program. Breaking out still reaches the store to `done` and the joins.
      ADD_FAILURE() << "apply refused " << commit.transaction_id();
      break;
    }
    PageSnapshot next = state.freeze();
    std::lock_guard lock(published_mutex);
    published = std::move(next);
  }
  // Must come before the joins, since readers loop until they see it.
  done.store(true);
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(*state.freeze(), generations.back());
  // One snapshot for each commit. The freeze before the first commit is not counted, and the one
  // just above finds the state unchanged.
  EXPECT_EQ(state.counters().frozen_snapshots, kGenerations - 1);
}

}  // namespace
}  // namespace quillmere::manifest_stress_test
