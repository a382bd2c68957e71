// What the benchmark programs share: a scratch directory on the disk under test, and turning a
// failed step into an exception that the benchmark reports with SkipWithError.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "error.hpp"

namespace quillmere::bench {

inline void check(const Status& status, const char* what) {
  if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().debug_string());
}

template <typename T>
T take(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}

// A fresh directory named after `name`, removed with its contents at the end. Set
// QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
class BenchDirectory {
 public:
  explicit BenchDirectory(const std::string& name) {
    const char* chosen = std::getenv("QUILLMERE_BENCH_DIR");
    const std::filesystem::path base = chosen != nullptr && *chosen != '\0'
                                           ? std::filesystem::path(chosen)
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / ("quillmere-" + name + "-bench-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::bench
