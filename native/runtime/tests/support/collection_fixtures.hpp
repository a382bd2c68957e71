// What collection tests share: a directory bucket filled by real publications of one branch
// through an exchange context (over the scene's scripted wrapper), and the bucket's contents as
// plain texts, so that a test can compare what survived a collection with what it derives itself;
// for tests where publishers and collectors race on one bucket, a publisher that starts again
// from the head after every lost race, and the checks of what the bucket must still hold.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "exchange_context.hpp"
#include "gc.hpp"
#include "publication_fixtures.hpp"
#include "remote_history.hpp"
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

// One publisher of a bucket shared with others and with collectors: a branch in memory standing on
// the head it read, one transaction of one page per publication (every page for the first).
// After a conflict, or when its base was retired under it, it starts again from the head.
class ChainPublisher {
 public:
  static constexpr std::uint64_t kPages = 4;

  // `name` must be unique among the bucket's publishers: it makes the transaction identifiers.
  ChainPublisher(std::shared_ptr<BucketStorage> bucket, std::string name,
                 std::unique_ptr<RetentionPolicy> retention = nullptr);

  struct Published {
    Digest revision;
    std::optional<Digest> base;
  };
  // One attempt: the publication it made; nothing when it must try again (a tenure holds the
  // head, or it lost a race and starts over); a failure no race explains.
  Result<std::optional<Published>> step();

  ExchangeContext& exchange() { return *exchange_; }

 private:
  Status prepare();

  std::shared_ptr<BucketStorage> bucket_;
  std::string name_;
  std::optional<ExchangeContext> exchange_;
  RemoteReader reader_;
  std::optional<LocalBranch> branch_;
  std::optional<PreparedSync> prepared_;
  std::uint32_t counter_ = 0;
};

// The retained history of a bucket at rest: every revision from the head down to the floor.
struct RetainedChain {
  std::vector<SharedRemoteRevision> revisions;  // the head's first
  std::optional<Digest> floor;
};

// Reads the retained history (again while publishers move the cells), then resolves every
// revision of it and fetches every piece; each failure is a test failure.
RetainedChain expect_retained_complete(const std::shared_ptr<BucketStorage>& bucket);

// Every revision reported published (with the base it was published on) is in the chain, or below
// its floor by the recorded bases.
void expect_published_kept_or_retired(const RetainedChain& chain,
                                      const std::map<Digest, std::optional<Digest>>& published);

}  // namespace quillmere::testing
