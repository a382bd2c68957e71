// What the explicit sync and rebase calls keep between calls, and the pieces every way of syncing
// through the runtime interface shares: the prepared-sync, sync-outcome and prepared-rebase
// registries, the 216-byte outcome record, the hand-off of a conflict to the owning session's
// automatic sync, one execution of a prepared sync on an exchange, and the 104-byte rebase result
// with its detail buffer.
//
// Every token belongs to the session that made it (its owning session token); a call that uses a
// token on a session compares the two numbers before it touches the session. Using a token never
// consumes it; only its release removes it.
//
// Any thread may call. Lock order: a registry lock is released before an entry's capability lock,
// an exchange's lifecycle lock or a session's locks are taken; the exchange's lifecycle lock is
// released before a session's automatic-sync lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "publication.hpp"
#include "publication_plan.hpp"
#include "rebase_prepare.hpp"
#include "runtime_records.hpp"
#include "token_registry.hpp"
#include "uploads.hpp"

namespace quillmere {

// A prepared sync and the session that prepared it.
struct PreparedEntry {
  PreparedSync prepared;
  std::uint64_t session = 0;
};

// One execution's outcome and the session that owns its prepared sync (not any session bound to
// the exchange).
struct OutcomeEntry {
  PublicationOutcome outcome;
  std::uint64_t session = 0;
};

// A prepared rebase, or the report of quarantines no result has named yet that recover gives when
// no rebase is stored, shared by the registry and every apply running on it; the capability lock
// is held for the whole of an apply, so two applies of one token run one after the other and a
// release meanwhile only drops the registry's reference.
struct RebaseEntry {
  RebaseEntry(std::uint64_t session, PreparedRebase prepared)
      : session(session), prepared(std::move(prepared)) {}
  // A quarantine report.
  explicit RebaseEntry(std::uint64_t session) : session(session) {}

  const std::uint64_t session;
  PoisonableMutex capability;
  std::optional<PreparedRebase> prepared;  // guarded by `capability`; none for a report
};

using PreparedRegistry = TokenRegistry<PreparedEntry>;
using OutcomeRegistry = TokenRegistry<OutcomeEntry>;
using RebaseRegistry = TokenRegistry<std::shared_ptr<RebaseEntry>>;

// `PREPARED`, `OUTCOMES` and `REBASES`: created on first use and never destroyed.
PreparedRegistry& prepared_registry();
OutcomeRegistry& outcome_registry();
RebaseRegistry& rebase_registry();

// The record of outcome `token`: kind 1 with the published revision, epoch and commit count, or
// kind 2 with the observed head (when there was one) and the reason in a new library buffer. Only
// the buffer's registration can fail.
Result<SyncOutcomeV1> abi_outcome(std::uint64_t token, const PublicationOutcome& outcome);

// Hands `conflict` to the automatic sync of session `session` (its lookup's refusals;
// InternalFailure "automatic-sync state lock is poisoned"): the head as lower-case hexadecimal
// text, when one was observed, and the reason.
Status observe_conflict(std::uint64_t session, const SyncConflict& conflict);

// One execution of prepared sync `prepared` on exchange `exchange`, publishing through `uploads`
// when given (else the exchange's own writer): the prepared token's lookup, the exchange's lookup,
// its lifecycle lock ("exchange lifecycle lock is poisoned", "exchange handle is closed") held for
// the whole exchange, whose failure registers nothing. A conflict then reaches the owning
// session's automatic sync; the outcome is registered and its record filled. A failed record
// unregisters the outcome again ("sync-outcome registry lock is poisoned" when that fails).
Result<SyncOutcomeV1> execute_prepared(std::uint64_t exchange, std::uint64_t prepared,
                                       std::optional<UploadOptions> uploads);

// The rebase's detail bytes, "BRQ1"/"BRQ2" (rebase_detail_format.hpp). InternalFailure with the
// recipe codec's text when a checked recipe cannot be encoded.
Result<std::vector<std::uint8_t>> encode_rebase_detail(const RebaseResult& result);

// The 104-byte record of `result` with its detail registered as a library buffer: the encoding's
// failure, then the registration's. The temporary replay connection's shutdown failure is not
// part of it: the rebase is done and that connection was never the host's.
Result<RebaseResultV1> abi_rebase_result(const RebaseResult& result);

}  // namespace quillmere
