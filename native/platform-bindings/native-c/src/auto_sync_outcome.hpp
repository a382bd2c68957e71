// What the last driven automatic-sync cycle of a session ended with, as the status record reports
// it. One per session entry, behind the entry's automatic-sync outcome lock; replaced only after a
// cycle ran, so a drive call that ran none leaves it as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain.hpp"

namespace quillmere {

// The outcome codes of the status record.
enum class AutoSyncOutcomeCode : std::uint32_t {
  None = 0,
  UpToDate = 1,
  Published = 2,
  Pulled = 3,
  Conflict = 4,
  Failed = 5,
  Deferred = 6,
};

struct LastAutoSyncOutcome {
  // Only a pull fills them: the transactions its rebase replayed, then those it quarantined.
  std::vector<std::string> first_details;
  std::vector<std::string> second_details;
  // The revision the cycle ended on.
  std::optional<Digest> revision;
  AutoSyncOutcomeCode code = AutoSyncOutcomeCode::None;
};

}  // namespace quillmere
