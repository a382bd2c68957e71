// The check most failure tests end with: a result that failed with this kind and this message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "error.hpp"

namespace quillmere::testing {

template <typename T>
void expect_error(const Result<T>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind) << result.error().debug_string();
  EXPECT_EQ(result.error().message(), message);
}

}  // namespace quillmere::testing
