/*
 * Works through the queue of transactions a rebase has to replay, one at a time, and reports what
 * became of each. An item ends completed or quarantined, unless an error stops the run, in which
 * case no result is returned. The port owns the queue and the durable state; the code here decides
 * from the recipe, the outcome of executing it and whether a commit with its ID is pending. That
 * pending check also comes before execution, so a run that was cut short can be started again
 * without executing a committed replay twice.
 */
#include "replay_runner.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "unicode_space.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

// In these two cases execution reported no error, so fixed names stand where a quarantined failure
// carries its error kind code.
constexpr std::string_view kIncompleteName = "ReplayIncompleteTransaction";
constexpr std::string_view kIncompleteMessage = "recipe completed without closing its transaction";
constexpr std::string_view kNoWriteName = "ReplayNoWrite";
constexpr std::string_view kNoWriteMessage = "recipe completed without producing a local commit";

const SqliteDetail* sqlite_detail(const QuillmereRuntimeError& error) {
  return std::get_if<SqliteDetail>(&error.detail());
}

// --- owned_profile_recipe -------------------------------------------------------------------

bool ascii_white_space(char c) {
  // Used only to find where the first word ends; trimming is left to the shared helpers.
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The PRAGMAs the engine profile sets on every connection it opens.
constexpr std::array<std::string_view, 6> kProfilePragmas = {
    "journal_mode", "locking_mode", "mmap_size", "page_size", "synchronous", "wal_autocheckpoint",
};

bool profile_pragma_statement(std::string_view sql) {
  const std::string_view text = trim_white_space_start(sql);
  const auto word_end = std::find_if(text.begin(), text.end(), ascii_white_space);
  const std::string_view word(text.begin(), word_end);
  if (word.empty() || ascii_lower(word) != "pragma") return false;

  std::string_view rest = trim_white_space_start(text.substr(word.size()));
  rest = rest.substr(0, std::min(rest.find_first_of("=("), rest.size()));
  std::string_view name = trim_white_space(rest);
  // A schema prefix does not change which setting is meant.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    name = name.substr(dot + 1);
  }
  const std::string lower = ascii_lower(name);
  return std::find(kProfilePragmas.begin(), kProfilePragmas.end(), lower) != kProfilePragmas.end();
}

// --- the run --------------------------------------------------------------------------------

class Run {
 public:
  // Good for one execute: it moves the collected lists out. The port is held by reference and must
  // outlive the run.
  explicit Run(ReplayPort& port) : port_(port) {}

  Result<RebaseResult> execute(const std::vector<TransactionId>& published,
                               bool connections_reset) {
    auto initial = port_.rebase_state();
    if (!initial) return std::unexpected(std::move(initial).error());
    if (!initial->has_value() || (*initial)->phase != RebasePhase::Replaying) {
      return fail(ErrorKind::ContractViolation, "no durable replay is active");
    }
    // Fixed at the start and compared on each round, so a rebase onto another remote revision
    // cannot slip in halfway and mix two replays in one result.
    const Digest expected = (*initial)->remote_revision;

    // The loop has no counter. It relies on completion or quarantine taking the item off the
    // port's queue, and ends when the queue and the rebase state are both gone.
    for (;;) {
      auto state = port_.rebase_state();
      if (!state) return std::unexpected(std::move(state).error());
      auto item = port_.next_replay();
      if (!item) return std::unexpected(std::move(item).error());

      // Queue and state must disappear together. One without the other means the durable records
      // disagree, and either mismatch is an Integrity failure.
      if (!item->has_value()) {
        if (!state->has_value()) break;
        return fail(ErrorKind::Integrity, "active replay has no queued transaction");
      }
      if (!state->has_value()) {
        return fail(ErrorKind::Integrity, "replay queue has no active rebase");
      }
      if ((*state)->phase != RebasePhase::Replaying || (*state)->remote_revision != expected) {
        return fail(ErrorKind::Integrity, "durable replay identity changed while running");
      }
      QM_TRY_STATUS(replay_one((*item)->recipe));
    }

    // Built only after the queue has drained, which is why no transaction is listed as pending.
    RebaseResult result{
        .published_transaction_ids = {},
        .replayed_transaction_ids = std::move(replayed_),
        .quarantined = std::move(quarantined_),
        .pending_transaction_ids = {},
        .remote_revision = expected,
        .connections_reset = connections_reset,
    };
    result.published_transaction_ids.reserve(published.size());
    for (const TransactionId& id : published) result.published_transaction_ids.push_back(id.text());
    return result;
  }

 private:
  Status replay_one(const Recipe& recipe) {
    auto parsed = TransactionId::parse(recipe.transaction_id());
    if (!parsed) return fail(ErrorKind::Integrity, "replay transaction ID is invalid");
    const TransactionId id = std::move(parsed).value();

    // The replay may have committed before the previous run was cut short.
    auto pending = port_.has_pending_transaction(id);
    if (!pending) return std::unexpected(std::move(pending).error());
    // Executing again would apply the same transaction twice; only the completion step is still
    // owed.
    if (*pending) return complete(id);

    // Settings the engine profile applies itself yield no local commit to wait for. Executed
    // normally, such a recipe could end in quarantine for not writing.
    if (owned_profile_recipe(recipe)) {
      auto satisfied = port_.satisfy_replay_without_commit();
      if (!satisfied) return std::unexpected(std::move(satisfied).error());
      return note_replayed(id, *satisfied);
    }

    auto executed = port_.execute_replay(recipe);
    if (!executed) {
      const QuillmereRuntimeError& error = executed.error();
      // Only these two kinds say something about the recipe itself. Any other stops the run with
      // the item neither completed nor quarantined.
      if (error.kind() != ErrorKind::Sqlite && error.kind() != ErrorKind::ReplayMismatch) {
        return std::unexpected(executed.error());
      }
      // Tested before quarantine, so that a busy database or a full disk does not condemn a
      // transaction that may well succeed in a later run.
      if (const SqliteDetail* detail = sqlite_detail(error);
          detail != nullptr && environmental_sqlite_code(detail->primary_code)) {
        return std::unexpected(executed.error());
      }
      // A mismatch is quarantined even when a commit appeared: that commit does not hold to
      // its recipe.
      if (error.kind() == ErrorKind::ReplayMismatch) return quarantine_failure(error);
    }

    // The pending commit outweighs a remaining SQLite error: if the transaction did commit, it is
    // completed and the error is dropped.
    auto committed = port_.has_pending_transaction(id);
    if (!committed) return std::unexpected(std::move(committed).error());
    if (*committed) return complete(id);
    if (!executed) return quarantine_failure(executed.error());
    // A successful result carries a flag, and true here means the recipe ended with its
    // transaction still open. With no commit pending, false means it ran through and wrote
    // nothing.
    if (*executed) return quarantine_reason(kIncompleteName, kIncompleteMessage);
    return quarantine_reason(kNoWriteName, kNoWriteMessage);
  }

  Status complete(const TransactionId& id) {
    auto completed = port_.complete_replay_commit();
    if (!completed) return std::unexpected(std::move(completed).error());
    return note_replayed(id, *completed);
  }

  // The port reports which transaction it took off the queue. A different ID means the queue's
  // front was not the item just handled, so it must not be listed as replayed.
  Status note_replayed(const TransactionId& expected, const TransactionId& completed) {
    if (completed != expected) {
      return fail(ErrorKind::Integrity, "replay completion removed another transaction");
    }
    replayed_.push_back(completed.text());
    return {};
  }

  // The primary code decides whether to quarantine, but the extended one is recorded, as it says
  // more. A unique constraint failure has primary code 19, which is not environmental, and is
  // stored as 2067. Without SQLite detail the code is 0 and marked absent.
  Status quarantine_failure(const QuillmereRuntimeError& error) {
    const SqliteDetail* detail = sqlite_detail(error);
    return quarantine(detail != nullptr,
                      detail != nullptr ? static_cast<std::uint32_t>(detail->extended_code) : 0,
                      error_kind_code(error.kind()), error.message());
  }

  Status quarantine_reason(std::string_view name, std::string_view message) {
    return quarantine(false, 0, name, message);
  }

  Status quarantine(bool has_code, std::uint32_t code, std::string_view name,
                    std::string_view message) {
    auto record = port_.quarantine_replay(has_code, code, name, message);
    if (!record) return std::unexpected(std::move(record).error());
    quarantined_.push_back(std::move(record).value());
    return {};
  }

  ReplayPort& port_;
  std::vector<std::string> replayed_;
  std::vector<QuarantineRecord> quarantined_;
};

}  // namespace

// Expects the primary code. An extended one would fall to the default: 522, a short read, does not
// match, while its primary code 10 does.
bool environmental_sqlite_code(std::int32_t primary) {
  switch (primary) {
    case 5:   // SQLITE_BUSY
    case 6:   // SQLITE_LOCKED
    case 7:   // SQLITE_NOMEM
    case 9:   // SQLITE_INTERRUPT
    case 10:  // SQLITE_IOERR
    case 13:  // SQLITE_FULL
    case 14:  // SQLITE_CANTOPEN
    case 15:  // SQLITE_PROTOCOL
      return true;
    default:
      return false;
  }
}

// One statement outside the profile's list is enough to have the whole recipe executed. An
// unchecked recipe with no statements counts as owned, since all_of is true for an empty range.
bool owned_profile_recipe(const Recipe& recipe) {
  if (recipe.is_checked()) return false;
  return std::all_of(
      recipe.statements().begin(), recipe.statements().end(),
      [](const Statement& statement) { return profile_pragma_statement(statement.sql); });
}

Result<RebaseResult> ReplayRunner::run(ReplayPort& port,
                                       const std::vector<TransactionId>& published_transaction_ids,
                                       bool connections_reset) {
  // A fresh Run for each call keeps the lists of one replay out of the next.
  return Run(port).execute(published_transaction_ids, connections_reset);
}

}  // namespace quillmere
