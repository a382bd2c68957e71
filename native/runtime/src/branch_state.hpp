// The branch's side of its local storage: the names under "branch/" where each kind of record
// lives, and the codecs of the four small records (identity, base, clock, quarantine tombstone).
//
//   "branch/identity"                      {"client_id":"...","encryption_key_id":D|null,
//                                           "engine_profile":"rollback-v1"|"wal-exclusive-v1",
//                                           "format":1}
//   "branch/base"                          {"format":1,"piece_digests":[D,...],"revision":D|null}
//                                          (a null revision has no pages)
//   "branch/clock"                         {"format":1,"next_commit":N,"next_operation":N}
//   "branch/quarantine-tombstone/" H ".json"
//                                          {"format":1,"horizon_revision":D,"sequence":N,
//                                           "transaction_id":"..."}
//   "branch/outbox/" S "-" H ".json"       local commit waiting for publication (commit.hpp)
//   "branch/prepared/" S "-" H ".json"     the prepared commit of the rollback profile
//   "branch/rebase/queue/" S "-" H ".json" replay queue entry
//   "branch/quarantine/" S "-" H ".json"   quarantine record
//   "branch/quarantine-unreported/" S "-" H ".json"
//                                          the same record, until a report named it
//   "branch/pieces/" D                     a page image named by its digest
//   "branch/sync/frozen.json"              frozen prefix marker (commit.hpp)
//   "branch/rebase/state.json"             rebase state
//   "branch/quarantine-tombstones-v1"      marker that the tombstones are set up
//
// D is a 64-character lower-case digest; N a counter of 0 to 2^63 - 1 (counters are unsigned in
// memory, signed on the wire); S a sequence as exactly 20 decimal digits, so one family's names
// sort by sequence; H the transaction ID's bytes as lower-case hexadecimal, two digits a byte.
//
// Pure functions and plain values: any thread may call them, a refusal leaves nothing behind.
// Every refusal is `InvalidRecord`, except the canonical-JSON reader's own errors, which pass
// through; the caller chooses the kind it reports them under.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "wire.hpp"

namespace quillmere {

// Who writes the branch, with which key and in which capture mode; fixed when the branch is made.
struct BranchIdentity {
  // A `ClientId` text.
  std::string client_id;
  // The identity of the database encryption key; absent when the database is not sealed.
  std::optional<Digest> encryption_key_id;
  SqliteEngineProfile engine_profile;

  bool operator==(const BranchIdentity&) const = default;
};

// A quarantined transaction identifier, remembered with the revision that bounds it.
struct QuarantineTombstone {
  TransactionId transaction_id;
  Digest horizon_revision;
  std::uint64_t sequence = 0;

  bool operator==(const QuarantineTombstone&) const = default;
};

namespace branch_state {

// Fixed names.
inline constexpr std::string_view kIdentityName = "branch/identity";
inline constexpr std::string_view kBaseName = "branch/base";
inline constexpr std::string_view kClockName = "branch/clock";
inline constexpr std::string_view kFrozenPrefixName = "branch/sync/frozen.json";
inline constexpr std::string_view kRebaseStateName = "branch/rebase/state.json";
inline constexpr std::string_view kQuarantineTombstonesMarkerName =
    "branch/quarantine-tombstones-v1";

// Name families.
inline constexpr std::string_view kBranchPrefix = "branch/";
inline constexpr std::string_view kPiecesPrefix = "branch/pieces/";
inline constexpr std::string_view kQuarantineTombstonePrefix = "branch/quarantine-tombstone/";
// Auxiliary records of the capture file systems.
inline constexpr std::string_view kAuxiliaryPrefix = "vfs/";

// A family of records named by sequence and transaction ID, and the label its refusals carry.
struct CommitRecordFamily {
  std::string_view prefix;
  std::string_view label;
};
inline constexpr CommitRecordFamily kOutbox{"branch/outbox/", "outbox"};
inline constexpr CommitRecordFamily kPrepared{"branch/prepared/", "prepared"};
inline constexpr CommitRecordFamily kReplayQueue{"branch/rebase/queue/", "replay"};
inline constexpr CommitRecordFamily kQuarantine{"branch/quarantine/", "quarantine"};
inline constexpr CommitRecordFamily kUnreportedQuarantine{"branch/quarantine-unreported/",
                                                          "unreported quarantine"};

// The width of a sequence in a name: enough for every unsigned 64-bit value.
inline constexpr std::size_t kSequenceDigits = 20;

// ---- Names ----------------------------------------------------------------------------------
// The builders combine parts that are already valid, so their result is always a portable name;
// a text that is not (an over-long transaction ID, a bad fixed text) is a fault of the caller and
// throws std::logic_error "branch-owned local name is portable".

LocalName name(std::string_view fixed);
// A fixed prefix of the names above, for listing one family.
LocalPrefix prefix(std::string_view fixed);
// "branch/pieces/" + digest.
LocalName piece_name(const Digest& digest);
// "invalid local piece name: {name}".
WireResult<Digest> parse_piece_name(const LocalName& name);

// prefix + 20-digit sequence + "-" + hex transaction ID + ".json".
LocalName transaction_record_name(std::string_view prefix, std::uint64_t sequence,
                                  std::string_view transaction_id);

struct CommitRecordName {
  std::uint64_t sequence = 0;
  TransactionId transaction_id;

  bool operator==(const CommitRecordName&) const = default;
};
// The parts of a name of the family `prefix`; refusals name `label`: "invalid {label} record name:
// {name}", "invalid {label} sequence: {name}" (twenty digits beyond the unsigned 64-bit range),
// "invalid {label} transaction encoding: {name}", or the hex refusals of `decode_ascii_hex`.
WireResult<CommitRecordName> parse_commit_record_name(const LocalName& name,
                                                      std::string_view prefix,
                                                      std::string_view label);

// "branch/quarantine-tombstone/" + hex transaction ID + ".json".
LocalName quarantine_tombstone_name(std::string_view transaction_id);
// "invalid quarantine tombstone name: {name}", "invalid quarantine tombstone transaction encoding:
// {name}", or the hex refusals of `decode_ascii_hex`.
WireResult<TransactionId> parse_quarantine_tombstone_name(const LocalName& name);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string ascii_hex(std::string_view bytes);
// The ASCII text that `ascii_hex` wrote: "outbox transaction hex is invalid" for an empty or odd
// text or any character but 0-9 and a-f, "outbox transaction hex is not ASCII" for a byte of
// 0x80 or more. Every family's names share these texts.
WireResult<std::string> decode_ascii_hex(std::string_view hex);

// ---- Records --------------------------------------------------------------------------------

wire::Bytes identity_bytes(const BranchIdentity& identity);
WireResult<BranchIdentity> decode_identity(wire::ByteView bytes);

struct BranchBase {
  // The published revision the branch stands on; absent for a branch never based on one.
  std::optional<Digest> revision;
  // One digest per page of that revision, in page order.
  std::vector<Digest> piece_digests;

  bool operator==(const BranchBase&) const = default;
};
wire::Bytes base_bytes(const std::optional<Digest>& revision,
                       std::span<const Digest> piece_digests);
// "an unpublished fresh branch cannot have base pieces" for pages without a revision.
WireResult<BranchBase> decode_base(wire::ByteView bytes);

struct BranchClock {
  // The sequence the next local commit takes.
  std::uint64_t next_commit = 0;
  // The number the next branch operation takes.
  std::uint64_t next_operation = 0;

  bool operator==(const BranchClock&) const = default;
};
// "{next commit|next operation} exceeds the signed 64-bit wire range".
WireResult<wire::Bytes> clock_bytes(std::uint64_t next_commit, std::uint64_t next_operation);
WireResult<BranchClock> decode_clock(wire::ByteView bytes);

// "quarantine sequence exceeds the signed 64-bit wire range".
WireResult<wire::Bytes> encode_quarantine_tombstone(const QuarantineTombstone& tombstone);
WireResult<QuarantineTombstone> decode_quarantine_tombstone(wire::ByteView bytes);

}  // namespace branch_state
}  // namespace quillmere
