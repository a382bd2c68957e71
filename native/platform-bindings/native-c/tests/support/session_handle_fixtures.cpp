/*
 * Builds registered sessions over real runtimes, shows errors as a host would read them, and gives
 * tests access to a session's bookkeeping and locks. A fixture's token lives in the shared
 * registry from construction until its destructor takes it out, and only then is the session
 * itself closed. The probe functions work on the session's private mutexes, so a test can put one
 * into the poisoned state and observe what later calls do.
 */
#include "session_handle_fixtures.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "export_frame.hpp"
#include "library_buffers.hpp"
#include "platform_thread.hpp"

namespace quillmere::testing {

RegisteredSession::RegisteredSession(bool auto_sync_enabled) {
  session = AbiSession::create(directory.must_open(), auto_sync_enabled);
  auto inserted = session_registry().insert(session);
  if (!inserted) throw std::runtime_error(inserted.error().debug_string());
  token = *inserted;
}

RegisteredSession::~RegisteredSession() {
  if (auto locked = session_registry().lock()) (void)locked->take(token);
  (void)close();
}

Status RegisteredSession::close() {
  auto locked = session->lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  // A leased session is refused here, before anything has changed, so a caller can close again
  // once the lease ends.
  QM_TRY_STATUS(locked->active_local_operation());
  // A repeated close succeeds without work, which lets the destructor run after a test has closed
  // the session itself.
  if (locked->closed()) return {};
  ClosedSlotParts parts = locked->mark_closed();
  // The slot is given up before the scheduler and the runtime are closed, so neither step runs
  // while holding it.
  locked->release();
  QM_TRY_STATUS(
      session->with_auto_sync([](AutoSyncScheduler& scheduler) { scheduler.mark_closed(); }));
  if (parts.runtime) QM_TRY_STATUS(parts.runtime->close());
  if (parts.default_connection) QM_TRY_STATUS(parts.default_connection->close());
  return {};
}

HostReport host_report(const QuillmereRuntimeError& error) {
  ErrorV1 record{};
  HostReport report;
  report.status = run_export(&record, [&]() -> Status { return std::unexpected(error); });
  report.primary_code = record.primary_code;
  report.extended_code = record.extended_code;
  if (record.message_len != 0) {
    // The text is copied while the record's buffer still exists; the release below ends it.
    report.message.assign(reinterpret_cast<const char*>(record.message_data), record.message_len);
  }
  (void)release_buffer(record.message_buffer);
  return report;
}

void PrintTo(const HostReport& report, std::ostream* out) {
  *out << report.status << " (" << report.primary_code << ", " << report.extended_code << ") \""
       << report.message << '"';
}

}  // namespace quillmere::testing

namespace quillmere {

testing::Bookkeeping AbiSessionProbe::read(AbiSession& session) {
  PoisonableMutex::Guard guard = session.bookkeeping_mutex_.lock_even_if_poisoned();
  // The literal 0 is the current thread's call count, which stays 0 unless the loop finds an entry
  // for this thread.
  testing::Bookkeeping read{session.bookkeeping_.busy,
                            session.bookkeeping_.active_connection_calls,
                            session.bookkeeping_.callers.size(), 0, session.bookkeeping_.waiters};
  for (const auto& caller : session.bookkeeping_.callers) {
    if (caller.thread == current_thread_identity()) read.calls_of_current_thread = caller.count;
  }
  return read;
}

namespace {

// Leaves `mutex` poisoned, as a holder that failed while holding it would.
void poison(PoisonableMutex& mutex) {
  try {
    PoisonableMutex::Guard guard = mutex.lock_even_if_poisoned();
    // The throw unwinds through the live guard, and that is what poisons the mutex; returning
    // normally would not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

void AbiSessionProbe::poison_slot(AbiSession& session) { poison(session.slot_mutex_); }

void AbiSessionProbe::poison_bookkeeping(AbiSession& session) {
  poison(session.bookkeeping_mutex_);
}

void AbiSessionProbe::poison_auto_sync(AbiSession& session) { poison(session.auto_sync_mutex_); }

}  // namespace quillmere
