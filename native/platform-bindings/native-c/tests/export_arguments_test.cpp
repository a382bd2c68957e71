/*
 * Checks how text arguments from a host are copied into owned strings or refused, and how contract
 * errors are worded. read_utf8 takes a pointer, a byte length and the caller's name for the
 * argument, and that name opens the refusal message. The table covers empty, valid and malformed
 * input, and separate tests cover embedded NUL bytes and the independence of the copy.
 */
#include "export_arguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::export_arguments_test {
namespace {

TEST(ReadUtf8, CopiesTextAndRefusesWhatIsNotText) {
  struct Case {
    const char* name;
    const void* data;
    std::uint64_t length;
    const char* what;
    const char* text;   // expected text, or null when refused
    const char* error;  // expected message when refused
  };
  static const char kSelect[] = "SELECT 1";
  // The e with an accent takes two bytes and the euro sign three, so the text is 9 bytes long. A
  // length of 3 ends just before the accent and gives "caf".
  static const char kAccents[] = "caf\xC3\xA9 \xE2\x82\xAC";
  // The byte 0xFF never occurs in UTF-8.
  static const char kStray[] = "ab\xFF";
  // These bytes follow the three-byte pattern but would encode U+D800, a surrogate, which UTF-8
  // excludes.
  static const char kSurrogate[] = "\xED\xA0\x80";
  // 0xE2 announces three bytes and only two are there.
  static const char kTruncated[] = "x\xE2\x82";
  static const char kWithNul[] = "a\0b";
  const Case cases[] = {
      {"null and empty", nullptr, 0, "sql", "", nullptr},
      {"pointer and empty", kSelect, 0, "sql", "", nullptr},
      {"plain", kSelect, 8, "sql", "SELECT 1", nullptr},
      {"multibyte", kAccents, sizeof(kAccents) - 1, "root", kAccents, nullptr},
      {"null and nonempty", nullptr, 3, "sql", nullptr, "sql data is null for a nonempty slice"},
      {"null named by caller", nullptr, 1, "statement call 2 SQL", nullptr,
       "statement call 2 SQL data is null for a nonempty slice"},
      {"stray byte", kStray, 3, "sql", nullptr, "sql is not UTF-8"},
      {"surrogate", kSurrogate, 3, "client_id", nullptr, "client_id is not UTF-8"},
      {"cut inside a sequence", kTruncated, 3, "DuckDB SQL", nullptr, "DuckDB SQL is not UTF-8"},
      {"only the given length", kAccents, 3, "sql", "caf", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_utf8(c.data, c.length, c.what);
    if (c.text != nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().debug_string();
      EXPECT_EQ(*result, c.text);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  // Kept out of the table because comparing with a C string would stop at the NUL; the expected
  // value needs an explicit length of 3 for the same reason.
  auto with_nul = read_utf8(kWithNul, 3, "sql");
  ASSERT_TRUE(with_nul.has_value());
  EXPECT_EQ(*with_nul, std::string("a\0b", 3));
}

TEST(ReadUtf8, KeepsNothingOfTheHostsMemory) {
  char host[] = "SELECT 2";
  auto text = read_utf8(host, 8, "sql");
  ASSERT_TRUE(text.has_value());
  // Changes the final digit after the call; the result must still end in 2, which shows that it
  // does not point into the host's buffer.
  host[7] = '3';
  EXPECT_EQ(*text, "SELECT 2");
}

// validation joins field and message with a colon and a space, while contract keeps the message as
// given. Both yield the same kind, so only the wording differs.
TEST(ContractErrors, NameTheFieldOrKeepTheMessage) {
  const QuillmereRuntimeError invalid = validation("root", "path must not be empty");
  EXPECT_EQ(invalid.kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(invalid.message(), "root: path must not be empty");

  const QuillmereRuntimeError broken = contract("connection handle output is null");
  EXPECT_EQ(broken.kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(broken.message(), "connection handle output is null");
}

}  // namespace
}  // namespace quillmere::export_arguments_test
