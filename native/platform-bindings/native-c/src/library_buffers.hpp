// Library-owned byte buffers: every variable-length result of the runtime interface is handed
// to the host as (token, pointer, length) and stays registered in the process-wide buffer
// registry until the host releases the token, exactly once, or a failed result discards it.
//
// Any thread may allocate, release or discard. A buffer's bytes neither move nor change from
// allocation to release, so the host may read them from any thread meanwhile; releasing a buffer
// while another thread still reads it is the host's error. A buffer the host never releases
// lives until the process ends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "token_registry.hpp"

namespace quillmere {

// What the host receives; all zero for an empty result.
struct BufferTriple {
  std::uint64_t token = 0;
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
};

using BufferRegistry = TokenRegistry<std::vector<std::uint8_t>>;

// The process-wide registry, created on first use and never destroyed, so that threads still
// running at exit find it intact.
BufferRegistry& buffer_registry();

// Registers `bytes` and hands them out. Empty bytes give the all-zero triple without drawing a
// token. Fails with "buffer token space is exhausted", "buffer registry lock is poisoned" or
// "buffer token collision"; the bytes are freed then.
Result<BufferTriple> allocate_buffer(std::vector<std::uint8_t> bytes);

// Frees one buffer. Token 0 succeeds without taking any lock; an unknown or released token
// fails with ContractViolation "buffer token is invalid or released" and changes nothing.
Status release_buffer(std::uint64_t token);

// Frees the buffers of a result that could not be completed: tokens 0 and tokens no longer
// registered are skipped, and a poisoned registry makes it do nothing. Reports no failure.
void discard_buffers(std::span<const BufferTriple> buffers) noexcept;

}  // namespace quillmere
