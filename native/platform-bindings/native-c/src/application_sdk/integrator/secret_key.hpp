// A copy of a database encryption key held by an SDK value (open options, session options): it
// reads like the optional 32 bytes it is, and overwrites its bytes with zeros when it goes, so no
// key is left behind in freed memory. Copies and moved-from values wipe themselves in turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmere::application_sdk::integrator {

// Overwrites `length` bytes at `bytes` with zeros in a way the compiler keeps.
void wipe_secret_bytes(void* bytes, std::size_t length) noexcept;

class SecretKey : public std::optional<std::array<std::uint8_t, 32>> {
 public:
  using std::optional<std::array<std::uint8_t, 32>>::optional;
  using std::optional<std::array<std::uint8_t, 32>>::operator=;
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey(SecretKey&&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  SecretKey& operator=(SecretKey&&) = default;
  ~SecretKey() { wipe_secret_bytes(this, sizeof(*this)); }

  friend bool operator==(const SecretKey& a, const SecretKey& b) {
    using Optional = std::optional<std::array<std::uint8_t, 32>>;
    return static_cast<const Optional&>(a) == static_cast<const Optional&>(b);
  }
};

}  // namespace quillmere::application_sdk::integrator
