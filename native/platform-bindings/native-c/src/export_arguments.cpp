/*
 * Builds the contract-violation errors reported to the host and reads a client identity's text
 * from host memory, checking the range and then the length before decoding.
 */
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

Result<std::string> read_client_id_text(const std::uint8_t* data, std::uint64_t length,
                                        std::string_view what) {
  QM_TRY_STATUS(check_host_slice(data, length, what));
  // The bound counts bytes, not characters; a length of exactly kMaxBytes is still read.
  if (length > ClientId::kMaxBytes) {
    const ValidationError refused = ClientId::refusal();
    return fail(validation(refused.field, refused.message));
  }
  return read_utf8(data, length, what);
}

}  // namespace quillmere
