// The WAL index of one session, kept in process memory instead of a "-shm" file: the shared
// regions SQLite maps and the eight lock slots it takes in shared or exclusive mode. Every main
// database file that any connection of the session opens is one participant, named by its address.
//
// Ownership and threads: one coordinator per session, shared by reference count with the WAL
// capture VFS of every connection; any connection-owner thread may call it. One mutex guards the
// whole state and is held for each operation and never across a wait: a lock request that
// conflicts answers busy at once. Region memory itself is read and written by SQLite without that
// mutex, ordered by SQLite's own use of the lock slots and the memory barrier.
//
// Failures: a refused request changes neither the regions nor the lock table. An operation that
// fails unexpectedly while holding the mutex poisons the coordinator: every later operation of
// every connection fails with "WAL-index coordinator was poisoned".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "error.hpp"
#include "poisonable_mutex.hpp"

namespace quillmere {

// One open main database file taking part in the WAL index.
using WalIndexFile = const void*;

inline constexpr int kWalIndexLockSlots = 8;

struct ShmLock {
  std::optional<WalIndexFile> exclusive;
  std::set<WalIndexFile> shared;
};

// One region: its own allocation, so its address never moves while SQLite holds it.
struct ShmRegion {
  std::unique_ptr<std::uint8_t[]> bytes;
  int size = 0;
};

struct WalIndexState {
  std::array<ShmLock, kWalIndexLockSlots> locks;
  std::vector<ShmRegion> regions;
  // Files handed a region or granted a lock that have not detached since.
  std::set<WalIndexFile> attached_files;
};

// Checks a lock request as SQLite's xShmLock passes it (offset, count, flags): slots inside 0..7,
// exactly one of lock and unlock, exactly one of shared and exclusive. A negative offset or a count
// below 1 is the caller's to refuse silently before asking.
Status check_wal_index_lock(int offset, int count, int flags);

// The address of region `region` in `regions`, creating regions 0..region of `size` zero bytes
// when `extend` is set; null for a missing region without `extend`. Refuses a negative region, a
// size below 1 and a size that differs from the existing regions'; a refusal changes nothing.
Result<void*> map_wal_index_region(std::vector<ShmRegion>& regions, int region, int size,
                                   bool extend);

class WalIndexCoordinator {
 public:
  // Access to the state while the mutex is held.
  class Access {
   public:
    WalIndexState& operator*() const { return *state_; }
    WalIndexState* operator->() const { return state_; }

   private:
    friend class WalIndexCoordinator;
    Access(PoisonableMutex::Guard guard, WalIndexState* state)
        : guard_(std::move(guard)), state_(state) {}
    PoisonableMutex::Guard guard_;
    WalIndexState* state_;
  };

  // No regions, no attached files, every slot free.
  WalIndexCoordinator() = default;
  WalIndexCoordinator(const WalIndexCoordinator&) = delete;
  WalIndexCoordinator& operator=(const WalIndexCoordinator&) = delete;

  // Locks the mutex until the access is dropped.
  Result<Access> state();

  // xShmMap: the address of region `region` for `file`, creating regions 0..region of `size`
  // zero bytes when `extend` is set; null, with nothing attached, for a missing region without
  // `extend`. Refuses a negative region, a size below 1 and a size that differs from the regions'.
  Result<void*> map(WalIndexFile file, int region, int size, bool extend);
  // xShmLock: true when granted, false when another file's lock conflicts (nothing changes). The
  // request is checked with `check_wal_index_lock`; offset and count must not be negative or zero.
  Result<bool> lock(WalIndexFile file, int offset, int count, int flags);
  // Detaches `file`: drops its locks, and frees every region when no file stays attached.
  Status unmap(WalIndexFile file);
  // Frees every region when no file is attached.
  Status clear_unattached();
  // Whether any region exists (the "-shm" file's existence as SQLite sees it).
  Result<bool> has_regions();

 private:
  PoisonableMutex mutex_;
  WalIndexState state_;
};

}  // namespace quillmere
