// Locking one of the bridge's mutexes. A mutex that an exception unwound through stays poisoned
// (the state it guards may be half-changed); every later attempt is refused with the bridge's own
// error, "{label} was poisoned".
#pragma once

#include <string_view>
#include <utility>

#include "duckdb_error.hpp"
#include "poisonable_mutex.hpp"

namespace quillmere::analytical {

inline DuckDbResult<PoisonableMutex::Guard> lock(PoisonableMutex& mutex, std::string_view label) {
  auto guard = mutex.lock(label);
  if (!guard) return engine_failure("{} was poisoned", label);
  return std::move(*guard);
}

}  // namespace quillmere::analytical
