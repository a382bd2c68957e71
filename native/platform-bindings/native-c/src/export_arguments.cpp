#include "export_arguments.hpp"

#include "utf8.hpp"

namespace quillmere {

Result<std::string> read_utf8(const void* data, std::uint64_t length, std::string_view what) {
  if (length == 0) return std::string();
  if (data == nullptr) {
    return fail(ErrorKind::ContractViolation, "{} data is null for a nonempty slice", what);
  }
  const std::string_view text(static_cast<const char*>(data), length);
  if (!is_valid_utf8(text)) return fail(ErrorKind::ContractViolation, "{} is not UTF-8", what);
  return std::string(text);
}

QuillmereRuntimeError validation(std::string_view field, std::string_view message) {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               fmt::format("{}: {}", field, message));
}

QuillmereRuntimeError contract(std::string_view message) {
  return QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message));
}

}  // namespace quillmere
