// The frame every export of the runtime interface runs its body in. The error record is reset
// before the body starts; a failure comes back as its kind's status with the record filled; an
// exception escaping the body (std::bad_alloc included) is caught here, reported as status 1
// "panic crossed the quillmere Runtime ABI boundary", and never reaches the host. A poisonable
// lock the body held while it threw stays poisoned, so the state behind it is refused from then
// on instead of being used half-changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "error_record.hpp"

namespace quillmere {

inline constexpr std::string_view kRuntimePanicMessage =
    "panic crossed the quillmere Runtime ABI boundary";

// Fills the record from `error` and returns its status.
std::uint32_t report_failure(ErrorV1* record, const QuillmereRuntimeError& error) noexcept;
// Fills the record for a caught exception and returns 1.
std::uint32_t report_panic(ErrorV1* record) noexcept;

// `body` is called with no arguments and returns Status; its outputs go through pointers it
// captured.
template <typename Body>
std::uint32_t run_export(ErrorV1* record, Body&& body) noexcept {
  write_empty_error(record);
  try {
    Status result = std::forward<Body>(body)();
    if (result) return 0;
    return report_failure(record, result.error());
  } catch (...) {
    return report_panic(record);
  }
}

}  // namespace quillmere
