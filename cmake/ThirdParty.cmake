# SQLite and zstd are compiled in from the pinned sources that scripts/setup.sh fetched. They are
# static, position-independent and hidden, so a host that loads its own copy can neither interpose
# on ours nor be interposed by it. They are built without our sanitizers: they are not ours to
# check, and instrumenting them only slows every test.

set(sqlite_dir "${QUILLMERE_THIRD_PARTY_DIR}/sqlite3")
set(zstd_dir "${QUILLMERE_THIRD_PARTY_DIR}/zstd")
foreach(required "${sqlite_dir}/sqlite3.c" "${zstd_dir}/zstd.h")
  if(NOT EXISTS "${required}")
    message(FATAL_ERROR "${required} is missing: run scripts/setup.sh first")
  endif()
endforeach()

add_library(quillmere_sqlite3 STATIC "${sqlite_dir}/sqlite3.c")
target_include_directories(quillmere_sqlite3 SYSTEM PUBLIC "${sqlite_dir}")
target_compile_definitions(quillmere_sqlite3
  PUBLIC SQLITE_THREADSAFE=1 SQLITE_ENABLE_PREUPDATE_HOOK SQLITE_OMIT_LOAD_EXTENSION
         SQLITE_OMIT_SHARED_CACHE)
target_compile_options(quillmere_sqlite3 PRIVATE -O2 -w -fvisibility=hidden)
target_link_libraries(quillmere_sqlite3 PUBLIC Threads::Threads m)

file(GLOB zstd_sources CONFIGURE_DEPENDS
  "${zstd_dir}/common/*.c" "${zstd_dir}/compress/*.c" "${zstd_dir}/decompress/*.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND zstd_sources "${zstd_dir}/decompress/huf_decompress_amd64.S")
else()
  set(zstd_disable_asm ZSTD_DISABLE_ASM)
endif()
add_library(quillmere_zstd STATIC ${zstd_sources})
target_include_directories(quillmere_zstd SYSTEM PUBLIC "${zstd_dir}")
# Empty visibility macros keep zstd's symbols hidden even where its headers would export them.
target_compile_definitions(quillmere_zstd
  PUBLIC ZSTDLIB_VISIBLE= ZSTDERRORLIB_VISIBLE= ZDICTLIB_VISIBLE= ZSTDLIB_HIDDEN=
  PRIVATE XXH_NAMESPACE=ZSTD_ ${zstd_disable_asm})
target_compile_options(quillmere_zstd PRIVATE -O2 -w -fvisibility=hidden)

# DuckDB is never linked: its header supplies types, the library is loaded at run time.
set(QUILLMERE_DUCKDB_INCLUDE_DIR "${QUILLMERE_THIRD_PARTY_DIR}/duckdb/include")
set(QUILLMERE_DUCKDB_LIBRARY_FILE "${QUILLMERE_THIRD_PARTY_DIR}/duckdb/lib/libduckdb.so")
