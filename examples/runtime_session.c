/*
 * A host of libquillmere in plain C99: opens a session in a fresh temporary directory, creates a
 * table, inserts rows with "BRB1" bindings through execute-mutation, queries them back and decodes
 * the "BRR2" rows, then releases every buffer and handle and removes the directory.
 *
 * Build against an installed library with either
 *   cc runtime_session.c $(pkg-config --cflags --libs quillmere) -o runtime_session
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

/* ---- Bindings: "BRB1", big-endian ---- */

typedef struct Bindings {
  /* Callers keep the encoding within this size. The longest one built here takes 38 bytes: 9 for
     the header, 20 for "second note" and 9 for the integer. */
  uint8_t bytes[256];
  size_t len;
} Bindings;

static void put_u32(Bindings* b, uint32_t value) {
  int shift;
  /* Shifting from the top byte down gives big-endian output on any host: 2 becomes 00 00 00 02. */
  for (shift = 24; shift >= 0; shift -= 8) b->bytes[b->len++] = (uint8_t)(value >> shift);
}

static void put_u64(Bindings* b, uint64_t value) {
  int shift;
  for (shift = 56; shift >= 0; shift -= 8) b->bytes[b->len++] = (uint8_t)(value >> shift);
}

/* Positional bindings of `count` values, appended after this header. */
static void bindings_begin(Bindings* b, uint32_t count) {
  /* Copies four bytes, leaving out the literal's NUL. Setting len to 4 afterwards discards earlier
     content, so one Bindings can be refilled for every statement. */
  memcpy(b->bytes, "BRB1", 4);
  b->len = 4;
  b->bytes[b->len++] = 'S';
  /* The count is written up front and never corrected, so exactly this many bind calls must
     follow. */
  put_u32(b, count);
}

static void bind_integer(Bindings* b, int64_t value) {
  b->bytes[b->len++] = 'I';
  /* The cast keeps the two's complement bits, so -1 is stored as eight FF bytes. */
  put_u64(b, (uint64_t)value);
}

static void bind_text(Bindings* b, const char* text) {
  size_t n = strlen(text);
  b->bytes[b->len++] = 'T';
  /* The length counts bytes without the NUL: "first note" takes 1 + 8 + 10 = 19 bytes in all. */
  put_u64(b, (uint64_t)n);
  memcpy(b->bytes + b->len, text, n);
  b->len += n;
}

/* ---- Rows: "BRR2" ---- */

typedef struct Reader {
  /* Borrowed from the buffer being decoded; the reader never frees it. */
  const uint8_t* data;
  uint64_t len;
  uint64_t at;
  /* Once set it stays set, and later reads return 0 or NULL without moving, so callers may check
     it after several reads. */
  int failed;
} Reader;

static uint64_t read_be(Reader* r, unsigned width) {
  uint64_t value = 0;
  unsigned i;
  /* at never passes len, so the subtraction cannot wrap. With 5 bytes left, a read of 8 fails and
     leaves at where it was. */
  if (r->failed || r->len - r->at < width) {
    r->failed = 1;
    return 0;
  }
  for (i = 0; i < width; ++i) value = (value << 8) | r->data[r->at++];
  return value;
}

static const uint8_t* read_bytes(Reader* r, uint64_t n) {
  const uint8_t* bytes = r->data + r->at;
  /* n comes from the buffer itself and may be huge; at + n could overflow, while len - at cannot. */
  if (r->failed || r->len - r->at < n) {
    r->failed = 1;
    return NULL;
  }
  r->at += n;
  /* Points into the buffer, so it is valid only until that buffer is released. */
  return bytes;
}

/* Prints one tagged value; 0 when it cannot be read. */
static int print_value(Reader* r) {
  const uint8_t* tag = read_bytes(r, 1);
  uint64_t n;
  if (tag == NULL) return 0;
  switch (*tag) {
    case 'N':
      printf("NULL");
      break;
    case 'O':
      printf("%s", read_be(r, 1) ? "true" : "false");
      break;
    case 'I':
      /* The signed cast undoes the one in bind_integer: eight FF bytes print as -1. */
      printf("%lld", (long long)(int64_t)read_be(r, 8));
      break;
    case 'F': {
      uint64_t bits = read_be(r, 8);
      double real;
      /* Copying the bits reinterprets them as a double without breaking the aliasing rules. */
      memcpy(&real, &bits, sizeof real);
      printf("%g", real);
      break;
    }
    case 'T': {
      const uint8_t* text;
      n = read_be(r, 8);
      text = read_bytes(r, n);
      if (text != NULL) printf("'%.*s'", (int)n, (const char*)text);
      break;
    }
    case 'B':
      n = read_be(r, 8);
      (void)read_bytes(r, n);
      printf("<%llu bytes>", (unsigned long long)n);
      break;
    default:
      /* The size of an unknown value is not known either, so it cannot be skipped and decoding has
         to stop. */
      return 0;
  }
  /* A truncated number has already been printed as 0 by now; this result is what tells the caller
     it was not real. */
  return !r->failed;
}

/* Prints the rows; the number of rows, or -1 when the buffer does not decode. */
static long print_rows(const QuillmereRuntimeBufferV1* buffer) {
  Reader r;
  uint64_t columns, rows, i, j, values;
  r.data = buffer->data;
  r.len = buffer->len;
  r.at = 0;
  r.failed = 0;
  /* The length test comes first so that memcmp does not read past a short buffer. */
  if (buffer->len < 4 || memcmp(buffer->data, "BRR2", 4) != 0) return -1;
  r.at = 4;
  columns = read_be(&r, 4);
  /* Testing failed on each pass ends the loop at the first short read, however large the stated
     count is. */
  for (i = 0; i < columns && !r.failed; ++i) {
    uint64_t n = read_be(&r, 4);
    const uint8_t* name = read_bytes(&r, n);
    if (name != NULL) printf("%s%.*s", i == 0 ? "" : " | ", (int)n, (const char*)name);
  }
  printf("\n");
  rows = read_be(&r, 4);
  for (i = 0; i < rows && !r.failed; ++i) {
    /* Each row carries its own value count, which is used instead of the column count. */
    values = read_be(&r, 4);
    for (j = 0; j < values; ++j) {
      if (j != 0) printf(" | ");
      if (!print_value(&r)) return -1;
    }
    printf("\n");
  }
  /* Bytes left over after the last row also count as a decoding failure. */
  if (r.failed || r.at != r.len) return -1;
  return (long)rows;
}

/* ---- The host ---- */

static int failures = 0;

/* Reports a failed call with its message, and frees the message either way. */
static int check(uint32_t status, QuillmereRuntimeErrorV1* error, const char* what) {
  if (status != 0) {
    fprintf(stderr, "%s failed: status %u: %.*s\n", what, (unsigned)status, (int)error->message_len,
            error->message_data ? (const char*)error->message_data : "");
    ++failures;
  }
  (void)quillmere_runtime_buffer_release_v1(error->message_buffer, NULL);
  /* Clears the token just released; otherwise the next check would release the same message buffer
     again. */
  quillmere_runtime_error_init_v1(error);
  return status == 0;
}

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
  (void)info;
  (void)flag;
  (void)ftw;
  /* The walks use FTW_DEPTH, which visits a directory after its contents, so remove finds it
     empty. A nonzero result stops the walk. */
  return remove(path);
}

static const uint8_t* text(const char* sql) { return (const uint8_t*)sql; }

int main(void) {
  /* A writable array, because mkdtemp replaces the X characters in place. */
  char root[] = "/tmp/quillmere-example-XXXXXX";
  static const char client[] = "example-host";
  static const char* const names[] = {"first note", "second note", "third note"};
  const char* create =
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL, stars INTEGER)";
  const char* insert = "INSERT INTO notes(body, stars) VALUES (?, ?)";
  const char* query = "SELECT id, body, stars FROM notes WHERE stars >= ? ORDER BY id";
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeOpenOptionsV1 options;
  QuillmereRuntimeBufferV1 rows;
  Bindings bindings;
  uint64_t session = 0, changes = 0;
  uint32_t present = 0;
  int64_t rowid = 0;
  long listed;
  int i;

  if (mkdtemp(root) == NULL) return 1;
  quillmere_runtime_error_init_v1(&error);
  quillmere_runtime_open_options_init_v1(&options);
  options.root = text(root);
  options.root_len = strlen(root);
  options.client_id = text(client);
  options.client_id_len = strlen(client);

  if (!check(quillmere_runtime_session_open_v1(&options, &session, &error), &error, "open")) {
    (void)nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }

  /* Session calls run on the session's own connection, opened by the first of them. */
  if (check(quillmere_runtime_session_execute_v1(session, text(create), strlen(create), NULL, 0,
                                                 &rows, &error),
            &error, "create table")) {
    (void)quillmere_runtime_buffer_release_v1(rows.token, NULL);
  }

  for (i = 0; i < 3; ++i) {
    bindings_begin(&bindings, 2);
    /* Values are bound in the order of the ? marks: body first, then stars. */
    bind_text(&bindings, names[i]);
    /* Gives stars of 3, 4 and 5, which the query further down relies on. */
    bind_integer(&bindings, i + 3);
    if (check(quillmere_runtime_session_execute_mutation_v1(session, text(insert), strlen(insert),
                                                            bindings.bytes, bindings.len, &rows,
                                                            &changes, &present, &rowid, &error),
              &error, "insert")) {
      printf("inserted row %lld (%llu changed)\n", (long long)rowid, (unsigned long long)changes);
      /* The table is new, so the row ids run 1, 2, 3 as i runs 0, 1, 2. */
      if (changes != 1 || present != 1 || rowid != i + 1) ++failures;
      (void)quillmere_runtime_buffer_release_v1(rows.token, NULL);
    }
  }

  bindings_begin(&bindings, 1);
  bind_integer(&bindings, 4);
  if (check(quillmere_runtime_session_execute_v1(session, text(query), strlen(query),
                                                 bindings.bytes, bindings.len, &rows, &error),
            &error, "query")) {
    listed = print_rows(&rows);
    /* Of the stars 3, 4 and 5, two are at least 4. A result of -1 from a failed decode is caught
       here too. */
    if (listed != 2) {
      fprintf(stderr, "expected two rows, decoded %ld\n", listed);
      ++failures;
    }
    /* Comes after print_rows, which reads the row bytes in place. */
    check(quillmere_runtime_buffer_release_v1(rows.token, &error), &error, "release rows");
  }

  /* The session is closed, then released, before its directory is deleted. */
  check(quillmere_runtime_session_close_v1(session, &error), &error, "close");
  check(quillmere_runtime_session_release_v1(session, &error), &error, "release");
  (void)nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return failures == 0 ? 0 : 1;
}
