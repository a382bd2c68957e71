// The beginnings of the messages of a failed file-system call of the directory bucket and of the
// local storage's open. Defined once because the application SDK recognises by them, among
// invalid arguments, a folder that refuses this process (its permission bits, a read-only mount):
// that asks the caller to grant the access, not to correct an argument.
#pragma once

#include <string_view>

namespace quillmere::access_refusal {

inline constexpr std::string_view kBucketCall = "bucket filesystem ";
inline constexpr std::string_view kLocalStorageCall = "local storage failed during ";

}  // namespace quillmere::access_refusal
