// Every (pointer, length) the application interface takes, in the shapes a careless or hostile
// host passes: a null pointer with a length, lengths no memory can have, a range that wraps past
// the last address, and a length over what the argument can ever be. Each is refused as
// invalid_argument with its remedy before a byte is read or a pointer formed from it (the suite
// runs under the address and undefined-behaviour sanitizers), and before any handle is looked up.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"
#include "unreadable_ranges.hpp"

namespace quillmere::application_abi::application_slices_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;
using quillmere::testing::kReadableBytes;
using quillmere::testing::kTerabyte;
using quillmere::testing::kUnreadableRanges;

using Pass = std::function<std::uint32_t(const std::uint8_t*, std::uint64_t, QuillmereErrorV1*)>;

// One export family: the export, what names the argument in refusals, the longest it may be (none
// for no limit of its own), and a call that passes the range as that argument.
struct Family {
  const char* name;
  // Every expected message starts with this text, so it has to match the library's wording
  // exactly: "SQL" with the limit 2147483647 gives "SQL is longer than 2147483647 bytes".
  const char* what;
  // Families without a value are skipped by the over-limit test. Client IDs and revisions have
  // refusals with wording of their own, which a separate test checks.
  std::optional<std::uint64_t> limit;
  Pass pass;
};

constexpr std::string_view kSql = "SELECT ?";
constexpr std::string_view kPath = "never-opened";
// This is 2^31 - 1, the largest 32-bit signed integer. The tests print it into the expected
// message, so it must equal the limit the library reports.
constexpr std::uint64_t kSqlite = 2'147'483'647;
// The most parameters SQLite lets one statement have.
constexpr std::uint64_t kSqliteParameters = 32'766;
// PATH_MAX counts the terminating null byte, which a pointer and length do not carry, so the
// longest path is one byte less.
constexpr std::uint64_t kLongestPath = PATH_MAX - 1;
const std::uint8_t kRevision[32] = {};

// The database handle is 0 on purpose. If the library looked at the handle before the arguments,
// the refusal would be about the handle and the expected message would not match.
std::uint32_t query(const std::uint8_t* sql, std::uint64_t sql_len,
                    const QuillmereBindingsV1* bindings, std::uint32_t engine,
                    QuillmereErrorV1* error) {
  std::uint64_t rows = 0;
  return quillmere_database_query_with_engine_v1(0, sql, sql_len, bindings, engine, &rows, error);
}

// A query of one binding, positional or named, made by `fill` from the range.
Pass bound(std::uint32_t kind, std::function<void(QuillmereBindingV1&, const std::uint8_t*,
                                                  std::uint64_t)> fill) {
  // Both captures are copies, because the returned Pass is stored in a Family and runs long after
  // bound() has returned.
  return [kind, fill](const std::uint8_t* data, std::uint64_t length, QuillmereErrorV1* error) {
    QuillmereBindingV1 item;
    // Initialised before `fill` runs, so `fill` sets just the fields its case is about. The
    // binding-name case, for example, leaves the value as the initialiser left it.
    quillmere_binding_init_v1(&item);
    fill(item, data, length);
    QuillmereBindingsV1 bindings;
    quillmere_bindings_init_v1(&bindings);
    bindings.kind = kind;
    // `item` and `bindings` are locals of this call. The pointers stay good because the query is
    // made before the lambda returns.
    bindings.items = &item;
    bindings.count = 1;
    // The SQL itself is valid and has one parameter to match the one binding, which leaves the
    // range in the binding as the only bad slice.
    return query(bytes(kSql), kSql.size(), &bindings, QUILLMERE_QUERY_SQLITE_V1, error);
  };
}

// An open whose options carry the range in one text field, under the flag that activates it.
Pass open_with(std::uint32_t flag, const std::uint8_t* QuillmereOpenOptionsV1::* data,
               std::uint64_t QuillmereOpenOptionsV1::* length) {
  // Copies the flag and the two member pointers. They are parameters of open_with, so capturing
  // them by reference would leave the stored Pass with dangling references.
  return [=](const std::uint8_t* given, std::uint64_t given_len, QuillmereErrorV1* error) {
    QuillmereOpenOptionsV1 options = test::manual_open_options();
    // This replaces any flags that manual_open_options set, so the field under test is the only
    // one activated by a flag.
    options.flags = flag;
    // `data` and `length` are pointers to members: they name which text field of the options to
    // fill, so one helper serves both the client ID and the analytical engine.
    options.*data = given;
    options.*length = given_len;
    std::uint64_t database = 0;
    return quillmere_open_v1(bytes(kPath), kPath.size(), 0, &options, &database, error);
  };
}

// Both range tests loop over this table, so an export added here gets each unreadable shape and,
// if it has a limit, each over-long length too. No entry needs an open database or remote.
std::vector<Family> families() {
  return {
      {"database execute", "SQL", kSqlite,
       [](auto data, auto length, auto error) {
         QuillmereExecuteResultV1 result;
         return quillmere_database_execute_v1(0, data, length, nullptr, &result, sizeof result,
                                              error);
       }},
      {"database query", "SQL", kSqlite,
       [](auto data, auto length, auto error) {
         return query(data, length, nullptr, QUILLMERE_QUERY_SQLITE_V1, error);
       }},
      {"DuckDB query", "SQL", std::nullopt,
       [](auto data, auto length, auto error) {
         // Same export as the SQLite query, but this engine has no length limit to test, hence the
         // nullopt. Only the unreadable shapes apply to it.
         return query(data, length, nullptr, QUILLMERE_QUERY_DUCKDB_V1, error);
       }},
      {"statement kind", "SQL", kSqlite,
       [](auto data, auto length, auto error) {
         std::uint32_t kind = 0;
         return quillmere_database_statement_kind_v1(0, data, length, &kind, error);
       }},
      {"transaction execute", "SQL", kSqlite,
       [](auto data, auto length, auto error) {
         QuillmereExecuteResultV1 result;
         return quillmere_transaction_execute_v1(0, data, length, nullptr, &result, sizeof result,
                                                 error);
       }},
      {"query binding", "text SQL value", kSqlite,
       bound(QUILLMERE_BINDINGS_POSITIONAL_V1,
             [](QuillmereBindingV1& item, auto data, auto length) {
               // The kind has to be set along with the pointer and length: it decides that they
               // are read as text and that the refusal says "text SQL value" and not "blob SQL
               // value".
               item.value.kind = QUILLMERE_VALUE_TEXT_V1;
               item.value.data = data;
               item.value.data_len = length;
             })},
      {"query binding", "blob SQL value", kSqlite,
       bound(QUILLMERE_BINDINGS_POSITIONAL_V1,
             [](QuillmereBindingV1& item, auto data, auto length) {
               item.value.kind = QUILLMERE_VALUE_BLOB_V1;
               item.value.data = data;
               item.value.data_len = length;
             })},
      {"query binding", "binding name", kSqlite,
       bound(QUILLMERE_BINDINGS_NAMED_V1,
             [](QuillmereBindingV1& item, auto data, auto length) {
               // Goes with the named bindings kind chosen above. The range is the item's name
               // here, and its value is not touched.
               item.name = data;
               item.name_len = length;
             })},
      {"open", "database path", kLongestPath,
       [](auto data, auto length, auto error) {
         std::uint64_t database = 0;
         return quillmere_open_v1(data, length, 0, nullptr, &database, error);
       }},
      {"remote from directory", "remote directory path", kLongestPath,
       [](auto data, auto length, auto error) {
         std::uint64_t remote = 0;
         return quillmere_remote_from_directory_v1(data, length, nullptr, &remote, error);
       }},
      {"open revision", "snapshot path", kLongestPath,
       [](auto data, auto length, auto error) {
         std::uint64_t snapshot = 0;
         // The revision pointer is valid and the remote handle is 0, so the path is the argument
         // left to be refused.
         return quillmere_open_revision_v1(data, length, kRevision, 0, nullptr, &snapshot, error);
       }},
      {"open options", "client ID", std::nullopt,
       open_with(QUILLMERE_OPEN_CLIENT_ID_V1, &QuillmereOpenOptionsV1::client_id,
                 &QuillmereOpenOptionsV1::client_id_len)},
      {"open options", "analytical engine", kLongestPath,
       open_with(QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1, &QuillmereOpenOptionsV1::analytical_engine,
                 &QuillmereOpenOptionsV1::analytical_engine_len)},
      {"revision parse", "revision", std::nullopt,
       [](auto data, auto length, auto error) {
         std::uint8_t revision[32];
         return quillmere_revision_parse_v1(data, length, revision, error);
       }},
  };
}

// Fixes the two parts these refusals share, category 1 and code "invalid_argument", so a test
// spells out just the message and the remedy.
Failure refusal(std::string message, std::string remedy) {
  return Failure{1, "invalid_argument", std::move(message), std::move(remedy)};
}

// Compares field by field with EXPECT, so one run reports each part that differs and goes on to
// the next case.
void expect_failure(const Failure& got, const Failure& wanted) {
  EXPECT_EQ(got.category, wanted.category);
  EXPECT_EQ(got.code, wanted.code);
  EXPECT_EQ(got.message, wanted.message);
  EXPECT_EQ(got.remedy, wanted.remedy);
}

// Each call gets a new ErrorRecord, so an error left by an earlier family or shape cannot be taken
// for this one's.
Failure passed(const Pass& pass, const std::uint8_t* data, std::uint64_t length) {
  ErrorRecord error;
  return outcome(pass(data, length, error.get()), error);
}

TEST(ApplicationSlices, RangesNoHostCanReadAskForReadableBytes) {
  for (const Family& family : families()) {
    for (const auto& shape : kUnreadableRanges) {
      // Several families share a name, such as the three called "query binding", so the trace
      // needs the argument and the shape as well to point at one case.
      SCOPED_TRACE(std::string(family.name) + ", " + family.what + ", " + shape.name);
      // The suffix comes from the shape and the start from the family, so every export must word
      // the same bad range the same way.
      expect_failure(passed(family.pass, shape.data, shape.length),
                     refusal(family.what + std::string(shape.suffix),
                             "Pass readable bytes and retry."));
    }
  }
}

TEST(ApplicationSlices, ALengthOverTheArgumentsLimitAsksForAShorterValue) {
  for (const Family& family : families()) {
    if (!family.limit) continue;
    // From the first length over the limit up: all far longer than kReadableBytes, so the refusal
    // must come before any byte is read.
    for (std::uint64_t length : {*family.limit + 1, std::uint64_t{UINT32_MAX}, kTerabyte}) {
      SCOPED_TRACE(std::string(family.name) + ", " + family.what + ", " + std::to_string(length));
      // The pointer is a real one, so a null check cannot be what refuses the call. Only the
      // length is wrong.
      expect_failure(passed(family.pass, kReadableBytes, length),
                     refusal(family.what + std::string(" is longer than ") +
                                 std::to_string(*family.limit) + " bytes",
                             "Pass a shorter value and retry."));
    }
  }
}

TEST(ApplicationSlices, OverLongIdentitiesAndRevisionsGetTheirOwnRefusals) {
  // One byte over the 128 that the remedy allows, and plain letters throughout, so the length is
  // the only thing wrong with it.
  const std::string identity(129, 'a');
  const Pass client_id = open_with(QUILLMERE_OPEN_CLIENT_ID_V1, &QuillmereOpenOptionsV1::client_id,
                                   &QuillmereOpenOptionsV1::client_id_len);
  // At 129 the whole range is readable. At a terabyte only the first 129 bytes belong to the
  // string, so checking the characters before the length would run off its end.
  for (std::uint64_t length : {std::uint64_t{129}, kTerabyte}) {
    SCOPED_TRACE(length);
    expect_failure(passed(client_id, bytes(identity), length),
                   refusal("client_id is not a portable quillmere identity",
                           "Use a nonempty portable identity up to 128 bytes."));
  }
  std::uint8_t revision[32];
  ErrorRecord error;
  // A revision is 32 bytes, written as 64 hexadecimal characters. The length alone shows this one
  // is wrong, and the message says what is required, not which limit was passed.
  expect_failure(
      outcome(quillmere_revision_parse_v1(kReadableBytes, kTerabyte, revision, error.get()), error),
      refusal("revision must contain exactly 64 hexadecimal characters",
              "Pass a complete revision and retry."));
}

TEST(ApplicationSlices, BindingItemsMustBeCountableAndAddressable) {
  // Counting the last address, 72 bytes remain from here, too few for two items, so a count of 2
  // has to wrap. The test itself never reads through this pointer.
  const auto* last_item = reinterpret_cast<const QuillmereBindingV1*>(UINTPTR_MAX - 71);
  // One real item stands behind all of the large counts, so reading a second one would already
  // leave its memory.
  QuillmereBindingV1 item;
  quillmere_binding_init_v1(&item);
  // The count has to be checked before it is multiplied by the item size: with UINT64_MAX the
  // product overflows 64 bits and could look small. The wrapping case has a count of 2, well under
  // the cap, so it gets as far as the address check.
  const struct {
    const char* name;
    const QuillmereBindingV1* items;
    std::uint64_t count;
    Failure wanted;
  } cases[] = {
      {"one more than a statement can have", &item, kSqliteParameters + 1,
       refusal("bindings hold more than 32766 items", "Pass fewer bindings and retry.")},
      {"the largest count BRB1 can hold", &item, UINT32_MAX,
       refusal("bindings hold more than 32766 items", "Pass fewer bindings and retry.")},
      {"a terabyte of items", &item, kTerabyte,
       refusal("bindings hold more than 32766 items", "Pass fewer bindings and retry.")},
      {"the largest count", &item, UINT64_MAX,
       refusal("bindings hold more than 32766 items", "Pass fewer bindings and retry.")},
      {"items wrapping past the last address", last_item, 2,
       refusal("binding items data runs past the end of the address space",
               "Pass readable bytes and retry.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuillmereBindingsV1 bindings;
    quillmere_bindings_init_v1(&bindings);
    bindings.items = c.items;
    bindings.count = c.count;
    ErrorRecord error;
    expect_failure(outcome(query(bytes(kSql), kSql.size(), &bindings, QUILLMERE_QUERY_SQLITE_V1,
                                 error.get()),
                           error),
                   c.wanted);
  }
}

// The cap is SQLite's own: a statement can have 32766 parameters, each bound, and no more.
TEST(ApplicationSlices, AsManyBindingsAsAStatementCanHaveAreBound) {
  // A real database is needed here, unlike in the tests above, because an accepted count has to go
  // all the way to SQLite.
  quillmere::testing::TempDirectory directory;
  const std::uint64_t database = test::open_database(directory.file("db"));
  // One item more than the cap, so the call with 32767 has real memory behind each item and can be
  // refused for its count alone.
  std::vector<QuillmereBindingV1> items(kSqliteParameters + 1);
  for (QuillmereBindingV1& item : items) quillmere_binding_init_v1(&item);
  QuillmereBindingsV1 bindings;
  quillmere_bindings_init_v1(&bindings);
  bindings.items = items.data();
  // Changes the count in the shared `bindings` for each run, while the items stay the same. It
  // returns the failure so that the caller decides which outcome is right.
  const auto run = [&](std::string_view sql, std::uint64_t count) {
    bindings.count = count;
    std::uint64_t rows = 0;
    ErrorRecord error;
    Failure failure = outcome(quillmere_database_query_v1(database, bytes(sql), sql.size(),
                                                          &bindings, &rows, error.get()),
                              error);
    // A run that gives no rows handle leaves this 0 and skips the check. A SELECT of one
    // expression without a table gives exactly one row.
    if (rows != 0) {
      EXPECT_EQ(test::take_row_count(rows), 1u);
    }
    return failure;
  };
  // SQLite takes a statement's parameter count from the highest number used, so the single ?32766
  // gives it 32766 parameters without writing them all out.
  EXPECT_TRUE(test::ok(run("SELECT ?32766 IS NULL", kSqliteParameters)));
  expect_failure(run("SELECT ?32766 IS NULL", kSqliteParameters + 1),
                 refusal("bindings hold more than 32766 items", "Pass fewer bindings and retry."));
  // With no bindings the library's own cap cannot be what refuses, so the error has to come from
  // SQLite itself.
  EXPECT_EQ(run("SELECT ?32767 IS NULL", 0).code, "sqlite_error")
      << "SQLite numbers no parameter past 32766";
  EXPECT_TRUE(test::ok(test::close_database(database)));
  EXPECT_TRUE(test::ok(test::release_database(database)));
}

}  // namespace
}  // namespace quillmere::application_abi::application_slices_test
