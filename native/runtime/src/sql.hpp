// Plain values that carry SQL data between the engine and its callers, and their binary forms:
// "BRB1" for the bindings of one statement, "BRR2" for the rows a statement returned (layout in
// sql_binary_format.hpp); and the two interfaces through which a caller-supplied initializer acts
// on a new connection. The values and functions keep no state, start no threads and do no I/O.
// Each value owns all its data, so it can move between a caller and a connection owner.
// Decoders read bytes from outside the library: every count and length is checked against the
// bytes that remain before anything is reserved, and a failed decode returns nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "shared_bytes.hpp"

namespace quillmere {

// The longest SQL statement, text or blob SQLite can ever take: it prepares SQL of an int's length,
// and its length limit cannot be raised past the same bound.
inline constexpr std::uint64_t kSqliteLongestText = 2'147'483'647;
// The most parameters one SQLite statement can have: the bound SQLite is compiled with, which
// its run-time limit can lower but never raise. A statement takes exactly one binding for each.
inline constexpr std::uint64_t kSqliteMostParameters = 32'766;

// In tag order of the binary forms.
enum class SqliteValueKind : std::uint8_t { Null = 0, Bool, Integer, Real, Text, Blob };

// One SQL value. SQLite itself never yields a Bool; one comes only from bindings.
class SqliteValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Blob = std::vector<std::uint8_t>;

  SqliteValue() = default;  // Null
  static SqliteValue null() { return SqliteValue(); }
  static SqliteValue boolean(bool value) { return SqliteValue(std::in_place_index<1>, value); }
  static SqliteValue integer(std::int64_t value) { return SqliteValue(std::in_place_index<2>, value); }
  static SqliteValue real(double value) { return SqliteValue(std::in_place_index<3>, value); }
  static SqliteValue text(std::string value) {
    return SqliteValue(std::in_place_index<4>, std::move(value));
  }
  static SqliteValue blob(Blob value) { return SqliteValue(std::in_place_index<5>, std::move(value)); }

  // This value made the text or blob given, into the storage it holds when it is one already:
  // decoding into reused values allocates only for a longer payload.
  void assign_text(std::string_view text);
  void assign_blob(std::span<const std::uint8_t> bytes);

  SqliteValueKind kind() const { return static_cast<SqliteValueKind>(storage_.index()); }
  bool is_null() const { return kind() == SqliteValueKind::Null; }

  // Each accessor gives the payload when the value is of that kind, else nothing.
  const bool* as_bool() const { return std::get_if<1>(&storage_); }
  const std::int64_t* as_integer() const { return std::get_if<2>(&storage_); }
  const double* as_real() const { return std::get_if<3>(&storage_); }
  const std::string* as_text() const { return std::get_if<4>(&storage_); }
  const Blob* as_blob() const { return std::get_if<5>(&storage_); }

  // Reals compare by bit pattern, so every value equals itself after a round trip through the
  // binary forms (NaN payloads and negative zero included).
  bool operator==(const SqliteValue& other) const;

 private:
  using Storage = std::variant<Null, bool, std::int64_t, double, std::string, Blob>;
  template <std::size_t I, typename T>
  SqliteValue(std::in_place_index_t<I> index, T&& payload) : storage_(index, std::forward<T>(payload)) {}
  Storage storage_;
};

// The parameters of one statement: positional (bound to 1, 2, ... in order) or named. Names are
// kept exactly as the caller wrote them, prefix character or not, ordered by their bytes.
struct SqliteBindings {
  using Positional = std::vector<SqliteValue>;
  using Named = std::map<std::string, SqliteValue>;  // std::string orders as unsigned bytes

  std::variant<Positional, Named> values;

  static SqliteBindings positional(Positional values = {}) { return {std::move(values)}; }
  static SqliteBindings named(Named values) { return {std::move(values)}; }

  bool is_named() const { return std::holds_alternative<Named>(values); }
  std::size_t size() const;

  bool operator==(const SqliteBindings&) const = default;
};

using SqliteRow = std::vector<SqliteValue>;

// The result of one statement. Each row carries its own value count; nothing checks it against
// the number of column names.
struct SqliteRows {
  std::vector<std::string> columns;
  std::vector<SqliteRow> rows;

  // Takes `other` over whole. Its column names replace these unless it has none, so a combined
  // result carries the names of the last statement that had any.
  void append(SqliteRows other);
  // The rows alone, in order; the column names are dropped.
  std::vector<SqliteRow> into_rows() && { return std::move(rows); }

  bool operator==(const SqliteRows&) const = default;
};

// One statement with its bindings inside a multi-statement call.
struct StatementCall {
  std::string sql;
  SqliteBindings bindings;

  bool operator==(const StatementCall&) const = default;
};

// The name and VFS a connection is opened with; no VFS means SQLite's default.
struct SqliteConfig {
  std::string path;
  std::optional<std::string> vfs;

  bool operator==(const SqliteConfig&) const = default;
};

// SQLite takes both names as C strings, so a NUL inside either would silently name another file
// or VFS: ContractViolation "SQLite database name must not contain an embedded NUL byte", then
// "SQLite VFS name must not contain an embedded NUL byte".
Status validate_sqlite_config(const SqliteConfig& config);

// "BRB1" ------------------------------------------------------------------------------------

// Refuses texts and names that are not UTF-8, which the decoder would refuse.
Result<std::vector<std::uint8_t>> encode_bindings(const SqliteBindings& bindings);
// The same bytes in one block of their own, control included, for a value that copies share.
Result<SharedBytes> encode_shared_bindings(const SqliteBindings& bindings);
Result<SqliteBindings> decode_bindings(std::span<const std::uint8_t> bytes);
// The same into `into`, whose positional storage is reused, each value's text or blob storage
// included; nothing of its earlier values stays. On a refusal `into` holds some part of the bytes.
Status decode_bindings_into(std::span<const std::uint8_t> bytes, SqliteBindings& into);
// Judges the bytes as `decode_bindings` does, with the same refusals, building no value.
Status validate_bindings(std::span<const std::uint8_t> bytes);
// Judges bindings built in memory as `decode_bindings` judges their "BRB1" bytes: what the
// decoder refuses of such bytes is refused alike, in its order (a binding key that is not UTF-8,
// a text or blob longer than SQLite takes, a text that is not UTF-8), so a caller that hands the
// values over as they are answers as one that encodes them and has them decoded.
Status validate_binding_values(const SqliteBindings& bindings);

// Appends one tagged value to `out`.
void encode_value(std::vector<std::uint8_t>& out, const SqliteValue& value);

// The read cursor of the bindings decoder. It refers to the bytes it reads, which must outlive
// it. Every read advances `position` only on success.
class BindingReader {
 public:
  BindingReader(std::span<const std::uint8_t> bytes, std::size_t position)
      : bytes_(bytes), position_(position) {}

  Result<std::uint8_t> byte();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  // The next n bytes, in place.
  Result<std::span<const std::uint8_t>> take(std::uint64_t n);
  // A u64 length, then that many bytes in place.
  Result<std::span<const std::uint8_t>> sized();
  Result<SqliteValue> value();

  // One value as it stands in the bytes: its kind, the bits of a scalar (a Bool's as 0 or 1) and
  // the payload of a text or blob, in place.
  struct ValueView {
    SqliteValueKind kind = SqliteValueKind::Null;
    std::uint64_t bits = 0;
    std::span<const std::uint8_t> payload;

    SqliteValue value() const;
    // `*into = value()`, reusing the text or blob storage `into` holds.
    void assign_to(SqliteValue& into) const;
  };
  // The next value, judged as `value` judges it, without building it.
  Result<ValueView> value_view();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_;
};

// "BRR2" ------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> encode_rows(const SqliteRows& rows);
Result<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes);

// Connection answers --------------------------------------------------------------------------

// The answer of a commit callback: let SQLite commit, or make it roll the transaction back.
enum class SqliteCommitDecision : std::uint8_t { Commit = 0, Rollback = 1 };

// The answer of an extra authorizer, as the SQLite authorizer result code it stands for. Allow
// lets the library's own rules continue; Deny and Ignore go back to SQLite as they are.
enum class SqliteAuthorizerDecision : std::uint8_t { Allow = 0, Deny = 1, Ignore = 2 };

// How a managed transaction begins, written into SQL as DEFERRED, IMMEDIATE or EXCLUSIVE.
enum class TransactionMode : std::uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };

// What preparing a statement tells about it without running it.
struct SqliteStatementInfo {
  std::uint32_t parameter_count = 0;
  bool readonly = false;

  bool operator==(const SqliteStatementInfo&) const = default;
};

// The callbacks an initializer may install. An empty function removes the one installed.
// An extra authorizer sees the action code and SQLite's four texts (first argument, second
// argument, database, trigger or view), absent ones as empty texts.
using SqliteAuthorizerCallback = std::function<SqliteAuthorizerDecision(
    std::int32_t action, std::string_view first, std::string_view second, std::string_view database,
    std::string_view trigger)>;
using SqliteCommitCallback = std::function<SqliteCommitDecision()>;
using SqliteRollbackCallback = std::function<void()>;

// Connection initializers -----------------------------------------------------------------------

// What a caller-supplied initializer may do to a freshly opened connection. The session
// implements it; every call happens on the connection owner's thread, and each operation fails
// on a closed connection or on any other thread.
class InitializerConnection {
 public:
  virtual ~InitializerConnection() = default;

  // Runs one statement: under capture when the connection has one, so what it writes is
  // recorded like any other statement.
  virtual Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings) = 0;
  // Installs, replaces or (empty) removes the extra authorizer the connection's own consults.
  virtual Status set_authorizer(SqliteAuthorizerCallback callback) = 0;
  virtual Status set_commit_hook(SqliteCommitCallback callback) = 0;
  virtual Status set_rollback_hook(SqliteRollbackCallback callback) = 0;
};

// A caller-supplied step run once on every new connection, after it is opened and configured and
// before any other statement. It must leave SQLite in autocommit mode and cannot write the main
// database; the session enforces both. The session owns the initializer and keeps it after the
// call.
class ConnectionInitializer {
 public:
  virtual ~ConnectionInitializer() = default;

  virtual Status initialize(InitializerConnection& connection) = 0;
};

}  // namespace quillmere
