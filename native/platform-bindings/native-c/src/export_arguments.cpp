#include "export_arguments.hpp"

#include "utf8.hpp"

namespace quillmere {

QuillmereRuntimeError validation(std::string_view field, std::string_view message) {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               fmt::format("{}: {}", field, message));
}

QuillmereRuntimeError contract(std::string_view message) {
  return QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message));
}

}  // namespace quillmere
