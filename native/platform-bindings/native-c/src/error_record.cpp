/*
 * Turns a failure into the record the host reads. The message is registered as a buffer first,
 * then the record is reset, and only then are the status, codes and buffer fields filled in, so a
 * failed registration costs the text and nothing else.
 */
#include "error_record.hpp"

#include <variant>
#include <vector>

#include "library_buffers.hpp"

namespace quillmere {
namespace {

BufferTriple register_message(const std::string& message) noexcept {
  try {
    auto buffer = allocate_buffer(std::vector<std::uint8_t>(message.begin(), message.end()));
    if (buffer) return *buffer;
  } catch (...) {
    // Out of memory, or a registry that an exception just poisoned: report without a message.
  }
  return BufferTriple{};
}

}  // namespace

void write_empty_error(ErrorV1* record) noexcept {
  if (record == nullptr) return;
  *record = ErrorV1{};
  record->size = kErrorRecordSize;
  record->version = kRuntimeAbiVersion;
}

void write_error(ErrorV1* record, const QuillmereRuntimeError& error) noexcept {
  if (record == nullptr) return;
  const BufferTriple message = register_message(error.message());
  // Clears values left from an earlier call; the steps after this one overwrite only what they
  // know.
  write_empty_error(record);
  record->status = error_kind_status(error.kind());
  // For a detail of another kind `get_if` gives null and both codes keep the zeros of the reset.
  if (const auto* sqlite = std::get_if<SqliteDetail>(&error.detail())) {
    record->primary_code = static_cast<std::uint32_t>(sqlite->primary_code);
    record->extended_code = static_cast<std::uint32_t>(sqlite->extended_code);
  }
  record->message_buffer = message.token;
  record->message_data = message.data;
  record->message_len = message.length;
}

}  // namespace quillmere
