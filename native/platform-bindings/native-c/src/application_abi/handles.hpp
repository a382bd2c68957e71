// The handles of the application interface: the one process-wide counter `NEXT_HANDLE`, the seven
// registries (databases, connections, transactions, snapshots, remotes, rows, string lists), the
// entries they hold and the checks every object export makes on an entry.
//
// Ownership. A registry maps a handle to a shared reference to its entry; an export that looked a
// handle up keeps the entry alive after a concurrent release removed the handle, and the entry's
// released mark, set under its lock at release, tells it that the handle is gone. The entries own
// their SDK objects. Rows and string lists are immutable and shared the same way, without a lock;
// a read of rows holds no reference but names them in its thread's reading slot (`RowsRead`).
//
// Locks, outermost first: a database, connection, snapshot or remote registry (alone for a lookup
// or an insert; around its own entry lock only in that kind's release export); then the entry
// locks in the order transaction, connection, snapshot, database, remote (two remotes by
// ascending handle); then the transaction, rows and string-list registries, beneath which nothing
// is taken. A lookup releases its registry lock before the caller takes the entry lock. Every lock
// is poisonable: one whose holder threw reports "{} lock is poisoned" from then on. The list of
// reading slots has a plain lock of its own, taken alone: on a thread's first rows read, at its
// end, and by a rows release after the registry is unlocked.
//
// Handles are drawn before any registry lock is taken and never reused; 0 is never a handle.
// Registries and the counter live for the whole process. Any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "application_abi/errors.hpp"
#include "poisonable_mutex.hpp"

namespace quillmere::application_sdk {
class Database;
class Connection;
class Remote;
class Rows;
class Snapshot;
}  // namespace quillmere::application_sdk

namespace quillmere::application_abi {

// Draws the next handle; "{kind} handle space is exhausted" once the counter reaches the largest
// u64 value.
AbiResult<std::uint64_t> draw_handle(std::string_view kind);

namespace testing {
std::uint64_t next_handle() noexcept;
void set_next_handle(std::uint64_t value) noexcept;
}  // namespace testing

// An entry behind its own poisonable lock.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Unlocks early; the lock is then empty.
    void release() { guard_.release(); }

   private:
    friend class Guarded;
    Lock(PoisonableMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    PoisonableMutex::Guard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // `name` in "{name} lock is poisoned".
  AbiResult<Lock> lock(std::string_view name) {
    auto guard = mutex_.lock(name);
    if (!guard) return failed(internal_failure(guard.error()));
    return Lock(std::move(*guard), &value_);
  }

 private:
  PoisonableMutex mutex_;
  T value_;
};

struct RemoteEntry {
  std::shared_ptr<application_sdk::Remote> remote;
  std::uint64_t borrowers = 0;  // open databases and snapshots opened with this remote
  bool closed = false;
  bool released = false;
};
using SharedRemote = std::shared_ptr<Guarded<RemoteEntry>>;

struct DatabaseEntry {
  std::optional<std::uint64_t> transaction;  // the active application transaction
  SharedRemote remote;                       // the remote it borrows, if any
  // Declared after the remote entry, so the database goes first.
  std::shared_ptr<application_sdk::Database> database;
  std::uint64_t connections = 0;  // open explicit connections
  bool closed = false;
  bool released = false;
};
using SharedDatabase = std::shared_ptr<Guarded<DatabaseEntry>>;

struct ConnectionEntry {
  std::optional<std::uint64_t> transaction;
  SharedDatabase database;  // the connection borrows its database's session
  // Declared after the database entry, so the connection goes first.
  std::shared_ptr<application_sdk::Connection> connection;
  bool closed = false;
  bool released = false;
};
using SharedConnection = std::shared_ptr<Guarded<ConnectionEntry>>;

struct SnapshotEntry {
  SharedRemote remote;
  std::shared_ptr<application_sdk::Snapshot> snapshot;
  bool closed = false;
  bool released = false;
};
using SharedSnapshot = std::shared_ptr<Guarded<SnapshotEntry>>;

// The database or connection an application transaction runs on.
using TransactionOwner = std::variant<SharedDatabase, SharedConnection>;

// States of a transaction handle: 0 active; 1 committed; 2 rolled back; 3 ended by SQLite or by a
// failed end. The transaction exports drive them.
struct TransactionEntry {
  TransactionOwner owner;
  bool released = false;
  std::uint8_t state = 0;
};
using SharedTransaction = std::shared_ptr<Guarded<TransactionEntry>>;

using SharedRows = std::shared_ptr<const application_sdk::Rows>;
using StringList = std::vector<std::string>;
using SharedStringList = std::shared_ptr<const StringList>;

// The texts of one kind.
struct KindNames {
  std::string_view kind;       // "{} handle must be nonzero", "{} handle is invalid or released"
  std::string_view space;      // "{} handle space is exhausted"
  std::string_view registry;   // "{} lock is poisoned"
  std::string_view collision;  // the text of a handle already present
  std::string_view lookup_remedy;  // of the two lookup refusals
  bool zero_is_unknown = false;    // no zero check: 0 is just not registered
};

inline constexpr KindNames kDatabaseNames{"database", "database", "database registry",
                                          "database handle collision", remedy::kPassLiveHandle};
inline constexpr KindNames kConnectionNames{"connection", "connection", "connection registry",
                                            "connection handle collision", remedy::kPassLiveHandle};
inline constexpr KindNames kTransactionNames{"transaction", "transaction", "transaction registry",
                                             "transaction handle collision",
                                             remedy::kPassLiveHandle};
inline constexpr KindNames kSnapshotNames{"snapshot", "snapshot", "snapshot registry",
                                          "snapshot handle collision", remedy::kPassLiveHandle};
inline constexpr KindNames kRemoteNames{"remote", "remote", "remote registry",
                                        "remote handle collision", remedy::kPassLiveHandle};
inline constexpr KindNames kRowsNames{"rows", "rows", "rows registry", "rows handle collision",
                                      "Pass a live rows handle and retry."};
inline constexpr KindNames kStringListNames{
    "string-list",
    "string list",
    "string-list registry",
    "string-list handle collision",
    "Use the list only until its owning result is released.",
    true};

template <typename Value>
class Registry {
 public:
  using Map = std::map<std::uint64_t, std::shared_ptr<Value>>;

  // The registry with its lock held; unlocks when destroyed.
  class Locked {
   public:
    Map& map() const { return *map_; }

   private:
    friend class Registry;
    Locked(PoisonableMutex::Guard guard, Map& map) : guard_(std::move(guard)), map_(&map) {}
    PoisonableMutex::Guard guard_;
    Map* map_;
  };

  explicit Registry(const KindNames& names) : names_(names) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const KindNames& names() const { return names_; }

  AbiResult<Locked> lock() {
    auto guard = mutex_.lock(names_.registry);
    if (!guard) return failed(internal_failure(guard.error()));
    return Locked(std::move(*guard), map_);
  }

  QuillmereError zero_handle() const {
    return invalid_argument(std::string(names_.kind) + " handle must be nonzero",
                            names_.lookup_remedy);
  }
  QuillmereError unknown_handle() const {
    return invalid_argument(std::string(names_.kind) + " handle is invalid or released",
                            names_.lookup_remedy);
  }

  // A new reference to the entry, handed out after unlocking.
  AbiResult<std::shared_ptr<Value>> lookup(std::uint64_t handle) {
    if (handle == 0 && !names_.zero_is_unknown) return failed(zero_handle());
    auto locked = lock();
    if (!locked) return failed(std::move(locked).error());
    auto it = map_.find(handle);
    if (it == map_.end()) return failed(unknown_handle());
    return AbiResult<std::shared_ptr<Value>>(std::in_place, it->second);
  }

  // Registers `value` under a newly drawn handle.
  AbiResult<std::uint64_t> insert(std::shared_ptr<Value> value) {
    auto handle = draw_handle(names_.space);
    if (!handle) return failed(std::move(handle).error());
    auto locked = lock();
    if (!locked) return failed(std::move(locked).error());
    auto [it, inserted] = map_.try_emplace(*handle, std::move(value));
    if (!inserted) return failed(internal_failure(std::string(names_.collision)));
    return *handle;
  }

 private:
  const KindNames names_;
  PoisonableMutex mutex_;
  Map map_;
};

// The process-wide registries, created on first use and never destroyed.
Registry<Guarded<DatabaseEntry>>& databases();
Registry<Guarded<ConnectionEntry>>& connections();
Registry<Guarded<TransactionEntry>>& transactions();
Registry<Guarded<SnapshotEntry>>& snapshots();
Registry<Guarded<RemoteEntry>>& remotes();
Registry<const application_sdk::Rows>& rows_registry();
Registry<const StringList>& string_lists();

AbiResult<SharedDatabase> lookup_database(std::uint64_t handle);
AbiResult<SharedConnection> lookup_connection(std::uint64_t handle);
AbiResult<SharedTransaction> lookup_transaction(std::uint64_t handle);
AbiResult<SharedSnapshot> lookup_snapshot(std::uint64_t handle);
AbiResult<SharedRemote> lookup_remote(std::uint64_t handle);
// A new reference to the rows under `handle`.
AbiResult<SharedRows> lookup_rows(std::uint64_t handle);

// The rows a thread is reading values of right now, or null. Only its thread writes it; a release
// reads every thread's slot.
struct RowsReaderSlot {
  std::atomic<const application_sdk::Rows*> reading{nullptr};
};

// One export's read of a rows handle, without a reference: while the read lasts, the calling
// thread's reading slot names the rows, and a release on any thread waits for the slot to let go
// before it drops them. Each thread remembers the rows handle it registered or found last, so
// reading the values of one result takes no registry lock; what it remembers holds nothing alive
// and stands only while no rows handle was released since: every release through `remove_rows`
// makes it stale, and the registry is asked again. A read lives on one thread, inside one call,
// and takes no lock after `find`; the slot is let go when it ends.
class RowsRead {
 public:
  RowsRead() = default;
  RowsRead(const RowsRead&) = delete;
  RowsRead& operator=(const RowsRead&) = delete;
  ~RowsRead() {
    if (slot_ != nullptr) slot_->reading.store(nullptr, std::memory_order_release);
  }

  // The rows under `handle`, live until this read ends, or the refusals of `lookup_rows`. Called
  // once per read.
  AbiResult<const application_sdk::Rows*> find(std::uint64_t handle);

 private:
  RowsReaderSlot* slot_ = nullptr;
  SharedRows kept_;  // only on a thread whose slot is gone
};

// Every handle not registered, 0 included, is "string-list handle is invalid or released".
AbiResult<SharedStringList> lookup_string_list(std::uint64_t handle);

// A new active entry (state 0, not released) for `owner`.
AbiResult<std::uint64_t> insert_transaction(TransactionOwner owner);
AbiResult<std::uint64_t> insert_snapshot(std::shared_ptr<application_sdk::Snapshot> snapshot,
                                         SharedRemote remote);
AbiResult<std::uint64_t> insert_remote(std::shared_ptr<application_sdk::Remote> remote);
AbiResult<std::uint64_t> insert_rows(SharedRows rows);
// Takes the rows under `handle` out of the registry and hands them back, for the caller to drop,
// once no `RowsRead` that found them before is still reading; nothing when no such handle is
// registered.
AbiResult<std::optional<SharedRows>> remove_rows(std::uint64_t handle);
// An empty list is not registered: handle 0, no handle drawn.
AbiResult<std::uint64_t> insert_string_list(StringList list);
// Handle 0 succeeds at once; an unregistered handle or a poisoned registry answers false.
bool remove_string_list(std::uint64_t handle) noexcept;

// The entry lock names of "{} lock is poisoned".
inline constexpr std::string_view kDatabaseLock = "database";
inline constexpr std::string_view kConnectionLock = "connection";
inline constexpr std::string_view kTransactionLock = "transaction";
inline constexpr std::string_view kSnapshotLock = "snapshot";
inline constexpr std::string_view kRemoteLock = "remote";

// Owner checks after the entry lock is taken, in this order: released, closed, transaction.
// "{kind} is released" (invalid_argument).
AbiStatus ensure_not_released(bool released, std::string_view kind);
// "{kind} is closed" with the kind's code and remedy ("database", "connection", "snapshot",
// "remote").
AbiStatus ensure_not_closed(bool closed, std::string_view kind);
// "{owner} has an active transaction" (invalid_state).
AbiStatus ensure_no_transaction(const std::optional<std::uint64_t>& transaction,
                                std::string_view owner);
// The two checks of a remote entry.
AbiStatus ensure_owner_open(bool closed, bool released);

// The most a borrow or connection count of an entry holds.
inline constexpr std::uint64_t kMaximumCount = std::numeric_limits<std::uint64_t>::max();

// Gives back a remote borrow that a failed open took; the count never goes below 0. A null remote
// holds none.
void return_borrow(const SharedRemote& remote);

// The kind a database's checks name.
inline constexpr std::string_view kDatabaseKind = "database";

// `body(DatabaseEntry&)` under the entry lock, after the checks an operation on an open database
// makes: released, then closed, then an active transaction.
template <typename Body>
AbiStatus on_open_database(const SharedDatabase& entry, Body&& body) {
  auto locked = entry->lock(kDatabaseLock);
  if (!locked) return failed(std::move(locked).error());
  DatabaseEntry& database = **locked;
  if (auto live = ensure_not_released(database.released, kDatabaseKind); !live) return live;
  if (auto open = ensure_not_closed(database.closed, kDatabaseKind); !open) return open;
  if (auto idle = ensure_no_transaction(database.transaction, kDatabaseKind); !idle) return idle;
  return body(database);
}

template <typename Body>
AbiStatus on_open_database(std::uint64_t handle, Body&& body) {
  auto entry = lookup_database(handle);
  if (!entry) return failed(std::move(entry).error());
  return on_open_database(*entry, std::forward<Body>(body));
}

}  // namespace quillmere::application_abi
