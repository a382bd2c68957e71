/* A host written in C99 that uses a local database through the application interface: open,
 * create a table, insert with named bindings, query with positional ones, read every value kind
 * back, and release every handle and buffer. Run under AddressSanitizer, missing may leak. In a
 * fresh process the first handle is 1 and handles of every kind follow one another. Then the sync
 * policy modes by their names, on a directory remote. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillmere_quillmere.h"

/* Failed checks are counted instead of ending the run, so later steps still execute and release
   what they hold; main turns a nonzero count into exit status 1. */
static int failures = 0;

static void fail(const char* what) {
  fprintf(stderr, "failed: %s\n", what);
  ++failures;
}

/* Success needs both a zero result and a zero error category. The error's slices come with a
   length, so they are printed with %.*s, and a null data pointer prints as an empty string. The
   record is released after a success as well as a failure, which lets the callers pass the same
   one to the next call. */
static void expect_ok(uint32_t result, QuillmereErrorV1* error, const char* what) {
  if (result != 0 || error->category != 0) {
    fprintf(stderr, "failed: %s: %.*s: %.*s\n", what, (int)error->code.len,
            error->code.data ? (const char*)error->code.data : "", (int)error->message.len,
            error->message.data ? (const char*)error->message.data : "");
    ++failures;
  }
  if (quillmere_error_release_v1(error) != 0) fail("error release");
}

/* The lengths are compared first, so memcmp reads no more bytes than the expected string holds. A
   zero length skips memcmp, since the data of an empty slice may be null and memcmp must not be
   given a null pointer. */
static void expect_text(const uint8_t* data, uint64_t len, const char* expected,
                        const char* what) {
  if (len != strlen(expected) || (len != 0 && memcmp(data, expected, len) != 0)) fail(what);
}

/* The pointer is cast and nothing is copied, so the string must stay alive for as long as the
   result is in use. */
static const uint8_t* text(const char* value) { return (const uint8_t*)value; }

/* Callback for the nftw walk at the end of main. A nonzero return stops the walk, so the first
   entry that remove cannot delete ends the clean-up. */
static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* The initialiser runs first, so fields not set here keep its defaults. The name includes its
   colon, as in ":id", to match the parameter in the SQL. The binding points at the caller's name
   and data, which must outlive the execute call. */
static QuillmereBindingV1 named_binding(const char* name, QuillmereValueV1 value) {
  QuillmereBindingV1 binding;
  quillmere_binding_init_v1(&binding);
  binding.name = text(name);
  binding.name_len = strlen(name);
  binding.value = value;
  return binding;
}

/* Stores the row with id 7 that read_row later selects, with one column for each kind of value.
   The blob and strings are static, so the pointers in the bindings stay valid throughout. */
static void insert_row(uint64_t database, QuillmereErrorV1* error) {
  static const char sql[] =
      "INSERT INTO t(id, n, r, s, b, flag, missing) VALUES (:id, :n, :r, :s, :b, :flag, :missing)";
  static const uint8_t blob[] = {0, 1, 2, 255};
  QuillmereValueV1 id, n, r, s, b, flag, missing;
  QuillmereBindingV1 items[7];
  QuillmereBindingsV1 bindings;
  QuillmereExecuteResultV1 result;

  quillmere_value_init_v1(&id);
  id.kind = QUILLMERE_VALUE_INTEGER_V1;
  id.integer_value = 7;
  quillmere_value_init_v1(&n);
  n.kind = QUILLMERE_VALUE_INTEGER_V1;
  /* This is below the 32-bit minimum of -2147483648, so a value narrowed to 32 bits on the way in
     or out would come back different. */
  n.integer_value = -9000000000LL;
  quillmere_value_init_v1(&r);
  r.kind = QUILLMERE_VALUE_REAL_V1;
  r.real_value = 2.5;
  quillmere_value_init_v1(&s);
  s.kind = QUILLMERE_VALUE_TEXT_V1;
  s.data = text("h\xc3\xa9llo");
  /* The length counts bytes, not characters: the accented letter takes two bytes in UTF-8, so five
     characters make 6. */
  s.data_len = 6;
  quillmere_value_init_v1(&b);
  b.kind = QUILLMERE_VALUE_BLOB_V1;
  b.data = blob;
  b.data_len = sizeof(blob);
  quillmere_value_init_v1(&flag);
  flag.kind = QUILLMERE_VALUE_BOOLEAN_V1;
  flag.boolean_value = 1;
  /* The kind is left as the initialiser sets it; read_row expects this column to come back as
     null. */
  quillmere_value_init_v1(&missing);

  /* Out of order on purpose: named bindings go by name. */
  items[0] = named_binding(":s", s);
  items[1] = named_binding(":id", id);
  items[2] = named_binding(":missing", missing);
  items[3] = named_binding(":r", r);
  items[4] = named_binding(":b", b);
  items[5] = named_binding(":flag", flag);
  items[6] = named_binding(":n", n);
  quillmere_bindings_init_v1(&bindings);
  /* The kind must be set for lookup by name; read_row leaves it at the initialiser's default for
     its positional binding. */
  bindings.kind = QUILLMERE_BINDINGS_NAMED_V1;
  bindings.items = items;
  bindings.count = 7;
  expect_ok(quillmere_database_execute_v1(database, text(sql), strlen(sql), &bindings, &result,
                                          quillmere_execute_result_size_v1(), error),
            error, "insert");
  /* The id column is an INTEGER PRIMARY KEY, which SQLite treats as the rowid itself, so the
     inserted 7 is also the last inserted rowid. */
  if (result.size != 24 || result.changes != 1 || result.last_insert_rowid_present != 1 ||
      result.last_insert_rowid != 7) {
    fail("execute result");
  }
}

/* Reads back what insert_row stored and releases the rows handle at the end. The caller passes the
   handle number it expects: main calls this twice with 2 and then 3, which shows that the number
   of a released handle is not given out again. */
static void read_row(uint64_t database, QuillmereErrorV1* error, uint64_t expected_handle) {
  static const char sql[] = "SELECT id, n, r, s, b, flag, missing FROM t WHERE id = ?";
  static const char* names[] = {"id", "n", "r", "s", "b", "flag", "missing"};
  static const uint8_t blob[] = {0, 1, 2, 255};
  QuillmereValueV1 key, value;
  QuillmereBindingV1 item;
  QuillmereBindingsV1 bindings;
  QuillmereTextSliceV1 name;
  uint64_t rows = 0, count = 0, column;

  quillmere_value_init_v1(&key);
  key.kind = QUILLMERE_VALUE_INTEGER_V1;
  key.integer_value = 7;
  quillmere_binding_init_v1(&item);
  item.value = key;
  quillmere_bindings_init_v1(&bindings);
  bindings.items = &item;
  bindings.count = 1;
  expect_ok(quillmere_database_query_v1(database, text(sql), strlen(sql), &bindings, &rows, error),
            error, "query");
  /* Without a handle the remaining calls could only repeat the same failure, so the function stops
     here; expect_ok has already counted it. */
  if (rows == 0) return;
  if (rows != expected_handle) fail("the rows handle follows the one before");

  expect_ok(quillmere_rows_row_count_v1(rows, &count, error), error, "row count");
  if (count != 1) fail("one row");
  expect_ok(quillmere_rows_column_name_count_v1(rows, &count, error), error, "name count");
  if (count != 7) fail("seven names");
  /* The first count is of the column names, this one of the values in row 0; both must be 7. */
  expect_ok(quillmere_rows_column_count_v1(rows, 0, &count, error), error, "column count");
  if (count != 7) fail("seven values");
  for (column = 0; column < 7; ++column) {
    expect_ok(quillmere_rows_column_name_v1(rows, column, &name, error), error, "column name");
    expect_text(name.data, name.len, names[column], "column name text");
  }

  /* The size argument is the size of the caller's value structure. It comes from the library here
     and is the literal 48 in the calls below, which pins both to the same number. */
  expect_ok(quillmere_rows_value_v1(rows, 0, 0, &value, quillmere_value_size_v1(), error), error,
            "id");
  if (value.kind != QUILLMERE_VALUE_INTEGER_V1 || value.integer_value != 7) fail("id value");
  expect_ok(quillmere_rows_value_v1(rows, 0, 1, &value, 48, error), error, "n");
  if (value.kind != QUILLMERE_VALUE_INTEGER_V1 || value.integer_value != -9000000000LL) {
    fail("integer value");
  }
  expect_ok(quillmere_rows_value_v1(rows, 0, 2, &value, 48, error), error, "r");
  /* 2.5 has an exact binary form, so comparing with != is reliable here. */
  if (value.kind != QUILLMERE_VALUE_REAL_V1 || value.real_value != 2.5) fail("real value");
  expect_ok(quillmere_rows_value_v1(rows, 0, 3, &value, 48, error), error, "s");
  if (value.kind != QUILLMERE_VALUE_TEXT_V1) fail("text kind");
  expect_text(value.data, value.data_len, "h\xc3\xa9llo", "text value");
  expect_ok(quillmere_rows_value_v1(rows, 0, 4, &value, 48, error), error, "b");
  if (value.kind != QUILLMERE_VALUE_BLOB_V1 || value.data_len != 4 ||
      memcmp(value.data, blob, 4) != 0) {
    fail("blob value");
  }
  expect_ok(quillmere_rows_value_v1(rows, 0, 5, &value, 48, error), error, "flag");
  if (value.kind != QUILLMERE_VALUE_INTEGER_V1 || value.integer_value != 1) {
    fail("a bound boolean reads back as SQLite's integer 1");
  }
  expect_ok(quillmere_rows_value_v1(rows, 0, 6, &value, 48, error), error, "missing");
  if (value.kind != QUILLMERE_VALUE_NULL_V1 || value.data != NULL || value.data_len != 0) {
    fail("null value");
  }
  expect_ok(quillmere_rows_release_v1(rows, error), error, "rows release");
}

/* Whether a sync state is one of the automatic driver's (the policy is automatic and bound). */
static int automatic_state(uint32_t state) {
  /* The result is exactly 0 or 1, so it can be compared directly with opens_automatic. Unbound,
     manual, conflict, failed and closed all give 0. */
  return state == QUILLMERE_SYNC_SCHEDULED_V1 || state == QUILLMERE_SYNC_SYNCHRONIZING_V1 ||
         state == QUILLMERE_SYNC_IDLE_V1 || state == QUILLMERE_SYNC_BACKOFF_V1;
}

/* The policy's mode and the status's sync state are different numberings (mode 1 is automatic,
 * state 1 is manual): each mode is opened under its own constant, then changed to the other with
 * set_sync_policy, and the state the database reports is checked each time. */
static void sync_policy_modes(const char* root, QuillmereErrorV1* error) {
  /* Each row holds the mode to open with, the mode to switch to, and whether the first one should
     report an automatic state. The name serves as both the directory name and the failure text. */
  static const struct {
    const char* name;
    uint32_t mode;
    uint32_t other_mode;
    int opens_automatic;
  } cases[] = {
      {"manual", QUILLMERE_SYNC_POLICY_MANUAL_V1, QUILLMERE_SYNC_POLICY_AUTOMATIC_V1, 0},
      {"automatic", QUILLMERE_SYNC_POLICY_AUTOMATIC_V1, QUILLMERE_SYNC_POLICY_MANUAL_V1, 1},
  };
  char path[96];
  QuillmereOpenOptionsV1 options;
  QuillmereSyncPolicyV1 policy;
  QuillmereDatabaseStatusV1 status;
  uint64_t remote = 0, database;
  size_t i;

  quillmere_sync_policy_init_v1(&policy);
  if (policy.mode != QUILLMERE_SYNC_POLICY_AUTOMATIC_V1) fail("the default mode is automatic");
  snprintf(path, sizeof(path), "%s/bucket", root);
  expect_ok(quillmere_remote_from_directory_v1(text(path), strlen(path), NULL, &remote, error),
            error, "open the remote");
  /* If the remote did not open, the loop body is skipped altogether, since both databases need its
     handle. */
  for (i = 0; remote != 0 && i < sizeof(cases) / sizeof(cases[0]); ++i) {
    /* Reset on each pass, so a failed open cannot leave the previous database's released handle to
       be used again. */
    database = 0;
    snprintf(path, sizeof(path), "%s/%s", root, cases[i].name);
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = cases[i].mode;
    expect_ok(quillmere_open_v1(text(path), strlen(path), remote, &options, &database, error),
              error, cases[i].name);
    if (database == 0) continue;
    expect_ok(quillmere_database_status_v1(database, &status, sizeof(status), error), error,
              "status");
    if (automatic_state(status.sync_state) != cases[i].opens_automatic) fail(cases[i].name);
    if (!cases[i].opens_automatic && status.sync_state != QUILLMERE_SYNC_MANUAL_V1) {
      fail("a manual database reports the state QUILLMERE_SYNC_MANUAL_V1");
    }
    quillmere_sync_policy_init_v1(&policy);
    policy.mode = cases[i].other_mode;
    expect_ok(quillmere_database_set_sync_policy_v1(database, &policy, &status, sizeof(status),
                                                    error),
              error, "set the other mode");
    /* The state must have moved to the other group. For "manual", opens_automatic is 0, so after
       the switch automatic_state has to return 1. */
    if (automatic_state(status.sync_state) == cases[i].opens_automatic) {
      fail("the other mode changes the state");
    }
    expect_ok(quillmere_database_close_v1(database, error), error, "close");
    expect_ok(quillmere_database_release_v1(database, error), error, "release");
  }
  if (remote == 0) return;
  /* The remote is closed after both databases, because an open database counts as a borrower of
     its remote. */
  expect_ok(quillmere_remote_close_v1(remote, error), error, "close the remote");
  expect_ok(quillmere_remote_release_v1(remote, error), error, "release the remote");
}

int main(void) {
  /* mkdtemp replaces the six X characters in place, so this must be a writable array and not a
     pointer to a literal. */
  char root[] = "/tmp/quillmere-c-app-XXXXXX";
  char path[64];
  static const char create[] =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB, flag, missing)";
  QuillmereErrorV1 error;
  QuillmereOpenOptionsV1 options;
  QuillmereExecuteResultV1 result;
  QuillmereDatabaseStatusV1 status;
  uint64_t database = 0;

  if (mkdtemp(root) == NULL) return 1;
  snprintf(path, sizeof(path), "%s/db", root);
  quillmere_error_init_v1(&error);
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1;
  options.flags = QUILLMERE_OPEN_CLIENT_ID_V1;
  options.client_id = text("c-app");
  options.client_id_len = 5;

  expect_ok(quillmere_open_v1(text(path), strlen(path), 0, &options, &database, &error), &error,
            "open");
  /* This holds only while nothing else in the process has taken a handle, so this open comes
     before sync_policy_modes and its remote. */
  if (database != 1) fail("the first handle of a process is 1");
  expect_ok(quillmere_database_execute_v1(database, text(create), strlen(create), NULL, &result,
                                          sizeof(result), &error),
            &error, "create table");
  insert_row(database, &error);
  /* The insert takes no handle, so the first query gets 2, right after the database's 1. */
  read_row(database, &error, 2);
  read_row(database, &error, 3);

  expect_ok(quillmere_database_close_v1(database, &error), &error, "close");
  /* Closing keeps the handle valid: status can still be read until the release below. */
  expect_ok(quillmere_database_status_v1(database, &status, sizeof(status), &error), &error,
            "status after close");
  if (status.closed != 1 || status.sync_state != QUILLMERE_SYNC_CLOSED_V1 ||
      status.connection_count != 0) {
    fail("closed status");
  }
  expect_ok(quillmere_database_release_v1(database, &error), &error, "release");
  if (quillmere_database_release_v1(database, &error) != 1) fail("a second release");
  /* The message is read before the error record is released, as the release gives up its buffers. */
  expect_text(error.message.data, error.message.len, "database handle is invalid or released",
              "second release message");
  if (quillmere_error_release_v1(&error) != 0) fail("error release");

  sync_policy_modes(root, &error);
  /* FTW_DEPTH visits the contents of a directory before the directory, so remove finds it empty.
     FTW_PHYS keeps the walk from following symbolic links, and 16 limits the directories held open
     at once. */
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
