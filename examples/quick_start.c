/* Quick start: a database that syncs through a directory bucket. Usage: quick_start [folder] */
#include <quillmere/quillmere.h>
#include <stdio.h>
#include <string.h>

/* Expands to two arguments, the pointer and the byte length, so one TEXT(...) fills both
   parameters of a call. It evaluates s twice, so pass nothing with side effects. */
#define TEXT(s) (const uint8_t*)(s), strlen(s)

/* Raised by ok for each failed call; main turns it into the exit code. */
static int failures = 0;

/* Reports a failed call; every error record is released before it is used again. */
static int ok(uint32_t status, QuillmereErrorV1* error) {
  if (status != 0) {
    /* The strings come as pointer and length, so the length is given as the precision instead of
       relying on a closing NUL. */
    fprintf(stderr, "%.*s: %.*s\n", (int)error->message.len, (const char*)error->message.data,
            (int)error->remedy.len, (const char*)error->remedy.data);
    ++failures;
  }
  /* Must follow the print, which still reads the record's message and remedy. */
  quillmere_error_release_v1(error);
  return status == 0;
}

int main(int argc, char** argv) {
  /* With the argument "demo" the paths below become "demo/bucket" and "demo/notes". */
  const char* folder = argc > 1 ? argv[1] : "quick-start";
  char bucket[4096], notes[4096];
  QuillmereErrorV1 error;
  QuillmereOpenOptionsV1 options;
  QuillmereBindingV1 body;
  QuillmereBindingsV1 bindings;
  QuillmereExecuteResultV1 executed;
  QuillmereValueV1 value;
  QuillmereSyncResultV1 synced;
  QuillmereConflictResolutionV1 resolved;
  uint64_t remote = 0, database = 0, rows = 0, count = 0, row;

  snprintf(bucket, sizeof bucket, "%s/bucket", folder); /* shared by every device */
  snprintf(notes, sizeof notes, "%s/notes", folder);    /* this device's own directory */
  quillmere_error_init_v1(&error);
  /* The inner call is an argument of ok, so it has finished filling error before ok reads it. */
  if (!ok(quillmere_remote_from_directory_v1(TEXT(bucket), NULL, &remote, &error), &error)) {
    return 1;
  }
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1; /* sync only when asked */
  if (!ok(quillmere_open_v1(TEXT(notes), remote, &options, &database, &error), &error)) return 1;

  /* IF NOT EXISTS lets the program run again on a folder that already holds the table; the insert
     below still adds another row. */
  ok(quillmere_database_execute_v1(database, TEXT("CREATE TABLE IF NOT EXISTS notes(body TEXT)"),
                                   NULL, &executed, sizeof executed, &error), &error);
  quillmere_binding_init_v1(&body); /* positional: the first ? */
  body.value.kind = QUILLMERE_VALUE_TEXT_V1;
  body.value.data = (const uint8_t*)"hello";
  /* Byte length of "hello" without its NUL; it has to change together with the text. */
  body.value.data_len = 5;
  quillmere_bindings_init_v1(&bindings);
  /* Points at the local body, which must stay alive until the execute call below; count matches
     the single ? in the statement. */
  bindings.items = &body;
  bindings.count = 1;
  ok(quillmere_database_execute_v1(database, TEXT("INSERT INTO notes(body) VALUES (?)"), &bindings,
                                   &executed, sizeof executed, &error), &error);

  if (ok(quillmere_database_query_v1(database, TEXT("SELECT body FROM notes"), NULL, &rows,
                                     &error), &error)) {
    ok(quillmere_rows_row_count_v1(rows, &count, &error), &error);
    for (row = 0; row < count; ++row) {
      ok(quillmere_rows_value_v1(rows, row, 0, &value, sizeof value, &error), &error);
      printf("note: %.*s\n", (int)value.data_len, (const char*)value.data);
    }
    ok(quillmere_rows_release_v1(rows, &error), &error); /* the value bytes go with it */
  }

  /* Publish. If another device published first: replay ours on top of it, then publish again. */
  if (ok(quillmere_database_sync_v1(database, &synced, sizeof synced, &error), &error) &&
      synced.kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1 &&
      ok(quillmere_database_resolve_conflict_v1(database, &resolved, sizeof resolved, &error),
         &error)) {
    quillmere_conflict_resolution_release_v1(&resolved);
    /* The conflict result is released first, because the second sync writes a new result into the
       same struct. */
    quillmere_sync_result_release_v1(&synced);
    /* There is one retry only: a second conflict is not resolved here, and the line below then
       prints "no". */
    ok(quillmere_database_sync_v1(database, &synced, sizeof synced, &error), &error);
  }
  printf("published: %s\n", synced.kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1 ? "yes" : "no");
  quillmere_sync_result_release_v1(&synced);

  /* The database goes before the remote it was opened with, and each handle is closed before it is
     released. */
  ok(quillmere_database_close_v1(database, &error), &error);
  ok(quillmere_database_release_v1(database, &error), &error);
  ok(quillmere_remote_close_v1(remote, &error), &error);
  ok(quillmere_remote_release_v1(remote, &error), &error);
  return failures == 0 ? 0 : 1;
}
