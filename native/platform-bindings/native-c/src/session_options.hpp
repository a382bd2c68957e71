// The session and connection option records a host passes to the open and connect calls, turned
// into engine values: the open plan of a session, the attachment settings of its connections and
// the revision a sparse session reads.
//
// Parsers run on the caller's thread before anything is started; each reads the host's record
// once, never writes it and keeps nothing of it. Every refusal is a ContractViolation; the first
// failed check ends the parse, in the order the record's checks are listed below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "checkpoint.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "runtime_records.hpp"
#include "sql.hpp"

namespace quillmere {

// File name of the session's database under its root when the host names none.
inline constexpr std::string_view kDefaultDatabaseFileName = "quillmere_runtime-engine";

// Everything a session open call needs of its options.
struct OpenPlan {
  // Absent: the session's connections do not checkpoint.
  std::optional<CheckpointOptions> checkpoint;
  // Holds the directory local storage and, by default, the database file.
  std::string root;
  ClientId client_id;
  std::uint64_t local_budget_bytes = 0;
  std::uint64_t minimum_local_budget_bytes = 0;
  std::uint64_t quarantine_record_limit = 0;
  std::optional<EncryptionKey> encryption_key;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::WalExclusiveV1;
  // The database path as resolved here, with SQLite's default VFS.
  SqliteConfig sqlite;
  // Container size above which the directory local storage compacts.
  std::uint64_t local_compaction_bytes = 0;
  // Verify WAL header and frame checksums whenever a committed transaction leaves the log.
  bool wal_validation = true;
};

// What the attachment options decide for every connection of a session.
struct AttachmentSettings {
  std::optional<CheckpointOptions> checkpoint;
  bool wal_validation = false;
};

// Size, version, unknown flags, a zero compaction threshold; then root ("root must not be
// empty", "root must not contain an embedded NUL byte"), client_id ("client_id: {rule}"),
// engine_profile, database_path. The text fields fail as the interface's text reader does
// ("{field} data is null for a nonempty slice", "{field} is not UTF-8"). The plan checkpoints at
// the default limits and verifies WAL checksums.
Result<OpenPlan> parse_open_options(const OpenOptionsV1* options);

// Size, version, unknown flags, wal_validation; then, with flag bit 0, the checkpoint limits
// by CheckpointOptions's own checks. Without the flag the limits are not read.
Result<AttachmentSettings> parse_attachment_options(const AttachmentOptionsV1* options);

// The open options first (their failure wins), then the attachment options, whose checkpoint
// choice and WAL validation replace the plan's.
Result<OpenPlan> parse_configured_open_options(const OpenOptionsV1* options,
                                               const AttachmentOptionsV1* attachment);

// Size, version, unknown flags, reserved word. With flag bit 0 the revision bytes, whatever
// they are; without it the revision must be all zero and the result is none (follow the head).
Result<std::optional<Digest>> parse_sparse_options(const SparseOptionsV1* options);

}  // namespace quillmere
