// The exports that belong to no object: the error record, buffer release, versions and the
// storage-callback query. None of them is refused inside a callback or the sync hook: a host
// must be able to release what it was handed anywhere.
#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/records.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;

extern "C" {

QUILLMERE_API void quillmere_error_init_v1(QuillmereErrorV1* error) {
  abi::write_empty_error(error);
}

QUILLMERE_API uint32_t quillmere_error_size_v1(void) { return abi::kSize<QuillmereErrorV1>; }

QUILLMERE_API uint32_t quillmere_error_release_v1(QuillmereErrorV1* error) {
  if (error == nullptr) return 0;
  if (error->size != abi::kSize<QuillmereErrorV1> || error->version != abi::kErrorVersion) return 1;
  return abi::release_error_buffers(*error) ? 0 : 1;
}

QUILLMERE_API uint32_t quillmere_buffer_release_v1(QuillmereBufferV1* buffer) {
  if (buffer == nullptr) return 0;
  return abi::release_triple(*buffer) ? 0 : 1;
}

QUILLMERE_API uint32_t quillmere_application_abi_version_v1(void) {
  return abi::kApplicationAbiVersion;
}

QUILLMERE_API uint32_t quillmere_c_sdk_version_v1(void) { return abi::kApplicationAbiVersion; }

QUILLMERE_API uint32_t quillmere_internal_storage_callback_active_v1(void) {
  return abi::inside_storage_callback() ? 1 : 0;
}

}  // extern "C"
