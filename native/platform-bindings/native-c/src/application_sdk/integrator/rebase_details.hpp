// The result of an applied rebase and the decoder of its detail buffer. Pure functions; any thread.
//
// "BRQ1" / "BRQ2" (big-endian): magic | matched transactions (string list) | replayed
// transactions (string list) | u64 quarantine count, each record: u64 sequence, u8 code flag,
// u32 code, strings error name, error message, transaction id, u64 statement count, each a string
// sql and a u64-length byte field bindings, and in "BRQ2" only a u64-length byte field recipe |
// remaining transactions (string list). A string list is a u64 count of u64-length UTF-8 texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application_sdk/integrator/exchange.hpp"

namespace quillmere::application_sdk::integrator {

struct RecipeStatement {
  std::string sql;
  std::vector<std::uint8_t> bindings;  // encoded, kept as they are

  bool operator==(const RecipeStatement&) const = default;
};

struct QuarantineRecord {
  std::uint64_t sequence = 0;
  std::optional<std::uint32_t> error_code;
  std::string error_name;
  std::string error_message;
  std::string transaction_id;
  std::vector<RecipeStatement> statements;
  // The transaction's recipe as canonical JSON; "BRQ2" only.
  std::optional<std::vector<std::uint8_t>> recipe;

  bool operator==(const QuarantineRecord&) const = default;
};

struct RebaseResult {
  std::vector<std::string> matched_transactions;
  std::vector<std::string> replayed_transactions;
  std::vector<QuarantineRecord> quarantines;
  std::vector<std::string> remaining_transactions;
  Digest base_revision{};
  bool connections_reset = false;

  bool operator==(const RebaseResult&) const = default;
};

// Decodes the detail buffer and checks it against the result record's counts and flag.
Expected<RebaseResult> decode_rebase_result(const QuillmereRuntimeRebaseResultV1& record,
                                            std::span<const std::uint8_t> details);

}  // namespace quillmere::application_sdk::integrator
