// The re-encryption step behind quillmere_admin_reencrypt_v1, apart from the export so that its
// order of checks can be driven directly: the two remote entries, then the options record, then
// the SDK's re-encryption. The caller holds both entry locks, the smaller handle's first.
#pragma once

#include "application_abi/errors.hpp"
#include "application_abi/handles.hpp"
#include "application_sdk/admin.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

// Refuses, in this order: a released or closed source ("source remote is released", "source
// remote is closed"), the same for the target, unknown flags, source-key or revision bytes without
// their flag, an all-zero new key. The key bytes are copied into storage wiped when freed.
AbiResult<application_sdk::admin::KeyRotationReport> run_reencrypt(
    const RemoteEntry& source, const RemoteEntry& target,
    const QuillmereReencryptOptionsV1& record);

}  // namespace quillmere::application_abi
