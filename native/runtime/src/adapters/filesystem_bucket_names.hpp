// The names the directory bucket gives things on disk. One format, shared by the storage that
// writes it, its listing that reads it back and its tests.
//
//   <root>/objects/<hex>.obj           an object whose key is at most 125 bytes
//   <root>/objects/<shard>/<tail>.obj  a longer key: <shard><tail> is its hex text, <tail> the
//                                      last 250 hex characters (so the file name has 254)
//   <root>/cells/head, cells/floor     the two cells' bytes, exactly as swapped in
//   <root>/locks/object-0 .. object-63 stripe locks; the stripe of a key is the first four hex
//                                      characters of SHA-256(key) read as a number, mod 64
//   <root>/locks/head.lock, floor.lock the cells' locks
//   <root>/staging/write-<pid>-<sequence>-<SHA-256 of the target file name>.tmp
//                                      a write in progress, renamed onto its target when done
//
// <hex> writes each byte of the key as two lower-case hexadecimal digits, high nibble first.
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain.hpp"

namespace quillmere::filesystem_bucket {

inline constexpr std::string_view kObjectsDirectory = "objects";
inline constexpr std::string_view kCellsDirectory = "cells";
inline constexpr std::string_view kLocksDirectory = "locks";
inline constexpr std::string_view kStagingDirectory = "staging";
inline constexpr std::string_view kObjectSuffix = ".obj";
inline constexpr std::string_view kHeadCell = "head";
inline constexpr std::string_view kFloorCell = "floor";

// A file name shorter than this lives directly in "objects".
inline constexpr std::size_t kMaxDirectName = 256;
// Hex characters of a sharded object's file name, before the suffix.
inline constexpr std::size_t kShardedTail = 250;
inline constexpr std::size_t kStripes = 64;
// Stripe locks "object-0" .. "object-63", then the head's and the floor's, in the one order in
// which anything that holds several of them takes them.
inline constexpr std::size_t kLockCount = kStripes + 2;

// Where an object lives below "objects": `shard` is empty for a file directly in it.
struct ObjectName {
  std::string shard;
  std::string file;
  bool operator==(const ObjectName&) const = default;
};

ObjectName encoded_name(const BucketKey& key);

// The key a file below "objects" holds, or nothing when the name is not one `encoded_name` gives
// (wrong suffix, odd length or non-hex text, upper-case digits, a key that is not portable, or a
// file in the wrong place for its length). A refused name is simply not an object.
std::optional<BucketKey> decoded_name(std::string_view shard, std::string_view file);

// 0 .. 63.
std::size_t stripe(const BucketKey& key);
// "object-{stripe}".
std::string stripe_lock_name(const BucketKey& key);
// "head.lock" or "floor.lock".
std::string cell_lock_name(std::string_view cell);
// Every lock file name, in the order they are taken.
std::array<std::string, kLockCount> lock_names();

// "write-{pid}-{sequence}-{SHA-256 of target_file}.tmp".
std::string staging_name(pid_t pid, std::uint64_t sequence, std::string_view target_file);
// A name `staging_name` could have given (the digest part may be missing): a dead writer's
// leftover, removed when the bucket is opened.
bool is_staging_leftover(std::string_view name);

}  // namespace quillmere::filesystem_bucket
