// Shared by the prefetch scheduler's tests: a concurrency policy that records what it is told and
// answers what the test sets, base revisions to bind, and short-hands for the common moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "concurrency.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "prefetch_scheduler.hpp"

namespace quillmere::prefetch_fixtures {

inline constexpr std::uint64_t kPage = 65'536;
// For tests at the upper edge of the 64-bit range, where adding one wraps to zero.
inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Disposition codes, as `CompletionDisposition::value.index()`.
inline constexpr std::size_t kDemanded = 0, kReady = 1, kStale = 2, kFailed = 3;

// What the scheduler told its policy, and what the policy answers next. Shared so the test can
// read it after the scheduler took the policy.
struct PolicyLog {
  // The counters and `observed` are written by the policy and read by the test; the two answers go
  // the other way and may be changed between calls.
  std::uint64_t starts = 0;
  std::uint64_t resets = 0;
  std::vector<TransferObservation> observed;
  // Kept apart from `answer` so that a policy can start well and fail later, or the reverse.
  // Either may hold an error.
  Result<std::uint64_t> start_answer = 4;
  Result<std::uint64_t> answer = 4;  // to observe and reset
  bool released = false;
};

class RecordingPolicy final : public ConcurrencyPolicy {
 public:
  explicit RecordingPolicy(std::shared_ptr<PolicyLog> log) : log_(std::move(log)) {}
  // Lets a test see when the policy is destroyed. The flag outlives the policy because the log is
  // shared.
  ~RecordingPolicy() override { log_->released = true; }

  Result<std::uint64_t> start() override {
    ++log_->starts;
    return log_->start_answer;
  }
  Result<std::uint64_t> observe(const TransferObservation& observation) override {
    // Stored before answering, so an observation is kept even when the scripted answer is an
    // error.
    log_->observed.push_back(observation);
    return log_->answer;
  }
  Result<std::uint64_t> reset() override {
    ++log_->resets;
    return log_->answer;
  }

 private:
  std::shared_ptr<PolicyLog> log_;
};

inline std::unexpected<QuillmereRuntimeError> policy_error() {
  return fail(ErrorKind::Unavailable, "policy host went away");
}

// A base revision of `pages` pages; pages listed in `shared` carry page 0's digest.
struct RevisionPieces {
  // With name "a", 3 pages and `shared` {2}, the digested texts are "a page 0", "a page 1" and "a
  // page 0", so pages 0 and 2 are distinct indices with one digest.
  RevisionPieces(std::string_view name, std::uint64_t pages, std::set<std::uint64_t> shared = {})
      : base(Digest::of(fmt::format("revision {}", name))) {
    for (std::uint64_t i = 0; i < pages; ++i) {
      pieces.push_back(Digest::of(fmt::format("{} page {}", name, shared.contains(i) ? 0 : i)));
    }
  }
  // The index is not checked and must be below the page count given to the constructor.
  PrefetchPiece piece(std::uint64_t index) const { return {base, index, pieces[index]}; }

  Digest base;
  std::vector<Digest> pieces;
};

// One full page of a single byte value. RevisionPieces digests short texts, not page contents, so
// these bytes do not hash to a piece's digest.
inline PageBytes page(std::uint8_t fill = 7) { return PageBytes(kPage, fill); }

struct Harness {
  std::shared_ptr<PolicyLog> log;
  PrefetchScheduler scheduler;
};

// `limit` becomes the answer to start, observe and reset alike, so the policy's limit holds steady
// until a test edits the log. `concurrency` is a separate bound given to the scheduler itself.
inline Harness make_harness(std::uint64_t limit, std::uint64_t pending_maximum = 64,
                            std::uint64_t budget_pages = 64, std::uint64_t concurrency = 8) {
  auto log = std::make_shared<PolicyLog>();
  log->start_answer = limit;
  log->answer = limit;
  auto scheduler = PrefetchScheduler::create(std::make_unique<RecordingPolicy>(log), concurrency,
                                             pending_maximum, budget_pages * kPage);
  if (!scheduler) throw std::runtime_error(scheduler.error().debug_string());
  // The log is copied, not moved: the policy inside the scheduler holds the other reference.
  return Harness{log, std::move(*scheduler)};
}

inline void bind(PrefetchScheduler& scheduler, const RevisionPieces& manifest,
                 std::set<Digest> resident = {}) {
  auto bound = scheduler.bind_generation(manifest.base, manifest.pieces, std::move(resident), {});
  if (!bound) throw std::runtime_error(bound.error().debug_string());
}

// Insists on a new request, so a piece that gets any other outcome throws here instead of yielding
// a misleading token.
inline RequestToken speculate(PrefetchScheduler& scheduler, const PrefetchPiece& piece,
                              FetchPriority fetch_class, std::uint64_t origin = 0) {
  auto submitted = scheduler.submit_speculative(piece, fetch_class, origin);
  if (!submitted || submitted->outcome != SubmitOutcome::NewRequest) {
    throw std::runtime_error("speculative submission made no request");
  }
  return *submitted->token;
}

// Alternative 1 is `Queued`, the one that carries the token read below; any other answer to the
// demand throws first.
inline RequestToken demand(PrefetchScheduler& scheduler, const PrefetchPiece& piece) {
  auto submitted = scheduler.submit_demand(piece);
  if (!submitted || submitted->value.index() != 1) {
    throw std::runtime_error("demand made no request");
  }
  return std::get<DemandSubmission::Queued>(submitted->value).token;
}

// Takes dispatches until the scheduler offers none, and completes none of them. The tokens come
// back in dispatch order.
inline std::vector<RequestToken> drain(PrefetchScheduler& scheduler) {
  std::vector<RequestToken> tokens;
  while (auto transfer = scheduler.next_dispatch()) tokens.push_back(transfer->token);
  return tokens;
}

// Makes `piece` a ready page of the given class.
inline void make_ready(PrefetchScheduler& scheduler, const PrefetchPiece& piece,
                       FetchPriority fetch_class, std::uint64_t origin = 0) {
  // Submits, dispatches and completes in one go. The next dispatch must be this very request, so
  // call it when no other request would go first and the limit leaves room for one more.
  const RequestToken token = speculate(scheduler, piece, fetch_class, origin);
  auto transfer = scheduler.next_dispatch();
  if (!transfer || transfer->token != token) throw std::runtime_error("ready piece not dispatched");
  auto completed = scheduler.complete(token, page(), 10);
  if (!completed || completed->disposition.value.index() != kReady) {
    throw std::runtime_error("ready piece not stored");
  }
}

// The message must match exactly, not just in part. A result that holds a value stops the helper
// before its error is read.
inline void expect_refused(const auto& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

}  // namespace quillmere::prefetch_fixtures
