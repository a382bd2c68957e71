// The byte layout of the runtime interface's records, pinned for the C++ side: the C header
// declares the structs, and these checks stop a change to either from moving a field the host
// reads at a fixed offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillmere_runtime.h"

namespace quillmere {

using ErrorV1 = QuillmereRuntimeErrorV1;

// The version word of every runtime record and the answer of quillmere_runtime_abi_version_v1.
inline constexpr std::uint32_t kRuntimeAbiVersion = 1;
inline constexpr std::uint32_t kErrorRecordSize = 48;

static_assert(sizeof(ErrorV1) == kErrorRecordSize);
static_assert(alignof(ErrorV1) == 8);
static_assert(offsetof(ErrorV1, size) == 0);
static_assert(offsetof(ErrorV1, version) == 4);
static_assert(offsetof(ErrorV1, status) == 8);
static_assert(offsetof(ErrorV1, primary_code) == 12);
static_assert(offsetof(ErrorV1, extended_code) == 16);
static_assert(offsetof(ErrorV1, reserved) == 20);
static_assert(offsetof(ErrorV1, message_buffer) == 24);
static_assert(offsetof(ErrorV1, message_data) == 32);
static_assert(offsetof(ErrorV1, message_len) == 40);

}  // namespace quillmere
