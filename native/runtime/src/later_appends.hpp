// What the recovery scan of the local container makes of damage that no intact record is tied to:
// the remains of the interrupted last append, which the storage cuts off, or damage that later
// appends follow, which it refuses, since cutting there would drop groups already acknowledged.
//
// A crash of the writer tears only the last append, at the boundaries of the sectors the device
// writes whole, and every group is synced before it is acknowledged. So what follows damage at
// position s is either the torn append's own bytes (its header at s, its value after it, zeros
// where sectors never reached the disk, zeros written ahead after it), or later appends. Two
// things tell them apart:
//
// - What is left of the header at s says how far the torn append can reach. A header as written,
//   or one that lost only part of its tag, holds the payload's length, and the append wrote
//   nothing past it: a non-zero byte there is no tear. A header that lost its length (zeroed, or
//   torn at a sector boundary inside it) says nothing. Bytes no tear can leave (a foreign tag, a
//   length no process could have held in memory) rule a tear out.
// - Later appends end the file: the last of them is an intact record (a known tag, a matching
//   checksum, a payload that decodes) that ends where the file ends, or where only zeros follow,
//   and whose group identifier no earlier record carries, since the storage never appends a
//   group twice. A record image inside a torn value ends where the value's own bytes go on, so it
//   ends the file only when the tear falls exactly at its end.
//
// Damage is refused when such a last record follows it, unless the header at s states a reach
// that everything after it lies within. After a header that lost its length, a record lost whole
// before the last group and a torn append whose value ends with a record image look the same;
// the acknowledged group is taken for what it is, and the refusal leaves the file as it was. A
// last record right after an intact record of the same or an earlier group (by its declared
// length) proves nothing: that is a value repeating a record image, or holding a copy of this
// very container.
//
// The search is a pass backwards over the bytes after the damage for record shapes that end the
// file (and those that end where one of them starts), and one checksum pass, each shape's
// checksum taken from the running one: linear in the file. When the shapes are too many to
// settle within bounded work the damage is refused rather than cut.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "local_container.hpp"
#include "platform.hpp"

namespace quillmere {

// The identifiers of the groups accepted before the damage (a snapshot's receipts included).
using AcceptedGroups = std::unordered_set<std::string>;

// Whether intact records of later appends follow the damaged record at `damage_start` in the
// `length` bytes of `file`, by the rule above. Reads the file; writes nothing.
ContainerResult<bool> later_appends_follow(platform::File& file, std::uint64_t length,
                                           std::uint64_t damage_start,
                                           const AcceptedGroups& accepted);

}  // namespace quillmere
