#include "export_frame.hpp"

namespace quillmere {

std::uint32_t report_failure(ErrorV1* record, const QuillmereRuntimeError& error) noexcept {
  write_error(record, error);
  return error_kind_status(error.kind());
}

std::uint32_t report_panic(ErrorV1* record) noexcept {
  const std::uint32_t status = error_kind_status(ErrorKind::InternalFailure);
  try {
    write_error(record, QuillmereRuntimeError(ErrorKind::InternalFailure,
                                              std::string(kRuntimePanicMessage)));
  } catch (...) {
    // Not even the message could be built: the status alone still tells the host.
    write_empty_error(record);
    if (record != nullptr) record->status = status;
  }
  return status;
}

}  // namespace quillmere
