// The steps every versioned record of the runtime interface goes through: writing a blank or
// default record, checking the frame of a record the host filled, and preparing an output record
// the library fills. Stateless; any thread. Every refusal is a ContractViolation whose message
// names the record, and a refused record is never written.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "domain.hpp"
#include "error.hpp"
#include "runtime_records.hpp"

namespace quillmere {

// How a record is named in the messages of its checks: "open options have the wrong structure
// size", "sync policy has the wrong structure size".
struct RecordSubject {
  std::string_view name;
  bool singular = false;
};

// The record's size and version 1, and zero in every other byte, reserved words and padding
// included. Reads nothing of the record first. Never throws.
template <typename Record>
void write_blank_record(Record* record) noexcept {
  static_assert(offsetof(Record, size) == 0 && offsetof(Record, version) == 4);
  std::memset(static_cast<void*>(record), 0, sizeof(Record));
  record->size = kRecordSize<Record>;
  record->version = kRuntimeAbiVersion;
}

namespace record_steps_detail {
QuillmereRuntimeError null_record(RecordSubject subject);
QuillmereRuntimeError wrong_size(RecordSubject subject);
QuillmereRuntimeError wrong_version(RecordSubject subject);
QuillmereRuntimeError null_output(std::string_view label);
QuillmereRuntimeError wrong_output_size(std::string_view label);
}  // namespace record_steps_detail

// The first steps of checking a record the host filled: a null pointer ("{name} are null"), a
// size other than the record's ("{name} have the wrong structure size"), a version other than 1
// ("{name} have an unsupported ABI version"). Only the size word is read before it has passed;
// then the whole record is copied into `copy`, so later checks never read the host's memory
// twice. A record that carries a key is copied only here, into storage the caller wipes.
template <typename Record>
Status copy_option_record(const Record* host, RecordSubject subject, Record& copy) {
  if (host == nullptr) return fail(record_steps_detail::null_record(subject));
  std::uint32_t size;
  std::memcpy(&size, static_cast<const void*>(host), sizeof size);
  if (size != kRecordSize<Record>) return fail(record_steps_detail::wrong_size(subject));
  std::memcpy(static_cast<void*>(&copy), static_cast<const void*>(host), sizeof(Record));
  if (copy.version != kRuntimeAbiVersion) return fail(record_steps_detail::wrong_version(subject));
  return {};
}

// The same checks for a record without a key, answering its copy.
template <typename Record>
Result<Record> read_option_record(const Record* host, RecordSubject subject) {
  Record record;
  QM_TRY_STATUS(copy_option_record(host, subject, record));
  return record;
}

// A flag bit outside `defined`: "{name} contain unknown flags".
Status check_flags(std::uint32_t flags, std::uint32_t defined, RecordSubject subject);

// A reserved word other than 0: "{name} reserved field must be zero".
Status check_reserved(std::uint32_t word, RecordSubject subject);

// Before an export fills an output record: a null record gives "{label} output is null", a
// declared size other than the record's "{label} output has the wrong structure size", and both
// leave the host's bytes untouched; otherwise the record is reset to its header and zeros, so a
// later failure leaves a valid empty record. The export writes the whole record on success.
template <typename Record>
Status prepare_output(Record* output, std::uint32_t declared_size, std::string_view label) {
  if (output == nullptr) return fail(record_steps_detail::null_output(label));
  if (declared_size != kRecordSize<Record>) {
    return fail(record_steps_detail::wrong_output_size(label));
  }
  write_blank_record(output);
  return {};
}

// A fixed byte field of a record (a digest) as an owned array.
template <std::size_t N>
std::array<std::uint8_t, N> record_bytes(const std::uint8_t (&bytes)[N]) {
  std::array<std::uint8_t, N> copy;
  std::copy(std::begin(bytes), std::end(bytes), copy.begin());
  return copy;
}

// A digest into a record's 32-byte digest field.
inline void write_digest(std::uint8_t (&out)[32], const Digest& digest) {
  const Digest::Raw raw = digest.bytes();
  std::copy(raw.begin(), raw.end(), std::begin(out));
}

// The engine profile of a record's profile word: 1 the rollback journal, 2 the write-ahead log;
// any other word has none.
std::optional<SqliteEngineProfile> engine_profile_from_code(std::uint32_t code);

}  // namespace quillmere
