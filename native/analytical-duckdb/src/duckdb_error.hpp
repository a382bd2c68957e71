// The error value of the analytical bridge. Every failure on the way to DuckDB and back is an
// `Engine` error; only the read-only gate's refusal is a `Contract` error. The runtime interface
// maps the two kinds onto its own statuses; nothing in the bridge does.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quillmere::analytical {

// Stored in one byte; the byte is the kind's number.
enum class DuckDbErrorKind : std::uint8_t {
  Engine = 0,
  Contract = 1,
};

class DuckDbError {
 public:
  DuckDbError(DuckDbErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  DuckDbErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  bool operator==(const DuckDbError&) const = default;

 private:
  DuckDbErrorKind kind_;
  std::string message_;
};

template <typename T>
using DuckDbResult = std::expected<T, DuckDbError>;

// An `Engine` failure with a fmt-style message.
template <typename... Args>
std::unexpected<DuckDbError> engine_failure(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      DuckDbError(DuckDbErrorKind::Engine, fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace quillmere::analytical
