// Stepwise sync operations through the exports, on real sessions publishing to one directory
// bucket: the life of an operation step by step, every refusal of the steps, an exchange running
// while the session is used, and steps racing on two sessions that share one exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "exchange_handles.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "record_steps.hpp"
#include "scripted_bucket_storage.hpp"
#include "session_handle_fixtures.hpp"
#include "session_handles.hpp"
#include "sync_call_fixtures.hpp"
#include "sync_operation_calls.hpp"

namespace quillmere::sync_operation_exports_test {
namespace {

using testing::call_reply;
using testing::DirectoryBucket;
using testing::first_integers;
using testing::HostOpenOptions;
using testing::kAllPending;
using testing::must_execute;
using testing::must_open;
using testing::must_publish;
using testing::must_resync;
using testing::must_status;
using testing::raw;
using testing::Reply;
using testing::ScriptedBucketStorage;
using testing::Via;

// Success is written as a value-initialised Reply, so a test compares against it in the same way
// as it compares against a refusal.
const Reply kOk{};
// The refusals of the steps share status 18, so the message is what tells one from another and is
// compared in full.
Reply refusal(std::string message) { return {18, std::move(message)}; }

// The two messages mark two moments. The first comes back once the operation is gone, and also for
// a number that names no operation. The second comes back while a release has begun but has not
// finished.
const std::string kGone = "sync-operation handle is invalid or released";
const std::string kReleased = "sync-operation handle is released";

// The record keeps a raw pointer into this object's own `client` string. A copy or move would
// leave the new record pointing at the old string, so an instance has to stay where it was built,
// and `client` must not change afterwards.
struct ClientOptions : HostOpenOptions {
  explicit ClientOptions(std::string name) {
    client = std::move(name);
    // The pointer and length are taken only after the name has been moved into `client`; taken
    // from `name` they would dangle when the constructor returns.
    record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    record.client_id_len = client.size();
  }
};

// Reads through the session, so its own unpublished rows are included. The ORDER BY makes the
// vectors of two sessions directly comparable.
std::vector<std::int64_t> ids(std::uint64_t session) {
  return first_integers(must_execute(Via::Session, session, "SELECT id FROM items ORDER BY id"));
}

// Each call makes one local commit that waits to be published. `id` is the primary key, so callers
// must pick a number not yet used in the table.
void insert(std::uint64_t session, int id) {
  must_execute(Via::Session, session,
               "INSERT INTO items(id) VALUES (" + std::to_string(id) + ")");
}

// ---- The calls -----------------------------------------------------------------------------------

std::pair<Reply, std::uint64_t> start(std::uint64_t session, std::uint64_t count = kAllPending) {
  // A nonzero start value makes it visible that a refused call wrote 0 itself: were the output
  // left alone, the caller would see 77.
  std::uint64_t token = 77;
  Reply reply = call_reply([&](ErrorV1* e) {
    return quillmere_runtime_session_start_sync_v1(session, count, &token, e);
  });
  return {reply, token};
}

// The check is non-fatal because a function returning a value cannot use ASSERT; on failure the
// test goes on with whatever token the call left.
std::uint64_t must_start(std::uint64_t session) {
  auto [reply, token] = start(session);
  EXPECT_EQ(reply, kOk);
  return token;
}

// Returns the record by value even when the call is refused. For a conflict the record names a
// reason buffer, which the caller then has to give back with `drop_reason`.
std::pair<Reply, SyncOutcomeV1> exchange(std::uint64_t operation, std::uint64_t x) {
  SyncOutcomeV1 record{};
  Reply reply = call_reply([&](ErrorV1* e) {
    return quillmere_runtime_sync_operation_exchange_v1(operation, x, &record, sizeof record, e);
  });
  return {reply, record};
}

// Returns the outcome again, not just a success flag, so tests can compare it with what `exchange`
// gave. A conflict record from here carries a reason buffer of its own to drop.
std::pair<Reply, SyncOutcomeV1> complete(std::uint64_t operation) {
  SyncOutcomeV1 record{};
  Reply reply = call_reply([&](ErrorV1* e) {
    return quillmere_runtime_sync_operation_complete_v1(operation, &record, sizeof record, e);
  });
  return {reply, record};
}

// The reply and the status are kept apart so that a test can check a refusal's message as well as
// the fields; the fields mean something only when the reply is kOk.
std::pair<Reply, SyncOperationStatusV1> poll(std::uint64_t operation) {
  SyncOperationStatusV1 status{};
  Reply reply = call_reply([&](ErrorV1* e) {
    return quillmere_runtime_sync_operation_poll_v1(operation, &status, sizeof status, e);
  });
  return {reply, status};
}

Reply release(std::uint64_t operation) {
  return call_reply(
      [&](ErrorV1* e) { return quillmere_runtime_sync_operation_release_v1(operation, e); });
}

// The phase poll reports, or 0 when it refuses.
std::uint32_t phase(std::uint64_t operation) {
  // Zero cannot be mistaken for a real phase, because a live operation shows 1 before its exchange
  // has finished, 2 once it has an outcome and 3 after completion. Tests therefore use 0 to mean
  // that the operation can no longer be polled.
  auto [reply, status] = poll(operation);
  return reply == kOk ? status.state : 0;
}

// Releases the reason buffer a conflict record names.
void drop_reason(const SyncOutcomeV1& record) {
  // Has to be called once for each conflict record received, not once per outcome: the records
  // from exchange and complete each hold a buffer that must be released. Passing null asks for no
  // error details.
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(record.reason.token, nullptr), 0u);
}

// ---- Holding a step ---------------------------------------------------------------------------

// Holds the probe point it is armed for on the first thread reaching it, until `open` is called.
struct ProbeGate {
  SyncOperationProbePoint point;
  // Set by the first thread to arrive; later arrivals see true and pass straight through. It also
  // keeps `reached` from being set twice, which would throw.
  std::atomic<bool> entered{false};
  std::promise<void> reached;
  std::promise<void> go;
  // Built from the future of `go`, so it must stay declared after `go`: members are initialised in
  // declaration order.
  std::shared_future<void> resumed{go.get_future().share()};
};
// The probe is a plain function that receives nothing but the point, so the gate has to reach it
// through a global. It holds one pointer, so two HeldStep objects must not be alive at the same
// time.
std::atomic<ProbeGate*> armed_gate{nullptr};

void gate_probe(SyncOperationProbePoint point) {
  ProbeGate* gate = armed_gate.load();
  // The order of the tests matters. `entered` is set only after the point has matched, so passing
  // some other probe point does not use up the gate.
  if (gate == nullptr || gate->point != point || gate->entered.exchange(true)) return;
  // The arrival is announced before the wait; the other way round, the test would wait for a
  // thread that is itself waiting for the test.
  gate->reached.set_value();
  gate->resumed.wait();
}

// Arms a gate for the scope; the probe is removed when it ends.
class HeldStep {
 public:
  explicit HeldStep(SyncOperationProbePoint point) {
    // The point is filled in before the gate is published, and the gate is published before the
    // probe is installed, so the probe cannot see a half-prepared gate.
    gate_.point = point;
    armed_gate = &gate_;
    set_sync_operation_probe_for_testing(&gate_probe);
  }
  // Opening comes first so that a held thread is not left waiting. That thread still uses the
  // future inside `gate_`, so the test must collect it before this object goes away, as the
  // life-cycle test does with `background.get()`.
  ~HeldStep() {
    open();
    set_sync_operation_probe_for_testing(nullptr);
    armed_gate = nullptr;
  }
  // A promise hands out its future once, so this may be called only once per object; a second call
  // would throw.
  void wait_reached() { gate_.reached.get_future().wait(); }
  void open() {
    // Setting a promise twice throws. The flag lets a test open the gate early and the destructor
    // call this again without effect.
    if (!opened_) gate_.go.set_value();
    opened_ = true;
  }

 private:
  ProbeGate gate_;
  bool opened_ = false;
};

// An exchange over the bucket through the scripted wrapper: once `hold_uploads` is set, the first
// upload waits until `release_uploads`; while `fail_swaps` is set, every head swap fails with
// Unavailable before it reaches the bucket.
class ScriptedExchange {
 public:
  // The hooks capture `this`, so the object must stay in place for as long as the wrapper can be
  // called. The wrapper is shared with the registered exchange and also kept here, so that swaps
  // can be counted.
  explicit ScriptedExchange(const DirectoryBucket& bucket) {
    auto inner = FilesystemBucketStorage::open(bucket.directory.path());
    EXPECT_TRUE(inner.has_value());
    scripted_ = std::make_shared<ScriptedBucketStorage>(*inner);
    scripted_->on_every_call(ScriptedBucketStorage::Operation::Put,
                             ScriptedBucketStorage::Before{[this] {
                               // `hold_uploads` is tested first, so uploads made before it is set
                               // do not consume `entered`. Once one upload has been caught, all
                               // later ones go through even while that one is still waiting.
                               if (!hold_uploads.load() || entered.exchange(true)) return;
                               reached.set_value();
                               // Blocks the thread that is running the exchange, in the middle of
                               // its storage call. That is how a test gets an exchange that is
                               // active for as long as it likes.
                               released.wait();
                             }});
    scripted_->on_every_call(
        ScriptedBucketStorage::Operation::HeadSwap,
        ScriptedBucketStorage::FailWhen{[this]() -> std::optional<QuillmereRuntimeError> {
          // An empty optional lets the swap continue to the bucket. The flag is read on every
          // call, so a test can switch the failure off and retry through the same exchange.
          if (!fail_swaps.load()) return std::nullopt;
          return QuillmereRuntimeError(ErrorKind::Unavailable, "head swap is unavailable");
        }});
    // The canonical path gives one identity for the directory, whatever links or relative parts
    // its given path contains.
    auto token = register_exchange(
        BucketStorageIdentity::directory(std::filesystem::canonical(bucket.directory.path())),
        scripted_, nullptr, 16, 16);
    EXPECT_TRUE(token.has_value());
    exchange = *token;
  }
  // A held upload is let go before the exchange is closed, so that no thread stays blocked in the
  // hook. Close comes before release, and both have to succeed.
  ~ScriptedExchange() {
    release_uploads();
    EXPECT_EQ(call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(exchange, e); }),
              kOk);
    EXPECT_EQ(
        call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_release_v1(exchange, e); }),
        kOk);
  }
  void release_uploads() {
    // Tests call this and the destructor calls it again; the atomic flag makes sure the promise is
    // set just once.
    if (!released_once_.exchange(true)) release.set_value();
  }
  // Counts attempts, including those the script made fail, so a test can prove that a failing
  // exchange really got as far as the swap.
  std::size_t swaps() const { return scripted_->calls(ScriptedBucketStorage::Operation::HeadSwap); }

  std::uint64_t exchange = 0;
  std::atomic<bool> hold_uploads{false};
  std::atomic<bool> fail_swaps{false};
  std::atomic<bool> entered{false};
  std::promise<void> reached;
  std::promise<void> release;
  // Has to be declared after `release`, from which it takes its future.
  std::shared_future<void> released{release.get_future().share()};

 private:
  std::shared_ptr<ScriptedBucketStorage> scripted_;
  std::atomic<bool> released_once_{false};
};

// A's table with one row published, and B brought onto it.
class SyncOperations : public ::testing::Test {
 protected:
  // A publishes the table and row 1 before B resyncs, so both sessions begin with the same head as
  // their base and with nothing pending. The conflict tests rely on this: B falls behind only when
  // A publishes again.
  void SetUp() override {
    a = must_open(a_options);
    b = must_open(b_options);
    must_execute(Via::Session, a, "CREATE TABLE items(id INTEGER PRIMARY KEY)");
    insert(a, 1);
    must_publish(a, bucket.exchange);
    must_resync(b, bucket.exchange);
  }
  void TearDown() override {
    // A test that closes and releases a session itself sets the handle to 0, which keeps it from
    // being ended a second time here.
    if (a != 0) testing::end_session(a);
    if (b != 0) testing::end_session(b);
  }

  // An operation of A over a new local commit `id`.
  std::uint64_t pending_operation(int id) {
    // The insert comes first so that the start has something to prepare; such an operation reports
    // a prepared sync, unlike one started with an empty outbox.
    insert(a, id);
    return must_start(a);
  }

  DirectoryBucket bucket;
  ClientOptions a_options{"client-a"};
  ClientOptions b_options{"client-b"};
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

// ---- The life of one operation ------------------------------------------------------------------

enum class Setup { Awaiting, Exchanging, Exchanged, Completing, Complete, Releasing, Removed };
enum class Step { Exchange, Complete, Poll, Release };

struct LifeRow {
  const char* name;
  Setup setup;
  Step step;
  // The reply expected from the step under test itself, as distinct from the poll that follows it.
  Reply reply;
  // What poll shows right after the call: its phase, or the message of its refusal.
  std::uint32_t phase;
  // Empty means the poll must succeed and `phase` is compared; otherwise the poll must be refused
  // with this message and `phase` is not looked at.
  std::string poll_refusal;
};

// Each row takes a new operation, brings it to its setup, makes one call and polls while any
// background step is still held. In "second exchange", the first exchange waits in its upload, the
// second is refused and poll shows 1. The upload is then let go, the first exchange succeeds, and
// the operation is completed and released.
TEST_F(SyncOperations, EveryStepInEveryPhase) {
  // The same refusal covers an exchange that was not begun and one that is still running: complete
  // needs a finished outcome, not merely a started step.
  const std::string no_exchange = "sync operation has no completed exchange";
  const std::string has_outcome = "sync operation already has an exchange outcome";
  const std::vector<LifeRow> rows = {
      {"exchange publishes", Setup::Awaiting, Step::Exchange, kOk, 2, ""},
      {"complete before exchange", Setup::Awaiting, Step::Complete, refusal(no_exchange), 1, ""},
      {"poll awaiting", Setup::Awaiting, Step::Poll, kOk, 1, ""},
      {"release awaiting", Setup::Awaiting, Step::Release, kOk, 0, kGone},
      {"second exchange", Setup::Exchanging, Step::Exchange,
       refusal("sync operation already has an active exchange"), 1, ""},
      {"complete while exchanging", Setup::Exchanging, Step::Complete, refusal(no_exchange), 1,
       ""},
      {"release while exchanging", Setup::Exchanging, Step::Release,
       refusal("sync operation has active work"), 1, ""},
      {"exchange again", Setup::Exchanged, Step::Exchange, refusal(has_outcome), 2, ""},
      {"complete applies", Setup::Exchanged, Step::Complete, kOk, 3, ""},
      {"release exchanged", Setup::Exchanged, Step::Release, kOk, 0, kGone},
      {"second complete", Setup::Completing, Step::Complete,
       refusal("sync operation already has an active completion"), 2, ""},
      {"exchange while completing", Setup::Completing, Step::Exchange, refusal(has_outcome), 2,
       ""},
      {"release while completing", Setup::Completing, Step::Release,
       refusal("sync operation has active work"), 2, ""},
      {"complete again", Setup::Complete, Step::Complete, kOk, 3, ""},
      {"exchange after completion", Setup::Complete, Step::Exchange,
       refusal("sync operation already is complete"), 3, ""},
      {"release complete", Setup::Complete, Step::Release, kOk, 0, kGone},
      {"exchange while releasing", Setup::Releasing, Step::Exchange, refusal(kReleased), 0,
       kReleased},
      {"complete while releasing", Setup::Releasing, Step::Complete, refusal(kReleased), 0,
       kReleased},
      {"release while releasing", Setup::Releasing, Step::Release, refusal(kReleased), 0,
       kReleased},
      {"exchange once removed", Setup::Removed, Step::Exchange, refusal(kGone), 0, kGone},
      {"complete once removed", Setup::Removed, Step::Complete, refusal(kGone), 0, kGone},
      {"poll once removed", Setup::Removed, Step::Poll, refusal(kGone), 0, kGone},
      {"release once removed", Setup::Removed, Step::Release, refusal(kGone), 0, kGone},
  };
  // Counting begins at 11 for the first row, clear of row 1 from the setup. The inserted rows stay
  // in the table, so each table row needs a number of its own.
  int id = 10;
  for (const LifeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row because its promises work only once. It is declared before
    // `background`, so it is destroyed after it, and the future from std::async waits for its
    // thread when destroyed. The thread therefore cannot outlive the exchange it uses.
    ScriptedExchange scripted(bucket);
    std::optional<HeldStep> held;
    std::future<Reply> background;
    const std::uint64_t operation = pending_operation(++id);
    switch (row.setup) {
      case Setup::Awaiting:
        break;
      case Setup::Exchanging:
        // Set before the thread starts; otherwise the upload could slip through and the exchange
        // would be finished before the step under test.
        scripted.hold_uploads = true;
        background = std::async(std::launch::async,
                                [&] { return exchange(operation, scripted.exchange).first; });
        // The upload has been reached at this point, so the operation is certain to have an active
        // exchange when the step is tried.
        scripted.reached.get_future().wait();
        break;
      case Setup::Exchanged:
        ASSERT_EQ(exchange(operation, bucket.exchange).first, kOk);
        break;
      case Setup::Completing:
        ASSERT_EQ(exchange(operation, bucket.exchange).first, kOk);
        // The gate is armed after the exchange and before the completing thread starts, so the
        // thread is sure to find it.
        held.emplace(SyncOperationProbePoint::Completion);
        background = std::async(std::launch::async, [&] { return complete(operation).first; });
        held->wait_reached();
        break;
      case Setup::Complete:
        ASSERT_EQ(exchange(operation, bucket.exchange).first, kOk);
        ASSERT_EQ(complete(operation).first, kOk);
        break;
      case Setup::Releasing:
        held.emplace(SyncOperationProbePoint::Release);
        background = std::async(std::launch::async, [&] { return release(operation); });
        // From here until the gate opens, the release has begun but not ended, which is the state
        // in which every step and the poll get the "is released" refusal.
        held->wait_reached();
        break;
      case Setup::Removed:
        ASSERT_EQ(release(operation), kOk);
        break;
    }

    Reply reply;
    switch (row.step) {
      case Step::Exchange:
        // Goes through the fixture's own exchange, even when the running one uses the scripted
        // exchange. A refusal here thus belongs to the operation, not to the exchange handle it
        // was given.
        reply = exchange(operation, bucket.exchange).first;
        break;
      case Step::Complete:
        reply = complete(operation).first;
        break;
      case Step::Poll:
        reply = poll(operation).first;
        break;
      case Step::Release:
        reply = release(operation);
        break;
    }
    EXPECT_EQ(reply, row.reply);
    // Polled before the held step continues, so it shows the state during that step. A completion
    // that is held still reads as 2 and becomes 3 only when it ends.
    auto [polled, status] = poll(operation);
    if (row.poll_refusal.empty()) {
      EXPECT_EQ(polled, kOk);
      EXPECT_EQ(status.state, row.phase);
      EXPECT_EQ(status.prepared_present, 1u);
      EXPECT_NE(status.prepared_sync, 0u);
      // The outcome token appears with phase 2 and stays through phase 3. In phase 1 it must be 0,
      // even while an exchange is running.
      EXPECT_EQ(status.sync_outcome != 0, row.phase >= 2);
    } else {
      EXPECT_EQ(polled, refusal(row.poll_refusal));
    }

    // Let a held step finish, then bring A back to a published, clean state.
    scripted.release_uploads();
    if (held) held->open();
    if (background.valid()) {
      // The held step must still succeed, which shows that the refused call did not disturb it.
      EXPECT_EQ(background.get(), kOk);
    }
    // Finishes operations that have an outcome but were not completed, such as the one from
    // "exchange again", whose step was refused.
    if (phase(operation) == 2) {
      ASSERT_EQ(complete(operation).first, kOk);
    }
    // Reached by rows that did not exchange, such as "poll awaiting": they go through both
    // remaining steps here so that A's commit gets published and applied.
    if (phase(operation) == 1 && exchange(operation, bucket.exchange).first == kOk) {
      ASSERT_EQ(complete(operation).first, kOk);
    }
    if (phase(operation) != 0) {
      EXPECT_EQ(release(operation), kOk);
    }
    EXPECT_EQ(phase(operation), 0u);
    // Releasing an operation before completion leaves A's commit pending, as in "release
    // awaiting". Publishing it here lets the next row begin with just its own commit in the
    // outbox.
    if (must_status(a).pending_local_commits != 0) must_publish(a, bucket.exchange);
  }
}

// The calls combine several bad arguments at once, so the message shows which check comes first:
// null output, then structure size, then a zero handle, then the lookup of the handle.
TEST_F(SyncOperations, ArgumentsAreCheckedBeforeTheToken) {
  std::uint64_t token = 5;
  EXPECT_EQ(call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_start_sync_v1(a, kAllPending, nullptr, e);
            }),
            refusal("sync-operation output is null"));
  EXPECT_EQ(call_reply([&](ErrorV1* e) {
              return quillmere_runtime_session_start_sync_v1(0, kAllPending, &token, e);
            }),
            refusal("session handle must be nonzero"));
  // The refused call has overwritten the 5, so a host cannot mistake an old value for a new
  // operation.
  EXPECT_EQ(token, 0u);

  SyncOutcomeV1 record{};
  SyncOperationStatusV1 status{};
  struct Case {
    const char* name;
    std::function<std::uint32_t(ErrorV1*)> body;
    Reply reply;
  };
  const std::string outcome_size = "sync-operation outcome output has the wrong structure size";
  const std::string zero = "sync-operation handle must be nonzero";
  // The outcome record is accepted at 216 bytes and the status at 32. The wrong sizes include 215,
  // one byte short, so the check is for the exact size and not for a rough range. The size rows
  // also pass handle 0, yet the size is what gets reported.
  const std::vector<Case> cases = {
      {"exchange, null", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_exchange_v1(0, 0, nullptr, 216, e);
       }, refusal("sync-operation outcome output is null")},
      {"exchange, size", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_exchange_v1(0, 0, &record, 136, e);
       }, refusal(outcome_size)},
      {"uploads, size", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_exchange_with_uploads_v1(0, 0, nullptr, &record,
                                                                          215, e);
       }, refusal(outcome_size)},
      {"complete, null", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_complete_v1(0, nullptr, 216, e);
       }, refusal("sync-operation outcome output is null")},
      {"complete, size", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_complete_v1(0, &record, 0, e);
       }, refusal(outcome_size)},
      {"poll, null", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_poll_v1(0, nullptr, 32, e);
       }, refusal("sync-operation status output is null")},
      {"poll, size", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_poll_v1(0, &status, 24, e);
       }, refusal("sync-operation status output has the wrong structure size")},
      {"exchange, zero", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_exchange_v1(0, bucket.exchange, &record, 216, e);
       }, refusal(zero)},
      {"uploads, zero", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_exchange_with_uploads_v1(0, bucket.exchange,
                                                                          nullptr, &record, 216, e);
       }, refusal(zero)},
      {"complete, zero", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_complete_v1(0, &record, 216, e);
       }, refusal(zero)},
      {"poll, zero", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_poll_v1(0, &status, 32, e);
       }, refusal(zero)},
      {"release, zero", [&](ErrorV1* e) {
         return quillmere_runtime_sync_operation_release_v1(0, e);
       }, refusal(zero)},
      {"release, unknown", [&](ErrorV1* e) {
         // A live session handle is nonzero but names no operation, so it is refused like a
         // removed one and the session is left alone.
         return quillmere_runtime_sync_operation_release_v1(a, e);
       }, refusal(kGone)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with outputs full of junk, so a refusal cannot depend on what an earlier
    // case left in the record.
    std::memset(&record, 0xAB, sizeof record);
    std::memset(&status, 0xAB, sizeof status);
    EXPECT_EQ(call_reply(c.body), c.reply);
  }
  // A refusal after the size check leaves the header and zeros.
  SyncOperationStatusV1 blank;
  std::memset(&blank, 0xAB, sizeof blank);
  ASSERT_EQ(call_reply([&](ErrorV1* e) {
              return quillmere_runtime_sync_operation_poll_v1(0, &blank, 32, e);
            }),
            refusal(zero));
  // All three fields held 0xAB bytes before the call, so these values were written by the refused
  // poll itself.
  EXPECT_EQ(blank.size, 32u);
  EXPECT_EQ(blank.version, 1u);
  EXPECT_EQ(blank.state, 0u);
}

TEST_F(SyncOperations, AnOperationWithNothingPendingOnlyReadsTheCells) {
  const std::vector<std::int64_t> rows = ids(a);
  const BranchStatusV1 before_status = must_status(a);
  const std::uint64_t operation = must_start(a);
  auto [polled, status] = poll(operation);
  EXPECT_EQ(polled, kOk);
  EXPECT_EQ(status.size, 32u);
  EXPECT_EQ(status.version, 1u);
  EXPECT_EQ(status.state, 1u);
  // With an empty outbox the start still succeeds and gives an operation in phase 1, but there is
  // no prepared sync behind it and hence no token for one.
  EXPECT_EQ(status.prepared_present, 0u);
  EXPECT_EQ(status.prepared_sync, 0u);
  EXPECT_EQ(status.sync_outcome, 0u);

  // The snapshots are taken directly around the exchange, so any difference between them comes
  // from that one call.
  auto counters = [&] {
    BucketCounterSnapshotV1 out{};
    EXPECT_EQ(call_reply([&](ErrorV1* e) {
                return quillmere_runtime_exchange_bucket_counters_v1(bucket.exchange, &out,
                                                                     sizeof out, e);
              }),
              kOk);
    return out;
  };
  SyncOutcomeV1 empty;
  // The expected result of an empty exchange is the blank record, compared byte by byte: not just
  // the kind but every other field must be untouched.
  write_blank_record(&empty);
  const BucketCounterSnapshotV1 before = counters();
  auto [exchanged, record] = exchange(operation, bucket.exchange);
  const BucketCounterSnapshotV1 after = counters();
  EXPECT_EQ(exchanged, kOk);
  EXPECT_EQ(std::memcmp(&record, &empty, sizeof record), 0);
  for (std::size_t i = 0; i < 16; ++i) {
    // Reading the cells is the one kind of bucket work allowed here. Any other counter that moves
    // would mean the empty exchange did more than look.
    if (i == FilesystemBucketStorage::kCellReads) {
      EXPECT_GT(after.counters[i], before.counters[i]);
    } else {
      EXPECT_EQ(after.counters[i], before.counters[i]) << "counter " << i;
    }
  }
  EXPECT_EQ(phase(operation), 2u);
  // Phase 2 normally comes with an outcome token. An empty exchange reaches the phase without one,
  // so a host must not take a zero token as a sign that the exchange is unfinished.
  EXPECT_EQ(poll(operation).second.sync_outcome, 0u);

  auto [completed, again] = complete(operation);
  EXPECT_EQ(completed, kOk);
  EXPECT_EQ(std::memcmp(&again, &empty, sizeof again), 0);
  EXPECT_EQ(phase(operation), 3u);
  EXPECT_EQ(ids(a), rows);
  const BranchStatusV1 after_status = must_status(a);
  // Completing an empty operation moves neither the rows nor the base revision.
  EXPECT_EQ(raw(after_status.base_revision), raw(before_status.base_revision));
  EXPECT_EQ(after_status.pending_local_commits, 0u);
  EXPECT_EQ(release(operation), kOk);
}

TEST_F(SyncOperations, AStartThatCannotPrepareRegistersNothing) {
  insert(a, 2);
  // Tokens are drawn from a rising counter. Reading it before and after the refused start gives
  // the range that call may have used, and polling each number in it shows that none was left
  // registered as an operation.
  const std::uint64_t next = next_resource_for_testing();
  // One commit is pending and two are asked for, so the count reaches past the end of the outbox.
  auto [reply, token] = start(a, 2);
  EXPECT_EQ(reply, (Reply{18, "prefix count is outside the pending outbox"}));
  EXPECT_EQ(token, 0u);
  const std::uint64_t end = next_resource_for_testing();
  for (std::uint64_t drawn = next; drawn < end; ++drawn) {
    EXPECT_EQ(phase(drawn), 0u);
  }
  // The refused start must not leave the session with a frozen sync either.
  EXPECT_FALSE(must_status(a).frozen_sync_present);
}

// ---- A running exchange ------------------------------------------------------------------------

TEST_F(SyncOperations, TheSessionStaysUsableWhileTheExchangeRuns) {
  ScriptedExchange scripted(bucket);
  const std::uint64_t operation = pending_operation(2);
  scripted.hold_uploads = true;
  std::future<std::pair<Reply, SyncOutcomeV1>> running =
      std::async(std::launch::async, [&] { return exchange(operation, scripted.exchange); });
  scripted.reached.get_future().wait();

  // The upload is released only further down, so this insert could not return if the running
  // exchange kept the session locked.
  insert(a, 3);
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{1, 2, 3}));
  // Tried from another thread and through a different exchange, and still refused at once: `get`
  // returns while the first exchange is held.
  std::future<Reply> second = std::async(std::launch::async, [&] {
    return exchange(operation, bucket.exchange).first;
  });
  EXPECT_EQ(second.get(), refusal("sync operation already has an active exchange"));
  EXPECT_EQ(release(operation), refusal("sync operation has active work"));
  EXPECT_EQ(phase(operation), 1u);

  scripted.release_uploads();
  auto [reply, record] = running.get();
  ASSERT_EQ(reply, kOk);
  EXPECT_EQ(record.kind, 1u);
  // Only row 2 is published. The operation was prepared before row 3 was inserted, and later
  // commits do not join it.
  EXPECT_EQ(record.published_count, 1u);
  EXPECT_EQ(poll(operation).second.sync_outcome, record.outcome);
  auto [completed, again] = complete(operation);
  EXPECT_EQ(completed, kOk);
  // Complete hands back the very record the exchange gave, although the session has moved on in
  // between.
  EXPECT_EQ(std::memcmp(&again, &record, sizeof record), 0);
  EXPECT_EQ(must_status(a).pending_local_commits, 1u) << "the commit made meanwhile";
  EXPECT_EQ(release(operation), kOk);
}

TEST_F(SyncOperations, AnUnavailableSwapLeavesTheExchangeToBeCalledAgain) {
  ScriptedExchange scripted(bucket);
  const std::uint64_t operation = pending_operation(2);
  scripted.fail_swaps = true;
  auto [failed, empty] = exchange(operation, scripted.exchange);
  EXPECT_NE(failed.status, 0u);
  EXPECT_EQ(failed.message, "head swap is unavailable");
  // Shows that the exchange failed at the swap and not at some earlier step, so the retry below
  // really follows a failed swap.
  EXPECT_GT(scripted.swaps(), 0u);
  EXPECT_EQ(empty.kind, 0u);
  // The failed exchange clears its active mark and records no outcome, so the operation is back
  // where it was before the call and may be exchanged again.
  EXPECT_EQ(phase(operation), 1u);
  EXPECT_EQ(poll(operation).second.sync_outcome, 0u);

  scripted.fail_swaps = false;
  auto [reply, record] = exchange(operation, scripted.exchange);
  ASSERT_EQ(reply, kOk);
  EXPECT_EQ(record.kind, 1u);
  EXPECT_EQ(complete(operation).first, kOk);
  EXPECT_EQ(must_status(a).pending_local_commits, 0u);
  // Completing moves A's base to the head that the successful retry published.
  EXPECT_EQ(raw(must_status(a).base_revision), raw(record.published_head));
  EXPECT_EQ(release(operation), kOk);
}

// ---- Completion and the scheduler ---------------------------------------------------------------

AutoSyncStatus scheduler_of(std::uint64_t session) {
  auto entry = lookup_session(session);
  EXPECT_TRUE(entry.has_value());
  // Reads the scheduler under the session's own access function. That may give no value, in which
  // case the check fails and a default status is returned instead of an empty optional being read.
  auto status = (*entry)->with_auto_sync([](AutoSyncScheduler& s) { return s.status(); });
  EXPECT_TRUE(status.has_value());
  return status ? *status : AutoSyncStatus{};
}

// The status reports its state as a plain number, so the enumerator is converted once for the
// comparisons.
constexpr auto kConflicted = static_cast<std::uint8_t>(AutoSyncScheduler::State::ConflictPending);

TEST_F(SyncOperations, APublicationCompletesOnceAndResolvesTheScheduler) {
  // An explicit execute of B against a moved head leaves B's scheduler conflicted.
  insert(a, 2);
  must_publish(a, bucket.exchange);
  insert(b, 3);
  // B prepares against the head it last saw, which A has since moved on from by publishing row 2,
  // so the run ends in a conflict (kind 2).
  const std::uint64_t prepared = testing::must_prepare(b);
  const SyncOutcomeV1 conflict = testing::must_run(bucket.exchange, prepared);
  ASSERT_EQ(conflict.kind, 2u);
  drop_reason(conflict);
  ASSERT_EQ(scheduler_of(b).state, kConflicted);
  // This sync was run with explicit tokens, with no operation to withdraw them, so the test
  // releases the outcome and the prepared sync itself.
  testing::release_outcome(conflict.outcome);
  testing::release_prepared(prepared);
  // Brings row 2 to B and keeps row 3 pending on top of it, so the next start prepares against the
  // current head and can publish.
  must_resync(b, bucket.exchange);

  // The rebase that brought B onto the head resolved the conflict as well: put the scheduler back
  // into the state the explicit execute left it in.
  auto entry = lookup_session(b);
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE((*entry)->with_auto_sync([](AutoSyncScheduler& s) {
                        s.observe_conflict(std::nullopt, "remote head is not the prepared base");
                      }).has_value());
  ASSERT_EQ(scheduler_of(b).state, kConflicted);

  const std::uint64_t operation = must_start(b);
  auto [exchanged, record] = exchange(operation, bucket.exchange);
  ASSERT_EQ(exchanged, kOk);
  ASSERT_EQ(record.kind, 1u);
  auto [completed, first] = complete(operation);
  EXPECT_EQ(completed, kOk);
  const BranchStatusV1 status = must_status(b);
  EXPECT_EQ(status.pending_local_commits, 0u);
  EXPECT_EQ(status.frozen_sync_present, 0u);
  EXPECT_EQ(raw(status.base_revision), raw(record.published_head));
  // The conflict was put there by hand after the resync, so it is the completed publication that
  // cleared it.
  EXPECT_NE(scheduler_of(b).state, kConflicted);
  EXPECT_FALSE(scheduler_of(b).conflict_reason.has_value());

  // Conflicted again: a repeated complete applies nothing and resolves nothing.
  ASSERT_TRUE((*entry)->with_auto_sync([](AutoSyncScheduler& s) {
                        s.observe_conflict(std::nullopt, "again");
                      }).has_value());
  // The first complete has already applied the outcome. Repeating it returns the same bytes, but
  // the conflict observed in between stays, which proves that the scheduler is not touched again.
  auto [repeated, second] = complete(operation);
  EXPECT_EQ(repeated, kOk);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(scheduler_of(b).state, kConflicted);
  EXPECT_EQ(raw(must_status(b).base_revision), raw(record.published_head));
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(release(operation), kOk);
}

TEST_F(SyncOperations, AConflictCompletesWithTheBranchAndTheSchedulerUnchanged) {
  insert(a, 2);
  must_publish(a, bucket.exchange);
  insert(b, 3);
  const BranchStatusV1 before = must_status(b);
  // Taken before the operation starts, so that both the state and the conflict count can be
  // compared after the exchange and the state once more after completion.
  const AutoSyncStatus scheduler = scheduler_of(b);
  const std::uint64_t operation = must_start(b);
  auto [exchanged, record] = exchange(operation, bucket.exchange);
  ASSERT_EQ(exchanged, kOk);
  ASSERT_EQ(record.kind, 2u);
  drop_reason(record);
  EXPECT_EQ(scheduler_of(b).state, scheduler.state) << "a stepwise conflict is not reported";
  EXPECT_EQ(scheduler_of(b).conflicts, scheduler.conflicts);

  auto [completed, again] = complete(operation);
  EXPECT_EQ(completed, kOk);
  // Compared field by field instead of with memcmp, as each record brings a reason buffer of its
  // own while the outcome token is the same.
  EXPECT_EQ(again.kind, 2u);
  EXPECT_EQ(again.outcome, record.outcome);
  EXPECT_EQ(raw(again.remote_head), raw(record.remote_head));
  drop_reason(again);
  EXPECT_EQ(phase(operation), 3u);
  const BranchStatusV1 after = must_status(b);
  EXPECT_EQ(raw(after.base_revision), raw(before.base_revision));
  EXPECT_EQ(after.pending_local_commits, before.pending_local_commits);
  // The conflict applies nothing, so B's prepared sync is still frozen after completion; its
  // commit stays pending as well.
  EXPECT_EQ(after.frozen_sync_present, 1u);
  EXPECT_EQ(scheduler_of(b).state, scheduler.state);
  // Row 2, published by A, is missing from B: completing a conflict does not bring in remote rows.
  // That takes a resync.
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(release(operation), kOk);
}

TEST_F(SyncOperations, CompleteSucceedsWhenTheSchedulerLockIsPoisoned) {
  auto entry = lookup_session(a);
  ASSERT_TRUE(entry.has_value());
  const std::uint64_t operation = pending_operation(2);
  auto [exchanged, record] = exchange(operation, bucket.exchange);
  ASSERT_EQ(exchanged, kOk);
  // Poisoned after the exchange, so complete is the step that meets the broken lock. The
  // publication must still be applied to the branch even though the scheduler cannot be told.
  AbiSessionProbe::poison_auto_sync(**entry);
  auto [completed, first] = complete(operation);
  EXPECT_EQ(completed, kOk);
  EXPECT_EQ(std::memcmp(&first, &record, sizeof record), 0);
  EXPECT_EQ(phase(operation), 3u);
  EXPECT_EQ(must_status(a).pending_local_commits, 0u);
  EXPECT_EQ(release(operation), kOk);
  // Closing reports the poisoned lock; the session is closed all the same.
  (void)call_reply([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(a, e); });
  EXPECT_EQ(call_reply([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(a, e); }),
            kOk);
  // The session was released by hand, so the teardown must skip it.
  a = 0;
}

// ---- The session and the operation ------------------------------------------------------------

TEST_F(SyncOperations, ReleaseAfterTheSessionClosedWithdrawsBothRegistrations) {
  const std::uint64_t operation = pending_operation(2);
  auto [exchanged, record] = exchange(operation, bucket.exchange);
  ASSERT_EQ(exchanged, kOk);
  // The tokens are noted while the operation can still be polled; after the release there would be
  // no way to ask for them.
  const SyncOperationStatusV1 status = poll(operation).second;
  ASSERT_NE(status.prepared_sync, 0u);
  ASSERT_EQ(status.sync_outcome, record.outcome);

  EXPECT_EQ(call_reply([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(a, e); }),
            kOk);
  const Reply closed = refusal("session handle is closed");
  // The steps that need the session are refused after it closes, while poll and release keep
  // working, so a host can still clean up in this order.
  EXPECT_EQ(exchange(operation, bucket.exchange).first, closed);
  EXPECT_EQ(complete(operation).first, closed);
  EXPECT_EQ(phase(operation), 2u);
  EXPECT_EQ(release(operation), kOk);
  // A direct release of either token is now refused, which shows that releasing the operation had
  // already withdrawn it.
  EXPECT_EQ(call_reply([&](ErrorV1* e) {
              return quillmere_runtime_prepared_release_v1(status.prepared_sync, e);
            }),
            refusal("prepared-sync token is invalid or released"));
  EXPECT_EQ(call_reply([&](ErrorV1* e) {
              return quillmere_runtime_outcome_release_v1(status.sync_outcome, e);
            }),
            refusal("sync-outcome token is invalid or released"));
  EXPECT_EQ(call_reply([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(a, e); }),
            kOk);
  a = 0;
}

TEST_F(SyncOperations, TokensReleasedByTheHostLeaveReleaseNothingToRemove) {
  const std::uint64_t operation = pending_operation(2);
  auto [exchanged, record] = exchange(operation, bucket.exchange);
  ASSERT_EQ(exchanged, kOk);
  const SyncOperationStatusV1 status = poll(operation).second;
  // The host may release the registered tokens itself. Complete still works afterwards, so it does
  // not depend on these registrations, and release accepts that they are already gone.
  testing::release_prepared(status.prepared_sync);
  testing::release_outcome(status.sync_outcome);
  EXPECT_EQ(complete(operation).first, kOk);
  EXPECT_EQ(release(operation), kOk);
  EXPECT_EQ(must_status(a).pending_local_commits, 0u);
}

TEST_F(SyncOperations, OnlyPollAndReleaseAreOpenInsideAStorageCallback) {
  const std::uint64_t operation = pending_operation(2);
  SyncOutcomeV1 record{};
  SyncOperationStatusV1 status{};
  std::uint64_t token = 0;
  const Reply recursive = refusal("recursive Runtime Interface entry is refused");
  {
    // While this object lives, the calls are treated as coming from inside a storage callback. The
    // inner block ends it before the ordinary exchange below.
    CallbackDepthScope depth;
    EXPECT_EQ(call_reply([&](ErrorV1* e) {
                return quillmere_runtime_session_start_sync_v1(a, kAllPending, &token, e);
              }),
              recursive);
    EXPECT_EQ(call_reply([&](ErrorV1* e) {
                return quillmere_runtime_sync_operation_exchange_v1(operation, bucket.exchange,
                                                                    &record, 216, e);
              }),
              recursive);
    EXPECT_EQ(call_reply([&](ErrorV1* e) {
                return quillmere_runtime_sync_operation_exchange_with_uploads_v1(
                    operation, bucket.exchange, nullptr, &record, 216, e);
              }),
              recursive);
    EXPECT_EQ(call_reply([&](ErrorV1* e) {
                return quillmere_runtime_sync_operation_complete_v1(operation, &record, 216, e);
              }),
              recursive);
    EXPECT_EQ(call_reply([&](ErrorV1* e) {
                return quillmere_runtime_sync_operation_poll_v1(operation, &status, 32, e);
              }),
              kOk);
    EXPECT_EQ(status.state, 1u);
  }
  // The refused steps left nothing active behind.
  EXPECT_EQ(exchange(operation, bucket.exchange).first, kOk);
  {
    CallbackDepthScope depth;
    EXPECT_EQ(release(operation), kOk);
  }
}

TEST_F(SyncOperations, APanicInsidePollIsCaughtAtTheBoundary) {
  const std::uint64_t operation = pending_operation(2);
  // Throws only at the poll point, so no other step that passes a probe is affected.
  set_sync_operation_probe_for_testing([](SyncOperationProbePoint point) {
    if (point == SyncOperationProbePoint::Poll) throw std::runtime_error("probe");
  });
  // The exception comes back as status 1 with a fixed message. The thrown text "probe" does not
  // reach the host, and the status differs from the 18 of an ordinary refusal.
  EXPECT_EQ(poll(operation).first, (Reply{1, "panic crossed the quillmere Runtime ABI boundary"}));
  // Removed before `phase` is called, since that polls too and would run into the same exception.
  set_sync_operation_probe_for_testing(nullptr);
  EXPECT_EQ(phase(operation), 1u);
  EXPECT_EQ(release(operation), kOk);
}

TEST_F(SyncOperations, ExchangeWithUploadsTakesTheHostsOptions) {
  const std::uint64_t operation = pending_operation(2);
  UploadOptionsV1 options;
  quillmere_runtime_upload_options_init_v1(&options);
  // A policy kind the call does not accept. The refusal must come before the operation changes, so
  // it stays in phase 1 and can be tried again.
  options.policy_kind = 99;
  SyncOutcomeV1 record{};
  const Reply bad = call_reply([&](ErrorV1* e) {
    return quillmere_runtime_sync_operation_exchange_with_uploads_v1(operation, bucket.exchange,
                                                                     &options, &record, 216, e);
  });
  EXPECT_EQ(bad.status, 18u);
  EXPECT_EQ(phase(operation), 1u);
  // Initialising the options again clears the bad kind, so the second call differs from the first
  // only in its options.
  quillmere_runtime_upload_options_init_v1(&options);
  EXPECT_EQ(call_reply([&](ErrorV1* e) {
              return quillmere_runtime_sync_operation_exchange_with_uploads_v1(
                  operation, bucket.exchange, &options, &record, 216, e);
            }),
            kOk);
  EXPECT_EQ(record.kind, 1u);
  EXPECT_EQ(complete(operation).first, kOk);
  EXPECT_EQ(release(operation), kOk);
}

// ---- Racing steps ----------------------------------------------------------------------------

TEST_F(SyncOperations, StepsRacingOnTwoSessionsSharingOneExchange) {
  // A racing step may be refused, but only for one of these reasons. Which one it gets depends on
  // timing, so the test accepts any of them and nothing else.
  const std::set<std::string> listed = {
      "sync operation already has an active exchange",
      "sync operation already has an exchange outcome",
      "sync operation already is complete",
      "sync operation has no completed exchange",
      "sync operation already has an active completion",
      "sync operation has active work",
      kReleased,
      kGone,
  };
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The two sessions use separate number ranges, such as 100 and 200 in the first round, so
    // their rows do not clash on the primary key when one is rebased onto the other.
    insert(a, 100 + round);
    insert(b, 200 + round);
    // Both operations are prepared before any thread runs and against the same head. If both
    // exchanges reach the swap, the later one finds the head moved, so publications and conflicts
    // can both occur in a round.
    const std::uint64_t operations[2] = {must_start(a), must_start(b)};
    std::atomic<int> unlisted{0};
    std::mutex records_mutex;
    std::vector<SyncOutcomeV1> completed[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Even threads work on A's operation and odd ones on B's, which gives four threads per
        // operation.
        const int which = t % 2;
        const std::uint64_t operation = operations[which];
        for (int i = 0; i < 12; ++i) {
          Reply reply;
          // The four threads of one operation start at different steps and then go round in turn.
          // Thread 4, for example, starts at 2 with a complete, then takes case 3, then an
          // exchange, then a poll.
          switch ((t / 2 + i) % 4) {
            case 0: reply = exchange(operation, bucket.exchange).first; break;
            case 1: reply = poll(operation).first; break;
            case 2: {
              auto [r, record] = complete(operation);
              reply = r;
              if (r == kOk) {
                // The record is kept only after success, and under the lock because several
                // threads append to the same vector.
                std::lock_guard lock(records_mutex);
                completed[which].push_back(record);
              }
              break;
            }
            // Any four turns in a row visit this case once, so in turns 8 to 11 each thread tries
            // one release, which makes four attempts per operation.
            case 3:
              // Release only late, so most rounds see the operation complete first.
              reply = i >= 8 ? release(operation) : poll(operation).first;
              break;
          }
          if (reply != kOk && (reply.status != 18 || !listed.contains(reply.message))) {
            ++unlisted;
            ADD_FAILURE() << reply.status << " " << reply.message;
          }
        }
      });
    }
    // The threads are joined before the records are read below, so that part needs no lock.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(unlisted.load(), 0);
    for (int which = 0; which < 2; ++which) {
      // Every successful complete of one operation gave the same outcome.
      for (const SyncOutcomeV1& record : completed[which]) {
        EXPECT_EQ(record.kind, completed[which].front().kind);
        EXPECT_EQ(record.outcome, completed[which].front().outcome);
        // Several threads may have completed the same conflict, and each got a reason buffer, so
        // each record is dropped separately.
        if (record.kind == 2) drop_reason(record);
      }
      // Every release in the loop may have been refused because other work was active, so an
      // operation still there is released now. Its reply is ignored, as this is only tidying up.
      if (phase(operations[which]) != 0) (void)release(operations[which]);
    }
    // Whatever happened, each session converges: publish or rebase what is left.
    for (std::uint64_t session : {a, b}) {
      if (must_status(session).pending_local_commits == 0) continue;
      // Rebases what is left onto the current head first; publishing straight away could run into
      // the other session's publication. The rebase may leave nothing pending, hence the second
      // check.
      must_resync(session, bucket.exchange);
      if (must_status(session).pending_local_commits != 0) must_publish(session, bucket.exchange);
    }
    // A is handled before B in the loop above, so it may lack rows that B published afterwards. A
    // last resync of both brings them to the same head before the tables are compared.
    must_resync(a, bucket.exchange);
    must_resync(b, bucket.exchange);
    EXPECT_EQ(ids(a), ids(b));
  }
}

}  // namespace
}  // namespace quillmere::sync_operation_exports_test
