// The host's view of a sync: the sync result record built from the SDK's `SyncResult`, and the
// wrapper that turns the host's C hook function into the SDK's sync hook.
//
// Ownership. Every string list and buffer a built record names belongs to whoever receives the
// record (the sync export's caller, or the host's hook), who releases them with
// quillmere_sync_result_release_v1. A failed build leaves nothing registered.
//
// The hook runs on the automatic-sync driver's thread, marked as inside the sync hook for the
// length of the host's function, so the host's calls into databases and remotes from there are
// refused instead of waiting for locks the paused sync holds. Any thread.
#pragma once

#include <memory>

#include "application_abi/errors.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/sync_result.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

// Consumes `result`: its lists move into the string-list registry, its conflict message into a
// runtime buffer, its failure into the embedded error record.
AbiResult<QuillmereSyncResultV1> build_sync_result(application_sdk::SyncResult result);

// The SDK hook over the host's function and user data; none for a null function. The user data is
// never dereferenced, only handed back.
std::shared_ptr<application_sdk::SyncHook> on_sync_hook(QuillmereSyncHookV1 function,
                                                        void* user_data);

}  // namespace quillmere::application_abi
