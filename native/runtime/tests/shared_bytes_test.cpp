#include "shared_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmere {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A block as a batch holds it, with a text and some bytes inside.
struct Block {
  std::shared_ptr<std::vector<char>> bytes;
  std::string_view text;
  std::span<const std::uint8_t> binary;
};

Block block_holding(std::string_view text, const Bytes& binary) {
  auto bytes = std::make_shared<std::vector<char>>(text.begin(), text.end());
  bytes->insert(bytes->end(), binary.begin(), binary.end());
  const auto* start = reinterpret_cast<const std::uint8_t*>(bytes->data());
  return Block{bytes, std::string_view(bytes->data(), text.size()),
               std::span(start + text.size(), binary.size())};
}

// Owned and shared values compare by their contents only, whichever way they were made.
TEST(SharedBytes, ValuesCompareByContentWhetherOwnedOrShared) {
  const std::string long_text = "INSERT INTO items(value, label) VALUES (?, ?)";
  const Bytes binary{'B', 'R', 'B', '1', 'P', 0, 0, 0, 1, 0};
  const Block block = block_holding(long_text, binary);

  const std::vector<SharedText> texts = {
      SharedText(long_text), SharedText(std::string_view(long_text)),
      SharedText(long_text.c_str()), SharedText(block.bytes, block.text)};
  for (const SharedText& left : texts) {
    for (const SharedText& right : texts) EXPECT_EQ(left, right);
    EXPECT_EQ(left.view(), long_text);
    EXPECT_NE(left, SharedText("INSERT"));
    EXPECT_EQ(fmt::format("{}", left), long_text);
  }
  const std::vector<SharedBytes> bytes = {SharedBytes(binary),
                                          SharedBytes(block.bytes, block.binary),
                                          SharedBytes{'B', 'R', 'B', '1', 'P', 0, 0, 0, 1, 0}};
  for (const SharedBytes& left : bytes) {
    for (const SharedBytes& right : bytes) EXPECT_EQ(left, right);
    EXPECT_EQ(left.to_vector(), binary);
    EXPECT_NE(left, SharedBytes(Bytes(binary.begin(), binary.end() - 1)));
  }
  // Empty, however made.
  for (const SharedText& empty : {SharedText(), SharedText(""), SharedText(std::string())}) {
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty, SharedText());
  }
  EXPECT_EQ(SharedBytes(Bytes{}), SharedBytes());
}

// A value keeps the block it points into, through copies, after every other holder is gone; a
// value moved from is empty rather than a view of the block it handed on.
TEST(SharedBytes, ValuesKeepTheirBlockAndMovedFromValuesAreEmpty) {
  const std::string long_text = "SELECT a text too long to fit inside a string object";
  const Bytes binary(300, 7);
  // A block each, so that neither value keeps the other's.
  Block text_block = block_holding(long_text, {});
  Block bytes_block = block_holding("", binary);
  SharedText text(text_block.bytes, text_block.text);
  SharedBytes bytes(bytes_block.bytes, bytes_block.binary);
  text_block.bytes.reset();
  bytes_block.bytes.reset();

  SharedText text_copy = text;
  SharedBytes bytes_copy = bytes;
  SharedText text_moved = std::move(text);
  SharedBytes bytes_moved = std::move(bytes);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(text.view(), std::string_view());
  text_moved = SharedText();
  bytes_moved = SharedBytes();
  EXPECT_EQ(text_copy.view(), long_text);
  EXPECT_EQ(bytes_copy.to_vector(), binary);

  // Owned values alike: the string or vector they were made from may go.
  SharedText owned_text;
  SharedBytes owned_bytes;
  {
    std::string source = long_text;
    Bytes source_bytes = binary;
    owned_text = SharedText(source);
    owned_bytes = SharedBytes(source_bytes);
  }
  EXPECT_EQ(owned_text.view(), long_text);
  EXPECT_EQ(owned_bytes.to_vector(), binary);
}

}  // namespace
}  // namespace quillmere
