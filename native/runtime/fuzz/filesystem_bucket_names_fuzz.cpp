// Arbitrary names found in a bucket directory into the object-name decoder: the input is a shard
// directory's name and a file name, separated by the first newline (no newline: a file directly in
// "objects"). Every name accepted as an object must be exactly the name its key encodes to, and
// every key must come back from the name it encodes to. Staging names are classified too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapters/filesystem_bucket_names.hpp"

namespace names = quillmere::filesystem_bucket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view shard = newline == std::string_view::npos ? "" : input.substr(0, newline);
  const std::string_view file =
      newline == std::string_view::npos ? input : input.substr(newline + 1);

  if (auto key = names::decoded_name(shard, file)) {
    const names::ObjectName encoded = names::encoded_name(*key);
    if (encoded.shard != shard || encoded.file != file) std::abort();
    if (names::stripe(*key) >= names::kStripes) std::abort();
  }

  if (auto key = quillmere::BucketKey::parse(input)) {
    const names::ObjectName encoded = names::encoded_name(*key);
    if (encoded.file.size() >= names::kMaxDirectName) std::abort();
    if (names::decoded_name(encoded.shard, encoded.file) != key) std::abort();
  }

  (void)names::is_staging_leftover(input);
  return 0;
}
