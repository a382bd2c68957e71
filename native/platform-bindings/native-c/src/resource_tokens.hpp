// The one process-wide token counter of the runtime interface. Sessions, connections,
// exchanges, prepared syncs and rebases, sync outcomes and operations, analytical handles and
// buffers all draw from it, so a token names at most one object of any kind and is never
// reused. It starts at 1; 0 is never drawn and means "none" wherever a token is accepted.
//
// Lock-free: any thread may draw at any time without blocking. A drawn token that its caller
// then fails to register is lost, not returned.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace quillmere {

// The next token. Once the counter reaches the largest u64 value (so the last token ever issued
// is 2^64 - 2) every draw fails with InternalFailure "{kind} token space is exhausted"; `kind`
// names the asker ("buffer", "engine", "connection", ...).
Result<std::uint64_t> draw_token(std::string_view kind);

// Test hooks: read and set the value the next draw would hand out.
std::uint64_t next_resource_for_testing();
void set_next_resource_for_testing(std::uint64_t value);

}  // namespace quillmere
