// Reading the application interface's error record and buffers in tests, the way a host does:
// the texts are copied out and the record released, so a test leaks nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quillmere_quillmere.h"

namespace quillmere::application_abi::test {

inline std::string text_of(const QuillmereBufferV1& buffer) {
  if (buffer.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.len);
}

// An error record's contents after a call.
struct Failure {
  std::uint32_t category = 0;
  std::string code;
  std::string message;
  std::string remedy;
};

// A fresh record for a call, released when the test reads it.
class ErrorRecord {
 public:
  ErrorRecord() { quillmere_error_init_v1(&record_); }
  ~ErrorRecord() { (void)quillmere_error_release_v1(&record_); }
  ErrorRecord(const ErrorRecord&) = delete;
  ErrorRecord& operator=(const ErrorRecord&) = delete;

  QuillmereErrorV1* get() {
    (void)quillmere_error_release_v1(&record_);
    return &record_;
  }
  const QuillmereErrorV1& raw() const { return record_; }

  // Copies the record out and releases it.
  Failure take() {
    Failure failure{record_.category, text_of(record_.code), text_of(record_.message),
                    text_of(record_.remedy)};
    EXPECT_EQ(quillmere_error_release_v1(&record_), 0u);
    return failure;
  }

 private:
  QuillmereErrorV1 record_{};
};

inline ::testing::AssertionResult succeeded(std::uint32_t result, ErrorRecord& error) {
  if (result == 0 && error.raw().category == 0) return ::testing::AssertionSuccess();
  const Failure failure = error.take();
  return ::testing::AssertionFailure()
         << "call returned " << result << ": " << failure.code << ": " << failure.message;
}

}  // namespace quillmere::application_abi::test
