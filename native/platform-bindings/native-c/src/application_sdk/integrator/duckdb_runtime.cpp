/*
 * Turns an analytical query on a session into typed rows. `Session::open_duckdb` checks its input,
 * asks the runtime for an engine and wraps the returned handle together with a shared reference to
 * the session. `query_with` encodes the bindings, runs the statement through the runtime's export
 * table and passes the returned buffer to `decode_duckdb_result`, which walks it once, front to
 * back, with a bounds-checked `Cursor`. Faults come back as `Expected` errors, and a fault part
 * way through decoding discards the rows read so far. The handle is the state that matters: 0
 * means closed or moved from, and `close` is a no-op then.
 */
#include "application_sdk/integrator/duckdb_runtime.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "application_sdk/integrator/abi_check.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

constexpr std::string_view kTruncated = "encoded DuckDB result is truncated";
// A kind byte and a name length: the smallest column entry.
constexpr std::size_t kMinimumColumnBytes = 5;

// A forward cursor whose every short read is the truncation error.
class Cursor {
 public:
  // The cursor only views the bytes, so the buffer must outlive it. Decoded strings and blobs are
  // copied out, so the resulting rows do not depend on the buffer.
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Comparing `count` with what is left, instead of adding it to the position, keeps a 64-bit
  // length near its maximum from wrapping past the check. It also makes the cast to `size_t`
  // lossless. A refused read leaves the position where it was.
  Expected<std::span<const std::uint8_t>> take(std::uint64_t count) {
    if (count > remaining()) return refuse(kTruncated);
    const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += taken.size();
    return taken;
  }
  // Folds `width` bytes into `T`, most significant first: 0x01 0x02 gives 1 * 256 + 2 = 258.
  // `width` must not exceed the size of `T`, or the leading bytes are shifted out.
  template <typename T>
  Expected<T> number(std::size_t width) {
    auto bytes = take(width);
    if (!bytes) return std::unexpected(bytes.error());
    T value = 0;
    for (std::uint8_t byte : *bytes) value = static_cast<T>((value << 8) | byte);
    return value;
  }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Reads one cell: the presence byte, then a payload whose layout depends on `kind`. A null cell
// has no payload, so the cursor stops right after its presence byte, where the next cell begins.
Expected<DuckDbValue> read_value(Cursor& cursor, DuckDbKind kind) {
  auto presence = cursor.number<std::uint8_t>(1);
  if (!presence) return std::unexpected(presence.error());
  if (*presence > 1) return refuse("encoded DuckDB null marker is invalid");
  if (*presence == 0) return DuckDbValue{};
  switch (kind) {
    case DuckDbKind::Boolean: {
      auto byte = cursor.number<std::uint8_t>(1);
      if (!byte) return std::unexpected(byte.error());
      if (*byte > 1) return refuse("encoded DuckDB boolean is invalid");
      return DuckDbValue{*byte == 1};
    }
    case DuckDbKind::Signed: {
      auto bits = cursor.number<DuckDbUInt128>(16);
      if (!bits) return std::unexpected(bits.error());
      // The cast reinterprets the bits as two's complement, so sixteen 0xFF bytes become -1. It
      // also selects the signed alternative of the variant; without it the value would be stored
      // as unsigned.
      return DuckDbValue{static_cast<DuckDbInt128>(*bits)};
    }
    case DuckDbKind::Unsigned: {
      auto bits = cursor.number<DuckDbUInt128>(16);
      if (!bits) return std::unexpected(bits.error());
      return DuckDbValue{*bits};
    }
    case DuckDbKind::Double: {
      auto bits = cursor.number<std::uint64_t>(8);
      if (!bits) return std::unexpected(bits.error());
      return DuckDbValue{std::bit_cast<double>(*bits)};
    }
    case DuckDbKind::Text:
    case DuckDbKind::Blob: {
      auto length = cursor.number<std::uint64_t>(8);
      if (!length) return std::unexpected(length.error());
      // The length comes from the buffer, but `take` checks it against the remaining bytes before
      // anything is allocated for the copy.
      auto bytes = cursor.take(*length);
      if (!bytes) return std::unexpected(bytes.error());
      // A blob is returned before the UTF-8 check because its bytes may be anything; only text has
      // to be valid.
      if (kind == DuckDbKind::Blob) return DuckDbValue{DuckDbValue::Blob(bytes->begin(), bytes->end())};
      if (!is_valid_utf8(*bytes)) return refuse("encoded DuckDB text is not UTF-8");
      return DuckDbValue{std::string(bytes->begin(), bytes->end())};
    }
  }
  // The decoder admits only the kinds that have a case above, and each of those returns inside the
  // switch. This line answers for an enum value outside them.
  return refuse("encoded DuckDB column type is invalid");
}

}  // namespace

Expected<DuckDbRows> decode_duckdb_result(std::span<const std::uint8_t> bytes) {
  // Four bytes must exist before `memcmp` may read them. A shorter buffer therefore reports
  // truncation, not a bad magic.
  if (bytes.size() < 4) return refuse(kTruncated);
  if (std::memcmp(bytes.data(), "DQR1", 4) != 0) {
    return refuse("encoded DuckDB result has invalid magic");
  }
  // With eight bytes known to be present, the four-byte count read below cannot fail, which is why
  // its result is dereferenced without a check.
  if (bytes.size() < 8) return refuse(kTruncated);
  Cursor cursor(bytes.subspan(4));
  const std::uint32_t column_count = *cursor.number<std::uint32_t>(4);
  // Bounds the count before `reserve` trusts it. A 30-byte buffer has 22 bytes after the header,
  // so it can hold at most 22 / 5 = 4 columns, and a count of 5 is refused without allocating.
  if (column_count > (bytes.size() - 8) / kMinimumColumnBytes) return refuse(kTruncated);
  DuckDbRows result;
  result.columns.reserve(column_count);
  for (std::uint32_t i = 0; i < column_count; ++i) {
    auto kind = cursor.number<std::uint8_t>(1);
    if (!kind) return std::unexpected(kind.error());
    // The range check must come before the cast further down: wire kinds 1 to 6 map to enumerators
    // 0 to 5, so a byte of 4 becomes 3, `Double`.
    if (*kind < 1 || *kind > 6) return refuse("encoded DuckDB column type is invalid");
    auto length = cursor.number<std::uint32_t>(4);
    if (!length) return std::unexpected(length.error());
    auto name = cursor.take(*length);
    if (!name) return std::unexpected(name.error());
    if (!is_valid_utf8(*name)) return refuse("encoded DuckDB column name is not UTF-8");
    result.columns.push_back(
        {std::string(name->begin(), name->end()), static_cast<DuckDbKind>(*kind - 1)});
  }
  auto row_count = cursor.number<std::uint64_t>(8);
  if (!row_count) return std::unexpected(row_count.error());
  // Every row takes at least one byte per column; a row of no columns takes none.
  if (*row_count > cursor.remaining()) return refuse(kTruncated);
  if (!result.columns.empty()) result.rows.reserve(static_cast<std::size_t>(*row_count));
  for (std::uint64_t r = 0; r < *row_count; ++r) {
    std::vector<DuckDbValue> row;
    row.reserve(result.columns.size());
    // Cells carry no type of their own. The column order read above decides how each one is
    // parsed, so both loops must keep the same order.
    for (const DuckDbColumn& column : result.columns) {
      auto value = read_value(cursor, column.kind);
      if (!value) return std::unexpected(value.error());
      row.push_back(std::move(*value));
    }
    result.rows.push_back(std::move(row));
  }
  // Leftover bytes mean that the counts and the payload disagree, so the whole result is refused
  // even though every row was parsed.
  if (cursor.remaining() != 0) return refuse("encoded DuckDB result has trailing bytes");
  return result;
}

// All local checks run before the runtime call, so a refused call leaves no engine to clean up.
Expected<DuckDbAnalyticalRuntime> Session::open_duckdb(std::string_view library,
                                                       std::uint32_t reader_count,
                                                       std::uint8_t flags) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(abi.error());
  if (!is_valid_utf8(library)) return refuse("DuckDB shared library must be valid UTF-8");
  QuillmereRuntimeDuckDbOptionsV1 options{};
  options.size = sizeof(options);
  options.version = 1;
  options.library_source =
      library.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(library.data());
  options.library_source_len = library.size();
  options.reader_count = reader_count;
  // External access stays off and the engine's configuration locked, whatever the caller asked.
  options.flags = static_cast<std::uint32_t>(flags) | 1U;
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::uint64_t handle = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_open_duckdb(handle_, &options, &handle, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // A success status with handle 0 cannot be passed on, since 0 is this class's mark for a closed
  // runtime.
  if (handle == 0) return refuse("quillmere Runtime returned a zero DuckDB analytical handle");
  // `shared_from_this` requires that a `std::shared_ptr` already owns this session.
  return DuckDbAnalyticalRuntime(shared_from_this(), handle);
}

DuckDbAnalyticalRuntime::DuckDbAnalyticalRuntime(std::shared_ptr<Session> session,
                                                 std::uint64_t handle)
    : session_(std::move(session)), handle_(handle) {}

DuckDbAnalyticalRuntime::~DuckDbAnalyticalRuntime() { (void)close(); }

// Zeroing the source's handle leaves one owner, so the source's destructor does not close the
// engine a second time.
DuckDbAnalyticalRuntime::DuckDbAnalyticalRuntime(DuckDbAnalyticalRuntime&& other) noexcept
    : session_(std::move(other.session_)), handle_(std::exchange(other.handle_, 0)) {}

DuckDbAnalyticalRuntime& DuckDbAnalyticalRuntime::operator=(
    DuckDbAnalyticalRuntime&& other) noexcept {
  // Without this test, self-assignment would close the very engine it is meant to keep.
  if (this != &other) {
    (void)close();
    // The old session is let go only after the close above, so it is still referenced while its
    // engine shuts down.
    session_ = std::move(other.session_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

Expected<DuckDbRows> DuckDbAnalyticalRuntime::query_with(std::string_view sql,
                                                         const Bindings& bindings) {
  auto encoded = bindings.encode();
  if (!encoded) return std::unexpected(encoded.error());
  QuillmereRuntimeDuckDbQueryMetricsV1 metrics{};
  metrics.size = sizeof(metrics);
  metrics.version = 1;
  // The null test covers a moved-from runtime, whose session pointer is empty. The handle test
  // covers a session that was closed while this object still refers to it.
  if (session_ == nullptr || session_->handle() == 0) {
    return refuse("quillmere Runtime session is closed");
  }
  if (handle_ == 0) return refuse("DuckDB analytical runtime is closed");
  QuillmereRuntimeBufferV1 result{};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().duckdb_query_bound(
      handle_, sql.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(sql.data()),
      sql.size(), encoded->data(), encoded->size(), &result, &metrics, sizeof(metrics), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto bytes = take_buffer(result);
  if (!bytes) return std::unexpected(bytes.error());
  auto rows = decode_duckdb_result(*bytes);
  if (!rows) return rows;
  // The array is positional: the order here must match the one documented at
  // `DuckDbRows::metrics`. The decoder leaves these values at zero because they arrive in a
  // separate record, not in the buffer.
  rows->metrics = {metrics.scan_inits, metrics.partitions, metrics.readers_used,
                   metrics.batches,    metrics.rows,       metrics.peak_active_scans};
  return rows;
}

// The handle is cleared only after both calls succeed. When the release fails, a later `close`
// therefore starts again with `duckdb_close` on the same handle.
Checked DuckDbAnalyticalRuntime::close() {
  if (handle_ == 0) return {};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t status = runtime_exports().duckdb_close(handle_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  error = fresh_error_record();
  status = runtime_exports().duckdb_release(handle_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  handle_ = 0;
  return {};
}

}  // namespace quillmere::application_sdk::integrator
