// Works through a rebased branch's durable replay queue on one connection owner: each queued local
// transaction is confirmed (its local commit already exists), satisfied without a commit (its
// recipe only repeats settings the connection profile owns), or executed again under capture so
// that it becomes a local commit under its own identifier; what cannot be replayed is quarantined.
//
// The runner knows neither SQLite nor the branch: everything goes through a `ReplayPort`, which
// the connection state implements. It keeps nothing between runs, because every completion and
// every quarantine removes the queue's first entry durably through the port; a run that fails or
// is cut short leaves the queue at the first entry not yet done, and the next run resumes there.
// The port is used for the whole run, on the caller's thread (the connection owner).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "rebase.hpp"

namespace quillmere {

class ReplayPort {
 public:
  virtual ~ReplayPort() = default;

  virtual Result<std::optional<RebaseState>> rebase_state() = 0;
  virtual Result<std::optional<ReplayItem>> next_replay() = 0;
  // Whether the branch's log of local commits holds one with this identifier.
  virtual Result<bool> has_pending_transaction(const TransactionId& transaction_id) = 0;
  // Executes the recipe under capture. True when it left SQLite inside a transaction, which the
  // port has then rolled back.
  virtual Result<bool> execute_replay(const Recipe& recipe) = 0;
  // Removes the first entry, whose local commit must exist, and names it.
  virtual Result<TransactionId> complete_replay_commit() = 0;
  // Removes the first entry without requiring a commit, and names it.
  virtual Result<TransactionId> satisfy_replay_without_commit() = 0;
  // Moves the first entry into quarantine with these error fields.
  virtual Result<QuarantineRecord> quarantine_replay(bool has_sqlite_code,
                                                     std::uint32_t sqlite_extended_code,
                                                     std::string_view error_name,
                                                     std::string_view error_message) = 0;
};

class ReplayRunner {
 public:
  // Replays until the branch holds neither a rebase state nor a queue entry. The published
  // identifiers and the flag come from the rebase and are passed through into the result.
  static Result<RebaseResult> run(ReplayPort& port,
                                  const std::vector<TransactionId>& published_transaction_ids,
                                  bool connections_reset);
};

// True when the recipe carries no outcomes and every statement is a PRAGMA of a setting the
// connection profile itself owns, so the replay connection already reproduces it.
bool owned_profile_recipe(const Recipe& recipe);

// Whether an SQLite primary result code says nothing about the recipe, only about the moment it
// ran (busy, locked, out of memory, interrupted, I/O, full, cannot open, protocol): replaying again
// later may succeed, so the entry must stay queued.
bool environmental_sqlite_code(std::int32_t primary);

}  // namespace quillmere
