/*
 * Turns the SDK's sync results into the C record a host reads, and wraps a host's C function so
 * that the SDK can call it as a hook. A record is built in steps: the transaction lists are
 * registered first, then the fields that belong to the result's kind are filled in, and a failure
 * on the way takes the lists out again. The hook builds its record the same way and hands it to
 * the host by value; if building fails, it sends a record of kind `Failed` with the reason
 * instead.
 */
#include "application_abi/sync_records.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"
#include "library_buffers.hpp"

namespace quillmere::application_abi {
namespace {

using application_sdk::SyncResult;
using application_sdk::SyncResultKind;

// Without a revision the record keeps its empty values, so `revision_present` is what says whether
// the 32 bytes mean anything.
void write_revision(QuillmereSyncResultV1& record,
                    const std::optional<std::array<std::uint8_t, 32>>& revision) {
  if (!revision) return;
  record.revision_present = 1;
  std::copy(revision->begin(), revision->end(), record.revision);
}

// Both lists registered, or neither.
AbiStatus register_lists(SyncResult& result, QuillmereSyncResultV1& record) {
  auto replayed = insert_string_list(std::move(result.replayed_transactions));
  if (!replayed) return failed(std::move(replayed).error());
  auto quarantined = insert_string_list(std::move(result.quarantined_transactions));
  // The record gets its handles only after both registrations, so undoing the first one here
  // leaves no dead handle in it.
  if (!quarantined) {
    remove_string_list(*replayed);
    return failed(std::move(quarantined).error());
  }
  record.replayed_transactions = *replayed;
  record.quarantined_transactions = *quarantined;
  return {};
}

// An empty message registers nothing and leaves the triple zero.
AbiStatus register_sync_message(const std::string& message, QuillmereSyncResultV1& record) {
  if (message.empty()) return {};
  // The bytes are copied, so the buffer does not depend on `result`, which ends with the build. No
  // terminating zero is added; the length marks the end.
  auto buffer = allocate_buffer(std::vector<std::uint8_t>(message.begin(), message.end()));
  if (!buffer) return failed(internal_failure(buffer.error()));
  record.conflict_message = QuillmereBufferV1{buffer->token, buffer->data, buffer->length};
  return {};
}

// The host function and its user data, kept unchanged for the hook's whole life.
class HostSyncHook {
 public:
  HostSyncHook(QuillmereSyncHookV1 function, void* user_data)
      : function_(function), user_data_(user_data) {}

  void operator()(const SyncResult& result) const {
    // The build consumes its argument, so it is given a copy and the SDK's own result stays whole.
    auto built = build_sync_result(result);
    QuillmereSyncResultV1 record;
    if (built) {
      record = *built;
    } else {
      record = empty_sync_result();
      record.kind = static_cast<std::uint32_t>(SyncResultKind::Failed);
      write_error(&record.error, built.error());
    }
    // From here on the record's lists and buffers are the host's.
    SyncHookScope inside;
    function_(user_data_, record);
  }

 private:
  QuillmereSyncHookV1 function_;
  void* user_data_;
};

}  // namespace

AbiResult<QuillmereSyncResultV1> build_sync_result(SyncResult result) {
  QuillmereSyncResultV1 record = empty_sync_result();
  // Any kind may name quarantines: a replay that a crash interrupted is reported by whatever
  // result comes next. Empty lists register nothing.
  if (auto registered = register_lists(result, record); !registered) {
    return failed(std::move(registered).error());
  }
  switch (result.kind) {
    case SyncResultKind::UpToDate:
    case SyncResultKind::Published:
    case SyncResultKind::Pulled:
      write_revision(record, result.revision);
      break;
    case SyncResultKind::Conflict:
      // The message is the only step in this switch that can fail. The lists are already
      // registered by then and must be removed, since the caller gets no record through which to
      // release them.
      if (auto registered = register_sync_message(result.message, record); !registered) {
        remove_string_list(record.replayed_transactions);
        remove_string_list(record.quarantined_transactions);
        return failed(std::move(registered).error());
      }
      write_revision(record, result.revision);
      break;
    case SyncResultKind::Failed:
      // A failed result may come without an error; the record then has kind `Failed` and an empty
      // error.
      if (result.error) write_error(&record.error, *result.error);
      break;
  }
  // The enum's numeric values are what the host reads, so reordering `SyncResultKind` would change
  // the C interface.
  record.kind = static_cast<std::uint32_t>(result.kind);
  return record;
}

std::shared_ptr<application_sdk::SyncHook> on_sync_hook(QuillmereSyncHookV1 function,
                                                        void* user_data) {
  if (function == nullptr) return nullptr;
  return std::make_shared<application_sdk::SyncHook>(HostSyncHook(function, user_data));
}

}  // namespace quillmere::application_abi
