#include "ffi.hpp"

#include <utility>

namespace quillmere::analytical::ffi {

DuckDbResult<std::shared_ptr<const Api>> Api::load(std::string_view path) {
  auto library = loader::platform::open(path);
  if (!library) return std::unexpected(std::move(library).error());
  // Built privately and published only whole; on a failure the library closes with `library`.
  std::shared_ptr<Api> api(new Api());

  // Each entry's address converts to its own pointer type; dlsym gives object pointers, which
  // POSIX guarantees to convert to function pointers.
#define QUILLMERE_DUCKDB_ENTRY(name, result, parameters)                         \
  {                                                                              \
    auto address = loader::platform::symbol(*library, #name);                    \
    if (!address) return std::unexpected(std::move(address).error());            \
    api->name = reinterpret_cast<result(*) parameters>(*address);                \
  }
#include "ffi_entries.hpp"
#undef QUILLMERE_DUCKDB_ENTRY

  api->duckdb_bind_set_cardinality =
      reinterpret_cast<decltype(api->duckdb_bind_set_cardinality)>(
          loader::platform::optional_symbol(*library, "duckdb_bind_set_cardinality"));

  api->library_ = std::move(*library);
  return std::shared_ptr<const Api>(std::move(api));
}

}  // namespace quillmere::analytical::ffi
