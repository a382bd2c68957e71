/*
 * An analytical query from a host in plain C99: opens a session in a fresh temporary directory,
 * fills a table, opens an analytical handle on the DuckDB library named on the command line, runs
 * one aggregate over the table, decodes the "DQR1" result and prints it, then releases every
 * buffer and handle and removes the directory.
 *
 *   analytical_query /path/to/libduckdb.so
 *
 * Build against an installed library with either
 *   cc analytical_query.c $(pkg-config --cflags --libs quillmere) -o analytical_query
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

/* Prints the failure of `call` and answers 0; answers 1 on success. */
static int succeeded(const char* call, uint32_t status, QuillmereRuntimeErrorV1* error) {
  if (status == 0) return 1;
  fprintf(stderr, "%s failed with status %u: %.*s\n", call, (unsigned)status,
          (int)error->message_len, error->message_data != NULL ? (const char*)error->message_data : "");
  quillmere_runtime_buffer_release_v1(error->message_buffer, NULL);
  quillmere_runtime_error_init_v1(error);
  return 0;
}

static int execute(uint64_t session, const char* sql, QuillmereRuntimeErrorV1* error) {
  QuillmereRuntimeBufferV1 rows = {0, NULL, 0};
  uint32_t status = quillmere_runtime_session_execute_v1(
      session, (const uint8_t*)sql, strlen(sql), NULL, 0, &rows, error);
  quillmere_runtime_buffer_release_v1(rows.token, NULL);
  return succeeded(sql, status, error);
}

/* ---- "DQR1": big-endian, every value after a presence byte ---- */

typedef struct Reader {
  const uint8_t* data;
  uint64_t len;
  uint64_t at;
  int failed;
} Reader;

static uint64_t read_be(Reader* r, unsigned width) {
  uint64_t value = 0;
  unsigned i;
  if (r->failed || r->len - r->at < width) {
    r->failed = 1;
    return 0;
  }
  for (i = 0; i < width; ++i) value = (value << 8) | r->data[r->at++];
  return value;
}

static const uint8_t* read_bytes(Reader* r, uint64_t n) {
  const uint8_t* bytes = r->data + r->at;
  if (r->failed || r->len - r->at < n) {
    r->failed = 1;
    return NULL;
  }
  r->at += n;
  return bytes;
}

enum { MAX_COLUMNS = 16 };

/* Prints one value of a column of `kind`; signed and unsigned values are printed when their
 * upper 64 bits are only the sign extension. */
static void print_value(Reader* r, unsigned kind) {
  uint64_t high, low, n;
  double number;
  const uint8_t* bytes;
  if (read_be(r, 1) == 0) {
    printf("NULL");
    return;
  }
  switch (kind) {
    case 1:
      fputs(read_be(r, 1) ? "true" : "false", stdout);
      break;
    case 2:
    case 3:
      high = read_be(r, 8);
      low = read_be(r, 8);
      if (kind == 2 && high == UINT64_MAX) {
        printf("%lld", (long long)(int64_t)low);
      } else if (high == 0) {
        printf("%llu", (unsigned long long)low);
      } else {
        printf("(128-bit %016llx%016llx)", (unsigned long long)high, (unsigned long long)low);
      }
      break;
    case 4:
      low = read_be(r, 8);
      memcpy(&number, &low, sizeof number);
      printf("%g", number);
      break;
    default: /* 5 text, 6 blob */
      n = read_be(r, 8);
      bytes = read_bytes(r, n);
      if (bytes == NULL) return;
      if (kind == 5) {
        printf("%.*s", (int)n, (const char*)bytes);
      } else {
        printf("(%llu bytes)", (unsigned long long)n);
      }
      break;
  }
}

/* Prints the result as a table; answers its row count, or -1 when the bytes are not "DQR1". */
static long print_result(const uint8_t* data, uint64_t len) {
  Reader r = {0, 0, 0, 0};
  unsigned kinds[MAX_COLUMNS];
  uint64_t columns, rows, row, column, name_len;
  const uint8_t* name;
  r.data = data;
  r.len = len;
  name = read_bytes(&r, 4);
  if (name == NULL || memcmp(name, "DQR1", 4) != 0) return -1;
  columns = read_be(&r, 4);
  if (columns > MAX_COLUMNS) return -1;
  for (column = 0; column < columns; ++column) {
    kinds[column] = (unsigned)read_be(&r, 1);
    name_len = read_be(&r, 4);
    name = read_bytes(&r, name_len);
    if (name == NULL || kinds[column] < 1 || kinds[column] > 6) return -1;
    printf("%s%.*s", column == 0 ? "" : " | ", (int)name_len, (const char*)name);
  }
  printf("\n");
  rows = read_be(&r, 8);
  for (row = 0; row < rows && !r.failed; ++row) {
    for (column = 0; column < columns; ++column) {
      if (column != 0) printf(" | ");
      print_value(&r, kinds[column]);
    }
    printf("\n");
  }
  if (r.failed || r.at != r.len) return -1;
  return (long)rows;
}

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
  (void)info;
  (void)type;
  (void)walk;
  return remove(path);
}

int main(int argc, char** argv) {
  static const char client[] = "analytical-example";
  char root[] = "/tmp/quillmere-analytical-XXXXXX";
  QuillmereRuntimeErrorV1 error;
  QuillmereRuntimeOpenOptionsV1 options;
  QuillmereRuntimeDuckDbOptionsV1 duckdb;
  QuillmereRuntimeDuckDbQueryMetricsV1 metrics;
  QuillmereRuntimeBufferV1 result = {0, NULL, 0};
  const char* query =
      "SELECT region, count(*) AS sales, sum(amount) AS total FROM sales "
      "GROUP BY region ORDER BY region";
  uint64_t session = 0, handle = 0;
  long rows = -1;
  int ok = 1;

  if (argc != 2) {
    fprintf(stderr, "usage: %s /path/to/libduckdb.so\n", argv[0]);
    return 2;
  }
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  quillmere_runtime_error_init_v1(&error);

  quillmere_runtime_open_options_init_v1(&options);
  options.root = (const uint8_t*)root;
  options.root_len = strlen(root);
  options.client_id = (const uint8_t*)client;
  options.client_id_len = strlen(client);
  options.engine_profile = 2;
  ok = succeeded("session open", quillmere_runtime_session_open_v1(&options, &session, &error),
                 &error);
  ok = ok && execute(session,
                     "CREATE TABLE sales(id INTEGER PRIMARY KEY, region TEXT, amount REAL)",
                     &error);
  ok = ok && execute(session,
                     "INSERT INTO sales(region, amount) VALUES ('north', 12.5), ('south', 3), "
                     "('north', 7.5), ('east', 1), ('south', 4)",
                     &error);

  if (ok) {
    quillmere_runtime_duckdb_options_init_v1(&duckdb);
    duckdb.library_source = (const uint8_t*)argv[1];
    duckdb.library_source_len = strlen(argv[1]);
    duckdb.reader_count = 2;
    duckdb.flags = 1; /* read-only: only SELECT and EXPLAIN run */
    ok = succeeded("analytical open",
                   quillmere_runtime_session_open_duckdb_v1(session, &duckdb, &handle, &error),
                   &error);
  }
  if (ok) {
    quillmere_runtime_duckdb_query_metrics_init_v1(&metrics);
    ok = succeeded("analytical query",
                   quillmere_runtime_duckdb_query_v1(
                       handle, (const uint8_t*)query, strlen(query), &result, &metrics,
                       quillmere_runtime_duckdb_query_metrics_size_v1(), &error),
                   &error);
  }
  if (ok) {
    rows = print_result(result.data, result.len);
    printf("(%llu rows read from the session in %llu partitions)\n",
           (unsigned long long)metrics.rows, (unsigned long long)metrics.partitions);
    if (rows != 3 || metrics.rows != 5) {
      fprintf(stderr, "unexpected result: %ld groups, %llu rows read\n", rows,
              (unsigned long long)metrics.rows);
      ok = 0;
    }
  }

  quillmere_runtime_buffer_release_v1(result.token, NULL);
  if (handle != 0) {
    ok = succeeded("analytical close", quillmere_runtime_duckdb_close_v1(handle, &error), &error) &&
         ok;
    ok = succeeded("analytical release", quillmere_runtime_duckdb_release_v1(handle, &error),
                   &error) &&
         ok;
  }
  if (session != 0) {
    ok = succeeded("session close", quillmere_runtime_session_close_v1(session, &error), &error) &&
         ok;
    ok = succeeded("session release", quillmere_runtime_session_release_v1(session, &error),
                   &error) &&
         ok;
  }
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ok ? 0 : 1;
}
