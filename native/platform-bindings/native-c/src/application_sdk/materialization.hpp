// The directory a snapshot open created for itself, and its removal when the snapshot closes.
// A claim creates the directory as one new entry below the canonical form of its parent and
// records its device and inode; an existing path is never claimed, so a snapshot never removes a
// directory it did not create.
//
// Removal works on descriptors, never on paths that a link could redirect: the directory is
// opened without following a link and compared by device and inode, its contents are removed
// through directory descriptors that never follow a link (a link is removed as an entry, never
// followed), and the directory itself goes last through its parent's descriptor, only while its
// name still has the recorded device and inode. Any thread; nothing here fails.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quillmere::application_sdk {

// A directory's device and inode numbers, as the file system reports them.
struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const DirectoryIdentity&) const = default;
};

struct Materialization {
  // Read right after creation; absent when it could not be read or the entry was no directory,
  // and then nothing is ever removed.
  std::optional<DirectoryIdentity> identity;
  // The created directory, below the canonical form of its parent.
  std::filesystem::path path;

  // Removes the claimed directory with everything in it if the path still names that same
  // directory; otherwise, and on every error, leaves things as they are.
  void remove() const noexcept;
};

// Creates the missing parents of `path` (0777 before the umask), then `path` itself as one new
// directory. Nothing when the path has no parent or last component, or when any creation fails,
// an existing entry at `path` included.
std::optional<Materialization> claim_directory(const std::filesystem::path& path);

}  // namespace quillmere::application_sdk
