/*
 * Maps bucket keys to file names and back, and names the lock and staging files. Encoding decides
 * what is valid: `decoded_name` rebuilds a key from the hex text and encodes it again, so a name
 * counts only when both directions agree. Writers pick their lock through `stripe`, and recovery
 * recognises what `staging_name` wrote through `is_staging_leftover`.
 */
#include "adapters/filesystem_bucket_names.hpp"

#include <fmt/format.h>

#include <string>

#include "wire.hpp"

namespace quillmere::filesystem_bucket {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ObjectName encoded_name(const BucketKey& key) {
  std::string hex = wire::lower_hex(wire::bytes_of(key.text()));
  // A 125-byte key gives 250 hex characters plus 4 for the suffix, 254, and stays direct. A
  // 126-byte key gives 256, which is not below the limit, so its first 2 characters become the
  // shard and the last 250 the file.
  if (hex.size() + kObjectSuffix.size() < kMaxDirectName) {
    return ObjectName{{}, hex.append(kObjectSuffix)};
  }
  const std::size_t cut = hex.size() - kShardedTail;
  return ObjectName{hex.substr(0, cut), hex.substr(cut).append(kObjectSuffix)};
}

std::optional<BucketKey> decoded_name(std::string_view shard, std::string_view file) {
  if (!file.ends_with(kObjectSuffix)) return std::nullopt;
  std::string hex(shard);
  hex.append(file.substr(0, file.size() - kObjectSuffix.size()));
  std::optional<std::string> text = wire::decode_lower_hex(hex);
  if (!text) return std::nullopt;
  // Portable keys are ASCII, so the key rule also settles UTF-8.
  auto key = BucketKey::parse(std::move(*text));
  if (!key) return std::nullopt;
  // A key stored in the wrong place (sharded when it fits one name, or the reverse) is not ours.
  const ObjectName expected = encoded_name(*key);
  if (expected.shard != shard || expected.file != file) return std::nullopt;
  return std::move(*key);
}

std::size_t stripe(const BucketKey& key) {
  const Digest digest = Digest::of(key.text());
  // The digest's first four hexadecimal digits, as a number.
  const std::size_t value = std::stoul(std::string(digest.text().substr(0, 4)), nullptr, 16);
  // Four digits span 65536 values, a multiple of 64, so the stripes fill evenly; 00ff, for
  // example, is 255 and lands in stripe 63.
  return value % kStripes;
}

std::string stripe_lock_name(const BucketKey& key) { return fmt::format("object-{}", stripe(key)); }

std::string cell_lock_name(std::string_view cell) { return fmt::format("{}.lock", cell); }

std::array<std::string, kLockCount> lock_names() {
  std::array<std::string, kLockCount> names;
  for (std::size_t i = 0; i < kStripes; ++i) names[i] = fmt::format("object-{}", i);
  names[kStripes] = cell_lock_name(kHeadCell);
  names[kStripes + 1] = cell_lock_name(kFloorCell);
  return names;
}

std::string staging_name(pid_t pid, std::uint64_t sequence, std::string_view target_file) {
  return fmt::format("write-{}-{}-{}.tmp", pid, sequence, wire::sha256_hex(target_file));
}

bool is_staging_leftover(std::string_view name) {
  constexpr std::string_view kStart = "write-";
  constexpr std::string_view kEnd = ".tmp";
  // Ten is the combined length of the two fixed parts, so the length computed below cannot drop
  // under zero.
  if (name.size() < 10 || !name.starts_with(kStart) || !name.ends_with(kEnd)) return false;
  std::string_view middle = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  const std::size_t first = middle.find('-');
  if (first == std::string_view::npos || !all_digits(middle.substr(0, first))) return false;
  const std::string_view rest = middle.substr(first + 1);
  const std::size_t second = rest.find('-');
  if (second == std::string_view::npos) return all_digits(rest);
  if (!all_digits(rest.substr(0, second))) return false;
  return Digest::parse(rest.substr(second + 1)).has_value();
}

}  // namespace quillmere::filesystem_bucket
