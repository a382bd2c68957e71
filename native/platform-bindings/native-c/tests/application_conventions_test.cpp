// The conventions every application export shares: the error record and its release, buffer
// release, handles and registries, the owner checks, the panic boundary and the refusal of
// re-entry, and the two revision text exports.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"
#include "application_errors.hpp"
#include "lib.hpp"
#include "library_buffers.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi::application_conventions_test {
namespace {

using test::ErrorRecord;
using test::Failure;
using test::text_of;

// Both failing_call's record and the wrong-length rows of RefusalsLeaveZeroBytes expect this text,
// so 0, 2, 63 and 65 characters must all be refused alike.
constexpr std::string_view kParseLength = "revision must contain exactly 64 hexadecimal characters";

// A failing call: a revision parse of too short a text.
std::uint32_t failing_call(QuillmereErrorV1* error) {
  // The bytes stay unset because callers look only at the status and the record. Both characters
  // of "ab" are valid digits, so the length of 2 is the only thing wrong with the call.
  std::uint8_t revision[32];
  return quillmere_revision_parse_v1(reinterpret_cast<const std::uint8_t*>("ab"), 2, revision,
                                     error);
}

// A handle counter moved for one test and put back afterwards, so that other tests keep drawing
// fresh handles.
class CounterAt {
 public:
  // The old value is read in the member initialiser, which runs before the body moves the counter.
  explicit CounterAt(std::uint64_t value) : saved_(testing::next_handle()) {
    testing::set_next_handle(value);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~CounterAt() { testing::set_next_handle(saved_); }

 private:
  std::uint64_t saved_;
};

TEST(ApplicationErrorRecord, FailureFillsEveryFieldAndReleaseEmptiesIt) {
  QuillmereErrorV1 error;
  // A parse that trusted the caller's size or version would refuse this record, and a field it
  // forgot to write would still show 0xA5 below.
  std::memset(&error, 0xA5, sizeof(error));  // garbage in the size word too
  ASSERT_EQ(failing_call(&error), 1u);
  EXPECT_EQ(error.size, 96u);
  EXPECT_EQ(error.version, 1u);
  EXPECT_EQ(error.category, 1u);
  EXPECT_EQ(error.reserved, 0u);
  EXPECT_EQ(error.reserved2, 0u);
  // Each of the three texts has a buffer of its own, so each token must be nonzero.
  EXPECT_NE(error.code.token, 0u);
  EXPECT_NE(error.message.token, 0u);
  EXPECT_NE(error.remedy.token, 0u);
  EXPECT_EQ(text_of(error.code), "invalid_argument");
  EXPECT_EQ(text_of(error.message), kParseLength);
  EXPECT_EQ(text_of(error.remedy), "Pass a complete revision and retry.");

  // The release clears the record, so the token has to be saved first for the check that the
  // buffer is gone.
  const std::uint64_t message_token = error.message.token;
  EXPECT_EQ(quillmere_error_release_v1(&error), 0u);
  QuillmereErrorV1 empty;
  quillmere_error_init_v1(&empty);
  // The comparison covers the whole record, so a released record must match a freshly initialised
  // one byte for byte, not just in its tokens.
  EXPECT_EQ(std::memcmp(&error, &empty, sizeof(error)), 0);
  EXPECT_EQ(quillmere_error_release_v1(&error), 0u) << "an empty record releases again";
  EXPECT_FALSE(release_buffer(message_token)) << "the texts were freed";
}

// A successful call writes the record too, so a caller may pass uninitialised memory and still
// read a clean state afterwards.
TEST(ApplicationErrorRecord, SuccessResetsARecordWithGarbage) {
  QuillmereErrorV1 error;
  std::memset(&error, 0xFF, sizeof(error));
  std::uint8_t revision[32] = {};
  QuillmereBufferV1 text{};
  ASSERT_EQ(quillmere_revision_format_v1(revision, &text, &error), 0u);
  QuillmereErrorV1 empty;
  quillmere_error_init_v1(&empty);
  EXPECT_EQ(std::memcmp(&error, &empty, sizeof(error)), 0);
  // Success hands the text buffer to the caller, who must release it separately from the error
  // record.
  EXPECT_EQ(quillmere_buffer_release_v1(&text), 0u);
}

// Without a record the status is the whole answer: 1 for the failure, 0 for the success.
// Initialising or releasing a null record does nothing, and the release counts as a success.
TEST(ApplicationErrorRecord, NullRecordStillAnswers) {
  EXPECT_EQ(failing_call(nullptr), 1u);
  std::uint8_t revision[32] = {};
  QuillmereBufferV1 text{};
  EXPECT_EQ(quillmere_revision_format_v1(revision, &text, nullptr), 0u);
  EXPECT_EQ(quillmere_buffer_release_v1(&text), 0u);
  quillmere_error_init_v1(nullptr);
  EXPECT_EQ(quillmere_error_release_v1(nullptr), 0u);
  EXPECT_EQ(quillmere_error_size_v1(), 96u);
}

TEST(ApplicationErrorRecord, ReleaseRefusesAForeignRecordUntouched) {
  // The first pair is wrong in size alone, the second in version alone, the third in both, so each
  // word has to be checked by itself.
  for (auto [size, version] : {std::pair{95u, 1u}, std::pair{96u, 2u}, std::pair{0u, 0u}}) {
    QuillmereErrorV1 error;
    // The fill leaves tokens and pointers that belong to no buffer. A release that went on to
    // them, or cleared the record, would change bytes that the comparison with the earlier copy
    // catches.
    std::memset(&error, 0x5A, sizeof(error));
    error.size = size;
    error.version = version;
    QuillmereErrorV1 before = error;
    EXPECT_EQ(quillmere_error_release_v1(&error), 1u) << size << " " << version;
    EXPECT_EQ(std::memcmp(&error, &before, sizeof(error)), 0);
  }
}

TEST(ApplicationErrorRecord, ReleaseAttemptsAllThreeAndReportsAnyFault) {
  QuillmereErrorV1 error;
  ASSERT_EQ(failing_call(&error), 1u);
  // The remedy is a different text from the one made faulty below, so its token shows whether the
  // release went on past the fault.
  const std::uint64_t remedy_token = error.remedy.token;
  error.code = QuillmereBufferV1{0, nullptr, 3};  // a zero token with a length is a fault
  EXPECT_EQ(quillmere_error_release_v1(&error), 1u);
  EXPECT_FALSE(release_buffer(remedy_token)) << "the remedy was released despite the fault";
  // The status reports the fault, yet the record still ends up empty, so releasing it again would
  // find nothing left to do.
  QuillmereErrorV1 empty;
  quillmere_error_init_v1(&empty);
  EXPECT_EQ(std::memcmp(&error, &empty, sizeof(error)), 0);
}

TEST(ApplicationBufferRelease, EveryShapeOfTriple) {
  EXPECT_EQ(quillmere_buffer_release_v1(nullptr), 0u);
  // This gives the cases a pointer that is not null but belongs to no buffer of the library.
  static const std::uint8_t byte = 7;
  struct Case {
    const char* name;
    QuillmereBufferV1 buffer;
    std::uint32_t expected;
  };
  // Only the fully zeroed triple counts as empty. A zero token with either a length or a pointer
  // is inconsistent and is refused, as is a token that was not handed out.
  const Case cases[] = {
      {"zeroed", {0, nullptr, 0}, 0},
      {"token 0 with a length", {0, nullptr, 5}, 1},
      {"token 0 with data", {0, &byte, 0}, 1},
      {"unknown token", {std::numeric_limits<std::uint64_t>::max() - 7, &byte, 1}, 1},
  };
  // Each case is taken by value because the release writes to the triple it is given. Even a
  // refused triple comes back zeroed.
  for (Case c : cases) {
    EXPECT_EQ(quillmere_buffer_release_v1(&c.buffer), c.expected) << c.name;
    EXPECT_EQ(c.buffer.token, 0u) << c.name;
    EXPECT_EQ(c.buffer.data, nullptr) << c.name;
    EXPECT_EQ(c.buffer.len, 0u) << c.name;
  }

  std::uint8_t revision[32] = {};
  QuillmereBufferV1 text{};
  ASSERT_EQ(quillmere_revision_format_v1(revision, &text, nullptr), 0u);
  // The first release zeroes text, and releasing text again would succeed as an empty triple. Only
  // a copy still carries the spent token and can show that it is refused.
  QuillmereBufferV1 copy = text;
  EXPECT_EQ(quillmere_buffer_release_v1(&text), 0u);
  EXPECT_EQ(quillmere_buffer_release_v1(&copy), 1u) << "a second release of the same token";
}

TEST(ApplicationVersions, AnswerOne) {
  EXPECT_EQ(quillmere_application_abi_version_v1(), 1u);
  EXPECT_EQ(quillmere_c_sdk_version_v1(), 1u);
}

TEST(ApplicationHandles, KindsDrawConsecutiveHandlesFromOneCounter) {
  // The expected values are relative to the counter's present position, since earlier tests have
  // already drawn handles. Nothing else may draw one between this line and the last insert.
  const std::uint64_t start = testing::next_handle();
  auto rows = insert_rows(nullptr);
  auto list = insert_string_list({"a"});
  // The same entry is registered as a database and given to the transaction as its owner, so the
  // last check can compare the two pointers for identity.
  auto database_entry = std::make_shared<Guarded<DatabaseEntry>>();
  auto database = databases().insert(database_entry);
  auto transaction = insert_transaction(database_entry);
  ASSERT_TRUE(rows && list && database && transaction);
  EXPECT_EQ(*rows, start);
  EXPECT_EQ(*list, start + 1);
  EXPECT_EQ(*database, start + 2);
  EXPECT_EQ(*transaction, start + 3);
  EXPECT_TRUE(remove_string_list(*list));

  // Reading an entry takes two steps that can each fail: the lookup finds the shared entry, then
  // the lock gives access to its fields.
  auto entry = lookup_transaction(*transaction);
  ASSERT_TRUE(entry);
  auto locked = (*entry)->lock(kTransactionLock);
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->state, 0u);
  EXPECT_FALSE((*locked)->released);
  // The owner is a variant, and std::get throws if it holds another alternative, so the kind is
  // asserted first.
  ASSERT_TRUE(std::holds_alternative<SharedDatabase>((*locked)->owner));
  EXPECT_EQ(std::get<SharedDatabase>((*locked)->owner), database_entry);
}

// Since all kinds draw from one counter, a live database handle is not also a connection, remote
// or rows handle. Looking it up as one of those must fail like a released handle.
TEST(ApplicationHandles, LookupsOfTheWrongKindOrOfZero) {
  auto database = databases().insert(std::make_shared<Guarded<DatabaseEntry>>());
  ASSERT_TRUE(database);
  EXPECT_TRUE(lookup_database(*database));

  struct Case {
    const char* name;
    AbiResult<void> result;
    std::string_view message;
    std::string_view remedy;
  };
  // Lookups return different value types. This drops the value and keeps only the error, so that
  // they all fit into one table.
  auto status = [](auto result) -> AbiResult<void> {
    if (result) return {};
    return failed(result.error());
  };
  // Zero has a message of its own for databases, transactions and rows, but not for string lists:
  // there it is the handle of an empty list, and looking it up fails like a stale handle. Rows and
  // string lists also have remedies of their own.
  const Case cases[] = {
      {"database as connection", status(lookup_connection(*database)),
       "connection handle is invalid or released", "Pass a live handle and retry."},
      {"database as remote", status(lookup_remote(*database)),
       "remote handle is invalid or released", "Pass a live handle and retry."},
      {"zero database", status(lookup_database(0)), "database handle must be nonzero",
       "Pass a live handle and retry."},
      {"zero transaction", status(lookup_transaction(0)), "transaction handle must be nonzero",
       "Pass a live handle and retry."},
      {"zero rows", status(lookup_rows(0)), "rows handle must be nonzero",
       "Pass a live rows handle and retry."},
      {"database as rows", status(lookup_rows(*database)), "rows handle is invalid or released",
       "Pass a live rows handle and retry."},
      {"zero string list", status(lookup_string_list(0)),
       "string-list handle is invalid or released",
       "Use the list only until its owning result is released."},
  };
  for (const Case& c : cases) {
    // The error is read only once the result is known to have failed, hence ASSERT here and EXPECT
    // for the fields.
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
    EXPECT_EQ(c.result.error().code, "invalid_argument") << c.name;
    EXPECT_EQ(c.result.error().remedy, c.remedy) << c.name;
    EXPECT_EQ(c.result.error().category, ErrorCategory::ChangeRequired) << c.name;
  }
}

TEST(ApplicationHandles, ExhaustedSpaceIsAnInternalFailureAndRegistersNothing) {
  const std::uint64_t before = testing::next_handle();
  {
    // At the maximum value the counter refuses to draw. Moving on would wrap it round to 0, the
    // value that lookups refuse and that stands for an empty list.
    CounterAt exhausted(std::numeric_limits<std::uint64_t>::max());
    auto rows = insert_rows(nullptr);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "rows handle space is exhausted");
    EXPECT_EQ(rows.error().code, "internal_failure");
    EXPECT_EQ(rows.error().category, ErrorCategory::Internal);
    auto list = insert_string_list({"x"});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "string list handle space is exhausted");
    EXPECT_TRUE(insert_string_list({})) << "an empty list draws no handle";
    // The refused draws left the counter where it was, so the space stays exhausted instead of
    // starting over.
    EXPECT_EQ(testing::next_handle(), std::numeric_limits<std::uint64_t>::max());
  }
  // The scope has put the earlier value back. A higher value would pass too, a lower one could
  // hand out handles already in use.
  EXPECT_GE(testing::next_handle(), before);
}

TEST(ApplicationHandles, TheLastHandleIsDrawnOnceAndThenTheSpaceIsExhausted) {
  // The highest handle ever drawn is the maximum less one, 18446744073709551614. Drawing it moves
  // the counter to 18446744073709551615, where the next draw is refused.
  CounterAt last(std::numeric_limits<std::uint64_t>::max() - 1);
  auto handle = draw_handle("remote");
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, std::numeric_limits<std::uint64_t>::max() - 1);
  auto next = draw_handle("remote");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "remote handle space is exhausted");
}

TEST(ApplicationStringLists, RegisterReadAndRemoveOnce) {
  auto empty = insert_string_list({});
  ASSERT_TRUE(empty);
  // An empty list is not registered at all: it gets handle 0, and removing 0 succeeds without
  // looking for an entry.
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(remove_string_list(0));

  // A list whose elements include an empty string is still not an empty list, so it draws a real
  // handle.
  auto handle = insert_string_list({"first", ""});
  ASSERT_TRUE(handle);
  // The lookup returns a pointer inside a result, hence the double dereference below. That pointer
  // shares ownership, which keeps the list readable after it is removed from the registry.
  auto list = lookup_string_list(*handle);
  ASSERT_TRUE(list);
  EXPECT_EQ(**list, (StringList{"first", ""}));
  EXPECT_TRUE(remove_string_list(*handle));
  EXPECT_FALSE(remove_string_list(*handle));
  EXPECT_FALSE(lookup_string_list(*handle));
  EXPECT_EQ((**list)[0], "first") << "a holder keeps the list after its removal";
}

TEST(ApplicationLocks, AnEntryLockWhoseHolderThrewIsPoisoned) {
  auto entry = std::make_shared<Guarded<DatabaseEntry>>();
  try {
    auto lock = entry->lock(kDatabaseLock);
    ASSERT_TRUE(lock);
    (*lock)->connections = 7;
    // The lock is still in scope here, so unwinding destroys it while the exception is in flight,
    // and that is what marks the entry as poisoned.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // The mutex itself was released during unwinding, so this second attempt returns at once with a
  // failure instead of blocking.
  auto again = entry->lock(kDatabaseLock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "database lock is poisoned");
  EXPECT_EQ(again.error().code, "internal_failure");
  EXPECT_EQ(again.error().remedy, "Preserve the error details and report this failure.");
  EXPECT_EQ(again.error().category, ErrorCategory::Internal);
}

TEST(ApplicationOwnerChecks, ReleasedThenClosedThenTransaction) {
  struct Case {
    const char* name;
    AbiStatus result;
    std::string_view message, code, remedy;
  };
  // The kind passed in chooses the message, and for closed owners also the code and remedy:
  // "snapshot" gives "snapshot_closed". ensure_owner_open takes closed first and released second,
  // and with both true it reports the release, so that check comes first. The 9 is an arbitrary
  // transaction handle; any value present counts as an active transaction.
  const Case cases[] = {
      {"released", ensure_not_released(true, "connection"), "connection is released",
       "invalid_argument", "Pass a live handle and retry."},
      {"database closed", ensure_not_closed(true, "database"), "database is closed",
       "database_closed", "Open the database again before using it."},
      {"connection closed", ensure_not_closed(true, "connection"), "connection is closed",
       "connection_closed", "Open another connection and retry."},
      {"snapshot closed", ensure_not_closed(true, "snapshot"), "snapshot is closed",
       "snapshot_closed", "Open the revision again before querying it."},
      {"remote closed", ensure_owner_open(true, false), "remote is closed", "remote_closed",
       "Open a new remote with quillmere_remote_from_directory_v1 or "
       "quillmere_remote_from_storage_v1 and retry."},
      {"remote released and closed", ensure_owner_open(true, true), "remote is released",
       "invalid_argument", "Pass a live handle and retry."},
      {"transaction", ensure_no_transaction(std::uint64_t{9}, "database"),
       "database has an active transaction", "invalid_state",
       "Finish or release the transaction before this operation."},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
    EXPECT_EQ(c.result.error().code, c.code) << c.name;
    EXPECT_EQ(c.result.error().remedy, c.remedy) << c.name;
  }
  // The same checks must let a live owner through, with std::nullopt standing for no active
  // transaction.
  EXPECT_TRUE(ensure_not_released(false, "database"));
  EXPECT_TRUE(ensure_not_closed(false, "database"));
  EXPECT_TRUE(ensure_no_transaction(std::nullopt, "connection"));
  EXPECT_TRUE(ensure_owner_open(false, false));
}

TEST(ApplicationPanicBoundary, AnExceptionInABodyBecomesTheInternalFailure) {
  ErrorRecord error;
  testing::throw_in_export_bodies(true);
  std::uint8_t revision[32] = {};
  QuillmereBufferV1 text{};
  const std::uint32_t result = quillmere_revision_format_v1(revision, &text, error.get());
  // The switch affects later exports as well, so it goes off straight after the call, before the
  // record is read and before any check.
  testing::throw_in_export_bodies(false);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(text.token, 0u);
  const Failure failure = error.take();
  EXPECT_EQ(failure.category, 4u);
  EXPECT_EQ(failure.code, "internal_failure");
  EXPECT_EQ(failure.message, "panic crossed the quillmere Application ABI boundary");
  EXPECT_EQ(failure.remedy, "Preserve the error details and report this failure.");

  // This runs the boundary directly, with another exception type and no record to fill; the status
  // alone must report the failure. The lambda names its return type because a body that only
  // throws would be deduced as void.
  EXPECT_EQ(run_export(nullptr, []() -> AbiStatus { throw std::bad_alloc(); }), 1u);
}

TEST(ApplicationReentry, StorageCallbackAndSyncHookAreRefused) {
  EXPECT_EQ(quillmere_internal_storage_callback_active_v1(), 0u);
  EXPECT_TRUE(refuse_reentry());
  EXPECT_TRUE(refuse_close_reentry());
  {
    // The scope marks this thread of calls as being inside a storage callback until the block
    // ends. Closing gets its own message and remedy here, unlike other entries.
    CallbackDepthScope callback;
    EXPECT_EQ(quillmere_internal_storage_callback_active_v1(), 1u);
    auto refused = refuse_reentry();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursive Application ABI entry is refused");
    EXPECT_EQ(refused.error().code, "invalid_state");
    EXPECT_EQ(refused.error().remedy,
              "Call quillmere after the storage callback or sync hook returns.");
    auto close = refuse_close_reentry();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().message, "recursive close from a storage callback is refused");
    EXPECT_EQ(close.error().remedy, "Close the owner after the storage callback returns.");
  }
  {
    // A sync hook refuses entry just as a callback does, but the callback query still answers 0,
    // and a close gets the general message rather than the one about storage callbacks.
    SyncHookScope hook;
    EXPECT_EQ(quillmere_internal_storage_callback_active_v1(), 0u);
    auto refused = refuse_reentry();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursive Application ABI entry is refused");
    auto close = refuse_close_reentry();
    ASSERT_FALSE(close);
    EXPECT_EQ(close.error().message, "recursive Application ABI entry is refused");
  }
  EXPECT_TRUE(refuse_reentry()) << "the marks end with their scopes";
}

// ---- Revision texts -------------------------------------------------------------------------

std::string format_text(const std::uint8_t* revision) {
  QuillmereBufferV1 text{};
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(quillmere_revision_format_v1(revision, &text, error.get()), error));
  // The text is copied into a string before the release, because the release frees the buffer and
  // zeroes the triple, its length included.
  std::string result = text_of(text);
  EXPECT_EQ(text.len, 64u);
  EXPECT_EQ(quillmere_buffer_release_v1(&text), 0u);
  return result;
}

TEST(ApplicationRevisionText, FormatsLowerCaseAndParsesEitherCaseBack) {
  std::array<std::uint8_t, 32> revision{};
  // Byte i has the value i, so each pair of digits can be read off: byte 10 gives "0a" and byte 31
  // gives "1f".
  for (std::size_t i = 0; i < revision.size(); ++i) revision[i] = static_cast<std::uint8_t>(i);
  const std::string text = format_text(revision.data());
  EXPECT_EQ(text, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  std::array<std::uint8_t, 32> high{};
  // The values fall from 255 (ff) through 248 (f8) to 255 - 7 * 31 = 38 (26), so none wraps, and
  // letters also appear as the first digit of a pair, which the first revision never has.
  for (std::size_t i = 0; i < high.size(); ++i) high[i] = static_cast<std::uint8_t>(0xff - 7 * i);
  for (const auto& bytes : {revision, high}) {
    std::string formatted = format_text(bytes.data());
    std::string upper = formatted;
    // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
    // the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& given : {formatted, upper}) {
      std::array<std::uint8_t, 32> parsed{};
      ErrorRecord error;
      ASSERT_TRUE(test::succeeded(
          quillmere_revision_parse_v1(reinterpret_cast<const std::uint8_t*>(given.data()),
                                      given.size(), parsed.data(), error.get()),
          error));
      EXPECT_EQ(parsed, bytes) << given;
    }
  }
}

TEST(ApplicationRevisionText, RefusalsLeaveZeroBytes) {
  // The table below stores raw pointers into these strings, so they must stay alive and unchanged
  // until the loop ends.
  const std::string good(64, 'a');
  std::string last_g = good;
  last_g.back() = 'g';
  const std::string short_text(63, 'a');
  const std::string long_text(65, 'a');
  struct Case {
    const char* name;
    const char* text;
    std::uint64_t length;
    std::string_view message;
  };
  // A length of 0 is reported as a wrong length whether or not the pointer is null; null is its
  // own failure only with a nonzero length. In the last row 63 good digits come before the bad
  // one, so bytes already decoded must not be left in the output.
  const Case cases[] = {
      {"63 characters", short_text.data(), 63, kParseLength},
      {"65 characters", long_text.data(), 65, kParseLength},
      {"empty", good.data(), 0, kParseLength},
      {"null and empty", nullptr, 0, kParseLength},
      {"null with a length", nullptr, 64, "revision data is null for a nonempty slice"},
      {"last is g", last_g.data(), 64, "revision contains a non-hexadecimal character"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> output;
    // The fill is nonzero so that a refusal which leaves the output unwritten cannot pass for one
    // that zeroes it.
    output.fill(0xEE);
    ErrorRecord error;
    EXPECT_EQ(quillmere_revision_parse_v1(reinterpret_cast<const std::uint8_t*>(c.text), c.length,
                                          output.data(), error.get()),
              1u)
        << c.name;
    EXPECT_EQ(output, (std::array<std::uint8_t, 32>{})) << c.name;
    const Failure failure = error.take();
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.code, "invalid_argument") << c.name;
    EXPECT_EQ(failure.category, 1u) << c.name;
  }

  ErrorRecord error;
  // The text is valid here, which leaves the null output as the only reason to refuse.
  EXPECT_EQ(quillmere_revision_parse_v1(reinterpret_cast<const std::uint8_t*>(good.data()), 64,
                                        nullptr, error.get()),
            1u);
  EXPECT_EQ(error.take().message, "revision output is null");

  std::uint8_t revision[32] = {};
  QuillmereBufferV1 text{7, nullptr, 9};
  // A null revision and a null text output share one message, so each is passed alone, with the
  // other argument valid, to show that both are checked.
  EXPECT_EQ(quillmere_revision_format_v1(nullptr, &text, error.get()), 1u);
  EXPECT_EQ(error.take().message, "revision or text output is null");
  EXPECT_EQ(quillmere_revision_format_v1(revision, nullptr, error.get()), 1u);
  const Failure failure = error.take();
  EXPECT_EQ(failure.message, "revision or text output is null");
  EXPECT_EQ(failure.remedy, "Pass a readable revision and writable output, then retry.");
}

}  // namespace
}  // namespace quillmere::application_abi::application_conventions_test
