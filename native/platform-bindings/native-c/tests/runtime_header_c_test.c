/* A host written in C99 that loads libquillmere: the public header compiles as C, the record
 * layout is what the host reads, and the exports answer through the shared library. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quillmere_runtime.h"

/* Counts failed checks so that one run reports them all; main turns a non-zero count into exit
   status 1. */
static int failures = 0;

static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

/* Compares field by field, so a failure status or a leftover message pointer makes the record
   count as not empty. */
static int is_empty_record(const QuillmereRuntimeErrorV1* error) {
  return error->size == 48 && error->version == 1 && error->status == 0 &&
         error->primary_code == 0 && error->extended_code == 0 && error->reserved == 0 &&
         error->message_buffer == 0 && error->message_data == NULL && error->message_len == 0;
}

int main(void) {
  QuillmereRuntimeErrorV1 error;
  static const char unknown[] = "buffer token is invalid or released";

  check(sizeof(QuillmereRuntimeErrorV1) == 48, "the record is 48 bytes");
  check(offsetof(QuillmereRuntimeErrorV1, message_buffer) == 24, "message_buffer at 24");
  check(offsetof(QuillmereRuntimeErrorV1, message_data) == 32, "message_data at 32");
  check(offsetof(QuillmereRuntimeErrorV1, message_len) == 40, "message_len at 40");

  check(quillmere_runtime_abi_version_v1() == 1, "abi version is 1");
  check(quillmere_runtime_error_size_v1() == sizeof(QuillmereRuntimeErrorV1), "error size");

  /* The fill leaves non-zero bytes in each field, so the check below passes only if init really
     writes them. */
  memset(&error, 0xA5, sizeof error);
  quillmere_runtime_error_init_v1(&error);
  check(is_empty_record(&error), "init writes an empty record");
  /* A null record must be tolerated; returning from the call is the whole test. */
  quillmere_runtime_error_init_v1(NULL);

  memset(&error, 0xA5, sizeof error);
  /* Token 0 stands for no buffer, so releasing it succeeds and still resets the error record. */
  check(quillmere_runtime_buffer_release_v1(0, &error) == 0, "release of token 0 succeeds");
  check(is_empty_record(&error), "a successful call leaves an empty record");

  check(quillmere_runtime_buffer_release_v1(UINT64_MAX - 7, &error) == 18,
        "release of an unknown token is a contract violation");
  check(error.status == 18 && error.message_buffer != 0, "the failure is recorded");
  /* sizeof counts the terminating zero, so the 36-byte array gives an expected length of 35. The
     length is compared first, which keeps memcmp within a message of the right size. */
  check(error.message_len == sizeof unknown - 1 &&
            memcmp(error.message_data, unknown, sizeof unknown - 1) == 0,
        "the failure's message");
  /* The failure message is itself a library buffer that the host must release, here without asking
     for error details. */
  check(quillmere_runtime_buffer_release_v1(error.message_buffer, NULL) == 0,
        "the message buffer is released with a null error record");

  return failures == 0 ? 0 : 1;
}
