// The database status record, filled from the SDK's `DatabaseStatus`. Pure; any thread.
#pragma once

#include "application_abi/errors.hpp"
#include "application_sdk/database.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

// The whole 128-byte record: the sync state as its number ("manual" 1 … "closed" 9), each absent
// revision and delay as a 0 flag and zeros. A sync state outside the nine fails with "application
// returned an unknown sync state" (internal_failure).
AbiResult<QuillmereDatabaseStatusV1> database_status(const application_sdk::DatabaseStatus& status);

}  // namespace quillmere::application_abi
