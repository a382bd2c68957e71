// Turning the host's arguments and broken preconditions into errors. Stateless; any thread.
// Every refusal here is a ContractViolation without detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain.hpp"
#include "error.hpp"
#include "utf8.hpp"  // read_utf8, for the exports that take host text

namespace quillmere {

// A value that failed its type's validation, reported as "{field}: {message}".
QuillmereRuntimeError validation(std::string_view field, std::string_view message);

// A broken precondition of the interface, reported with `message` as it is.
QuillmereRuntimeError contract(std::string_view message);

// The text of a client identity the host passes, named `what` in the range's refusals. One longer
// than any identity gets the identity's own refusal, "{field}: {message}", before a byte is read.
Result<std::string> read_client_id_text(const std::uint8_t* data, std::uint64_t length,
                                        std::string_view what);

}  // namespace quillmere
