// Sealing a plaintext too large to hold whole (defined in wire.cpp, beside `seal`).
#pragma once

#include <functional>

#include "wire.hpp"

namespace quillmere::wire {

// Takes the plaintext one piece at a time.
using PlaintextSink = std::function<void(ByteView)>;

// The bytes `seal(key, plaintext)` gives, handed to `emit` in order as they are made (the nonce,
// the ciphertext piece by piece, the tag), for a plaintext `write_plaintext` gives to its sink in
// pieces. It is called twice and must give the same bytes both times: the nonce is derived from
// the digest of the whole plaintext before any of it is encrypted. The same refusals as `seal`;
// after a refusal `emit` may have had a part of the bytes.
WireResult<void> seal_in_pieces(KeyView key,
                                const std::function<void(const PlaintextSink&)>& write_plaintext,
                                const std::function<void(ByteView)>& emit);

}  // namespace quillmere::wire
