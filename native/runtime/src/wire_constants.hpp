// Fixed texts compiled into every writer and reader of a bucket. None is configurable, and each is
// used in exactly one derivation.
#pragma once

#include <string_view>

namespace quillmere::wire_constants {

// Names an encryption key by HMAC-SHA-256 under the key. Changing it orphans every stored bucket.
inline constexpr std::string_view kKeyIdentityLabel = "quillmere encryption key id v1";
static_assert(kKeyIdentityLabel.size() == 30);

// Hashed into every ancestry-proof leaf. Changing it orphans every stored bucket.
inline constexpr std::string_view kAncestryLeafTag = "quillmere ancestry leaf v1";
static_assert(kAncestryLeafTag.size() == 26);

// Hashed into every ancestry-proof node. Changing it orphans every stored bucket.
inline constexpr std::string_view kAncestryNodeTag = "quillmere ancestry node v1";
static_assert(kAncestryNodeTag.size() == 26);

// Hashed into every ancestry-proof frontier. Changing it orphans every stored bucket.
inline constexpr std::string_view kAncestryFrontierTag = "quillmere ancestry frontier v1";
static_assert(kAncestryFrontierTag.size() == 30);

}  // namespace quillmere::wire_constants
