// The analytical bridge's way to its DuckDB library. At most one DuckDB library is live in the
// process: the library registry remembers the path the live one came from and a weak reference
// to its `ffi::Api`, which never keeps the library loaded by itself.
//
// Any thread may call these. Acquisition is serialised by the registry's mutex, the whole load
// included.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "duckdb_error.hpp"
#include "ffi.hpp"

namespace quillmere::analytical::scanner {

// A shared reference to the table of the library at `library_path`, loading it when no library
// is live.
//
// A bare file name ("libduckdb.so") is handed to the loader unchanged, leaving the search to it;
// any other path, the empty one included, is made canonical first ("could not resolve DuckDB
// shared library {path}: {system text}"). A bare name and a full path to the same file are
// therefore two different libraries to the registry, while two paths to one file are one.
//
// While a library is live, the same resolved path gets the same table, and any other path is
// refused with "another DuckDB shared library is already active: {live path}". Once every holder
// has let go, any path loads. Load failures (loader.hpp) are returned unchanged; no failure
// changes the registry or leaves a library loaded by this call. A path with a NUL byte is
// refused before anything else with "DuckDB shared-library path contains an interior NUL byte".
// A poisoned registry gives "DuckDB API registry was poisoned".
DuckDbResult<std::shared_ptr<const ffi::Api>> acquire_api(std::string_view library_path);

// The live table, for DuckDB's callbacks, which receive nothing else that leads to it: a new
// strong reference while some holder keeps the library loaded, or null when none does (a
// poisoned registry is read all the same). Never loads anything.
std::shared_ptr<const ffi::Api> callback_api();

// Tests only: `callback_api` finds the table `calls` more times, then none, as if the library
// had gone; a negative count lifts the limit.
void limit_callback_api_for_testing(std::int64_t calls);

// Tests only: poisons the registry's lock as a failure inside it would, for the rest of the process.
void poison_registry_for_testing();

}  // namespace quillmere::analytical::scanner
