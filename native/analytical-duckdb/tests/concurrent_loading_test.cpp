// Threads acquiring the DuckDB library at once: the process-wide registry loads one library and
// hands every thread that asks for it the same table, and refuses every other library meanwhile.
// On the stub library and a copy of it, so that ThreadSanitizer checks the registry too (it does
// not run the real library; see cmake/Targets.cmake).
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffi.hpp"
#include "scanner.hpp"
#include "support/duckdb_test_library.hpp"

namespace quillmere::analytical::concurrent_loading_test {
namespace {

using testing::complete_stub_path;
using testing::TempDirectory;

std::string refusal(const std::string& active) {
  return "another DuckDB shared library is already active: " +
         std::filesystem::canonical(active).string();
}

TEST(ConcurrentLoading, AcquisitionsLoadOnceAndShareTheTable) {
  TempDirectory directory;
  const std::string copy = directory.file("libduckdb-copy.so");
  std::filesystem::copy_file(complete_stub_path(), copy);

  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const ffi::Api>> tables(kThreads);
  std::vector<std::string> refusals(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // One thread asks for the copy, which only the first library to win the registry gets.
      auto api = scanner::acquire_api(i == 0 ? copy : complete_stub_path());
      if (api) {
        tables[i] = std::move(*api);
      } else {
        refusals[i] = api.error().message();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Either the copy won and every other thread was refused, or the copy was refused and every
  // other thread shares one table.
  const bool copy_won = tables[0] != nullptr;
  for (int i = 1; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (copy_won) {
      EXPECT_EQ(refusals[i], refusal(copy));
    } else {
      ASSERT_NE(tables[i], nullptr) << refusals[i];
      EXPECT_EQ(tables[i], tables[1]);
    }
  }
  if (!copy_won) {
    EXPECT_EQ(refusals[0], refusal(complete_stub_path()));
  }
  EXPECT_NE(scanner::callback_api(), nullptr);
  tables.clear();
  EXPECT_EQ(scanner::callback_api(), nullptr);
}

}  // namespace
}  // namespace quillmere::analytical::concurrent_loading_test
