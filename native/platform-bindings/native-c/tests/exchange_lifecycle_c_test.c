/* A host written in C99 that opens an exchange over a directory bucket through libquillmere,
 * reads its status, counters and current revision, collects, and ends it in the documented
 * order: close (twice), release; a released handle is unknown. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillmere_runtime.h"

/* A failed check adds to this count and the run goes on, so later checks still execute; main turns
   a nonzero count into exit status 1. */
static int failures = 0;

/* The call under test is made in the argument list, so the record is already filled when this body
   runs. After the comparison the message buffer is released and the record reset, which lets main
   reuse one record for the whole sequence without leaking a message or printing an old one. */
static void expect_status(uint32_t status, uint32_t wanted, QuillmereRuntimeErrorV1* error,
                          const char* what) {
  if (status != wanted) {
    /* The message comes with a length, so the precision in %.*s bounds the read; a null pointer
       prints as an empty string. */
    fprintf(stderr, "failed: %s: status %u, wanted %u: %.*s\n", what, (unsigned)status,
            (unsigned)wanted, (int)error->message_len,
            error->message_data ? (const char*)error->message_data : "");
    ++failures;
  }
  (void)quillmere_runtime_buffer_release_v1(error->message_buffer, NULL);
  quillmere_runtime_error_init_v1(error);
}

static void expect_true(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

/* nftw stops at the first nonzero return, so a failed remove ends the walk. FTW_DEPTH hands over a
   directory's contents before the directory itself, which remove needs because it deletes only
   empty directories. */
static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  return remove(path);
}

int main(void) {
  /* mkdtemp writes the chosen name over the X characters, so this must be a writable array, not a
     pointer to a literal. */
  char root[] = "/tmp/quillmere-c-exchange-XXXXXX";
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeExchangeOptionsV1 options;
  QuillmereRuntimeExchangeStatusV1 status;
  QuillmereRuntimeBucketCounterSnapshotV1 counters;
  QuillmereRuntimeCollectionReportV1 report;
  uint8_t revision[32];
  /* Neither 0 nor 1, so the later check for 0 proves that the call wrote the flag. */
  uint32_t present = 7;
  uint64_t exchange = 0;
  size_t i;

  if (mkdtemp(root) == NULL) return 1;
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_exchange_options_init_v1(&options);
  expect_true(quillmere_runtime_exchange_options_size_v1() == sizeof options, "options size");

  expect_status(quillmere_runtime_exchange_open_filesystem_v1(
                    &options, (const uint8_t*)root, strlen(root), &exchange, &error),
                0, &error, "open");
  expect_true(exchange != 0, "a handle");
  expect_status(quillmere_runtime_exchange_status_v1(exchange, &status, sizeof status, &error), 0,
                &error, "status");
  expect_true(status.size == 136 && status.history_known == 0 && status.has_last_collection == 0,
              "a fresh status");
  expect_status(quillmere_runtime_exchange_current_revision_v1(exchange, revision, &present,
                                                               &error),
                0, &error, "current revision");
  expect_true(present == 0, "no head");
  /* The array starts uninitialized, so the zeros must come from the call even though there is no
     head. */
  for (i = 0; i < sizeof revision; ++i) expect_true(revision[i] == 0, "a zero revision");
  expect_status(quillmere_runtime_exchange_bucket_counters_v1(exchange, &counters,
                                                              sizeof counters, &error),
                0, &error, "counters");
  expect_true(counters.size == 136 && counters.counters[1] == 0, "nothing written");
  expect_status(quillmere_runtime_exchange_collect_v1(exchange, 1, 0, &report, sizeof report,
                                                      &error),
                0, &error, "collect");
  expect_true(report.available == 1 && report.deferred == 0 && report.epoch == 0,
              "an empty bucket's collection");

  /* An open exchange refuses release with 18, and the refusal leaves the handle usable: the close
     that follows still returns 0. */
  expect_status(quillmere_runtime_exchange_release_v1(exchange, &error), 18, &error,
                "release before close");
  expect_status(quillmere_runtime_exchange_close_v1(exchange, &error), 0, &error, "close");
  expect_status(quillmere_runtime_exchange_close_v1(exchange, &error), 0, &error, "close again");
  /* After close, a status read gets 18, yet the handle stays known until the release below
     succeeds. */
  expect_status(quillmere_runtime_exchange_status_v1(exchange, &status, sizeof status, &error),
                18, &error, "status when closed");
  expect_status(quillmere_runtime_exchange_release_v1(exchange, &error), 0, &error, "release");
  expect_status(quillmere_runtime_exchange_release_v1(exchange, &error), 18, &error,
                "release again");

  (void)nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return failures == 0 ? 0 : 1;
}
