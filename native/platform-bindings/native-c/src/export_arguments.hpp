// Turning the host's arguments and broken preconditions into errors. Stateless; any thread.
// Every refusal here is a ContractViolation without detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quillmere {

// An owned copy of the host's text (pointer, length); nothing of the host's memory is kept.
// Length 0 is the empty text whatever the pointer. A null pointer with a nonzero length fails
// with "{what} data is null for a nonempty slice"; bytes that are not UTF-8 fail with
// "{what} is not UTF-8".
Result<std::string> read_utf8(const void* data, std::uint64_t length, std::string_view what);

// A value that failed its type's validation, reported as "{field}: {message}".
QuillmereRuntimeError validation(std::string_view field, std::string_view message);

// A broken precondition of the interface, reported with `message` as it is.
QuillmereRuntimeError contract(std::string_view message);

}  // namespace quillmere
