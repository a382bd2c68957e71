/*
 * Two clients of libquillmere synchronising through one directory bucket, in plain C99 on the
 * application interface. Both open; client A creates a table, inserts a row and publishes it;
 * client B pulls it and reads A's row. Both then insert: A publishes first, so B's sync reports a
 * conflict, which B resolves (its own transaction is replayed on top of A's) and then publishes;
 * A pulls it, and both read the same rows. Both databases sync only when asked (the manual
 * policy), so every step prints the same result on every run. Every handle, record and buffer is
 * released, and the temporary directory removed.
 *
 * Build against an installed library with either
 *   cc application_sync.c $(pkg-config --cflags --libs quillmere) -o application_sync
 * or, in CMake, find_package(quillmere) and target_link_libraries(... quillmere::quillmere).
 * Exits 0 when everything it checked held.
 */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <quillmere/quillmere.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int failures = 0;

/* Reports a failed call with its code, message and remedy, and releases the error record. */
static int check(uint32_t status, QuillmereErrorV1* error, const char* what) {
  if (status != 0) {
    fprintf(stderr, "%s failed: %.*s: %.*s (%.*s)\n", what, (int)error->code.len,
            error->code.data ? (const char*)error->code.data : "", (int)error->message.len,
            error->message.data ? (const char*)error->message.data : "", (int)error->remedy.len,
            error->remedy.data ? (const char*)error->remedy.data : "");
    ++failures;
  }
  (void)quillmere_error_release_v1(error);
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

static const char* kind_name(uint32_t kind) {
  switch (kind) {
    case QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1: return "up to date";
    case QUILLMERE_SYNC_RESULT_PUBLISHED_V1: return "published";
    case QUILLMERE_SYNC_RESULT_PULLED_V1: return "pulled";
    case QUILLMERE_SYNC_RESULT_CONFLICT_V1: return "conflict";
    case QUILLMERE_SYNC_RESULT_FAILED_V1: return "failed";
    default: return "nothing";
  }
}

/* The number of items of a string list (handle 0 is the empty list). */
static uint64_t list_count(uint64_t list) {
  QuillmereErrorV1 error;
  uint64_t count = 0;
  quillmere_error_init_v1(&error);
  if (list != 0) check(quillmere_string_list_count_v1(list, &count, &error), &error, "count list");
  return count;
}

static uint64_t open_client(const char* root, uint64_t remote) {
  QuillmereOpenOptionsV1 options;
  QuillmereErrorV1 error;
  uint64_t database = 0;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1; /* sync only when asked */
  quillmere_error_init_v1(&error);
  check(quillmere_open_v1(text(root), strlen(root), remote, &options, &database, &error),
        &error, "open");
  return database;
}

static void run_sql(uint64_t database, const char* sql) {
  QuillmereErrorV1 error;
  QuillmereExecuteResultV1 result;
  quillmere_error_init_v1(&error);
  check(quillmere_database_execute_v1(database, text(sql), strlen(sql), NULL, &result,
                                      sizeof(result), &error),
        &error, sql);
}

/* Syncs, prints the result and answers its kind. */
static uint32_t sync_client(uint64_t database, const char* name) {
  QuillmereErrorV1 error;
  QuillmereSyncResultV1 result;
  uint32_t kind;
  quillmere_error_init_v1(&error);
  if (!check(quillmere_database_sync_v1(database, &result, sizeof(result), &error), &error,
             "sync")) {
    return 0;
  }
  kind = result.kind;
  printf("%s syncs: %s", name, kind_name(kind));
  if (kind == QUILLMERE_SYNC_RESULT_PULLED_V1) {
    printf(" (%llu replayed, %llu quarantined)",
           (unsigned long long)list_count(result.replayed_transactions),
           (unsigned long long)list_count(result.quarantined_transactions));
  } else if (kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1) {
    printf(", \"%.*s\"", (int)result.conflict_message.len,
           result.conflict_message.data ? (const char*)result.conflict_message.data : "");
  }
  printf("\n");
  expect(quillmere_sync_result_release_v1(&result) == 0, "the sync result releases");
  return kind;
}

/* The rows of notes as "id body; id body; ...", into out. */
static void read_notes(uint64_t database, const char* name, char* out, size_t out_size) {
  static const char sql[] = "SELECT id, body FROM notes ORDER BY id";
  QuillmereErrorV1 error;
  uint64_t rows = 0, count = 0, row;
  size_t used = 0;
  out[0] = '\0';
  quillmere_error_init_v1(&error);
  if (!check(quillmere_database_query_v1(database, text(sql), strlen(sql), NULL, &rows, &error),
             &error, "query")) {
    return;
  }
  check(quillmere_rows_row_count_v1(rows, &count, &error), &error, "row count");
  for (row = 0; row < count; ++row) {
    QuillmereValueV1 id, body;
    quillmere_value_init_v1(&id);
    quillmere_value_init_v1(&body);
    check(quillmere_rows_value_v1(rows, row, 0, &id, sizeof(id), &error), &error, "id");
    check(quillmere_rows_value_v1(rows, row, 1, &body, sizeof(body), &error), &error, "body");
    used += (size_t)snprintf(out + used, used < out_size ? out_size - used : 0, "%s%lld %.*s",
                             row == 0 ? "" : "; ", (long long)id.integer_value,
                             (int)body.data_len, body.data ? (const char*)body.data : "");
  }
  check(quillmere_rows_release_v1(rows, &error), &error, "release rows");
  printf("%s reads: %s\n", name, out);
}

static void end_client(uint64_t database) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  check(quillmere_database_close_v1(database, &error), &error, "close");
  check(quillmere_database_release_v1(database, &error), &error, "release");
}

int main(void) {
  char base[] = "/tmp/quillmere-application-sync-XXXXXX";
  char bucket[64], root_a[64], root_b[64];
  char notes_a[256], notes_b[256];
  QuillmereErrorV1 error;
  QuillmereConflictResolutionV1 resolution;
  uint64_t remote = 0, a = 0, b = 0;

  if (mkdtemp(base) == NULL) return 1;
  sprintf(bucket, "%s/bucket", base);
  sprintf(root_a, "%s/a", base);
  sprintf(root_b, "%s/b", base);
  quillmere_error_init_v1(&error);
  if (!check(quillmere_remote_from_directory_v1(text(bucket), strlen(bucket), NULL, &remote,
                                                &error),
             &error, "open remote")) {
    (void)nftw(base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }

  /* Both open before anything is published: a database opened on a remote that already has a
   * head starts from that head, and B is to pull A's row instead. */
  a = open_client(root_a, remote);
  b = open_client(root_b, remote);
  if (a == 0 || b == 0) goto end;

  /* A publishes a table with one row. */
  run_sql(a, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  run_sql(a, "INSERT INTO notes(id, body) VALUES (1, 'from A')");
  expect(sync_client(a, "A") == QUILLMERE_SYNC_RESULT_PUBLISHED_V1, "A publishes");

  /* B pulls it and reads A's row. */
  expect(sync_client(b, "B") == QUILLMERE_SYNC_RESULT_PULLED_V1, "B pulls");
  read_notes(b, "B", notes_b, sizeof(notes_b));
  expect(strcmp(notes_b, "1 from A") == 0, "B reads A's row");

  /* Both write; A publishes first, so B's sync meets a conflict. */
  run_sql(a, "INSERT INTO notes(id, body) VALUES (2, 'A again')");
  run_sql(b, "INSERT INTO notes(id, body) VALUES (3, 'from B')");
  expect(sync_client(a, "A") == QUILLMERE_SYNC_RESULT_PUBLISHED_V1, "A publishes again");
  expect(sync_client(b, "B") == QUILLMERE_SYNC_RESULT_CONFLICT_V1, "B meets a conflict");

  /* B moves onto A's state and replays its own transaction, then publishes it. */
  if (check(quillmere_database_resolve_conflict_v1(b, &resolution, sizeof(resolution), &error),
            &error, "resolve conflict")) {
    printf("B resolves: %llu replayed, %llu quarantined, %llu matched, %llu remaining\n",
           (unsigned long long)list_count(resolution.replayed_transactions),
           (unsigned long long)list_count(resolution.quarantined_transactions),
           (unsigned long long)list_count(resolution.matched_transactions),
           (unsigned long long)list_count(resolution.remaining_transactions));
    expect(list_count(resolution.replayed_transactions) == 1, "B's transaction is replayed");
    expect(quillmere_conflict_resolution_release_v1(&resolution) == 0,
           "the resolution releases");
  }
  expect(sync_client(b, "B") == QUILLMERE_SYNC_RESULT_PUBLISHED_V1, "B publishes");
  expect(sync_client(a, "A") == QUILLMERE_SYNC_RESULT_PULLED_V1, "A pulls");

  read_notes(a, "A", notes_a, sizeof(notes_a));
  read_notes(b, "B", notes_b, sizeof(notes_b));
  expect(strcmp(notes_a, "1 from A; 2 A again; 3 from B") == 0, "A holds every row");
  expect(strcmp(notes_a, notes_b) == 0, "A and B read the same rows");

end:
  if (a != 0) end_client(a);
  if (b != 0) end_client(b);
  check(quillmere_remote_close_v1(remote, &error), &error, "close remote");
  check(quillmere_remote_release_v1(remote, &error), &error, "release remote");
  (void)nftw(base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures == 0) printf("A and B agree\n");
  return failures == 0 ? 0 : 1;
}
