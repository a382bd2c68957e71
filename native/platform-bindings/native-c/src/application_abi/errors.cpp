/*
 * Builds this layer's refusals and moves their texts into and out of the host's error record. The
 * builders differ in code, remedy and category; write_error copies the texts into registered
 * buffers, and release_error_buffers later gives them back by token. Both directions are noexcept
 * and treat the three texts independently, so trouble with one doesn't stop the others.
 */
#include "application_abi/errors.hpp"

#include <vector>

#include "application_abi/records.hpp"
#include "library_buffers.hpp"

namespace quillmere::application_abi {
namespace {

namespace code = application_sdk::code;

// An empty result from allocate_buffer and an exception both end in the zero triple, which
// release_triple accepts as in order.
QuillmereBufferV1 register_text(std::string_view text) noexcept {
  try {
    auto buffer = allocate_buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
    if (buffer) return QuillmereBufferV1{buffer->token, buffer->data, buffer->length};
  } catch (...) {
    // Out of memory: this text is left out, the others are still tried.
  }
  return QuillmereBufferV1{0, nullptr, 0};
}

}  // namespace

QuillmereError invalid_argument(std::string message, std::string_view remedy) {
  return QuillmereError{std::move(message), code::kInvalidArgument, remedy,
                        ErrorCategory::ChangeRequired};
}

QuillmereError caller(std::string message, std::string_view remedy) {
  return QuillmereError{std::move(message), code::kInvalidState, remedy,
                        ErrorCategory::ChangeRequired};
}

QuillmereError internal_failure(std::string message) {
  return QuillmereError{std::move(message), code::kInternalFailure, remedy::kReport,
                        ErrorCategory::Internal};
}

QuillmereError internal_failure(const QuillmereRuntimeError& error) {
  return internal_failure(error.message());
}

QuillmereError null_output(std::string_view name) {
  return invalid_argument(std::string(name) + " output is null", remedy::kWritableOutputStructure);
}

QuillmereError wrong_output_size(std::string_view name) {
  return invalid_argument(std::string(name) + " output has the wrong structure size",
                          remedy::kMatchingHeader);
}

QuillmereError wrong_record_size(std::string_view name) {
  return invalid_argument(std::string(name) + " has the wrong structure size",
                          remedy::kInitializeStructure);
}

void write_error(QuillmereErrorV1* record, const QuillmereError& error) noexcept {
  if (record == nullptr) return;
  QuillmereErrorV1 filled = empty_error();
  // Categories count from 0, but 0 in the record is the empty state: ChangeRequired, 0, is written
  // as 1 and Internal, 3, as 4.
  filled.category = static_cast<std::uint32_t>(error.category) + 1;
  filled.code = register_text(error.code);
  filled.message = register_text(error.message);
  filled.remedy = register_text(error.shown_remedy());
  *record = filled;
}

bool release_triple(QuillmereBufferV1& buffer) noexcept {
  bool sound = true;
  if (buffer.token != 0) {
    try {
      sound = release_buffer(buffer.token).has_value();
    } catch (...) {
      sound = false;
    }
  } else {
    sound = buffer.data == nullptr && buffer.len == 0;
  }
  // Cleared even after a failed release, so a second call finds the zero triple and answers true
  // instead of releasing the token twice.
  buffer = QuillmereBufferV1{0, nullptr, 0};
  return sound;
}

bool release_error_buffers(QuillmereErrorV1& record) noexcept {
  // Each answer is stored before they are combined; chaining the calls with && would skip the
  // later buffers after a first failure.
  const bool code_sound = release_triple(record.code);
  const bool message_sound = release_triple(record.message);
  const bool remedy_sound = release_triple(record.remedy);
  record = empty_error();
  return code_sound && message_sound && remedy_sound;
}

}  // namespace quillmere::application_abi
