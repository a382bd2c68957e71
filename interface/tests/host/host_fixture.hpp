// The C test host as the adapters' tests use it: owns a `TestHost`, lets a test script its next
// answer, and reports `CALLBACK_DEPTH` as the host saw it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "lib.hpp"
#include "test_host.h"

namespace quillmere::testing {

inline std::uint32_t probe_callback_depth() { return CALLBACK_DEPTH; }

inline TestHostBytes bytes_of(std::string_view text) {
  return TestHostBytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::vector<std::uint8_t> byte_vector(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class HostFixture {
 public:
  HostFixture() {
    test_host_init(&host);
    host.depth_probe = probe_callback_depth;
  }
  ~HostFixture() { test_host_free(&host); }
  HostFixture(const HostFixture&) = delete;
  HostFixture& operator=(const HostFixture&) = delete;

  // The next callback answers `status`, with `message` in the error record when not empty.
  TestHostScript& fail_next(std::uint32_t status, std::string_view message = {}) {
    host.script = TestHostScript{};
    host.script.armed = 1;
    host.script.status = status;
    message_ = std::string(message);
    host.script.message = message_.data();
    host.script.message_len = message_.size();
    return host.script;
  }
  // The next callback emits `values` in order and answers 0, storing nothing else.
  TestHostScript& emit_next(std::vector<std::string> values) {
    values_ = std::move(values);
    emitted_.clear();
    for (const std::string& value : values_) emitted_.push_back(bytes_of(value));
    TestHostScript& script = fail_next(0);
    script.emits = emitted_.data();
    script.emit_count = emitted_.size();
    return script;
  }

  TestHost host;

 private:
  std::string message_;
  std::vector<std::string> values_;
  std::vector<TestHostBytes> emitted_;
};

template <typename T>
void expect_error(const Result<T>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind) << result.error().debug_string();
  EXPECT_EQ(result.error().message(), message);
}

}  // namespace quillmere::testing
