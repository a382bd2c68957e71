// The durable client identity of a database directory. The runtime keeps a session's client
// identity in its branch, so it must stay the same for a directory across restarts; the SDK keeps
// it in the file ".quillmere-client-id" directly in the directory, holding the identity and one
// line feed. The first settle of a directory writes the file, every later one reads it back.
//
// The file appears whole or not at all: it is written under a unique temporary name, flushed, and
// then linked (or, without hard links, renamed without replacing) to its name, so a crash or a
// concurrent settle never sees it half written; of several processes settling a new directory at
// once exactly one link succeeds and the others read what it wrote. The file is read without
// following a link or blocking, and only as a regular file of at most 4 KiB.
//
// Every failure is `invalid_argument`, category 0; the remedy tells the cases apart. Any thread;
// no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "application_sdk/quillmere_error.hpp"

namespace quillmere::application_sdk {

inline constexpr std::string_view kClientIdFileName = ".quillmere-client-id";
// The largest identity file that is read; a portable identity with white space fits easily.
inline constexpr std::size_t kClientIdFileLimit = 4096;
// Bytes of the system's random source mixed into a generated identity's seed.
inline constexpr std::size_t kClientIdRandomBytes = 16;

namespace identity_remedy {
inline constexpr std::string_view kPortableIdentity =
    "Use a nonempty portable identity up to 128 bytes.";
inline constexpr std::string_view kWritablePath = "Use a writable local database path and retry.";
inline constexpr std::string_view kWritableStorage =
    "Use writable durable local storage and retry.";
inline constexpr std::string_view kRepairIdentity =
    "Repair the durable database identity and retry.";
inline constexpr std::string_view kOriginalIdentity =
    "Use the original database identity and retry.";
}  // namespace identity_remedy

inline constexpr std::size_t kMaximumIdentityBytes = 128;

// 1 to kMaximumIdentityBytes bytes; the first an ASCII letter or digit, the others ASCII letters,
// digits, "-", ".", ":" or "_".
bool is_portable_identity(std::string_view identity);
// The refusal of a given identity that is not portable.
QuillmereError not_portable_identity();

// The identity generated from its seed: the path text, NUL, the host name, NUL, the process id
// in decimal, NUL and the random bytes. The seed is hashed twice with 64-bit FNV-1a, from the
// standard offset basis and from the basis with its 32-bit halves exchanged; the identity is
// "client-" and both hashes as 16 lower-case hex digits each.
std::string generated_client_id(
    std::string_view path_text, std::string_view host_name, std::string_view process_id,
    std::span<const std::uint8_t, kClientIdRandomBytes> random_bytes);

// Settles the identity of `directory`: checks a given identity, creates the directory with its
// missing parents, then returns the identity the file holds, writing the given one (or a newly
// generated one) first when there is no file. A stored identity that is not portable, or differs
// from a given one, fails with "client_id disagrees with the durable database identity". A
// failure leaves the created directory in place and never leaves a partial identity file.
std::expected<std::string, QuillmereError> client_id(const std::filesystem::path& directory,
                                                     std::optional<std::string_view> given);

}  // namespace quillmere::application_sdk
