// The application interface's failures and the host's error record. Every failure is an
// `application_sdk::QuillmereError`; this layer's own refusals are built here with their fixed
// remedies, and `write_error` turns one into the 96-byte record whose three texts are runtime
// buffers the host releases. Nothing here throws where the signature says noexcept: these run at
// the very edge of an export. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "application_abi/records.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "error.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

using application_sdk::ErrorCategory;
using application_sdk::QuillmereError;
template <typename T>
using AbiResult = std::expected<T, QuillmereError>;
using AbiStatus = AbiResult<void>;

namespace remedy {
inline constexpr std::string_view kPassLiveHandle = "Pass a live handle and retry.";
inline constexpr std::string_view kPassReadableBytes = "Pass readable bytes and retry.";
inline constexpr std::string_view kPassShorterValue = "Pass a shorter value and retry.";
inline constexpr std::string_view kPassValidUtf8 = "Pass valid UTF-8 and retry.";
inline constexpr std::string_view kInitializeStructure =
    "Initialize the structure with the matching Application ABI function.";
inline constexpr std::string_view kWritableOutputStructure =
    "Pass a writable output structure and retry.";
inline constexpr std::string_view kMatchingHeader =
    "Use the matching Application ABI header and retry.";
inline constexpr std::string_view kWritableCountOutput = "Pass a writable count output and retry.";
inline constexpr std::string_view kWritableSliceOutput = "Pass a writable slice output and retry.";
inline constexpr std::string_view kFinishTransaction =
    "Finish or release the transaction before this operation.";
inline constexpr std::string_view kCloseAfterCallback =
    "Close the owner after the storage callback returns.";
inline constexpr std::string_view kCallAfterCallback =
    "Call quillmere after the storage callback or sync hook returns.";
inline constexpr std::string_view kQueryEngine =
    "Select QUILLMERE_QUERY_SQLITE_V1 or QUILLMERE_QUERY_DUCKDB_V1 and retry.";
inline constexpr std::string_view kReport = application_sdk::remedy::kReportFailure;
}  // namespace remedy

inline constexpr std::string_view kApplicationPanicMessage =
    "panic crossed the quillmere Application ABI boundary";

// invalid_argument, category 0.
QuillmereError invalid_argument(std::string message, std::string_view remedy);
// invalid_state, category 0 (`application_abi::caller`).
QuillmereError caller(std::string message, std::string_view remedy);
// internal_failure, category 3, the report remedy.
QuillmereError internal_failure(std::string message);
// A runtime failure met inside this layer (a buffer that could not be registered, a lock
// poisoned): its message as an internal failure.
QuillmereError internal_failure(const QuillmereRuntimeError& error);
// "{name} output is null" and "{name} output has the wrong structure size".
QuillmereError null_output(std::string_view name);
QuillmereError wrong_output_size(std::string_view name);
// "{name} has the wrong structure size" for an input record.
QuillmereError wrong_record_size(std::string_view name);

inline std::unexpected<QuillmereError> failed(QuillmereError error) {
  return std::unexpected(std::move(error));
}
// An invalid_argument refusal of the host's input.
inline std::unexpected<QuillmereError> refuse(std::string message, std::string_view remedy) {
  return failed(invalid_argument(std::move(message), remedy));
}

// size 96, version 1, the other 88 bytes zero. A null record is ignored. Inline: every export
// starts with it.
inline void write_empty_error(QuillmereErrorV1* record) noexcept {
  if (record == nullptr) return;
  // Field by field, which compiles to a few plain stores where a copy or a fill of the whole
  // record compiled to a string instruction.
  record->size = kSize<QuillmereErrorV1>;
  record->version = kErrorVersion;
  record->category = 0;
  record->reserved = 0;
  record->reserved2 = 0;
  record->code = QuillmereBufferV1{0, nullptr, 0};
  record->message = QuillmereBufferV1{0, nullptr, 0};
  record->remedy = QuillmereBufferV1{0, nullptr, 0};
}

// Writes all 96 bytes from `error`: the category plus one and the code, message and remedy as
// runtime buffers (an empty text is the zero triple). A text that cannot be registered leaves
// its triple zero; the others are still written. A null record is ignored.
void write_error(QuillmereErrorV1* record, const QuillmereError& error) noexcept;

// Releases one triple the way the release calls do: a nonzero token through the runtime buffer
// registry, a zero token with a pointer or a length counted as a failure. Zeroes the triple and
// answers whether everything was in order.
bool release_triple(QuillmereBufferV1& buffer) noexcept;

// The three buffers of an error record, in the order code, message, remedy, all attempted; the
// record is then the empty record. Answers whether all three were in order.
bool release_error_buffers(QuillmereErrorV1& record) noexcept;

}  // namespace quillmere::application_abi
