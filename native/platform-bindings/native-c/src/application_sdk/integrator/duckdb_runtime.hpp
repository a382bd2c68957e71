// `DuckDbAnalyticalRuntime`: the SDK's handle on one analytical engine the runtime opened for a
// session (`Session::open_duckdb`), and the decoder of its "DQR1" result buffer.
//
// "DQR1" (big-endian): "DQR1" | u32 column count | per column: u8 kind plus one (1..6), u32 name
// length, UTF-8 name | u64 row count | per row, per column: u8 presence (0 null, 1 present) and,
// when present, the kind's payload: boolean 1 byte (0/1); signed or unsigned 128-bit integer 16
// bytes, high half first; double 8 bytes of its bit pattern; text u64 length and UTF-8; blob u64
// length and bytes | nothing after the last row.
//
// The runtime keeps a reference to its session, so the session outlives it. Move-only; one
// thread at a time. Dropping an open runtime closes it and ignores failures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application_sdk/integrator/sql_buffers.hpp"

namespace quillmere::application_sdk::integrator {

class Session;

__extension__ typedef __int128 DuckDbInt128;
__extension__ typedef unsigned __int128 DuckDbUInt128;

enum class DuckDbKind : std::uint8_t { Boolean, Signed, Unsigned, Double, Text, Blob };

struct DuckDbColumn {
  std::string name;
  DuckDbKind kind = DuckDbKind::Boolean;

  bool operator==(const DuckDbColumn&) const = default;
};

struct DuckDbValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Blob = std::vector<std::uint8_t>;
  std::variant<Null, bool, DuckDbInt128, DuckDbUInt128, double, std::string, Blob> value;

  bool operator==(const DuckDbValue&) const = default;
};

struct DuckDbRows {
  std::vector<DuckDbColumn> columns;
  std::vector<std::vector<DuckDbValue>> rows;
  // Scans started, partitions, readers used, batches, rows read, peak active scans.
  std::array<std::uint64_t, 6> metrics{};
};

// Columns and rows of a "DQR1" buffer (metrics left zero), or the first fault (status 18).
Expected<DuckDbRows> decode_duckdb_result(std::span<const std::uint8_t> bytes);

class DuckDbAnalyticalRuntime {
 public:
  DuckDbAnalyticalRuntime(std::shared_ptr<Session> session, std::uint64_t handle);
  ~DuckDbAnalyticalRuntime();
  DuckDbAnalyticalRuntime(DuckDbAnalyticalRuntime&& other) noexcept;
  DuckDbAnalyticalRuntime& operator=(DuckDbAnalyticalRuntime&& other) noexcept;
  DuckDbAnalyticalRuntime(const DuckDbAnalyticalRuntime&) = delete;
  DuckDbAnalyticalRuntime& operator=(const DuckDbAnalyticalRuntime&) = delete;

  // One read-only statement with its bindings, on a fresh committed state of the session.
  Expected<DuckDbRows> query_with(std::string_view sql, const Bindings& bindings);
  // Close, then release; a failure keeps the handle for the next close.
  Checked close();

  std::uint64_t handle() const { return handle_; }

 private:
  std::shared_ptr<Session> session_;
  std::uint64_t handle_ = 0;
};

}  // namespace quillmere::application_sdk::integrator
