/*
 * Runs a background thread for each driven session that sleeps until the session's next sync is
 * due, makes the drive call and hands finished cycles to an observer. The exports at the end reach
 * a driver through a registry of handles and steer its worker by flags under `control_mutex`, with
 * `control_changed` waking both the worker and a waiting pause. A driver is started, then stopped,
 * which joins the thread, and only then released. Where locks nest, the order is registry,
 * `stop_lock`, `control_mutex`, `worker_mutex`.
 */
#include "auto_sync_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "library_buffers.hpp"
#include "platform_thread.hpp"
#include "poisonable_mutex.hpp"
#include "quillmere_runtime.h"
#include "record_steps.hpp"
#include "token_registry.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kControlLock = "automatic-sync driver control";
constexpr std::string_view kStopLock = "automatic-sync driver stop";
constexpr std::string_view kWorkerLock = "automatic-sync driver worker";
constexpr std::string_view kStatusOperation = "automatic-sync status";
constexpr std::string_view kDriveOperation = "automatic-sync drive";
constexpr std::string_view kDriverStatusLabel = "automatic-sync driver status";
constexpr std::string_view kStopped = "automatic-sync driver is stopped";
constexpr std::string_view kMustStop = "automatic-sync driver must be stopped before release";
constexpr std::uint32_t kDisabledState = 2;
// A cycle with this outcome is not shown to the observer, and the worker releases its record
// itself.
constexpr std::uint32_t kDeferredOutcome = 6;
// A longer wait is as good as an untimed one, and keeps the deadline inside the clock's range.
constexpr std::uint64_t kLongestWaitMs = 10ull * 365 * 24 * 60 * 60 * 1000;

// Stays at the largest value instead of wrapping to 0, so a counter never appears to go backwards.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Used after a wait on `control_changed`: the mutex is given up during the wait, so another holder
// may have poisoned it by the time the waiter has it again.
std::unexpected<QuillmereRuntimeError> control_poisoned() {
  return fail(ErrorKind::InternalFailure, "{} lock is poisoned", kControlLock);
}

// Flags of a driver, under its control mutex; all start false or zero.
struct DriverControl {
  // Set once when the worker fails and never cleared, so `driver_status` can still report it after
  // a stop.
  std::optional<QuillmereRuntimeError> worker_failure;
  // Counts wake calls only; a resume also asks for a drive call but leaves this number alone.
  std::uint64_t wake_requests = 0;
  // Counts finished drive calls, failed ones included, because it is raised before the result is
  // examined.
  std::uint64_t drive_calls = 0;
  // Set by pause and cleared by resume alone. A stop leaves it set but takes precedence over it.
  bool paused = false;
  // Never goes back to false, so a driver cannot be restarted; a new one has to be started after
  // the release.
  bool stop_requested = false;
  // Set by the worker on each way out and again by stop. It can be true while `worker` still holds
  // a thread that has ended but has not been joined.
  bool stopped = false;
  // Inside a drive call or its observer call.
  bool running = false;
  // A drive call is asked for at once; cleared when the worker starts one.
  bool wake_requested = false;
};

// Held by the registry and by its worker thread.
class AutoSyncDriver {
 public:
  AutoSyncDriver(std::uint64_t session, QuillmereAutoSyncObserverV1 observer, void* user_data)
      : session(session), observer(observer), user_data(user_data) {}

  // This and the next two members are constant, so the worker reads them without a lock.
  const std::uint64_t session;
  const QuillmereAutoSyncObserverV1 observer;
  // Passed back to the observer untouched and not owned here. Whatever it points to must last
  // until a stop has joined the worker, since the observer may run until then.
  void* const user_data;

  PoisonableMutex control_mutex;
  DriverControl control;  // under control_mutex
  // The worker and paused callers wait on the same condition, so changes are announced with
  // `notify_all`; waking a single thread could pick one that has nothing to do.
  std::condition_variable_any control_changed;
  // Serialises stop and release.
  PoisonableMutex stop_lock;
  // Separate from `control_mutex`, which the worker itself needs in order to end.
  PoisonableMutex worker_mutex;
  std::optional<std::thread> worker;  // under worker_mutex; empty once stop joined it
};

using DriverRegistry = TokenRegistry<std::shared_ptr<AutoSyncDriver>>;

inline constexpr RegistryNames kDriverRegistryNames{
    "automatic-sync driver handle", "automatic-sync driver handle must be nonzero",
    "automatic-sync driver handle is invalid or released", "automatic-sync driver registry",
    "automatic-sync driver handle collision"};

// DRIVERS: created on first use and never destroyed, so that workers still running at exit find
// it intact.
DriverRegistry& DRIVERS() {
  static DriverRegistry* const registry = new DriverRegistry(kDriverRegistryNames);
  return *registry;
}

// A numbering of its own, apart from the runtime interface's tokens.
constinit std::atomic<std::uint64_t> NEXT_DRIVER{1};

// The driver whose worker runs on this thread, if any.
thread_local const AutoSyncDriver* current_worker = nullptr;

// Hands out ascending numbers without a lock. Relaxed ordering is enough because only uniqueness
// matters; the driver itself is published through the registry. The largest value is never handed
// out, so the counter stops there instead of wrapping to 0, which the exports treat as no handle.
Result<std::uint64_t> allocate_driver_handle() {
  std::uint64_t current = NEXT_DRIVER.load(std::memory_order_relaxed);
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::InternalFailure, "automatic-sync driver handle space is exhausted");
    }
    // On failure the exchange loads the current value into `current`, so the next round tests the
    // limit again before trying.
    if (NEXT_DRIVER.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
      return current;
    }
  }
}

// The shared pointer keeps the driver and its mutexes alive for the caller even when another
// thread releases the handle meanwhile.
Result<std::shared_ptr<AutoSyncDriver>> lookup_driver(std::uint64_t handle) {
  return DRIVERS().lookup(handle);
}

// Pause and stop would wait for the calling thread itself.
Status refuse_driver_reentry(const AutoSyncDriver& driver) {
  // The second test catches only the driver's own worker, which is the thread a pause or stop of
  // this driver would wait for.
  if (CALLBACK_DEPTH != 0 || current_worker == &driver) {
    return fail(contract("recursive Runtime Interface entry is refused"));
  }
  return {};
}

// ---- Reading the session through the exports ----------------------------------------------------

std::optional<ErrorKind> kind_of_status(std::uint32_t status) {
  // Statuses in this range lie one above their kind, so status 5 is kind 4, while those listed
  // below equal their kind, so 23 is kind 23. For the rest, 1 and 22 among them, there is no kind,
  // and `call_error` falls back to an internal failure.
  if (status >= 2 && status <= 20) return static_cast<ErrorKind>(status - 1);
  if (status == 21 || status == 23 || status == 24 || status == 25) {
    return static_cast<ErrorKind>(status);
  }
  return std::nullopt;
}

// Takes the message out of an error record and releases its buffer, so it may be called only once
// for a record. The length, pointer and token must agree: all set for a text, all zero for none.
// Otherwise nothing is read or released.
Result<std::string> error_message_of(const ErrorV1& record) {
  if (record.message_len != 0) {
    if (record.message_data == nullptr || record.message_buffer == 0) {
      return fail(ErrorKind::InternalFailure,
                  "Runtime Interface returned a malformed owned buffer");
    }
  } else if (record.message_data != nullptr || record.message_buffer != 0) {
    return fail(ErrorKind::InternalFailure, "Runtime Interface returned a malformed empty buffer");
  }
  std::string text;
  if (record.message_len != 0) {
    // Copied before the release below, after which `message_data` may no longer be read.
    text.assign(reinterpret_cast<const char*>(record.message_data), record.message_len);
  }
  if (record.message_buffer != 0) {
    const std::uint32_t released = quillmere_runtime_buffer_release_v1(record.message_buffer,
                                                                       nullptr);
    if (released != 0) {
      return fail(ErrorKind::InternalFailure,
                  "Runtime Interface buffer release failed with code {}", released);
    }
  }
  // Checked after the release, so an invalid text does not keep its buffer.
  if (!is_valid_utf8(std::string_view(text))) {
    return fail(ErrorKind::InternalFailure, "Runtime Interface returned a non-UTF-8 error message");
  }
  return text;
}

AutoSyncStatusV1 fresh_status_record() {
  AutoSyncStatusV1 record;
  quillmere_runtime_auto_sync_status_init_v1(&record);
  return record;
}

ErrorV1 fresh_driver_error() {
  ErrorV1 record;
  quillmere_runtime_error_init_v1(&record);
  return record;
}

// The session's timing, read through the status export; the record's buffers are released.
Result<DriverTiming> read_auto_sync_status(std::uint64_t session) {
  AutoSyncStatusV1 record = fresh_status_record();
  ErrorV1 error = fresh_driver_error();
  const std::uint32_t status = quillmere_runtime_session_auto_sync_status_v1(
      session, &record, kRecordSize<AutoSyncStatusV1>, &error);
  if (status != 0) return fail(call_error(kStatusOperation, status, error));
  // The timing holds plain numbers only, so it stays valid once the record's buffers are gone. The
  // release comes before either result is checked, so a bad record gives up its buffers too, and
  // its own failure is reported ahead of a failed release.
  auto timing = timing_from_status(record);
  Status released = release_auto_sync_status(record);
  if (!timing) return timing;
  if (!released) return std::unexpected(std::move(released).error());
  return timing;
}

// ---- The worker ---------------------------------------------------------------------------------

void set_worker_failure(AutoSyncDriver& driver, QuillmereRuntimeError error) {
  // The flags stay sound whatever a holder left behind, and the failure must be recorded.
  auto guard = driver.control_mutex.lock_even_if_poisoned();
  DriverControl& control = driver.control;
  // `stopped` lets later pause, resume and wake calls fail at once, and clearing `running` frees a
  // pause that is waiting. The thread still has to be joined by a stop before the driver can be
  // released.
  control.stopped = true;
  control.running = false;
  control.worker_failure = std::move(error);
  driver.control_changed.notify_all();
}

// The worker left its loop by a stop or on a closed session.
void mark_worker_ended(AutoSyncDriver& driver) {
  auto guard = driver.control_mutex.lock_even_if_poisoned();
  driver.control.stopped = true;
  driver.control.running = false;
  driver.control_changed.notify_all();
}

enum class Turn { Drive, Stop };

// Sleeps until a drive call is due (the delay is spent, or a wake or resume came) or a stop is
// asked for; sets `running` before a drive call.
Result<Turn> wait_for_turn(AutoSyncDriver& driver, const DriverTiming& timing) {
  // The guard is dropped on return, so the drive call and the observer run without
  // `control_mutex`, and other threads can set flags meanwhile.
  auto guard = driver.control_mutex.lock(kControlLock);
  if (!guard) return std::unexpected(std::move(guard).error());
  DriverControl& control = driver.control;
  auto interrupted = [&] {
    return control.stop_requested || control.paused || control.wake_requested;
  };
  for (;;) {
    // A stop ends this wait as well, so a paused driver can be stopped without a resume. A wake
    // does not; its flag is kept until the resume.
    while (control.paused && !control.stop_requested) {
      driver.control_changed.wait(guard->native());
      if (guard->poisoned()) return control_poisoned();
    }
    if (control.stop_requested) return Turn::Stop;
    // A wake that came during the last drive call has left its flag set, so the sleep is skipped
    // and nothing is lost although nobody was waiting for the notification.
    if (!control.wake_requested) {
      if (timing.has_delay) {
        // Fixed once before the loop, so an early wake-up does not stretch the delay: with 500 ms,
        // a false wake after 200 ms leaves 300 ms to wait.
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(std::min(timing.delay_ms, kLongestWaitMs));
        while (!interrupted()) {
          const std::cv_status woke = driver.control_changed.wait_until(guard->native(), deadline);
          if (guard->poisoned()) return control_poisoned();
          // Leaving by timeout does not mean that no flag is set; a stop or pause may have arrived
          // at the same moment, which is why both are tested again below.
          if (woke == std::cv_status::timeout) break;
        }
      } else {
        while (!interrupted()) {
          driver.control_changed.wait(guard->native());
          if (guard->poisoned()) return control_poisoned();
        }
      }
      if (control.stop_requested) return Turn::Stop;
      // Back to the pause loop. The resume that ends it also sets `wake_requested`, so the rest of
      // the delay is not waited out.
      if (control.paused) continue;
    }
    // Not broadcast: nobody waits for a drive call to begin.
    control.running = true;
    // Cleared before the call rather than after it, so a wake that arrives while the call runs
    // leads to another one.
    control.wake_requested = false;
    return Turn::Drive;
  }
}

// What one drive call left: the timing of a valid record, or the failure that ends the worker.
struct DriveResult {
  std::optional<DriverTiming> timing;
  std::optional<QuillmereRuntimeError> failure;
};

// Step after the call: the observer gets the record of a new cycle that did not end deferred;
// the worker releases every other record's buffers.
DriveResult drive_once(const AutoSyncDriver& driver, std::uint64_t elapsed_ms,
                       std::uint64_t& generation, Clock::time_point& time_base,
                       Clock::duration remainder) {
  // The result and its buffers belong to this function until they are released or handed to the
  // observer; each path below does exactly one of the two.
  AutoSyncStatusV1 record = fresh_status_record();
  ErrorV1 error = fresh_driver_error();
  const std::uint32_t status = quillmere_runtime_session_drive_auto_sync_v1(
      driver.session, elapsed_ms, &record, kRecordSize<AutoSyncStatusV1>, &error);
  DriveResult result;
  if (status != 0) {
    // Reading the message through `call_error` also releases the error record's own buffer.
    result.failure = call_error(kDriveOperation, status, error);
    (void)release_auto_sync_status(record);
  } else if (auto timing = timing_from_status(record); !timing) {
    result.failure = std::move(timing).error();
    (void)release_auto_sync_status(record);
  } else {
    result.timing = *timing;
  }
  // No fraction of a millisecond is lost between calls.
  time_base = Clock::now() - remainder;
  // A failed call never reaches the observer and leaves `generation` as it was.
  if (!result.timing) return result;

  bool handed_over = false;
  // Compared for inequality, so several cycles within one drive call still give at most one
  // observer call, with the last record. A deferred cycle updates `generation` too and is not
  // reported later.
  if (record.cycles_started != generation) {
    generation = record.cycles_started;
    if (driver.observer != nullptr && record.last_outcome_kind != kDeferredOutcome) {
      // The observer gets a pointer to this local copy, which is gone once `drive_once` moves on,
      // so it must not keep the pointer. The buffers named in the record are from then on the
      // observer's to release.
      const AutoSyncStatusV1 copy = record;
      driver.observer(driver.user_data, &copy);
      handed_over = true;
    }
  }
  if (!handed_over) {
    Status released = release_auto_sync_status(record);
    // The timing is already set here, but `run_worker` looks at the failure first, so a failed
    // release ends the worker.
    if (!released) result.failure = std::move(released).error();
  }
  return result;
}

// The worker's loop; an error ends it as a worker failure.
Status run_worker(AutoSyncDriver& driver, DriverTiming timing) {
  if (timing.state_code == kClosedSessionState) {
    mark_worker_ended(driver);
    return {};
  }
  Clock::time_point time_base = Clock::now();
  // Starts from the count read at the start of the driver, so cycles the session began earlier are
  // not reported to the observer.
  std::uint64_t generation = timing.cycles_started;
  for (;;) {
    auto turn = wait_for_turn(driver, timing);
    if (!turn) return std::unexpected(std::move(turn).error());
    if (*turn == Turn::Stop) {
      mark_worker_ended(driver);
      return {};
    }
    // A steady clock never runs backwards, and its range in milliseconds fits a u64.
    const Clock::duration elapsed = Clock::now() - time_base;
    // Only whole milliseconds go to the drive call and the rest is carried over: of 10.7 ms, 10
    // are passed and 0.7 ms is taken off the new base, to be counted next time. The base is set
    // after the drive call but before the observer, so the call's own duration is not counted and
    // the observer's is.
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    DriveResult result = drive_once(driver, static_cast<std::uint64_t>(whole.count()), generation,
                                    time_base, elapsed - whole);
    {
      auto guard = driver.control_mutex.lock(kControlLock);
      if (!guard) return std::unexpected(std::move(guard).error());
      // `running` covers the observer too, so a pause returns only after the observer has. The
      // broadcast below is what wakes that pause.
      driver.control.running = false;
      driver.control.drive_calls = saturating_increment(driver.control.drive_calls);
      driver.control_changed.notify_all();
    }
    // Looked at only after the flags are updated, so the failed call is counted in `drive_calls`
    // as well.
    if (result.failure) return fail(std::move(*result.failure));
    timing = *result.timing;
    // A session closed by someone else is a normal end: the driver reads as stopped, not as
    // failed.
    if (timing.state_code == kClosedSessionState) {
      mark_worker_ended(driver);
      return {};
    }
  }
}

void worker_entry(const std::shared_ptr<AutoSyncDriver>& driver, DriverTiming timing) {
  // Set before the first drive call, so that a pause or stop made from this driver's observer is
  // recognised and refused.
  current_worker = driver.get();
  // An exception that left the thread's function would end the whole process, so it is turned into
  // a worker failure instead.
  try {
    Status ended = run_worker(*driver, timing);
    if (!ended) set_worker_failure(*driver, std::move(ended).error());
  } catch (...) {
    // Building the error allocates its message and can throw again.
    try {
      set_worker_failure(*driver, QuillmereRuntimeError(ErrorKind::InternalFailure,
                                                        "automatic-sync driver worker panicked"));
    } catch (...) {
      // Out of memory even for the message: the driver at least reads as ended.
      mark_worker_ended(*driver);
    }
  }
}

// ---- The exports --------------------------------------------------------------------------------

Status start_driver(std::uint64_t session, QuillmereAutoSyncObserverV1 observer, void* user_data,
                    std::uint64_t* out) {
  if (out == nullptr) return fail(contract("automatic-sync driver output is null"));
  *out = 0;
  // Read before the registry is locked, so no call into the runtime is made under that lock. The
  // policy is checked only here; the worker later looks at the session's state but not at its
  // mode.
  auto timing = read_auto_sync_status(session);
  if (!timing) return std::unexpected(std::move(timing).error());
  if (timing->mode != kAutomaticMode) {
    return fail(contract("automatic-sync driver requires automatic sync policy"));
  }
  if (timing->state_code == kDisabledState) {
    return fail(contract("automatic-sync driver requires a remote-bound session"));
  }
  if (timing->state_code == kClosedSessionState) {
    return fail(contract("automatic-sync driver requires an open session"));
  }

  auto locked = DRIVERS().lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  // The registry lock is held from this search to the insertion, so two starts for one session
  // cannot both succeed. A stopped driver still counts until it is released.
  for (const auto& [handle, driver] : locked->entries()) {
    if (driver->session == session) {
      return fail(contract("session already has an automatic-sync driver"));
    }
  }
  auto handle = allocate_driver_handle();
  if (!handle) return std::unexpected(std::move(handle).error());
  auto driver = std::make_shared<AutoSyncDriver>(session, observer, user_data);
  // Inserted before the thread starts: a failed insertion then has no running thread to undo, and
  // a thread that cannot start only has its entry erased.
  if (!locked->entries().try_emplace(*handle, driver).second) {
    return fail(ErrorKind::InternalFailure, "{}", kDriverRegistryNames.collision);
  }
  std::thread worker;
  try {
    // The lambda holds its own shared pointer, so the driver outlives the worker's last use of it.
    worker = start_named_thread(fmt::format("quillmere-auto-sync-{}", *handle),
                                [driver, first = *timing] { worker_entry(driver, first); });
  } catch (const std::system_error& error) {
    // The handle number is spent and is not given out again.
    locked->entries().erase(*handle);
    return fail(ErrorKind::Unavailable, "automatic-sync driver worker could not start: {}",
                error.what());
  }
  // A fresh mutex cannot be poisoned.
  auto slot = driver->worker_mutex.lock_even_if_poisoned();
  // Filled before the handle goes out through `out`, so a stop with that handle finds a thread to
  // join. The worker may already be running, but it never touches this slot.
  driver->worker = std::move(worker);
  *out = *handle;
  return {};
}

// Returns once no drive call or observer is running. With `paused` set under `control_mutex`, the
// worker cannot begin another call, because `wait_for_turn` tests the flag under the same mutex.
// Pausing a paused driver succeeds.
Status pause_driver(std::uint64_t handle) {
  auto driver = lookup_driver(handle);
  if (!driver) return std::unexpected(std::move(driver).error());
  QM_TRY_STATUS(refuse_driver_reentry(**driver));
  AutoSyncDriver& entry = **driver;
  auto guard = entry.control_mutex.lock(kControlLock);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (entry.control.stopped || entry.control.stop_requested) return fail(contract(kStopped));
  entry.control.paused = true;
  entry.control_changed.notify_all();
  while (entry.control.running) {
    entry.control_changed.wait(guard->native());
    if (guard->poisoned()) return control_poisoned();
  }
  return {};
}

// Resume and wake: ask for a drive call at once.
Status request_drive(std::uint64_t handle, bool resume) {
  // Unlike pause and stop there is no re-entry check: this only sets flags and does not wait for
  // the worker, so an observer can ask for another drive call from inside its own.
  auto driver = lookup_driver(handle);
  if (!driver) return std::unexpected(std::move(driver).error());
  AutoSyncDriver& entry = **driver;
  auto guard = entry.control_mutex.lock(kControlLock);
  if (!guard) return std::unexpected(std::move(guard).error());
  DriverControl& control = entry.control;
  if (control.stopped || control.stop_requested) return fail(contract(kStopped));
  if (resume) {
    control.paused = false;
  } else {
    control.wake_requests = saturating_increment(control.wake_requests);
  }
  // Several requests before the worker gets its turn merge into one drive call. For a wake on a
  // paused driver the flag waits until the resume.
  control.wake_requested = true;
  entry.control_changed.notify_all();
  return {};
}

// Asks the worker to end, joins it and leaves the driver ready for release. A drive call in
// progress is finished first, its observer included. A second stop waits for the first on
// `stop_lock`, then finds the slot empty and succeeds; a worker that ended or failed by itself is
// joined here too.
Status stop_driver(std::uint64_t handle) {
  auto driver = lookup_driver(handle);
  if (!driver) return std::unexpected(std::move(driver).error());
  QM_TRY_STATUS(refuse_driver_reentry(**driver));
  AutoSyncDriver& entry = **driver;
  auto stop = entry.stop_lock.lock(kStopLock);
  if (!stop) return std::unexpected(std::move(stop).error());
  {
    // Held only in this block: the worker needs the same mutex to notice the request and to end,
    // so joining with it held would never return.
    auto guard = entry.control_mutex.lock(kControlLock);
    if (!guard) return std::unexpected(std::move(guard).error());
    entry.control.stop_requested = true;
    entry.control_changed.notify_all();
  }
  std::optional<std::thread> worker;
  {
    auto slot = entry.worker_mutex.lock(kWorkerLock);
    if (!slot) return std::unexpected(std::move(slot).error());
    // The thread is moved out so that `worker_mutex` is not held during the join either.
    worker = std::exchange(entry.worker, std::nullopt);
  }
  if (worker && worker->joinable()) {
    try {
      worker->join();
    } catch (const std::system_error& error) {
      // Destroying a joinable thread would end the process; the slot keeps it for another stop.
      auto slot = entry.worker_mutex.lock_even_if_poisoned();
      entry.worker = std::move(worker);
      return fail(ErrorKind::InternalFailure,
                  "automatic-sync driver worker could not be joined: {}", error.what());
    }
  }
  auto guard = entry.control_mutex.lock(kControlLock);
  if (!guard) return std::unexpected(std::move(guard).error());
  entry.control.stopped = true;
  entry.control_changed.notify_all();
  return {};
}

Status release_driver(std::uint64_t handle) {
  if (handle == 0) return fail(contract(kDriverRegistryNames.zero_token));
  // Dropped after every lock below is released.
  std::shared_ptr<AutoSyncDriver> removed;
  // Held until return, so no start or other release can change the registry between the checks and
  // the removal.
  auto locked = DRIVERS().lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  auto found = locked->find(handle);
  if (!found) return std::unexpected(std::move(found).error());
  AutoSyncDriver& entry = ***found;
  // Only tried, never waited for.
  auto stop = entry.stop_lock.try_lock(kStopLock);
  if (!stop) return std::unexpected(std::move(stop).error());
  // A stop in progress joins a worker whose observer may be waiting for this very registry.
  if (!*stop) return fail(contract(kMustStop));
  auto guard = entry.control_mutex.lock(kControlLock);
  if (!guard) return std::unexpected(std::move(guard).error());
  // `stopped` alone is not enough, since a worker that ended by itself sets it as well; the empty
  // slot tested below shows that a stop has joined the thread.
  if (!entry.control.stopped || entry.control.running) return fail(contract(kMustStop));
  {
    auto slot = entry.worker_mutex.lock(kWorkerLock);
    if (!slot) return std::unexpected(std::move(slot).error());
    // A worker that ended by itself still holds its join handle.
    if (entry.worker) return fail(contract(kMustStop));
  }
  // The entry's own locks are let go before it leaves the registry, and the registry lock still
  // keeps the handle in place until then.
  guard->release();
  (*stop)->release();
  auto taken = locked->take(handle);
  if (!taken) return std::unexpected(std::move(taken).error());
  removed = std::move(*taken);
  return {};
}

// Fills a local record under the lock and writes it to `out` last, so a failure on the way does
// not leave a half-filled status. It stays usable after a stop, until the release.
Status driver_status(std::uint64_t handle, AutoSyncDriverStatusV1* out, std::uint32_t out_size) {
  QM_TRY_STATUS(prepare_output(out, out_size, kDriverStatusLabel));
  auto driver = lookup_driver(handle);
  if (!driver) return std::unexpected(std::move(driver).error());
  AutoSyncDriver& entry = **driver;
  AutoSyncDriverStatusV1 record;
  write_blank_record(&record);
  std::optional<std::string> failure_message;
  {
    auto guard = entry.control_mutex.lock(kControlLock);
    if (!guard) return std::unexpected(std::move(guard).error());
    const DriverControl& control = entry.control;
    // Tested first because a failed worker is also marked as stopped, and would otherwise read as
    // state 3 without its message.
    if (control.worker_failure) {
      record.driver_state = 4;
      record.failure_status = error_kind_status(control.worker_failure->kind());
      // Only copied here; the buffer is allocated after `control_mutex` is released, so the worker
      // is not held up by it.
      failure_message = control.worker_failure->message();
    } else if (control.stopped || control.stop_requested) {
      // A driver reads as stopped from the moment a stop is requested, even while its last drive
      // call still runs.
      record.driver_state = 3;
    } else if (control.paused) {
      record.driver_state = 2;
    } else {
      record.driver_state = 1;
    }
    record.session = entry.session;
    record.wake_requests = control.wake_requests;
    record.drive_calls = control.drive_calls;
  }
  if (failure_message) {
    // Each status call on a failed driver allocates a new buffer, whose token goes to the caller
    // in the record.
    auto buffer = allocate_buffer(
        std::vector<std::uint8_t>(failure_message->begin(), failure_message->end()));
    if (!buffer) return std::unexpected(std::move(buffer).error());
    record.failure_message = BufferV1{buffer->token, buffer->data, buffer->length};
  }
  *out = record;
  return {};
}

}  // namespace

// Makes one error out of a failed export's status and record, and uses up the record's message
// buffer. With an empty message, status 7 from a drive gives kind 6 and "automatic-sync drive
// failed with code 7". An unreadable message does not hide the kind, only the text.
QuillmereRuntimeError call_error(std::string_view operation, std::uint32_t status,
                                 const ErrorV1& record) {
  const ErrorKind kind = kind_of_status(status).value_or(ErrorKind::InternalFailure);
  auto message = error_message_of(record);
  if (!message) {
    return QuillmereRuntimeError(kind,
                                 fmt::format("{} failed and its error message was invalid: {}",
                                             operation, message.error().message()));
  }
  if (message->empty()) {
    return QuillmereRuntimeError(kind, fmt::format("{} failed with code {}", operation, status));
  }
  return QuillmereRuntimeError(kind, std::move(*message));
}

Result<DriverTiming> timing_from_status(const AutoSyncStatusV1& record) {
  // The flag and the state are checked before use, because the worker picks its wait and its end
  // by them.
  if (record.due_present > 1) {
    return fail(ErrorKind::InternalFailure,
                "Runtime Interface returned an invalid automatic-sync delay flag");
  }
  if (record.state < 1 || record.state > kClosedSessionState) {
    return fail(ErrorKind::InternalFailure,
                "Runtime Interface returned an invalid automatic-sync state");
  }
  // `due_in_ms` is copied even when no delay is present; readers must look at `has_delay` first.
  return DriverTiming{record.due_present == 1, record.due_in_ms, record.cycles_started,
                      record.mode, record.state};
}

Status release_auto_sync_status(const AutoSyncStatusV1& record) {
  std::optional<std::uint32_t> first_failure;
  // The loop goes on after a failure, so one bad buffer does not keep the others; the first
  // failure is the one reported. The tokens stay in the record, so a record must be passed here
  // only once.
  for (const BufferV1* buffer :
       {&record.last_failure_message, &record.conflict_detail, &record.pull_details}) {
    if (buffer->token == 0) continue;
    const std::uint32_t released = quillmere_runtime_buffer_release_v1(buffer->token, nullptr);
    if (released != 0 && !first_failure) first_failure = released;
  }
  if (first_failure) {
    return fail(ErrorKind::InternalFailure, "Runtime Interface buffer release failed with code {}",
                *first_failure);
  }
  return {};
}

// Moves the shared counter. With the largest u64 the next start fails as exhausted; a number still
// in use makes it fail as a collision.
void set_next_driver_handle_for_testing(std::uint64_t next) {
  NEXT_DRIVER.store(next, std::memory_order_relaxed);
}

}  // namespace quillmere

using quillmere::AutoSyncDriverStatusV1;
using quillmere::ErrorV1;
using quillmere::run_export;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_start_v1(uint64_t session, uint64_t* out,
                                                                   ErrorV1* error) {
  // With no observer the worker releases the buffers of every record itself.
  return run_export(error, [&] { return quillmere::start_driver(session, nullptr, nullptr, out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_start_observed_v1(
    uint64_t session, QuillmereAutoSyncObserverV1 observer, void* user_data, uint64_t* out,
    ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::start_driver(session, observer, user_data, out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_pause_v1(uint64_t driver,
                                                                   ErrorV1* error) {
  return run_export(error, [&] { return quillmere::pause_driver(driver); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_resume_v1(uint64_t driver,
                                                                    ErrorV1* error) {
  // Resume lifts the pause and drives at once, without counting as a wake.
  return run_export(error, [&] { return quillmere::request_drive(driver, true); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_wake_v1(uint64_t driver, ErrorV1* error) {
  // Wake counts the request but leaves a pause in place.
  return run_export(error, [&] { return quillmere::request_drive(driver, false); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_stop_v1(uint64_t driver, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::stop_driver(driver); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_release_v1(uint64_t driver,
                                                                     ErrorV1* error) {
  return run_export(error, [&] { return quillmere::release_driver(driver); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_status_v1(uint64_t driver,
                                                                    AutoSyncDriverStatusV1* out,
                                                                    uint32_t out_size,
                                                                    ErrorV1* error) {
  return run_export(error, [&] { return quillmere::driver_status(driver, out, out_size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_auto_sync_driver_status_size_v1(void) {
  return quillmere::kRecordSize<AutoSyncDriverStatusV1>;
}

QUILLMERE_RUNTIME_API void quillmere_auto_sync_driver_status_init_v1(
    AutoSyncDriverStatusV1* status) {
  // Null is accepted and ignored, as there is no error record to report it through.
  if (status != nullptr) quillmere::write_blank_record(status);
}

}  // extern "C"
