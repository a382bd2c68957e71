// What every call of the SDK's runtime-interface client has in common: the client's error value,
// how a returned status and error record become that error, how a library-owned result buffer is
// copied out and released, and the names of the runtime statuses.
//
// A client method that calls a runtime export: refuses a closed object (handle 0) before the call;
// passes zeroed outputs and `fresh_error_record()`; calls the export on its caller's thread;
// passes the status and record through `checked` (on failure the outputs are not read); copies
// every returned buffer out with `take_buffer`; checks every flag, state and handle the runtime
// reported against what it promises, refusing a broken promise with `contract`. Nothing is
// retried. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_runtime.h"

namespace quillmere::application_sdk::integrator {

// The runtime's contract-violation status, which every failure the client raises itself carries.
inline constexpr std::uint32_t kContractStatus = 18;
// The runtime's status of a failed SQLite call; its detail words are SQLite's result codes.
inline constexpr std::uint32_t kSqliteStatus = 20;

struct Error {
  std::string message;
  std::uint32_t status = kContractStatus;
  // The error record's two detail words in record order: for status 20, SQLite's primary and
  // extended result codes; otherwise, and for the client's own errors, 0 and 0.
  std::array<std::uint32_t, 2> detail{};

  bool operator==(const Error&) const = default;
};

template <typename T>
using Expected = std::expected<T, Error>;
using Checked = Expected<void>;

// The client's own error: the message copied, status 18, detail 0 and 0. For a runtime that broke
// a promise the client relies on, and for the buffer decoders.
Error contract(std::string_view message);
inline std::unexpected<Error> refuse(std::string_view message) {
  return std::unexpected(contract(message));
}

// An error record ready for a call: size 48, version 1, everything else zero.
QuillmereRuntimeErrorV1 fresh_error_record();

// Success for status 0 (the record is not read). Otherwise the runtime's failure: its message
// (invalid UTF-8 replaced by U+FFFD; "quillmere Runtime returned an invalid owned buffer" for a
// length without data; "quillmere Runtime operation failed with code {}" with the returned status
// when empty), the record's status word (the returned status when the word is 0) and its detail
// words. The message buffer is released whatever it held, and that release's outcome ignored.
Checked checked(std::uint32_t status, const QuillmereRuntimeErrorV1& record);

// A copy of a library-owned buffer's bytes; a length without data is refused with "quillmere
// Runtime returned an invalid owned buffer". The buffer is released in every case (token 0 is
// not), and a failed release replaces the result.
Expected<std::vector<std::uint8_t>> take_buffer(const QuillmereRuntimeBufferV1& buffer);

// The runtime's code text of a status ("contract_violation" for 18), or nothing for a status that
// names no kind (0, 22, 26 and above). Never allocates.
std::optional<std::string_view> error_code_name(std::uint32_t status);

}  // namespace quillmere::application_sdk::integrator
