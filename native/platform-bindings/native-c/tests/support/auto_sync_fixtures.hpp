// Automatic sync as a host sees it: the 304-byte status record read at its byte offsets, the status
// and drive calls with their buffers taken and released, and real sparse sessions, each over an
// exchange of its own, sharing one directory bucket behind a scripted wrapper (faults, hooks).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "export_calls.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "scripted_bucket_storage.hpp"
#include "session_handles.hpp"
#include "temp_directory.hpp"

namespace quillmere::testing {

inline constexpr std::uint32_t kAutoSyncStatusSize = 304;

// ---- The status record, read at its byte offsets ------------------------------------------------

struct Record {
  std::array<std::uint8_t, kAutoSyncStatusSize> bytes{};

  std::uint32_t u32(std::size_t offset) const {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  std::uint64_t u64(std::size_t offset) const {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }
  std::string digest_hex(std::size_t offset) const;
  bool zero_from(std::size_t offset) const;
  std::uint32_t mode() const { return u32(8); }
  std::uint32_t state() const { return u32(12); }
  std::uint32_t has_delay() const { return u32(16); }
  std::uint32_t has_conflict_revision() const { return u32(20); }
  std::uint32_t consecutive_failures() const { return u32(24); }
  std::uint64_t delay() const { return u64(32); }
  std::uint64_t cycles() const { return u64(80); }
  std::uint64_t published() const { return u64(88); }
  std::uint64_t pulled() const { return u64(96); }
  std::uint64_t up_to_date() const { return u64(104); }
  std::uint64_t conflicts() const { return u64(112); }
  std::uint64_t retries() const { return u64(120); }
  std::uint64_t stops() const { return u64(128); }
  std::uint32_t last_error_status() const { return u32(136); }
  std::uint32_t outcome() const { return u32(224); }
  std::uint32_t has_outcome_revision() const { return u32(228); }
  std::uint64_t first_count() const { return u64(264); }
  std::uint64_t second_count() const { return u64(272); }
};

// A call's reply with the record and the texts of its three buffers, which are released.
struct Read {
  HostReport report;
  Record record;
  std::string last_error;
  std::string conflict;
  std::vector<std::uint8_t> details;
};

// The bytes of the buffer at `offset` of the record; its token is released.
std::vector<std::uint8_t> take_buffer(const Record& record, std::size_t offset);
// Takes the three buffers of `read.record` into `read`.
void take_buffers(Read& read);

template <typename Export>
Read read_with(Export body) {
  Read read;
  read.report = call([&](ErrorV1* e) {
    return body(reinterpret_cast<AutoSyncStatusV1*>(read.record.bytes.data()), e);
  });
  take_buffers(read);
  return read;
}

Read status_of(std::uint64_t session);
Read drive(std::uint64_t session, std::uint64_t elapsed_ms);

SyncPolicyV1 default_policy();
HostReport set_policy(std::uint64_t session, const SyncPolicyV1& policy);

// ---- Sessions over one bucket -------------------------------------------------------------------

// A sparse session over its own exchange, whose bucket is the shared directory behind a script.
// The destructor ends the connection, the session and the exchange.
struct Client {
  Client(const std::filesystem::path& bucket_root, const std::string& name);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  void insert(std::int64_t id) const;
  std::vector<std::int64_t> ids() const;
  // None while a cycle holds the session's lease.
  std::optional<BranchStatus> try_branch() const;
  BranchStatus branch() const;
  template <typename Body>
  auto scheduler(Body&& body) const {
    return (*lookup_session(session))->with_auto_sync(std::forward<Body>(body)).value();
  }

  std::unique_ptr<HostOpenOptions> options;
  std::shared_ptr<ScriptedBucketStorage> scripted;
  std::uint64_t exchange = 0;
  std::uint64_t session = 0;
  std::uint64_t connection = 0;
};

// A directory bucket whose head holds an empty table `t`.
class SharedBucketTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<Client> client(const std::string& name) {
    return std::make_unique<Client>(bucket_.path(), name);
  }
  // A first cycle, due at once on a fresh session.
  static Read settle(const Client& client) { return drive(client.session, 0); }

  TempDirectory bucket_;
};

// ---- Drivers ------------------------------------------------------------------------------------

inline constexpr std::string_view kDriverStopped = "automatic-sync driver is stopped";
inline constexpr std::string_view kDriverMustStop =
    "automatic-sync driver must be stopped before release";
inline constexpr std::string_view kDriverReleased =
    "automatic-sync driver handle is invalid or released";
inline constexpr std::string_view kSessionHasDriver =
    "session already has an automatic-sync driver";
inline constexpr std::string_view kRecursiveEntry = "recursive Runtime Interface entry is refused";

inline Reply refused(std::string_view message) { return {18, std::string(message)}; }

// The driver status record as the host reads it, its message buffer taken and released.
struct DriverStatus {
  Reply reply;
  std::uint32_t size = 0;
  std::uint32_t version = 0;
  std::uint32_t state = 0;
  std::uint32_t failure_status = 0;
  std::uint64_t session = 0;
  std::uint64_t wake_requests = 0;
  std::uint64_t drive_calls = 0;
  std::uint64_t message_token = 0;
  std::string message;
};
DriverStatus driver_status(std::uint64_t driver);

// Start, with an observer when one is given; `*out` as the call left it.
Reply start_driver(std::uint64_t session, std::uint64_t* out,
                   QuillmereAutoSyncObserverV1 observer = nullptr, void* user_data = nullptr);
Reply pause_driver(std::uint64_t driver);
Reply resume_driver(std::uint64_t driver);
Reply wake_driver(std::uint64_t driver);
Reply stop_driver(std::uint64_t driver);
Reply release_driver(std::uint64_t driver);

// Reads the driver's status until `done` holds for it; no time limit.
template <typename Done>
DriverStatus await_driver(std::uint64_t driver, Done done) {
  for (;;) {
    DriverStatus status = driver_status(driver);
    if (done(status)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Blocks the thread that reaches it until released.
struct Gate {
  void wait();
  void await_reached();
  void open();

  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool opened = false;
};

}  // namespace quillmere::testing
