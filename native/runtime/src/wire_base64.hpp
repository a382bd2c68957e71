// Base64 written straight into a record being built.
#pragma once

#include "wire.hpp"

namespace quillmere::wire {

// Appends the same text as `encode_standard_base64` to `out`.
void append_standard_base64(ByteView bytes, Bytes& out);

}  // namespace quillmere::wire
