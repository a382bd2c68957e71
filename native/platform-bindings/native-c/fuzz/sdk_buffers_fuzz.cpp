// Arbitrary bytes as the result buffers the SDK decodes: the rows decoder and the detail-buffer
// reads must answer with a value or a refusal, never crash, never read outside the input, and
// never allocate more than the input's length allows (the options file sets a tight malloc limit).
// Input: one byte choosing the decoder, then the buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "application_sdk/integrator/buffer_readers.hpp"
#include "application_sdk/integrator/sql_buffers.hpp"

namespace {

using namespace quillmere::application_sdk::integrator;

void read_details(std::span<const std::uint8_t> bytes) {
  DetailReader reader(bytes);
  // The reads the detail decoders make, in turn, until one fails or the bytes run out.
  for (unsigned step = 0; reader.remaining() > 0; ++step) {
    bool read = false;
    switch (step % 4) {
      case 0: read = reader.count(45, "quarantine").has_value(); break;
      case 1: read = reader.strings().has_value(); break;
      case 2: read = reader.string().has_value(); break;
      default: read = reader.sized().has_value(); break;
    }
    if (!read) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto rows = decode_rows(buffer);
    if (!rows && rows.error().status != 18) __builtin_trap();
  } else {
    read_details(buffer);
  }
  return 0;
}
