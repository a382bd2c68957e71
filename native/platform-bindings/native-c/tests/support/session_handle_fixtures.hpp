// Registered sessions of the runtime interface over real session runtimes, and the error record a
// host would read for a refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "error.hpp"
#include "session_fixtures.hpp"
#include "session_handles.hpp"

namespace quillmere::testing {

// A session runtime on a fresh directory, registered in SESSIONS. The destructor removes the
// token, closes the slot and the runtime.
class RegisteredSession {
 public:
  explicit RegisteredSession(bool auto_sync_enabled = false);
  RegisteredSession(const RegisteredSession&) = delete;
  RegisteredSession& operator=(const RegisteredSession&) = delete;
  ~RegisteredSession();

  // Closes the slot as a session close does (refusing a lease), then the runtime; its failure.
  Status close();

  SessionDirectory directory{SqliteEngineProfile::WalExclusiveV1};
  std::shared_ptr<AbiSession> session;
  std::uint64_t token = 0;
};

// What the host reads after a call failed with `error`.
struct HostReport {
  std::uint32_t status = 0;
  std::uint32_t primary_code = 0;
  std::uint32_t extended_code = 0;
  std::string message;

  bool operator==(const HostReport&) const = default;
};
HostReport host_report(const QuillmereRuntimeError& error);
// How GoogleTest shows a report.
void PrintTo(const HostReport& report, std::ostream* out);

// The report of a failed result, or status 0 for a success.
template <typename T>
HostReport host_report(const Result<T>& result) {
  if (result) return {};
  return host_report(result.error());
}

// The two refusals of a leased session.
inline const HostReport kBusy{20, 5, 5, "session handle has an active local operation"};
inline const HostReport kBusyOwnThread{18, 0, 0, "session handle has an active local operation"};
inline const HostReport kClosed{18, 0, 0, "session handle is closed"};

// The bookkeeping of a session, as the tests read it.
struct Bookkeeping {
  bool busy = false;
  std::uint64_t active_connection_calls = 0;
  std::size_t callers = 0;
  std::uint64_t calls_of_current_thread = 0;
  std::uint64_t waiters = 0;
};

}  // namespace quillmere::testing

namespace quillmere {

struct AbiSessionProbe {
  static testing::Bookkeeping read(AbiSession& session);
  static void poison_slot(AbiSession& session);
  static void poison_bookkeeping(AbiSession& session);
  static void poison_auto_sync(AbiSession& session);
};

}  // namespace quillmere

namespace quillmere::testing {

// Waits (yielding) until `condition(bookkeeping)` holds.
template <typename Condition>
void await_bookkeeping(AbiSession& session, Condition condition) {
  while (!condition(AbiSessionProbe::read(session))) std::this_thread::yield();
}

}  // namespace quillmere::testing
