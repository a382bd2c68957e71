/*
 * Wraps the C exports for sessions, automatic sync and drivers so that a test gets plain values
 * back, with the buffers that a call returned copied out and then released. SetUp publishes a
 * table to a directory bucket, and each client then opens its own exchange and session over that
 * directory, so data written by one client can reach another through the bucket. Status reads and
 * drives share one path: the export fills a byte record, and the three buffers are taken from it
 * at fixed offsets. Gate is separate from this and holds one thread at a chosen point while
 * another proceeds.
 */
#include "auto_sync_fixtures.hpp"

#include "adapters/filesystem_bucket_storage.hpp"
#include "exchange_handles.hpp"
#include "remote_bucket_writer.hpp"
#include "sparse_fixtures.hpp"

namespace quillmere::testing {

// `offset` must leave a whole raw digest inside the record, since the copy is not bounds-checked.
std::string Record::digest_hex(std::size_t offset) const {
  Digest::Raw raw;
  std::memcpy(raw.data(), bytes.data() + offset, raw.size());
  return Digest::from_bytes(raw).to_string();
}

// An offset at or past the end of the record answers true, as there is no byte left to look at.
bool Record::zero_from(std::size_t offset) const {
  for (std::size_t at = offset; at < bytes.size(); ++at) {
    if (bytes[at] != 0) return false;
  }
  return true;
}

// A buffer takes 24 bytes of the record: token at `offset`, data pointer at +8, length at +16. The
// one at 280 therefore ends at 304, the size of the record.
std::vector<std::uint8_t> take_buffer(const Record& record, std::size_t offset) {
  const std::uint64_t token = record.u64(offset);
  const std::uint64_t length = record.u64(offset + 16);
  const std::uint8_t* data = nullptr;
  std::memcpy(&data, record.bytes.data() + offset + 8, sizeof data);
  std::vector<std::uint8_t> bytes;
  // Copied before the token is released, because the pointer belongs to the buffer behind that
  // token. Null data gives an empty result whatever the length says.
  if (data != nullptr) bytes.assign(data, data + length);
  if (token != 0) {
    EXPECT_EQ(quillmere_runtime_buffer_release_v1(token, nullptr), 0u);
  }
  return bytes;
}

// Run once per record: the record keeps the old tokens and pointers, so a second pass would
// release the same tokens again. read_with already does it.
void take_buffers(Read& read) {
  auto text = [](std::vector<std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  read.last_error = text(take_buffer(read.record, 176));
  read.conflict = text(take_buffer(read.record, 200));
  read.details = take_buffer(read.record, 280);
}

Read status_of(std::uint64_t session) {
  return read_with([&](AutoSyncStatusV1* out, ErrorV1* e) {
    return quillmere_runtime_session_auto_sync_status_v1(session, out, kAutoSyncStatusSize, e);
  });
}

// Time is an argument here, so a test decides how many milliseconds the scheduler sees pass
// instead of sleeping.
Read drive(std::uint64_t session, std::uint64_t elapsed_ms) {
  return read_with([&](AutoSyncStatusV1* out, ErrorV1* e) {
    return quillmere_runtime_session_drive_auto_sync_v1(session, elapsed_ms, out,
                                                         kAutoSyncStatusSize, e);
  });
}

SyncPolicyV1 default_policy() {
  SyncPolicyV1 policy;
  quillmere_runtime_sync_policy_init_v1(&policy);
  return policy;
}

HostReport set_policy(std::uint64_t session, const SyncPolicyV1& policy) {
  return call([&](ErrorV1* e) {
    return quillmere_runtime_session_set_sync_policy_v1(session, &policy, e);
  });
}

Client::Client(const std::filesystem::path& bucket_root, const std::string& name)
    : options(std::make_unique<HostOpenOptions>()) {
  auto bucket = FilesystemBucketStorage::open(bucket_root);
  EXPECT_TRUE(bucket);
  // Shared between this client and its exchange, so faults scripted on the member later affect the
  // storage the session already uses.
  scripted = std::make_shared<ScriptedBucketStorage>(*bucket);
  auto token = register_exchange(
      BucketStorageIdentity::directory(std::filesystem::canonical(bucket_root)), scripted, nullptr,
      4, 4);
  EXPECT_TRUE(token);
  exchange = token.value_or(0);
  options->client = name;
  // The record borrows the text of `options->client`, so that string must not change or move while
  // the record is in use. This is why the name is first copied into the heap-held options.
  options->record.client_id = reinterpret_cast<const std::uint8_t*>(options->client.data());
  options->record.client_id_len = options->client.size();
  SparseOptionsV1 sparse;
  quillmere_runtime_sparse_options_init_v1(&sparse);
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_sparse_v1(&options->record, &attachment,
                                                              &sparse, exchange, &session, e);
            }),
            kOk);
  connection = must_connect(session);
}

// Ends things in reverse order of creation, so the session is gone before the exchange beneath it
// closes. A zero connection or session was not opened and is skipped.
Client::~Client() {
  if (connection != 0) end_connection(connection);
  if (session != 0) {
    (void)quillmere_runtime_session_close_v1(session, nullptr);
    (void)quillmere_runtime_session_release_v1(session, nullptr);
  }
  (void)quillmere_runtime_exchange_close_v1(exchange, nullptr);
  (void)quillmere_runtime_exchange_release_v1(exchange, nullptr);
}

// The id must be new to the table: SharedBucketTest declares it as primary key, so a repeated one
// is a constraint error.
void Client::insert(std::int64_t id) const {
  must_execute(Via::Connection, connection,
               "INSERT INTO t(id, body) VALUES (" + std::to_string(id) + ", 'row')");
}

std::vector<std::int64_t> Client::ids() const {
  return first_integers(must_execute(Via::Connection, connection, "SELECT id FROM t ORDER BY id"));
}

// A handle that finds no session and a session that cannot be entered now both come back as none.
std::optional<BranchStatus> Client::try_branch() const {
  auto entry = lookup_session(session);
  if (!entry) return std::nullopt;
  auto status = (*entry)->with_session(
      [](const QuillmereSessionRuntime& runtime) { return runtime.status(); });
  if (!status) return std::nullopt;
  return *status;
}

// For moments when no cycle is running. When the status is unavailable the test is marked failed
// and goes on with a default one.
BranchStatus Client::branch() const {
  auto status = try_branch();
  EXPECT_TRUE(status);
  return status.value_or(BranchStatus{});
}

void SharedBucketTest::SetUp() {
  auto bucket = FilesystemBucketStorage::open(bucket_.path());
  ASSERT_TRUE(bucket);
  // Captured once per process, by the first test that gets here, and reused since it is const.
  // Each test still publishes it to its own bucket.
  static const std::vector<PageBytes> image = captured_image(
      SqliteEngineProfile::WalExclusiveV1, {"CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)"});
  RemoteBucketWriter writer(*bucket);
  writer.publish(image, true);
}

DriverStatus driver_status(std::uint64_t driver) {
  AutoSyncDriverStatusV1 record;
  // A filled pattern makes a field that the call did not write stand out: a state left alone reads
  // 0xABABABAB, not a believable 0.
  std::memset(&record, 0xAB, sizeof record);
  DriverStatus status;
  status.reply = call_reply([&](ErrorV1* e) {
    return quillmere_auto_sync_driver_status_v1(driver, &record, sizeof record, e);
  });
  status.size = record.size;
  status.version = record.version;
  status.state = record.driver_state;
  status.failure_status = record.failure_status;
  status.session = record.session;
  status.wake_requests = record.wake_requests;
  status.drive_calls = record.drive_calls;
  // Kept as a number for tests to inspect; by the time the status is returned, a nonzero token has
  // been released.
  status.message_token = record.failure_message.token;
  if (record.failure_message.data != nullptr) {
    status.message.assign(reinterpret_cast<const char*>(record.failure_message.data),
                          record.failure_message.len);
  }
  if (record.failure_message.token != 0) {
    EXPECT_EQ(quillmere_runtime_buffer_release_v1(record.failure_message.token, nullptr), 0u);
  }
  return status;
}

Reply start_driver(std::uint64_t session, std::uint64_t* out,
                   QuillmereAutoSyncObserverV1 observer, void* user_data) {
  return call_reply([&](ErrorV1* e) {
    // User data without an observer still takes the observed export, so a test can pass it a null
    // observer.
    if (observer == nullptr && user_data == nullptr) {
      return quillmere_auto_sync_driver_start_v1(session, out, e);
    }
    return quillmere_auto_sync_driver_start_observed_v1(session, observer, user_data, out, e);
  });
}

Reply pause_driver(std::uint64_t driver) {
  return call_reply([&](ErrorV1* e) { return quillmere_auto_sync_driver_pause_v1(driver, e); });
}

Reply resume_driver(std::uint64_t driver) {
  return call_reply([&](ErrorV1* e) { return quillmere_auto_sync_driver_resume_v1(driver, e); });
}

Reply wake_driver(std::uint64_t driver) {
  return call_reply([&](ErrorV1* e) { return quillmere_auto_sync_driver_wake_v1(driver, e); });
}

Reply stop_driver(std::uint64_t driver) {
  return call_reply([&](ErrorV1* e) { return quillmere_auto_sync_driver_stop_v1(driver, e); });
}

Reply release_driver(std::uint64_t driver) {
  return call_reply([&](ErrorV1* e) { return quillmere_auto_sync_driver_release_v1(driver, e); });
}

// Both flags stay set once raised, so a gate works once: a thread arriving after open() passes
// straight through.
void Gate::wait() {
  std::unique_lock lock(mutex);
  reached = true;
  // One condition variable serves both waits, hence notify_all; waking a single thread could pick
  // one whose own flag is still false.
  changed.notify_all();
  changed.wait(lock, [&] { return opened; });
}

void Gate::await_reached() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return reached; });
}

void Gate::open() {
  std::lock_guard lock(mutex);
  opened = true;
  changed.notify_all();
}

}  // namespace quillmere::testing
