/*
 * Tests the parsers that turn text into identifiers, names, keys, digests and engine profiles,
 * along with how those values are stored, compared and shared. The parsers accept or refuse text
 * as it stands, without trimming or folding case, and a refusal names a field and a fixed message.
 * Tables sit on each side of a limit, and path_of_length supplies texts of an exact size for the
 * path-like types. The digest tests go further, covering hashing, raw bytes, text shared between
 * copies, ordering and use from several threads.
 */
#include "domain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::domain_test {
namespace {

// The refusal a parser gave, or nothing when it accepted.
template <typename T>
std::optional<ValidationError> refusal(const Validated<T>& result) {
  // Reducing the result to an optional error drops the value type, so one expect_refused serves
  // all the parsers.
  if (result) return std::nullopt;
  return result.error();
}

void expect_refused(const std::optional<ValidationError>& error, std::string_view field,
                    std::string_view message) {
  // Stops before the empty optional is dereferenced, and prints "accepted" to say what went wrong.
  ASSERT_TRUE(error.has_value()) << "accepted";
  EXPECT_EQ(std::string_view(error->field), field);
  EXPECT_EQ(std::string_view(error->message), message);
}

constexpr std::string_view kTxnMessage = "transaction_id is not a portable non-empty token";
constexpr std::string_view kClientMessage = "client_id is not a portable non-empty token";
constexpr std::string_view kGroupMessage = "local group_id is not a portable token";
// Local names have two messages, one for length and one for shape, so the tests can tell which
// check fired. Bucket keys have a single message for both.
constexpr std::string_view kLocalLength = "local name must contain between 1 and 1024 ASCII bytes";
constexpr std::string_view kLocalPath = "local name must be a relative portable path";
constexpr std::string_view kBucketMessage = "bucket key is not a portable relative name";
constexpr std::string_view kDigestMessage = "digest must be a lowercase SHA-256 digest";

// A portable text of exactly `length` bytes: "a/b/..." so that paths and tokens both accept it.
std::string path_of_length(std::size_t length) {
  // Letters and slashes alternate, so no segment is empty. An even length would end in a slash,
  // which is replaced: 4 gives "a/a/" and then "a/ab", while 3 gives "a/a" untouched. The length
  // must be at least 1, because back() on an empty string is undefined.
  std::string text;
  while (text.size() < length) text += (text.size() % 2 == 0) ? 'a' : '/';
  if (text.back() == '/') text.back() = 'b';
  return text;
}

// A token has 1 to 96 bytes here, starts with an ASCII letter or digit, and may go on with
// letters, digits, dash, dot, colon or underscore. The row with an embedded NUL passes its length
// of 8 explicitly; without it the string would end at "nul" and be a valid token.
TEST(Tokens, AcceptAndRefuseByTheTokenRule) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"t", true},
      {"0", true},
      {"txn-1.a:b_c", true},
      {"A9:", true},
      {std::string(96, 'x'), true},
      {std::string(97, 'x'), false},
      {"", false},
      {"-leading", false},
      {".leading", false},
      {":leading", false},
      {"_leading", false},
      {"has space", false},
      {"has/slash", false},
      {"tab\t", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = TransactionId::parse(c.text);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text(), c.text);
    } else {
      expect_refused(refusal(result), "transaction_id", kTxnMessage);
    }
  }
}

// Client and group ids share the token rule but allow 128 bytes, so 128 passes and 129 fails. The
// same 128 bytes fail as a transaction id, whose limit is 96.
TEST(Tokens, EachIdentifierHasItsOwnLimitFieldAndMessage) {
  EXPECT_TRUE(ClientId::parse(std::string(128, 'c')).has_value());
  expect_refused(refusal(ClientId::parse(std::string(129, 'c'))), "client_id", kClientMessage);
  expect_refused(refusal(ClientId::parse("")), "client_id", kClientMessage);

  EXPECT_TRUE(GroupId::parse(std::string(128, 'g')).has_value());
  expect_refused(refusal(GroupId::parse(std::string(129, 'g'))), "group_id", kGroupMessage);
  expect_refused(refusal(GroupId::parse("-g")), "group_id", kGroupMessage);

  // A client identifier is longer than any transaction identifier may be.
  expect_refused(refusal(TransactionId::parse(std::string(128, 't'))), "transaction_id",
                 kTxnMessage);
}

TEST(Tokens, HandedOverTextIsKeptAndBorrowedTextIsCopied) {
  std::string owned(64, 'k');  // beyond any small-string buffer, so the storage is observable
  const char* storage = owned.data();
  // Moving a string that owns heap storage hands over its buffer, so an unchanged data pointer
  // shows that no copy was made on the way into the id.
  const auto kept = ClientId::parse(std::move(owned));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text().data(), storage);

  // A const string cannot give up its buffer, so the parser has to copy it. The two ids then hold
  // equal text in different storage and still compare equal.
  const std::string borrowed(64, 'k');
  const auto copied = ClientId::parse(borrowed);
  ASSERT_TRUE(copied.has_value());
  EXPECT_NE(copied->text().data(), borrowed.data());
  EXPECT_EQ(*copied, *kept);
}

TEST(Tokens, OrderByText) {
  const auto a = TransactionId::parse("a1").value();
  const auto b = TransactionId::parse("b0").value();
  const auto upper = TransactionId::parse("Z").value();
  EXPECT_LT(a, b);
  // In ASCII 'Z' is 0x5A and 'a' is 0x61, so upper case sorts before lower case.
  EXPECT_LT(upper, a);  // byte order, not case-folded
  // The larger key is inserted first, so finding "a1" at the front shows that the map orders by
  // text and not by insertion.
  std::map<TransactionId, int> by_id{{b, 2}, {a, 1}};
  EXPECT_EQ(by_id.begin()->first, a);
}

// Segments between slashes must be non-empty and must not be exactly "." or "..", though names
// such as "..." or "c..d" are fine. Unlike tokens, a name may start with a dot or a dash but may
// not hold a colon. Length is judged first: 1025 slashes break both rules and get the length
// message.
TEST(LocalNames, PathRuleTable) {
  struct Case {
    std::string text;
    std::optional<std::string_view> message;  // nullopt: accepted
  };
  const std::vector<Case> cases = {
      {"branch/clock", std::nullopt},
      {"a", std::nullopt},
      {".hidden", std::nullopt},
      {"-dash/x", std::nullopt},
      {"a/.b/c..d/...", std::nullopt},
      {"a_b-c.d/E9", std::nullopt},
      {path_of_length(1024), std::nullopt},
      {"", kLocalLength},
      {path_of_length(1025), kLocalLength},
      {std::string(1025, '/'), kLocalLength},
      {"a//b", kLocalPath},
      {"a/./b", kLocalPath},
      {"a/../b", kLocalPath},
      {".", kLocalPath},
      {"..", kLocalPath},
      {"./a", kLocalPath},
      {"../a", kLocalPath},
      {"a/.", kLocalPath},
      {"/a", kLocalPath},
      {"a/", kLocalPath},
      {"/", kLocalPath},
      {"a\\b", kLocalPath},
      {"a:b", kLocalPath},
      {"a b", kLocalPath},
      {"caf\xc3\xa9", kLocalPath},
      {std::string("a\0b", 3), kLocalPath},
  };
  for (const Case& c : cases) {
    // Cuts long texts to 40 characters so a failure message stays readable.
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    const auto result = LocalName::parse(c.text);
    if (!c.message) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text(), c.text);
    } else {
      expect_refused(refusal(result), "local_name", *c.message);
    }
  }
}

// One trailing slash is set aside before the name rules apply, so 1024 bytes plus a slash still
// pass. "/" leaves an empty name and gets the length message, where the name parser gives the path
// message. "branch//" leaves "branch/", which fails as a path. The empty prefix is allowed, and
// accepted text keeps its slash.
TEST(LocalNames, PrefixKeepsItsTrailingSlash) {
  struct Case {
    std::string text;
    std::optional<std::string_view> message;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"branch/", std::nullopt},
      {"branch", std::nullopt},
      {"branch/commits/", std::nullopt},
      {path_of_length(1024) + "/", std::nullopt},
      {"/", kLocalLength},
      {path_of_length(1025) + "/", kLocalLength},
      {"branch//", kLocalPath},
      {"/branch/", kLocalPath},
      {"a:b/", kLocalPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    const auto result = LocalPrefix::parse(c.text);
    if (!c.message) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text(), c.text);
    } else {
      expect_refused(refusal(result), "local_name", *c.message);
    }
  }
}

// Each text goes through both parsers, because a prefix allows two things a key does not: being
// empty, and ending in one slash. Bucket names are stricter than local names, since a leading dot,
// dash or underscore is refused.
TEST(BucketKeys, KeyAndPrefixTable) {
  struct Case {
    std::string text;
    bool key_accepted;
    bool prefix_accepted;
  };
  // The limit is 160 bytes. A prefix does not count its trailing slash, so this text plus a slash
  // is 161 bytes and still a valid prefix, but too long for a key.
  const std::string longest = path_of_length(160);
  const std::vector<Case> cases = {
      {"manifests/abc", true, true},
      {"head", true, true},
      {"9/x", true, true},
      {longest, true, true},
      {longest + "/", false, true},
      {path_of_length(161), false, false},
      {path_of_length(161) + "/", false, false},
      {"", false, true},
      {"pieces/", false, true},
      {"pieces//", false, false},
      {"/", false, false},
      {".hidden", false, false},
      {"-dash", false, false},
      {"_under", false, false},
      {".hidden/", false, false},
      {"a/../b", false, false},
      {"a\\b", false, false},
      {"a:b", false, false},
      {"/a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    const auto key = BucketKey::parse(c.text);
    if (c.key_accepted) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->text(), c.text);
    } else {
      expect_refused(refusal(key), "bucket_key", kBucketMessage);
    }
    const auto prefix = BucketPrefix::parse(c.text);
    if (c.prefix_accepted) {
      ASSERT_TRUE(prefix.has_value());
      EXPECT_EQ(prefix->text(), c.text);
      // Formatting must give the exact text, trailing slash included.
      EXPECT_EQ(fmt::format("{}", *prefix), c.text);
    } else {
      expect_refused(refusal(prefix), "bucket_key", kBucketMessage);
    }
  }
}

// A digest is exactly 64 lower-case hex digits. The rows miss by one byte in length, by upper-case
// letters, or by one character outside the hex range in the last place.
TEST(Digests, ParseTable) {
  const std::string valid =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {valid, true},
      {std::string(64, 'f'), true},
      {"", false},
      {valid.substr(0, 63), false},
      {valid + "0", false},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = Digest::parse(c.text);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->text(), c.text);
    } else {
      expect_refused(refusal(result), "digest", kDigestMessage);
    }
  }
}

TEST(Digests, OfComputesSha256) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  // Expected values are the well-known SHA-256 results for these inputs. The million-byte input
  // spans many 64-byte blocks, which the two short ones do not.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Digest::of(c.input).text(), c.hex);
    // Hashes the same content through the byte-span overload, which must agree with the text
    // overload, including for empty input.
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(Digest::of(std::span<const std::uint8_t>(bytes)).text(), c.hex);
  }
}

TEST(Digests, RawBytesRoundTripHighNibbleFirst) {
  Digest::Raw raw{};
  // The cast keeps the low eight bits, so the bytes vary over the array: index 1 gives 42, and
  // index 7 gives 264, stored as 8.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 5);
  // The two ends are set by hand to expose nibble mistakes. 0xf0 would read "0f" if the nibbles
  // were swapped, and 0x0a would lose its leading zero if bytes were not padded to two digits.
  // Byte 31 lands at text positions 62 and 63.
  raw[0] = 0xf0;
  raw[31] = 0x0a;
  const Digest digest = Digest::from_bytes(raw);
  EXPECT_EQ(digest.text().substr(0, 2), "f0");
  EXPECT_EQ(digest.text().substr(62, 2), "0a");
  EXPECT_EQ(digest.bytes(), raw);
  EXPECT_EQ(Digest::parse(digest.text()).value(), digest);
}

TEST(Digests, CopiesShareTheTextAndStayValidAfterMove) {
  const Digest original = Digest::of("page");
  Digest copy = original;
  // Equal data pointers show that copying a digest shares the text and does not duplicate it.
  EXPECT_EQ(copy.text().data(), original.text().data());

  Digest moved_from = Digest::of("other");
  const Digest target = std::move(moved_from);
  // Unlike a moved-from string, a moved-from digest must still hold its text, so code may go on
  // reading the source.
  EXPECT_EQ(moved_from.text(), target.text());  // NOLINT(bugprone-use-after-move): deliberate
  EXPECT_EQ(fmt::format("{}", target), target.text());
}

TEST(Digests, EqualityAndOrderFollowTheText) {
  const Digest low = Digest::parse(std::string(64, '0')).value();
  const Digest mid = Digest::parse(std::string(63, '0') + "a").value();
  const Digest high = Digest::parse(std::string(64, 'f')).value();
  const Digest mid_again = Digest::parse(std::string(63, '0') + "a").value();
  // The two were parsed separately, so equality has to look at the text and cannot rest on a
  // shared pointer alone.
  EXPECT_EQ(mid, mid_again);  // separate buffers, same text
  EXPECT_NE(mid, low);
  // Four values go in out of order and three come out sorted, because the set drops the one equal
  // to mid.
  std::set<Digest> sorted{high, mid, low, mid_again};
  EXPECT_EQ(std::vector<Digest>(sorted.begin(), sorted.end()), (std::vector<Digest>{low, mid, high}));
  // Equal digests need equal hashes, or unordered containers would miss entries that are present.
  EXPECT_EQ(std::hash<Digest>{}(mid), std::hash<Digest>{}(mid_again));
}

// Four threads copy, compare and destroy the same shared text at once, which exercises how its
// lifetime is tracked across threads.
TEST(Digests, SharedCopiesCrossThreads) {
  const Digest shared = Digest::of("shared");
  std::vector<std::thread> threads;
  std::vector<int> matches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own slot in matches, and the counts are read only after the joins, so the
    // counters need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Digest local = shared;
        matches[t] += local == shared;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : matches) EXPECT_EQ(count, 2000);
}

// Names match byte for byte: different case, a space at either end or a shortened name is refused.
// An accepted profile gives back the same name it was parsed from.
TEST(EngineProfile, ParsesExactNamesOnly) {
  struct Case {
    std::string_view name;
    std::optional<SqliteEngineProfile::Kind> kind;
  };
  const std::vector<Case> cases = {
      {"rollback-v1", SqliteEngineProfile::RollbackV1},
      {"wal-exclusive-v1", SqliteEngineProfile::WalExclusiveV1},
      {"Rollback-v1", std::nullopt},
      {"WAL-EXCLUSIVE-V1", std::nullopt},
      {"rollback-v1 ", std::nullopt},
      {" wal-exclusive-v1", std::nullopt},
      {"wal", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = SqliteEngineProfile::parse(c.name);
    if (c.kind) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->kind(), *c.kind);
      EXPECT_EQ(result->name(), c.name);
    } else {
      expect_refused(refusal(result), "engine_profile",
                     "engine_profile must be rollback-v1 or wal-exclusive-v1");
    }
  }
}

TEST(EngineProfile, StoredAsTheDocumentedByte) {
  // Pins the numeric values, so reordering the enumerators fails here instead of silently changing
  // what a stored byte means.
  EXPECT_EQ(static_cast<int>(SqliteEngineProfile(SqliteEngineProfile::RollbackV1).kind()), 0);
  EXPECT_EQ(static_cast<int>(SqliteEngineProfile(SqliteEngineProfile::WalExclusiveV1).kind()), 1);
  // A plain kind converts to a profile without a cast, and the comparisons below take a kind
  // directly.
  const SqliteEngineProfile wal = SqliteEngineProfile::WalExclusiveV1;
  EXPECT_TRUE(wal == SqliteEngineProfile::WalExclusiveV1);
  EXPECT_FALSE(wal == SqliteEngineProfile::RollbackV1);
}

}  // namespace
}  // namespace quillmere::domain_test
