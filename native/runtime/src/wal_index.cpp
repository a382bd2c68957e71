/*
 * Keeps the shared regions and lock slots of a WAL index in ordinary process memory. Each
 * coordinator operation takes the mutex through `state()`, works on the returned state, and
 * releases it when the local `Access` goes out of scope. Mapping and locking both enter the file
 * in `attached_files`, and that set decides how long the regions live: they are freed only once it
 * is empty. Refusals come back as errors, while a lock conflict is an ordinary `false`.
 */
#include "wal_index.hpp"

#include "sqlite3.h"

namespace quillmere {

Status check_wal_index_lock(int offset, int count, int flags) {
  const int action = flags & (SQLITE_SHM_UNLOCK | SQLITE_SHM_LOCK);
  const int mode = flags & (SQLITE_SHM_SHARED | SQLITE_SHM_EXCLUSIVE);
  // Written as a subtraction so that a huge count cannot overflow `offset + count`. With 8 slots,
  // offset 3 and count 5 pass (3 > 3 is false), while offset 4 and count 5 are refused (4 > 3).
  if (offset < 0 || count < 1 || offset > kWalIndexLockSlots - count ||
      (action != SQLITE_SHM_UNLOCK && action != SQLITE_SHM_LOCK) ||
      (mode != SQLITE_SHM_SHARED && mode != SQLITE_SHM_EXCLUSIVE) || flags > 15) {
    return contract_violation("SQLite requested an invalid WAL-index lock");
  }
  return {};
}

Result<WalIndexCoordinator::Access> WalIndexCoordinator::state() {
  auto guard = mutex_.lock("WAL-index coordinator");
  if (!guard) return fail(ErrorKind::InternalFailure, "WAL-index coordinator was poisoned");
  // The guard moves into the `Access`, so references taken from it are valid only while that
  // object lives.
  return Access(std::move(*guard), &state_);
}

Result<void*> map_wal_index_region(std::vector<ShmRegion>& regions, int region, int size,
                                   bool extend) {
  if (region < 0 || size < 1) {
    return contract_violation("SQLite requested an invalid WAL-index region");
  }
  const auto wanted = static_cast<std::size_t>(region);
  // An existing region is returned whether or not `extend` is set.
  if (wanted < regions.size()) {
    if (regions[wanted].size != size) {
      return contract_violation("SQLite changed the WAL-index region size");
    }
    return regions[wanted].bytes.get();
  }
  if (!extend) return nullptr;
  for (const ShmRegion& existing : regions) {
    if (existing.size != size) {
      return contract_violation("WAL-index regions have inconsistent sizes");
    }
  }
  // Fills any gap up to the wanted index: with two regions present, asking for region 4 adds 2, 3
  // and 4. Growing the vector moves only the owning pointers, so addresses already handed out stay
  // valid.
  while (regions.size() <= wanted) {
    // Value-initialised: a new region reads as zeros.
    regions.push_back(
        ShmRegion{std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size)), size});
  }
  return regions[wanted].bytes.get();
}

Result<void*> WalIndexCoordinator::map(WalIndexFile file, int region, int size, bool extend) {
  // Checked before the state lock, so a poisoned coordinator still reports a malformed request.
  if (region < 0 || size < 1) {
    return contract_violation("SQLite requested an invalid WAL-index region");
  }
  auto access = state();
  if (!access) return std::unexpected(std::move(access).error());
  WalIndexState& state = **access;
  auto address = map_wal_index_region(state.regions, region, size, extend);
  // A refused or missing region attaches nothing, so such a call cannot keep the regions alive.
  if (address && *address != nullptr) state.attached_files.insert(file);
  return address;
}

Result<bool> WalIndexCoordinator::lock(WalIndexFile file, int offset, int count, int flags) {
  QM_TRY_STATUS(check_wal_index_lock(offset, count, flags));
  auto access = state();
  if (!access) return std::unexpected(std::move(access).error());
  WalIndexState& state = **access;
  const auto first = static_cast<std::size_t>(offset);
  const auto last = first + static_cast<std::size_t>(count);
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;

  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    for (std::size_t slot = first; slot < last; ++slot) {
      ShmLock& held = state.locks[slot];
      if (exclusive) {
        // Unlocking a slot this file does not hold changes nothing and still succeeds; another
        // file's lock is left alone.
        if (held.exclusive == file) held.exclusive.reset();
      } else {
        held.shared.erase(file);
      }
    }
    return true;
  }

  // Every slot is checked before any changes, so a request is granted whole or not at all.
  for (std::size_t slot = first; slot < last; ++slot) {
    const ShmLock& held = state.locks[slot];
    if (held.exclusive && *held.exclusive != file) return false;
    if (exclusive) {
      // The file's own shared lock does not block its exclusive request, only another holder's
      // does.
      for (WalIndexFile holder : held.shared) {
        if (holder != file) return false;
      }
    }
  }
  // A lock alone attaches the file, even if it never mapped a region.
  state.attached_files.insert(file);
  for (std::size_t slot = first; slot < last; ++slot) {
    ShmLock& held = state.locks[slot];
    if (exclusive) {
      // The exclusive lock replaces the file's shared one, so releasing it later leaves the file
      // with no lock on the slot.
      held.shared.erase(file);
      held.exclusive = file;
    } else {
      held.shared.insert(file);
    }
  }
  return true;
}

Status WalIndexCoordinator::unmap(WalIndexFile file) {
  auto access = state();
  if (!access) return std::unexpected(std::move(access).error());
  WalIndexState& state = **access;
  // Erasing an absent file is harmless, so detaching twice is allowed.
  state.attached_files.erase(file);
  for (ShmLock& held : state.locks) {
    held.shared.erase(file);
    if (held.exclusive == file) held.exclusive.reset();
  }
  if (state.attached_files.empty()) state.regions.clear();
  return {};
}

Status WalIndexCoordinator::clear_unattached() {
  auto access = state();
  if (!access) return std::unexpected(std::move(access).error());
  if ((*access)->attached_files.empty()) (*access)->regions.clear();
  return {};
}

Result<bool> WalIndexCoordinator::has_regions() {
  auto access = state();
  if (!access) return std::unexpected(std::move(access).error());
  return !(*access)->regions.empty();
}

}  // namespace quillmere
