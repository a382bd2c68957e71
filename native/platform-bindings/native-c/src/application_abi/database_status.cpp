/*
 * Turns the SDK's database status into the fixed C record a host reads. The sync state's name is
 * resolved to a number first, so an unknown name fails before a record exists. Everything else is
 * then copied into a zeroed record, which is why absent optional values need no branch of their
 * own.
 */
#include "application_abi/database_status.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "application_abi/records.hpp"

namespace quillmere::application_abi {
namespace {

// In the order of their numbers, from 1.
constexpr std::array<std::string_view, 9> kSyncStates = {"manual",        "unbound", "scheduled",
                                                         "synchronizing", "idle",    "backoff",
                                                         "conflict",      "failed",  "closed"};

// An absent revision leaves `bytes` untouched, so the record must arrive zeroed. Taking the array
// by reference keeps sizeof at 32 rather than a pointer's size.
void write_status_revision(const std::optional<application_sdk::RevisionDigest>& revision,
                           std::uint32_t& present, std::uint8_t (&bytes)[32]) {
  present = revision ? 1 : 0;
  if (revision) std::memcpy(bytes, revision->data(), sizeof(bytes));
}

}  // namespace

AbiResult<QuillmereDatabaseStatusV1> database_status(
    const application_sdk::DatabaseStatus& status) {
  // 0 stands for no match, as the numbers start at 1: "scheduled" at index 2 becomes 3.
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < kSyncStates.size(); ++i) {
    if (kSyncStates[i] == status.sync_state) state = static_cast<std::uint32_t>(i + 1);
  }
  if (state == 0) return failed(internal_failure("application returned an unknown sync state"));
  QuillmereDatabaseStatusV1 record = sized_zero<QuillmereDatabaseStatusV1>();
  write_status_revision(status.base_revision, record.base_revision_present, record.base_revision);
  record.pending_commits = status.pending_commits;
  record.resident_piece_bytes = status.resident_piece_bytes;
  record.local_budget_bytes = status.local_budget_bytes;
  record.connection_count = status.connection_count;
  record.sync_state = state;
  if (status.next_sync_delay_ms) {
    record.next_sync_delay_present = 1;
    record.next_sync_delay_ms = *status.next_sync_delay_ms;
  }
  write_status_revision(status.conflict_revision, record.conflict_revision_present,
                        record.conflict_revision);
  record.closed = status.closed ? 1 : 0;
  return record;
}

}  // namespace quillmere::application_abi
