/*
 * Answers whether the calling thread may enter an export, and turns failures into the host's
 * record and the return value 1. The refusal checks read the runtime's callback depth and the hook
 * depth kept here.
 */
#include "application_abi/export_frame.hpp"

#include "lib.hpp"

namespace quillmere::application_abi {
namespace {

// A count, not a flag, so leaving an inner scope (2 to 1) still leaves the thread inside the hook.
thread_local std::uint32_t SYNC_HOOK_DEPTH = 0;
thread_local bool THROW_IN_BODIES = false;

}  // namespace

SyncHookScope::SyncHookScope() noexcept { ++SYNC_HOOK_DEPTH; }
SyncHookScope::~SyncHookScope() { --SYNC_HOOK_DEPTH; }

bool inside_storage_callback() noexcept { return CALLBACK_DEPTH != 0; }
bool inside_sync_hook() noexcept { return SYNC_HOOK_DEPTH != 0; }

AbiStatus refuse_reentry() {
  if (!inside_storage_callback() && !inside_sync_hook()) return {};
  return failed(caller("recursive Application ABI entry is refused", remedy::kCallAfterCallback));
}

AbiStatus refuse_close_reentry() {
  // Tested first because refuse_reentry would refuse this case too, with its general message.
  if (inside_storage_callback()) {
    return failed(
        caller("recursive close from a storage callback is refused", remedy::kCloseAfterCallback));
  }
  return refuse_reentry();
}

namespace testing {
void throw_in_export_bodies(bool enabled) noexcept { THROW_IN_BODIES = enabled; }
bool throwing_in_export_bodies() noexcept { return THROW_IN_BODIES; }
}  // namespace testing

std::uint32_t report_panic(QuillmereErrorV1* record) noexcept {
  try {
    // Building the message string can throw, which would end the process if it left this noexcept
    // function.
    write_error(record, internal_failure(std::string(kApplicationPanicMessage)));
  } catch (...) {
    // Not even the message could be built: the category alone still tells the host.
    write_empty_error(record);
    if (record != nullptr)
      record->category = static_cast<std::uint32_t>(ErrorCategory::Internal) + 1;
  }
  return 1;
}

std::uint32_t report_failure(QuillmereErrorV1* record, const QuillmereError& error) noexcept {
  write_error(record, error);
  return 1;
}

}  // namespace quillmere::application_abi
