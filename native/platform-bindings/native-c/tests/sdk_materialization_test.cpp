/*
 * Checks on a real file system that claiming a path creates a new directory and that removing the
 * claim deletes that directory and nothing else. A claim carries the resolved path and the
 * directory's device and inode numbers. Removal goes by that identity, not by the path alone, so
 * the tests claim, rearrange the tree, remove, and then look at what is left. A path that is not
 * new yields no claim at all.
 */
#include "application_sdk/materialization.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_materialization_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

// The stream is a temporary, so the file is flushed and closed when the statement ends. A missing
// parent directory would go unreported.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A directory outside the claim with a file and a subdirectory holding another file.
void make_outside(const fs::path& outside) {
  fs::create_directories(outside / "sub");
  write_file(outside / "keep.txt", "keep");
  write_file(outside / "sub" / "keep.txt", "keep");
}

// Checks both depths, since a removal that strayed outside could take the nested file and leave
// the top one, or the reverse.
void expect_outside_intact(const fs::path& outside) {
  EXPECT_TRUE(fs::is_regular_file(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(outside / "sub" / "keep.txt"));
}

TEST(Materialization, NewPathIsClaimedAndRemovedWithItsContentsButNotItsParents) {
  TempDirectory root("materialize");
  const auto claim = claim_directory(root.path() / "p1" / "p2" / "snap");
  ASSERT_TRUE(claim.has_value());
  ASSERT_TRUE(claim->identity.has_value());
  // The existing part of the path comes back with its links resolved and the newly created
  // components appended, so the expected value needs the canonical root.
  EXPECT_EQ(claim->path, fs::canonical(root.path()) / "p1" / "p2" / "snap");
  ASSERT_TRUE(fs::is_directory(claim->path));
  struct stat status {};
  ASSERT_EQ(::stat(claim->path.c_str(), &status), 0);
  EXPECT_EQ(*claim->identity, (DirectoryIdentity{status.st_dev, status.st_ino}));

  // What a runtime session leaves: files, nested directories, a dangling link.
  fs::create_directories(claim->path / "a" / "b");
  write_file(claim->path / "container", "data");
  write_file(claim->path / "a" / "b" / "deep", "data");
  // The target never exists, so removal has to delete the link itself instead of following it.
  fs::create_symlink(root.path() / "nowhere", claim->path / "a" / "dangling");

  claim->remove();
  // symlink_status does not follow links, so even a leftover dangling link would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(claim->path)));
  EXPECT_TRUE(fs::is_directory(root.path() / "p1" / "p2"));
  claim->remove();  // a second removal finds nothing and does nothing
  EXPECT_TRUE(fs::is_directory(root.path() / "p1" / "p2"));
}

TEST(Materialization, PathsThatAreNotNewAreUnclaimed) {
  TempDirectory root("materialize");
  fs::create_directory(root.path() / "existing");
  write_file(root.path() / "existing" / "keep.txt", "keep");
  write_file(root.path() / "file", "keep");
  write_file(root.path() / "blocker", "a file where a parent belongs");
  fs::create_symlink(root.path() / "existing", root.path() / "link");
  // In turn: a directory, a file, a path below a file, a link to a directory, a relative path and
  // the root.
  const fs::path unclaimed[] = {
      root.path() / "existing", root.path() / "file",  root.path() / "blocker" / "snap",
      root.path() / "link",     fs::path("relative"),  fs::path("/"),
  };
  for (const fs::path& path : unclaimed) {
    EXPECT_FALSE(claim_directory(path).has_value()) << path;
  }
  EXPECT_TRUE(fs::is_regular_file(root.path() / "existing" / "keep.txt"));
  // A refused relative path must not leave a directory behind in the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(Materialization, TrailingSeparatorNamesTheDirectory) {
  TempDirectory root("materialize");
  // With the trailing slash the last path component is empty; the claim must still name "snap" and
  // return the path without the slash.
  const auto claim = claim_directory((root.path() / "snap").string() + "/");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->path, fs::canonical(root.path()) / "snap");
  claim->remove();
  EXPECT_FALSE(fs::exists(root.path() / "snap"));
}

TEST(Materialization, WithoutIdentityNothingIsRemoved) {
  TempDirectory root("materialize");
  fs::create_directory(root.path() / "snap");
  write_file(root.path() / "snap" / "keep.txt", "keep");
  // Without a recorded identity there is nothing to match the directory against, so it stays, even
  // though the path is right.
  Materialization{std::nullopt, root.path() / "snap"}.remove();
  EXPECT_TRUE(fs::is_regular_file(root.path() / "snap" / "keep.txt"));
}

// Between claim and remove, something changes what the path or its contents lead to; removal
// must then touch nothing but entries of the claimed directory itself.
struct Interference {
  const char* name;
  void (*change)(const fs::path& snap, const fs::path& root);
  bool snap_survives;  // whatever is at the claimed path afterwards is left alone
};

const Interference kInterferences[] = {
    {"directory replaced by another directory",
     [](const fs::path& snap, const fs::path& root) {
       // Renaming instead of deleting keeps the claimed inode in use, so the replacement cannot
       // happen to receive the same number.
       fs::rename(snap, root / "moved");
       make_outside(snap);
     },
     true},
    {"link inside to an outside directory",
     [](const fs::path& snap, const fs::path& root) {
       // The claimed directory keeps its identity here, so removal goes ahead; it must delete the
       // links at both depths without entering their targets.
       fs::create_symlink(root / "outside", snap / "to-outside");
       fs::create_directory(snap / "inner");
       fs::create_symlink(root / "outside", snap / "inner" / "to-outside");
       fs::create_symlink(root / "outside" / "keep.txt", snap / "to-file");
     },
     false},
    {"directory swapped for a link to an outside directory",
     [](const fs::path& snap, const fs::path& root) {
       // Following the link would reach a directory with another identity, so the link has to
       // stay.
       fs::rename(snap, root / "moved");
       fs::create_symlink(root / "outside", snap);
     },
     true},
    {"parent swapped for a link to a directory with a same-named child",
     [](const fs::path& snap, const fs::path& root) {
       // The unchanged path now leads to other/snap, while the claimed directory sits in
       // old-parent/snap.
       const fs::path parent = snap.parent_path();
       fs::rename(parent, root / "old-parent");
       fs::create_directory(root / "other");
       make_outside(root / "other" / snap.filename());
       fs::create_symlink(root / "other", parent);
     },
     true},
};

TEST(Materialization, RemovalNeverReachesOutsideTheClaimedDirectory) {
  for (const Interference& row : kInterferences) {
    SCOPED_TRACE(row.name);
    TempDirectory root_directory("materialize");
    // Canonical, so that the claim's resolved path and the paths built here are spelled alike.
    const fs::path root = fs::canonical(root_directory.path());
    make_outside(root / "outside");
    const auto claim = claim_directory(root / "parent" / "snap");
    ASSERT_TRUE(claim.has_value());
    write_file(claim->path / "own.txt", "own");

    row.change(claim->path, root);
    claim->remove();

    expect_outside_intact(root / "outside");
    if (row.snap_survives) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(claim->path)));
      // Two of the rows move the claimed directory here; its own file must survive, as removal
      // does not go after a directory that was moved.
      if (fs::exists(root / "moved")) {
        EXPECT_TRUE(fs::is_regular_file(root / "moved" / "own.txt"));
      }
      if (fs::exists(root / "other")) {
        expect_outside_intact(root / "other" / "snap");
      }
      // Skips the row where the path itself is now a link; in the others that survive, a foreign
      // directory stands there and must be whole.
      if (fs::is_directory(fs::symlink_status(claim->path))) {
        expect_outside_intact(claim->path);
      }
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(claim->path)));
    }
    EXPECT_TRUE(fs::exists(root / "parent"));
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_materialization_test
