// What the recovery scan of the local container makes of damage that no intact record is tied to:
// the remains of the interrupted last append, which the storage cuts off, or damage that later
// appends follow, which it refuses, since cutting there would drop groups already acknowledged.
//
// A crash of the writer tears only the last append, at the boundaries of the 512-byte sectors the
// device writes whole, and every group is synced before it is acknowledged. So what follows damage
// at position s is either the torn append's own bytes (its header at s, its value after it, zeros
// where sectors never reached the disk or past the tear, zeros written ahead after it), or later
// appends. Two things tell them apart:
//
// - What is left of the header at s says how far the torn append can reach. Each part of it that
//   lies in one sector is as written or all zeros (a tear inside the tag may leave zeros before
//   the rest of it), and the chunked path writes the checksum last: a part that is not all zeros
//   was written. The length then reads as written, or smaller where a lost part took some of its
//   bytes; the append wrote nothing past it, so a non-zero byte there is no tear. A length that
//   reads as zeros says nothing. Bytes no tear leaves rule a tear out: a foreign tag, a length no
//   process could have held in memory, payload bytes in the header's own sector that begin no
//   group of that length, or a record whose every byte is in the file with no zeros where a tear
//   would leave them and a checksum that the chunked path's last write did not leave torn (zeros
//   on one side of a sector boundary inside it, the payload's own checksum on the other).
// - Later appends end the file: the outermost intact record (a known tag, a matching checksum, a
//   payload whose first bytes frame a group) that ends where the file ends, or where only zeros
//   follow, is the last of them unless its group was accepted before the damage (a copy: the
//   storage never appends a group twice) or an intact record of its own group ends where it starts
//   (a value repeating an image). A record image inside a torn value ends where the value's own
//   bytes go on, so it ends the file only when the tear falls at its end, or among zeros that end
//   its own value. The two exceptions hold only for what the torn append can have written: not
//   for bytes past the end of a damaged record whose header kept its length exactly as written.
//
// Damage is refused when such a last record follows it, unless the header at s states a reach
// that everything after it lies within. After a header that lost its length, a record lost whole
// before the last group and a torn append whose value ends with a record image look the same; the
// acknowledged group is taken for what it is, and the refusal leaves the file as it was. The same
// bytes read the other way when the group before the last was built to match the last (its value
// opening an image of an accepted group that runs through the last record, or ending with an image
// of the last group's identifier): a torn append whose value holds such images is cut, and so is
// the lost record they look like.
//
// The search reads the bytes after the damage a few times over: one pass for where the content
// ends, one for its checksum, one for the outermost last record (each record's checksum taken from
// the running one, its group from its first 256 bytes) and one for a record of the same group
// before it. Linear in the file, in memory of one chunk, whatever the values hold.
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
