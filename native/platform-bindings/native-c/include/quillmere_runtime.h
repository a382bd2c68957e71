/*
 * The runtime C interface of libquillmere.
 *
 * Conventions shared by every call:
 * - Every call may be made from any thread; each runs on the caller's thread and blocks until
 *   its work is done.
 * - A call that can fail returns a status: 0 for success, otherwise the status of the failure's
 *   kind (1 internal failure, 18 contract violation, 20 SQLite failure, ...). Its last argument
 *   is an optional QuillmereRuntimeErrorV1 that the call first resets to an empty record and, on
 *   failure, fills with the same status, SQLite's result codes where the failure carries them,
 *   and the message.
 * - Handles and tokens are nonzero 64-bit values from one process-wide sequence; 0 means none.
 * - Variable-length results are library-owned buffers handed out as (token, data, length). The
 *   bytes stay valid and unchanged until the caller releases the token, exactly once, with
 *   quillmere_runtime_buffer_release_v1. An error record's message is such a buffer.
 * - Records begin with their size and version words; query the size with the record's _size_v1
 *   call and write the defaults with its _init_v1 call instead of hard-coding either.
 *
 * Plain C99; the same declarations compile as C++. Every function this library exports is
 * declared in a header of this folder on a line that begins with QUILLMERE_RUNTIME_API and
 * names the function; the linker's export list is built from those lines.
 */
#ifndef QUILLMERE_RUNTIME_H
#define QUILLMERE_RUNTIME_H

#include <stdint.h>

#if defined(__GNUC__)
#define QUILLMERE_RUNTIME_API __attribute__((visibility("default")))
#else
#define QUILLMERE_RUNTIME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The error record, 48 bytes, little-endian:
 *   offset  0  u32      size             48
 *   offset  4  u32      version          1
 *   offset  8  u32      status           the call's status, 0 in an empty record
 *   offset 12  u32      primary_code     SQLite primary result code, else 0
 *   offset 16  u32      extended_code    SQLite extended result code, else 0
 *   offset 20  u32      reserved         0
 *   offset 24  u64      message_buffer   buffer token of the message, 0 when there is none
 *   offset 32  pointer  message_data     UTF-8, not NUL-terminated; null when there is none
 *   offset 40  u64      message_len      message length in bytes
 * The library writes the whole record and never reads it.
 */
typedef struct QuillmereRuntimeErrorV1 {
  uint32_t size;
  uint32_t version;
  uint32_t status;
  uint32_t primary_code;
  uint32_t extended_code;
  uint32_t reserved;
  uint64_t message_buffer;
  const uint8_t* message_data;
  uint64_t message_len;
} QuillmereRuntimeErrorV1;

/* The version of this interface and of every record in it: 1. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_abi_version_v1(void);

/* The size of QuillmereRuntimeErrorV1: 48. */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_error_size_v1(void);

/* Writes an empty error record (size 48, version 1, zeros); a null pointer is ignored. */
QUILLMERE_RUNTIME_API void quillmere_runtime_error_init_v1(QuillmereRuntimeErrorV1* error);

/*
 * Frees one library-owned buffer. Token 0 succeeds and does nothing; a token already released,
 * or never handed out, fails with status 18 and changes nothing.
 */
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_buffer_release_v1(uint64_t buffer,
                                                                   QuillmereRuntimeErrorV1* error);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_RUNTIME_H */
