// What collection tests share: a directory bucket filled by real publications of one branch
// through an exchange context (over the scene's scripted wrapper), and the bucket's contents as
// plain texts, so that a test can compare what survived a collection with what it derives itself.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "exchange_context.hpp"
#include "gc.hpp"
#include "publication_fixtures.hpp"
#include "retention.hpp"

namespace quillmere {

// Reports print field by field in test failures.
void PrintTo(const CollectionReport& report, std::ostream* out);

}  // namespace quillmere

namespace quillmere::testing {

class CollectionScene {
 public:
  // Pages of every revision's image: the first publication writes them all, each later one
  // rewrites a single page, so neighbouring revisions share most of their pieces.
  static constexpr std::uint64_t kPages = 4;

  explicit CollectionScene(std::unique_ptr<RetentionPolicy> retention = nullptr,
                           std::optional<EncryptionKey> key = std::nullopt);

  // Commits one transaction and prepares it: the next revision of the chain.
  PreparedSync prepare_next();
  // Publishes `prepared` through the exchange and acknowledges it; the outcome as it came.
  Result<PublicationOutcome> publish(const PreparedSync& prepared);
  // `count` more revisions, each published and acknowledged; aborts the test on any failure.
  void publish(std::size_t count);

  // Published revisions, oldest first.
  const std::vector<Digest>& revisions() const { return revisions_; }
  // A collector over the scripted bucket.
  Collector collector();

  std::optional<Head> head();
  std::optional<Digest> floor();
  std::optional<std::vector<std::uint8_t>> head_bytes();
  // Every object key of the bucket.
  std::set<std::string> object_keys();
  // The keys a collection keeping `revisions` must leave: each revision with its manifest,
  // chunks and pieces, derived from their records, plus the head's proof.
  std::set<std::string> derived_keys(const std::vector<Digest>& revisions);

  PublicationScene scene;
  std::optional<ExchangeContext> exchange;

 private:
  std::vector<Digest> revisions_;
  std::size_t commits_ = 0;
};

}  // namespace quillmere::testing
