// Calling the application interface from a benchmark: texts as the byte views it takes, and a
// failed call turned into an exception the benchmark reports.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillmere_quillmere.h"

namespace quillmere::bench {

inline const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Throws `what` with the call's message when `status` is a failure; the error is released first.
inline void check_application(std::uint32_t status, QuillmereErrorV1& error, const char* what) {
  if (status == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.len);
  (void)quillmere_error_release_v1(&error);
  throw std::runtime_error(std::string(what) + ": " + message);
}

}  // namespace quillmere::bench
