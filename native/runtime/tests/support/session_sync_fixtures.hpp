// Real sessions that publish to one shared bucket: each client is a session on its own directory
// with its own exchange and rebase preparer over the bucket, and syncs the way the runtime
// interface drives it: prepare, exchange, then apply the publication or, after a conflict, prepare
// and apply the rebase. Also a rebase port that counts the session calls going through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "exchange_context.hpp"
#include "owner_session.hpp"
#include "rebase_prepare.hpp"
#include "seams.hpp"
#include "session_fixtures.hpp"

namespace quillmere::testing {

// What one sync round did.
enum class SyncStep { NothingPending, Published, Rebased };

class SyncClient {
 public:
  SyncClient(std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile profile,
             const std::string& client, std::uint64_t keep_last = 0);

  // Closes the session (if open) and opens a new one on the same directory.
  Status reopen();
  Status close();

  // One round: prepare everything pending, exchange it, then apply the publication or prepare
  // and apply the rebase its conflict asks for.
  Result<SyncStep> sync_once();
  // A resync onto the head and its application; whether the branch was already current.
  Result<bool> resync();
  // Applies what a restart left: a staged rebase recovered, if any.
  Result<bool> recover();
  // Brings the client onto the head with nothing pending; whether it changed anything. Refusals
  // that a restart or a moved head explains are answered the way a host would: recover, resync.
  Result<bool> settle();

  QuillmereSessionRuntime& session() { return *session_; }
  ExchangeContext& exchange() { return *exchange_; }
  RebasePreparer& preparer() { return *preparer_; }
  // The last rebase applied.
  const std::optional<RebaseResult>& last_rebase() const { return last_rebase_; }

  SessionDirectory directory;

 private:
  std::shared_ptr<BucketStorage> bucket_;
  std::unique_ptr<QuillmereSessionRuntime> session_;
  std::optional<ExchangeContext> exchange_;
  std::optional<RebasePreparer> preparer_;
  std::optional<RebaseResult> last_rebase_;
};

// Runs `statements` on `connection` as one transaction; whether it committed. A failure rolls
// back whatever is open.
bool write_transaction(const SqliteSessionRuntime& connection,
                       const std::vector<std::string>& statements);

// The rows `sql` gives on a fresh connection of `session`, each row's values joined by "|".
std::vector<std::string> query_rows(QuillmereSessionRuntime& session, const std::string& sql);

// Forwards to a session, counting the claims and staged batches.
class CountingRebasePort final : public RebaseLocalPort {
 public:
  explicit CountingRebasePort(RebaseLocalPort& inner) : inner_(inner) {}

  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync_identifier,
                                                      const std::optional<Digest>& base) override {
    return inner_.inspect_conflict(sync_identifier, base);
  }
  Result<ResyncInspection> inspect_resync() override { return inner_.inspect_resync(); }
  Result<std::uint64_t> retire_quarantine_tombstones(const std::set<Digest>& retained) override {
    return inner_.retire_quarantine_tombstones(retained);
  }
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& rebase_identifier,
                                                       std::vector<Digest> candidates) override {
    ++claims;
    auto lacking = inner_.claim_rebase_piece_batch(rebase_identifier, std::move(candidates));
    if (lacking) claimed_pieces += lacking->size();
    return lacking;
  }
  Result<bool> stage_rebase_piece_batch(const Digest& rebase_identifier, std::uint64_t ordinal,
                                        rebase::PageBatch pages) override {
    staged_pieces += pages.size();
    return inner_.stage_rebase_piece_batch(rebase_identifier, ordinal, std::move(pages));
  }
  Result<bool> abandon_rebase_stage(const Digest& rebase_identifier) override {
    return inner_.abandon_rebase_stage(rebase_identifier);
  }
  Result<bool> finish_rebase_stage(RebaseState state) override {
    return inner_.finish_rebase_stage(std::move(state));
  }

  std::uint64_t claims = 0;
  std::uint64_t claimed_pieces = 0;
  std::uint64_t staged_pieces = 0;

 private:
  RebaseLocalPort& inner_;
};

}  // namespace quillmere::testing
