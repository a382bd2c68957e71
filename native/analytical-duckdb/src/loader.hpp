// The platform's dynamic loader, as the bridge uses it to reach a DuckDB library it never links
// against. Any thread may call these; the loader's failure texts are per thread, and each call
// reads its own.
#pragma once

#include <string_view>

#include "duckdb_error.hpp"

namespace quillmere::analytical::loader {

// An open library handle, owned: closed (dlclose) when the object is destroyed. Every address
// resolved from it is valid only while it, or the table holding it, lives.
class Library {
 public:
  Library() = default;
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

namespace platform {

// Opens the library with every symbol bound at load time (RTLD_NOW, no visibility flag), so an
// unresolvable dependency fails here rather than at some later call. A bare file name is
// searched for by the loader; anything with a slash is taken as a path.
// Failures: a path with a NUL byte gives "DuckDB shared-library path contains an interior NUL
// byte"; a loader failure gives "failed to load DuckDB shared library: {}" with the loader's
// text (not-UTF-8 bytes replaced), or "unknown dynamic-loader error" when it has none.
DuckDbResult<Library> open(std::string_view path);

// The address of `name` in the library. A loader failure gives "DuckDB shared library is missing
// required symbol {name}: {loader's text}"; a null address with no failure reported gives
// "DuckDB shared library returned a null address for required symbol {name}".
DuckDbResult<void*> symbol(const Library& library, const char* name);

// The address of `name` when the library has it, null otherwise: for calls the bridge can do
// without. Never fails.
void* optional_symbol(const Library& library, const char* name);

}  // namespace platform
}  // namespace quillmere::analytical::loader
