// A reader of the analytical result buffer "DQR1" (layout in quillmere_runtime.h), for the tests:
// the columns with their kind codes, and each value as its kind's C++ type. It refuses what a
// host's reader would: a wrong magic, an unknown kind or presence byte, a short buffer, bytes after
// the last value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::testing {

// Decodes one result buffer in a single forward pass: the magic, the column headers, the row
// count, then the values row by row. The kind read from a column's header picks how `value`
// decodes that column in every row. All reading goes through `take`, which advances one shared
// position, so the order of the calls is the layout itself. A fault throws, so a caller gets a
// whole result or none.
struct Dqr1Column {
  std::uint8_t kind = 0;
  std::string name;
  bool operator==(const Dqr1Column&) const = default;
};

// A type of its own keeps a blob distinct from text in the variant, and its equality is what lets
// whole values be compared.
struct Dqr1Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Dqr1Blob&) const = default;
};

// `__extension__` keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 Dqr1Signed;
__extension__ typedef unsigned __int128 Dqr1Unsigned;

// Null: std::monostate.
using Dqr1Value =
    std::variant<std::monostate, bool, Dqr1Signed, Dqr1Unsigned, double, std::string, Dqr1Blob>;

struct Dqr1Result {
  std::vector<Dqr1Column> columns;
  std::vector<std::vector<Dqr1Value>> rows;
};

class Dqr1Reader {
 public:
  // Throws std::runtime_error naming the first fault.
  static Dqr1Result read(std::span<const std::uint8_t> bytes) {
    Dqr1Reader reader(bytes);
    Dqr1Result result;
    if (reader.take(4) != std::string("DQR1")) throw std::runtime_error("wrong magic");
    const std::uint32_t columns = static_cast<std::uint32_t>(reader.integer(4));
    for (std::uint32_t i = 0; i < columns; ++i) {
      Dqr1Column column;
      column.kind = static_cast<std::uint8_t>(reader.integer(1));
      if (column.kind < 1 || column.kind > 6) throw std::runtime_error("unknown kind");
      // The length is read before the name, since the inner call finishes before the outer `take`
      // starts.
      column.name = reader.take(reader.integer(4));
      result.columns.push_back(std::move(column));
    }
    const std::uint64_t rows = reader.integer(8);
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::vector<Dqr1Value> row;
      for (const Dqr1Column& column : result.columns) row.push_back(reader.value(column.kind));
      result.rows.push_back(std::move(row));
    }
    if (reader.position_ != bytes.size()) throw std::runtime_error("bytes after the last value");
    return result;
  }

 private:
  explicit Dqr1Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::string take(std::uint64_t length) {
    // Comparing with what remains avoids a sum that a huge length could wrap. The position never
    // passes the end, so the subtraction cannot wrap either: with 10 bytes and position 4, length
    // 6 passes and 7 throws.
    if (length > bytes_.size() - position_) throw std::runtime_error("short buffer");
    std::string taken(reinterpret_cast<const char*>(bytes_.data() + position_), length);
    position_ += length;
    return taken;
  }

  std::uint64_t integer(int width) {
    std::uint64_t value = 0;
    for (const char byte : take(static_cast<std::uint64_t>(width))) {
      // Big-endian: bytes 00 00 01 02 give 258. The cast stops a signed char such as 0xFF from
      // spreading its sign over the upper bits.
      value = value << 8 | static_cast<std::uint8_t>(byte);
    }
    return value;
  }

  Dqr1Value value(std::uint8_t kind) {
    const std::uint64_t presence = integer(1);
    // A null is its presence byte alone; no payload follows to be skipped.
    if (presence == 0) return std::monostate{};
    if (presence != 1) throw std::runtime_error("unknown presence byte");
    switch (kind) {
      case 1: {
        const std::uint64_t byte = integer(1);
        if (byte > 1) throw std::runtime_error("boolean byte is not 0 or 1");
        return byte == 1;
      }
      case 2:
      case 3: {
        // The high half comes first, and separate statements fix that order. Sixteen 0xFF bytes
        // give -1 for kind 2 and the largest unsigned value for kind 3.
        Dqr1Unsigned wide = static_cast<Dqr1Unsigned>(integer(8)) << 64;
        wide |= integer(8);
        if (kind == 3) return wide;
        return static_cast<Dqr1Signed>(wide);
      }
      case 4: {
        const std::uint64_t bits = integer(8);
        double number = 0;
        static_assert(sizeof number == sizeof bits);
        // Copies the bit pattern instead of converting the number: 0x3FF0000000000000 becomes 1.0.
        __builtin_memcpy(&number, &bits, sizeof number);
        return number;
      }
      case 5:
        return take(integer(8));
      // Only kind 6 arrives here, as `read` has refused everything outside 1 to 6.
      default: {
        const std::string raw = take(integer(8));
        return Dqr1Blob{std::vector<std::uint8_t>(raw.begin(), raw.end())};
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace quillmere::testing
