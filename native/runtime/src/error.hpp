// The engine's one error value. Every fallible operation returns `Result<T>`: its value or a
// `QuillmereRuntimeError` whose message was written where the fault was found. Value parsers
// return the smaller `ValidationError` and let their caller choose the kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace quillmere {

// Stored in one byte; the byte is the index. Index 22 is unused and must stay so: codes and
// statuses are part of the C interfaces.
enum class ErrorKind : std::uint8_t {
  InternalFailure = 0,
  Missing = 1,
  StorageFull = 2,
  StorageUnavailable = 3,
  Integrity = 4,
  Conflict = 5,
  Unavailable = 6,
  FormatVersionUnsupported = 7,
  KeyRequired = 8,
  WrongKeyOrCorrupt = 9,
  RemoteReadRequired = 10,
  ReadOnlyRevision = 11,
  HistoryRetired = 12,
  SyncDeferred = 13,
  WriteCapacityExceeded = 14,
  BudgetRefused = 15,
  IdentityRefused = 16,
  ContractViolation = 17,
  IdentityCollision = 18,
  Sqlite = 19,
  ReplayMismatch = 20,
  ExecutionEngine = 21,
  StorageUnsupported = 23,
  BucketNotFound = 24,
  InvalidArgument = 25,
};

// The stable code text of a kind ("internal_failure", ...).
std::string_view error_kind_code(ErrorKind kind);
// The kind's name as written in the enumeration ("InternalFailure", ...).
std::string_view error_kind_name(ErrorKind kind);
// The runtime interface's status number for the kind; 0 is success and belongs to no kind.
std::uint32_t error_kind_status(ErrorKind kind);

struct NoDetail {
  bool operator==(const NoDetail&) const = default;
};
// A page that must first be read from the remote.
struct RemoteReadDetail {
  std::uint64_t index = 0;
  std::string digest;
  bool operator==(const RemoteReadDetail&) const = default;
};
struct IdentityMismatchDetail {
  std::string field;
  std::string expected;
  std::string actual;
  bool operator==(const IdentityMismatchDetail&) const = default;
};
// The identifier that collided.
struct IdentifierDetail {
  std::string identifier;
  bool operator==(const IdentifierDetail&) const = default;
};
struct SqliteDetail {
  std::int32_t primary_code = 0;
  std::int32_t extended_code = 0;
  bool operator==(const SqliteDetail&) const = default;
};

using ErrorDetail =
    std::variant<NoDetail, RemoteReadDetail, IdentityMismatchDetail, IdentifierDetail, SqliteDetail>;

class QuillmereRuntimeError {
 public:
  QuillmereRuntimeError(ErrorKind kind, std::string message, ErrorDetail detail = NoDetail{})
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

  // "durable identity mismatch for {field}: expected {expected}, found {actual}".
  static QuillmereRuntimeError identity_refused(std::string_view field, std::string expected,
                                                std::string actual);
  // "identity collision: {identifier}".
  static QuillmereRuntimeError identity_collision(std::string identifier);

  // Keeps this error's kind and detail; the clean-up failure survives only in the message.
  QuillmereRuntimeError with_cleanup_failure(const QuillmereRuntimeError& cleanup) &&;

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const ErrorDetail& detail() const { return detail_; }

  // The display form is the message alone.
  const std::string& display() const { return message_; }
  // Names the type and shows kind, message and detail.
  std::string debug_string() const;

  bool operator==(const QuillmereRuntimeError&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
  ErrorDetail detail_;
};

template <typename T>
using Result = std::expected<T, QuillmereRuntimeError>;
using Status = Result<void>;

// Builds an unexpected error from a kind and a fmt-style message.
template <typename... Args>
std::unexpected<QuillmereRuntimeError> fail(ErrorKind kind, fmt::format_string<Args...> format,
                                            Args&&... args) {
  return std::unexpected(
      QuillmereRuntimeError(kind, fmt::format(format, std::forward<Args>(args)...)));
}

// A caller broke an operation's contract; the message says how.
inline std::unexpected<QuillmereRuntimeError> contract_violation(std::string_view message) {
  return std::unexpected(QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message)));
}

// Stored data that does not read back as it was written; the message says which.
inline QuillmereRuntimeError integrity(std::string message) {
  return QuillmereRuntimeError(ErrorKind::Integrity, std::move(message));
}

inline std::unexpected<QuillmereRuntimeError> fail(QuillmereRuntimeError error) {
  return std::unexpected(std::move(error));
}

// Keeps the first failure of several steps that must all run (the steps of a close, say).
class FirstFailure {
 public:
  void add(Status status) {
    if (!status && !failure_) failure_ = std::move(status).error();
  }
  void add(QuillmereRuntimeError error) {
    if (!failure_) failure_ = std::move(error);
  }
  Status result() && {
    if (failure_) return fail(std::move(*failure_));
    return {};
  }

 private:
  std::optional<QuillmereRuntimeError> failure_;
};

// A rejected value: two constant texts, the field and the rule it broke.
struct ValidationError {
  const char* field;
  const char* message;

  std::string_view display() const { return message; }
  std::string debug_string() const;
  bool operator==(const ValidationError& other) const {
    return std::string_view(field) == other.field && std::string_view(message) == other.message;
  }
};

template <typename T>
using Validated = std::expected<T, ValidationError>;

// Turns a validation failure into a runtime error of the kind the caller chose.
inline QuillmereRuntimeError to_runtime_error(const ValidationError& error, ErrorKind kind) {
  return QuillmereRuntimeError(kind, error.message);
}

}  // namespace quillmere

// Propagates the error of an expression yielding std::expected<T, QuillmereRuntimeError>.
#define QM_TRY_STATUS(expr)                                            \
  do {                                                                 \
    if (auto quillmere_try_result_ = (expr); !quillmere_try_result_) { \
      return std::unexpected(std::move(quillmere_try_result_).error()); \
    }                                                                  \
  } while (false)
