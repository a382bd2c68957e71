// The "BRQ1"/"BRQ2" rebase-detail decoder: a whole buffer of each kind, and every refusal in the
// order the decoder meets it.
#include "application_sdk/integrator/rebase_details.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quillmere::application_sdk::integrator::sdk_rebase_details_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `width` bytes of the value, most significant first, since the shift starts at the
// top byte and steps down by 8. The code 20 at width 4 becomes 00 00 00 14.
void put(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}
// A text is an 8-byte length followed by its raw bytes with no terminator, so "tx-1" takes 12
// bytes.
void put_text(Bytes& out, std::string_view text) {
  put(out, text.size(), 8);
  out.insert(out.end(), text.begin(), text.end());
}
void put_list(Bytes& out, const std::vector<std::string>& texts) {
  put(out, texts.size(), 8);
  for (const auto& text : texts) put_text(out, text);
}

// The defaults form a valid quarantine, so a test changes just the field it is about. `texts` must
// keep its order of error name, error message and transaction id, because the buffer carries them
// by position alone.
struct Quarantine {
  std::uint64_t sequence = 7;
  std::uint8_t flag = 1;
  std::uint32_t code = 20;
  std::vector<std::string> texts{"sqlite_error", "UNIQUE constraint failed: t.v", "tx-9"};
  std::vector<std::pair<std::string, Bytes>> statements{{"INSERT INTO t VALUES (?)", {1, 2}}};
  std::string recipe = "{\"v\":1}";
};

// Lays the parts out in wire order: magic, matched, replayed, quarantines, remaining. The default
// lists hold 1, 2 and 0 entries to agree with the counts in `record()`; change one side and the
// other must follow.
Bytes buffer(bool brq2, const std::vector<Quarantine>& quarantines,
             std::vector<std::string> matched = {"tx-1"}, std::vector<std::string> replayed = {"tx-2", "tx-3"},
             std::vector<std::string> remaining = {}) {
  Bytes out{'B', 'R', 'Q', static_cast<std::uint8_t>(brq2 ? '2' : '1')};
  put_list(out, matched);
  put_list(out, replayed);
  put(out, quarantines.size(), 8);
  for (const Quarantine& q : quarantines) {
    put(out, q.sequence, 8);
    put(out, q.flag, 1);
    // The code is written even when the flag is 0, so the fields after it stay at the same offset
    // either way.
    put(out, q.code, 4);
    for (const auto& text : q.texts) put_text(out, text);
    put(out, q.statements.size(), 8);
    for (const auto& [sql, bindings] : q.statements) {
      put_text(out, sql);
      put(out, bindings.size(), 8);
      out.insert(out.end(), bindings.begin(), bindings.end());
    }
    // The recipe closes a quarantine in BRQ2 alone; a BRQ1 quarantine ends with its statements.
    if (brq2) put_text(out, q.recipe);
  }
  put_list(out, remaining);
  return out;
}

// Its counts describe the default `buffer()`, and `quarantined` must equal the number of
// quarantines passed there.
QuillmereRuntimeRebaseResultV1 record(std::uint64_t quarantined = 1) {
  QuillmereRuntimeRebaseResultV1 r{};
  r.size = sizeof(r);
  r.version = 1;
  r.connections_reset = 1;
  r.revision[0] = 0xEE;
  r.already_published_count = 1;
  r.replayed_count = 2;
  r.quarantined = quarantined;
  r.trailing_count = 0;
  return r;
}

// Two quarantines go in, one with a code and one without, so the decoder has to find the start of
// the second after reading the whole first, recipe included for BRQ2.
TEST(RebaseDetails, BothFormatsDecodeWhole) {
  Quarantine uncoded;
  uncoded.flag = 0;
  uncoded.code = 0xFFFFFFFF;  // ignored without its flag
  for (bool brq2 : {false, true}) {
    SCOPED_TRACE(brq2 ? "BRQ2" : "BRQ1");
    auto decoded = decode_rebase_result(record(2), buffer(brq2, {Quarantine{}, uncoded}));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->matched_transactions, (std::vector<std::string>{"tx-1"}));
    EXPECT_EQ(decoded->replayed_transactions, (std::vector<std::string>{"tx-2", "tx-3"}));
    EXPECT_TRUE(decoded->remaining_transactions.empty());
    EXPECT_EQ(decoded->base_revision[0], 0xEE);
    EXPECT_TRUE(decoded->connections_reset);
    ASSERT_EQ(decoded->quarantines.size(), 2U);
    const QuarantineRecord& first = decoded->quarantines[0];
    EXPECT_EQ(first.sequence, 7U);
    EXPECT_EQ(first.error_code, 20U);
    EXPECT_EQ(first.error_name, "sqlite_error");
    EXPECT_EQ(first.error_message, "UNIQUE constraint failed: t.v");
    EXPECT_EQ(first.transaction_id, "tx-9");
    EXPECT_EQ(first.statements,
              (std::vector<RecipeStatement>{{"INSERT INTO t VALUES (?)", {1, 2}}}));
    if (brq2) {
      EXPECT_EQ(first.recipe, (Bytes{'{', '"', 'v', '"', ':', '1', '}'}));
    } else {
      EXPECT_FALSE(first.recipe);
    }
    EXPECT_FALSE(decoded->quarantines[1].error_code);
  }
}

// Each case breaks one thing in a valid pair of buffer and record, so the expected message can be
// traced to that one change.
TEST(RebaseDetails, EachFaultIsRefusedInOrder) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, QuillmereRuntimeRebaseResultV1&)> breaks;
    const char* message;
  };
  // Finds the flag by building the same prefix as `buffer()`: 4 bytes of magic, 20 for the first
  // list and 32 for the second make 56, and the count and sequence add 16, so the flag sits at
  // offset 72.
  const std::size_t flag_at = [] {
    Bytes prefix{'B', 'R', 'Q', '1'};
    put_list(prefix, {"tx-1"});
    put_list(prefix, {"tx-2", "tx-3"});
    return prefix.size() + 8 + 8;  // quarantine count, sequence
  }();
  // Offsets into the bytes follow the layout. Byte 4 is the top byte of the first list's count, so
  // 0x7F there claims far more entries than the buffer holds. The first text starts after the
  // flag, the 4-byte code and an 8-byte length, at 72 + 5 + 8 = 85.
  const Case cases[] = {
      {"short", [](Bytes& b, auto&) { b.resize(3); }, "encoded rebase details are truncated"},
      {"magic", [](Bytes& b, auto&) { b[3] = '3'; }, "encoded rebase details have invalid magic"},
      {"list count", [](Bytes& b, auto&) { b[4] = 0x7F; },
       "encoded rebase string-list count exceeds its remaining bytes"},
      {"code flag", [flag_at](Bytes& b, auto&) { b[flag_at] = 2; },
       "encoded rebase error-code flag is invalid"},
      {"text not UTF-8",
       [flag_at](Bytes& b, auto&) { b[flag_at + 5 + 8] = 0xFF; },
       "encoded rebase string is not UTF-8"},
      {"trailing byte", [](Bytes& b, auto&) { b.push_back(0); },
       "encoded rebase details have trailing bytes"},
      {"counts", [](Bytes&, auto& r) { r.replayed_count = 1; },
       "encoded rebase details disagree with result counts"},
      {"connection-reset flag", [](Bytes&, auto& r) { r.connections_reset = 2; },
       "encoded rebase connection-reset flag is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Buffer and record are built afresh for each case, so one break can't leak into the next.
    Bytes bytes = buffer(false, {Quarantine{}});
    auto r = record();
    c.breaks(bytes, r);
    auto decoded = decode_rebase_result(r, bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), contract(c.message));
  }

  // A quarantine count beyond what the bytes could hold is refused before any is read.
  Bytes many{'B', 'R', 'Q', '1'};
  put_list(many, {});
  put_list(many, {});
  put(many, 2, 8);
  // The smallest BRQ1 quarantine takes 8 + 1 + 4 bytes, three empty texts of 8 and a statement
  // count of 8, which is 45. Two need 90, so 89 is one byte short of the claimed count.
  many.resize(many.size() + 89, 0);
  auto decoded = decode_rebase_result(record(), many);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), contract("encoded rebase quarantine count exceeds its remaining bytes"));
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_rebase_details_test
