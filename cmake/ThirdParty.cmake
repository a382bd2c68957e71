# SQLite and zstd are compiled in from the pinned sources that scripts/setup.sh fetched. They are
# static, position-independent and hidden, so a host that loads its own copy can neither interpose
# on ours nor be interposed by it. They are built without our sanitizers: they are not ours to
# check, and instrumenting them only slows every test. Their targets live in cmake/third_party.

foreach(required "${QUILLMERE_THIRD_PARTY_DIR}/sqlite3/sqlite3.c" "${QUILLMERE_THIRD_PARTY_DIR}/zstd/zstd.h")
  if(NOT EXISTS "${required}")
    message(FATAL_ERROR "${required} is missing: run scripts/setup.sh first")
  endif()
endforeach()
add_subdirectory("${CMAKE_CURRENT_LIST_DIR}/third_party" third_party)

# DuckDB is never linked: its header supplies types, the library is loaded at run time.
set(QUILLMERE_DUCKDB_INCLUDE_DIR "${QUILLMERE_THIRD_PARTY_DIR}/duckdb/include")
set(QUILLMERE_DUCKDB_LIBRARY_FILE "${QUILLMERE_THIRD_PARTY_DIR}/duckdb/lib/libduckdb.so")
