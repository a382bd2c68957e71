// The durable state of a rebase, as far as a replay needs it: whether the rebase is still staged
// or already replaying its queued local transactions, and the remote revision the branch was
// rebased onto. A plain value; the branch owns the stored copy and hands out copies.
#pragma once

#include <cstdint>
#include <string_view>

#include "domain.hpp"

namespace quillmere {

enum class RebasePhase : std::uint8_t {
  Staged = 0,
  Replaying = 1,
};

// "staged" or "replaying".
constexpr std::string_view rebase_phase_name(RebasePhase phase) {
  return phase == RebasePhase::Staged ? "staged" : "replaying";
}

struct RebaseState {
  RebasePhase phase;
  Digest remote_revision;

  bool operator==(const RebaseState&) const = default;
};

}  // namespace quillmere
