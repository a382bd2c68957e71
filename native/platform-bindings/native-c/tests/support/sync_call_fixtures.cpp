/*
 * Drives the sync exports through tokens: a session prepares work, an exchange runs it, and the
 * session applies the outcome or a rebase. Each step passes its token to the next, and the
 * composite helpers release the tokens they obtained once the apply is done. Failed expectations
 * are recorded without stopping the test, so a helper still returns whatever its output variable
 * holds, which for a token starts at 0.
 */
#include "sync_call_fixtures.hpp"

#include <algorithm>
#include <span>

namespace quillmere::testing {

// The directory member is declared before the handle, so the bucket's path already exists when the
// exchange is opened on it.
DirectoryBucket::DirectoryBucket() { exchange = open_again(); }

// Close comes before release, because release gives up the handle that close needs. Both run
// before the directory member is destroyed.
DirectoryBucket::~DirectoryBucket() {
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(exchange, e); }),
            kOk);
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_exchange_release_v1(exchange, e); }),
            kOk);
}

std::uint64_t DirectoryBucket::open_again() const {
  ExchangeOptionsV1 options;
  quillmere_runtime_exchange_options_init_v1(&options);
  const std::string root = directory.path().string();
  std::uint64_t handle = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_exchange_open_filesystem_v1(
                  &options, reinterpret_cast<const std::uint8_t*>(root.data()), root.size(),
                  &handle, e);
            }),
            kOk);
  return handle;
}

// The array reference fixes the length at 32 when compiling, and the copy can be compared by value
// with ==, which a plain C array cannot.
RawDigest raw(const std::uint8_t (&bytes)[32]) {
  RawDigest out;
  std::copy(std::begin(bytes), std::end(bytes), out.begin());
  return out;
}

std::uint64_t must_prepare(std::uint64_t session, std::uint64_t count) {
  std::uint64_t prepared = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_sync_v1(session, count, &prepared, e);
            }),
            kOk);
  return prepared;
}

SyncOutcomeV1 must_run(std::uint64_t exchange, std::uint64_t prepared) {
  SyncOutcomeV1 outcome{};
  EXPECT_EQ(call([&](ErrorV1* e) {
              // The record's size goes along with its address, so the export is told how much room
              // the caller has.
              return quillmere_runtime_exchange_execute_v1(exchange, prepared, &outcome,
                                                           sizeof outcome, e);
            }),
            kOk);
  return outcome;
}

std::uint32_t must_apply(std::uint64_t session, std::uint64_t outcome) {
  // Starts at 7, neither 0 nor 1, so an export that reports success without writing the flag is
  // not mistaken for one that answered. For example, the check for 1 in must_publish would then
  // see 7 and fail.
  std::uint32_t applied = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_sync_v1(session, outcome, &applied, e);
            }),
            kOk);
  return applied;
}

std::uint64_t must_prepare_rebase(std::uint64_t session, std::uint64_t exchange,
                                  std::uint64_t prepared, std::uint64_t outcome) {
  std::uint64_t rebase = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_rebase_v1(session, exchange, prepared,
                                                                 outcome, &rebase, e);
            }),
            kOk);
  return rebase;
}

std::uint64_t must_prepare_resync(std::uint64_t session, std::uint64_t exchange) {
  std::uint64_t rebase = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_resync_v1(session, exchange, &rebase, e);
            }),
            kOk);
  return rebase;
}

BranchStatusV1 must_status(std::uint64_t session) {
  BranchStatusV1 status{};
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_branch_status_v1(session, &status, sizeof status,
                                                                e);
            }),
            kOk);
  return status;
}

// Call this once per outcome: the record is const and keeps its old pointer and token after the
// buffer is released.
std::string take_reason(const SyncOutcomeV1& outcome) {
  std::string reason;
  // Without a data pointer the reason stays empty, but the release below still runs and must
  // return 0.
  if (outcome.reason.data != nullptr) {
    reason.assign(reinterpret_cast<const char*>(outcome.reason.data), outcome.reason.len);
  }
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(outcome.reason.token, nullptr), 0u);
  return reason;
}

AppliedRebase must_apply_rebase(std::uint64_t session, std::uint64_t rebase) {
  AppliedRebase applied;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_rebase_v1(session, rebase, &applied.record,
                                                               sizeof applied.record, e);
            }),
            kOk);
  const BufferV1& details = applied.record.details;
  // The length is kept apart from the decoded detail, so a test can still check the size after the
  // buffer is gone.
  applied.detail_length = details.len;
  if (details.data != nullptr) {
    // Decoding has to come before the release, since the span points straight into the export's
    // buffer.
    applied.detail = BrqReader::read(std::span<const std::uint8_t>(details.data, details.len));
  }
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(details.token, nullptr), 0u);
  return applied;
}

// Expects exactly one clean publish: a nonzero prepared token, outcome kind 1 and an applied flag
// of 1. With nothing to prepare, or on a conflict, the test fails. The outcome is released only
// after the apply has used it, so the token inside the returned record is already spent and only
// its other fields are of use.
SyncOutcomeV1 must_publish(std::uint64_t session, std::uint64_t exchange) {
  const std::uint64_t prepared = must_prepare(session);
  EXPECT_NE(prepared, 0u);
  const SyncOutcomeV1 outcome = must_run(exchange, prepared);
  EXPECT_EQ(outcome.kind, 1u);
  EXPECT_EQ(must_apply(session, outcome.outcome), 1u);
  release_outcome(outcome.outcome);
  release_prepared(prepared);
  return outcome;
}

AppliedRebase must_resync(std::uint64_t session, std::uint64_t exchange) {
  const std::uint64_t rebase = must_prepare_resync(session, exchange);
  EXPECT_NE(rebase, 0u);
  AppliedRebase applied = must_apply_rebase(session, rebase);
  // The detail buffer was already released by must_apply_rebase, so the rebase token is all that
  // is left to give back.
  release_rebase(rebase);
  return applied;
}

void release_prepared(std::uint64_t token) {
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_prepared_release_v1(token, e); }),
            kOk);
}

void release_outcome(std::uint64_t token) {
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_outcome_release_v1(token, e); }),
            kOk);
}

void release_rebase(std::uint64_t token) {
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_rebase_release_v1(token, e); }), kOk);
}

}  // namespace quillmere::testing
