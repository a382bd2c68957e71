// What a statement tells the prefetcher before it runs: its SQL text (white space already trimmed
// by the caller), the detail lines of its query plan in row order, and whether SQLite judged it
// read-only. A plain value that owns its data; captured execution builds one per statement on the
// connection owner and hands it over, and nothing on the SQL side reads it again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

struct StatementHint {
  std::string text;
  std::vector<std::string> plan;
  bool read_only = false;

  // Copies the text and the plan lines; cannot fail.
  StatementHint(std::string_view text, bool read_only, std::vector<std::string> plan)
      : text(text), plan(std::move(plan)), read_only(read_only) {}

  bool operator==(const StatementHint&) const = default;
};

}  // namespace quillmere
