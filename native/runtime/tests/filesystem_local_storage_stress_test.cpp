// Large groups have their checksums computed on threads of their own while the committing thread
// writes them; this runs many such commits, interleaved with small ones and with reads, under the
// sanitizers (ThreadSanitizer included) and checks every value afterwards and after a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "local_storage_fixtures.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::filesystem_local_storage_stress_test {
namespace {

using namespace quillmere::testing;

TEST(FilesystemLocalStorageStressTest, LargeAndSmallGroupsInterleave) {
  TempDirectory directory;
  const auto root = directory.path() / "db";
  // Small enough that the large values keep the container compacting.
  constexpr std::uint64_t kThreshold = 8u << 20;
  auto storage = open_storage(root, kThreshold);
  ASSERT_TRUE(storage);
  State expected;
  for (int i = 0; i < 24; ++i) {
    const std::string key = "v/" + std::to_string(i % 4);
    const std::size_t size = i % 3 == 0 ? (1u << 20) + 4096 * i : 100 + i;
    const std::string value(size, static_cast<char>('a' + i));
    ASSERT_EQ(storage->commit(group("g" + std::to_string(i)),
                              {put(key, value), append("log", std::to_string(i) + ";")}),
              true);
    expected[key] = value;
    expected["log"] += std::to_string(i) + ";";
    auto read = storage->read(name(key));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), size);
  }
  EXPECT_GT(storage->counters().compactions, 0u);
  EXPECT_EQ(state_of(*storage), expected);
  storage.reset();
  storage = open_storage(root, kThreshold);
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), expected);
  EXPECT_EQ(storage->counters().tail_repairs, 0u);
}

}  // namespace
}  // namespace quillmere::filesystem_local_storage_stress_test
