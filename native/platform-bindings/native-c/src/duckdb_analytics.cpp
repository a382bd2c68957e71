/*
 * Keeps the process-wide registry of analytical handles and turns query results into the "DQR1"
 * byte stream. A handle starts as checked options and an opened runtime, enters the registry while
 * its session's slot is locked, and is later closed alone or together with its session. Closing
 * drops the runtime but leaves the entry registered, so a token stays resolvable until it is
 * released. The encoder builds the whole byte vector first and returns either all of it or an
 * error.
 */
#include "duckdb_analytics.hpp"

#include <bit>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "export_arguments.hpp"
#include "session_handles.hpp"
#include "utf8.hpp"

namespace quillmere {

AbiDuckDb::AbiDuckDb(std::uint64_t session, analytical::DuckDbAnalyticalRuntime runtime,
                     bool read_only)
    : session_(session), read_only_(read_only) {
  lifecycle_.runtime.emplace(std::move(runtime));
}

Result<PoisonableMutex::Guard> AbiDuckDb::lock() {
  return mutex_.lock("DuckDB analytical lifecycle");
}

namespace duckdb_analytics {
namespace {

// The message goes in as an argument of "{}", so braces inside DuckDB's own text are not read as
// format fields.
std::unexpected<QuillmereRuntimeError> engine(std::string_view message) {
  return fail(ErrorKind::ExecutionEngine, "{}", message);
}

constexpr std::uint32_t kReadOnlyFlag = 1;

// "DQR1" is big-endian throughout.
class ResultWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u32(std::uint32_t value) { big_endian(value, 4); }
  void u64(std::uint64_t value) { big_endian(value, 8); }
  // The high half goes first, so the sixteen bytes together read as one big-endian number.
  void u128(analytical::UInt128 value) {
    big_endian(static_cast<std::uint64_t>(value >> 64), 8);
    big_endian(static_cast<std::uint64_t>(value), 8);
  }
  void bytes(const void* data, std::size_t length) {
    const auto* first = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + length);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  // Takes the bytes from the top down: with width 4 the shifts are 24, 16, 8 and 0, so 0x01020304
  // becomes 01 02 03 04. `shift` must stay signed, as the loop ends when it reaches -8.
  void big_endian(std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  std::vector<std::uint8_t> bytes_;
};

// The payload of one present value, when its variant is the column's kind.
bool write_value(ResultWriter& out, analytical::DuckDbResultKind kind,
                 const analytical::DuckDbValue& value) {
  using Kind = analytical::DuckDbResultKind;
  using Value = analytical::DuckDbValue;
  // A mismatch returns false before any payload byte is written; the caller then abandons the
  // whole result.
  switch (kind) {
    case Kind::Boolean:
      if (const auto* b = std::get_if<Value::Boolean>(&value.value)) {
        out.u8(b->byte);
        return true;
      }
      return false;
    case Kind::Signed:
      if (const auto* i = std::get_if<analytical::Int128>(&value.value)) {
        // The cast keeps the two's complement bits, so -1 is written as sixteen 0xFF bytes.
        out.u128(static_cast<analytical::UInt128>(*i));
        return true;
      }
      return false;
    case Kind::Unsigned:
      if (const auto* u = std::get_if<analytical::UInt128>(&value.value)) {
        out.u128(*u);
        return true;
      }
      return false;
    case Kind::Double:
      if (const auto* d = std::get_if<double>(&value.value)) {
        // Copying the bit pattern keeps negative zero and NaN payloads intact.
        out.u64(std::bit_cast<std::uint64_t>(*d));
        return true;
      }
      return false;
    case Kind::Text:
      if (const auto* text = std::get_if<std::string>(&value.value)) {
        // The length counts bytes, not characters, and no terminator follows the text.
        out.u64(text->size());
        out.bytes(text->data(), text->size());
        return true;
      }
      return false;
    case Kind::Blob:
      if (const auto* blob = std::get_if<Value::Blob>(&value.value)) {
        out.u64(blob->bytes.size());
        out.bytes(blob->bytes.data(), blob->bytes.size());
        return true;
      }
      return false;
  }
  return false;
}

// Writes the column descriptions, then the row count, then the cells row by row. Rows carry no
// length of their own, so a reader depends on the column count written at the start.
Result<std::vector<std::uint8_t>> encode(const analytical::DuckDbQueryResult& result) {
  constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  if (result.columns.size() > kMaxU32) return engine("DuckDB result has too many columns");
  ResultWriter out;
  out.bytes("DQR1", 4);
  out.u32(static_cast<std::uint32_t>(result.columns.size()));
  for (const analytical::DuckDbResultColumn& column : result.columns) {
    // Kinds are numbered from 1 in the stream: an enumerator of value 0 is written as 1. The outer
    // cast is needed because the addition is done in int.
    out.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(column.kind) + 1));
    if (column.name.size() > kMaxU32) return engine("DuckDB column name is too long");
    out.u32(static_cast<std::uint32_t>(column.name.size()));
    out.bytes(column.name.data(), column.name.size());
  }
  out.u64(result.rows.size());
  for (const std::vector<analytical::DuckDbValue>& row : result.rows) {
    // Checked before the cells are visited, because the loop below indexes `columns` with the
    // row's position.
    if (row.size() != result.columns.size()) {
      return engine("DuckDB result row does not match its column count");
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Null is handled before the kind is looked at, so it is accepted in a column of any kind;
      // its single 0 byte has no payload after it.
      if (std::holds_alternative<analytical::DuckDbValue::Null>(row[i].value)) {
        out.u8(0);
        continue;
      }
      out.u8(1);
      if (!write_value(out, result.columns[i].kind, row[i])) {
        return engine("DuckDB result value does not match its column type");
      }
    }
  }
  return out.take();
}

}  // namespace

Registry& registry() {
  static Registry* const analytics = new Registry(kRegistryNames);
  return *analytics;
}

Result<ParsedOptions> parse_options(const DuckDbOptionsV1* options) {
  if (options->size != sizeof(DuckDbOptionsV1)) {
    return fail(contract("DuckDB options have the wrong structure size"));
  }
  if (options->version != kRuntimeAbiVersion) {
    return fail(contract("DuckDB options have an unsupported ABI version"));
  }
  // Masks out the known bit: flags of 3 leave 2, which is refused, while 0 and 1 pass.
  if ((options->flags & ~kReadOnlyFlag) != 0) {
    return fail(contract("DuckDB options contain unknown flags"));
  }
  auto path = read_utf8(options->library_source, options->library_source_len, "DuckDB source",
                        kLongestPathBytes);
  if (!path) return std::unexpected(std::move(path).error());
  if (path->empty()) return fail(contract("DuckDB source must not be empty"));
  if (options->reader_count < 1 || options->reader_count > analytical::kMaxAnalyticalReaderCount) {
    return fail(ErrorKind::ContractViolation, "DuckDB reader count must be between 1 and {}",
                analytical::kMaxAnalyticalReaderCount);
  }
  return ParsedOptions{std::move(*path), options->reader_count,
                       (options->flags & kReadOnlyFlag) != 0};
}

Result<std::uint64_t> insert_duckdb(std::uint64_t session,
                                    analytical::DuckDbAnalyticalRuntime runtime, bool read_only) {
  // Declared before the session lock, so when a session check refuses, the lock is released first
  // and the runtime is closed after it.
  auto entry = std::make_shared<AbiDuckDb>(session, std::move(runtime), read_only);
  auto found = lookup_session(session);
  if (!found) return std::unexpected(std::move(found).error());
  auto locked = (*found)->lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  QM_TRY_STATUS(locked->ensure_open());
  QM_TRY_STATUS(locked->active_local_operation());
  return registry().insert(std::move(entry));
}

Result<std::shared_ptr<AbiDuckDb>> lookup_duckdb(std::uint64_t handle) {
  return registry().lookup(handle);
}

Status close_entry(AbiDuckDb& entry) {
  auto guard = entry.lock();
  if (!guard) return std::unexpected(std::move(guard).error());
  DuckDbLifecycle& lifecycle = entry.lifecycle();
  // Makes a repeated close harmless, such as a session close that follows a close of the handle
  // itself.
  if (lifecycle.closed) return {};
  if (!lifecycle.runtime) {
    return fail(ErrorKind::InternalFailure, "open DuckDB analytical handle has no runtime");
  }
  // The runtime stays in place while it closes: a failed close leaves the handle open on it.
  auto closed = lifecycle.runtime->close();
  if (!closed) return engine(closed.error().message());
  // Set only after the runtime has closed. Release demands both the flag and the empty runtime, so
  // the two must change together under this lock.
  lifecycle.closed = true;
  lifecycle.runtime.reset();
  return {};
}

Status close_for_session(std::uint64_t session) {
  // Shared references are gathered under the registry lock and closed after it is dropped. Closing
  // may wait for a running query, which would otherwise block every other user of the registry;
  // the references keep entries alive if they are released meanwhile.
  std::vector<std::shared_ptr<AbiDuckDb>> entries;
  {
    auto locked = registry().lock();
    if (!locked) return std::unexpected(std::move(locked).error());
    for (const auto& [handle, entry] : locked->entries()) {
      if (entry->session() == session) entries.push_back(entry);
    }
  }
  for (const std::shared_ptr<AbiDuckDb>& entry : entries) {
    QM_TRY_STATUS(close_entry(*entry));
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_result(const analytical::DuckDbQueryResult& result) {
  // Growing the byte vector can throw; both exceptions become an ordinary error here, and the
  // partly built bytes are freed.
  try {
    return encode(result);
  } catch (const std::bad_alloc&) {
    return engine("DuckDB result is too large");
  } catch (const std::length_error&) {
    return engine("DuckDB result is too large");
  }
}

}  // namespace duckdb_analytics
}  // namespace quillmere
