#include "wal_vfs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "wal_session.hpp"

namespace quillmere {
namespace {

using testing::WalTestConnection;
using testing::WalTestSession;

TEST(WalSmoke, InsertAndRead) {
  WalTestSession session;
  auto boot = session.bootstrap();
  ASSERT_TRUE(boot) << boot.error().debug_string();
  auto first = WalTestConnection::open(session);
  ASSERT_TRUE(first) << first.error().debug_string();
  auto created = (*first)->execute("CREATE TABLE t(x INTEGER)");
  ASSERT_TRUE(created) << created.error().debug_string();
  auto inserted = (*first)->execute("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(inserted) << inserted.error().debug_string();
  auto rows = (*first)->execute("SELECT x FROM t");
  ASSERT_TRUE(rows) << rows.error().debug_string();
  EXPECT_EQ(testing::integers(*rows), std::vector<std::int64_t>{1});
  EXPECT_EQ(session.branch->base().commits().size(), 3u);
}

}  // namespace
}  // namespace quillmere
