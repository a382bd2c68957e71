// A database directory whose local container lost a block in its middle, as a disk that zeroes or
// drops a block leaves it: the open through the C interface refuses it as an integrity failure
// and truncates nothing, so every acknowledged row is still there once the block is restored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "application_errors.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_local_damage_test {
namespace {

using quillmere::testing::TempDirectory;
using test::ErrorRecord;

// The test leans on this count twice: the container must hold more records than this, and the
// restored database must count exactly this many rows.
constexpr int kRows = 30;
constexpr std::size_t kBlock = 4096;

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The buffer takes its size from the file system and is filled by one read from offset 0, so a
// read that returns fewer bytes fails the expectation.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::vector<std::uint8_t> content(std::filesystem::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return content;
}

// Opens without O_CREAT, so the container must already exist; its old content is cut away and
// replaced under the same path.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Where each record of a container starts: past the 22-byte header, record after record by the
// payload length after each 4-byte tag.
std::vector<std::size_t> record_starts(const std::vector<std::uint8_t>& file) {
  std::vector<std::size_t> starts;
  // A record takes 16 bytes beside its payload, and the bound keeps the length bytes at 4 to 11
  // inside the file. A record at 22 with a payload of 100 bytes puts the next one at 22 + 16 + 100
  // = 138.
  for (std::size_t at = 22; at + 16 <= file.size();) {
    starts.push_back(at);
    std::uint64_t length = 0;
    // The length is big-endian: each step shifts the earlier bytes up by eight bits and adds the
    // next, so final bytes 1 and 2 after zeros give 258.
    for (std::size_t i = 4; i < 12; ++i) length = length << 8 | file[at + i];
    at += 16 + static_cast<std::size_t>(length);
  }
  return starts;
}

class LocalDamage : public ::testing::Test {
 protected:
  // Returns the status unchecked, because the test expects success from the first and last open
  // and a refusal from the one between.
  std::uint32_t open(std::uint64_t& database, ErrorRecord& error) {
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1;
    return quillmere_open_v1(bytes(path_), path_.size(), 0, &options, &database, error.get());
  }

  void execute(std::uint64_t database, const std::string& sql) {
    ErrorRecord error;
    QuillmereExecuteResultV1 result;
    EXPECT_TRUE(
        test::succeeded(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr,
                                                      &result, sizeof(result), error.get()),
                        error));
  }

  std::uint64_t count_rows(std::uint64_t database) {
    ErrorRecord error;
    const std::string sql = "SELECT count(*) FROM notes";
    std::uint64_t rows = 0;
    QuillmereValueV1 value;
    EXPECT_TRUE(test::succeeded(
        quillmere_database_query_v1(database, bytes(sql), sql.size(), nullptr, &rows, error.get()),
        error));
    EXPECT_TRUE(test::succeeded(
        quillmere_rows_value_v1(rows, 0, 0, &value, sizeof(value), error.get()), error));
    // The integer is copied out before the rows handle is released, so the result does not depend
    // on the handle.
    const std::uint64_t count = static_cast<std::uint64_t>(value.integer_value);
    EXPECT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
    return count;
  }

  // Closing comes before releasing because both calls take the same handle. The test calls this
  // before it touches the container's bytes.
  void close(std::uint64_t database) {
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_database_release_v1(database, error.get()), error));
  }

  // Must stay declared before path_, whose initializer calls directory_.path(); members are
  // initialized in order of declaration.
  TempDirectory directory_{"local-damage"};
  std::string path_ = (directory_.path() / "notes").string();
};

TEST_F(LocalDamage, AZeroedMiddleBlockIsRefusedAtOpenAndNothingIsTruncated) {
  {
    std::uint64_t database = 0;
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(open(database, error), error));
    execute(database, "CREATE TABLE notes(body TEXT)");
    for (int row = 0; row < kRows; ++row) {
      execute(database, "INSERT INTO notes(body) VALUES ('note " + std::to_string(row) + "')");
    }
    close(database);
  }
  const std::filesystem::path container =
      std::filesystem::path(path_) / "quillmere_runtime-local-v1.bin";
  const std::vector<std::uint8_t> intact = read_file(container);
  const std::vector<std::size_t> starts = record_starts(intact);
  // Stops the test unless the inserts left enough records. With at least 31 starts the middle
  // index is 15 or more, so the lookup below is in range.
  ASSERT_GT(starts.size(), static_cast<std::size_t>(kRows));

  // The block holding the header of the record in the middle of the file.
  const std::size_t block = starts[starts.size() / 2] / kBlock * kBlock;
  std::vector<std::uint8_t> damaged = intact;
  // The fill stops at the end of the file when the block is the last, partial one: with 10000
  // bytes and a block at 8192, 1808 bytes are zeroed. The length of the file stays the same.
  std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(block),
              std::min(kBlock, damaged.size() - block), 0);
  write_file(container, damaged);
  {
    std::uint64_t database = 0;
    ErrorRecord error;
    ASSERT_EQ(open(database, error), 1u);
    const test::Failure failure = error.take();
    EXPECT_EQ(failure.code, "integrity_failure");
    // Either message is accepted, since the edge of the block may cut through an earlier record or
    // fall on a header, depending on the layout.
    EXPECT_TRUE(failure.message == "local group record header is invalid" ||
                failure.message == "local group record checksum is invalid")
        << failure.message;
    EXPECT_EQ(database, 0u);
  }
  // Comparing all bytes with the damaged copy shows a repair or an append as well as a truncation.
  EXPECT_EQ(read_file(container), damaged) << "the refused open changed the container";

  // Only the container's bytes are put back, so the count below rests on nothing else in the
  // directory having been spoiled by the refused open.
  write_file(container, intact);
  std::uint64_t database = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(open(database, error), error));
  EXPECT_EQ(count_rows(database), static_cast<std::uint64_t>(kRows));
  close(database);
}

}  // namespace
}  // namespace quillmere::application_abi::application_local_damage_test
