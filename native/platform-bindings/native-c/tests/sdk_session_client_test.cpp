// The session and connection clients over a played runtime: the records they fill, byte by byte,
// their refusals before any runtime call, and every broken promise of the runtime they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/integrator/abi_check.hpp"
#include "application_sdk/integrator/connection.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"

namespace quillmere::application_sdk::integrator::sdk_session_client_test {
namespace {

// Nonzero, because the client refuses a zero handle, and different from each other, so a check on
// `handle()` tells a session's token from a connection's.
constexpr std::uint64_t kSession = 0x5E55;
constexpr std::uint64_t kConnection = 0xC011;
constexpr char kRuntimeFailure[] = "played runtime failure";
constexpr char kPragmaName[] = "user_version";
// 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a continuation byte.
constexpr std::uint8_t kBadUtf8[] = {0xC3, 0x28};

// One played runtime per test: it logs every call by name and answers from its fields.
struct Played {
  // Holds the short names passed to `enter`, not the export names, in call order. Failed calls are
  // in it too, and buffer releases are not.
  std::vector<std::string> calls;
  std::uint64_t session_token = kSession;
  std::uint64_t connection_token = kConnection;
  std::vector<std::string> failing;  // calls that fail (each failure consumes one entry)
  // The records are shallow copies of what the client last sent. Pointers in them, such as the
  // root and the client id, still lead to the caller's bytes, so a test that reads through them
  // must keep those strings alive.
  QuillmereRuntimeOpenOptionsV1 open{};
  QuillmereRuntimeAttachmentOptionsV1 attachment{};
  // Set when a call brings a prefetch record. A later call without one leaves the earlier record
  // in place, so presence alone does not prove that the latest call sent it.
  std::optional<QuillmereRuntimePrefetchOptionsV1> prefetch;
  QuillmereRuntimeSyncPolicyV1 policy{};
  // These hooks run after a valid answer has been filled in, so a test changes just the field it
  // is about. An empty hook leaves the valid answer as it is.
  std::function<void(QuillmereRuntimeSessionStatusV1&)> session_status;
  std::function<void(QuillmereRuntimeAutoSyncStatusV1&)> auto_sync_status;
  std::function<void(QuillmereRuntimeCheckpointStatusV1&)> checkpoint_status;
  std::function<void(QuillmereRuntimePrefetchStatusV1&)> prefetch_status;
  // The defaults of these flags are valid answers. Tests set one to 2 to play a runtime that
  // breaks its word.
  std::uint32_t transaction_state = 0;
  std::uint32_t readonly = 1;
  std::uint32_t is_pragma = 1;
  std::vector<std::uint8_t> pragma_name{kPragmaName, kPragmaName + sizeof(kPragmaName) - 1};
  std::uint32_t has_value = 0;
  QuillmereRuntimeSparseOptionsV1 sparse{};
  std::uint64_t driver_token = 0xD0;
  // The callback and the data pointer the client registered with an observed driver start. A test
  // calls the one with the other, as the runtime would from its driver.
  QuillmereAutoSyncObserverV1 trampoline = nullptr;
  void* observer_data = nullptr;
  std::vector<std::uint64_t> released_buffers;
};
// The table's entries are plain function pointers without captures, so they reach the current
// test's runtime through this pointer. Most of them use it unchecked, so they may run only between
// `SetUp` and `TearDown`.
Played* played = nullptr;

// Logs the call; answers 0, or fails it with status 18 when it is listed in `failing`.
std::uint32_t enter(const char* name, QuillmereRuntimeErrorV1* error) {
  // Logged before the failure is decided, so a refused call shows in `calls` like a successful
  // one.
  played->calls.emplace_back(name);
  auto failing = std::ranges::find(played->failing, name);
  if (failing == played->failing.end()) return 0;
  // Using up the entry lets the same call succeed next time. The tests that retry a close after a
  // failure depend on this.
  played->failing.erase(failing);
  error->status = 18;
  error->message_data = reinterpret_cast<const std::uint8_t*>(kRuntimeFailure);
  error->message_len = sizeof(kRuntimeFailure) - 1;
  return 18;
}

// The result borrows the bytes, so they must stay put until the client has read them. Callers pass
// a static array or a field of the played runtime.
QuillmereRuntimeBufferV1 borrowed(std::span<const std::uint8_t> bytes) {
  // Token 0: nothing for the client to release.
  return {0, bytes.empty() ? nullptr : bytes.data(), bytes.size()};
}

// A "BRR2" buffer with no columns and no rows.
constexpr std::uint8_t kEmptyRows[] = {'B', 'R', 'R', '2', 0, 0, 0, 0, 0, 0, 0, 0};

// Answers with the mode last sent, so a status read after `set_sync_policy` agrees with the
// policy. Mode 0 means that no policy has arrived yet and is answered as manual: 0 gives mode 2
// with state 1, while a sent mode of 1 gives mode 1 with state 2.
void fill_valid_auto_sync(QuillmereRuntimeAutoSyncStatusV1& out) {
  out.mode = played->policy.mode == 0 ? 2 : played->policy.mode;
  out.state = out.mode == 2 ? 1 : 2;  // Manual, or Unbound: a played session has no remote
  out.outbound_debounce_ms = 30;
  out.active_pull_interval_ms = 200;
  out.idle_pull_interval_ms = 1000;
  out.initial_retry_interval_ms = 250;
  out.maximum_retry_interval_ms = 30000;
}

// Entries not replaced here still lead to the real library. Handlers that keep the client's
// records do so before `enter`, so a test can inspect them even when the call fails. The open and
// connect handlers write their token on success alone, whereas the status and statement handlers
// write their outputs before they may fail, which lets a test check that the client ignores the
// outputs of a failed call.
RuntimeExports played_exports() {
  RuntimeExports e = library_exports();
  e.session_open_configured = [](const QuillmereRuntimeOpenOptionsV1* options,
                                 const QuillmereRuntimeAttachmentOptionsV1* attachment,
                                 std::uint64_t* session, QuillmereRuntimeErrorV1* error) {
    played->open = *options;
    played->attachment = *attachment;
    if (const auto status = enter("open_configured", error)) return status;
    *session = played->session_token;
    return 0U;
  };
  e.session_open_sparse = [](const QuillmereRuntimeOpenOptionsV1*,
                             const QuillmereRuntimeAttachmentOptionsV1*,
                             const QuillmereRuntimeSparseOptionsV1* sparse, std::uint64_t,
                             std::uint64_t* session, QuillmereRuntimeErrorV1* error) {
    // The open and attachment records are not kept on the sparse paths, so `open` and `attachment`
    // still show whatever an earlier call left there.
    played->sparse = *sparse;
    if (const auto status = enter("open_sparse", error)) return status;
    *session = played->session_token;
    return 0U;
  };
  e.session_open_sparse_prefetch = [](const QuillmereRuntimeOpenOptionsV1*,
                                      const QuillmereRuntimeAttachmentOptionsV1*,
                                      const QuillmereRuntimeSparseOptionsV1* sparse,
                                      const QuillmereRuntimePrefetchOptionsV1* prefetch,
                                      std::uint64_t, std::uint64_t* session,
                                      QuillmereRuntimeErrorV1* error) {
    // Both sparse entries keep their sparse record in the same field, so the name in `calls` is
    // what tells which export the client chose.
    played->sparse = *sparse;
    played->prefetch = *prefetch;
    if (const auto status = enter("open_sparse_prefetch", error)) return status;
    *session = played->session_token;
    return 0U;
  };
  e.exchange_open_filesystem = [](const QuillmereRuntimeExchangeOptionsV1*, const std::uint8_t*,
                                  std::uint64_t, std::uint64_t* exchange,
                                  QuillmereRuntimeErrorV1* error) {
    *exchange = 0xE1;
    return enter("exchange_open", error);
  };
  e.exchange_close = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("exchange_close", error);
  };
  e.exchange_release = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("exchange_release", error);
  };
  e.driver_start = [](std::uint64_t, std::uint64_t* out, QuillmereRuntimeErrorV1* error) {
    if (const auto status = enter("driver_start", error)) return status;
    *out = played->driver_token;
    return 0U;
  };
  e.driver_start_observed = [](std::uint64_t, QuillmereAutoSyncObserverV1 observer,
                               void* user_data, std::uint64_t* out,
                               QuillmereRuntimeErrorV1* error) {
    // Kept before the start may fail, so a set trampoline shows that an observed start was asked
    // for, not that a driver runs.
    played->trampoline = observer;
    played->observer_data = user_data;
    if (const auto status = enter("driver_start_observed", error)) return status;
    *out = played->driver_token;
    return 0U;
  };
  e.driver_wake = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("driver_wake", error);
  };
  e.driver_pause = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("driver_pause", error);
  };
  e.driver_resume = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("driver_resume", error);
  };
  e.driver_stop = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("driver_stop", error);
  };
  e.driver_release = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("driver_release", error);
  };
  e.buffer_release = [](std::uint64_t token, QuillmereRuntimeErrorV1*) {
    // The played table stays installed until the fixture is destroyed, after `TearDown` has
    // cleared `played`, so a late release has to be tolerated. Releases go to their own list and
    // bypass `enter`: they cannot be made to fail, and they do not disturb the expected call
    // lists.
    if (played != nullptr) played->released_buffers.push_back(token);
    return 0U;
  };
  e.session_connect = [](std::uint64_t, const QuillmereRuntimeAttachmentOptionsV1* attachment,
                         const QuillmereRuntimePrefetchOptionsV1* prefetch,
                         std::uint64_t* connection, QuillmereRuntimeErrorV1* error) {
    played->attachment = *attachment;
    // A connection without prefetch sends a null pointer, which must not be read. The record of an
    // earlier call then stays in the field.
    if (prefetch != nullptr) played->prefetch = *prefetch;
    if (const auto status = enter("connect", error)) return status;
    *connection = played->connection_token;
    return 0U;
  };
  e.session_close = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("session_close", error);
  };
  e.session_release = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("session_release", error);
  };
  e.connection_close = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("connection_close", error);
  };
  e.connection_release = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("connection_release", error);
  };
  e.session_set_sync_policy = [](std::uint64_t, const QuillmereRuntimeSyncPolicyV1* policy,
                                 QuillmereRuntimeErrorV1* error) {
    // Kept even when the call is made to fail, so later automatic-sync statuses answer with this
    // mode all the same.
    played->policy = *policy;
    return enter("set_sync_policy", error);
  };
  e.session_auto_sync_status = [](std::uint64_t, QuillmereRuntimeAutoSyncStatusV1* out,
                                  std::uint32_t, QuillmereRuntimeErrorV1* error) {
    // Valid answer first, hook second: the other way round, the defaults would overwrite what the
    // test changed.
    fill_valid_auto_sync(*out);
    if (played->auto_sync_status) played->auto_sync_status(*out);
    return enter("auto_sync_status", error);
  };
  e.session_status = [](std::uint64_t, QuillmereRuntimeSessionStatusV1* out, std::uint32_t,
                        QuillmereRuntimeErrorV1* error) {
    // An open session with its other flags untouched is the valid starting point that the hook
    // then bends.
    out->open = 1;
    if (played->session_status) played->session_status(*out);
    return enter("session_status", error);
  };
  e.session_branch_status = [](std::uint64_t, QuillmereRuntimeBranchStatusV1* out, std::uint32_t,
                               QuillmereRuntimeErrorV1* error) {
    // The numbers differ from field to field, so a client that reads one field in place of another
    // reports a value the test does not expect.
    out->engine_profile = 2;
    out->page_count = 11;
    out->pending_local_commits = 3;
    out->resident_piece_bytes = 65536;
    out->protected_piece_bytes = 7;
    out->local_budget_bytes = 1 << 30;
    out->base_present = 1;
    out->base_revision[0] = 0xAB;
    return enter("branch_status", error);
  };
  e.session_connection_count = [](std::uint64_t, std::uint64_t* count,
                                  QuillmereRuntimeErrorV1* error) {
    *count = 2;
    return enter("connection_count", error);
  };
  // The session and connection exports share a signature, so one handler serves both. The flag is
  // written before `enter` on purpose: a failing call leaves a stray value behind, and the client
  // must not look at it.
  const auto transaction_state = [](std::uint64_t, std::uint32_t* state,
                                    QuillmereRuntimeErrorV1* error) {
    *state = played->transaction_state;
    return enter("transaction_state", error);
  };
  e.session_transaction_state = transaction_state;
  e.connection_transaction_state = transaction_state;
  // Passes the flag on unchecked, so a test can send a value that is neither 0 nor 1 through the
  // session or the connection.
  const auto readonly = [](std::uint64_t, const std::uint8_t*, std::uint64_t,
                           std::uint32_t* flag, QuillmereRuntimeErrorV1* error) {
    *flag = played->readonly;
    return enter("statement_readonly", error);
  };
  e.session_statement_readonly = readonly;
  e.connection_statement_readonly = readonly;
  const auto info = [](std::uint64_t, const std::uint8_t*, std::uint64_t, std::uint32_t* flag,
                       std::uint32_t* parameters, QuillmereRuntimeErrorV1* error) {
    *flag = played->readonly;
    *parameters = 2;
    return enter("statement_info", error);
  };
  e.session_statement_info = info;
  e.connection_statement_info = info;
  // The column buffer holds a well-formed empty row set under token 0, so in these tests a refusal
  // of the metadata comes from the flag and not from the columns.
  const auto metadata = [](std::uint64_t, const std::uint8_t*, std::uint64_t,
                           std::uint32_t* flag, std::uint32_t* parameters,
                           QuillmereRuntimeBufferV1* columns, QuillmereRuntimeErrorV1* error) {
    *flag = played->readonly;
    *parameters = 1;
    *columns = borrowed(kEmptyRows);
    return enter("statement_metadata", error);
  };
  e.session_statement_metadata = metadata;
  e.connection_statement_metadata = metadata;
  const auto pragma = [](std::uint64_t, const std::uint8_t*, std::uint64_t,
                         std::uint32_t* is_pragma, QuillmereRuntimeBufferV1* name,
                         std::uint32_t* has_value, QuillmereRuntimeErrorV1* error) {
    *is_pragma = played->is_pragma;
    *name = borrowed(played->pragma_name);
    *has_value = played->has_value;
    return enter("statement_pragma", error);
  };
  e.session_statement_pragma = pragma;
  e.connection_statement_pragma = pragma;
  e.connection_checkpoint_status = [](std::uint64_t, QuillmereRuntimeCheckpointStatusV1* out,
                                      std::uint32_t, QuillmereRuntimeErrorV1* error) {
    // Availability defaults to 1 because the client reads the rest of the record only then; a hook
    // can clear it again.
    out->available = 1;
    if (played->checkpoint_status) played->checkpoint_status(*out);
    return enter("checkpoint_status", error);
  };
  e.connection_prefetch_status = [](std::uint64_t, QuillmereRuntimePrefetchStatusV1* out,
                                    std::uint32_t, QuillmereRuntimeErrorV1* error) {
    out->enabled = 1;
    if (played->prefetch_status) played->prefetch_status(*out);
    return enter("prefetch_status", error);
  };
  return e;
}

// Sessions and connections belong in the body of a test. Dropping one calls the close and release
// entries, which use `played` unchecked, so an object kept in a fixture member would outlive
// `TearDown` and reach a null pointer.
class SessionClient : public ::testing::Test {
 protected:
  void SetUp() override {
    played = &runtime_;
    // A fatal failure here skips the test body, so no record is judged by offsets that this build
    // does not have.
    ASSERT_TRUE(ensure_abi());  // the layout check runs against the real library, once
  }
  void TearDown() override { played = nullptr; }

  std::shared_ptr<Session> must_open(SessionOptions options = manual_options()) {
    auto session = Session::open("/tmp/played-root", "client-1", options);
    EXPECT_TRUE(session) << session.error().message;
    // Drops the calls the open itself made, so a test's expected list starts with its own first
    // call. The options default to a manual policy, under which opening starts no driver.
    runtime_.calls.clear();
    return session ? *session : nullptr;
  }
  static SessionOptions manual_options() {
    SessionOptions options;
    options.sync_policy.manual = true;
    return options;
  }
  // Every field of a record as raw bytes, for checks at offsets written out by hand.
  template <typename Record>
  static std::vector<std::uint8_t> bytes_of(const Record& record) {
    // The record is copied whole, padding included, so `Record` has to be trivially copyable.
    std::vector<std::uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
  }
  template <typename T>
  static T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // Copying instead of casting a pointer allows a read at any offset, aligned or not. The caller
    // must keep `offset + sizeof(T)` within the record.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }

  Played runtime_;
  // In force from the fixture's construction to its destruction, and so for longer than `played`
  // is set.
  ScopedRuntimeExports scope_{played_exports()};
};

// Fields are read by byte offset and not by member name. A member that moves then fails the test,
// even though client and test are built from the same header and would still agree on its name.
TEST_F(SessionClient, OpenFillsTheOpenAndAttachmentRecords) {
  SessionOptions options = manual_options();
  // Three different sizes, so that swapped budget fields show up: 5000, 4000 and 3000 are expected
  // at offsets 56, 64 and 80.
  options.local_budget_bytes = 5000;
  options.minimum_local_budget_bytes = 4000;
  options.local_compaction_bytes = 3000;
  options.encryption_key.emplace();
  options.encryption_key->fill(0x5A);
  options.checkpoint = {true, 64ULL << 20, 128ULL << 20};
  // A named string, because the kept record points at these bytes and is read back after `open`
  // has returned.
  const std::string root = "/tmp/played-root";
  auto session = Session::open(root, "client-1", options);
  ASSERT_TRUE(session) << session.error().message;

  const auto open = bytes_of(runtime_.open);
  EXPECT_EQ(at<std::uint32_t>(open, 0), 128U);
  EXPECT_EQ(at<std::uint32_t>(open, 4), 1U);
  EXPECT_EQ(at<std::uint64_t>(open, 16), root.size());
  EXPECT_EQ(std::string(at<const char*>(open, 8), root.size()), root);
  EXPECT_EQ(at<std::uint64_t>(open, 32), 8U);
  EXPECT_EQ(std::string(at<const char*>(open, 24), 8), "client-1");
  EXPECT_EQ(at<const void*>(open, 40), nullptr);
  EXPECT_EQ(at<std::uint64_t>(open, 48), 0U);
  EXPECT_EQ(at<std::uint64_t>(open, 56), 5000U);
  EXPECT_EQ(at<std::uint64_t>(open, 64), 4000U);
  EXPECT_EQ(at<std::uint64_t>(open, 72), 100U);
  EXPECT_EQ(at<std::uint64_t>(open, 80), 3000U);
  EXPECT_EQ(at<std::uint32_t>(open, 88), 2U);
  EXPECT_EQ(at<std::uint32_t>(open, 92), 1U);
  // The 32 key bytes fill offsets 96 to 127 and end exactly at the record's size of 128.
  for (std::size_t i = 96; i < 128; ++i) EXPECT_EQ(open[i], 0x5A) << i;

  const auto attachment = bytes_of(runtime_.attachment);
  EXPECT_EQ(at<std::uint32_t>(attachment, 0), 32U);
  EXPECT_EQ(at<std::uint32_t>(attachment, 4), 1U);
  EXPECT_EQ(at<std::uint32_t>(attachment, 8), 1U);
  EXPECT_EQ(at<std::uint32_t>(attachment, 12), 1U);
  // The limits travel in bytes: 64 shifted left by 20 is 67108864 for the soft one, and the forced
  // one is twice that.
  EXPECT_EQ(at<std::uint64_t>(attachment, 16), 64ULL << 20);
  EXPECT_EQ(at<std::uint64_t>(attachment, 24), 128ULL << 20);

  // The policy step followed the open and sent the manual policy.
  EXPECT_EQ(runtime_.calls,
            (std::vector<std::string>{"open_configured", "set_sync_policy", "auto_sync_status"}));
  EXPECT_EQ(runtime_.policy.size, 56U);
  EXPECT_EQ(runtime_.policy.mode, 2U);
  // The options set nothing but `manual`, so these are the default timings. They are sent even
  // though a manual policy was chosen.
  EXPECT_EQ(runtime_.policy.outbound_debounce_ms, 30U);
  EXPECT_EQ(runtime_.policy.maximum_retry_interval_ms, 30000U);
}

TEST_F(SessionClient, AnEmptyRootOrIdentityGoesAsANullPointerWithoutAKey) {
  // The client does not refuse an empty root or identity itself. It sends a null pointer, and
  // without a key the record's last 32 bytes must be zero and not leftovers.
  auto session = Session::open("", "", manual_options());
  ASSERT_TRUE(session);
  EXPECT_EQ(runtime_.open.root, nullptr);
  EXPECT_EQ(runtime_.open.client_id, nullptr);
  EXPECT_EQ(runtime_.open.flags, 0U);
  const auto open = bytes_of(runtime_.open);
  for (std::size_t i = 96; i < 128; ++i) EXPECT_EQ(open[i], 0) << i;
  // Without automatic checkpoints the limits go as 0 whatever the settings held.
  EXPECT_EQ(runtime_.attachment.flags, 0U);
  EXPECT_EQ(runtime_.attachment.checkpoint_soft_limit, 0U);
  EXPECT_EQ(runtime_.attachment.checkpoint_forced_threshold, 0U);
}

TEST_F(SessionClient, RefusalsComeBeforeAnyRuntimeCall) {
  struct Case {
    const char* name;
    std::function<void(SessionOptions&, std::string&)> change;
    std::string message;
  };
  // The first case has two faults, prefetch and a zero debounce, and expects the prefetch message,
  // which fixes the order of the checks. The second shows that timings are checked under a manual
  // policy as well. In the checkpoint cases one rule breaks at a time: soft 0 with forced 1, then
  // soft 64 MiB with forced 32 MiB.
  const Case cases[] = {
      {"prefetch on a configured open, before the policy check",
       [](SessionOptions& o, std::string&) {
         o.prefetch = PrefetchSettings{};
         o.sync_policy.outbound_debounce_ms = 0;
       },
       "prefetch requires a sparse session"},
      {"policy out of range",
       [](SessionOptions& o, std::string&) { o.sync_policy.idle_pull_interval_ms = 0; },
       "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {"root not UTF-8",
       [](SessionOptions&, std::string& root) { root = std::string("\xC3\x28", 2); },
       "session root must be valid UTF-8"},
      {"soft checkpoint limit 0",
       [](SessionOptions& o, std::string&) { o.checkpoint = {true, 0, 1}; },
       "checkpoint soft limit must be positive"},
      {"forced threshold below soft",
       [](SessionOptions& o, std::string&) { o.checkpoint = {true, 64ULL << 20, 32ULL << 20}; },
       "forced checkpoint threshold must not be below the soft limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.calls.clear();
    // Each case starts from valid options and a valid root, so the change it makes is the one
    // reason for the refusal.
    SessionOptions options = manual_options();
    std::string root = "/tmp/played-root";
    c.change(options, root);
    auto session = Session::open(root, "client-1", options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), contract(c.message));
    EXPECT_TRUE(runtime_.calls.empty());
  }
}

TEST_F(SessionClient, PrefetchRecordAndItsRefusals) {
  PrefetchSettings fixed;
  fixed.concurrency = std::uint32_t{6};
  fixed.background_prefetch = true;
  fixed.background_target = 1 << 20;
  fixed.memory_budget_bytes = 1 << 24;
  fixed.max_concurrency = 64;
  fixed.max_pending_pages = 512;
  fixed.trace_window = 3;
  fixed.trace_statements = 4;
  fixed.trace_pages = 5;
  auto record = raw_prefetch_options(fixed);
  ASSERT_TRUE(record);
  auto bytes = bytes_of(*record);
  // Pairs of byte offset and expected 32-bit word. A fixed concurrency of 6 lands at offset 40,
  // and the words at 44 to 60, which an adaptive policy fills, must be zero. Offsets 16 to 31 are
  // missing here because they hold the two 64-bit values checked after the loop.
  const std::vector<std::pair<std::size_t, std::uint32_t>> words{
      {0, 80}, {4, 1}, {8, 1}, {12, 3}, {32, 64}, {36, 512}, {40, 6}, {44, 0},
      {48, 0}, {52, 0}, {56, 0}, {60, 0}, {64, 3}, {68, 4}, {72, 5}, {76, 0}};
  for (const auto& [offset, value] : words) EXPECT_EQ(at<std::uint32_t>(bytes, offset), value) << offset;
  EXPECT_EQ(at<std::uint64_t>(bytes, 16), 1U << 20);
  EXPECT_EQ(at<std::uint64_t>(bytes, 24), 1U << 24);

  PrefetchSettings adaptive;
  // The starting limit comes first in this initializer but last in the record, at offset 60. The
  // other four, 1, 16, 128 and 8, go to offsets 44 to 56 in the order given, and the fixed limit
  // at 40 must be zero.
  adaptive.concurrency = AdaptiveConcurrencyPolicy{16, 1, 16, 128, 8};
  adaptive.statement_prefetch = false;
  record = raw_prefetch_options(adaptive);
  ASSERT_TRUE(record);
  bytes = bytes_of(*record);
  const std::vector<std::pair<std::size_t, std::uint32_t>> adaptive_words{
      {8, 2}, {12, 4}, {40, 0}, {44, 1}, {48, 16}, {52, 128}, {56, 8}, {60, 16},
      {64, 0}, {68, 0}, {72, 0}};
  for (const auto& [offset, value] : adaptive_words) {
    EXPECT_EQ(at<std::uint32_t>(bytes, offset), value) << offset;
  }

  struct Refusal {
    std::function<void(PrefetchSettings&)> change;
    const char* message;
  };
  // Each change is made to fresh default settings. The adaptive cases read as starting limit,
  // three ordered bounds and one more value that must be positive: 4, 2, 8 breaks the order, and a
  // starting limit of 9 lies outside 1 to 8. An empty starting limit leaves that last check out of
  // the other two cases.
  const Refusal refusals[] = {
      {[](PrefetchSettings& p) { p.background_target = 1; },
       "disabled background prefetch has a nonzero target"},
      {[](PrefetchSettings& p) { p.concurrency = std::uint32_t{0}; },
       "fixed concurrency limit must be positive"},
      {[](PrefetchSettings& p) { p.concurrency = AdaptiveConcurrencyPolicy{{}, 1, 2, 3, 0}; },
       "adaptive concurrency settings must be positive"},
      {[](PrefetchSettings& p) { p.concurrency = AdaptiveConcurrencyPolicy{{}, 4, 2, 8, 1}; },
       "adaptive concurrency bounds are not ordered"},
      {[](PrefetchSettings& p) { p.concurrency = AdaptiveConcurrencyPolicy{9, 1, 2, 8, 1}; },
       "adaptive concurrency starting limit is outside bounds"},
  };
  for (const Refusal& refusal : refusals) {
    // Rebuilt for each refusal, since a change left over from the case before could trigger a
    // different message.
    PrefetchSettings settings;
    refusal.change(settings);
    auto refused = raw_prefetch_options(settings);
    ASSERT_FALSE(refused) << refusal.message;
    EXPECT_EQ(refused.error(), contract(refusal.message));
  }

  std::array<std::uint8_t, 32> revision{};
  revision.fill(0x11);
  const auto sparse = bytes_of(raw_sparse_options(revision));
  EXPECT_EQ(at<std::uint32_t>(sparse, 0), 48U);
  EXPECT_EQ(at<std::uint32_t>(sparse, 8), 1U);
  EXPECT_EQ(at<std::uint32_t>(sparse, 12), 0U);
  for (std::size_t i = 16; i < 48; ++i) EXPECT_EQ(sparse[i], 0x11) << i;
  // The flag tells whether a revision was given. It is 1 for the revision above and 0 here, so the
  // runtime need not infer absence from the revision's bytes.
  EXPECT_EQ(raw_sparse_options(std::nullopt).flags, 0U);
}

TEST_F(SessionClient, ConnectSendsItsRecordsAndRefusesBeforeTheCall) {
  auto session = must_open();
  RuntimeConnectionOptions options;
  // Equal limits are allowed: the forced threshold may not be below the soft one, but 10 and 10
  // pass.
  options.checkpoint = {true, 10, 10};
  options.prefetch = PrefetchSettings{};
  auto connection = session->connect_with_options(options);
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_EQ(connection->handle(), kConnection);
  EXPECT_EQ(runtime_.attachment.checkpoint_soft_limit, 10U);
  // Prefetch settings left at their defaults must still arrive as a record. A null pointer would
  // leave this optional empty.
  ASSERT_TRUE(runtime_.prefetch);
  EXPECT_EQ(runtime_.prefetch->policy_kind, 2U);

  runtime_.calls.clear();
  // Same options, now with a forced threshold of half the soft limit. The earlier connect was
  // cleared from the log, so an empty log proves that this one stopped in the client.
  options.checkpoint = {true, 64ULL << 20, 32ULL << 20};
  auto refused = session->connect_with_options(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "forced checkpoint threshold must not be below the soft limit");
  EXPECT_TRUE(runtime_.calls.empty());
}

// Each case breaks one promise of the runtime and names the refusal it must meet.
TEST_F(SessionClient, BrokenPromisesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Played&)> breaks;
    std::function<Checked(Session&, Connection&)> call;
    std::string message;
  };
  // The calls under test return different types. The wrapper drops the value and keeps the error,
  // so that every case fits one function type.
  const auto session_op = [](auto op) {
    return [op](Session& s, Connection&) -> Checked {
      auto result = op(s);
      if (!result) return std::unexpected(result.error());
      return {};
    };
  };
  const auto connection_op = [](auto op) {
    return [op](Session&, Connection& c) -> Checked {
      auto result = op(c);
      if (!result) return std::unexpected(result.error());
      return {};
    };
  };
  // Flags are set to 2, the first value that is neither 0 nor 1, to show that the client does not
  // take any nonzero value for true. Prefetch state 9 is one past 8, which a later test accepts as
  // the last valid state.
  const Case cases[] = {
      {"session status word 20", [](Played& p) {
         p.session_status = [](auto& r) { r.reserved = 1; };
       }, session_op([](Session& s) { return s.session_status(); }),
       "quillmere Runtime returned an invalid session status"},
      {"session status flag 2", [](Played& p) {
         p.session_status = [](auto& r) { r.closed = 2; };
       }, session_op([](Session& s) { return s.session_status(); }),
       "quillmere Runtime returned an invalid session status"},
      {"transaction state 2 on the session", [](Played& p) { p.transaction_state = 2; },
       session_op([](Session& s) { return s.in_transaction(); }), "invalid transaction-state flag"},
      {"transaction state 2 on a connection", [](Played& p) { p.transaction_state = 2; },
       connection_op([](Connection& c) { return c.in_transaction(); }),
       "invalid transaction-state flag"},
      {"read-only flag 2", [](Played& p) { p.readonly = 2; },
       session_op([](Session& s) { return s.statement_readonly("SELECT 1"); }),
       "quillmere Runtime returned an invalid statement-readonly flag"},
      {"read-only flag 2 in the info", [](Played& p) { p.readonly = 2; },
       connection_op([](Connection& c) { return c.statement_info("SELECT 1"); }),
       "quillmere Runtime returned an invalid statement-readonly flag"},
      {"read-only flag 2 in the metadata", [](Played& p) { p.readonly = 2; },
       session_op([](Session& s) { return s.statement_metadata("SELECT 1"); }),
       "quillmere Runtime returned an invalid statement-readonly flag"},
      {"PRAGMA flag 2", [](Played& p) { p.is_pragma = 2; },
       session_op([](Session& s) { return s.statement_pragma("PRAGMA x"); }),
       "quillmere Runtime returned an invalid pragma flag"},
      {"PRAGMA name not UTF-8", [](Played& p) {
         p.pragma_name.assign(std::begin(kBadUtf8), std::end(kBadUtf8));
       }, connection_op([](Connection& c) { return c.statement_pragma("PRAGMA x"); }),
       "quillmere Runtime returned a non-UTF-8 pragma name"},
      {"PRAGMA value flag 2", [](Played& p) { p.has_value = 2; },
       session_op([](Session& s) { return s.statement_pragma("PRAGMA x"); }),
       "quillmere Runtime returned an invalid pragma value flag"},
      {"checkpoint availability 2", [](Played& p) {
         p.checkpoint_status = [](auto& r) { r.available = 2; };
       }, connection_op([](Connection& c) { return c.checkpoint_status(); }),
       "quillmere Runtime returned an invalid checkpoint availability flag"},
      {"checkpoint status flag 2", [](Played& p) {
         p.checkpoint_status = [](auto& r) { r.soft_pending = 2; };
       }, connection_op([](Connection& c) { return c.checkpoint_status(); }),
       "quillmere Runtime returned an invalid checkpoint status flag"},
      {"prefetch enabled 2", [](Played& p) {
         p.prefetch_status = [](auto& r) { r.enabled = 2; };
       }, connection_op([](Connection& c) { return c.prefetch_status(); }),
       "quillmere Runtime returned an invalid prefetch enabled flag"},
      {"prefetch state 9", [](Played& p) {
         p.prefetch_status = [](auto& r) { r.background_state = 9; };
       }, connection_op([](Connection& c) { return c.prefetch_status(); }),
       "quillmere Runtime returned an invalid prefetch background state"},
      {"automatic-sync status state 10", [](Played& p) {
         p.auto_sync_status = [](auto& r) { r.state = 10; };
       }, session_op([](Session& s) { return s.sync_status(); }),
       "quillmere Runtime returned an unknown automatic-sync state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning in place resets the answers and hooks of the previous case while `played` keeps
    // pointing at the same object.
    runtime_ = Played{};
    auto session = must_open();
    auto connection = session->connect_with_options({});
    ASSERT_TRUE(connection);
    // Broken only after the session and the connection exist. Opening reads the automatic-sync
    // status too, so an earlier break could be refused there and not in the call under test.
    c.breaks(runtime_);
    const Checked result = c.call(*session, *connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), contract(c.message));
  }
}

TEST_F(SessionClient, ReportsAreReadAtTheirOffsets) {
  auto session = must_open();
  // Together with the played `open` of 1 this gives two set flags, while `closed` stays 0; hence
  // the expected true, true, false.
  runtime_.session_status = [](auto& r) { r.exact_revision = 1; };
  auto report = session->status();
  ASSERT_TRUE(report) << report.error().message;
  // One report is put together from four separate runtime calls, and this list fixes their order.
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"branch_status", "session_status",
                                                     "auto_sync_status", "connection_count"}));
  EXPECT_EQ(report->branch.engine_profile, 2U);
  EXPECT_EQ(report->branch.page_count, 11U);
  EXPECT_EQ(report->branch.pending_commits, 3U);
  EXPECT_EQ(report->branch.resident_bytes, 65536U);
  EXPECT_EQ(report->branch.local_budget_bytes, 1U << 30);
  // The played base is marked present, so the revision must be engaged. Its first byte, 0xAB,
  // shows that the copy starts at the right place.
  ASSERT_TRUE(report->branch.base_revision);
  EXPECT_EQ((*report->branch.base_revision)[0], 0xAB);
  EXPECT_EQ(report->flags, (SessionFlags{true, true, false}));
  EXPECT_EQ(report->sync.state, SyncState::Manual);
  EXPECT_EQ(report->connection_count, 2U);

  auto connection = session->connect_with_options({});
  ASSERT_TRUE(connection);
  // The first and the last counter get values of their own, 1 and 22. Checking both ends catches a
  // counter list that is shifted or cut short.
  runtime_.prefetch_status = [](auto& r) {
    r.background_state = 8;  // closed: the last state there is
    r.concurrency_limit = 1;
    r.limit_lowered = 22;
  };
  auto prefetch = connection->prefetch_status();
  ASSERT_TRUE(prefetch && *prefetch);
  EXPECT_EQ((*prefetch)->background_state, 8U);
  EXPECT_EQ((*prefetch)->counters.front(), 1U);
  EXPECT_EQ((*prefetch)->counters.back(), 22U);
  // A disabled prefetch reads as no status at all. State 77 would be refused if it were looked at,
  // so the success shows that the enabled flag is checked first.
  runtime_.prefetch_status = [](auto& r) { r.enabled = 0; r.background_state = 77; };
  prefetch = connection->prefetch_status();
  ASSERT_TRUE(prefetch);
  EXPECT_FALSE(*prefetch);

  // The same check of both ends for the checkpoint values: `soft_limit` is the first of them and
  // `reclaimed_bytes` the last.
  runtime_.checkpoint_status = [](auto& r) {
    r.due = 1;
    r.soft_limit = 1;
    r.reclaimed_bytes = 11;
  };
  auto checkpoint = connection->checkpoint_status();
  ASSERT_TRUE(checkpoint && *checkpoint);
  EXPECT_TRUE((*checkpoint)->due);
  EXPECT_FALSE((*checkpoint)->soft_pending);
  EXPECT_EQ((*checkpoint)->values.front(), 1U);
  EXPECT_EQ((*checkpoint)->values.back(), 11U);
  // Without availability the other flags go unread: `due` at 9 would otherwise be refused as an
  // invalid flag.
  runtime_.checkpoint_status = [](auto& r) { r.available = 0; r.due = 9; };
  checkpoint = connection->checkpoint_status();
  ASSERT_TRUE(checkpoint);
  EXPECT_FALSE(*checkpoint);

  // A failed call leaves its outputs unread: the runtime's failure, not the stray flag's.
  runtime_.transaction_state = 2;
  runtime_.failing = {"transaction_state"};
  auto state = session->in_transaction();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, kRuntimeFailure);
}

TEST_F(SessionClient, ZeroHandlesAreRefusedAndTheSessionReleased) {
  // The open call succeeds but hands back 0, the value `handle()` gives for a closed session.
  // Accepting it would yield a session that looks closed from the start.
  runtime_.session_token = 0;
  auto session = Session::open("/tmp/played-root", "client-1", manual_options());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), contract("quillmere Runtime returned a zero session handle"));

  runtime_ = Played{};
  auto opened = must_open();
  // Zeroed after the open, so that the session is valid and the connect alone meets the zero
  // handle.
  runtime_.connection_token = 0;
  auto connection = opened->connect_with_options({});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), contract("quillmere Runtime returned a zero connection handle"));
}

TEST_F(SessionClient, AnOpenWhosePolicyFailsClosesAndReleasesTheSession) {
  // Both calls come after the runtime has handed out the session. The caller gets an error and no
  // handle, so the client itself has to close and release it, in that order.
  for (const char* failing : {"set_sync_policy", "auto_sync_status"}) {
    SCOPED_TRACE(failing);
    runtime_ = Played{};
    runtime_.failing = {failing};
    auto session = Session::open("/tmp/played-root", "client-1", manual_options());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, kRuntimeFailure);
    // Guards the step back by two from the end in the next check.
    ASSERT_GE(runtime_.calls.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(runtime_.calls.end() - 2, runtime_.calls.end()),
              (std::vector<std::string>{"session_close", "session_release"}));
  }
}

// A session's close stops at the first step that fails. The release is not attempted after a
// failed close, and after a failed release the next `close()` sends both calls again. The handle
// drops to 0 once both have succeeded, so until then the caller can retry.
TEST_F(SessionClient, AFailedCloseOrReleaseKeepsTheTokenForTheNextClose) {
  auto session = must_open();
  runtime_.failing = {"session_close"};
  ASSERT_FALSE(session->close());
  EXPECT_EQ(session->handle(), kSession);
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"session_close"}));

  runtime_.calls.clear();
  runtime_.failing = {"session_release"};
  ASSERT_FALSE(session->close());
  EXPECT_EQ(session->handle(), kSession);

  runtime_.calls.clear();
  ASSERT_TRUE(session->close());
  EXPECT_EQ(session->handle(), 0U);
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"session_close", "session_release"}));

  // Closed: close calls nothing; every other method refuses before the runtime.
  runtime_.calls.clear();
  // Closing twice is harmless to the caller: with the handle at 0 there is nothing left to send.
  EXPECT_TRUE(session->close());
  EXPECT_EQ(session->in_transaction().error(), contract("quillmere Runtime session is closed"));
  EXPECT_EQ(session->status().error(), contract("quillmere Runtime session is closed"));
  EXPECT_EQ(session->connect_with_options({}).error(),
            contract("quillmere Runtime session is closed"));
  EXPECT_EQ(session->execute("SELECT 1", Bindings::positional()).error(),
            contract("quillmere Runtime session is closed"));
  EXPECT_TRUE(runtime_.calls.empty());
}

// Unlike a session, a connection goes on to its release when the close fails. What decides whether
// the token is kept is the release: if it fails the handle stays for another try, and if it
// succeeds the handle becomes 0 even though `close()` reports the failed close.
TEST_F(SessionClient, AConnectionReleasesAfterAFailedCloseAndKeepsItsTokenAfterAFailedRelease) {
  auto session = must_open();
  auto connection = session->connect_with_options({});
  ASSERT_TRUE(connection);

  runtime_.calls.clear();
  runtime_.failing = {"connection_release"};
  auto closed = connection->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(connection->handle(), kConnection);

  // The close's failure wins, and the release still happens.
  runtime_.calls.clear();
  runtime_.failing = {"connection_close"};
  closed = connection->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, kRuntimeFailure);
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"connection_close", "connection_release"}));
  EXPECT_EQ(connection->handle(), 0U);
  EXPECT_EQ(connection->in_transaction().error(),
            contract("quillmere Runtime connection is closed"));

  // A connection whose session closed refuses by the session first.
  auto second = session->connect_with_options({});
  ASSERT_TRUE(second);
  ASSERT_TRUE(session->close());
  runtime_.calls.clear();
  // The connection's own token is still set here, so the refusal comes from the state of its
  // session, which a connection therefore has to be able to see.
  EXPECT_EQ(second->checkpoint().error(), contract("quillmere Runtime session is closed"));
  EXPECT_TRUE(runtime_.calls.empty());
}

TEST_F(SessionClient, SparseOpensPickTheirExportAndHoldTheExchange) {
  // An exchange built by default has no open handle and counts as closed, so the sparse open is
  // refused before it reaches the runtime.
  auto closed = std::make_shared<Exchange>();
  SessionOptions options = manual_options();
  options.prefetch = PrefetchSettings{};
  auto refused = Session::open_sparse_selected("/tmp/played-root", "client-1", std::nullopt,
                                               options, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), contract("quillmere Runtime exchange is closed"));
  EXPECT_TRUE(runtime_.calls.empty());

  auto opened = Exchange::open_filesystem("/tmp/played-bucket", {});
  ASSERT_TRUE(opened);
  // Shared because each session opened over it keeps its own reference; the last one to go closes
  // the exchange.
  auto exchange = std::make_shared<Exchange>(std::move(*opened));
  Digest revision{};
  revision.fill(0x33);
  {
    auto session = Session::open_sparse_selected("/tmp/played-root", "client-1", revision,
                                                 options, exchange);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_TRUE((*session)->exact_revision());
    // Entry 0 is the `exchange_open` from above, which was not cleared, so the session's open is
    // entry 1.
    EXPECT_EQ(runtime_.calls[1], "open_sparse_prefetch");
    EXPECT_EQ(runtime_.sparse.flags, 1U);
    // The last of the 32 bytes, which shows that the revision was copied to its end.
    EXPECT_EQ(runtime_.sparse.revision[31], 0x33);
    EXPECT_EQ(runtime_.prefetch->size, 80U);

    runtime_.calls.clear();
    // Without prefetch settings the client must pick the plain sparse export, and without a
    // revision it must clear the flag that announced one.
    options.prefetch.reset();
    auto plain = Session::open_sparse_selected("/tmp/played-root", "client-1", std::nullopt,
                                               options, exchange);
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->exact_revision());
    EXPECT_EQ(runtime_.calls.front(), "open_sparse");
    EXPECT_EQ(runtime_.sparse.flags, 0U);
    exchange.reset();  // the sessions keep it
    // Cleared right before the scope ends, so the list below holds what dropping the two sessions
    // causes and nothing else.
    runtime_.calls.clear();
  }
  // The exchange closed only after both sessions did.
  EXPECT_EQ(runtime_.calls,
            (std::vector<std::string>{"session_close", "session_release", "session_close",
                                      "session_release", "exchange_close", "exchange_release"}));
}

// An automatic status for a played session that is bound to a remote.
void scheduled(QuillmereRuntimeAutoSyncStatusV1& record) {
  // Serves as a hook and is also applied directly to a record. In both uses it runs after
  // `fill_valid_auto_sync`, whose mode and state it replaces.
  record.mode = 1;
  record.state = 3;
}

TEST_F(SessionClient, DriverControlFollowsThePolicyAndKeepsItsHandleOnFailure) {
  auto session = must_open();
  // Without a driver nothing is called.
  ASSERT_TRUE(session->wake_automatic_sync());
  ASSERT_TRUE(session->pause_automatic_sync());
  ASSERT_TRUE(session->resume_automatic_sync());
  ASSERT_TRUE(session->stop_auto_sync_driver());
  EXPECT_TRUE(runtime_.calls.empty());

  // Set after the session was opened under a manual policy, so no driver runs yet and the next
  // policy call has to start the first one.
  runtime_.auto_sync_status = scheduled;
  ASSERT_TRUE(session->set_sync_policy(SyncPolicy{}));
  EXPECT_EQ(runtime_.calls.back(), "driver_start");
  EXPECT_EQ(session->driver_handle(), 0xD0U);
  runtime_.calls.clear();
  // A second policy wakes the running driver instead of starting another, so one session does not
  // end up with two.
  ASSERT_TRUE(session->set_sync_policy(SyncPolicy{}));
  EXPECT_EQ(runtime_.calls.back(), "driver_wake");
  ASSERT_TRUE(session->start_auto_sync_driver());  // one runs: nothing to do
  EXPECT_EQ(runtime_.calls.back(), "driver_wake");

  // The stop succeeds and the release fails. The handle stays, and the next attempt sends the stop
  // again before the release, so the runtime sees two stops for one driver.
  runtime_.failing = {"driver_release"};
  ASSERT_FALSE(session->stop_auto_sync_driver());
  EXPECT_EQ(session->driver_handle(), 0xD0U);
  runtime_.calls.clear();
  ASSERT_TRUE(session->stop_auto_sync_driver());
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"driver_stop", "driver_release"}));
  EXPECT_FALSE(session->driver_handle());

  // A start that succeeds with token 0 is refused, and the session must be left without a driver
  // rather than holding a handle of 0.
  runtime_.driver_token = 0;
  EXPECT_EQ(session->start_auto_sync_driver().error(),
            contract("quillmere returned a zero automatic-sync driver handle"));
  EXPECT_FALSE(session->driver_handle());
}

TEST_F(SessionClient, AnOpenWhoseDriverCannotStartIsClosed) {
  // With default options and this status, opening goes on to start a driver. By the time that
  // fails the runtime already holds the session, so the last two calls have to be its close and
  // release.
  runtime_.auto_sync_status = scheduled;
  runtime_.failing = {"driver_start"};
  auto session = Session::open("/tmp/played-root", "client-1", SessionOptions{});
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, kRuntimeFailure);
  EXPECT_EQ(std::vector<std::string>(runtime_.calls.end() - 2, runtime_.calls.end()),
            (std::vector<std::string>{"session_close", "session_release"}));
}

TEST_F(SessionClient, TheTrampolineReleasesEveryBufferAndCallsOnlyWithADecodedStatus) {
  std::vector<SyncStatus> seen;
  SessionOptions options;
  // The callback refers to `seen`, which is declared before the session and so outlives it and its
  // driver.
  options.observer = std::make_shared<std::function<void(const SyncStatus&)>>(
      [&seen](const SyncStatus& status) { seen.push_back(status); });
  runtime_.auto_sync_status = scheduled;
  auto session = Session::open("/tmp/played-root", "client-1", options);
  ASSERT_TRUE(session) << session.error().message;
  // With an observer in the options the client has to use the observed start; the plain one would
  // leave this pointer null.
  ASSERT_NE(runtime_.trampoline, nullptr);
  void* data = runtime_.observer_data;

  static constexpr char kMessage[] = "bucket offline";
  // The exact release lists below mean that buffer fields the test does not fill must carry no
  // token to release.
  QuillmereRuntimeAutoSyncStatusV1 record = fresh_auto_sync_status();
  fill_valid_auto_sync(record);
  scheduled(record);
  record.last_outcome_kind = 5;
  record.last_failure_status = 4;
  record.last_failure_message = {31, reinterpret_cast<const std::uint8_t*>(kMessage),
                                 sizeof(kMessage) - 1};
  // An empty buffer under a token still has to be given back, so 32 is expected in the releases
  // although it holds no bytes.
  record.conflict_detail = {32, nullptr, 0};
  runtime_.released_buffers.clear();
  runtime_.trampoline(data, &record);
  ASSERT_EQ(seen.size(), 1U);
  // The name comes from the status: 4 reads as `storage_unavailable`. The message has to be copied
  // out, since its buffer is released in the same call.
  EXPECT_EQ(seen[0].last_error, (SyncError{4, "storage_unavailable", kMessage}));
  EXPECT_EQ(runtime_.released_buffers, (std::vector<std::uint64_t>{31, 32}));

  // A record that does not decode is dropped, its buffers released all the same.
  record.state = 12;
  record.pull_details = {33, nullptr, 0};
  runtime_.released_buffers.clear();
  runtime_.trampoline(data, &record);
  EXPECT_EQ(seen.size(), 1U);
  EXPECT_EQ(runtime_.released_buffers, (std::vector<std::uint64_t>{31, 32, 33}));

  // The driver's reference outlives a dropped observer until the driver is stopped.
  options.observer.reset();
  // While the stop has not succeeded, the runtime may still call the trampoline with the same data
  // pointer. The failed close must therefore keep the observer's reference, and the second close
  // may let it go.
  runtime_.failing = {"driver_stop"};
  ASSERT_FALSE((*session)->close());
  runtime_.trampoline(data, &record);  // still a valid reference
  ASSERT_TRUE((*session)->close());
}

TEST_F(SessionClient, DroppingCloses) {
  {
    auto session = must_open();
    // Declared after the session and so destroyed before it, which gives the expected order: the
    // connection closes and releases while its session is still open.
    auto connection = session->connect_with_options({});
    ASSERT_TRUE(connection);
  }
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"connect", "connection_close",
                                                     "connection_release", "session_close",
                                                     "session_release"}));
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_session_client_test
