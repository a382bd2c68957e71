/*
 * Builds the ContractViolation messages for the record templates in the header and checks single
 * words of a record already copied: flags, reserved word, engine profile. Each result depends on
 * the arguments alone.
 */
#include "record_steps.hpp"

#include <fmt/format.h>

#include "export_arguments.hpp"

namespace quillmere {
namespace record_steps_detail {

QuillmereRuntimeError null_record(RecordSubject subject) {
  // `singular` picks the verb: "sync policy is null", but "open options are null".
  return contract(fmt::format("{} {} null", subject.name, subject.singular ? "is" : "are"));
}

QuillmereRuntimeError wrong_size(RecordSubject subject) {
  return contract(fmt::format("{} {} the wrong structure size", subject.name,
                              subject.singular ? "has" : "have"));
}

QuillmereRuntimeError wrong_version(RecordSubject subject) {
  return contract(fmt::format("{} {} an unsupported ABI version", subject.name,
                              subject.singular ? "has" : "have"));
}

QuillmereRuntimeError null_output(std::string_view label) {
  return contract(fmt::format("{} output is null", label));
}

QuillmereRuntimeError wrong_output_size(std::string_view label) {
  return contract(fmt::format("{} output has the wrong structure size", label));
}

}  // namespace record_steps_detail

Status check_flags(std::uint32_t flags, std::uint32_t defined, RecordSubject subject) {
  // Keeps just the bits outside `defined`: with `defined` 3, flags 5 leave 4 and are refused,
  // while flags 1 leave 0 and pass.
  if ((flags & ~defined) == 0) return {};
  return fail(contract(fmt::format("{} {} unknown flags", subject.name,
                                   subject.singular ? "contains" : "contain")));
}

Status check_reserved(std::uint32_t word, RecordSubject subject) {
  if (word == 0) return {};
  return fail(contract(fmt::format("{} reserved field must be zero", subject.name)));
}

std::optional<SqliteEngineProfile> engine_profile_from_code(std::uint32_t code) {
  switch (code) {
    case 1: return SqliteEngineProfile::RollbackV1;
    case 2: return SqliteEngineProfile::WalExclusiveV1;
    // The 0 of a blank record ends here too, so callers have to handle an empty result.
    default: return std::nullopt;
  }
}

}  // namespace quillmere
