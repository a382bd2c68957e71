#include "statement_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "captured_execution.hpp"

namespace quillmere {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<StatementCall> differing_calls() {
  SqliteBindings::Named named;
  named.emplace(":label", SqliteValue::text("a label long enough to live outside the string"));
  named.emplace(":id", SqliteValue::integer(7));
  return {
      {"INSERT INTO items (id, label, payload) VALUES (?, ?, ?) -- the longest text of the batch",
       SqliteBindings::positional({SqliteValue::integer(1), SqliteValue::text("first label text"),
                                   SqliteValue::blob(Bytes{1, 2, 3, 4})})},
      {"SELECT 1", SqliteBindings::positional()},
      {"UPDATE items SET label = :label WHERE id = :id", SqliteBindings::named(named)},
      {"INSERT INTO items (id) VALUES (?)", SqliteBindings::positional({SqliteValue::null()})},
      {"", SqliteBindings::positional({SqliteValue::real(-0.0), SqliteValue::boolean(true)})},
      {"DELETE FROM items", SqliteBindings::positional()},
  };
}

// The calls as the host hands them over: no bindings as an empty slice.
StatementBatch batch_of(const std::vector<StatementCall>& calls) {
  StatementBatch batch;
  std::vector<Bytes> encoded;
  for (const StatementCall& call : calls) {
    encoded.push_back(call.bindings.size() == 0 && !call.bindings.is_named()
                          ? Bytes{}
                          : encode_bindings(call.bindings).value());
    batch.add(call.sql, encoded.back());
  }
  return batch;
}

TEST(StatementBatch, EachCallDecodesIntoAReusedCallWithNothingOfTheOneBefore) {
  const std::vector<StatementCall> calls = differing_calls();
  const StatementBatch batch = batch_of(calls);
  ASSERT_EQ(batch.size(), calls.size());

  // Forward, backward and each call after every other: every order leaves only the call itself.
  StatementCall reused;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(batch.decode(i, reused).has_value());
    EXPECT_EQ(reused, calls[i]) << i;
  }
  for (std::size_t i = calls.size(); i-- > 0;) {
    ASSERT_TRUE(batch.decode(i, reused).has_value());
    EXPECT_EQ(reused, calls[i]) << i;
  }
  for (std::size_t before = 0; before < calls.size(); ++before) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      StatementCall call;
      ASSERT_TRUE(batch.decode(before, call).has_value());
      ASSERT_TRUE(batch.decode(i, call).has_value());
      EXPECT_EQ(call, calls[i]) << before << " then " << i;
    }
  }
}

// A recipe entry taken from the batch is byte for byte the one encoding the decoded call gives,
// whether the host's bytes are kept (positional) or encoded again (named, in any order; none).
TEST(StatementBatch, RecipeEntriesEqualTheEncodedCalls) {
  std::vector<StatementCall> calls = differing_calls();
  StatementBatch batch = batch_of(calls);
  // Named entries as a host may send them, out of the encoder's order.
  const std::string unordered = std::string("BRB1M") + std::string("\0\0\0\2", 4) +
                                std::string("\0\0\0\2", 4) + ":b" + "N" +
                                std::string("\0\0\0\2", 4) + ":a" + "N";
  const Bytes unordered_bytes(unordered.begin(), unordered.end());
  batch.add("SELECT :a, :b", unordered_bytes);
  calls.push_back({"SELECT :a, :b", decode_bindings(unordered_bytes).value()});

  StatementCall decoded;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(batch.decode(i, decoded).has_value());
    const auto entry = batch.recipe_entry(i, decoded);
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    const auto encoded = captured_execution::recipe_statement(calls[i].sql, calls[i].bindings);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*entry, *encoded);
  }
}

// Calls repeating the text of the call before them (held once) read back each with its own text
// and bindings, in any order, whether the repeat follows at once, after another text or after an
// empty one, and so do their recipe entries.
TEST(StatementBatch, CallsRepeatingATextEachReadBackAsAdded) {
  const auto insert = [](std::int64_t id, std::string label) -> StatementCall {
    return {"INSERT INTO items (id, label) VALUES (?, ?)",
            SqliteBindings::positional({SqliteValue::integer(id), SqliteValue::text(std::move(label))})};
  };
  const StatementCall update{"UPDATE items SET label = ?", SqliteBindings::positional(
                                                               {SqliteValue::text("updated")})};
  // As long as `update`, differing within.
  const StatementCall retitle{"UPDATE items SET title = ?", SqliteBindings::positional(
                                                                {SqliteValue::text("retitled")})};
  const StatementCall empty{"", SqliteBindings::positional()};
  // A text that starts like the repeated one, and one it starts like.
  const StatementCall longer{"INSERT INTO items (id, label) VALUES (?, ?) -- longer",
                             SqliteBindings::positional({SqliteValue::integer(8), SqliteValue::null()})};
  const StatementCall shorter{"INSERT INTO items (id, label)", SqliteBindings::positional()};
  const std::vector<std::vector<StatementCall>> sequences = {
      {insert(1, "a label long enough to live outside the string"), insert(2, "b"), insert(3, "c")},
      {insert(1, "a"), update, insert(2, "b"), insert(3, "c"), update, update, retitle, update},
      {empty, empty, insert(1, "a"), empty, insert(2, "b")},
      {insert(1, "a"), longer, insert(2, "b"), shorter, insert(3, "c"), longer, longer},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    SCOPED_TRACE(s);
    const std::vector<StatementCall>& calls = sequences[s];
    const StatementBatch batch = batch_of(calls);
    EXPECT_EQ(batch.decode_all().value(), calls);
    StatementCall reused;
    for (std::size_t i = calls.size(); i-- > 0;) {
      ASSERT_TRUE(batch.decode(i, reused).has_value());
      EXPECT_EQ(reused, calls[i]) << i;
      const auto entry = batch.recipe_entry(i, reused);
      ASSERT_TRUE(entry.has_value()) << entry.error().message();
      EXPECT_EQ(*entry,
                captured_execution::recipe_statement(calls[i].sql, calls[i].bindings).value());
    }
  }
}

// Entries point into the batch's block: they must keep it, stay as they were when calls are added
// after them (which may move the batch's bytes), and outlive the batch.
TEST(StatementBatch, RecipeEntriesOutliveLaterCallsAndTheBatch) {
  const std::vector<StatementCall> calls = differing_calls();
  std::vector<Statement> entries;
  std::vector<Statement> expected;
  {
    StatementBatch batch = batch_of(calls);
    StatementCall decoded;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      ASSERT_TRUE(batch.decode(i, decoded).has_value());
      entries.push_back(batch.recipe_entry(i, decoded).value());
      expected.push_back(
          captured_execution::recipe_statement(calls[i].sql, calls[i].bindings).value());
    }
    // A larger reservation, then enough further calls to grow the block well past what it held.
    batch.reserve(calls.size() + 64, std::size_t{1} << 20);
    EXPECT_EQ(entries, expected);
    const Bytes more = encode_bindings(SqliteBindings::positional(
                                           {SqliteValue::text(std::string(4096, 'x'))}))
                           .value();
    for (int i = 0; i < 64; ++i) batch.add("INSERT INTO items (label) VALUES (?)", more);
    EXPECT_EQ(entries, expected);
    ASSERT_TRUE(batch.decode(0, decoded).has_value());
    EXPECT_EQ(decoded, calls[0]);
  }
  EXPECT_EQ(entries, expected);
}

StatementCall bulk_insert(std::int64_t id) {
  return {"INSERT INTO items (id, label) VALUES (?, ?)",
          SqliteBindings::positional(
              {SqliteValue::integer(id), SqliteValue::text("label " + std::to_string(id))})};
}

// A bulk load's batch (large enough that its storage is kept for the next batch) of `count`
// inserts numbered from `first`.
StatementBatch bulk_batch(std::int64_t first, std::size_t count) {
  std::vector<Bytes> encoded;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const StatementCall call = bulk_insert(first + static_cast<std::int64_t>(i));
    encoded.push_back(encode_bindings(call.bindings).value());
    bytes += call.sql.size() + encoded.back().size();
  }
  StatementBatch batch;
  batch.reserve(count, bytes);
  for (const Bytes& bindings : encoded) batch.add(bulk_insert(0).sql, bindings);
  return batch;
}

// Batches of one bulk load after another reuse storage: a batch's block is reused only once no
// recipe entry shares it, and every batch reads back only its own calls.
TEST(StatementBatch, BulkBatchesReusingStorageReadOnlyTheirOwnCalls) {
  constexpr std::size_t kCount = 40000;
  const std::size_t probes[] = {0, kCount / 2, kCount - 1};
  const auto expect_own_calls = [&](const StatementBatch& batch, std::int64_t first) {
    ASSERT_EQ(batch.size(), kCount);
    StatementCall decoded;
    for (std::size_t i = 0; i < kCount; ++i) {
      ASSERT_TRUE(batch.decode(i, decoded).has_value());
      ASSERT_EQ(decoded, bulk_insert(first + static_cast<std::int64_t>(i))) << i;
    }
  };
  std::vector<Statement> entries;
  std::vector<Statement> expected;
  {
    const StatementBatch first = bulk_batch(0, kCount);
    StatementCall decoded;
    for (std::size_t i : probes) {
      ASSERT_TRUE(first.decode(i, decoded).has_value());
      entries.push_back(first.recipe_entry(i, decoded).value());
      const StatementCall call = bulk_insert(static_cast<std::int64_t>(i));
      expected.push_back(captured_execution::recipe_statement(call.sql, call.bindings).value());
    }
  }
  for (std::int64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const StatementBatch next = bulk_batch(round * 1'000'000, kCount);
    expect_own_calls(next, round * 1'000'000);
    // The first batch's entries still hold its block, whatever the batches after it were given.
    EXPECT_EQ(entries, expected);
  }
  entries.clear();
  const StatementBatch last = bulk_batch(9'000'000, kCount);
  expect_own_calls(last, 9'000'000);
}

TEST(StatementBatch, DecodesWholeAsItWasAdded) {
  const std::vector<StatementCall> calls = differing_calls();
  EXPECT_EQ(batch_of(calls).decode_all().value(), calls);
  EXPECT_TRUE(StatementBatch().empty());
  EXPECT_TRUE(StatementBatch().decode_all().value().empty());
}

}  // namespace
}  // namespace quillmere
