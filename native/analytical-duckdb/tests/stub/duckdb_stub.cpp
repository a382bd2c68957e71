// Stands in for a DuckDB library: it exports the entries of the bridge's table as functions that
// do nothing, for the tests of loading and unloading. Only the loader looks at it; nothing is
// ever called. Built three ways:
// - complete: every entry;
// - QUILLMERE_STUB_LACKS_LAST_ENTRY: without `duckdb_replacement_scan_set_error`;
// - QUILLMERE_STUB_LAST_ENTRY_AT_ZERO: with that symbol at address 0.

#if defined(QUILLMERE_STUB_LACKS_LAST_ENTRY) || defined(QUILLMERE_STUB_LAST_ENTRY_AT_ZERO)
// The last entry's function is defined under a name the loader never asks for.
#define duckdb_replacement_scan_set_error quillmere_stub_replaced_entry
#endif

#define QUILLMERE_DUCKDB_ENTRY(name, result, parameters) \
  extern "C" __attribute__((visibility("default"))) void name() {}
#include "ffi_entries.hpp"
#undef QUILLMERE_DUCKDB_ENTRY

#if defined(QUILLMERE_STUB_LAST_ENTRY_AT_ZERO)
// An absolute symbol: the loader finds it and reports its value, 0, as the address.
asm(".globl duckdb_replacement_scan_set_error\n"
    ".set duckdb_replacement_scan_set_error, 0\n");
#endif
