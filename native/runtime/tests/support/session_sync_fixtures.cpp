/*
 * Drives sessions through sync rounds against a bucket and settles their conflicts by rebasing. A
 * round prepares the pending work, exchanges it and applies either the publication or a rebase;
 * `resync` and `recover` end in the same `apply_rebase` and also record its result in
 * `last_rebase_`. `settle` repeats these until a round finds nothing pending and a resync
 * succeeds. The two free functions write and read through connections of such a session.
 */
#include "session_sync_fixtures.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "retention.hpp"

namespace quillmere::testing {

SyncClient::SyncClient(std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile profile,
                       const std::string& client, std::uint64_t keep_last)
    : directory(profile, client), bucket_(std::move(bucket)) {
  std::unique_ptr<RetentionPolicy> retention;
  // Zero passes a null policy to the exchange; a `keep_last` of 3 creates a policy from 3 and 4.
  if (keep_last > 0) {
    auto policy = BoundedRetentionPolicy::create(keep_last, keep_last + 1);
    if (!policy) throw std::runtime_error(policy.error().debug_string());
    retention = std::make_unique<BoundedRetentionPolicy>(std::move(*policy));
  }
  auto exchange = ExchangeContext::with_platform_transfers(bucket_, std::move(retention), 2, 2);
  if (!exchange) throw std::runtime_error(exchange.error().debug_string());
  exchange_.emplace(std::move(*exchange));
  auto preparer = RebasePreparer::with_platform_transfers(bucket_, 2);
  if (!preparer) throw std::runtime_error(preparer.error().debug_string());
  preparer_.emplace(std::move(*preparer));
  session_ = directory.must_open();
}

Status SyncClient::close() {
  if (!session_) return {};
  Status closed = session_->close();
  // Dropped even when the close failed. Until `reopen` succeeds, `session()` and the sync methods
  // have no session to dereference.
  session_.reset();
  return closed;
}

Status SyncClient::reopen() {
  (void)close();
  auto opened = directory.open();
  if (!opened) return std::unexpected(std::move(opened).error());
  session_ = std::move(*opened);
  return {};
}

Result<SyncStep> SyncClient::sync_once() {
  auto prepared = session_->prepare_sync(std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // An empty optional is success without work, so the bucket is not contacted.
  if (!*prepared) return SyncStep::NothingPending;
  auto outcome = exchange_->exchange(**prepared);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (const auto* published = std::get_if<PublishedSync>(&*outcome)) {
    auto applied = session_->apply_sync(*published);
    if (!applied) return std::unexpected(std::move(applied).error());
    return SyncStep::Published;
  }
  const auto& conflict = std::get<SyncConflict>(*outcome);
  // Nothing is exchanged again after the rebase: to publish the rebased work a caller runs another
  // round, as `settle` does.
  auto rebase = preparer_->prepare_rebase(*session_, **prepared, conflict);
  if (!rebase) return std::unexpected(std::move(rebase).error());
  auto applied = session_->apply_rebase(*rebase);
  if (!applied) return std::unexpected(std::move(applied).error());
  last_rebase_ = std::move(*applied);
  return SyncStep::Rebased;
}

Result<bool> SyncClient::resync() {
  auto rebase = preparer_->prepare_resync(*session_);
  if (!rebase) return std::unexpected(std::move(rebase).error());
  // Read before applying; the rebase is applied and recorded even when the branch was already
  // current.
  const bool current = rebase->already_current;
  auto applied = session_->apply_rebase(*rebase);
  if (!applied) return std::unexpected(std::move(applied).error());
  last_rebase_ = std::move(*applied);
  return current;
}

Result<bool> SyncClient::recover() {
  auto recovered = session_->recover_prepared_rebase();
  if (!recovered) return std::unexpected(std::move(recovered).error());
  if (!*recovered) return false;
  auto applied = session_->apply_rebase(**recovered);
  if (!applied) return std::unexpected(std::move(applied).error());
  last_rebase_ = std::move(*applied);
  return true;
}

Result<bool> SyncClient::settle() {
  bool changed = false;
  std::optional<QuillmereRuntimeError> last;
  // A conflict takes three attempts: rebased, published, then nothing pending with a current
  // resync, which returns true. A client already on the head returns false on the first attempt.
  for (int attempt = 0; attempt < 12; ++attempt) {
    (void)recover();
    auto step = sync_once();
    if (!step) {
      last = step.error();
      (void)resync();
      changed = true;
      continue;
    }
    if (*step != SyncStep::NothingPending) {
      changed = true;
      continue;
    }
    auto current = resync();
    if (!current) {
      last = current.error();
      continue;
    }
    return changed || !*current;
  }
  // Twelve rounds that all published or rebased leave no error behind, hence the fallback.
  // Otherwise the latest error is returned, even if later attempts went through.
  return fail(last.value_or(QuillmereRuntimeError(ErrorKind::InternalFailure, "did not settle")));
}

bool write_transaction(const SqliteSessionRuntime& connection,
                       const std::vector<std::string>& statements) {
  auto run = [&](const std::string& sql) {
    return connection.execute_observed(sql, SqliteBindings::positional()).has_value();
  };
  // A failed BEGIN opened nothing, so there is nothing to roll back.
  if (!run("BEGIN")) return false;
  for (const std::string& sql : statements) {
    if (!run(sql)) {
      (void)run("ROLLBACK");
      return false;
    }
  }
  // SQLite can keep the transaction open after a failed COMMIT, for instance when the database is
  // busy, so it is rolled back explicitly.
  if (run("COMMIT")) return true;
  (void)run("ROLLBACK");
  return false;
}

std::vector<std::string> query_rows(QuillmereSessionRuntime& session, const std::string& sql) {
  auto connection =
      session.connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
  if (!connection) throw std::runtime_error(connection.error().debug_string());
  auto rows = connection->execute_observed(sql, SqliteBindings::positional());
  if (!rows) throw std::runtime_error(rows.error().debug_string());
  std::vector<std::string> out;
  // A row of 7, 'a' and NULL becomes "7|a|?": what is neither integer nor text shows as "?". A "|"
  // inside a text is not escaped.
  for (const SqliteRow& row : rows->rows.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "|";
      if (const auto* integer = row[i].as_integer()) {
        line += std::to_string(*integer);
      } else if (const auto* text = row[i].as_text()) {
        line += *text;
      } else {
        line += "?";
      }
    }
    out.push_back(std::move(line));
  }
  (void)connection->close();
  return out;
}

}  // namespace quillmere::testing
