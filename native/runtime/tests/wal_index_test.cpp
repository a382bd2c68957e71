/*
 * Drives the WAL-index coordinator directly, with no SQLite connection behind it: the addresses of
 * two ints stand for two open files that map regions, take lock slots and detach again. A call
 * answers with a value, where a null region or false is an ordinary answer, or with an error for a
 * malformed request or a poisoned coordinator. Tests then look at regions, slots and attached
 * files through state(). That result holds the state while it lives, so they take it last, within
 * a block, or as a temporary.
 */
#include "wal_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sqlite3.h"

namespace quillmere::wal_index_test {
namespace {

constexpr int kLockShared = SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
constexpr int kLockExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
constexpr int kUnlockShared = SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED;
constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
constexpr int kRegion = 32768;

// Distinct participants, as two open main database files would be.
int participants[2];
// The address alone is the identity: it is the key in attached_files and the owner recorded in a
// lock slot. No test reads the int behind it.
const WalIndexFile a = &participants[0];
const WalIndexFile b = &participants[1];

// A result that holds a value has no error to read, so an unexpected success turns into a marker
// text that shows up in the failed comparison.
template <typename T>
std::string message_of(const Result<T>& result) {
  return result ? "<succeeded>" : result.error().message();
}

// The state is a temporary here, let go at the end of the statement, so the caller may go on using
// the coordinator. It is dereferenced unchecked, which rules out a poisoned coordinator.
bool attached(WalIndexCoordinator& coordinator, WalIndexFile file) {
  return (*coordinator.state())->attached_files.contains(file);
}

TEST(WalIndexMap, MissingRegionWithoutExtendIsNullAndAttachesNothing) {
  WalIndexCoordinator coordinator;
  auto mapped = coordinator.map(a, 0, kRegion, false);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, nullptr);
  EXPECT_FALSE(attached(coordinator, a));
  EXPECT_FALSE(coordinator.has_regions().value());
}

TEST(WalIndexMap, ExtendingCreatesEveryRegionUpToTheAskedOneZeroFilled) {
  WalIndexCoordinator coordinator;
  auto mapped = coordinator.map(a, 3, kRegion, true);
  ASSERT_TRUE(mapped.has_value());
  auto state = coordinator.state();
  ASSERT_TRUE(state.has_value());
  // Region numbers start at 0, so asking for region 3 creates 0, 1, 2 and 3.
  ASSERT_EQ((*state)->regions.size(), 4u);
  EXPECT_EQ(*mapped, (*state)->regions[3].bytes.get());
  for (const ShmRegion& region : (*state)->regions) {
    EXPECT_EQ(region.size, kRegion);
    EXPECT_TRUE(std::all_of(region.bytes.get(), region.bytes.get() + kRegion,
                            [](std::uint8_t byte) { return byte == 0; }));
  }
  EXPECT_TRUE((*state)->attached_files.contains(a));
}

TEST(WalIndexMap, FilesShareRegionsAndEarlierAddressesNeverMove) {
  WalIndexCoordinator coordinator;
  void* first = coordinator.map(a, 0, kRegion, true).value();
  void* seen_by_b = coordinator.map(b, 0, kRegion, false).value();
  EXPECT_EQ(first, seen_by_b);
  static_cast<std::uint8_t*>(first)[100] = 0x5A;
  EXPECT_EQ(static_cast<std::uint8_t*>(seen_by_b)[100], 0x5A);
  // Mapping an existing region attaches the file even without extend, unlike the null answer for a
  // missing one.
  EXPECT_TRUE(attached(coordinator, b));

  // Growing the list of regions keeps region 0 where SQLite already holds it.
  ASSERT_NE(coordinator.map(b, 9, kRegion, true).value(), nullptr);
  // The list went from one region to ten. Each region holds its bytes through a pointer, so the
  // list may move its entries without moving the memory they point to.
  EXPECT_EQ(coordinator.map(a, 0, kRegion, false).value(), first);
  EXPECT_EQ(static_cast<std::uint8_t*>(first)[100], 0x5A);
}

TEST(WalIndexMap, MalformedRequestsAreRefusedAndChangeNothing) {
  struct Case {
    int region;
    int size;
    bool extend;
    const char* message;
  };
  // File a has already mapped regions 0 and 1 at 32768 bytes. Size 0 on existing region 0 is
  // reported as invalid, not as a changed size, so the plain argument check comes first. Region 0
  // at 16384 contradicts what is there, and growing to region 4 at 16384 would put small regions
  // beside large ones.
  const Case cases[] = {
      {-1, kRegion, true, "SQLite requested an invalid WAL-index region"},
      {0, 0, true, "SQLite requested an invalid WAL-index region"},
      {0, kRegion / 2, false, "SQLite changed the WAL-index region size"},
      {4, kRegion / 2, true, "WAL-index regions have inconsistent sizes"},
  };
  for (const Case& c : cases) {
    WalIndexCoordinator coordinator;
    ASSERT_TRUE(coordinator.map(a, 1, kRegion, true).has_value());
    auto refused = coordinator.map(b, c.region, c.size, c.extend);
    EXPECT_EQ(message_of(refused), c.message) << c.region << "/" << c.size;
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
    }
    EXPECT_FALSE(attached(coordinator, b));
    EXPECT_EQ((*coordinator.state())->regions.size(), 2u);
  }
}

TEST(WalIndexLock, SharedHoldersKeepOutAnExclusiveRequestUntilTheOtherUnlocks) {
  WalIndexCoordinator coordinator;
  EXPECT_TRUE(coordinator.lock(a, 3, 1, kLockShared).value());
  EXPECT_TRUE(coordinator.lock(b, 3, 1, kLockShared).value());
  // File a holds the slot shared too, but its own hold is not what blocks it: b's is, as the
  // upgrade after b's unlock shows.
  EXPECT_FALSE(coordinator.lock(a, 3, 1, kLockExclusive).value());
  EXPECT_FALSE(coordinator.lock(b, 3, 1, kLockExclusive).value());

  EXPECT_TRUE(coordinator.lock(b, 3, 1, kUnlockShared).value());
  // A lone shared holder may upgrade its own lock.
  EXPECT_TRUE(coordinator.lock(a, 3, 1, kLockExclusive).value());
  auto state = coordinator.state();
  EXPECT_EQ((*state)->locks[3].exclusive, a);
  EXPECT_TRUE((*state)->locks[3].shared.empty());
}

TEST(WalIndexLock, ExclusiveHolderMayAlsoTakeSharedButOthersMayNot) {
  WalIndexCoordinator coordinator;
  EXPECT_TRUE(coordinator.lock(a, 0, 1, kLockExclusive).value());
  EXPECT_TRUE(coordinator.lock(a, 0, 1, kLockShared).value());
  EXPECT_FALSE(coordinator.lock(b, 0, 1, kLockShared).value());

  // Unlocking the exclusive lock leaves the shared one, and gives no shared lock back to anyone.
  EXPECT_TRUE(coordinator.lock(a, 0, 1, kUnlockExclusive).value());
  EXPECT_TRUE(coordinator.lock(b, 0, 1, kLockShared).value());
  // What keeps b out is the shared lock a took while it was exclusive, so the exclusive unlock
  // left that one in place.
  EXPECT_FALSE(coordinator.lock(b, 0, 1, kLockExclusive).value());
  EXPECT_TRUE(coordinator.lock(a, 0, 1, kUnlockShared).value());
  EXPECT_TRUE(coordinator.lock(b, 0, 1, kLockExclusive).value());
}

TEST(WalIndexLock, RequestOverSeveralSlotsIsGrantedWholeOrNotAtAll) {
  WalIndexCoordinator coordinator;
  ASSERT_TRUE(coordinator.lock(b, 3, 1, kLockShared).value());
  // Slots 1, 2 and 3 are asked for at once. Slots 1 and 2 are free, but b's shared lock on 3
  // refuses the whole request.
  EXPECT_FALSE(coordinator.lock(a, 1, 3, kLockExclusive).value());
  {
    auto state = coordinator.state();
    for (int slot : {1, 2}) {
      EXPECT_FALSE((*state)->locks[slot].exclusive.has_value());
      EXPECT_TRUE((*state)->locks[slot].shared.empty());
    }
    EXPECT_FALSE((*state)->attached_files.contains(a));
  }
  EXPECT_TRUE(coordinator.lock(a, 1, 2, kLockExclusive).value());
  // Unlocking a slot that is not held is no error.
  EXPECT_TRUE(coordinator.lock(a, 5, 3, kUnlockExclusive).value());
  EXPECT_TRUE(attached(coordinator, a));
}

TEST(WalIndexLock, MalformedRequestsAreRefused) {
  struct Case {
    int offset;
    int count;
    int flags;
  };
  // There are eight slots, 0 to 7: offset 6 with count 3 would reach slot 8, and offset 8 is
  // already past the end. The flag cases name both actions, both modes, no mode, no action, and a
  // bit outside the four known ones.
  const Case cases[] = {
      {6, 3, kLockShared},
      {8, 1, kLockExclusive},
      {0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED},
      {0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED | SQLITE_SHM_EXCLUSIVE},
      {0, 1, SQLITE_SHM_LOCK},
      {0, 1, SQLITE_SHM_SHARED},
      {0, 1, kLockShared | 16},
  };
  for (const Case& c : cases) {
    WalIndexCoordinator coordinator;
    auto refused = coordinator.lock(a, c.offset, c.count, c.flags);
    EXPECT_EQ(message_of(refused), "SQLite requested an invalid WAL-index lock")
        << c.offset << "," << c.count << "," << c.flags;
    EXPECT_FALSE(attached(coordinator, a));
  }
}

TEST(WalIndexUnmap, DetachingReleasesLocksAndTheLastDetachFreesTheRegions) {
  WalIndexCoordinator coordinator;
  ASSERT_NE(coordinator.map(a, 0, kRegion, true).value(), nullptr);
  void* region = coordinator.map(b, 0, kRegion, false).value();
  static_cast<std::uint8_t*>(region)[0] = 1;
  ASSERT_TRUE(coordinator.lock(a, 0, 2, kLockExclusive).value());
  ASSERT_TRUE(coordinator.lock(a, 4, 1, kLockShared).value());
  ASSERT_FALSE(coordinator.lock(b, 0, 1, kLockShared).value());

  // Detaching drops both kinds of lock a held, so b can take slots 0 and 4 exclusively without an
  // unlock call from a.
  ASSERT_TRUE(coordinator.unmap(a).has_value());
  EXPECT_TRUE(coordinator.lock(b, 0, 1, kLockExclusive).value());
  EXPECT_TRUE(coordinator.lock(b, 4, 1, kLockExclusive).value());
  EXPECT_TRUE(coordinator.has_regions().value());

  ASSERT_TRUE(coordinator.unmap(b).has_value());
  EXPECT_FALSE(coordinator.has_regions().value());
  void* fresh = coordinator.map(a, 0, kRegion, true).value();
  // The old region 0 had a 1 in this byte; reading 0 shows that the region was created anew rather
  // than kept.
  EXPECT_EQ(static_cast<std::uint8_t*>(fresh)[0], 0);
}

TEST(WalIndexUnmap, RegionsStayWhileAnyFileIsAttached) {
  WalIndexCoordinator coordinator;
  ASSERT_NE(coordinator.map(a, 0, kRegion, true).value(), nullptr);
  ASSERT_TRUE(coordinator.lock(b, 2, 1, kLockShared).value());
  ASSERT_TRUE(coordinator.clear_unattached().has_value());
  EXPECT_TRUE(coordinator.has_regions().value());

  // A lock alone attaches a file; the delete flag SQLite passes plays no part.
  ASSERT_TRUE(coordinator.unmap(a).has_value());
  EXPECT_TRUE(coordinator.has_regions().value());
  ASSERT_TRUE(coordinator.unmap(b).has_value());
  EXPECT_FALSE(coordinator.has_regions().value());
}

TEST(WalIndexPoison, FailureWhileHoldingTheStatePoisonsEveryLaterOperation) {
  WalIndexCoordinator coordinator;
  ASSERT_NE(coordinator.map(a, 0, kRegion, true).value(), nullptr);
  try {
    // The exception destroys this object during unwinding, and that is what poisons the
    // coordinator; the same object leaving its scope normally does not.
    auto state = coordinator.state();
    throw std::runtime_error("failure while the state is held");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "WAL-index coordinator was poisoned";
  EXPECT_EQ(message_of(coordinator.map(a, 0, kRegion, false)), poisoned);
  EXPECT_EQ(message_of(coordinator.lock(a, 0, 1, kLockShared)), poisoned);
  EXPECT_EQ(message_of(coordinator.unmap(a)), poisoned);
  EXPECT_EQ(message_of(coordinator.clear_unattached()), poisoned);
  EXPECT_EQ(message_of(coordinator.has_regions()), poisoned);
  EXPECT_EQ(coordinator.has_regions().error().kind(), ErrorKind::InternalFailure);
}

}  // namespace
}  // namespace quillmere::wal_index_test
