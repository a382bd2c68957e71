/*
 * Checks that a database directory settles on one durable client identity, kept in a small file
 * inside it. A table of cases drives client_id through given, stored and generated identities and
 * compares the result, the error and the file left behind. Fixed seeds pin down the generated
 * form, while other tests put something other than a regular file under the identity's name. The
 * last two tests fork real processes: one lets several settle the same new directory at once, the
 * other kills them in the middle of their work. Both then require a single whole identity that
 * matches the file.
 */
#include "application_sdk/client_identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "forked_child.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_client_identity_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

constexpr const char* kNotPortable = "client_id is not a portable quillmere identity";
constexpr const char* kDisagrees = "client_id disagrees with the durable database identity";
// Remedies tell the failures apart even where the message is platform text. The path remedy goes
// with a directory that cannot be made, the repair remedy with a file that cannot be read as an
// identity, and the original remedy with stored content that is readable but empty, not portable
// or different from the given identity.
constexpr const char* kPortableRemedy = "Use a nonempty portable identity up to 128 bytes.";
constexpr const char* kPathRemedy = "Use a writable local database path and retry.";
constexpr const char* kRepairRemedy = "Repair the durable database identity and retry.";
constexpr const char* kOriginalRemedy = "Use the original database identity and retry.";

// Binary mode keeps every byte as stored, carriage returns included. A file that cannot be opened
// gives an empty string, so a missing identity file appears as a failed comparison and not as an
// exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the caller goes on. An existing file is replaced.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// regex_match has to cover the whole string, so a trailing newline or a cut-off identity does not
// count as generated.
bool is_generated_form(const std::string& identity) {
  return std::regex_match(identity, std::regex("client-[0-9a-f]{32}"));
}

// One settle and its expected end. A null message means success, and then a null identity asks for
// a generated one. With a message set, identity is not looked at and remedy must be set.
struct SettleCase {
  const char* name;
  // No value means that no file exists, while an empty string means an empty file. The two end
  // differently: the first leads to a new identity, the second to a refusal.
  std::optional<std::string> stored;  // the identity file's content before the settle
  std::optional<std::string> given;
  bool regular_file_in_path;          // a regular file where a parent directory belongs
  const char* identity;               // expected result; null: a generated one
  const char* message;                // expected failure; null: success; "": any platform text
  const char* remedy;
};

// Has to stand before the table: rows keep k128.c_str(), and objects in one source file are
// initialized in the order they are declared.
const std::string k128(128, 'a');

// The size rows sit on both sides of the 4 KiB limit: 4 + 4092 = 4096 bytes are accepted and 4 +
// 4096 = 4100 are refused, although trimming would leave "id-1" in both. The given identities do
// the same around 128 bytes. White space is trimmed only from stored content; a given identity
// with a line feed is refused as it stands.
const SettleCase kSettleCases[] = {
    {"given 128 bytes is written", std::nullopt, k128, false, k128.c_str(), nullptr, nullptr},
    {"given with every allowed character", std::nullopt, "0aZ-.:_9", false, "0aZ-.:_9", nullptr,
     nullptr},
    {"given 129 bytes", std::nullopt, std::string(129, 'a'), false, nullptr, kNotPortable,
     kPortableRemedy},
    {"given empty", std::nullopt, "", false, nullptr, kNotPortable, kPortableRemedy},
    {"given starting with a dash", std::nullopt, "-abc", false, nullptr, kNotPortable,
     kPortableRemedy},
    {"given with a space", std::nullopt, "ab c", false, nullptr, kNotPortable, kPortableRemedy},
    {"given with a line feed", std::nullopt, "abc\n", false, nullptr, kNotPortable,
     kPortableRemedy},
    {"given with a multi-byte character", std::nullopt, "ab\xc3\xa9", false, nullptr,
     kNotPortable, kPortableRemedy},
    {"first settle generates", std::nullopt, std::nullopt, false, nullptr, nullptr, nullptr},
    {"stored with surrounding white space", " \n id-1 \r\n\n", std::nullopt, false, "id-1",
     nullptr, nullptr},
    {"stored with Unicode white space", "\xc2\xa0id-1\xe3\x80\x80\n", std::nullopt, false,
     "id-1", nullptr, nullptr},
    {"stored equals given", "id-1\n", "id-1", false, "id-1", nullptr, nullptr},
    {"stored differs from given", "id-1\n", "id-2", false, nullptr, kDisagrees, kOriginalRemedy},
    {"stored empty", "", std::nullopt, false, nullptr, kDisagrees, kOriginalRemedy},
    {"stored empty with given", "", "id-1", false, nullptr, kDisagrees, kOriginalRemedy},
    {"stored not portable", "id 1\n", std::nullopt, false, nullptr, kDisagrees,
     kOriginalRemedy},
    {"stored not UTF-8", "id-1\xff\n", std::nullopt, false, nullptr, "", kRepairRemedy},
    {"stored larger than 4 KiB", "id-1" + std::string(4096, ' '), std::nullopt, false, nullptr,
     "", kRepairRemedy},
    {"stored exactly 4 KiB", "id-1" + std::string(4092, '\n'), std::nullopt, false, "id-1",
     nullptr, nullptr},
    {"regular file in the path", std::nullopt, std::nullopt, true, nullptr, "", kPathRemedy},
};

TEST(ClientIdentity, SettleCases) {
  for (const SettleCase& row : kSettleCases) {
    SCOPED_TRACE(row.name);
    TempDirectory root("client-id");
    // Two levels are missing at first, so a successful settle must create the parents too, and a
    // refusal can be checked by the absence of "a".
    const fs::path directory = root.path() / "a" / "b";
    const fs::path file = directory / ".quillmere-client-id";
    // With a regular file named "a", the directory "a/b" cannot be created, whoever runs the test.
    if (row.regular_file_in_path) write_file(root.path() / "a", "not a directory");
    if (row.stored) {
      fs::create_directories(directory);
      write_file(file, *row.stored);
    }

    const auto settled = client_id(directory, row.given);
    if (row.message != nullptr) {
      ASSERT_FALSE(settled.has_value()) << *settled;
      // An empty expected message stands for text that differs between platforms; the check after
      // it only asks that there is some.
      if (*row.message != '\0') {
        EXPECT_EQ(settled.error().message, row.message);
      }
      EXPECT_FALSE(settled.error().message.empty());
      EXPECT_EQ(settled.error().code, "invalid_argument");
      EXPECT_EQ(settled.error().remedy, row.remedy);
      EXPECT_EQ(settled.error().category, ErrorCategory::ChangeRequired);
      // A refused identity is refused before anything is created.
      if (row.message == std::string(kNotPortable)) {
        EXPECT_FALSE(fs::exists(root.path() / "a"));
      }
      // A stored file is never rewritten.
      if (row.stored) {
        EXPECT_EQ(read_file(file), *row.stored);
      }
      // The checks below are for successful settles only.
      continue;
    }
    ASSERT_TRUE(settled.has_value()) << settled.error().message;
    if (row.identity == nullptr) {
      EXPECT_TRUE(is_generated_form(*settled)) << *settled;
    } else {
      EXPECT_EQ(*settled, row.identity);
    }
    // A stored file keeps its exact bytes, so the padded row returns "id-1" while the padding
    // stays on disk. A new file holds the identity and one line feed.
    EXPECT_EQ(read_file(file), row.stored.value_or(*settled + "\n"));
    // Every later settle returns the stored identity, with or without it given.
    EXPECT_EQ(client_id(directory, std::nullopt), settled);
    EXPECT_EQ(client_id(directory, *settled), settled);
    // No temporary file is left next to it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++entries;
    // The one entry is the identity file itself.
    EXPECT_EQ(entries, 1U);
  }
}

TEST(ClientIdentity, PortableIdentityCheck) {
  EXPECT_TRUE(is_portable_identity("a"));
  EXPECT_TRUE(is_portable_identity("7"));
  EXPECT_TRUE(is_portable_identity(k128));
  EXPECT_FALSE(is_portable_identity(std::string(129, 'a')));
  // Dash, dot, colon and underscore are refused here only because they come first; the table
  // accepts all four later in "0aZ-.:_9".
  for (const char* refused : {"", "-a", ".a", ":a", "_a", "a/b", "a\tb", "a b"}) {
    EXPECT_FALSE(is_portable_identity(refused)) << refused;
  }
  // The explicit length keeps the NUL inside the view. Without it the literal would end after "a",
  // which is a valid identity.
  EXPECT_FALSE(is_portable_identity(std::string_view("a\0b", 3)));
}

// Expected values computed by hand from the seed "path NUL host NUL pid NUL random" with both
// FNV-1a bases.
TEST(ClientIdentity, GeneratedIdentityHashesTheSeedWithBothBases) {
  std::array<std::uint8_t, 16> counting{};
  // Gives the bytes 0 to 15, all different, so that reading them in another order would change the
  // hash.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  const std::array<std::uint8_t, 16> zeros{};
  struct Row {
    const char* path;
    const char* host;
    const char* pid;
    const std::array<std::uint8_t, 16>& random;
    const char* identity;
  };
  // The second row empties the host of the first, and the third changes only its random bytes.
  // Each must give another identity, and empty path and host are still hashed.
  const Row rows[] = {
      {"/data/db", "h1", "42", counting, "client-067a7218beb6707255abf264147dbd1d"},
      {"/data/db", "", "42", counting, "client-a4b90f72eade21813831ab9a51ec1ac6"},
      {"/data/db", "h1", "42", ones, "client-925fd3a0f0a5d9620c6da42486ffd33d"},
      {"", "", "0", zeros, "client-ee96d8edff02b2a5d91b968e3271f9d4"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(generated_client_id(row.path, row.host, row.pid, row.random), row.identity);
  }
}

// The random bytes make a new identity even for the same path, host and process.
TEST(ClientIdentity, RegeneratedIdentityDiffersForTheSameDirectory) {
  TempDirectory root("client-id");
  const auto first = client_id(root.path(), std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Without this the second call would return the stored identity and never generate one.
  fs::remove(root.path() / ".quillmere-client-id");
  const auto second = client_id(root.path(), std::nullopt);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(is_generated_form(*second));
  EXPECT_NE(*first, *second);
}

// A FIFO would hang a reading open, and a link could point anywhere: both, and a directory,
// are failed reads at once.
TEST(ClientIdentity, NameThatIsNoRegularFileFailsAtOnce) {
  // Each maker gets the identity file's name and a path outside the database directory that a link
  // may point to.
  const std::vector<std::pair<const char*, void (*)(const fs::path&, const fs::path&)>> kinds = {
      {"fifo", [](const fs::path& name, const fs::path&) {
         // A failed assertion here leaves only this lambda and not the test around it.
         ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
       }},
      {"link to a valid file", [](const fs::path& name, const fs::path& outside) {
         // The target holds just the identity that is also given below, so the link itself must be
         // the reason for the refusal.
         write_file(outside, "id-1\n");
         fs::create_symlink(outside, name);
       }},
      {"dangling link", [](const fs::path& name, const fs::path& outside) {
         fs::create_symlink(outside, name);
       }},
      {"directory", [](const fs::path& name, const fs::path&) { fs::create_directory(name); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    TempDirectory root("client-id");
    // The directory already exists, so a failure can only come from the name inside it and not
    // from creating the path.
    const fs::path directory = root.path() / "db";
    fs::create_directory(directory);
    make(directory / ".quillmere-client-id", root.path() / "outside");
    // Runs with and without a given identity, since a given one must not replace whatever holds
    // the name.
    for (const std::optional<std::string_view> given :
         {std::optional<std::string_view>(), std::optional<std::string_view>("id-1")}) {
      const auto settled = client_id(directory, given);
      ASSERT_FALSE(settled.has_value()) << *settled;
      EXPECT_EQ(settled.error().code, "invalid_argument");
      EXPECT_EQ(settled.error().remedy, kRepairRemedy);
    }
  }
}

// Waits until the start pipe closes, then settles: the identity, or "!" and the error message.
std::string settle_in_child(const fs::path& directory, int start_fd) {
  // No byte is ever sent. The read returns at end of file, which comes only when the parent and
  // every child have closed their copies of the write end.
  char go = 0;
  (void)!::read(start_fd, &go, 1);
  const auto settled = client_id(directory, std::nullopt);
  // An identity cannot start with "!", so a failure sent back this way never passes the
  // generated-form check and its message appears in the test output.
  return settled ? *settled : "!" + settled.error().message;
}

// In each of 20 rounds, four processes wait on one pipe and then settle the same directory
// together. They may race to create the parents as well as the file, yet all must report what the
// file finally holds.
TEST(ClientIdentity, ProcessesSettlingOneNewDirectoryAgree) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempDirectory root("client-id-race");
    const fs::path directory = root.path() / "a" / "db";
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child gives up the start pipe's write end first, or its own copy would keep it waiting
      // forever. It leaves through _exit, so the test's destructors and the framework's shutdown
      // do not run a second time in the copy.
      if (pid == 0) {
        ::close(start[1]);
        ::close(result[0]);
        const std::string line = settle_in_child(directory, start[0]);
        (void)!::write(result[1], line.data(), line.size());
        ::_exit(0);
      }
      ::close(result[1]);
      // The parent has closed its copy of the result's write end before the next fork. No later
      // child inherits it, so the read loop below ends when this child exits.
      children.emplace_back(pid, result[0]);
    }
    // Closing the start pipe releases every child at once.
    ::close(start[0]);
    ::close(start[1]);
    std::vector<std::string> identities;
    for (const auto& [pid, fd] : children) {
      std::string line;
      char buffer[256];
      ssize_t got = 0;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, got);
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      identities.push_back(line);
    }
    const std::string stored = read_file(directory / ".quillmere-client-id");
    for (const std::string& identity : identities) {
      EXPECT_TRUE(is_generated_form(identity)) << identity;
      // Comparing each identity with the same file also proves that the processes agree with one
      // another.
      EXPECT_EQ(identity + "\n", stored);
    }
  }
}

// Children settle fresh directories one after another and are killed wherever they stand;
// whatever they left, every later settle gives one whole identity.
TEST(ClientIdentity, SettleKilledAtRandomMomentsLeavesOneIdentity) {
  constexpr int kRounds = 25;
  constexpr int kChildren = 4;
  // The fixed seed repeats the same delays on every run, but where a kill lands still depends on
  // scheduling.
  std::mt19937 random(12345);
  TempDirectory root("client-id-crash");
  int directories_checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<fs::path> bases;
    std::vector<testing::ForkedChild> children;
    for (int c = 0; c < kChildren; ++c) {
      const fs::path base = root.path() / (std::to_string(round) + "-" + std::to_string(c));
      fs::create_directory(base);
      bases.push_back(base);
      children.push_back(testing::ForkedChild::start([&base](int mark_fd) {
        testing::send_mark(mark_fd);
        // The loop has no end; only the kill stops it. Each pass settles a new numbered directory,
        // so a kill can strike at any step of a first settle.
        for (int i = 0;; ++i) (void)client_id(base / std::to_string(i), std::nullopt);
      }));
    }
    // All children must be running before the first delay starts, or a kill could land before any
    // settling began.
    for (testing::ForkedChild& child : children) ASSERT_TRUE(child.await_mark());
    // The delays of 0 to 2999 microseconds add up, because the children are killed in turn: the
    // fourth runs through all four, up to 11,996 microseconds of requested sleep.
    for (testing::ForkedChild& child : children) {
      ::usleep(static_cast<useconds_t>(random() % 3000));
      ASSERT_TRUE(testing::killed_by_sigkill(child.kill_and_reap()));
    }

    // Earlier directories were settled to the end; the kill struck the last one or two.
    for (const fs::path& base : bases) {
      // Stays at -1 when the child was killed before it made a directory, and then the loop below
      // does not run at all.
      int last = -1;
      for (const auto& entry : fs::directory_iterator(base)) {
        last = std::max(last, std::stoi(entry.path().filename().string()));
      }
      // With last at 7 this checks 6 and 7; with last at 0, only 0.
      for (int i = std::max(last - 1, 0); i <= last; ++i) {
        const fs::path directory = base / std::to_string(i);
        SCOPED_TRACE(directory.string());
        // The kill may have left a finished file or none. Either way this settle must succeed, and
        // the next one must return the same identity. Extra entries in the directory are not
        // counted here, unlike in the table test.
        const auto first = client_id(directory, std::nullopt);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_TRUE(is_generated_form(*first));
        EXPECT_EQ(client_id(directory, std::nullopt), first);
        EXPECT_EQ(read_file(directory / ".quillmere-client-id"), *first + "\n");
        ++directories_checked;
      }
    }
  }
  // Guards against a run in which every kill came too early and the loops above checked nothing.
  EXPECT_GT(directories_checked, 0);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_client_identity_test
