// A fresh directory under the system's temporary directory (TMPDIR when set), removed with
// everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmere::testing {

class TempDirectory {
 public:
  // `prefix` names the directory ("quillmere-<prefix>-XXXXXX"), so a leftover shows its owner.
  explicit TempDirectory(std::string_view prefix = "test") {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("quillmere-" + std::string(prefix) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::testing
