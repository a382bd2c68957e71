/* A host written in C99 that opens a session through libquillmere, connects twice, counts, and
 * ends everything in the documented order: close the connections, close the session, release the
 * connections, release the session. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillmere_runtime.h"

/* Failures are counted instead of ending the program, so the later steps and the removal of the
   directory still run; main turns the count into the exit status. */
static int failures = 0;

/* Checks one call and readies `error` for the next. The message is printed by its length, so it
   needs no terminating NUL. Its buffer is released on success too, and the new init keeps the next
   round from releasing the same buffer again. */
static void expect_ok(uint32_t status, QuillmereRuntimeErrorV1* error, const char* what) {
  if (status != 0) {
    fprintf(stderr, "failed: %s: status %u: %.*s\n", what, (unsigned)status,
            (int)error->message_len, error->message_data ? (const char*)error->message_data : "");
    ++failures;
  }
  (void)quillmere_runtime_buffer_release_v1(error->message_buffer, NULL);
  quillmere_runtime_error_init_v1(error);
}

/* A nonzero return would stop the walk. main passes FTW_DEPTH, so a directory comes after its
   contents and is empty when remove reaches it. */
static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(void) {
  /* A writable array, because mkdtemp replaces the X characters in place. */
  char root[] = "/tmp/quillmere-c-host-XXXXXX";
  static const char client[] = "c-host";
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeOpenOptionsV1 options;
  QuillmereRuntimeAttachmentOptionsV1 attachment;
  QuillmereRuntimeSessionStatusV1 status;
  uint64_t session = 0, first = 0, second = 0, count = 0;

  if (mkdtemp(root) == NULL) return 1;
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_open_options_init_v1(&options);
  options.root = (const uint8_t*)root;
  /* Lengths are passed beside the pointers and leave out the terminating NUL. */
  options.root_len = strlen(root);
  options.client_id = (const uint8_t*)client;
  options.client_id_len = strlen(client);
  quillmere_runtime_attachment_options_init_v1(&attachment);

  expect_ok(quillmere_runtime_session_open_v1(&options, &session, &error), &error, "open");
  expect_ok(quillmere_runtime_session_connect_v1(session, &attachment, NULL, &first, &error),
            &error, "first connect");
  expect_ok(quillmere_runtime_session_connect_v1(session, &attachment, NULL, &second, &error),
            &error, "second connect");
  expect_ok(quillmere_runtime_session_connection_count_v1(session, &count, &error), &error,
            "count");
  if (count != 2) {
    fprintf(stderr, "failed: counted %llu connections\n", (unsigned long long)count);
    ++failures;
  }
  expect_ok(quillmere_runtime_connection_close_v1(first, &error), &error, "close first");
  expect_ok(quillmere_runtime_connection_close_v1(second, &error), &error, "close second");
  expect_ok(quillmere_runtime_session_close_v1(session, &error), &error, "close session");
  /* A closed session still answers for its status, as its handle stays valid until the release
     below. */
  expect_ok(quillmere_runtime_session_status_v1(session, &status, sizeof status, &error), &error,
            "status");
  if (status.open != 0 || status.closed != 1) {
    fprintf(stderr, "failed: the closed session reads open %u closed %u\n", (unsigned)status.open,
            (unsigned)status.closed);
    ++failures;
  }
  expect_ok(quillmere_runtime_connection_release_v1(first, &error), &error, "release first");
  expect_ok(quillmere_runtime_connection_release_v1(second, &error), &error, "release second");
  expect_ok(quillmere_runtime_session_release_v1(session, &error), &error, "release session");
  /* The handle died with the first release, so the second must be refused with status 18. NULL
     shows that a caller may go without the error details. */
  if (quillmere_runtime_session_release_v1(session, NULL) != 18) {
    fprintf(stderr, "failed: a released session released again\n");
    ++failures;
  }

  (void)nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return failures == 0 ? 0 : 1;
}
