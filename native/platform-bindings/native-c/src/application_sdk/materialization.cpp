#include "application_sdk/materialization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform.hpp"

namespace quillmere::application_sdk {

namespace {

using platform::EntryType;
using platform::File;

DirectoryIdentity identity_of(const struct stat& status) {
  return DirectoryIdentity{status.st_dev, status.st_ino};
}

// Empties the open directory `directory`. Subdirectories are opened without following a link, so
// a link planted anywhere below, or a subdirectory swapped for one, is only ever unlinked.
void remove_contents(const File& directory) {
  platform::FileOperations& operations = directory.operations();
  auto entries = operations.read_directory(directory.fd());
  if (!entries) return;
  for (const platform::DirectoryEntry& entry : *entries) {
    bool is_directory = entry.type == EntryType::Directory;
    if (entry.type == EntryType::Unknown) {
      auto status = operations.status_at(directory.fd(), entry.name);
      is_directory = status && S_ISDIR(status->st_mode);
    }
    if (!is_directory) {
      (void)operations.remove_at(directory.fd(), entry.name);
      continue;
    }
    auto child = platform::open_directory_at(directory, entry.name, true);
    if (!child) {
      // Replaced by something that is no directory since the listing: unlink that entry.
      (void)operations.remove_at(directory.fd(), entry.name);
      continue;
    }
    remove_contents(*child);
    (void)child->close();
    (void)::unlinkat(directory.fd(), entry.name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void Materialization::remove() const noexcept {
  if (!identity) return;
  try {
    const std::filesystem::path name = path.filename();
    if (name.empty()) return;
    auto parent = platform::open_directory(path.parent_path(), false);
    if (!parent) return;
    auto directory = platform::open_directory_at(*parent, name, true);
    if (!directory) return;
    auto status = directory->status();
    if (!status || !S_ISDIR(status->st_mode) || identity_of(*status) != *identity) return;
    remove_contents(*directory);
    (void)directory->close();
    // The name must still be this directory; a directory moved away and replaced keeps living.
    auto current = parent->operations().status_at(parent->fd(), name);
    if (!current || !S_ISDIR(current->st_mode) || identity_of(*current) != *identity) return;
    (void)::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR);
  } catch (...) {
    // Removal is best effort; an allocation failure leaves the rest in place.
  }
}

std::optional<Materialization> claim_directory(const std::filesystem::path& path) {
  std::filesystem::path target_path = path;
  // "a/b/" names the directory "a/b".
  if (!target_path.has_filename() && target_path.has_relative_path()) {
    target_path = target_path.parent_path();
  }
  const std::filesystem::path parent = target_path.parent_path();
  const std::filesystem::path name = target_path.filename();
  if (parent.empty() || name.empty()) return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return std::nullopt;
  std::filesystem::path canonical_parent = std::filesystem::canonical(parent, error);
  if (error) canonical_parent = parent;
  Materialization claim{std::nullopt, canonical_parent / name};
  if (::mkdir(claim.path.c_str(), 0777) != 0) return std::nullopt;
  struct stat status {};
  if (::lstat(claim.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    claim.identity = identity_of(status);
  }
  return claim;
}

}  // namespace quillmere::application_sdk
