// The application records: each init call's bytes against the tables, the release calls of the
// two records that own handles and buffers, and the parsers' refusals in their check order.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/records.hpp"
#include "application_errors.hpp"
#include "library_buffers.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi::application_records_test {
namespace {

using application_sdk::integrator::Bindings;
using application_sdk::integrator::SqlValue;

// One field of a record as the tables give it: offset, width in bytes, value.
struct Field {
  // Offset and width must stay inside the size given to bytes_of, because the bytes are written
  // through an unchecked index.
  std::size_t offset;
  // At most 8, since the value is a 64-bit integer and a larger shift would be undefined.
  std::size_t width;
  std::uint64_t value;
};

// Builds the expected memory image of a record. Bytes that no field covers stay zero, so reserved
// fields and padding are expected to be zero as well. Values go in least significant byte first,
// which matches memory on a little-endian target. For example {40, 8, 30000} is 0x7530, so byte 40
// becomes 0x30, byte 41 becomes 0x75 and bytes 42 to 47 stay zero.
std::vector<std::uint8_t> bytes_of(std::size_t size, std::initializer_list<Field> fields) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (const Field& field : fields) {
    for (std::size_t k = 0; k < field.width; ++k) {
      bytes[field.offset + k] = static_cast<std::uint8_t>(field.value >> (8 * k));
    }
  }
  return bytes;
}

// Runs one init call and returns the record's raw bytes. The record type is deduced from the
// function pointer, so the length of the result is the compiler's own sizeof for that record.
template <typename Record>
std::vector<std::uint8_t> initialised(void (*init)(Record*)) {
  Record record;
  // Filling with 0xFF first makes a byte that init leaves alone, padding included, differ from the
  // zero in the expected image.
  std::memset(&record, 0xFF, sizeof(record));
  init(&record);
  // The same init call must also accept a null pointer and simply return. A crash here would take
  // down the test.
  init(nullptr);
  std::vector<std::uint8_t> bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

// Held as 64 bits, so products such as 1024 * MiB are computed in 64-bit arithmetic.
constexpr std::uint64_t MiB = 1 << 20;

// Compares three statements of each record's layout: the bytes init writes, the hand-written table
// image and the number the size call returns. A changed default, a moved field or a new field
// shows up as a mismatch in at least one of them.
TEST(ApplicationRecordInit, EveryRecordIsWrittenAsTheTablesSay) {
  // This image and the next are built on their own because each is used twice: as the expectation
  // for its own init call and as a part embedded in the open options.
  const std::vector<std::uint8_t> sync_policy = bytes_of(48, {{0, 4, 48},
                                                              {4, 4, 1},
                                                              {8, 8, 30},
                                                              {16, 8, 200},
                                                              {24, 8, 1000},
                                                              {32, 8, 250},
                                                              {40, 8, 30000}});
  const std::vector<std::uint8_t> connection_options = bytes_of(64, {{0, 4, 64},
                                                                     {4, 4, 1},
                                                                     {8, 4, 1},
                                                                     {16, 8, 5000},
                                                                     {24, 8, 1'000'000},
                                                                     {40, 8, 64 * MiB},
                                                                     {48, 8, 64 * MiB},
                                                                     {56, 8, 128 * MiB}});
  // Only the leading fields are listed. The two embedded records are copied in afterwards, and
  // what remains, including bytes 192 to 239, is expected to be zero.
  std::vector<std::uint8_t> open_options =
      bytes_of(240, {{0, 4, 240}, {8, 8, 1024 * MiB}, {16, 8, 10 * MiB}, {24, 8, 256 * MiB}});
  // The policy takes 48 bytes from offset 80 and so ends at 128, exactly where the 64 bytes of
  // connection options begin. Resizing either record moves everything behind it.
  std::copy(sync_policy.begin(), sync_policy.end(), open_options.begin() + 80);
  std::copy(connection_options.begin(), connection_options.end(), open_options.begin() + 128);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> actual;
    std::vector<std::uint8_t> expected;
    // The exported size call is kept apart from sizeof, so a library that reports a different size
    // than the header declares is caught.
    std::uint32_t size_call;
  };
  // A record that contains another one must initialise the inner size field too. The binding holds
  // a 48-byte value at 24, the sync result a 96-byte error at 88, and the connection status holds
  // records of 112 and 192 bytes at 24 and 136, where 136 + 192 gives its full 328 bytes.
  const Case cases[] = {
      {"error", initialised(quillmere_error_init_v1), bytes_of(96, {{0, 4, 96}, {4, 4, 1}}),
       quillmere_error_size_v1()},
      {"open options", initialised(quillmere_open_options_init_v1), open_options,
       quillmere_open_options_size_v1()},
      {"sync policy", initialised(quillmere_sync_policy_init_v1), sync_policy,
       quillmere_sync_policy_size_v1()},
      {"connection options", initialised(quillmere_connection_options_init_v1), connection_options,
       quillmere_connection_options_size_v1()},
      {"remote options", initialised(quillmere_remote_options_init_v1),
       bytes_of(
           40,
           {{0, 4, 40}, {4, 4, 1}, {8, 4, 32}, {12, 4, 16}, {16, 4, 24}, {24, 8, 10}, {32, 8, 20}}),
       quillmere_remote_options_size_v1()},
      {"retention policy", initialised(quillmere_retention_policy_init_v1),
       bytes_of(24, {{0, 4, 24}, {8, 8, 10}, {16, 8, 20}}), quillmere_retention_policy_size_v1()},
      {"value", initialised(quillmere_value_init_v1), bytes_of(48, {{0, 4, 48}, {4, 4, 1}}),
       quillmere_value_size_v1()},
      {"binding", initialised(quillmere_binding_init_v1),
       bytes_of(72, {{0, 4, 72}, {24, 4, 48}, {28, 4, 1}}), quillmere_binding_size_v1()},
      {"bindings", initialised(quillmere_bindings_init_v1), bytes_of(24, {{0, 4, 24}, {4, 4, 1}}),
       quillmere_bindings_size_v1()},
      {"execute result", initialised(quillmere_execute_result_init_v1), bytes_of(24, {{0, 4, 24}}),
       quillmere_execute_result_size_v1()},
      {"checkpoint result", initialised(quillmere_checkpoint_result_init_v1),
       bytes_of(16, {{0, 4, 16}}), quillmere_checkpoint_result_size_v1()},
      {"statement admission", initialised(quillmere_statement_admission_init_v1),
       bytes_of(16, {{0, 4, 16}}), quillmere_statement_admission_size_v1()},
      {"collection report", initialised(quillmere_collection_report_init_v1),
       bytes_of(104, {{0, 4, 104}}), quillmere_collection_report_size_v1()},
      {"reencrypt options", initialised(quillmere_reencrypt_options_init_v1),
       bytes_of(104, {{0, 4, 104}}), quillmere_reencrypt_options_size_v1()},
      {"key-rotation report", initialised(quillmere_key_rotation_report_init_v1),
       bytes_of(152, {{0, 4, 152}}), quillmere_key_rotation_report_size_v1()},
      {"conflict resolution", initialised(quillmere_conflict_resolution_init_v1),
       bytes_of(72, {{0, 4, 72}}), quillmere_conflict_resolution_size_v1()},
      {"database status", initialised(quillmere_database_status_init_v1),
       bytes_of(128, {{0, 4, 128}}), quillmere_database_status_size_v1()},
      {"connection status", initialised(quillmere_connection_status_init_v1),
       bytes_of(328, {{0, 4, 328}, {24, 4, 112}, {28, 4, 1}, {136, 4, 192}, {140, 4, 1}}),
       quillmere_connection_status_size_v1()},
      {"snapshot status", initialised(quillmere_snapshot_status_init_v1),
       bytes_of(48, {{0, 4, 48}}), quillmere_snapshot_status_size_v1()},
      {"remote status", initialised(quillmere_remote_status_init_v1), bytes_of(32, {{0, 4, 32}}),
       quillmere_remote_status_size_v1()},
      {"sync result", initialised(quillmere_sync_result_init_v1),
       bytes_of(184, {{0, 4, 184}, {88, 4, 96}, {92, 4, 1}}), quillmere_sync_result_size_v1()},
  };
  // Expectations rather than assertions, so one wrong record does not hide the results of the ones
  // after it.
  for (const Case& c : cases) {
    // Vector equality compares lengths first, which also checks sizeof of the record against the
    // table.
    EXPECT_EQ(c.actual, c.expected) << c.name;
    EXPECT_EQ(c.size_call, c.expected.size()) << c.name;
  }
}

// ---- Release calls -------------------------------------------------------------------------

QuillmereBufferV1 buffer_with(std::string_view text) {
  // The text is copied into a buffer owned by the library, and the returned struct carries the
  // token that names it. Nothing here frees it: the release call under test is expected to do
  // that.
  auto buffer = allocate_buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_TRUE(buffer);
  return QuillmereBufferV1{buffer->token, buffer->data, buffer->length};
}

// Follows one record through its life: null, empty, filled, released through a second copy, and
// finally with a size the library does not recognise. Zero means everything was released, one
// means something was refused or already gone.
TEST(ApplicationRecordRelease, ConflictResolutionRemovesItsListsOnce) {
  // Null counts as nothing to release and is reported as success.
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(nullptr), 0u);
  QuillmereConflictResolutionV1 record;
  quillmere_conflict_resolution_init_v1(&record);
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&record), 0u) << "an empty record";

  // Two separate lists, because the record owns two handles and a single release must deal with
  // both.
  auto matched = insert_string_list({"t1"});
  auto remaining = insert_string_list({"t2", "t3"});
  ASSERT_TRUE(matched && remaining);
  // Not a handle, but set so that the comparison below proves the whole record is reset and not
  // just its list fields.
  record.revision[0] = 9;
  record.matched_transactions = *matched;
  record.remaining_transactions = *remaining;
  // A plain struct copy duplicates the handle numbers but not the lists behind them, so both
  // records now refer to the same two lists.
  QuillmereConflictResolutionV1 copy = record;
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&record), 0u);
  QuillmereConflictResolutionV1 empty;
  quillmere_conflict_resolution_init_v1(&empty);
  // After a release the record equals a freshly initialised one byte for byte. Its handles are
  // gone, so releasing the same record again finds nothing to do.
  EXPECT_EQ(std::memcmp(&record, &empty, sizeof(record)), 0);
  // A failed lookup shows the list itself was removed, not merely forgotten by the record.
  EXPECT_FALSE(lookup_string_list(*matched));

  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&copy), 1u) << "lists already removed";
  EXPECT_EQ(std::memcmp(&copy, &empty, sizeof(copy)), 0) << "and still rewritten";

  // The size is one below the expected 72, so the layout cannot be relied on. The call must refuse
  // without writing to the record or acting on the handle value in it.
  QuillmereConflictResolutionV1 foreign = empty;
  foreign.size = 71;
  foreign.matched_transactions = 5;
  // Taken before the call so that the comparison covers every byte of the refused record.
  const QuillmereConflictResolutionV1 before = foreign;
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&foreign), 1u);
  EXPECT_EQ(std::memcmp(&foreign, &before, sizeof(foreign)), 0);
}

// The sync result owns three kinds of things: string lists, a conflict message buffer and the
// three texts of its embedded error. One release call must free them all, and must carry on past a
// part that fails.
TEST(ApplicationRecordRelease, SyncResultReleasesListsMessageAndErrorTexts) {
  EXPECT_EQ(quillmere_sync_result_release_v1(nullptr), 0u);
  QuillmereSyncResultV1 result;
  quillmere_sync_result_init_v1(&result);
  EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u) << "an empty record";

  auto replayed = insert_string_list({"a"});
  ASSERT_TRUE(replayed);
  // A plain number, set so the reset of ordinary fields is visible in the comparison with an empty
  // record.
  result.kind = 4;
  result.replayed_transactions = *replayed;
  result.conflict_message = buffer_with("remote moved");
  result.error.code = buffer_with("code");
  result.error.message = buffer_with("message");
  result.error.remedy = buffer_with("remedy");
  // The tokens are saved now because the release rewrites the record, after which they could no
  // longer be read from it.
  const std::uint64_t message_token = result.conflict_message.token;
  const std::uint64_t remedy_token = result.error.remedy.token;
  EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
  QuillmereSyncResultV1 empty;
  quillmere_sync_result_init_v1(&empty);
  EXPECT_EQ(std::memcmp(&result, &empty, sizeof(result)), 0);
  // Releasing by token a second time must fail, which proves that the record's release already
  // freed the buffer.
  EXPECT_FALSE(release_buffer(message_token));
  EXPECT_FALSE(release_buffer(remedy_token));
  EXPECT_FALSE(lookup_string_list(*replayed));

  // A fault in one part still releases the others.
  result.conflict_message = QuillmereBufferV1{0, nullptr, 4};
  // This buffer is valid while the conflict message beside it is not: that one claims 4 bytes with
  // a null pointer and token 0. The result must be 1, yet this buffer must still be freed.
  result.error.message = buffer_with("still freed");
  const std::uint64_t freed = result.error.message.token;
  EXPECT_EQ(quillmere_sync_result_release_v1(&result), 1u);
  EXPECT_FALSE(release_buffer(freed));
  // The record is reset even when the call reports a fault, so no stale token is left to be
  // released again.
  EXPECT_EQ(std::memcmp(&result, &empty, sizeof(result)), 0);

  // A zeroed size is refused in the same way as a wrong one. The size stays 0, showing that the
  // record was not reinitialised.
  QuillmereSyncResultV1 zero_size = empty;
  zero_size.size = 0;
  EXPECT_EQ(quillmere_sync_result_release_v1(&zero_size), 1u);
  EXPECT_EQ(zero_size.size, 0u);
}

// ---- Parsers -------------------------------------------------------------------------------

struct Refusal {
  // Both texts are held by value, since the result they come from is often a temporary that ends
  // with the calling expression.
  std::string message;
  std::string remedy;
};

// Reduces a parse result to the two texts that the tables compare. The error code and category are
// the same for each refusal tested through it, so they are checked here once. An accepted record
// gives the marker "<accepted>", which makes the comparison in the caller fail with a readable
// message.
template <typename T>
Refusal refusal_of(const AbiResult<T>& result) {
  if (result) return {"<accepted>", ""};
  EXPECT_EQ(result.error().code, "invalid_argument") << result.error().message;
  EXPECT_EQ(result.error().category, ErrorCategory::ChangeRequired) << result.error().message;
  return {result.error().message, std::string(result.error().remedy)};
}

// The shared remedy for a wrong structure size, whichever record the size belongs to.
constexpr std::string_view kInitialize =
    "Initialize the structure with the matching Application ABI function.";

// Valid UTF-8 without a terminating zero, so a parser has to rely on the length passed with it.
const std::uint8_t kSomeBytes[] = {'a', 'b', 'c'};
// The bytes 0xff and 0xfe cannot occur in UTF-8, so text parsing must refuse them, while a blob
// may hold them.
const std::uint8_t kNotUtf8[] = {0xff, 0xfe};

// Each case starts from an initialised record and breaks one thing, or two when it is meant to
// show which check comes first. The message is part of the contract, so a reordered check fails
// here even if the record is still refused.
TEST(ApplicationOpenOptions, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    // Takes the record by reference and changes it in place. The lambdas use auto parameters and
    // are bound to the record type by this signature.
    std::function<void(QuillmereOpenOptionsV1&)> edit;
    std::string_view message;
    std::string_view remedy;
  };
  // The flags decide which optional fields count: 1 for the key, 2 for the client ID and 8 for the
  // engine. A field filled in without its flag is refused rather than ignored. With both size 0
  // and flag 16 the size is reported, and with both embedded sizes wrong the sync policy is
  // reported before the connection options.
  const Case cases[] = {
      {"size 200", [](auto& o) { o.size = 200; }, "open options has the wrong structure size",
       kInitialize},
      {"size 0 with bad flags", [](auto& o) { o.size = 0, o.flags = 16; },
       "open options has the wrong structure size", kInitialize},
      {"flags 16", [](auto& o) { o.flags = 16; }, "open options contain unknown flags",
       "Set only documented option flags and retry."},
      {"key bytes without the flag", [](auto& o) { o.encryption_key[31] = 1; },
       "encryption key bytes require the encryption-key flag",
       "Set the encryption-key flag or clear the inactive field."},
      {"all-zero key with the flag", [](auto& o) { o.flags = 1; },
       "encryption key must not be all zero",
       "Pass the database's 32-byte encryption key and retry."},
      {"client ID bytes without the flag", [](auto& o) { o.client_id_len = 3; },
       "client ID bytes require the client-ID flag",
       "Set the client-ID flag or clear the inactive field."},
      {"client ID null", [](auto& o) { o.flags = 2, o.client_id_len = 3; },
       "client ID data is null for a nonempty slice", "Pass readable bytes and retry."},
      {"client ID not UTF-8",
       [](auto& o) { o.flags = 2, o.client_id = kNotUtf8, o.client_id_len = 2; },
       "client ID is not valid UTF-8", "Pass valid UTF-8 and retry."},
      {"engine bytes without the flag",
       [](auto& o) { o.analytical_engine = kSomeBytes, o.analytical_engine_len = 3; },
       "analytical engine bytes require the analytical-engine flag",
       "Set the analytical-engine flag or clear the inactive field."},
      {"engine not UTF-8",
       [](auto& o) { o.flags = 8, o.analytical_engine = kNotUtf8, o.analytical_engine_len = 2; },
       "analytical engine is not valid UTF-8", "Pass valid UTF-8 and retry."},
      {"embedded policy", [](auto& o) { o.sync_policy.mode = 3; }, "sync policy mode is invalid",
       "Use automatic or manual synchronization."},
      {"embedded policy before connection",
       [](auto& o) { o.sync_policy.size = 0, o.connection_options.size = 0; },
       "sync policy has the wrong structure size", kInitialize},
      {"embedded connection options", [](auto& o) { o.connection_options.reserved = 1; },
       "connection options reserved field must be zero",
       "Initialize the options before setting documented fields."},
      {"automatic timers", [](auto& o) { o.sync_policy.retry_max_ms = 1; },
       "retry_max_ms must be at least retry_initial_ms", "Correct the timer values and retry."},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps one edit from leaking into the next.
    QuillmereOpenOptionsV1 record;
    quillmere_open_options_init_v1(&record);
    c.edit(record);
    const Refusal refusal = refusal_of(parse_open_options(&record));
    EXPECT_EQ(refusal.message, c.message) << c.name;
    EXPECT_EQ(refusal.remedy, c.remedy) << c.name;
  }
}

// Covers the accepted side of the open options: null, fresh defaults, shorter records, all the
// optional fields at once, and the fields that are skipped when their flag is off.
TEST(ApplicationOpenOptions, DefaultsOlderSizesFlagsAndCopies) {
  // A null pointer asks for the defaults, and the result must agree with that of a freshly
  // initialised record.
  auto null_options = parse_open_options(nullptr);
  QuillmereOpenOptionsV1 record;
  quillmere_open_options_init_v1(&record);
  auto fresh = parse_open_options(&record);
  ASSERT_TRUE(null_options && fresh);
  EXPECT_EQ(null_options->options.local_budget_bytes, 1ull << 30);
  EXPECT_EQ(null_options->options.minimum_local_budget_bytes, 10ull << 20);
  EXPECT_EQ(null_options->options.local_compaction_bytes, 256ull << 20);
  // The default-constructed SDK types must equal what init writes into the C records, or the two
  // ways of asking for defaults would drift apart.
  EXPECT_EQ(null_options->options.sync_policy, application_sdk::SyncPolicy{});
  EXPECT_EQ(null_options->options.connection_options, application_sdk::ConnectionOptions{});
  // Points at both results so that the null and the initialised route are held to the same absent
  // optionals.
  for (const auto* parsed : {&*null_options, &*fresh}) {
    EXPECT_FALSE(parsed->options.client_id);
    EXPECT_FALSE(parsed->options.analytical_engine);
    EXPECT_FALSE(parsed->options.encryption_key);
    EXPECT_EQ(parsed->sync_hook, nullptr);
  }
  EXPECT_EQ(fresh->options.sync_policy, null_options->options.sync_policy);
  EXPECT_EQ(fresh->options.connection_options, null_options->options.connection_options);

  // An older, shorter record: only its own bytes are read; the rest takes the init values.
  for (std::uint32_t size : {192u, 208u, 224u}) {
    // The buffer is exactly as long as the stated size, so reading a later field would run past
    // its end, which a memory checker would report.
    std::vector<std::uint8_t> bytes(size, 0xEE);
    QuillmereOpenOptionsV1 head;
    quillmere_open_options_init_v1(&head);
    // The record states its own length, and the parser must use this instead of sizeof. The
    // accepted sizes here are 192, 208 and 224, while 200 is refused in the test above.
    head.size = size;
    head.flags = 8;  // its engine path lies past 192 bytes, so the default (none) applies
    head.local_budget_bytes = 77ull << 20;
    // Copies only the leading part of the full record, as a caller built against the shorter
    // layout would supply it.
    std::memcpy(bytes.data(), &head, size);
    auto parsed = parse_open_options(reinterpret_cast<const QuillmereOpenOptionsV1*>(bytes.data()));
    ASSERT_TRUE(parsed) << size << ": " << parsed.error().message;
    EXPECT_EQ(parsed->options.local_budget_bytes, 77ull << 20) << size;
    EXPECT_EQ(parsed->sync_hook, nullptr) << size;
    // With flag 8 set the engine is present but empty, which is different from the absent value
    // seen when the flag is clear.
    ASSERT_TRUE(parsed->options.analytical_engine) << size;
    EXPECT_EQ(*parsed->options.analytical_engine, "") << size;
  }

  // The four accepted bits together, 15 in all. The next bit, 16, is refused as unknown.
  record.flags = 4 | 1 | 2 | 8;
  // These reserved bytes are not checked, so the record must still be accepted. The reserved field
  // of the connection options is treated differently and has to be zero.
  std::memset(record.reserved, 0x77, sizeof(record.reserved));
  // Each key byte holds its own index, so finding 31 in the last place shows that the bytes kept
  // their order and were copied to the end.
  for (std::size_t i = 0; i < 32; ++i) record.encryption_key[i] = static_cast<std::uint8_t>(i);
  // Held in local strings so that the source text can be overwritten after parsing.
  std::string client = "client-1";
  std::string engine = "./lib/libduckdb.so";
  record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
  record.client_id_len = client.size();
  record.analytical_engine = reinterpret_cast<const std::uint8_t*>(engine.data());
  record.analytical_engine_len = engine.size();
  record.sync_policy.mode = 2;
  record.sync_policy.outbound_debounce_ms = 0;  // a manual policy reads no timer
  record.connection_options.prefetch_mode = 2;
  // A zero budget is allowed only because prefetching is disabled on the line above. In the
  // enabled mode it would be refused.
  record.connection_options.prefetch_memory_budget_bytes = 0;
  // Without captures the lambda converts to the plain function pointer that the record stores.
  auto hook = [](void*, QuillmereSyncResultV1) {};
  int user_data = 0;
  record.sync_hook = hook;
  record.sync_hook_user_data = &user_data;
  auto parsed = parse_open_options(&record);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The new text has the same length and overwrites the old characters in place. A parsed value
  // that still pointed at them would now read as a row of x.
  client.assign(client.size(), 'x');
  engine.assign(engine.size(), 'x');
  EXPECT_EQ(parsed->options.client_id, "client-1") << "texts are copied";
  EXPECT_EQ(parsed->options.analytical_engine, "./lib/libduckdb.so");
  ASSERT_TRUE(parsed->options.encryption_key);
  EXPECT_EQ((*parsed->options.encryption_key)[31], 31);
  // Equality with the manual policy shows that the zero debounce did not reach the parsed result.
  EXPECT_EQ(parsed->options.sync_policy, application_sdk::SyncPolicy::manual());
  EXPECT_EQ(parsed->options.connection_options.prefetch_mode,
            application_sdk::PrefetchMode::Disabled);
  EXPECT_EQ(parsed->sync_hook, hook);
  EXPECT_EQ(parsed->sync_hook_user_data, &user_data);

  // Clearing the flags makes the optional fields inactive, so the lengths and the key bytes must
  // be cleared too or the parser would refuse the record.
  record.flags = 0;
  record.client_id_len = 0;  // the pointer alone is not looked at
  record.analytical_engine_len = 0;
  std::memset(record.encryption_key, 0, 32);
  record.sync_hook = nullptr;  // the user data is then ignored
  auto plain = parse_open_options(&record);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->options.client_id);
  EXPECT_EQ(plain->sync_hook_user_data, nullptr);
}

// Tries each limit from both sides where it matters, and shows that the limits of a disabled
// feature are not enforced.
TEST(ApplicationConnectionOptions, RefusalsAndBounds) {
  struct Case {
    const char* name;
    std::function<void(QuillmereConnectionOptionsV1&)> edit;
    std::string_view message;  // empty: accepted
  };
  // One day is 86,400,000 milliseconds and is still accepted, while one more is refused. The
  // forced checkpoint limit may equal the soft one but not lie below it. In the reserved case the
  // prefetch mode is also wrong, which fixes the reserved check as the earlier one.
  const Case cases[] = {
      {"size", [](auto& o) { o.size = 65; }, "connection options has the wrong structure size"},
      {"reserved", [](auto& o) { o.reserved = 1, o.prefetch_mode = 9; },
       "connection options reserved field must be zero"},
      {"prefetch budget 0", [](auto& o) { o.prefetch_memory_budget_bytes = 0; },
       "prefetch memory budget must be positive"},
      {"prefetch disabled with budget 0",
       [](auto& o) { o.prefetch_mode = 2, o.prefetch_memory_budget_bytes = 0; }, ""},
      {"prefetch mode 3", [](auto& o) { o.prefetch_mode = 3; }, "prefetch policy mode is invalid"},
      {"soft 0", [](auto& o) { o.checkpoint_soft_bytes = 0; },
       "checkpoint limits must be positive and forced must not be below soft"},
      {"forced below soft",
       [](auto& o) { o.checkpoint_forced_bytes = o.checkpoint_soft_bytes - 1; },
       "checkpoint limits must be positive and forced must not be below soft"},
      {"soft equals forced", [](auto& o) { o.checkpoint_forced_bytes = o.checkpoint_soft_bytes; },
       ""},
      {"checkpoints disabled with zeros",
       [](auto& o) { o.checkpoint_mode = 2, o.checkpoint_soft_bytes = 0; }, ""},
      {"checkpoint mode 0", [](auto& o) { o.checkpoint_mode = 0; },
       "checkpoint policy mode is invalid"},
      {"timeout one day", [](auto& o) { o.timeout_ms = 86'400'000; }, ""},
      {"timeout past one day", [](auto& o) { o.timeout_ms = 86'400'001; },
       "connection timeout or result limit is outside the supported bounds"},
      {"no rows", [](auto& o) { o.maximum_rows = 0; },
       "connection timeout or result limit is outside the supported bounds"},
  };
  for (const Case& c : cases) {
    QuillmereConnectionOptionsV1 record;
    quillmere_connection_options_init_v1(&record);
    c.edit(record);
    // This variant takes the record itself, so the null case is tested separately through the
    // pointer variant below.
    auto parsed = parse_connection_options_value(record);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    } else {
      EXPECT_EQ(refusal_of(parsed).message, c.message) << c.name;
    }
  }
  // As with the open options, null stands for the SDK defaults.
  auto defaults = parse_connection_options(nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, application_sdk::ConnectionOptions{});
}

// Checks that the timers matter in automatic mode only, then stacks faults to show the order of
// the checks.
TEST(ApplicationSyncPolicy, ModesAndSize) {
  QuillmereSyncPolicyV1 record;
  quillmere_sync_policy_init_v1(&record);
  record.mode = 2;
  // Zero is out of range for a timer, so acceptance here shows that a manual policy skips the
  // timer checks.
  record.outbound_debounce_ms = record.active_pull_interval_ms = record.idle_pull_interval_ms = 0;
  record.retry_initial_ms = record.retry_max_ms = 0;
  auto manual = parse_sync_policy(record);
  ASSERT_TRUE(manual);
  EXPECT_EQ(*manual, application_sdk::SyncPolicy::manual());

  quillmere_sync_policy_init_v1(&record);
  // The idle interval may equal the active one. Both are then 200, the value confirmed below.
  record.idle_pull_interval_ms = record.active_pull_interval_ms;
  auto automatic = parse_sync_policy(record);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->mode, application_sdk::SyncMode::Automatic);
  EXPECT_EQ(automatic->idle_pull_interval_ms, 200u);

  // From here on the faults add up in one record. The zero timer is reported first, then the bad
  // mode hides it, then the wrong size hides both, so the order is size, mode, timers.
  record.outbound_debounce_ms = 0;
  EXPECT_EQ(refusal_of(parse_sync_policy(record)).message,
            "sync timers must be from 1 through 86400000 milliseconds");
  record.mode = 0;
  EXPECT_EQ(refusal_of(parse_sync_policy(record)).message, "sync policy mode is invalid");
  record.size = 47;
  EXPECT_EQ(refusal_of(parse_sync_policy(record)).message,
            "sync policy has the wrong structure size");
}

// The retention bounds are read only when their flag is set. Without it the parsed options have no
// retention at all, rather than default bounds.
TEST(ApplicationRemoteOptions, RetentionOnlyWithItsFlag) {
  auto defaults = parse_remote_options(nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->read_concurrency, 32u);
  EXPECT_EQ(defaults->write_concurrency, 16u);
  EXPECT_EQ(defaults->retention, (application_sdk::RetentionBounds{10, 20}));

  QuillmereRemoteOptionsV1 record;
  quillmere_remote_options_init_v1(&record);
  record.flags = 0;
  // Garbage in the size and reserved fields would be refused if the policy were read, so
  // acceptance proves it is skipped. Inactive retention is ignored here, unlike inactive fields in
  // the open options.
  std::memset(&record.retention, 0xAB, sizeof(record.retention));
  auto without = parse_remote_options(&record);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->retention);

  struct Case {
    const char* name;
    std::function<void(QuillmereRemoteOptionsV1&)> edit;
    std::string_view message;
  };
  // Init turns the retention flag on, so these edits reach the retention checks without setting
  // it. The collection threshold must be strictly greater than the number kept: with the default
  // of 10 kept, 20 is accepted and 10 is not.
  const Case cases[] = {
      {"size", [](auto& o) { o.size = 41; }, "remote options has the wrong structure size"},
      {"flags 2", [](auto& o) { o.flags = 2; }, "remote options contain unknown flags"},
      {"retention size", [](auto& o) { o.retention.size = 0; },
       "retention policy has the wrong structure size"},
      {"retention reserved", [](auto& o) { o.retention.reserved = 1; },
       "retention policy reserved field must be zero"},
      {"keep 10 collect 10", [](auto& o) { o.retention.collect_at = 10; },
       "retention keep_last must be positive and collect_at must be greater"},
      {"keep 0", [](auto& o) { o.retention.keep_last = 0; },
       "retention keep_last must be positive and collect_at must be greater"},
  };
  for (const Case& c : cases) {
    // The record was filled with garbage above and is changed by each case, so it is initialised
    // again every time.
    quillmere_remote_options_init_v1(&record);
    c.edit(record);
    EXPECT_EQ(refusal_of(parse_remote_options(&record)).message, c.message) << c.name;
  }
  quillmere_remote_options_init_v1(&record);
  record.read_concurrency = 0;  // the SDK checks the bounds when the remote opens
  EXPECT_TRUE(parse_remote_options(&record));
}

// Sets just the kind on an initialised value and leaves the rest zero. The caller fills in the one
// field that belongs to that kind.
QuillmereValueV1 value_of(std::uint32_t kind) {
  QuillmereValueV1 value;
  quillmere_value_init_v1(&value);
  value.kind = kind;
  return value;
}

// A value carries a field for every kind, and the fields its kind does not use must be zero. Each
// case starts from a null value, kind 1, and changes what is needed to trigger one refusal.
TEST(ApplicationValues, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(QuillmereValueV1&)> edit;
    std::string_view message;
  };
  // The kinds are 1 null, 2 boolean, 3 integer, 4 real, 5 text and 6 blob, so 0 and 7 lie just
  // outside. Negative zero equals 0.0 in an ordinary comparison yet is refused as nonzero, so the
  // parser has to look at more than numeric equality. The first two cases carry a second fault to
  // show that size comes before reserved, and reserved before kind.
  const Case cases[] = {
      {"size", [](auto& v) { v.size = 40, v.reserved = 1; },
       "SQL value has the wrong structure size"},
      {"reserved", [](auto& v) { v.reserved = 1, v.kind = 9; },
       "SQL value reserved field must be zero"},
      {"null with an integer", [](auto& v) { v.integer_value = 1; },
       "null SQL value has nonzero inactive fields"},
      {"null with a length", [](auto& v) { v.data_len = 1; },
       "null SQL value has nonzero inactive fields"},
      {"null with -0.0", [](auto& v) { v.real_value = -0.0; },
       "null SQL value has nonzero inactive fields"},
      {"boolean 2", [](auto& v) { v.kind = 2, v.boolean_value = 2; },
       "boolean SQL value is not canonical"},
      {"boolean with a real", [](auto& v) { v.kind = 2, v.real_value = 1.5; },
       "boolean SQL value is not canonical"},
      {"integer with a boolean", [](auto& v) { v.kind = 3, v.boolean_value = 1; },
       "integer SQL value has nonzero inactive fields"},
      {"real with data", [](auto& v) { v.kind = 4, v.data_len = 2; },
       "real SQL value has nonzero inactive fields"},
      {"text with an integer", [](auto& v) { v.kind = 5, v.integer_value = 3; },
       "text SQL value has nonzero inactive fields"},
      {"text null", [](auto& v) { v.kind = 5, v.data_len = 2; },
       "text SQL value data is null for a nonempty slice"},
      {"text not UTF-8", [](auto& v) { v.kind = 5, v.data = kNotUtf8, v.data_len = 2; },
       "text SQL value is not valid UTF-8"},
      {"blob with a boolean", [](auto& v) { v.kind = 6, v.boolean_value = 1; },
       "blob SQL value has nonzero inactive fields"},
      {"blob null", [](auto& v) { v.kind = 6, v.data_len = 2; },
       "blob SQL value data is null for a nonempty slice"},
      {"kind 0", [](auto& v) { v.kind = 0; }, "SQL value kind is invalid"},
      {"kind 7", [](auto& v) { v.kind = 7; }, "SQL value kind is invalid"},
  };
  for (const Case& c : cases) {
    QuillmereValueV1 value = value_of(1);
    c.edit(value);
    EXPECT_EQ(refusal_of(parse_value(value)).message, c.message) << c.name;
  }
}

// One accepted value for each kind, plus an empty text, compared with the SDK value it must
// become.
TEST(ApplicationValues, EveryKindAccepted) {
  QuillmereValueV1 null_with_pointer = value_of(1);
  null_with_pointer.data = kSomeBytes;  // a pointer without a length is not looked at
  QuillmereValueV1 boolean = value_of(2);
  boolean.boolean_value = 1;
  QuillmereValueV1 integer = value_of(3);
  // The most negative 64-bit integer, which would be damaged by a detour through a double's
  // rounding rules at its neighbours or by a sign change.
  integer.integer_value = std::numeric_limits<std::int64_t>::min();
  QuillmereValueV1 real = value_of(4);
  real.real_value = -2.5;
  QuillmereValueV1 text = value_of(5);
  text.data = kSomeBytes;
  text.data_len = 3;
  QuillmereValueV1 blob = value_of(6);
  // The same bytes that are refused as text are accepted as a blob, since a blob has no encoding.
  blob.data = kNotUtf8;
  blob.data_len = 2;
  // Its data pointer stays null with length 0, which is a valid empty text and not a null value.
  QuillmereValueV1 empty_text = value_of(5);
  const std::pair<QuillmereValueV1, SqlValue> cases[] = {
      {null_with_pointer, SqlValue::null()},
      {boolean, SqlValue::boolean(true)},
      {integer, SqlValue::integer(std::numeric_limits<std::int64_t>::min())},
      {real, SqlValue::real(-2.5)},
      {text, SqlValue::text("abc")},
      {blob, SqlValue::blob({0xff, 0xfe})},
      {empty_text, SqlValue::text("")},
  };
  for (const auto& [record, expected] : cases) {
    auto parsed = parse_value(record);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, expected) << record.kind;
  }
}

// Builds a named integer binding. The name is borrowed, so the characters behind the view must
// outlive the parse. Its length is passed explicitly, which lets a test use an empty name.
QuillmereBindingV1 named(std::string_view name, std::int64_t number) {
  QuillmereBindingV1 binding;
  quillmere_binding_init_v1(&binding);
  binding.name = reinterpret_cast<const std::uint8_t*>(name.data());
  binding.name_len = name.size();
  binding.value = value_of(3);
  binding.value.integer_value = number;
  return binding;
}

// Wraps the items in a bindings record and parses it. The vector is taken by value and lives until
// the parse has returned, so the pointer stored in the record is valid throughout. An empty vector
// gives count 0, and its pointer may then be null.
AbiResult<Bindings> parse_items(std::uint32_t kind, std::vector<QuillmereBindingV1> items) {
  QuillmereBindingsV1 bindings;
  quillmere_bindings_init_v1(&bindings);
  bindings.kind = kind;
  bindings.items = items.data();
  bindings.count = items.size();
  return parse_bindings(&bindings);
}

// Each item is checked in full before the next rule applies, and the cases with two faults fix
// which message wins. The names used for the faulty items serve both positional and named lists.
TEST(ApplicationBindings, RefusalsInCheckOrder) {
  // An initialised binding is already a valid positional item that holds null, so it serves as the
  // good item in front of a bad one.
  QuillmereBindingV1 positional;
  quillmere_binding_init_v1(&positional);
  QuillmereBindingV1 wrong_size = positional;
  wrong_size.size = 71;
  QuillmereBindingV1 with_name = named("a", 1);
  QuillmereBindingV1 reserved = named("a", 1);
  reserved.reserved = 1;
  QuillmereBindingV1 empty_name = named("", 1);
  // It has both a name and an invalid value. In a positional list the name is reported first, in a
  // named list the value is.
  QuillmereBindingV1 bad_value = named("b", 1);
  bad_value.value.kind = 0;
  // The length stays 1 after the pointer is cleared, which makes this a null slice rather than an
  // empty name.
  QuillmereBindingV1 null_name = named("x", 1);
  null_name.name = nullptr;
  const std::string hostile = std::string("q\"b\\c\n\x01") + "\x7f";

  struct Case {
    const char* name;
    std::uint32_t kind;
    std::vector<QuillmereBindingV1> items;
    std::string_view message;
  };
  // The kind is checked even when there are no items. In the case with two bindings named b the
  // second has an invalid value, and that is reported instead of the duplicate. The plain
  // duplicate case has y between the two x items, so comparing only neighbours in the order given
  // would miss it.
  const Case cases[] = {
      {"kind 3 with no items", 3, {}, "bindings kind is invalid"},
      {"positional size", 1, {positional, wrong_size}, "binding has the wrong structure size"},
      {"positional with a name",
       1,
       {with_name},
       "positional binding has a name or nonzero reserved field"},
      {"positional value",
       1,
       {bad_value},
       "positional binding has a name or nonzero reserved field"},
      {"named size", 2, {wrong_size}, "binding has the wrong structure size"},
      {"named reserved", 2, {reserved}, "named binding reserved field must be zero"},
      {"named null name", 2, {null_name}, "binding name data is null for a nonempty slice"},
      {"named empty name", 2, {empty_name}, "named binding name is empty"},
      {"named value before duplicate", 2, {named("b", 1), bad_value}, "SQL value kind is invalid"},
      {"duplicate",
       2,
       {named("x", 1), named("y", 2), named("x", 3)},
       "named binding \"x\" is duplicated"},
      {"duplicate escaped",
       2,
       {named(hostile, 1), named(hostile, 2)},
       "named binding \"q\\\"b\\\\c\\n\\u{1}\\u{7f}\" is duplicated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(parse_items(c.kind, c.items)).message, c.message) << c.name;
  }

  QuillmereBindingsV1 bindings;
  quillmere_bindings_init_v1(&bindings);
  // Init leaves the items pointer null, so a count of 1 alone creates the fault.
  bindings.count = 1;
  EXPECT_EQ(refusal_of(parse_bindings(&bindings)).message,
            "binding items are null for a nonempty collection");
  // The null items are still in place, so this also shows that the size is checked before them.
  bindings.size = 16;
  EXPECT_EQ(refusal_of(parse_bindings(&bindings)).message, "bindings has the wrong structure size");
  // The table compares messages only, so the remedy for a duplicate is checked here.
  auto duplicate = parse_items(2, {named("x", 1), named("x", 2)});
  EXPECT_EQ(refusal_of(duplicate).remedy, "Pass each binding name once and retry.");
}

// Shows what accepted bindings turn into: names are sorted, positions are kept, and an empty list
// is allowed.
TEST(ApplicationBindings, NamedOrderedByNamePositionalInOrder) {
  // Null means no bindings and becomes an empty positional list.
  auto none = parse_bindings(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Bindings::positional());

  // Given as b then a, and expected back as a then b with each number still attached to its own
  // name.
  auto ordered = parse_items(2, {named("b", 2), named("a", 1)});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, Bindings::named({{"a", SqlValue::integer(1)}, {"b", SqlValue::integer(2)}}));

  QuillmereBindingV1 first;
  quillmere_binding_init_v1(&first);
  first.name = kSomeBytes;  // a positional item's name pointer alone is not looked at
  // The copy keeps the name pointer with length 0, so both items test that such a pointer is
  // accepted.
  QuillmereBindingV1 second = first;
  second.value = value_of(3);
  second.value.integer_value = 7;
  auto positional = parse_items(1, {first, second});
  ASSERT_TRUE(positional);
  // The first item was never given a value and so arrives as null, ahead of the integer 7.
  EXPECT_EQ(*positional, Bindings::positional({SqlValue::null(), SqlValue::integer(7)}));

  auto empty = parse_items(2, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Bindings::named({}));
}

// The first argument names the text in the error messages, so a caller can tell whether the SQL or
// the database path was refused.
TEST(ApplicationTextArguments, EmptyNullAndUtf8) {
  // Null with length 0 is an empty text. Null with length 1, tried next, is refused before
  // anything is read.
  auto empty = slice_text("SQL", nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto null = slice_text("database path", nullptr, 1);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message, "database path data is null for a nonempty slice");
  EXPECT_EQ(null.error().remedy, "Pass readable bytes and retry.");
  auto bad = slice_text("SQL", kNotUtf8, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "SQL is not valid UTF-8");
  // Only two of the three bytes are passed. The result is a view of the caller's memory, valid for
  // as long as those bytes are, whereas the open options keep copies of their texts.
  auto good = slice_text("SQL", kSomeBytes, 2);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->data(), reinterpret_cast<const char*>(kSomeBytes)) << "borrowed, not copied";
}

}  // namespace
}  // namespace quillmere::application_abi::application_records_test
