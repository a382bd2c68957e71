// The explicit sync cycle through the exports, as a host drives it: a directory bucket behind an
// exchange handle, and the prepare, execute, apply and rebase calls expected to succeed, with the
// records they fill and the buffers they hand out read and released.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "brq_reader.hpp"
#include "export_calls.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "temp_directory.hpp"

namespace quillmere::testing {

inline constexpr std::uint64_t kAllPending = std::numeric_limits<std::uint64_t>::max();

// An exchange over a fresh directory bucket; closed and released when dropped.
class DirectoryBucket {
 public:
  DirectoryBucket();
  DirectoryBucket(const DirectoryBucket&) = delete;
  DirectoryBucket& operator=(const DirectoryBucket&) = delete;
  ~DirectoryBucket();

  // Another exchange handle over the same bucket; the caller closes and releases it.
  std::uint64_t open_again() const;

  TempDirectory directory{"bucket"};
  std::uint64_t exchange = 0;
};

using RawDigest = std::array<std::uint8_t, 32>;
RawDigest raw(const std::uint8_t (&bytes)[32]);
inline const RawDigest kZeroDigest{};

std::uint64_t must_prepare(std::uint64_t session, std::uint64_t count = kAllPending);
SyncOutcomeV1 must_run(std::uint64_t exchange, std::uint64_t prepared);
std::uint32_t must_apply(std::uint64_t session, std::uint64_t outcome);
std::uint64_t must_prepare_rebase(std::uint64_t session, std::uint64_t exchange,
                                  std::uint64_t prepared, std::uint64_t outcome);
std::uint64_t must_prepare_resync(std::uint64_t session, std::uint64_t exchange);
BranchStatusV1 must_status(std::uint64_t session);

// The reason text of a conflict record; its buffer is released.
std::string take_reason(const SyncOutcomeV1& outcome);

// What an apply rebase gave: the record and its detail, the buffer released.
struct AppliedRebase {
  RebaseResultV1 record{};
  std::uint64_t detail_length = 0;
  BrqDetail detail;
};
AppliedRebase must_apply_rebase(std::uint64_t session, std::uint64_t rebase);

// Prepare, execute and apply everything pending, releasing the tokens; the outcome record.
SyncOutcomeV1 must_publish(std::uint64_t session, std::uint64_t exchange);
// A resync onto the head, applied and released.
AppliedRebase must_resync(std::uint64_t session, std::uint64_t exchange);

void release_prepared(std::uint64_t token);
void release_outcome(std::uint64_t token);
void release_rebase(std::uint64_t token);

}  // namespace quillmere::testing
