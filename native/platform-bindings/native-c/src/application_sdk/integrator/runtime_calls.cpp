/*
 * Turns the runtime's C-style results into C++ values. `checked` maps a status and error record to
 * success or an Error, and `take_buffer` copies a library buffer, releases it and uses `checked`
 * on the outcome of that release. Both release through the export table in force, so a replaced
 * table also receives the releases.
 */
#include "application_sdk/integrator/runtime_calls.hpp"

#include <fmt/format.h>

#include "application_sdk/integrator/runtime_exports.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

constexpr std::string_view kInvalidOwnedBuffer =
    "quillmere Runtime returned an invalid owned buffer";

// Indexed by status; an empty text names nothing.
constexpr std::array<std::string_view, 26> kStatusNames{
    "",
    "internal_failure",
    "missing",
    "storage_full",
    "storage_unavailable",
    "integrity_error",
    "conflict",
    "unavailable",
    "format_version_unsupported",
    "key_required",
    "wrong_key_or_corrupt",
    "remote_read_required",
    "read_only_revision",
    "history_retired",
    "sync_deferred",
    "write_capacity_exceeded",
    "budget_refused",
    "identity_refused",
    "contract_violation",
    "identity_collision",
    "sqlite_error",
    "execution_engine_error",
    "",
    "storage_unsupported",
    "bucket_not_found",
    "invalid_argument",
};

}  // namespace

Error contract(std::string_view message) {
  return Error{std::string(message), kContractStatus, {0, 0}};
}

QuillmereRuntimeErrorV1 fresh_error_record() {
  // Zeroing matters beyond the two fields set below: a call that fails without filling the record
  // leaves no message pointer, length or token for `checked` to act on.
  QuillmereRuntimeErrorV1 record{};
  record.size = sizeof(QuillmereRuntimeErrorV1);
  record.version = 1;
  return record;
}

Checked checked(std::uint32_t status, const QuillmereRuntimeErrorV1& record) {
  if (status == 0) return {};
  std::string message;
  if (record.message_len > 0) {
    if (record.message_data == nullptr) {
      message = kInvalidOwnedBuffer;
    } else {
      message = utf8_lossy(std::string_view(reinterpret_cast<const char*>(record.message_data),
                                            record.message_len));
    }
  }
  // The message is ours now; whether its release succeeds changes nothing for the caller.
  if (record.message_buffer != 0) runtime_exports().buffer_release(record.message_buffer, nullptr);
  Error error;
  // The record's own status wins when present: returned 1 with record 20 gives 20, while returned
  // 1 with record 0 gives 1.
  error.status = record.status != 0 ? record.status : status;
  error.detail = {record.primary_code, record.extended_code};
  // The signed cast shows large values as negative codes, so 4294967295 is printed as -1.
  error.message = message.empty() ? fmt::format("quillmere Runtime operation failed with code {}",
                                                static_cast<std::int32_t>(status))
                                  : std::move(message);
  return std::unexpected(std::move(error));
}

Expected<std::vector<std::uint8_t>> take_buffer(const QuillmereRuntimeBufferV1& buffer) {
  // A default Expected holds an empty vector, which is why `value()` is usable below and why
  // length 0 succeeds with no bytes.
  Expected<std::vector<std::uint8_t>> result;
  if (buffer.len > 0) {
    if (buffer.data == nullptr) {
      result = refuse(kInvalidOwnedBuffer);
    } else {
      result.value().assign(buffer.data, buffer.data + buffer.len);
    }
  }
  // Reached after a refusal too, so a buffer with a length but no data is still released.
  if (buffer.token != 0) {
    QuillmereRuntimeErrorV1 record = fresh_error_record();
    const std::uint32_t status = runtime_exports().buffer_release(buffer.token, &record);
    if (Checked released = checked(status, record); !released) {
      return std::unexpected(std::move(released).error());
    }
  }
  return result;
}

std::optional<std::string_view> error_code_name(std::uint32_t status) {
  // The bound is tested first, because status 26 is already one past the last entry.
  if (status >= kStatusNames.size() || kStatusNames[status].empty()) return std::nullopt;
  return kStatusNames[status];
}

}  // namespace quillmere::application_sdk::integrator
