/*
 * An analytical query on the application interface, in plain C99: opens a database in a fresh
 * temporary directory with the DuckDB library named on the command line, fills a table of sales,
 * runs one aggregate through DuckDB (quillmere_database_query_with_engine_v1 with
 * QUILLMERE_QUERY_DUCKDB_V1) and reads its answer from the ordinary rows handle, the same calls
 * as for a query on SQLite. Every handle, record and buffer is released, and the directory
 * removed.
 *
 *   analytical_rows /path/to/libduckdb.so
 *
 * Build against an installed library with either
 *   cc analytical_rows.c $(pkg-config --cflags --libs quillmere) -o analytical_rows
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

static void run_sql(uint64_t database, const char* sql) {
  QuillmereErrorV1 error;
  QuillmereExecuteResultV1 result;
  quillmere_error_init_v1(&error);
  quillmere_execute_result_init_v1(&result);
  check(quillmere_database_execute_v1(database, text(sql), strlen(sql), NULL, &result,
                                      sizeof(result), &error),
        &error, sql);
}

/* Prints one value of a row as the rows handle gives it. */
static void print_value(const QuillmereValueV1* value) {
  switch (value->kind) {
    case QUILLMERE_VALUE_NULL_V1: printf("NULL"); break;
    case QUILLMERE_VALUE_BOOLEAN_V1: printf("%s", value->boolean_value ? "true" : "false"); break;
    case QUILLMERE_VALUE_INTEGER_V1: printf("%lld", (long long)value->integer_value); break;
    case QUILLMERE_VALUE_REAL_V1: printf("%.2f", value->real_value); break;
    case QUILLMERE_VALUE_TEXT_V1:
      printf("%.*s", (int)value->data_len, value->data ? (const char*)value->data : "");
      break;
    default: printf("(%llu bytes)", (unsigned long long)value->data_len); break;
  }
}

int main(int argc, char** argv) {
  static const char query[] =
      "SELECT region, count(*) AS sales, CAST(sum(amount) AS BIGINT) AS total FROM sales "
      "GROUP BY region ORDER BY region";
  char root[] = "/tmp/quillmere-analytical-rows-XXXXXX";
  QuillmereOpenOptionsV1 options;
  QuillmereErrorV1 error;
  uint64_t database = 0, rows = 0, row_count = 0, column_count = 0, row, column;
  int64_t north_total = 0;
  if (argc != 2) {
    fprintf(stderr, "usage: %s /path/to/libduckdb.so\n", argv[0]);
    return 2;
  }
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  quillmere_error_init_v1(&error);
  quillmere_open_options_init_v1(&options);
  options.flags = QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1;
  options.analytical_engine = text(argv[1]);
  options.analytical_engine_len = strlen(argv[1]);
  if (!check(quillmere_open_v1(text(root), strlen(root), 0, &options, &database, &error), &error,
             "open")) {
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }
  run_sql(database, "CREATE TABLE sales(region TEXT, amount INTEGER)");
  run_sql(database,
          "INSERT INTO sales VALUES ('north', 120), ('south', 80), ('north', 45), ('east', 60)");

  /* DuckDB reads the committed state of the database; the answer comes as ordinary rows. */
  if (check(quillmere_database_query_with_engine_v1(database, text(query), strlen(query), NULL,
                                                    QUILLMERE_QUERY_DUCKDB_V1, &rows, &error),
            &error, "analytical query")) {
    check(quillmere_rows_row_count_v1(rows, &row_count, &error), &error, "row count");
    check(quillmere_rows_column_name_count_v1(rows, &column_count, &error), &error,
          "column count");
    for (column = 0; column < column_count; ++column) {
      QuillmereTextSliceV1 name = {NULL, 0};
      check(quillmere_rows_column_name_v1(rows, column, &name, &error), &error, "column name");
      printf("%s%.*s", column == 0 ? "" : " | ", (int)name.len,
             name.data ? (const char*)name.data : "");
    }
    printf("\n");
    for (row = 0; row < row_count; ++row) {
      for (column = 0; column < column_count; ++column) {
        QuillmereValueV1 value;
        quillmere_value_init_v1(&value);
        if (!check(quillmere_rows_value_v1(rows, row, column, &value, sizeof(value), &error),
                   &error, "value")) {
          continue;
        }
        printf("%s", column == 0 ? "" : " | ");
        print_value(&value);
        if (column == 2 && row == 1) north_total = value.integer_value;
      }
      printf("\n");
    }
    check(quillmere_rows_release_v1(rows, &error), &error, "release rows");
  }
  expect(row_count == 3 && column_count == 3, "three regions, three columns");
  expect(north_total == 165, "north sums to 165");

  check(quillmere_database_close_v1(database, &error), &error, "close");
  check(quillmere_database_release_v1(database, &error), &error, "release");
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return failures == 0 ? 0 : 1;
}
