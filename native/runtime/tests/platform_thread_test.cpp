#include "platform_thread.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>
#include <thread>

namespace quillmere {
namespace {

TEST(OsThreadName, KeepsTheFirstFifteenBytes) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  for (const Case& c : {Case{"quillmere_runtime-database-owner", "quillmere_runti"},
                        Case{"quillmere-auto-sync-7", "quillmere-auto-"},
                        Case{"exactly-15-byte", "exactly-15-byte"},
                        Case{"short", "short"},
                        Case{"", ""}}) {
    EXPECT_EQ(os_thread_name(c.name), c.shown) << c.name;
  }
}

// The system reuses std::thread::id once a thread has been joined; the identity must not follow.
TEST(CurrentThreadIdentity, IsNeverReusedByLaterThreads) {
  const std::uint64_t main_identity = current_thread_identity();
  EXPECT_NE(main_identity, 0u);
  EXPECT_EQ(current_thread_identity(), main_identity);
  std::set<std::uint64_t> seen{main_identity};
  for (int round = 0; round < 16; ++round) {
    std::uint64_t identity = 0;
    std::thread([&] { identity = current_thread_identity(); }).join();
    EXPECT_TRUE(seen.insert(identity).second) << "identity " << identity << " handed out twice";
  }
}

}  // namespace
}  // namespace quillmere
