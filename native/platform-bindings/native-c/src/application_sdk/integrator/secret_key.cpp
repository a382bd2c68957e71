/*
 * Lets the SecretKey destructor wipe raw memory by handing it as a byte span to wipe_secret.
 */
#include "application_sdk/integrator/secret_key.hpp"

#include <span>

#include "wire.hpp"

namespace quillmere::application_sdk::integrator {

void wipe_secret_bytes(void* bytes, std::size_t length) noexcept {
  wipe_secret(std::span<std::uint8_t>(static_cast<std::uint8_t*>(bytes), length));
}

}  // namespace quillmere::application_sdk::integrator
