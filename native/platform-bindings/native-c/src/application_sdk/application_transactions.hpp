// Application transactions: statements grouped on one SQL owner (a `Database`'s default connection
// or an explicit `Connection`) between a begin and a COMMIT or ROLLBACK that the SDK runs itself.
// Applications cannot end or nest transactions by SQL: query and execute refuse transaction
// control, so the owners' `application_transaction_*` operations are the only way in and out.
//
// The SDK keeps no transaction object. The transaction is SQLite's own on the owner's connection;
// the only SDK state is the owner's `unsettled` mark, which asks the owner's next settling
// operation to roll back what an abandoned transaction left. The transaction handle and the rule
// of one transaction per owner belong to the C interface. The operations themselves are methods of
// `Database` and `Connection`; this header holds what they share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/rows.hpp"

namespace quillmere::application_sdk {

enum class TransactionMode : std::uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };

// The only statements ever run to begin a transaction, indexed by the mode.
inline constexpr std::array<std::string_view, 3> kBeginStatements{
    "BEGIN DEFERRED", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"};

inline constexpr std::string_view begin_statement(TransactionMode mode) {
  return kBeginStatements[static_cast<std::size_t>(mode)];
}

// The mode of a C selector 0, 1 or 2; nothing for any other value.
inline constexpr std::optional<TransactionMode> transaction_mode(std::uint32_t value) {
  if (value > 2) return std::nullopt;
  return static_cast<TransactionMode>(value);
}

// One execute inside an application transaction, with SQLite's transaction state read on the
// owner in the statement's own trip: what the C interface's state questions before and after the
// statement would have answered.
struct TransactionExecution {
  // SQLite had already left the transaction: nothing was classified or run, and `result` is
  // empty.
  bool ended_before = false;
  // The statement's own answer, a refusal by its read-only flag included.
  SdkResult<ExecuteResult> result;
  // Whether SQLite is still inside the transaction; nothing when the trip failed, so that the
  // caller asks on its own.
  std::optional<bool> inside_after;
};

}  // namespace quillmere::application_sdk
