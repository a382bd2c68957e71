#include "resource_tokens.hpp"

#include <atomic>
#include <limits>

namespace quillmere {
namespace {

// Constant-initialised, so it holds 1 before any code of the library runs.
constinit std::atomic<std::uint64_t> next_resource{1};

}  // namespace

Result<std::uint64_t> draw_token(std::string_view kind) {
  std::uint64_t value = next_resource.load();
  do {
    if (value == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::InternalFailure, "{} token space is exhausted", kind);
    }
  } while (!next_resource.compare_exchange_weak(value, value + 1));
  return value;
}

std::uint64_t next_resource_for_testing() { return next_resource.load(); }

void set_next_resource_for_testing(std::uint64_t value) { next_resource.store(value); }

}  // namespace quillmere
