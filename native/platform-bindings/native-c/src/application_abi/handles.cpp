#include "application_abi/handles.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::application_abi {
namespace {

namespace code = application_sdk::code;
namespace sdk_remedy = application_sdk::remedy;

std::atomic<std::uint64_t> NEXT_HANDLE{1};

// Counts rows releases; a remembered rows handle is good only while the count is the one read
// before the handle was last found registered.
std::atomic<std::uint64_t> ROWS_RELEASES{0};

// Every live thread's slot, so a release can wait for the readers of the rows it drops.
class RowsReaderSlots {
 public:
  void add(RowsReaderSlot* slot) {
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
  }
  void remove(RowsReaderSlot* slot) {
    std::lock_guard lock(mutex_);
    std::erase(slots_, slot);
  }
  // Returns once no slot names `rows`. Called after the release was counted, so a reader that
  // names them from now on finds them released and lets go at once; one that named them before
  // is inside a call that takes no lock, and is waited for.
  void wait_until_unread(const application_sdk::Rows* rows) {
    std::lock_guard lock(mutex_);
    for (const RowsReaderSlot* slot : slots_) {
      while (slot->reading.load(std::memory_order_seq_cst) == rows) std::this_thread::yield();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<RowsReaderSlot*> slots_;
};

RowsReaderSlots& reader_slots() {
  static auto& slots = *new RowsReaderSlots();
  return slots;
}

// What a thread keeps for reading rows: its slot, and the rows handle it registered or found
// last. The remembered rows are an address, not a reference: they are used only after the slot
// names them and the release count shows the handle still registered. Plain data, so a read
// reaches it without a first-use check; the slot is listed on the thread's first read.
struct ThreadRows {
  RowsReaderSlot slot;
  bool listed = false;
  bool ended = false;  // the slot has left the list: the thread is running its last destructors
  std::uint64_t handle = 0;
  std::uint64_t releases = 0;
  const application_sdk::Rows* rows = nullptr;
};
thread_local ThreadRows THREAD_ROWS;

// Takes the thread's slot off the list when the thread ends.
struct ThreadRowsListing {
  ~ThreadRowsListing() {
    reader_slots().remove(&THREAD_ROWS.slot);
    THREAD_ROWS.ended = true;
  }
};

RowsReaderSlot& listed_slot(ThreadRows& thread) {
  if (!thread.listed) {
    thread_local ThreadRowsListing listing;
    (void)listing;
    reader_slots().add(&thread.slot);
    thread.listed = true;
  }
  return thread.slot;
}

void remember_rows(std::uint64_t handle, std::uint64_t releases,
                   const application_sdk::Rows* rows) {
  ThreadRows& thread = THREAD_ROWS;
  thread.handle = handle;
  thread.releases = releases;
  thread.rows = rows;
}

template <typename Value>
Registry<Value>& make_registry(const KindNames& names) {
  return *new Registry<Value>(names);
}

}  // namespace

AbiResult<std::uint64_t> draw_handle(std::string_view kind) {
  std::uint64_t current = NEXT_HANDLE.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return failed(internal_failure(std::string(kind) + " handle space is exhausted"));
    }
  } while (!NEXT_HANDLE.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

namespace testing {
std::uint64_t next_handle() noexcept { return NEXT_HANDLE.load(); }
void set_next_handle(std::uint64_t value) noexcept { NEXT_HANDLE.store(value); }
}  // namespace testing

Registry<Guarded<DatabaseEntry>>& databases() {
  static auto& registry = make_registry<Guarded<DatabaseEntry>>(kDatabaseNames);
  return registry;
}
Registry<Guarded<ConnectionEntry>>& connections() {
  static auto& registry = make_registry<Guarded<ConnectionEntry>>(kConnectionNames);
  return registry;
}
Registry<Guarded<TransactionEntry>>& transactions() {
  static auto& registry = make_registry<Guarded<TransactionEntry>>(kTransactionNames);
  return registry;
}
Registry<Guarded<SnapshotEntry>>& snapshots() {
  static auto& registry = make_registry<Guarded<SnapshotEntry>>(kSnapshotNames);
  return registry;
}
Registry<Guarded<RemoteEntry>>& remotes() {
  static auto& registry = make_registry<Guarded<RemoteEntry>>(kRemoteNames);
  return registry;
}
Registry<const application_sdk::Rows>& rows_registry() {
  static auto& registry = make_registry<const application_sdk::Rows>(kRowsNames);
  return registry;
}
Registry<const StringList>& string_lists() {
  static auto& registry = make_registry<const StringList>(kStringListNames);
  return registry;
}

AbiResult<SharedDatabase> lookup_database(std::uint64_t handle) {
  return databases().lookup(handle);
}
AbiResult<SharedConnection> lookup_connection(std::uint64_t handle) {
  return connections().lookup(handle);
}
AbiResult<SharedTransaction> lookup_transaction(std::uint64_t handle) {
  return transactions().lookup(handle);
}
AbiResult<SharedSnapshot> lookup_snapshot(std::uint64_t handle) {
  return snapshots().lookup(handle);
}
AbiResult<SharedRemote> lookup_remote(std::uint64_t handle) { return remotes().lookup(handle); }
AbiResult<SharedRows> lookup_rows(std::uint64_t handle) { return rows_registry().lookup(handle); }

AbiResult<const application_sdk::Rows*> RowsRead::find(std::uint64_t handle) {
  ThreadRows& thread = THREAD_ROWS;
  if (thread.ended) {
    // A destructor that runs after the slot left the list reads with a reference of its own, as
    // no release would wait for the slot.
    auto found = lookup_rows(handle);
    if (!found) return failed(std::move(found).error());
    kept_ = std::move(*found);
    return kept_.get();
  }
  slot_ = &listed_slot(thread);
  if (handle != 0 && handle == thread.handle && thread.rows != nullptr) {
    // Named first, counted after: a release counted later waits for this read to end.
    slot_->reading.store(thread.rows, std::memory_order_seq_cst);
    if (ROWS_RELEASES.load(std::memory_order_seq_cst) == thread.releases) return thread.rows;
    slot_->reading.store(nullptr, std::memory_order_relaxed);
  }
  auto& registry = rows_registry();
  if (handle == 0) return failed(registry.zero_handle());
  const std::uint64_t releases = ROWS_RELEASES.load(std::memory_order_seq_cst);
  auto locked = registry.lock();
  if (!locked) return failed(std::move(locked).error());
  auto it = locked->map().find(handle);
  if (it == locked->map().end()) return failed(registry.unknown_handle());
  const application_sdk::Rows* rows = it->second.get();
  // Named under the registry lock: a release takes them out under it and looks at the slots
  // only after it.
  slot_->reading.store(rows, std::memory_order_seq_cst);
  if (rows != nullptr) remember_rows(handle, releases, rows);
  return rows;
}

AbiResult<SharedStringList> lookup_string_list(std::uint64_t handle) {
  return string_lists().lookup(handle);
}

AbiResult<std::uint64_t> insert_transaction(TransactionOwner owner) {
  return transactions().insert(
      std::make_shared<Guarded<TransactionEntry>>(TransactionEntry{std::move(owner), false, 0}));
}

AbiResult<std::uint64_t> insert_snapshot(std::shared_ptr<application_sdk::Snapshot> snapshot,
                                         SharedRemote remote) {
  auto entry = std::make_shared<Guarded<SnapshotEntry>>(
      SnapshotEntry{std::move(remote), std::move(snapshot), false, false});
  return snapshots().insert(std::move(entry));
}

AbiResult<std::uint64_t> insert_remote(std::shared_ptr<application_sdk::Remote> remote) {
  auto entry =
      std::make_shared<Guarded<RemoteEntry>>(RemoteEntry{std::move(remote), 0, false, false});
  return remotes().insert(std::move(entry));
}

AbiResult<std::uint64_t> insert_rows(SharedRows rows) {
  // The thread that ran a query is the one likely to read its values next.
  const std::uint64_t releases = ROWS_RELEASES.load(std::memory_order_acquire);
  const application_sdk::Rows* remembered = rows.get();
  auto handle = rows_registry().insert(std::move(rows));
  if (handle && remembered != nullptr) remember_rows(*handle, releases, remembered);
  return handle;
}

AbiResult<std::optional<SharedRows>> remove_rows(std::uint64_t handle) {
  SharedRows removed;
  {
    auto locked = rows_registry().lock();
    if (!locked) return failed(std::move(locked).error());
    auto& map = locked->map();
    auto it = map.find(handle);
    if (it == map.end()) return std::optional<SharedRows>();
    removed = std::move(it->second);
    map.erase(it);
    // Counted before the registry is unlocked, so no lookup can find the handle gone while a
    // remembered copy still passes for registered.
    ROWS_RELEASES.fetch_add(1, std::memory_order_seq_cst);
  }
  if (removed) reader_slots().wait_until_unread(removed.get());
  return std::optional<SharedRows>(std::move(removed));
}

AbiResult<std::uint64_t> insert_string_list(StringList list) {
  if (list.empty()) return std::uint64_t{0};
  return string_lists().insert(std::make_shared<const StringList>(std::move(list)));
}

bool remove_string_list(std::uint64_t handle) noexcept {
  if (handle == 0) return true;
  try {
    SharedStringList removed;
    auto locked = string_lists().lock();
    if (!locked) return false;
    auto& map = locked->map();
    auto it = map.find(handle);
    if (it == map.end()) return false;
    removed = std::move(it->second);
    map.erase(it);
    return true;
  } catch (...) {
    return false;
  }
}

AbiStatus ensure_not_released(bool released, std::string_view kind) {
  if (!released) return {};
  return failed(invalid_argument(std::string(kind) + " is released", remedy::kPassLiveHandle));
}

AbiStatus ensure_not_closed(bool closed, std::string_view kind) {
  if (!closed) return {};
  std::string_view code = code::kDatabaseClosed;
  std::string_view remedy = sdk_remedy::kOpenDatabaseAgain;
  if (kind == "connection") {
    code = code::kConnectionClosed;
    remedy = sdk_remedy::kOpenAnotherConnection;
  } else if (kind == "snapshot") {
    code = code::kSnapshotClosed;
    remedy = sdk_remedy::kOpenRevisionAgain;
  } else if (kind == "remote") {
    code = code::kRemoteClosed;
    remedy = sdk_remedy::kOpenNewRemote;
  }
  return failed(QuillmereError{std::string(kind) + " is closed", code, remedy,
                               ErrorCategory::ChangeRequired});
}

AbiStatus ensure_no_transaction(const std::optional<std::uint64_t>& transaction,
                                std::string_view owner) {
  if (!transaction) return {};
  return failed(
      caller(std::string(owner) + " has an active transaction", remedy::kFinishTransaction));
}

AbiStatus ensure_owner_open(bool closed, bool released) {
  if (auto live = ensure_not_released(released, "remote"); !live) return live;
  return ensure_not_closed(closed, "remote");
}

void return_borrow(const SharedRemote& remote) {
  if (!remote) return;
  auto locked = remote->lock(kRemoteLock);
  if (locked && (*locked)->borrowers > 0) --(*locked)->borrowers;
}

}  // namespace quillmere::application_abi
