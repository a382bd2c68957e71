// The exchange client over a played runtime: every promise of the records it reads, the release
// of an outcome token it refuses, and its close.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "application_sdk/integrator/abi_check.hpp"
#include "application_sdk/integrator/exchange.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/sync_tokens.hpp"

namespace quillmere::application_sdk::integrator::sdk_exchange_client_test {
namespace {

// The token the played open hands out; the close test compares handle() with it to see whether the
// client still holds the exchange.
constexpr std::uint64_t kExchange = 0xE1;
constexpr char kFailure[] = "played exchange failure";

// The script and the log of the played runtime for one test. A hook that is set edits the record
// the client is about to read, after the entry point's own defaults are in place; an unset hook
// leaves the record alone. The hooks run even when the call is then made to fail.
struct Played {
  std::vector<std::string> calls;
  std::vector<std::uint64_t> released_outcomes;
  // Each entry makes one call of that name fail and is then used up; listing a name twice fails
  // two calls.
  std::vector<std::string> failing;
  std::function<void(std::uint8_t*, std::uint32_t*)> revision;
  std::function<void(QuillmereRuntimeSyncOutcomeV1&)> outcome;
  std::function<void(QuillmereRuntimeCollectionReportV1&)> collection;
  std::function<void(QuillmereRuntimeExchangeStatusV1&)> status;
  std::function<void(QuillmereRuntimeKeyRotationReportV1&)> rotation;
  // Starts at neither 0 nor 1, the two words the collect test expects, so a switch that never
  // reached the runtime cannot pass for either.
  std::uint32_t recover_word = 7;
};
// The played entry points capture nothing, so they reach the running test's script through this
// pointer. It must be set before a played function is called, since they use it without a null
// check.
Played* played = nullptr;

// Logs the call, then answers it: 0 for success, or status 18 with a filled-in error if the name
// is listed in `failing`. The message points at a constant with static storage, so it stays
// readable after the return, and its length leaves out the terminating null.
std::uint32_t enter(const char* name, QuillmereRuntimeErrorV1* error) {
  played->calls.emplace_back(name);
  auto failing = std::ranges::find(played->failing, name);
  if (failing == played->failing.end()) return 0;
  // Erasing the entry lets a test retry the same call and see it succeed without touching the
  // script.
  played->failing.erase(failing);
  error->status = 18;
  error->message_data = reinterpret_cast<const std::uint8_t*>(kFailure);
  error->message_len = sizeof(kFailure) - 1;
  return 18;
}

// Starts from the library's own table and replaces only the entries these tests play, so an entry
// not assigned below still leads to the real function.
RuntimeExports played_exports() {
  RuntimeExports e = library_exports();
  e.exchange_open_filesystem = [](const QuillmereRuntimeExchangeOptionsV1*, const std::uint8_t*,
                                  std::uint64_t, std::uint64_t* exchange,
                                  QuillmereRuntimeErrorV1* error) {
    *exchange = kExchange;
    return enter("open", error);
  };
  e.exchange_close = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("close", error);
  };
  e.exchange_release = [](std::uint64_t, QuillmereRuntimeErrorV1* error) {
    return enter("release", error);
  };
  e.exchange_current_revision = [](std::uint64_t, std::uint8_t* revision, std::uint32_t* present,
                                   QuillmereRuntimeErrorV1* error) {
    // Without a hook both outputs stay as the client passed them in. The absent-nonzero case
    // relies on that: it writes only a revision byte and counts on the client having zeroed the
    // flag.
    if (played->revision) played->revision(revision, present);
    return enter("current_revision", error);
  };
  e.exchange_execute_with_uploads = [](std::uint64_t, std::uint64_t,
                                       const QuillmereRuntimeUploadOptionsV1* uploads,
                                       QuillmereRuntimeSyncOutcomeV1* out, std::uint32_t,
                                       QuillmereRuntimeErrorV1* error) {
    // These tests pass no upload options, and the client must hand that on as a null pointer
    // rather than as an empty record.
    EXPECT_EQ(uploads, nullptr);
    // The defaults form an outcome with a nonzero token; the hook runs afterwards, so it overrides
    // just the fields it names.
    out->kind = 1;
    out->outcome = 77;
    if (played->outcome) played->outcome(*out);
    return enter("execute", error);
  };
  // Tokens are logged in a list of their own, not in `calls`, so a test can check exactly which
  // outcomes were given back.
  e.outcome_release = [](std::uint64_t token, QuillmereRuntimeErrorV1*) {
    played->released_outcomes.push_back(token);
    return 0U;
  };
  // Succeeds without logging, so releasing a prepared sync disturbs neither list.
  e.prepared_release = [](std::uint64_t, QuillmereRuntimeErrorV1*) { return 0U; };
  e.exchange_collect = [](std::uint64_t, std::uint64_t, std::uint32_t recover,
                          QuillmereRuntimeCollectionReportV1* out, std::uint32_t,
                          QuillmereRuntimeErrorV1* error) {
    played->recover_word = recover;
    // An explicit collection must come with a report, so the default is an available one; a case
    // about a missing report sets this back to 0.
    out->available = 1;
    if (played->collection) played->collection(*out);
    return enter("collect", error);
  };
  e.exchange_status = [](std::uint64_t, QuillmereRuntimeExchangeStatusV1* out, std::uint32_t,
                         QuillmereRuntimeErrorV1* error) {
    if (played->status) played->status(*out);
    return enter("status", error);
  };
  e.rotate_encryption_key = [](const QuillmereRuntimeKeyRotationOptionsV1*, std::uint64_t,
                               std::uint64_t, QuillmereRuntimeKeyRotationReportV1* out,
                               std::uint32_t, QuillmereRuntimeErrorV1* error) {
    if (played->rotation) played->rotation(*out);
    return enter("rotate", error);
  };
  return e;
}

// Opens one played exchange for each test. The played table is installed when the fixture is
// constructed, before SetUp opens the exchange through it.
class ExchangeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    played = &runtime_;
    ASSERT_TRUE(ensure_abi());
    auto opened = Exchange::open_filesystem("/tmp/played-bucket", {});
    ASSERT_TRUE(opened);
    exchange_ = std::move(*opened);
    // Drops the open from the log, so a test sees only the calls it makes itself.
    runtime_.calls.clear();
  }
  void TearDown() override {
    // The exchange is dropped while `played` is still set, because a runtime call made on the way
    // out would go through that pointer.
    exchange_ = Exchange();
    played = nullptr;
  }

  // Declaration order matters: members are destroyed in reverse, so the exchange goes first, then
  // the replaced exports, and the script they use last.
  Played runtime_;
  ScopedRuntimeExports scope_{played_exports()};
  Exchange exchange_;
};

// The played calls return 0 here, so each refusal comes from the client's own checks of the
// record, not from a runtime status.
TEST_F(ExchangeClient, BrokenPromisesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Played&)> breaks;
    std::function<Checked(const Exchange&)> call;
    std::string message;
  };
  // The four wrappers drop the differently typed values and keep the error, so that one loop can
  // run every case.
  const auto revision = [](const Exchange& x) -> Checked {
    auto r = x.current_revision();
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto collect = [](const Exchange& x) -> Checked {
    // Keeps 1 because a count of 0 is refused before the runtime is asked, and the played report
    // would never be read.
    auto r = x.collect(1, false);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto status = [](const Exchange& x) -> Checked {
    auto r = x.status();
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto rotate = [](const Exchange& x) -> Checked {
    auto r = Exchange::rotate_encryption_key(x, x, {});
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Some cases also fix the order of the checks. A stray floor-before byte together with
  // floor-after flag 2 must report the floor-before. With available 0, a nonzero deleted_objects
  // gives the data error, while available 0 alone gives the error for a missing report.
  const Case cases[] = {
      {"absent nonzero current revision",
       [](Played& p) { p.revision = [](std::uint8_t* r, std::uint32_t*) { r[5] = 1; }; },
       revision, "quillmere Runtime returned an absent nonzero current revision"},
      {"current revision flag 2",
       [](Played& p) { p.revision = [](std::uint8_t*, std::uint32_t* present) { *present = 2; }; },
       revision, "quillmere Runtime returned an invalid current-revision flag"},
      {"collection available 2",
       [](Played& p) { p.collection = [](auto& r) { r.available = 2; }; }, collect,
       "quillmere Runtime returned an invalid collection report flag"},
      {"collection recovery 2", [](Played& p) { p.collection = [](auto& r) { r.deferred = 2; }; },
       collect, "quillmere Runtime returned an invalid collection report flag"},
      {"floor-before flag 2",
       [](Played& p) { p.collection = [](auto& r) { r.has_floor_before = 2; }; }, collect,
       "quillmere Runtime returned an invalid collection floor-before flag"},
      {"absent nonzero floor-before",
       [](Played& p) { p.collection = [](auto& r) { r.floor_before[0] = 1; r.has_floor_after = 2; }; },
       collect, "quillmere Runtime returned an absent nonzero collection floor-before"},
      {"floor-after flag 2",
       [](Played& p) { p.collection = [](auto& r) { r.has_floor_after = 2; }; }, collect,
       "quillmere Runtime returned an invalid collection floor-after flag"},
      {"absent nonzero floor-after",
       [](Played& p) { p.collection = [](auto& r) { r.floor_after[31] = 1; }; }, collect,
       "quillmere Runtime returned an absent nonzero collection floor-after"},
      {"data for an unavailable report",
       [](Played& p) { p.collection = [](auto& r) { r.available = 0; r.deleted_objects = 1; }; },
       collect, "quillmere Runtime returned data for an unavailable collection report"},
      {"no report for an explicit collection",
       [](Played& p) { p.collection = [](auto& r) { r.available = 0; }; }, collect,
       "quillmere Runtime returned no report for explicit collection"},
      {"exchange-status flag 2",
       [](Played& p) { p.status = [](auto& r) { r.maintenance_pending = 2; }; }, status,
       "quillmere Runtime returned an invalid exchange-status flag"},
      {"absent nonzero retained count",
       [](Played& p) { p.status = [](auto& r) { r.retained_revisions = 3; }; }, status,
       "quillmere Runtime returned an absent nonzero retained count"},
      {"embedded collection with data while unavailable",
       [](Played& p) { p.status = [](auto& r) { r.last_epoch = 3; }; }, status,
       "quillmere Runtime returned data for an unavailable collection report"},
      {"key-rotation flag 2",
       [](Played& p) { p.rotation = [](auto& r) { r.performed = 2; }; }, rotate,
       "quillmere Runtime returned an invalid key-rotation flag"},
      {"absent nonzero source key identity",
       [](Played& p) { p.rotation = [](auto& r) { r.source_key_identity[3] = 1; }; }, rotate,
       "quillmere Runtime returned an absent nonzero source key identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's hooks. Assigning in place keeps `played` valid, since it points
    // at this member.
    runtime_ = Played{};
    c.breaks(runtime_);
    const Checked result = c.call(exchange_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), contract(c.message));
  }
}

TEST_F(ExchangeClient, AnInvalidOutcomeIsRefusedAndItsTokenReleased) {
  const PreparedSync prepared(5, 0x5E55);
  struct Case {
    std::uint32_t kind;
    std::uint64_t token;
  };
  // Kinds 3 and 0 lie outside the accepted 1 and 2; the last case has a good kind but no token.
  for (const Case c : {Case{3, 91}, Case{0, 92}, Case{1, 0}}) {
    runtime_.released_outcomes.clear();
    runtime_.outcome = [c](auto& r) {
      r.kind = c.kind;
      r.outcome = c.token;
    };
    auto outcome = exchange_.exchange_with_uploads(prepared);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), contract("quillmere Runtime returned an invalid sync outcome"));
    // A refused outcome still owns its token, so 91 and 92 must each be released exactly once;
    // token 0 stands for nothing to release.
    EXPECT_EQ(runtime_.released_outcomes,
              c.token == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{c.token});
  }

  // A conflict takes its flags and reason, never the published head.
  runtime_.released_outcomes.clear();
  // Static, so the hook can use it without a capture and the reason pointer stays valid while the
  // client reads it.
  static constexpr char kReason[] = "remote head is not the prepared base";
  runtime_.outcome = [](auto& r) {
    r.kind = 2;
    r.outcome = 93;
    r.published_head[0] = 9;
    r.remote_head_present = 1;
    r.remote_head[0] = 4;
    r.base_present = 0;
    r.reason = {0, reinterpret_cast<const std::uint8_t*>(kReason), sizeof(kReason) - 1};
  };
  {
    auto outcome = exchange_.exchange_with_uploads(prepared);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->published);
    EXPECT_FALSE(outcome->published_revision);
    EXPECT_FALSE(outcome->base);
    ASSERT_TRUE(outcome->remote_head);
    EXPECT_EQ((*outcome->remote_head)[0], 4);
    EXPECT_EQ(outcome->session, 0x5E55U);
    EXPECT_EQ(outcome->detail, kReason);
    // While the outcome is alive it holds token 93; the enclosing block ends its life so that the
    // release can be seen below.
    EXPECT_TRUE(runtime_.released_outcomes.empty());
  }
  // Dropping the outcome released its token.
  EXPECT_EQ(runtime_.released_outcomes, std::vector<std::uint64_t>{93});

  // Token 0 marks a prepared sync that was already released; it must be refused before any runtime
  // call.
  const PreparedSync released(0, 0x5E55);
  runtime_.calls.clear();
  EXPECT_EQ(exchange_.exchange_with_uploads(released).error(), contract("prepared sync is released"));
  EXPECT_TRUE(runtime_.calls.empty());
}

TEST_F(ExchangeClient, CollectSendsItsSwitchAsAWordAndChecksKeepLastFirst) {
  auto report = exchange_.collect(3, true);
  ASSERT_TRUE(report);
  EXPECT_EQ(runtime_.recover_word, 1U);
  ASSERT_TRUE(exchange_.collect(3, false));
  EXPECT_EQ(runtime_.recover_word, 0U);

  // No status hook is set, so the record stays empty: an unavailable embedded report and an absent
  // count become empty optionals, not zeros.
  auto status = exchange_.status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->last_collection);
  EXPECT_FALSE(status->retained_count);

  ASSERT_TRUE(exchange_.close());
  runtime_.calls.clear();
  // The exchange is already closed here, yet a count of 0 is reported first; only a valid count
  // gets as far as the closed error.
  EXPECT_EQ(exchange_.collect(0, false).error(), contract("keep_last must be positive"));
  EXPECT_EQ(exchange_.collect(1, false).error(), contract("quillmere Runtime exchange is closed"));
  // Closing again succeeds and makes no runtime call, as the empty log confirms.
  EXPECT_TRUE(exchange_.close());
  EXPECT_TRUE(runtime_.calls.empty());
}

// Closing takes two runtime calls, close and then release, and the handle is given up only after
// both succeed.
TEST_F(ExchangeClient, AFailedCloseOrReleaseKeepsTheToken) {
  runtime_.failing = {"close"};
  ASSERT_FALSE(exchange_.close());
  EXPECT_EQ(exchange_.handle(), kExchange);
  // This time close passes and release fails, so the token must survive a half-finished close as
  // well.
  runtime_.failing = {"release"};
  ASSERT_FALSE(exchange_.close());
  EXPECT_EQ(exchange_.handle(), kExchange);
  runtime_.calls.clear();
  ASSERT_TRUE(exchange_.close());
  // The retry starts over with close, although close had already succeeded in the attempt before.
  EXPECT_EQ(runtime_.calls, (std::vector<std::string>{"close", "release"}));
  EXPECT_EQ(exchange_.handle(), 0U);
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_exchange_client_test
