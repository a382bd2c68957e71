#include "adapters/filesystem_local_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fault_injecting_file_operations.hpp"
#include "local_container.hpp"
#include "local_container_format.hpp"
#include "local_storage_fixtures.hpp"
#include "page_buffers.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::filesystem_local_storage_test {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// The header as the format draws it: 20 bytes of magic, then version 1 as a big-endian u16.
const Bytes kHeader = concat({bytes("BRANTOL-LOCAL-GROUPS"), hex("0001")});

int next_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

class FilesystemLocalStorageTest : public ::testing::Test {
 protected:
  fs::path root() const { return directory_.path() / "db"; }
  fs::path container() const { return container_path(root()); }

  TempDirectory directory_;
};

// ---- Exact bytes -------------------------------------------------------------------------------

TEST_F(FilesystemLocalStorageTest, NewRootHoldsExactlyTheHeaderAndThenTheGroupRecord) {
  const fs::path nested = directory_.path() / "a" / "b" / "db";
  auto storage = open_storage(nested);
  ASSERT_TRUE(storage);
  EXPECT_EQ(read_file(container_path(nested)), kHeader);
  EXPECT_EQ(storage->counters().syncs, 1u);

  ASSERT_EQ(storage->commit(group("g"), {put("a", "b")}), true);
  // Tag, payload length 20, CRC-32 of the payload, then the payload: identifier length 1,
  // one operation, "g", kind put, name length 1, value length 1, "a", "b".
  const Bytes expected = concat({kHeader, bytes("GRP1"), hex("0000000000000014"), hex("4a5cd334"),
                                 hex("0001"), hex("00000001"), bytes("g"), hex("01"), hex("0001"),
                                 hex("0000000000000001"), bytes("a"), bytes("b")});
  EXPECT_EQ(container_records(container_path(nested)), expected);
  EXPECT_EQ(state_of(*storage), (State{{"a", "b"}}));
  const LocalCounterSnapshot counters = storage->counters();
  EXPECT_EQ(counters.syncs, 2u);
  EXPECT_EQ(counters.commit_calls, 1u);
  EXPECT_EQ(counters.groups_committed, 1u);
  EXPECT_EQ(counters.operations_committed, 1u);
  EXPECT_EQ(counters.value_bytes_committed, 1u);
  EXPECT_EQ(counters.compactions, 0u);
  // Closing cuts the zeros written ahead: the file is the records alone.
  storage.reset();
  EXPECT_EQ(read_file(container_path(nested)), expected);
}

// Three 1,000-byte puts under one name with threshold 1: the first two are appended (the file
// stays below twice its snapshot), the third compacts the file into one snapshot record.
TEST_F(FilesystemLocalStorageTest, CompactionWritesExactlyTheSnapshotRecord) {
  auto storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  const std::string x(1000, 'x'), y(1000, 'y'), z(1000, 'z');
  ASSERT_EQ(storage->commit(group("g1"), {put("a", x)}), true);
  ASSERT_EQ(storage->commit(group("g2"), {put("a", y)}), true);
  EXPECT_EQ(storage->counters().compactions, 0u);
  EXPECT_EQ(container_records(container()).size(), 22u + 2 * (16 + 1020));
  ASSERT_EQ(storage->commit(group("g3"), {put("a", z)}), true);

  // Counts 1 value and 3 receipts; the value "a" = 1,000 z; receipts ascending, each with the
  // SHA-256 of its group's payload.
  const Bytes payload =
      concat({hex("00000001"), hex("00000003"), hex("0001"), hex("00000000000003e8"), bytes("a"),
              bytes(z), hex("0002"), bytes("g1"),
              hex("82cb3db7246a2ca4e4c0a0388acde639b19099627ca38783baaf9a3cd3b5a659"), hex("0002"),
              bytes("g2"), hex("9ae2ddf664ad4e880ad362d466aa3aaa29f7814e002aa6f0fb642270181be853"),
              hex("0002"), bytes("g3"),
              hex("92aa29e8cb797a985ef35c8cf160d3b0bf4cf2cbbacc255eb722fb8e8af87038")});
  ASSERT_EQ(payload.size(), 1127u);
  const Bytes expected =
      concat({kHeader, bytes("SNP1"), hex("0000000000000467"), hex("4e5ff219"), payload});
  EXPECT_EQ(read_file(container()), expected);
  EXPECT_FALSE(fs::exists(root() / FilesystemLocalStorage::kCompactionFileName));

  const LocalCounterSnapshot counters = storage->counters();
  EXPECT_EQ(counters.compactions, 1u);
  // The append would have made 3,130 bytes; the snapshot file has 1,165.
  EXPECT_EQ(counters.compaction_bytes_reclaimed, 1965u);
  EXPECT_EQ(counters.groups_committed, 3u);
  EXPECT_EQ(counters.syncs, 4u);
  EXPECT_EQ(state_of(*storage), (State{{"a", z}}));

  // The receipts live on in the snapshot, in this storage and after a reopen.
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    EXPECT_EQ(storage->commit(group("g1"), {put("a", x)}), false);
    EXPECT_EQ(storage->commit(group("g3"), {put("a", z)}), false);
    EXPECT_EQ(state_of(*storage), (State{{"a", z}}));
    storage.reset();
    storage = open_storage(root(), 1);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->counters().tail_repairs, 0u);
  }
}

// ---- Operations --------------------------------------------------------------------------------

TEST_F(FilesystemLocalStorageTest, GroupsApplyTheirOperationsInOrderAndSurviveReopen) {
  struct Case {
    const char* name;
    std::vector<std::vector<LocalOperation>> groups;
    State expected;
  };
  const Case cases[] = {
      {"append to a missing name creates it", {{append("a", "xy")}}, {{"a", "xy"}}},
      {"put then two appends read back whole",
       {{put("a", "1")}, {append("a", "23")}, {append("a", "456"), put("b", "")}},
       {{"a", "123456"}, {"b", ""}}},
      {"put then delete in one group leaves no value", {{put("a", "1"), erase("a")}}, {}},
      {"deleting a missing name succeeds", {{erase("missing"), put("b", "2")}}, {{"b", "2"}}},
      {"delete then append in one group keeps only the appended bytes",
       {{put("a", "old")}, {erase("a"), append("a", "new")}},
       {{"a", "new"}}},
      {"an empty put is a value", {{put("a", "x")}, {put("a", "")}}, {{"a", ""}}},
      {"a later put replaces appended extents",
       {{put("a", "1"), append("a", "2")}, {append("a", "3")}, {put("a", "4")}},
       {{"a", "4"}}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = directory_.path() / ("case" + std::to_string(index++));
    auto storage = open_storage(case_root);
    ASSERT_TRUE(storage);
    int number = 0;
    for (const auto& operations : c.groups) {
      ASSERT_EQ(storage->commit(group("g" + std::to_string(number++)), operations), true);
    }
    EXPECT_EQ(state_of(*storage), c.expected);
    storage.reset();
    storage = open_storage(case_root);
    ASSERT_TRUE(storage);
    EXPECT_EQ(state_of(*storage), c.expected) << "recovery disagrees with the live index";
  }
}

TEST_F(FilesystemLocalStorageTest, ReadsListsAndCountsWhatWasStored) {
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->commit(group("g"), {put("branch/b", "2"), put("branch/a", "1"),
                                         put("branchx", "3"), put("vfs/x", "4"), erase("vfs/x")}),
            true);
  auto listed = storage->list(LocalPrefix::parse("branch/").value());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<LocalName>{name("branch/a"), name("branch/b")}));
  auto everything = storage->list(LocalPrefix::parse("").value());
  ASSERT_TRUE(everything.has_value());
  EXPECT_EQ(everything->size(), 3u);

  expect_failure(storage->read(name("vfs/x")), ErrorKind::Missing, "local value is missing: vfs/x");
  auto value = storage->read(name("branchx"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, bytes("3"));
  const LocalCounterSnapshot counters = storage->counters();
  EXPECT_EQ(counters.reads, 1u);
  EXPECT_EQ(counters.bytes_read, 1u);
  EXPECT_EQ(counters.lists, 2u);
  EXPECT_EQ(counters.operations_committed, 5u);
  EXPECT_EQ(counters.value_bytes_committed, 4u);
}

// A page-sized value is read into a buffer kept from an earlier page: every byte of the answer is
// the stored value's, none the earlier page's, whether it was stored whole or appended in parts.
TEST_F(FilesystemLocalStorageTest, APageReadIntoAKeptBufferAnswersOnlyTheStoredBytes) {
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  std::string page(kPageBufferBytes, '\0');
  for (std::size_t at = 0; at < page.size(); ++at) page[at] = static_cast<char>(at * 7 % 251);
  const std::string half(page.data(), page.size() / 2);
  const std::string rest(page.data() + half.size(), page.size() - half.size());
  ASSERT_EQ(storage->commit(group("g"), {put("whole", page), put("parts", half)}), true);
  ASSERT_EQ(storage->commit(group("h"), {append("parts", rest)}), true);
  for (const char* stored : {"whole", "parts"}) {
    for (std::size_t kept = 0; kept < kKeptPageBuffers; ++kept) {
      std::vector<std::uint8_t> earlier(kPageBufferBytes, 0xEE);
      give_back_page_buffer(earlier);
    }
    auto value = storage->read(name(stored));
    ASSERT_TRUE(value.has_value()) << stored;
    EXPECT_EQ(*value, bytes(page)) << stored;
  }
}

TEST_F(FilesystemLocalStorageTest, RepeatedGroupsAreAnsweredByTheirReceipts) {
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  const std::vector<LocalOperation> operations{put("a", "1"), append("a", "2")};
  ASSERT_EQ(storage->commit(group("g"), operations), true);
  for (int reopen = 0; reopen < 2; ++reopen) {
    SCOPED_TRACE(reopen);
    const Bytes file = read_file(container());
    EXPECT_EQ(storage->commit(group("g"), operations), false);
    EXPECT_EQ(read_file(container()), file) << "a duplicate wrote to the container";
    auto collided = storage->commit(group("g"), {put("a", "other")});
    expect_failure(collided, ErrorKind::IdentityCollision, "identity collision: g");
    if (!collided) {
      EXPECT_EQ(collided.error().detail(), ErrorDetail(IdentifierDetail{"g"}));
    }
    EXPECT_EQ(storage->counters().duplicate_groups, 1u);
    EXPECT_EQ(storage->counters().commit_calls, reopen == 0 ? 3u : 2u);
    // The storage goes on working after both answers.
    ASSERT_EQ(storage->commit(group("next" + std::to_string(reopen)), {put("b", "x")}), true);
    storage.reset();
    storage = open_storage(root());
    ASSERT_TRUE(storage);
  }
  EXPECT_EQ(state_of(*storage), (State{{"a", "12"}, {"b", "x"}}));
}

TEST_F(FilesystemLocalStorageTest, EncoderRefusalsLeaveTheStorageUsable) {
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  expect_failure(storage->commit(group("g"), {}), ErrorKind::ContractViolation,
                 "local operation group cannot be empty");
  EXPECT_EQ(storage->counters().commit_calls, 0u);
  EXPECT_EQ(storage->commit(group("g"), {put("a", "1")}), true);
}

// ---- Open, lock and close ----------------------------------------------------------------------

TEST_F(FilesystemLocalStorageTest, OpenRefusesWhatIsNotItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    std::uint64_t threshold;
    ErrorKind kind;
    std::string message;
    const char* below = nullptr;  // the root opened is this path below the arranged one
  };
  const fs::path elsewhere = directory_.path() / "elsewhere";
  const Case cases[] = {
      {"threshold 0", [](const fs::path&) {}, 0, ErrorKind::ContractViolation,
       "local compaction threshold must be positive"},
      {"root is a regular file", [](const fs::path& r) { write_file(r, bytes("x")); }, 1,
       ErrorKind::StorageUnavailable, "local root is not a directory"},
      {"root below a regular file", [](const fs::path& r) { write_file(r, bytes("x")); }, 1,
       ErrorKind::StorageUnavailable, "local storage failed during open root: Not a directory",
       "db"},
      {"container is a directory",
       [](const fs::path& r) { fs::create_directories(container_path(r)); }, 1,
       ErrorKind::StorageUnavailable, "local container is not a regular file"},
      {"container is a link to a valid container",
       [&](const fs::path& r) {
         fs::create_directories(r);
         write_file(elsewhere, kHeader);
         fs::create_symlink(elsewhere, container_path(r));
       },
       1, ErrorKind::StorageUnavailable, "local container is not a regular file"},
      {"container is a FIFO",
       [](const fs::path& r) {
         fs::create_directories(r);
         ASSERT_EQ(::mkfifo(container_path(r).c_str(), 0644), 0);
       },
       1, ErrorKind::StorageUnavailable, "local container is not a regular file"},
      {"lock is a dangling link",
       [&](const fs::path& r) {
         fs::create_directories(r);
         fs::create_symlink(directory_.path() / "planted.lock",
                            r / FilesystemLocalStorage::kLockFileName);
       },
       1, ErrorKind::StorageUnavailable, "local owner lock is not a regular file"},
      {"lock is a directory",
       [](const fs::path& r) { fs::create_directories(r / FilesystemLocalStorage::kLockFileName); },
       1, ErrorKind::StorageUnavailable, "local owner lock is not a regular file"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path case_root = directory_.path() / ("case" + std::to_string(index++));
    c.arrange(case_root);
    if (c.below != nullptr) case_root /= c.below;
    const int free_before = next_free_descriptor();
    expect_failure(FilesystemLocalStorage::open_with_threshold(case_root, c.threshold), c.kind,
                   c.message);
    EXPECT_EQ(next_free_descriptor(), free_before) << "a failed open left a descriptor open";
  }
  EXPECT_FALSE(fs::exists(directory_.path() / "planted.lock")) << "the lock followed a link";
  EXPECT_EQ(read_file(elsewhere), kHeader);
}

TEST_F(FilesystemLocalStorageTest, AnOpenRootIsRefusedToEveryOtherOpener) {
  auto first = open_storage(root());
  ASSERT_TRUE(first);
  const std::string refused = "local directory is already open by another database or snapshot";
  expect_failure(FilesystemLocalStorage::open_with_threshold(root(), 1),
                 ErrorKind::StorageUnavailable, refused);

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto opened = FilesystemLocalStorage::open_with_threshold(root(), 1);
    const char answer = !opened && opened.error().message() == refused ? 'R' : 'X';
    (void)::write(report[1], &answer, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char answer = 0;
  EXPECT_EQ(::read(report[0], &answer, 1), 1);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(answer, 'R') << "another process opened a root that is open here";

  // The refusals did not disturb the first storage.
  ASSERT_EQ(first->commit(group("g"), {put("a", "1")}), true);
  ASSERT_TRUE(first->close().has_value());
  ASSERT_TRUE(first->close().has_value()) << "closing twice is harmless";
  for (const auto& attempt : std::vector<std::function<Status()>>{
           [&] { return outcome_of(first->read(name("a"))); },
           [&] { return outcome_of(first->list(LocalPrefix::parse("").value())); },
           [&] { return outcome_of(first->commit(group("h"), {put("a", "2")})); },
       }) {
    expect_failure(attempt(), ErrorKind::StorageUnavailable, "local storage is closed");
  }
  EXPECT_EQ(first->counters().groups_committed, 1u);
  auto second = open_storage(root());
  ASSERT_TRUE(second);
  EXPECT_EQ(state_of(*second), (State{{"a", "1"}}));
}

TEST_F(FilesystemLocalStorageTest, OpenRemovesALeftoverCompactionFile) {
  fs::create_directories(root());
  const fs::path leftover = root() / FilesystemLocalStorage::kCompactionFileName;
  write_file(leftover, bytes("half a snapshot"));
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  EXPECT_FALSE(fs::exists(leftover));
}

// ---- Recovery ----------------------------------------------------------------------------------

// A valid container of three groups and where each record starts.
struct ThreeGroups {
  Bytes file;
  std::vector<std::size_t> starts;  // offsets of g1, g2, g3, then the end
};

ThreeGroups three_groups(const fs::path& root) {
  ThreeGroups made;
  auto storage = open_storage(root);
  made.starts.push_back(container_records(container_path(root)).size());
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(storage->commit(group("g" + n), {put("k" + n, std::string(40, 'a' + i))}), true);
    made.starts.push_back(container_records(container_path(root)).size());
  }
  made.file = container_records(container_path(root));
  return made;
}

const State kAllThree{
    {"k1", std::string(40, 'b')}, {"k2", std::string(40, 'c')}, {"k3", std::string(40, 'd')}};
const State kFirstTwo{{"k1", std::string(40, 'b')}, {"k2", std::string(40, 'c')}};
const State kFirstOne{{"k1", std::string(40, 'b')}};

TEST_F(FilesystemLocalStorageTest, RecoveryCutsOnlyWhatAnInterruptedAppendCanLeave) {
  const ThreeGroups base = three_groups(directory_.path() / "base");
  const std::size_t g1 = base.starts[0], g2 = base.starts[1], g3 = base.starts[2],
                    end = base.starts[3];
  const auto with = [&](const std::function<void(Bytes&)>& change) {
    Bytes file = base.file;
    change(file);
    return file;
  };
  // A group payload that decodes badly although its CRC matches: a delete carrying one byte.
  const Bytes malformed = concat({hex("0001"), hex("00000001"), bytes("m"), hex("03"), hex("0001"),
                                  hex("0000000000000001"), bytes("k"), bytes("v")});
  const std::vector<RecoveryCase> cases{
      {"intact", base.file, kAllThree, end},
      {"cut inside the last record", Bytes(base.file.begin(), base.file.end() - 7), kFirstTwo, g3},
      {"cut inside the last record header", Bytes(base.file.begin(), base.file.begin() + g3 + 9),
       kFirstTwo, g3},
      {"flipped byte in the last record", with([&](Bytes& f) { f[end - 3] ^= 1; }), kFirstTwo, g3},
      {"last record's length points past the end", with([&](Bytes& f) { f[g3 + 11] += 1; }),
       kFirstTwo, g3},
      {"zeroed tail", with([](Bytes& f) { f.resize(f.size() + 100, 0); }), kAllThree, end},
      {"partial record header at the tail", with([](Bytes& f) {
         for (std::uint8_t b : bytes("GRP1\x00\x00\x01")) f.push_back(b);
       }),
       kAllThree, end},
      {"\"GR\" at the tail", with([](Bytes& f) {
         f.push_back('G');
         f.push_back('R');
       }),
       kAllThree, end},
      {"short garbage at the tail", with([](Bytes& f) {
         for (std::uint8_t b : bytes("xyz")) f.push_back(b);
       }),
       kAllThree, end},
      // A record lost whole, as a dropped write leaves it: the synced group after it ends the
      // file, which the value of a torn append could only mimic with an image of its own.
      {"zeroed record between valid groups",
       with([&](Bytes& f) { std::fill(f.begin() + g2, f.begin() + g3, 0); }), std::nullopt, 0,
       "local group record header is invalid"},
      {"unknown tag with data after it", with([&](Bytes& f) { f[g2] = 'X'; }), std::nullopt, 0,
       "local group record header is invalid"},
      {"zero-length group followed by data",
       with([&](Bytes& f) { std::fill(f.begin() + g2 + 4, f.begin() + g2 + 12, 0); }), std::nullopt,
       0, "local group record header is invalid"},
      {"flipped byte in a middle record", with([&](Bytes& f) { f[g3 - 3] ^= 1; }), std::nullopt, 0,
       "local group record checksum is invalid"},
      {"flipped byte in the first record", with([&](Bytes& f) { f[g2 - 3] ^= 1; }), std::nullopt, 0,
       "local group record checksum is invalid"},
      {"flipped byte in the magic", with([](Bytes& f) { f[3] ^= 1; }), std::nullopt, 0,
       "local container header is invalid"},
      {"malformed group with a good checksum at the end",
       concat({base.file, hand_record("GRP1", malformed)}), std::nullopt, 0,
       "local group record is malformed"},
      {"a group recorded twice is applied once",
       concat({base.file, Bytes(base.file.begin() + g1, base.file.begin() + g2)}), kAllThree,
       end + (g2 - g1)},
      {"snapshot header cut short at the tail",
       concat({base.file, bytes("SNP1"), hex("000000000000")}), std::nullopt, 0,
       "local snapshot record is incomplete"},
      {"snapshot record past the end",
       concat(
           {base.file, bytes("SNP1"), hex("00000000000000ff"), hex("00000000"), hex("0000000000")}),
       std::nullopt, 0, "local snapshot record is incomplete"},
      {"garbage right after the header", concat({kHeader, bytes("0123456789abcdefXYZ")}),
       std::nullopt, 0, "local group record header is invalid"},
      {"short garbage right after the header", concat({kHeader, bytes("xyz")}), std::nullopt, 0,
       "local group record header is invalid"},
      {"partial first record", concat({kHeader, bytes("GRP1"), hex("0000")}), State{}, 22},
  };
  expect_recovery(cases, directory_.path());
}

// Synced groups lie after a damaged record, so cutting there would lose them: every flipped bit
// of a record header, and damage inside a record, is refused, since the next record is tied to
// the damaged one by its header or by the layout of its payload.
TEST_F(FilesystemLocalStorageTest, DamageThatAnIntactRecordFollowsIsRefused) {
  const ThreeGroups base = three_groups(directory_.path() / "base");
  const std::size_t g2 = base.starts[1];
  const std::string header_invalid = "local group record header is invalid";
  const std::string checksum_invalid = "local group record checksum is invalid";
  std::vector<RecoveryCase> cases;
  const auto refused = [&](std::string name, Bytes file, const std::string& message) {
    cases.push_back({std::move(name), std::move(file), std::nullopt, 0, message});
  };
  // The first record and a middle one: the scan treats the position right after the file
  // header apart from later ones.
  for (const std::size_t record : {0, 1}) {
    const std::size_t start = base.starts[record];
    const std::uint64_t payload = base.starts[record + 1] - start - 16;
    for (int bit = 0; bit < 16 * 8; ++bit) {
      Bytes file = base.file;
      file[start + bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      const std::string name = "record at " + std::to_string(start) + ", header bit " +
                               std::to_string(bit);
      if (bit >= 12 * 8) {
        refused(name, file, checksum_invalid);
        continue;
      }
      if (bit < 4 * 8) {
        refused(name, file, header_invalid);
        continue;
      }
      // A length that no longer fits the file is a broken header; one that fits reaches
      // bytes whose checksum is not the record's.
      const std::uint64_t flipped = payload ^ (std::uint64_t{1} << (63 - (bit - 32)));
      const bool fits = flipped != 0 && flipped <= base.file.size() - start - 16;
      refused(name, file, fits ? checksum_invalid : header_invalid);
    }
  }
  Bytes zeroed_header = base.file;
  std::fill_n(zeroed_header.begin() + static_cast<std::ptrdiff_t>(g2), 16, 0);
  refused("middle record's header zeroed before its payload", zeroed_header, header_invalid);
  Bytes zeroed_first = base.file;
  std::fill_n(zeroed_first.begin() + static_cast<std::ptrdiff_t>(base.starts[0]), 16, 0);
  refused("first record's header zeroed before its payload", zeroed_first, header_invalid);

  // A damaged record holding more than a mebibyte: the reading by its layout skips a value
  // longer than any read, and the checksum of the record tied to it spans more than one read.
  const fs::path large_root = directory_.path() / "large";
  std::size_t large_start = 0;
  {
    auto storage = open_storage(large_root);
    ASSERT_EQ(storage->commit(group("g1"), {put("k1", "first")}), true);
    large_start = container_records(container_path(large_root)).size();
    ASSERT_EQ(storage->commit(group("g2"), {put("k2", std::string(3 << 19, 'v'))}), true);
    ASSERT_EQ(storage->commit(group("g3"), {put("k3", std::string(3 << 19, 'w'))}), true);
  }
  const Bytes large = read_file(container_path(large_root));
  Bytes far_length = large;
  far_length[large_start + 4] = 0x80;  // the record now ends far past the end of the file
  refused("length of a mebibyte record damaged", far_length, header_invalid);
  Bytes deep_byte = large;
  deep_byte[large_start + (1 << 20)] ^= 1;
  refused("byte deep in a mebibyte record damaged", deep_byte, checksum_invalid);

  expect_recovery(cases, directory_.path());
}

// A crash can leave, after the last intact record, any prefix of an append whose blocks reached
// the disk in any order, or stray bytes: none of it may keep the database from opening.
TEST_F(FilesystemLocalStorageTest, WhatATornAppendLeavesIsCutWhateverItsBytes) {
  const ThreeGroups base = three_groups(directory_.path() / "base");
  const std::size_t g3 = base.starts[2], end = base.starts[3];
  std::vector<RecoveryCase> cases;
  for (std::size_t size = 1; size <= 64; ++size) {
    Bytes file = base.file;
    for (std::size_t i = 0; i < size; ++i) file.push_back(static_cast<std::uint8_t>(0xa5 ^ i));
    cases.push_back({std::to_string(size) + " non-zero bytes after the last record", file,
                     kAllThree, end});
  }
  Bytes tagged = concat({base.file, bytes("GRP1")});
  for (std::size_t i = 0; i < 60; ++i) tagged.push_back(static_cast<std::uint8_t>(0xa5 ^ i));
  cases.push_back({"a group tag and non-zero bytes after the last record", tagged, kAllThree, end});
  Bytes zeroed_header = base.file;
  std::fill_n(zeroed_header.begin() + static_cast<std::ptrdiff_t>(g3), 16, 0);
  cases.push_back({"last record's header zeroed before its payload", zeroed_header, kFirstTwo, g3});
  Bytes tag_only = base.file;
  std::fill_n(tag_only.begin() + static_cast<std::ptrdiff_t>(g3 + 4), 12, 0);
  cases.push_back({"last record's header zeroed after its tag", tag_only, kFirstTwo, g3});
  expect_recovery(cases, directory_.path());
}

// ---- Record images inside values ---------------------------------------------------------------

// A closed container holding group "g1" and then group "g2", which puts `value` under "blob",
// and where g2 starts.
struct ImageContainer {
  Bytes file;
  std::size_t g2 = 0;
};

// Where that value starts in g2's record: after the record header and the payload's framing of
// "g2" and "blob".
constexpr std::size_t kBlobInRecord = 16 + 6 + 2 + 11 + 4;

ImageContainer image_container(const fs::path& root, const std::string& value) {
  ImageContainer made;
  auto storage = open_storage(root);
  EXPECT_EQ(storage->commit(group("g1"), {put("k1", "first")}), true);
  made.g2 = container_records(container_path(root)).size();
  EXPECT_EQ(storage->commit(group("g2"), {put("blob", value)}), true);
  storage.reset();
  made.file = read_file(container_path(root));
  return made;
}

// A value may hold the image of an intact record. However the append that holds it is torn, the
// image is never taken for a record after the tear: the scan cuts back to the last whole group.
TEST_F(FilesystemLocalStorageTest, ARecordImageInATornValueIsCutWithTheAppend) {
  const Bytes image = record_image();
  std::string back_to_back;
  for (int i = 0; i < 40; ++i) back_to_back.append(image.begin(), image.end());
  const struct {
    const char* name;
    std::string value;
    bool ends_with_image;
  } shapes[] = {
      {"an image at offset 500 of 3,000 bytes", with_image(std::string(3000, 'v'), 500, image),
       false},
      {"a value that is the image alone", std::string(image.begin(), image.end()), true},
      {"images back to back", back_to_back, true},
  };
  int index = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const fs::path shape_root = directory_.path() / ("shape" + std::to_string(index++));
    const ImageContainer made = image_container(shape_root, shape.value);
    const std::string cut_to_g1 = "g1 up to " + std::to_string(made.g2);
    // Zeros over the append's tag and any earlier copy of the image, the image that ends the file
    // left whole: byte for byte a lost record followed by the last group, which is refused.
    const std::size_t last_image = made.file.size() - image.size();
    const std::size_t copy_before = made.g2 + kBlobInRecord == last_image
                                        ? made.g2 + 4
                                        : last_image - image.size() + 1;
    const auto zeroed_head_verdict = [&](std::size_t zeros_end) {
      const bool lost_record_shape =
          shape.ends_with_image && zeros_end >= copy_before && zeros_end <= last_image;
      return lost_record_shape ? "refused: local group record header is invalid" : cut_to_g1;
    };
    // Cut short, as a growing file is left.
    const fs::path whole = directory_.path() / "whole.bin";
    write_file(whole, made.file);
    // Cut short before zeros, as the zeros written ahead of small appends leave it.
    Bytes before_zeros(made.file.begin(), made.file.begin() + static_cast<std::ptrdiff_t>(made.g2));
    before_zeros.resize(made.file.size() + 4096, 0);
    const ByteWriter cut_before_zeros(directory_.path() / "before_zeros.bin", before_zeros);
    // Whole but for its first bytes, whose blocks never reached the disk.
    const ByteWriter zeroed_head(directory_.path() / "zeroed_head.bin", made.file);
    for (std::size_t length = made.g2 + 1; length < made.file.size(); ++length) {
      SCOPED_TRACE(length);
      ASSERT_EQ(scan_of(whole, length), cut_to_g1);
      cut_before_zeros.set(length - 1, made.file[length - 1]);
      ASSERT_EQ(scan_of(cut_before_zeros.path(), before_zeros.size()), cut_to_g1);
      zeroed_head.set(length - 1, 0);
      ASSERT_EQ(scan_of(zeroed_head.path(), made.file.size()), zeroed_head_verdict(length));
    }
  }

  // Opened by the storage, which cuts the file and goes on.
  const ImageContainer made =
      image_container(directory_.path() / "open", with_image(std::string(3000, 'v'), 500, image));
  const std::size_t past_image = made.g2 + kBlobInRecord + 500 + image.size();
  Bytes zeroed_to_image = made.file;
  std::fill(zeroed_to_image.begin() + static_cast<std::ptrdiff_t>(made.g2),
            zeroed_to_image.begin() + static_cast<std::ptrdiff_t>(past_image - image.size()), 0);
  const State first{{"k1", "first"}};
  expect_recovery(
      {
          {"cut just past the image",
           Bytes(made.file.begin(), made.file.begin() + static_cast<std::ptrdiff_t>(past_image)),
           first, made.g2},
          {"zeros up to the image, the rest whole", zeroed_to_image, first, made.g2},
      },
      directory_.path() / "cases");
}

// The same on the chunked path, for a record over 4 MiB: its header goes first with a zero
// checksum and its value follows in chunks, so a tear leaves a prefix of it, or all of it before
// the checksum is written.
TEST_F(FilesystemLocalStorageTest, ARecordImageInATornChunkedValueIsCutWithTheAppend) {
  const Bytes image = record_image();
  const std::size_t chunk = local_container_format::kChunkBytes;
  std::string value(5 << 20, 'v');
  // At the start, across the end of the first chunk, and ending with the value.
  const std::vector<std::size_t> images{0, chunk - kBlobInRecord - image.size() / 2,
                                        value.size() - image.size()};
  for (const std::size_t at : images) value = with_image(std::move(value), at, image);
  const ImageContainer made = image_container(directory_.path() / "db", value);
  Bytes file = made.file;
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(made.g2 + 12), 4, 0);
  const fs::path path = directory_.path() / "torn.bin";
  write_file(path, file);
  const std::string cut_to_g1 = "g1 up to " + std::to_string(made.g2);

  std::vector<std::size_t> lengths;
  for (std::size_t length = made.g2 + 1; length <= made.g2 + 64; ++length) {
    lengths.push_back(length);
  }
  for (const std::size_t at : images) {
    const std::size_t image_start = made.g2 + kBlobInRecord + at;
    for (std::size_t length = image_start - 4; length <= image_start + image.size() + 4; ++length) {
      lengths.push_back(std::min(length, file.size()));
    }
  }
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_EQ(scan_of(path, length), cut_to_g1);
  }
  expect_recovery(
      {{"whole before its checksum was written", file, State{{"k1", "first"}}, made.g2}},
      directory_.path() / "cases");
}

// The first append's blocks may reach the disk in any order, as a later append's may: one whose
// first block never did, its bytes from the file header to the end of that block zeros, is cut
// like the same tear of a later group, also when its value holds a record image.
TEST_F(FilesystemLocalStorageTest, AFirstGroupTornLikeALaterOneIsCutLikeIt) {
  constexpr std::size_t kBlock = 4096;
  const std::string plain(6000, 'a');
  const std::string imaged = with_image(plain, 5000, record_image());
  std::vector<RecoveryCase> cases;
  int index = 0;
  for (const std::string* value : {&plain, &imaged}) {
    const std::string which = value == &plain ? "" : ", its value holding a record image";
    const fs::path first_root = directory_.path() / ("first" + std::to_string(index));
    {
      auto storage = open_storage(first_root);
      ASSERT_EQ(storage->commit(group("g1"), {put("a", *value)}), true);
    }
    Bytes first = read_file(container_path(first_root));
    std::fill(first.begin() + 22, first.begin() + kBlock, 0);
    cases.push_back({"the first group's first block lost" + which, first, State{}, 22});

    const ImageContainer later = image_container(
        directory_.path() / ("later" + std::to_string(index++)), *value);
    Bytes second = later.file;
    std::fill(second.begin() + static_cast<std::ptrdiff_t>(later.g2),
              second.begin() + static_cast<std::ptrdiff_t>((later.g2 / kBlock + 1) * kBlock), 0);
    cases.push_back(
        {"the second group's first block lost" + which, second, State{{"k1", "first"}}, later.g2});
  }
  expect_recovery(cases, directory_.path() / "cases");
}

Bytes big_endian_u64(std::uint64_t value) {
  Bytes encoded(8);
  local_container_format::write_u64(encoded.data(), value);
  return encoded;
}

// A group header at `at` of `file` declaring `payload_length` bytes, its checksum matching no
// payload: a record shape that is no record.
void plant_record_shape(Bytes& file, std::size_t at, std::uint64_t payload_length) {
  const Bytes shape = concat({bytes("GRP1"), big_endian_u64(payload_length), hex("deadbeef")});
  std::copy(shape.begin(), shape.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

// A torn append of a large value full of record-shaped bytes: a header every 4 KiB whose length
// reaches the end of the file and whose checksum does not match. Only records tied to the torn
// one could show damage, so the open reads its framing, not the tail, and costs no more than one
// read of the file (a search that checksummed every candidate read it thousands of times over).
TEST_F(FilesystemLocalStorageTest, ATornTailFullOfRecordShapesIsCutWithoutSearchingIt) {
  constexpr std::size_t kFileBytes = 64 << 20;
  constexpr std::size_t kEvery = 4096;
  {
    auto storage = open_storage(root());
    ASSERT_EQ(storage->commit(group("g1"), {put("k1", "first")}), true);
  }
  Bytes file = read_file(container());
  const std::size_t g2 = file.size();
  // The header as the chunked path writes it first, its checksum still zero, then the framing of
  // one put whose value runs past the end of the file.
  const std::uint64_t value_bytes = 2 * kFileBytes;
  file = concat({file, bytes("GRP1"), big_endian_u64(value_bytes + 23), hex("00000000"),
                 hex("0002"), hex("00000001"), bytes("g2"), hex("01"), hex("0004"),
                 big_endian_u64(value_bytes), bytes("blob")});
  const std::size_t framing_end = file.size();
  file.resize(kFileBytes, 'x');
  for (std::size_t at = (framing_end + kEvery - 1) / kEvery * kEvery; at + 16 <= kFileBytes;
       at += kEvery) {
    plant_record_shape(file, at, kFileBytes - at - 16);
  }
  write_file(container(), file);

  FaultInjectingFileOperations operations;
  auto storage = open_storage(root(), 1u << 20, operations);
  ASSERT_TRUE(storage);
  EXPECT_LT(operations.bytes_read(), kFileBytes);
  EXPECT_EQ(storage->counters().tail_repairs, 1u);
  EXPECT_EQ(state_of(*storage), (State{{"k1", "first"}}));
  EXPECT_EQ(read_file(container()),
            Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(g2)));
}

// The same tail when a lost block took the torn append's header, which then says nothing of how
// far the append reaches: the search for the last records of later appends runs, over record
// shapes of which every other one ends the file and the rest chain to it, none intact. It reads
// the tail a few times over, never once per shape.
TEST_F(FilesystemLocalStorageTest, ATornTailWithItsHeaderLostIsSearchedInLinearTime) {
  constexpr std::size_t kFileBytes = 16 << 20;
  constexpr std::size_t kEvery = 4096;
  {
    auto storage = open_storage(root());
    ASSERT_EQ(storage->commit(group("g1"), {put("k1", "first")}), true);
  }
  Bytes file = read_file(container());
  const std::size_t g2 = file.size();
  file.resize(kFileBytes, 'x');
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(g2), 16, 0);
  bool to_the_end = true;
  for (std::size_t at = (g2 + 16 + kEvery - 1) / kEvery * kEvery; at + 16 <= kFileBytes;
       at += kEvery, to_the_end = !to_the_end) {
    const std::uint64_t reach = to_the_end || at + kEvery >= kFileBytes ? kFileBytes : at + kEvery;
    plant_record_shape(file, at, reach - at - 16);
  }
  write_file(container(), file);

  FaultInjectingFileOperations operations;
  auto storage = open_storage(root(), 1u << 20, operations);
  ASSERT_TRUE(storage);
  EXPECT_LT(operations.bytes_read(), 4 * kFileBytes);
  EXPECT_EQ(storage->counters().tail_repairs, 1u);
  EXPECT_EQ(state_of(*storage), (State{{"k1", "first"}}));
}

// A whole container stored as a value, its append torn: cut wherever the tear falls while the
// append's header is kept, also at the end of one of the stored records. Once a lost block took
// that header, a tear exactly at the end of a stored record leaves what later appends leave, and
// is refused; a tear anywhere else is still cut.
TEST_F(FilesystemLocalStorageTest, AContainerStoredAsAValueAndTornIsCut) {
  {
    auto inner = open_storage(directory_.path() / "inner");
    for (int i = 1; i <= 6; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(inner->commit(group("s" + n), {put("i" + n, std::string(40, 'a' + i))}), true);
    }
  }
  const Bytes stored = read_file(container_path(directory_.path() / "inner"));
  const ImageContainer made =
      image_container(root(), std::string(stored.begin(), stored.end()));
  const std::size_t stored_at = made.g2 + kBlobInRecord;
  std::vector<std::size_t> stored_ends;
  for (std::size_t at = 22; at < stored.size();) {
    at += 16 + (static_cast<std::size_t>(stored[at + 10]) << 8 | stored[at + 11]);
    stored_ends.push_back(stored_at + at);
  }
  const std::string cut_to_g1 = "g1 up to " + std::to_string(made.g2);
  const fs::path whole = directory_.path() / "whole.bin";
  write_file(whole, made.file);
  Bytes head_lost = made.file;
  std::fill_n(head_lost.begin() + static_cast<std::ptrdiff_t>(made.g2), kBlobInRecord, 0);
  const fs::path lost = directory_.path() / "head_lost.bin";
  write_file(lost, head_lost);
  for (std::size_t length = made.g2 + 1; length < made.file.size(); ++length) {
    SCOPED_TRACE(length);
    ASSERT_EQ(scan_of(whole, length), cut_to_g1);
    const bool at_a_stored_end =
        std::find(stored_ends.begin(), stored_ends.end(), length) != stored_ends.end();
    ASSERT_EQ(scan_of(lost, length),
              at_a_stored_end ? "refused: local group record header is invalid" : cut_to_g1);
  }
}

// A torn append whose header was lost, its value ending with two intact images back to back, the
// header of one of them across the edge of a mebibyte the search reads at once: the last image
// is cut when the one before it is of its own group, and refused when it is of another.
TEST_F(FilesystemLocalStorageTest, ImagesAcrossTheSearchsReadsAreSettledLikeOthers) {
  const Bytes image = record_image();
  const Bytes other =
      hand_record("GRP1", local_codec::encode_group("other", {put("y", "forged")}).value());
  constexpr std::size_t kMebibyte = 1 << 20;
  // The search reads from one byte past the lost header; the value starts kBlobInRecord in.
  const std::size_t edge = 2 * kMebibyte + 1 - kBlobInRecord;
  int index = 0;
  for (const std::size_t straddling : {0, 1}) {
    for (const bool same_group : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "image " << straddling << " across the edge, "
                                        << (same_group ? "same" : "another") << " group");
      const Bytes& last = same_group ? image : other;
      const std::size_t first_at = edge - 8 - straddling * image.size();
      std::string value(first_at, 'v');
      value.append(image.begin(), image.end());
      value.append(last.begin(), last.end());
      const ImageContainer made =
          image_container(directory_.path() / ("db" + std::to_string(index++)), value);
      Bytes file = made.file;
      std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(made.g2), 16, 0);
      const fs::path path = directory_.path() / "torn.bin";
      write_file(path, file);
      EXPECT_EQ(scan_of(path, file.size()),
                same_group ? "g1 up to " + std::to_string(made.g2)
                           : "refused: local group record header is invalid");
    }
  }
}

// The zeros an open storage writes ahead of its appends are, to every reader of the format, the
// torn tail of an append that never happened: the scan accepts the records before them and ends
// the valid part there, and an open cuts them like any torn tail.
TEST_F(FilesystemLocalStorageTest, ZerosWrittenAheadReadAsATornTailAndCloseCutsThem) {
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(storage->commit(group("g" + n), {put("k" + n, std::string(40, 'a' + i))}), true);
  }
  // What a crash leaves: the file as it stands while the storage is open.
  const Bytes file_while_open = read_file(container());
  const Bytes records = container_records(container());
  ASSERT_LT(records.size(), file_while_open.size()) << "no zeros were written ahead";

  const fs::path copy_root = directory_.path() / "copy";
  fs::create_directories(copy_root);
  write_file(container_path(copy_root), file_while_open);
  {
    auto copy = platform::open_file(platform::OpenOptions{.read = true}, container_path(copy_root));
    ASSERT_TRUE(copy.has_value());
    std::vector<std::string> accepted;
    auto scanned = recover_file(*copy, file_while_open.size(), [&](ContainerRecord&& record) -> Status {
      accepted.push_back(std::get<GroupRecord>(record).group.text());
      return {};
    });
    ASSERT_TRUE(scanned.has_value());
    EXPECT_FALSE(scanned->is_new);
    EXPECT_EQ(scanned->valid_end, records.size());
    EXPECT_EQ(accepted, (std::vector<std::string>{"g1", "g2", "g3"}));
  }
  auto reopened_copy = open_storage(copy_root);
  ASSERT_TRUE(reopened_copy);
  EXPECT_EQ(state_of(*reopened_copy), kAllThree);
  EXPECT_EQ(reopened_copy->counters().tail_repairs, 1u);
  EXPECT_EQ(read_file(container_path(copy_root)), records);

  storage.reset();
  EXPECT_EQ(read_file(container()), records) << "close left the zeros written ahead";
  storage = open_storage(root());
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->counters().tail_repairs, 0u);
  EXPECT_EQ(state_of(*storage), kAllThree);
}

// A small record that runs past the end of the file leaves zeros ahead of it once flushed, so the
// small records after it land inside the file and leave its length alone; a large one writes
// none. The file's length is what tells: it moves only when a record runs past it.
TEST_F(FilesystemLocalStorageTest, SmallRecordsLandOnZerosWrittenAheadAndLargeOnesWriteNone) {
  struct Step {
    const char* name;
    std::size_t value_bytes;
    bool length_moves;  // the file's length changes with this record
    bool zeros_after;   // zeros follow the records afterwards
  };
  const Step steps[] = {
      {"a small record on a new container", 100, true, true},
      {"a small record over the zeros", 5000, false, true},
      {"another one", 60 << 10, false, true},
      {"a large record over the rest of the zeros and past them", 2 << 20, true, false},
      {"a small record past the end again", 100, true, true},
      {"a large record inside the zeros", 200 << 10, false, true},
  };
  auto storage = open_storage(root(), 1u << 30);
  ASSERT_TRUE(storage);
  State expected;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t length_before = fs::file_size(container());
    const std::string key = "k" + std::to_string(index);
    const std::string value(step.value_bytes, static_cast<char>('a' + index++));
    ASSERT_EQ(storage->commit(group(key), {put(key, value)}), true);
    expected[key] = value;
    const Bytes file = read_file(container());
    EXPECT_EQ(file.size() != length_before, step.length_moves);
    EXPECT_EQ(records_end(file) < file.size(), step.zeros_after);
    EXPECT_EQ(container_records(container()).size(), records_end(file));
    EXPECT_EQ(state_of(*storage), expected);
  }
  storage.reset();
  storage = open_storage(root(), 1u << 30);
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), expected);
  EXPECT_EQ(storage->counters().tail_repairs, 0u);
}

// A container that ends with its last record, as a closed storage leaves it and as every file
// was before zeros were written ahead, takes the next group right after that record.
TEST_F(FilesystemLocalStorageTest, AContainerEndingWithItsLastRecordTakesTheNextGroupThere) {
  const auto record_of = [](std::string_view identifier, std::string_view key,
                            std::string_view value) {
    return hand_record(
        "GRP1", local_codec::encode_group(identifier, {put(key, value)}).value());
  };
  const Bytes old_file = concat({kHeader, record_of("g1", "a", "first")});
  fs::create_directories(root());
  write_file(container(), old_file);
  auto storage = open_storage(root());
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->counters().tail_repairs, 0u);
  ASSERT_EQ(storage->commit(group("g2"), {put("b", "second")}), true);
  const Bytes expected = concat({old_file, record_of("g2", "b", "second")});
  EXPECT_EQ(container_records(container()), expected);
  storage.reset();
  EXPECT_EQ(read_file(container()), expected);
  storage = open_storage(root());
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), (State{{"a", "first"}, {"b", "second"}}));
}

TEST_F(FilesystemLocalStorageTest, ConflictingRecordsOfOneIdentifierAreRefused) {
  const ThreeGroups base = three_groups(directory_.path() / "base");
  const Bytes other_g1 = concat({hex("0002"), hex("00000001"), bytes("g1"), hex("01"), hex("0001"),
                                 hex("0000000000000001"), bytes("k"), bytes("v")});
  const Bytes file = concat({base.file, hand_record("GRP1", other_g1)});
  fs::create_directories(root());
  write_file(container(), file);
  expect_failure(FilesystemLocalStorage::open_with_threshold(root(), 1u << 20),
                 ErrorKind::Integrity, "local group identifier has conflicting records");
  EXPECT_EQ(read_file(container()), file);
}

TEST_F(FilesystemLocalStorageTest, ShortFilesAreNewOnlyWhenAHeaderWriteCouldHaveLeftThem) {
  struct Case {
    const char* name;
    Bytes file;
    bool is_new;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"22 zero bytes", Bytes(22, 0), true},
      {"5 zero bytes", Bytes(5, 0), true},
      {"header prefix then zeros",
       concat({Bytes(kHeader.begin(), kHeader.begin() + 10), Bytes(12, 0)}), true},
      {"header prefix alone", Bytes(kHeader.begin(), kHeader.begin() + 17), true},
      {"23 zero bytes", Bytes(23, 0), false},
      {"21 bytes with a stray byte", concat({Bytes(20, 0), hex("07")}), false},
      {"header prefix then a stray byte",
       concat({Bytes(kHeader.begin(), kHeader.begin() + 10), hex("07"), Bytes(3, 0)}), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = directory_.path() / ("case" + std::to_string(index++));
    fs::create_directories(case_root);
    write_file(container_path(case_root), c.file);
    auto opened = FilesystemLocalStorage::open_with_threshold(case_root, 1u << 20);
    if (!c.is_new) {
      expect_failure(opened, ErrorKind::Integrity, "local container header is invalid");
      EXPECT_EQ(read_file(container_path(case_root)), c.file);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(state_of(**opened), State{});
    EXPECT_EQ(read_file(container_path(case_root)), kHeader);
    EXPECT_EQ((*opened)->counters().syncs, 1u);
  }
}

TEST_F(FilesystemLocalStorageTest, DamagedSnapshotsAreAlwaysRefused) {
  {
    auto storage = open_storage(root(), 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(storage->commit(group("g" + std::to_string(i)), {put("a", std::string(1000, 'v'))}),
                true);
    }
    ASSERT_EQ(storage->counters().compactions, 1u);
  }
  const Bytes snapshot = read_file(container());
  const auto with = [&](const std::function<void(Bytes&)>& change) {
    Bytes file = snapshot;
    change(file);
    return file;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  const Case cases[] = {
      {"flipped payload byte", with([](Bytes& f) { f[100] ^= 1; }),
       "local group record checksum is invalid"},
      {"cut short", Bytes(snapshot.begin(), snapshot.end() - 1),
       "local snapshot record is incomplete"},
      // Hand-made snapshots whose CRC matches their broken payload.
      {"value count that does not fit",
       concat({kHeader, hand_record("SNP1", concat({hex("00000005"), hex("00000000")}))}),
       "local snapshot record is malformed"},
      {"names not ascending",
       concat(
           {kHeader, hand_record("SNP1", concat({hex("00000002"), hex("00000000"), hex("0001"),
                                                 hex("0000000000000000"), bytes("b"), hex("0001"),
                                                 hex("0000000000000000"), bytes("a")}))}),
       "local snapshot record is malformed"},
      {"repeated name",
       concat(
           {kHeader, hand_record("SNP1", concat({hex("00000002"), hex("00000000"), hex("0001"),
                                                 hex("0000000000000000"), bytes("a"), hex("0001"),
                                                 hex("0000000000000000"), bytes("a")}))}),
       "local snapshot record is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(container(), c.file);
    expect_failure(FilesystemLocalStorage::open_with_threshold(root(), 1), ErrorKind::Integrity,
                   c.message);
    EXPECT_EQ(read_file(container()), c.file);
  }
}

// ---- Compaction --------------------------------------------------------------------------------

TEST_F(FilesystemLocalStorageTest, CompactionRewritesOnceTheFileIsTwiceItsLiveSize) {
  auto storage = open_storage(root(), 4096);
  ASSERT_TRUE(storage);
  std::string value;
  for (int i = 0; storage->counters().compactions == 0; ++i) {
    ASSERT_LT(i, 20) << "never compacted";
    value = std::string(1000, static_cast<char>('a' + i));
    const std::size_t before = container_records(container()).size();
    ASSERT_EQ(
        storage->commit(group("g" + std::to_string(i)), {put("v", value), append("log", "x")}),
        true);
    if (storage->counters().compactions == 0) {
      // An append adds the record header, the payload's fixed bytes and both values.
      EXPECT_EQ(container_records(container()).size(),
                before + 16 + 6 + std::to_string(i).size() + 1 + 2 * 11 + 1 + 3 + value.size() + 1);
    }
  }
  const std::size_t compacted = read_file(container()).size();
  EXPECT_LT(compacted, 4096u);
  EXPECT_GT(storage->counters().compaction_bytes_reclaimed, 0u);
  const State expected = state_of(*storage);
  EXPECT_EQ(expected.at("v"), value);
  storage.reset();
  storage = open_storage(root(), 4096);
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), expected);
}

TEST_F(FilesystemLocalStorageTest, CompactingADeletionKeepsEveryReceipt) {
  auto storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->commit(group("g1"), {put("a", std::string(3000, 'a'))}), true);
  ASSERT_EQ(storage->commit(group("g2"), {erase("a")}), true);
  ASSERT_EQ(storage->counters().compactions, 1u);
  EXPECT_EQ(state_of(*storage), State{});
  storage.reset();
  storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), State{});
  EXPECT_EQ(storage->commit(group("g1"), {put("a", std::string(3000, 'a'))}), false);
  EXPECT_EQ(storage->commit(group("g2"), {erase("a")}), false);
}

TEST_F(FilesystemLocalStorageTest, CompactionKeepsTheContainersPermissionsAndOwner) {
  auto storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  ASSERT_EQ(::chmod(container().c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(container().c_str(), &before), 0);
  const mode_t mask = ::umask(022);
  ASSERT_EQ(storage->commit(group("g1"), {put("a", std::string(3000, 'a'))}), true);
  ASSERT_EQ(storage->commit(group("g2"), {erase("a")}), true);
  ::umask(mask);
  ASSERT_EQ(storage->counters().compactions, 1u);
  struct stat after {};
  ASSERT_EQ(::stat(container().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "no new file replaced the container";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(FilesystemLocalStorageTest, APlantedCompactionFileFailsTheCommitAndIsRemoved) {
  auto storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->commit(group("g1"), {put("a", std::string(3000, 'a'))}), true);
  const Bytes before = read_file(container());
  const fs::path planted = root() / FilesystemLocalStorage::kCompactionFileName;
  write_file(planted, bytes("planted"));
  auto failed = storage->commit(group("g2"), {erase("a")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "local storage failed during group commit: File exists");
  expect_failure(storage->read(name("a")), ErrorKind::StorageUnavailable,
                 "local storage must be reopened after failure");
  EXPECT_EQ(read_file(container()), before);
  EXPECT_FALSE(fs::exists(planted));
  storage.reset();
  storage = open_storage(root(), 1);
  ASSERT_TRUE(storage);
  EXPECT_EQ(state_of(*storage), (State{{"a", std::string(3000, 'a')}}));
}

TEST(CompactionCandidate, DecidesByThresholdAndDoubling) {
  struct Case {
    const char* name;
    std::uint64_t length, payload, snapshot, threshold;
    bool compact;
    std::uint64_t prospective;
  };
  const Case cases[] = {
      // An empty storage committing "a" = "b" as group "g": N 58, S 55.
      {"first small group", 22, 20, 55, 1, false, 58},
      {"below the threshold", 1000, 1000, 10, 3000, false, 2016},
      {"at the threshold and twice the snapshot", 1000, 984, 962, 2000, true, 2000},
      {"one byte short of twice the snapshot", 1000, 984, 963, 2000, false, 2000},
      {"snapshot at 2^63 is only appended", 1000, 1000, (std::uint64_t{1} << 63) - 38, 1, false,
       2016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided =
        FilesystemLocalStorage::compaction_candidate(c.length, c.payload, c.snapshot, c.threshold);
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(decided->compact, c.compact);
    EXPECT_EQ(decided->prospective_length, c.prospective);
  }
  EXPECT_EQ(FilesystemLocalStorage::compaction_candidate(~std::uint64_t{0} - 10, 1, 1, 1).error(),
            "local container size overflowed");
  EXPECT_EQ(FilesystemLocalStorage::compaction_candidate(10, 1, ~std::uint64_t{0} - 1, 1).error(),
            "local snapshot size overflowed");
}

}  // namespace
}  // namespace quillmere::filesystem_local_storage_test
