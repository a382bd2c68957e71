#include "lib.hpp"

#include <exception>
#include <new>
#include <string>
#include <utility>


namespace quillmere {
namespace {

constexpr std::uint32_t kHostErrorSize = 32;
// What `collect_bytes` answers for a refused value: the status of ContractViolation.
constexpr std::uint32_t kEmitRefused = 18;
constexpr std::uint32_t kSqliteStatus = 20;

// The host's message, or the adapter's own text when it gave none.
Result<std::string> host_message(const HostErrorV1& error, ErrorKind kind,
                                 const HostResultTexts& texts) {
  if (error.message_len == 0) {
    return fmt::format("{}{}", texts.no_message, error_kind_code(kind));
  }
  return read_utf8(error.message_data, error.message_len, texts.message_label);
}

}  // namespace

HostErrorV1 fresh_host_error() noexcept {
  HostErrorV1 error{};
  error.size = kHostErrorSize;
  error.version = kRuntimeAbiVersion;
  return error;
}

std::optional<ErrorKind> host_status_kind(std::uint32_t status) noexcept {
  if (status >= 1 && status <= 20) return static_cast<ErrorKind>(status - 1);
  switch (status) {
    case 21: return ErrorKind::ExecutionEngine;
    case 23: return ErrorKind::StorageUnsupported;
    case 24: return ErrorKind::BucketNotFound;
    default: return std::nullopt;
  }
}

Status host_result(std::uint32_t status, const HostErrorV1& error, const HostResultTexts& texts) {
  if (error.size != kHostErrorSize) return fail(ErrorKind::ContractViolation, "{}", texts.wrong_size);
  if (error.version != kRuntimeAbiVersion) {
    return fail(ErrorKind::ContractViolation, "{}", texts.wrong_version);
  }
  if (status == 0) return {};
  const std::optional<ErrorKind> kind = host_status_kind(status);
  if (!kind) return fail(ErrorKind::ContractViolation, "{}", texts.unknown_code);
  auto message = host_message(error, *kind, texts);
  if (!message) return std::unexpected(std::move(message.error()));
  ErrorDetail detail = NoDetail{};
  if (status == kSqliteStatus) {
    detail = SqliteDetail{static_cast<std::int32_t>(error.primary_code),
                          static_cast<std::int32_t>(error.extended_code)};
  }
  return fail(QuillmereRuntimeError(*kind, std::move(*message), std::move(detail)));
}

Status EmitContext::failure() const {
  if (failure_) return fail(*failure_);
  if (failed_) {
    // Recording the failure itself ran out of memory.
    return fail(ErrorKind::InternalFailure, "{} could not be copied", label_);
  }
  return {};
}

std::uint32_t collect_bytes(void* context, const std::uint8_t* data,
                            std::uint64_t length) noexcept {
  if (context == nullptr) return kEmitRefused;
  auto& target = *static_cast<EmitContext*>(context);
  if (target.failed_) return kEmitRefused;
  target.failed_ = true;
  try {
    if (data == nullptr && length > 0) {
      target.failure_ = QuillmereRuntimeError(
          ErrorKind::ContractViolation,
          fmt::format("{} data is null for a nonempty slice", target.label_));
      return kEmitRefused;
    }
    if (length > std::vector<std::uint8_t>().max_size()) throw std::bad_alloc();
    target.values_.emplace_back(data, data + length);
    target.failed_ = false;
    return 0;
  } catch (const std::exception& error) {
    try {
      target.failure_ = QuillmereRuntimeError(
          ErrorKind::InternalFailure,
          fmt::format("{} could not be copied: {}", target.label_, error.what()));
    } catch (...) {
      // `failed_` alone still makes the operation fail.
    }
  } catch (...) {
    try {
      target.failure_ = QuillmereRuntimeError(
          ErrorKind::InternalFailure, fmt::format("{} could not be copied", target.label_));
    } catch (...) {
    }
  }
  return kEmitRefused;
}

Result<std::vector<std::uint8_t>> only_value(std::vector<std::vector<std::uint8_t>>& values,
                                             std::string_view message) {
  if (values.size() != 1) return fail(ErrorKind::ContractViolation, "{}", message);
  return std::move(values.front());
}

const std::uint8_t* placeholder_bytes() noexcept {
  static const std::uint8_t placeholder = 0;
  return &placeholder;
}

const std::uint8_t* bytes_or_placeholder(const std::uint8_t* data, std::size_t length) noexcept {
  return length == 0 || data == nullptr ? placeholder_bytes() : data;
}

}  // namespace quillmere
