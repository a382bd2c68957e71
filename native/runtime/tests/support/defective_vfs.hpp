// Registration tests of the capture file systems: a damaged copy of SQLite's default VFS, made the
// default for the life of one `DefectiveDefaultVfs` and the real one restored after. Not for use
// while another thread opens SQLite connections.
#pragma once

#include <functional>

#include "sqlite3.h"

namespace quillmere::testing {

class DefectiveDefaultVfs {
 public:
  explicit DefectiveDefaultVfs(const std::function<void(sqlite3_vfs&)>& defect)
      : real_(sqlite3_vfs_find(nullptr)), copy_(*real_) {
    copy_.zName = "quillmere-test-defective";
    copy_.pNext = nullptr;
    defect(copy_);
    sqlite3_vfs_register(&copy_, 1);
  }
  ~DefectiveDefaultVfs() {
    sqlite3_vfs_unregister(&copy_);
    sqlite3_vfs_register(real_, 1);
  }
  DefectiveDefaultVfs(const DefectiveDefaultVfs&) = delete;
  DefectiveDefaultVfs& operator=(const DefectiveDefaultVfs&) = delete;

 private:
  sqlite3_vfs* real_;
  sqlite3_vfs copy_;
};

// An xFullPathname that always refuses with SQLITE_CANTOPEN.
inline int refuse_full_path(sqlite3_vfs*, const char*, int, char*) { return SQLITE_CANTOPEN; }

}  // namespace quillmere::testing
