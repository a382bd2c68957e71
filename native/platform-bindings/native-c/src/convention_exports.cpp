// The exports every host needs before any other call: the interface version, the error
// record's size and defaults, and the release of library-owned buffers.
#include "export_frame.hpp"
#include "library_buffers.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"

using quillmere::ErrorV1;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_abi_version_v1(void) {
  return quillmere::kRuntimeAbiVersion;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_error_size_v1(void) {
  return quillmere::kErrorRecordSize;
}

QUILLMERE_RUNTIME_API void quillmere_runtime_error_init_v1(ErrorV1* error) {
  quillmere::write_empty_error(error);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_buffer_release_v1(uint64_t buffer,
                                                                   ErrorV1* error) {
  return quillmere::run_export(error, [&] { return quillmere::release_buffer(buffer); });
}

}  // extern "C"
