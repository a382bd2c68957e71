// Turning a failed call of the application interface into an exception the benchmark reports.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "quillmere_quillmere.h"

namespace quillmere::bench {

// Throws `what` with the call's message when `status` is a failure; the error is released first.
inline void check_application(std::uint32_t status, QuillmereErrorV1& error, const char* what) {
  if (status == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.len);
  (void)quillmere_error_release_v1(&error);
  throw std::runtime_error(std::string(what) + ": " + message);
}

}  // namespace quillmere::bench
