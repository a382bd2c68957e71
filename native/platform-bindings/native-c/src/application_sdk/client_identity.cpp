/*
 * Settles the identity of a database directory by treating one small file in it as the only source
 * of the answer. A given identity is checked first, then the directory is created and opened, and
 * a candidate is written only when the file is missing. The candidate is flushed under a temporary
 * name and then takes the final name without replacing a file already there. The identity is read
 * back from the file in either case, so a process that loses the race gets the winner's identity,
 * or fails if it was given a different one. Success is reported only after the directory is
 * flushed.
 */
#include "application_sdk/client_identity.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fmt/format.h>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "unicode_space.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk {

namespace {

using platform::File;
using platform::IoError;
using platform::IoResult;
using platform::IoStatus;

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvSwappedBasis = 0x84222325cbf29ce4ULL;
constexpr std::string_view kDisagrees = "client_id disagrees with the durable database identity";

// Compares explicit ranges instead of calling isalnum, whose answer depends on the locale and
// which is undefined for negative char values.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each byte is mixed in by XOR before the multiplication, the order that makes this FNV-1a rather
// than FNV-1. The product wraps modulo 2^64 by design, and empty input returns the starting hash
// unchanged.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t hash) {
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

QuillmereError identity_error(std::string message, std::string_view remedy) {
  return sdk_error(std::move(message), code::kInvalidArgument, remedy,
                   ErrorCategory::ChangeRequired);
}

// A platform failure with the directory the caller gave: the platform's text alone does not say
// which path it concerns.
QuillmereError platform_error(std::string_view step, const std::filesystem::path& directory,
                              std::string_view failure, std::string_view remedy) {
  return identity_error(fmt::format("{} {}: {}", step, utf8_lossy(directory.native()), failure),
                        remedy);
}

QuillmereError storage_error(const std::filesystem::path& directory, const IoError& error) {
  return platform_error("cannot write the client identity file in", directory, error.message(),
                        identity_remedy::kWritableStorage);
}

QuillmereError read_error(std::string message) {
  return identity_error(std::move(message), identity_remedy::kRepairIdentity);
}

QuillmereError read_error(const std::filesystem::path& directory, const IoError& error) {
  return platform_error("cannot read the client identity file in", directory, error.message(),
                        identity_remedy::kRepairIdentity);
}

// Fills the whole span or throws: getrandom may return fewer bytes than asked, so the loop
// continues at the first unfilled byte, and a call interrupted by a signal is repeated. Any other
// error leaves the loop with the bytes gathered so far intact.
void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == bytes.size()) return;
  // A kernel without getrandom still has the library's own source.
  std::random_device device;
  // Only the tail that getrandom did not fill is written here. Each device call yields an unsigned
  // int, of which the low eight bits are kept.
  for (std::uint8_t& byte : bytes.subspan(filled)) byte = static_cast<std::uint8_t>(device());
}

// Gathers the seed for a generated identity. No part has to be present for this to succeed: an
// unresolvable path is used as given, and a missing or non-UTF-8 HOSTNAME counts as empty. The
// random bytes make two calls differ even in one process and directory, so the result cannot be
// recomputed later and has to be stored.
std::string new_candidate(const std::filesystem::path& directory) {
  std::error_code ignored;
  std::filesystem::path canonical = std::filesystem::canonical(directory, ignored);
  if (ignored) canonical = directory;
  const std::string path_text = utf8_lossy(canonical.native());
  const char* host = ::getenv("HOSTNAME");
  std::string_view host_name = host == nullptr ? std::string_view() : std::string_view(host);
  if (!is_valid_utf8(host_name)) host_name = {};
  std::array<std::uint8_t, kClientIdRandomBytes> random_bytes{};
  fill_random(random_bytes);
  return generated_client_id(path_text, host_name, std::to_string(::getpid()), random_bytes);
}

// The stored identity, checked against a given one. Reading never follows a link at the name
// and never waits on a FIFO or device; only a regular file within the size limit is read.
std::expected<std::string, QuillmereError> read_identity(const File& directory,
                                                         const std::filesystem::path& path,
                                                         std::optional<std::string_view> given) {
  // The no_follow flag makes a symbolic link at the name fail the open, and non_blocking keeps a
  // FIFO without a writer from hanging it until the type check below can refuse it.
  auto file = platform::open_file_at({.read = true, .no_follow = true, .non_blocking = true},
                                     directory, std::string(kClientIdFileName));
  if (!file) return std::unexpected(read_error(path, file.error()));
  // The status is asked of the opened file, not of its name, so the type and size checked belong
  // to the file that is read even if the name is replaced meanwhile.
  auto status = file->status();
  if (!status) return std::unexpected(read_error(path, status.error()));
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(read_error("client identity file is not a regular file"));
  }
  // One byte beyond the limit shows a file that grew after the check.
  std::vector<std::uint8_t> buffer(kClientIdFileLimit + 1);
  auto length = file->read_at(buffer, 0);
  if (!length) return std::unexpected(read_error(path, length.error()));
  // Both sizes count: 4096 bytes pass and 4097 are refused, whether the status already showed them
  // or the file grew before the read.
  if (static_cast<std::uint64_t>(status->st_size) > kClientIdFileLimit ||
      *length > kClientIdFileLimit) {
    return std::unexpected(read_error(
        fmt::format("client identity file is larger than {} bytes", kClientIdFileLimit)));
  }
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), *length);
  if (!is_valid_utf8(text)) {
    return std::unexpected(read_error("client identity file is not valid UTF-8"));
  }
  // Trimming drops the line feed written after the identity and tolerates white space added by
  // hand. A blank file trims to empty, which is not portable, so it is refused rather than filled
  // with a new identity.
  const std::string_view stored = trim_white_space(text);
  if (!is_portable_identity(stored) || (given && *given != stored)) {
    return std::unexpected(
        identity_error(std::string(kDisagrees), identity_remedy::kOriginalIdentity));
  }
  // The view points into the local buffer, so the result must be a copy.
  return std::string(stored);
}

// A new file under a unique name in the directory holding `content`, flushed; its name.
IoResult<std::string> write_temporary(const File& directory, std::string_view content) {
  // The tag is drawn anew on each pass. A name collision is retried while attempt is below 8,
  // which gives at most nine tries; any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    std::array<std::uint8_t, 8> tag{};
    fill_random(tag);
    // With process id 42 the name is the identity file's name, then ".42.", sixteen hex digits
    // from the eight tag bytes, and ".tmp".
    std::string name = fmt::format("{}.{}.", kClientIdFileName, ::getpid());
    for (const std::uint8_t byte : tag) name += fmt::format("{:02x}", byte);
    name += ".tmp";
    auto file = platform::open_file_at(
        {.write = true, .create_new = true, .no_follow = true, .non_blocking = true}, directory,
        name);
    if (!file) {
      if (file.error().code() == EEXIST && attempt < 8) continue;
      return std::unexpected(file.error());
    }
    const auto bytes = std::as_bytes(std::span(content));
    IoStatus written = file->write_all(std::span(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // The content must be on disk before the file gets its final name, or a crash could leave that
    // name on an empty or partial file. Closing is checked too, since some file systems report a
    // write error only then.
    if (written) written = file->sync_all();
    if (written) written = file->close();
    if (!written) {
      (void)directory.operations().remove_at(directory.fd(), name);
      return std::unexpected(written.error());
    }
    return name;
  }
}

// Gives the flushed temporary file the identity file's name unless that name exists; an existing
// name is no failure, since the file there is then read. A hard link fails on an existing name;
// a file system without hard links renames without replacing.
IoStatus place_without_replacing(const File& directory, const std::string& temporary) {
  const std::string target(kClientIdFileName);
  // Linking is tried first because it is atomic and fails with EEXIST instead of overwriting, so
  // one of several racing processes wins and the winner's file stays untouched.
  int rc = ::linkat(directory.fd(), temporary.c_str(), directory.fd(), target.c_str(), 0);
  if (rc != 0 && (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP)) {
#if defined(__APPLE__)
    rc = ::renameatx_np(directory.fd(), temporary.c_str(), directory.fd(), target.c_str(),
                        RENAME_EXCL);
#else
    rc = ::renameat2(directory.fd(), temporary.c_str(), directory.fd(), target.c_str(),
                     RENAME_NOREPLACE);
#endif
  }
  // The error is saved before the removal below, which may overwrite errno.
  const int error = rc == 0 ? 0 : errno;
  // After a rename the temporary name is already gone; nothing else holds it.
  (void)directory.operations().remove_at(directory.fd(), temporary);
  if (error != 0 && error != EEXIST) return std::unexpected(IoError(error));
  return {};
}

}  // namespace

bool is_portable_identity(std::string_view identity) {
  // The empty check has to come first, since front() on an empty view is undefined.
  if (identity.empty() || identity.size() > kMaximumIdentityBytes) return false;
  if (!is_ascii_alphanumeric(identity.front())) return false;
  // A single character leaves nothing to check here and is accepted. For example, "a.b:1" passes,
  // "a/b" fails here and "-a" has already failed on its first character.
  for (const char c : identity.substr(1)) {
    if (!is_ascii_alphanumeric(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

QuillmereError not_portable_identity() {
  return identity_error("client_id is not a portable quillmere identity",
                        identity_remedy::kPortableIdentity);
}

// The result has 7 + 32 = 39 characters and begins with a letter, so it always satisfies
// is_portable_identity and can be read back.
std::string generated_client_id(
    std::string_view path_text, std::string_view host_name, std::string_view process_id,
    std::span<const std::uint8_t, kClientIdRandomBytes> random_bytes) {
  std::vector<std::uint8_t> seed;
  // The 3 counts the NUL separators. Path "/data", an empty host and process "42" give 5 + 0 + 2 +
  // 3 + 16 = 26 bytes.
  seed.reserve(path_text.size() + host_name.size() + process_id.size() + 3 + random_bytes.size());
  const auto append = [&seed](std::string_view text) {
    seed.insert(seed.end(), text.begin(), text.end());
  };
  append(path_text);
  // The separators keep neighbouring parts apart; without them "ab" with "c" and "a" with "bc"
  // would give the same bytes.
  seed.push_back(0);
  append(host_name);
  seed.push_back(0);
  append(process_id);
  seed.push_back(0);
  seed.insert(seed.end(), random_bytes.begin(), random_bytes.end());
  return fmt::format("client-{:016x}{:016x}", fnv1a(seed, kFnvOffsetBasis),
                     fnv1a(seed, kFnvSwappedBasis));
}

std::expected<std::string, QuillmereError> client_id(const std::filesystem::path& directory,
                                                     std::optional<std::string_view> given) {
  // Refused before anything touches the disk, so an unusable identity creates no directory.
  if (given && !is_portable_identity(*given)) return std::unexpected(not_portable_identity());
  std::error_code created;
  std::filesystem::create_directories(directory, created);
  if (created) {
    return std::unexpected(platform_error("cannot create local directory", directory,
                                          created.message(), identity_remedy::kWritablePath));
  }
  auto opened = platform::open_directory(directory, false);
  if (!opened) {
    return std::unexpected(platform_error("cannot open local directory", directory,
                                          opened.error().message(),
                                          identity_remedy::kWritableStorage));
  }
  File& handle = *opened;

  // Most settles find the file; only a missing one is written.
  auto existing = handle.operations().status_at(handle.fd(), std::string(kClientIdFileName));
  // Only a missing name leads to writing. Any other failure is left to read_identity, whose own
  // open then decides and reports the error.
  if (!existing && existing.error().code() == ENOENT) {
    const std::string candidate = given ? std::string(*given) : new_candidate(directory);
    auto temporary = write_temporary(handle, candidate + "\n");
    if (!temporary) return std::unexpected(storage_error(directory, temporary.error()));
    if (auto placed = place_without_replacing(handle, *temporary); !placed) {
      return std::unexpected(storage_error(directory, placed.error()));
    }
  }
  auto identity = read_identity(handle, directory, given);
  if (!identity) return identity;
  // The name must be durable before the branch stores the identity, whoever linked it: an open
  // that read a file its writer had not yet flushed into the directory must not outlive it.
  if (auto synced = handle.sync_all(); !synced) {
    return std::unexpected(storage_error(directory, synced.error()));
  }
  return identity;
}

}  // namespace quillmere::application_sdk
