/*
 * A host written in C99 that fills the three callback tables over its own memory: a bucket of
 * objects with head and floor cells, a local store of named records with idempotent groups, and a
 * concurrency policy answering a stored limit. A test may script the next callback's answer
 * (status, error record, emitted values, flags), and reads back what the host saw.
 *
 * One thread at a time. Allocation failures abort: this is a test fixture.
 */
#ifndef QUILLMERE_TEST_HOST_H
#define QUILLMERE_TEST_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "quillmere_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TestHostBytes {
  const uint8_t* data;
  uint64_t len;
} TestHostBytes;

/* The next callback's answer instead of the host's own; disarmed when used. */
typedef struct TestHostScript {
  int armed;
  uint32_t status;
  const char* message; /* copied into the error record with message_len */
  uint64_t message_len;
  int null_message; /* message_data null, message_len kept */
  uint32_t primary_code;
  uint32_t extended_code;
  uint32_t error_size;    /* written into the record when nonzero */
  uint32_t error_version; /* likewise */
  const TestHostBytes* emits; /* emitted in order (the head's for cell_pair_get) */
  size_t emit_count;
  const TestHostBytes* floor_emits; /* cell_pair_get's floor */
  size_t floor_emit_count;
  int store_flag; /* exists, swapped or applied takes `flag` */
  uint32_t flag;
  int store_limit; /* a policy callback stores `limit` */
  uint64_t limit;
} TestHostScript;

typedef struct TestHostEntry {
  uint8_t* key;
  size_t key_len;
  uint8_t* value;
  size_t value_len;
} TestHostEntry;

/* Sorted by key bytes. */
typedef struct TestHostMap {
  TestHostEntry* entries;
  size_t count;
  size_t capacity;
} TestHostMap;

enum { TEST_HOST_MAX_OPERATIONS = 8, TEST_HOST_MAX_EMITS = 8 };

typedef struct TestHost {
  TestHostMap objects;
  TestHostMap records;
  TestHostMap groups; /* group id to the bytes of its operations */
  int has_head, has_floor;
  uint8_t* head;
  size_t head_len;
  uint8_t* floor;
  size_t floor_len;
  uint64_t policy_limit;

  TestHostScript script;
  /* The library's callback depth, asked inside every callback when set. */
  uint32_t (*depth_probe)(void);
  uint32_t depth_seen;
  /* The emit function and context of the last callback handed one, kept as a careless host might
   * keep them past the callback. */
  QuillmereRuntimeEmitV1 kept_emit;
  void* kept_context;
  /* What each emission of the last scripted callback answered. */
  uint32_t emit_answers[TEST_HOST_MAX_EMITS];
  size_t emit_answer_count;

  unsigned calls, close_calls, destroy_calls;
  /* The last commit as the host received it. */
  uint64_t last_operation_count;
  uint32_t last_kinds[TEST_HOST_MAX_OPERATIONS];
  uint32_t last_reserved[TEST_HOST_MAX_OPERATIONS];
  int last_value_null[TEST_HOST_MAX_OPERATIONS];
  uint64_t last_value_len[TEST_HOST_MAX_OPERATIONS];
  uint32_t last_has_expected;
  uint64_t last_expected_len;
  QuillmereRuntimeTransferObservationV1 last_observation;
  uint64_t bucket_counters[16];
  uint64_t local_counters[12];
} TestHost;

void test_host_init(TestHost* host);
void test_host_free(TestHost* host);
void test_host_bucket_table(TestHost* host, QuillmereRuntimeBucketAdapterV1* table);
void test_host_local_table(TestHost* host, QuillmereRuntimeLocalAdapterV1* table);
void test_host_policy_table(TestHost* host, QuillmereRuntimeConcurrencyPolicyV1* table);

#ifdef __cplusplus
}
#endif

#endif
