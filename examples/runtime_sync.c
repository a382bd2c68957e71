/*
 * Two sessions of libquillmere synchronising through one directory bucket, in plain C99. Session A
 * creates a table and publishes it; session B catches up with a resync. Both then write: A
 * publishes first, so B's execution reports a conflict, which B resolves by preparing and applying
 * a rebase (its own transaction is replayed on top of A's), then publishes. The branch status
 * shows where B stands along the way. Every token, buffer and handle is released, and the
 * temporary directory removed.
 *
 * Build against an installed library with either
 *   cc runtime_sync.c $(pkg-config --cflags --libs quillmere) -o runtime_sync
 * or, in CMake, find_package(quillmere) and target_link_libraries(... quillmere::quillmere).
 * Exits 0 when everything it checked held.
 */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <quillmere/runtime.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int failures = 0;

/* Reports a failed call with its message, and frees the message either way. */
static int check(uint32_t status, QuillmereRuntimeErrorV1* error, const char* what) {
  if (status != 0) {
    fprintf(stderr, "%s failed: status %u: %.*s\n", what, (unsigned)status, (int)error->message_len,
            error->message_data ? (const char*)error->message_data : "");
    ++failures;
  }
  (void)quillmere_runtime_buffer_release_v1(error->message_buffer, NULL);
  quillmere_runtime_error_init_v1(error);
  return status == 0;
}

static void expect(int holds, const char* what) {
  if (!holds) {
    fprintf(stderr, "unexpected: %s\n", what);
    ++failures;
  }
}

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static const uint8_t* text(const char* value) { return (const uint8_t*)value; }

static void run_sql(uint64_t session, const char* sql) {
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeBufferV1 rows;
  quillmere_runtime_error_init_v1(&error);
  if (check(quillmere_runtime_session_execute_v1(session, text(sql), strlen(sql), NULL, 0, &rows,
                                                 &error),
            &error, sql)) {
    (void)quillmere_runtime_buffer_release_v1(rows.token, NULL);
  }
}

static void print_digest(const char* label, const uint8_t digest[32]) {
  int i;
  printf("%s ", label);
  for (i = 0; i < 6; ++i) printf("%02x", digest[i]);
  printf("...\n");
}

/* Prepares everything pending and executes it; the outcome record (kind 0 when nothing was
 * pending). *prepared receives the prepared-sync token, which the caller releases. */
static QuillmereRuntimeSyncOutcomeV1 execute_pending(uint64_t session, uint64_t exchange,
                                                     uint64_t* prepared) {
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeSyncOutcomeV1 outcome;
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_sync_outcome_init_v1(&outcome);
  outcome.kind = 0;
  *prepared = 0;
  if (!check(quillmere_runtime_session_prepare_sync_v1(session, UINT64_MAX, prepared, &error),
             &error, "prepare sync") ||
      *prepared == 0) {
    return outcome;
  }
  check(quillmere_runtime_exchange_execute_v1(exchange, *prepared, &outcome, sizeof outcome,
                                              &error),
        &error, "execute");
  return outcome;
}

/* Publishes what the session has pending and applies the publication. */
static void publish(uint64_t session, uint64_t exchange, const char* who) {
  QuillmereRuntimeErrorV1 error;
  uint64_t prepared;
  uint32_t applied = 0;
  QuillmereRuntimeSyncOutcomeV1 outcome = execute_pending(session, exchange, &prepared);
  quillmere_runtime_error_init_v1(&error);
  expect(outcome.kind == 1, "a publication");
  if (outcome.kind == 1) {
    check(quillmere_runtime_session_apply_sync_v1(session, outcome.outcome, &applied, &error),
          &error, "apply sync");
    printf("%s published %llu commit(s)\n", who, (unsigned long long)outcome.published_count);
    print_digest("  revision", outcome.published_head);
  }
  check(quillmere_runtime_outcome_release_v1(outcome.outcome, &error), &error, "release outcome");
  check(quillmere_runtime_prepared_release_v1(prepared, &error), &error, "release prepared");
}

/* Applies a prepared rebase, prints its counts and releases it with its detail buffer. */
static void apply_rebase(uint64_t session, uint64_t rebase, const char* who) {
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeRebaseResultV1 result;
  quillmere_runtime_error_init_v1(&error);
  if (check(quillmere_runtime_session_apply_rebase_v1(session, rebase, &result, sizeof result,
                                                      &error),
            &error, "apply rebase")) {
    printf("%s rebased: %llu replayed, %llu quarantined, detail \"%.4s\"\n", who,
           (unsigned long long)result.replayed_count, (unsigned long long)result.quarantined,
           (const char*)result.details.data);
    check(quillmere_runtime_buffer_release_v1(result.details.token, &error), &error,
          "release rebase detail");
  }
  check(quillmere_runtime_rebase_release_v1(rebase, &error), &error, "release rebase");
}

static QuillmereRuntimeBranchStatusV1 branch_status(uint64_t session) {
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeBranchStatusV1 status;
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_branch_status_init_v1(&status);
  check(quillmere_runtime_session_branch_status_v1(session, &status, sizeof status, &error),
        &error, "branch status");
  return status;
}

static uint64_t open_session(const char* root, const char* client) {
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeOpenOptionsV1 options;
  uint64_t session = 0;
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_open_options_init_v1(&options);
  options.root = text(root);
  options.root_len = strlen(root);
  options.client_id = text(client);
  options.client_id_len = strlen(client);
  check(quillmere_runtime_session_open_v1(&options, &session, &error), &error, "open session");
  return session;
}

static void end_session(uint64_t session) {
  QuillmereRuntimeErrorV1 error;
  quillmere_runtime_error_init_v1(&error);
  check(quillmere_runtime_session_close_v1(session, &error), &error, "close session");
  check(quillmere_runtime_session_release_v1(session, &error), &error, "release session");
}

int main(void) {
  char base[] = "/tmp/quillmere-sync-example-XXXXXX";
  char bucket[64], root_a[64], root_b[64];
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeExchangeOptionsV1 exchange_options;
  QuillmereRuntimeSyncOutcomeV1 conflict;
  QuillmereRuntimeBranchStatusV1 status;
  uint64_t exchange = 0, a = 0, b = 0, prepared = 0, rebase = 0;

  if (mkdtemp(base) == NULL) return 1;
  sprintf(bucket, "%s/bucket", base);
  sprintf(root_a, "%s/a", base);
  sprintf(root_b, "%s/b", base);
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_exchange_options_init_v1(&exchange_options);
  if (!check(quillmere_runtime_exchange_open_filesystem_v1(&exchange_options, text(bucket),
                                                           strlen(bucket), &exchange, &error),
             &error, "open exchange")) {
    (void)nftw(base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }
  a = open_session(root_a, "host-a");
  b = open_session(root_b, "host-b");
  if (a == 0 || b == 0) goto end;

  /* A publishes the table; B catches up with a resync. */
  run_sql(a, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  run_sql(a, "INSERT INTO notes(id, body) VALUES (1, 'from A')");
  publish(a, exchange, "A");
  if (check(quillmere_runtime_session_prepare_resync_v1(b, exchange, &rebase, &error), &error,
            "prepare resync")) {
    apply_rebase(b, rebase, "B");
  }

  /* Both write; A publishes first, so B's execution meets a conflict. */
  run_sql(a, "INSERT INTO notes(id, body) VALUES (2, 'A again')");
  run_sql(b, "INSERT INTO notes(id, body) VALUES (3, 'from B')");
  publish(a, exchange, "A");
  conflict = execute_pending(b, exchange, &prepared);
  expect(conflict.kind == 2, "a conflict");
  if (conflict.kind == 2) {
    printf("B's execution: conflict, \"%.*s\"\n", (int)conflict.reason.len,
           (const char*)conflict.reason.data);
    print_digest("  remote head", conflict.remote_head);
    check(quillmere_runtime_buffer_release_v1(conflict.reason.token, &error), &error,
          "release reason");
    if (check(quillmere_runtime_session_prepare_rebase_v1(b, exchange, prepared,
                                                          conflict.outcome, &rebase, &error),
              &error, "prepare rebase")) {
      status = branch_status(b);
      printf("B's branch: rebase phase %u, %llu pending commit(s)\n", (unsigned)status.rebase_phase,
             (unsigned long long)status.pending_local_commits);
      expect(status.rebase_phase == 1, "a staged rebase");
      apply_rebase(b, rebase, "B");
    }
  }
  check(quillmere_runtime_outcome_release_v1(conflict.outcome, &error), &error, "release outcome");
  check(quillmere_runtime_prepared_release_v1(prepared, &error), &error, "release prepared");

  /* B's transaction, replayed on A's, now publishes. */
  publish(b, exchange, "B");
  status = branch_status(b);
  printf("B's branch: %llu pending, %llu quarantined, base present %u\n",
         (unsigned long long)status.pending_local_commits,
         (unsigned long long)status.quarantine_records, (unsigned)status.base_present);
  expect(status.pending_local_commits == 0 && status.base_present == 1, "B is published");

end:
  if (a != 0) end_session(a);
  if (b != 0) end_session(b);
  check(quillmere_runtime_exchange_close_v1(exchange, &error), &error, "close exchange");
  check(quillmere_runtime_exchange_release_v1(exchange, &error), &error, "release exchange");
  (void)nftw(base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return failures == 0 ? 0 : 1;
}
