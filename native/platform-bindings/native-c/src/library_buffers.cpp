#include "library_buffers.hpp"

#include <utility>

namespace quillmere {

BufferRegistry& buffer_registry() {
  static BufferRegistry* const registry = new BufferRegistry(kBufferRegistryNames);
  return *registry;
}

Result<BufferTriple> allocate_buffer(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return BufferTriple{};
  // The host sees exactly the result's bytes, with no spare capacity behind them.
  bytes.shrink_to_fit();
  // Moving the vector into the registry keeps its storage, so the pointer stays the host's.
  const BufferTriple triple{0, bytes.data(), bytes.size()};
  auto token = buffer_registry().insert(std::move(bytes));
  if (!token) return std::unexpected(std::move(token).error());
  return BufferTriple{*token, triple.data, triple.length};
}

Status release_buffer(std::uint64_t token) {
  if (token == 0) return {};
  std::vector<std::uint8_t> bytes;
  {
    auto locked = buffer_registry().lock();
    if (!locked) return std::unexpected(std::move(locked).error());
    auto taken = locked->take(token);
    if (!taken) return std::unexpected(std::move(taken).error());
    bytes = std::move(*taken);
  }
  return {};  // the bytes are freed here, after the registry lock is released
}

void discard_buffers(std::span<const BufferTriple> buffers) noexcept {
  try {
    auto locked = buffer_registry().lock();
    if (!locked) return;
    for (const BufferTriple& buffer : buffers) {
      if (buffer.token != 0) locked->entries().erase(buffer.token);
    }
  } catch (...) {
    // Only building the poisoned-lock refusal can throw, and that refusal is dropped anyway.
  }
}

}  // namespace quillmere
