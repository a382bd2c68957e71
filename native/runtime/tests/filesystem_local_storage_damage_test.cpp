// Damage that no crash of the writer leaves, with intact groups after it: blocks zeroed or
// garbled, records shortened, bytes removed, a bit in two records, a write the device lost. Every
// group after the damage was synced before it was acknowledged, so recovery refuses the container
// and leaves it as it was; only damage that reaches the last group may be cut, since a torn last
// append looks the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fault_injecting_file_operations.hpp"
#include "local_container_format.hpp"
#include "local_storage_fixtures.hpp"
#include "temp_directory.hpp"

namespace quillmere::filesystem_local_storage_damage_test {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

constexpr std::size_t kChunk = local_container_format::kChunkBytes;

// Random bytes that are never zero, so that zeroing any of them is damage.
std::string random_value(std::size_t length, std::mt19937_64& random) {
  std::string value(length, '\0');
  for (char& c : value) c = static_cast<char>(1 + random() % 255);
  return value;
}

// A closed container of groups "g0", "g1", ..., each putting one value, and where each record
// starts; `starts.back()` is the end of the file.
struct Container {
  Bytes file;
  std::vector<std::size_t> starts;
  std::vector<std::string> groups;

  std::size_t last() const { return starts.size() - 2; }
  // The record holding `offset`.
  std::size_t record_at(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                    starts.begin() - 1);
  }
  // What the recovery scan answers when it cuts back to the start of record `record`.
  std::string cut_before(std::size_t record) const {
    std::string accepted;
    for (std::size_t i = 0; i < record; ++i) accepted += groups[i] + " ";
    return accepted + "up to " + std::to_string(starts[record]);
  }
  // What it answers for damage over [from, to): refused, unless the damage reaches the last
  // group, which a torn last append also leaves.
  std::string after_damage(std::size_t from, std::size_t to) const {
    return to > starts[last()] ? cut_before(record_at(from)) : "refused";
  }
};

// The container of groups putting `values[i]` under "k<i>", committed through `operations`;
// `before_commit(i)` runs before group i is committed (a fault armed there hits its writes).
Container commit_values(const fs::path& root, const std::vector<std::string>& values,
                        FaultInjectingFileOperations& operations,
                        const std::function<void(std::size_t)>& before_commit = {}) {
  Container made;
  {
    auto storage = open_storage(root, 1ull << 40, operations);
    for (std::size_t i = 0; i < values.size(); ++i) {
      made.groups.push_back("g" + std::to_string(i));
      made.starts.push_back(records_end(read_file(container_path(root))));
      if (before_commit) before_commit(i);
      EXPECT_EQ(
          storage->commit(group(made.groups.back()), {put("k" + std::to_string(i), values[i])}),
          true);
    }
  }
  made.file = read_file(container_path(root));
  made.starts.push_back(made.file.size());
  return made;
}

Container make_container(const fs::path& root, const std::vector<std::size_t>& value_sizes,
                         std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> values;
  for (const std::size_t size : value_sizes) values.push_back(random_value(size, random));
  FaultInjectingFileOperations operations;
  return commit_values(root, values, operations);
}

// What a refusal reads as, whichever of the two texts the damaged record's header calls for.
std::string verdict_of(const std::string& scanned) {
  if (scanned == "refused: local group record header is invalid" ||
      scanned == "refused: local group record checksum is invalid") {
    return "refused";
  }
  return scanned;
}

class FilesystemLocalStorageDamageTest : public ::testing::Test {
 protected:
  // Many small groups, 20 bytes to 2 KiB each.
  static const Container& small_groups() {
    static const Container made = [] {
      const TempDirectory directory("damage");
      std::mt19937_64 random(17);
      std::vector<std::size_t> sizes;
      for (int i = 0; i < 100; ++i) sizes.push_back(20 + random() % 2000);
      return make_container(directory.path() / "small", sizes, 1);
    }();
    return made;
  }
  // A group that takes the chunked path, between small ones.
  static const Container& chunked_groups() {
    static const Container made = [] {
      const TempDirectory directory("damage");
      return make_container(directory.path() / "chunked", {100, 2000, (4 << 20) + 300'000, 50}, 2);
    }();
    return made;
  }

  TempDirectory directory_;
};

// Each aligned block of `block` bytes zeroed or garbled in turn, from the first record on.
void expect_blocks(const Container& container, const std::vector<std::size_t>& blocks,
                   std::size_t block, const fs::path& path) {
  const ByteWriter writer(path, container.file);
  std::mt19937_64 random(block);
  for (const bool garbage : {false, true}) {
    for (const std::size_t start : blocks) {
      const std::size_t from = std::max<std::size_t>(start, container.starts.front());
      const std::size_t to = std::min(start + block, container.file.size());
      if (from >= to) continue;
      SCOPED_TRACE(::testing::Message()
                   << (garbage ? "garbage" : "zeros") << " over [" << from << ", " << to << ")");
      Bytes damage(to - from, 0);
      if (garbage) {
        for (std::uint8_t& byte : damage) byte = static_cast<std::uint8_t>(random());
      }
      writer.set(from, damage);
      EXPECT_EQ(verdict_of(scan_of(path, container.file.size())), container.after_damage(from, to));
      writer.set(from, std::span(container.file).subspan(from, to - from));
    }
  }
}

TEST_F(FilesystemLocalStorageDamageTest, ZeroedOrGarbledBlocksOfSmallGroups) {
  const Container& container = small_groups();
  for (const std::size_t block : {std::size_t{512}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    std::vector<std::size_t> blocks;
    for (std::size_t at = 0; at < container.file.size(); at += block) blocks.push_back(at);
    expect_blocks(container, blocks, block, directory_.path() / "blocks.bin");
  }
}

// The blocks that hold each record's header and its first payload bytes, each chunk boundary
// inside a record, and each record's last bytes.
TEST_F(FilesystemLocalStorageDamageTest, ZeroedOrGarbledBlocksOfChunkedGroups) {
  const Container& container = chunked_groups();
  for (const std::size_t block : {std::size_t{512}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    std::vector<std::size_t> blocks;
    for (std::size_t record = 0; record + 1 < container.starts.size(); ++record) {
      const std::size_t start = container.starts[record], end = container.starts[record + 1];
      for (std::size_t at : {start, start + 8, start + 16, start + block, end - 1}) {
        if (at < end) blocks.push_back(at / block * block);
      }
      for (std::size_t at = start + kChunk; at < end; at += kChunk) {
        blocks.push_back(at / block * block);
        blocks.push_back(at / block * block - block);
      }
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    expect_blocks(container, blocks, block, directory_.path() / "blocks.bin");
  }
}

// Random bytes from inside a header's length on: the header keeps its tag and shows a checksum, as
// a torn header that kept its length does, but the bytes after it are no group's framing.
TEST_F(FilesystemLocalStorageDamageTest, AGarbledLengthIsNoTornHeader) {
  const Container& container = small_groups();
  const fs::path path = directory_.path() / "garbled.bin";
  const ByteWriter writer(path, container.file);
  std::mt19937_64 random(9);
  for (const std::size_t record : {std::size_t{0}, std::size_t{30}, std::size_t{60}}) {
    for (const std::size_t from :
         {std::size_t{5}, std::size_t{6}, std::size_t{8}, std::size_t{11}}) {
      SCOPED_TRACE(::testing::Message() << "record " << record << " from header byte " << from);
      const std::size_t at = container.starts[record] + from;
      Bytes garbage(512);
      for (std::uint8_t& byte : garbage) byte = static_cast<std::uint8_t>(random());
      writer.set(at, garbage);
      EXPECT_EQ(verdict_of(scan_of(path, container.file.size())), "refused");
      writer.set(at, std::span(container.file).subspan(at, garbage.size()));
    }
  }
}

// Bytes gone from a middle record (its tail, or a run inside its value) shift every later record,
// which then starts nowhere the damaged one's header or layout points to. Opened by the storage:
// refused, the file untouched.
TEST_F(FilesystemLocalStorageDamageTest, ShortenedRecordsAndRemovedBytesAreRefused) {
  const Container& container = small_groups();
  const auto without = [&](std::size_t from, std::size_t count) {
    Bytes file = container.file;
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(from),
               file.begin() + static_cast<std::ptrdiff_t>(from + count));
    return file;
  };
  std::vector<RecoveryCase> cases;
  for (const std::size_t record :
       {std::size_t{0}, std::size_t{1}, std::size_t{75}, container.last() - 1}) {
    const std::size_t start = container.starts[record], end = container.starts[record + 1];
    const std::string at = "record " + std::to_string(record);
    for (const std::size_t lost : {std::size_t{1}, std::size_t{10}, (end - start) / 2}) {
      cases.push_back({at + " lost its last " + std::to_string(lost) + " bytes",
                       without(end - lost, lost), std::nullopt, 0,
                       "local group record checksum is invalid"});
    }
    if (end - start > 200) {
      cases.push_back({at + " lost 100 bytes of its value", without(start + 80, 100), std::nullopt,
                       0, "local group record checksum is invalid"});
    }
  }
  expect_recovery(cases, directory_.path() / "cases");
}

// A payload bit of one record and a header bit of the next: nothing ties the next record to the
// damaged one, but the groups after it end the file. When the next record is the last, a torn
// append could have left the same, and it is cut.
TEST_F(FilesystemLocalStorageDamageTest, APayloadBitAndTheNextHeaderBitAreRefusedBeforeTheLast) {
  const Container& container = small_groups();
  const fs::path path = directory_.path() / "bits.bin";
  const ByteWriter writer(path, container.file);
  for (const std::size_t record : {std::size_t{0}, std::size_t{40}, container.last() - 1}) {
    const std::size_t next = container.starts[record + 1];
    const std::size_t payload_byte = (container.starts[record] + 16 + next) / 2;
    const std::string expected =
        record + 1 == container.last() ? container.cut_before(record) : "refused";
    writer.set(payload_byte, container.file[payload_byte] ^ 0x10);
    for (std::size_t bit = 0; bit < 16 * 8; ++bit) {
      SCOPED_TRACE(::testing::Message() << "record " << record << ", next header bit " << bit);
      const std::size_t at = next + bit / 8;
      writer.set(at, container.file[at] ^ static_cast<std::uint8_t>(0x80 >> (bit % 8)));
      EXPECT_EQ(verdict_of(scan_of(path, container.file.size())), expected);
      writer.set(at, container.file[at]);
    }
    writer.set(payload_byte, container.file[payload_byte]);
  }
}

// Every write of the storage that the device drops in turn, though it reported success: the
// header's, each small record's, each chunk of the chunked ones and their checksums, and the
// zeros written ahead. Losing any write of a group before the last is refused at the next open,
// the file untouched; losing the last group's is what a torn last append leaves, and is cut.
TEST_F(FilesystemLocalStorageDamageTest, EachLostWriteOfAGroupBeforeTheLastIsRefused) {
  const std::vector<std::size_t> sizes{0, 90, 5000, (4 << 20) + 300'000, 40, 70'000, 3, 12};
  const auto values = [&] {
    std::mt19937_64 random(5);
    std::vector<std::string> made;
    for (const std::size_t size : sizes) made.push_back(random_value(size, random));
    return made;
  }();
  // Commits every group through `operations`. With `owners`, notes which group each write to the
  // container belonged to: past the last group for the header and for zeros written ahead.
  const auto commit_all = [&](const fs::path& root, FaultInjectingFileOperations& operations,
                              std::vector<std::size_t>* owners) {
    auto storage = open_storage(root, 1ull << 40, operations);
    const auto container_writes = [&] {
      std::vector<std::uint64_t> offsets;
      for (const auto& range : operations.ranges()) {
        if (range.call == FaultInjectingFileOperations::Call::WriteAt &&
            range.path.filename() == FilesystemLocalStorage::kContainerFileName) {
          offsets.push_back(range.offset);
        }
      }
      return offsets;
    };
    if (owners != nullptr) owners->resize(container_writes().size(), sizes.size());
    std::size_t record_start = 22;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(storage->commit(group("g" + std::to_string(i)),
                                {put("k" + std::to_string(i), values[i])}),
                true);
      if (owners == nullptr) continue;
      const std::size_t record_end = records_end(read_file(container_path(root)));
      const std::vector<std::uint64_t> offsets = container_writes();
      for (std::size_t w = owners->size(); w < offsets.size(); ++w) {
        const bool of_the_group = offsets[w] >= record_start && offsets[w] < record_end;
        owners->push_back(of_the_group ? i : sizes.size());
      }
      record_start = record_end;
    }
  };
  FaultInjectingFileOperations plain;
  std::vector<std::size_t> owners;
  commit_all(directory_.path() / "plain", plain, &owners);
  ASSERT_GT(std::count(owners.begin(), owners.end(), 3), 2) << "the chunked group took one write";

  for (std::size_t lost = 0; lost < owners.size(); ++lost) {
    SCOPED_TRACE(::testing::Message() << "write " << lost << " of group " << owners[lost]);
    const fs::path root = directory_.path() / ("lost" + std::to_string(lost));
    FaultInjectingFileOperations operations;
    operations.inject({.call = FaultInjectingFileOperations::Call::WriteAt,
                       .path_end = std::string(FilesystemLocalStorage::kContainerFileName),
                       .after = lost,
                       .lost = true});
    commit_all(root, operations, nullptr);
    const Bytes before = read_file(container_path(root));
    auto reopened = FilesystemLocalStorage::open_with_threshold(root, 1ull << 40);
    if (lost == 0) {
      expect_failure(reopened, ErrorKind::Integrity, "local container header is invalid");
    } else if (owners[lost] == sizes.size()) {
      ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
      EXPECT_EQ((*reopened)->counters().tail_repairs, 0u) << "zeros written ahead were lost";
    } else if (owners[lost] + 1 < sizes.size()) {
      ASSERT_FALSE(reopened.has_value());
      EXPECT_EQ(reopened.error().kind(), ErrorKind::Integrity);
      EXPECT_EQ(read_file(container_path(root)), before) << "a refused open changed the file";
    } else {
      ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
      EXPECT_EQ(state_of(**reopened).size(), sizes.size() - 1);
    }
  }
}

// A first value that puts the next group's record header across a 512-byte sector boundary,
// `k` bytes into it: the first record is 59 bytes longer than its value.
std::string value_putting_the_next_header_across_a_sector(std::size_t k) {
  return std::string((512 - k - 59 + 1024) % 512 + 512, 'f');
}

// What a crash leaves while the torn append's header kept its length, and single faults before an
// intact last group, where values made of record images make the two look alike: each crash state
// is cut, each fault refused with the file untouched, but for the shapes the storage's header
// names, pinned here as it states them.
TEST_F(FilesystemLocalStorageDamageTest, CrashStatesAreCutAndSingleFaultsRefusedWhateverValues) {
  using Call = FaultInjectingFileOperations::Call;
  const std::string header_invalid = "local group record header is invalid";
  const Bytes image = record_image();  // of a group no record carries
  const auto ending_with_image = [&](std::size_t size) {
    return std::string(size - image.size(), 'v') + std::string(image.begin(), image.end());
  };
  const auto lose_write = [](FaultInjectingFileOperations& operations, std::size_t after) {
    operations.inject({.call = Call::WriteAt,
                       .path_end = std::string(FilesystemLocalStorage::kContainerFileName),
                       .after = after,
                       .lost = true});
  };
  int built = 0;
  const auto commit = [&](const std::vector<std::string>& values,
                          const std::function<void(FaultInjectingFileOperations&, std::size_t)>&
                              before_commit = {}) {
    FaultInjectingFileOperations operations;
    return commit_values(directory_.path() / ("built" + std::to_string(built++)), values,
                         operations, [&](std::size_t i) {
                           if (before_commit) before_commit(operations, i);
                         });
  };
  const auto zero = [](Bytes& file, std::size_t from, std::size_t to) {
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(from),
              file.begin() + static_cast<std::ptrdiff_t>(to), 0);
  };
  std::vector<RecoveryCase> cases;

  // A record over 4 MiB written in chunks, its checksum write never made (as a kill before it
  // leaves it), its value ending with an image; its payload length's last byte is 0, so from a
  // boundary at byte 11 the header reads as zeros.
  const std::size_t chunked_value = (5 << 20) + 256 - 21;
  for (const std::size_t k : {6, 11, 14}) {
    const std::string first = value_putting_the_next_header_across_a_sector(k);
    const std::size_t chunks = (16 + 21 + chunked_value + kChunk - 1) / kChunk;
    const Container made = commit({first, ending_with_image(chunked_value)},
                                  [&](FaultInjectingFileOperations& operations, std::size_t i) {
                                    if (i == 1) lose_write(operations, chunks);
                                  });
    ASSERT_EQ(made.starts[1] % 512, 512 - k);
    cases.push_back({"a chunked record before its checksum, its header across a sector " +
                         std::to_string(k) + " bytes in",
                     made.file, State{{"k0", first}}, made.starts[1]});
  }

  // Power lost while a small record was written, its header across a sector boundary: the later
  // sector lost from a boundary inside the checksum, or the first one lost up to a boundary at the
  // end of the tag or inside the length's high zero bytes. The length survived.
  for (const auto& [k, later_lost] : {std::pair{std::size_t{12}, true}, {14, true}, {15, true},
                                      {4, false}, {8, false}}) {
    const std::string first = value_putting_the_next_header_across_a_sector(k);
    const Container made = commit({first, ending_with_image(3000)});
    const std::size_t at = made.starts[1];
    ASSERT_EQ(at % 512, 512 - k);
    Bytes file = made.file;
    if (later_lost) {
      zero(file, at + k, at + k + 512);
    } else {
      zero(file, at, at + k);
    }
    cases.push_back({std::string(later_lost ? "the later" : "the first") +
                         " sector of a header across a boundary " + std::to_string(k) +
                         " bytes in lost",
                     file, State{{"k0", first}}, at});
  }

  // A copy of this container taken after its first two groups, as a value: images of groups
  // that recovery accepts, ending where the next group starts.
  const std::vector<std::string> firsts{std::string(100, 'a'), std::string(100, 'b')};
  const Bytes copy = commit(firsts).file;
  std::vector<std::string> values = firsts;
  values.push_back(std::string(3000, 'c'));
  values.push_back(std::string(100, 'd'));
  values.push_back(std::string(6000, 'p') + std::string(copy.begin(), copy.end()));
  values.push_back(std::string(100, 'f'));
  cases.push_back({"the write of a middle group lost, the group before the last ending with a copy",
                   commit(values,
                          [&](FaultInjectingFileOperations& operations, std::size_t i) {
                            if (i == 2) lose_write(operations, 0);
                          })
                       .file,
                   std::nullopt, 0, header_invalid});
  // Its first block's write lost instead: the block keeps the group before it, zeros after.
  const Container with_copy = commit(values);
  Bytes block_lost = with_copy.file;
  const std::size_t at = with_copy.starts[4];
  zero(block_lost, at, (at / 4096 + 1) * 4096);
  cases.push_back({"the first block of the group that ends with a copy lost", block_lost,
                   std::nullopt, 0, header_invalid});

  // Bytes removed from a middle group's value, exactly as many as the groups after it hold, so
  // that they all lie inside its declared length.
  const Container removed_from =
      commit({std::string(100, 'a'), std::string(20000, 'b'), std::string(100, 'c'),
              std::string(200, 'd'), std::string(300, 'e')});
  Bytes removed = removed_from.file;
  const std::size_t later_bytes = removed.size() - removed_from.starts[2];
  removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(removed_from.starts[1] + 1000),
                removed.begin() + static_cast<std::ptrdiff_t>(removed_from.starts[1] + 1000 +
                                                              later_bytes));
  cases.push_back({"bytes removed from a middle group, the later groups inside its length",
                   removed, std::nullopt, 0, "local group record checksum is invalid"});

  // Power lost during the chunked path's last write, the checksum's 4 bytes, which a sector
  // boundary splits (the header 13, 14 or 15 bytes into its sector): one side as written, the
  // other still the zeros the header went down with, every payload byte on disk. Whatever the
  // value ends with, this is the torn last append.
  {
    std::mt19937_64 random(99);
    const Bytes other_container = [&] {
      const fs::path root = directory_.path() / "other";
      {
        auto other = open_storage(root);
        EXPECT_EQ(other->commit(group("other-a"), {put("a", std::string(100, 'a'))}), true);
        EXPECT_EQ(other->commit(group("other-b"), {put("b", std::string(200, 'b'))}), true);
      }
      return read_file(container_path(root));
    }();
    const std::size_t size = (5 << 20) + 1000;
    const auto ending_with = [&](const Bytes& tail) {
      return std::string(size - tail.size(), 'v') + std::string(tail.begin(), tail.end());
    };
    for (const std::size_t k : {13, 14, 15}) {
      const std::string first = value_putting_the_next_header_across_a_sector(k);
      const Bytes accepted_image = hand_record(
          "GRP1", local_codec::encode_group("g0", {put("k0", first)}).value());
      const std::pair<const char*, std::string> values[] = {
          {"an image of a group not accepted", ending_with(image)},
          {"a copy of another database's container", ending_with(other_container)},
          {"an image of an accepted group", ending_with(accepted_image)},
          {"random bytes", random_value(size, random)},
      };
      for (const auto& [ending, value] : values) {
        const Container made = commit({first, value});
        const std::size_t at = made.starts[1];
        ASSERT_EQ(at % 512, 512 - k);
        for (const bool written_first : {true, false}) {
          Bytes file = made.file;
          if (written_first) {
            zero(file, at + k, at + 16);
          } else {
            zero(file, at + 12, at + k);
          }
          cases.push_back({"the checksum of a chunked record torn " + std::to_string(k) +
                               " bytes into its header, " +
                               (written_first ? "its first" : "its second") +
                               " part written, the value ending with " + ending,
                           file, State{{"k0", first}}, at});
        }
      }
    }
  }

  // A single fault in a middle group, the group before the last built to match the last: its
  // value opens an image of the accepted group "g0" whose length runs through the last record,
  // or ends with an image of a record of the last group's identifier. Where the damaged record
  // kept its header, nothing after its end is the torn append's, and the fault is refused. Where
  // its whole write was lost, the same bytes are what a power loss leaves of an append whose first
  // sectors never reached the disk and whose value holds images of the later records, so it is
  // cut, as the storage's header says.
  {
    std::mt19937_64 random(3);
    std::vector<std::string> plain;
    for (const std::size_t size : {100, 200, 3000, 300}) {
      plain.push_back(random_value(size, random));
    }
    const std::string last = random_value(400, random);
    const Bytes last_record =
        hand_record("GRP1", local_codec::encode_group("g5", {put("k5", last)}).value());
    Bytes opening = local_codec::encode_group("g0", {put("x", "")}).value();
    opening.resize(opening.size() - 9);  // the value length, then the name "x"
    for (int i = 7; i >= 0; --i) {
      opening.push_back(static_cast<std::uint8_t>(last_record.size() >> (8 * i)));
    }
    opening.push_back('x');
    const Bytes through_the_last = hand_record("GRP1", concat({opening, last_record}));
    const Bytes last_group_image =
        hand_record("GRP1", local_codec::encode_group("g5", {put("x", "forged")}).value());
    const std::pair<const char*, std::string> predecessors[] = {
        {"(c) opens an image of g0 through the last record",
         std::string(through_the_last.begin(), through_the_last.begin() + 36)},
        {"(d) ends with an image of the last group",
         std::string(490 - last_group_image.size(), 'd') +
             std::string(last_group_image.begin(), last_group_image.end())},
    };
    for (const auto& [shape, predecessor] : predecessors) {
      std::vector<std::string> values = plain;
      values.push_back(predecessor);
      values.push_back(last);
      const Container made = commit(values);
      const std::string of = std::string(", the group before the last ") + shape;
      // The sector that holds the end of g2 and the start of g3, so that no record starts where
      // g2's header or layout says it ends.
      const std::size_t sector = (made.starts[3] - 1) / 512 * 512;
      ASSERT_LT(made.starts[3], sector + 512);
      Bytes zeroed = made.file;
      zero(zeroed, sector, sector + 512);
      cases.push_back({"the sector across the end of g2 zeroed" + of, zeroed, std::nullopt, 0,
                       "local group record checksum is invalid"});
      Bytes garbled = made.file;
      for (std::size_t at = sector; at < sector + 512; ++at) {
        garbled[at] = static_cast<std::uint8_t>(1 + random() % 255);
      }
      cases.push_back({"the sector across the end of g2 garbled" + of, garbled, std::nullopt, 0,
                       "local group record checksum is invalid"});
      for (const std::size_t lost : {1, 2, 3}) {
        const Container made_lost =
            commit(values, [&](FaultInjectingFileOperations& operations, std::size_t i) {
              if (i == lost) lose_write(operations, 0);
            });
        State kept;
        for (std::size_t i = 0; i < lost; ++i) kept["k" + std::to_string(i)] = values[i];
        cases.push_back({"the write of g" + std::to_string(lost) + " lost" + of, made_lost.file,
                         kept, made_lost.starts[lost]});
      }
    }
  }

  // Still refused, as the storage's header says: the torn append lost its header, and its value
  // is an image whose own value ends in zeros, which match every tear among them.
  const Bytes zeros_image = hand_record(
      "GRP1",
      local_codec::encode_group("image", {put("x", "forged" + std::string(1200, '\0'))}).value());
  const std::string first(100, 'a');
  Container zeros_made =
      commit({first, std::string(100, 'v') + std::string(zeros_image.begin(), zeros_image.end())});
  zero(zeros_made.file, zeros_made.starts[1], zeros_made.starts[1] + 16);
  cases.push_back({"a lost header before an image whose value ends in zeros", zeros_made.file,
                   std::nullopt, 0, header_invalid});

  expect_recovery(cases, directory_.path() / "cases");
}

}  // namespace
}  // namespace quillmere::filesystem_local_storage_damage_test
