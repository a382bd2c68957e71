// Checks shared by the tests of the interface's record parsers.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "error.hpp"

namespace quillmere::testing_support {

// The result is a ContractViolation with exactly `message`.
template <typename T>
::testing::AssertionResult refused_with(const Result<T>& result, std::string_view message) {
  if (result.has_value()) return ::testing::AssertionFailure() << "accepted; wanted: " << message;
  const QuillmereRuntimeError& error = result.error();
  if (error.kind() != ErrorKind::ContractViolation || error.message() != message) {
    return ::testing::AssertionFailure() << "refused with " << error.debug_string()
                                         << "; wanted: " << message;
  }
  return ::testing::AssertionSuccess();
}

// The result holds a value; otherwise shows the error.
template <typename T>
::testing::AssertionResult accepted(const Result<T>& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "refused: " << result.error().debug_string();
}

}  // namespace quillmere::testing_support
