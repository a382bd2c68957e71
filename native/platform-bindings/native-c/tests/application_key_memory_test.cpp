// Encryption keys leave nothing behind: once a keyed database and its remotes are closed and
// released, no copy of a key the host gave is left anywhere in the process's writable memory
// (heap, stacks of live and ended threads, static data), after plain use with a sync and after a
// re-encryption, which held two keys. Under AddressSanitizer freed blocks stay in its quarantine
// unchanged, so a copy that was freed without being wiped is found as surely as a live one.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "application_errors.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_TEST_ASAN 1
#endif
#if defined(QUILLMERE_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace quillmere::application_abi::application_key_memory_test {
namespace {

using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using test::succeeded;

constexpr std::size_t kKeyBytes = 32;

// The byte every key byte is combined with before it is kept: the needle the scanner holds is
// never the key itself, so the scanner cannot find its own copy.
std::uint8_t mask_at(std::size_t i) { return static_cast<std::uint8_t>(0xA5 ^ (i * 0x3B)); }

// A key the test made at run time, remembered only masked.
class KeyNeedle {
 public:
  // Writes the key of `seed` into `out`; the same seed gives the same key.
  static KeyNeedle write_key(std::uint64_t seed, std::uint8_t (&out)[kKeyBytes]) {
    KeyNeedle needle;
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      out[i] = static_cast<std::uint8_t>(state >> 56);
      needle.masked_[i] = static_cast<std::uint8_t>(out[i] ^ mask_at(i));
    }
    return needle;
  }

  // Offsets in `bytes` where the key starts.
  std::vector<std::size_t> find_in(const std::uint8_t* bytes, std::size_t size) const {
    std::vector<std::size_t> found;
    if (size < kKeyBytes) return found;
    const int first = masked_[0] ^ mask_at(0);
    const std::uint8_t* end = bytes + size - kKeyBytes + 1;
    for (const std::uint8_t* at = bytes; at < end; ++at) {
      at = static_cast<const std::uint8_t*>(
          std::memchr(at, first, static_cast<std::size_t>(end - at)));
      if (at == nullptr) break;
      if (matches(at)) found.push_back(static_cast<std::size_t>(at - bytes));
    }
    return found;
  }

 private:
  bool matches(const std::uint8_t* at) const {
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      if ((at[i] ^ mask_at(i)) != masked_[i]) return false;
    }
    return true;
  }

  std::array<std::uint8_t, kKeyBytes> masked_{};
};

// Overwrites a key the test handed over, so that only the library could still hold a copy.
void wipe(std::uint8_t (&key)[kKeyBytes]) { explicit_bzero(key, sizeof key); }

struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string line;  // as /proc/self/maps shows it
};

// AddressSanitizer's shadow mirrors addressability, never contents, and spans terabytes.
bool is_sanitizer_shadow(const Region& region) {
#if defined(QUILLMERE_TEST_ASAN)
  std::size_t scale = 0;
  std::size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const std::uintptr_t shadow_end = (std::uintptr_t{0x7fffffffffff} >> scale) + offset + 1;
  return region.begin >= offset && region.end <= shadow_end;
#else
  (void)region;
  return false;
#endif
}

std::vector<Region> writable_regions() {
  std::vector<Region> regions;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    Region region{std::stoull(range.substr(0, dash), nullptr, 16),
                  std::stoull(range.substr(dash + 1), nullptr, 16), line};
    if (!is_sanitizer_shadow(region)) regions.push_back(std::move(region));
  }
  return regions;
}

// What holds the copy at `address`, under AddressSanitizer: for a heap block, where it was
// allocated, which names the code that made the copy; for anything else the sanitizer's account
// (a stack frame and its variable), written to the error stream.
std::string describe(std::uintptr_t address) {
#if defined(QUILLMERE_TEST_ASAN)
  void* const at = reinterpret_cast<void*>(address);
  void* block = nullptr;
  std::size_t block_size = 0;
  char name[128] = {};
  const char* kind = __asan_locate_address(at, name, sizeof name, &block, &block_size);
  std::ostringstream text;
  text << (kind != nullptr ? kind : "unknown") << ' ' << name;
  if (kind == nullptr || std::string_view(kind) != "heap") {
    __asan_describe_address(at);
    return text.str();
  }
  text << "block of " << block_size << " bytes at +"
       << address - reinterpret_cast<std::uintptr_t>(block);
  std::array<void*, 16> frames{};
  int thread = 0;
  const std::size_t depth = __asan_get_alloc_stack(block, frames.data(), frames.size(), &thread);
  for (std::size_t i = 0; i < depth; ++i) {
    char frame[512] = {};
    __sanitizer_symbolize_pc(frames[i], "%f %L", frame, sizeof frame);
    text << "\n      " << frame;
  }
  return text.str();
#else
  (void)address;
  return {};
#endif
}

// Every place in the process's writable memory that holds one of the keys, as readable text;
// empty when there is none. Reads through /proc/self/mem, so no access is checked or recorded.
std::vector<std::string> copies_in_writable_memory(const std::vector<KeyNeedle>& needles) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::string> copies;
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(memory, 0) << "cannot open /proc/self/mem";
  if (memory < 0) return copies;
  std::vector<std::uint8_t> chunk(kChunk);
  for (const Region& region : writable_regions()) {
    // Chunks overlap by less than a key, so a copy across their border is seen once.
    for (std::uintptr_t at = region.begin; at < region.end;) {
      const std::size_t wanted = std::min<std::uintptr_t>(kChunk, region.end - at);
      const ssize_t got = ::pread(memory, chunk.data(), wanted, static_cast<off_t>(at));
      if (got <= 0) break;  // unmapped meanwhile, or a mapping the kernel will not read
      for (std::size_t n = 0; n < needles.size(); ++n) {
        for (std::size_t offset : needles[n].find_in(chunk.data(), static_cast<std::size_t>(got))) {
          copies.push_back("key " + std::to_string(n) + " at " + std::to_string(at + offset) +
                           " in " + region.line + "\n    " + describe(at + offset));
        }
      }
      const std::size_t size = static_cast<std::size_t>(got);
      at += size < kChunk ? size : size - (kKeyBytes - 1);
    }
  }
  ::close(memory);
  return copies;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

class KeyMemory : public ::testing::Test {
 protected:
  std::uint64_t remote(std::string_view name) {
    const std::string path = directory_.file(name);
    std::uint64_t handle = 0;
    ErrorRecord error;
    EXPECT_TRUE(succeeded(
        quillmere_remote_from_directory_v1(bytes(path), path.size(), nullptr, &handle, error.get()),
        error));
    return handle;
  }

  // Opens a database sealed under the key of `seed` and wipes the key it gave. Manual sync unless
  // `automatic`, which starts the library's sync driver beside the database.
  std::uint64_t open(std::string_view name, std::uint64_t remote, std::uint64_t seed,
                     bool automatic = false) {
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = automatic ? 1 : 2;
    options.flags |= QUILLMERE_OPEN_ENCRYPTION_KEY_V1;
    (void)KeyNeedle::write_key(seed, options.encryption_key);
    const std::string path = directory_.file(name);
    std::uint64_t database = 0;
    ErrorRecord error;
    const std::uint32_t result =
        quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get());
    wipe(options.encryption_key);
    EXPECT_TRUE(succeeded(result, error));
    return database;
  }

  void execute(std::uint64_t database, std::string_view sql) {
    QuillmereExecuteResultV1 result;
    ErrorRecord error;
    EXPECT_TRUE(succeeded(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr,
                                                        &result, sizeof result, error.get()),
                          error))
        << sql;
  }

  std::uint32_t sync(std::uint64_t database) {
    QuillmereSyncResultV1 result;
    ErrorRecord error;
    EXPECT_TRUE(succeeded(quillmere_database_sync_v1(database, &result, sizeof result, error.get()),
                          error));
    const std::uint32_t kind = result.kind;
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
    return kind;
  }

  std::uint64_t count(std::uint64_t database, std::string_view sql) {
    std::uint64_t rows = 0;
    ErrorRecord error;
    EXPECT_TRUE(succeeded(
        quillmere_database_query_v1(database, bytes(sql), sql.size(), nullptr, &rows, error.get()),
        error));
    QuillmereValueV1 value;
    quillmere_value_init_v1(&value);
    EXPECT_EQ(quillmere_rows_value_v1(rows, 0, 0, &value, sizeof value, nullptr), 0u);
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
    return static_cast<std::uint64_t>(value.integer_value);
  }

  void close_and_release_database(std::uint64_t database) {
    ErrorRecord error;
    EXPECT_TRUE(succeeded(quillmere_database_close_v1(database, error.get()), error));
    EXPECT_TRUE(succeeded(quillmere_database_release_v1(database, error.get()), error));
  }

  void close_and_release_remote(std::uint64_t remote) {
    ErrorRecord error;
    EXPECT_TRUE(succeeded(quillmere_remote_close_v1(remote, error.get()), error));
    EXPECT_TRUE(succeeded(quillmere_remote_release_v1(remote, error.get()), error));
  }

  // A sealed database with a table of rows, published to `remote`, then closed and released.
  void publish_rows(std::uint64_t remote, std::uint64_t seed) {
    const std::uint64_t database = open("writer", remote, seed);
    execute(database, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)");
    execute(database,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
            "INSERT INTO items SELECT i, printf('item-%04d', i) FROM n");
    EXPECT_EQ(sync(database), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
    close_and_release_database(database);
  }

  TempDirectory directory_{"key-memory"};
};

constexpr std::uint64_t kFirstSeed = 0x51ed270b27c4d3a9;
constexpr std::uint64_t kSecondSeed = 0x9e3779b97f4a7c15;

TEST_F(KeyMemory, NoCopyOfTheKeyOutlivesADatabaseThatSynced) {
  std::uint8_t scratch[kKeyBytes];
  const std::vector<KeyNeedle> needles{KeyNeedle::write_key(kFirstSeed, scratch)};
  wipe(scratch);

  const std::uint64_t bucket = remote("bucket");
  publish_rows(bucket, kFirstSeed);
  // A second client, syncing by itself, reads the published state back under the same key.
  const std::uint64_t reader = open("reader", bucket, kFirstSeed, /*automatic=*/true);
  EXPECT_EQ(sync(reader), QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
  EXPECT_EQ(count(reader, "SELECT count(*) FROM items"), 500u);
  close_and_release_database(reader);
  close_and_release_remote(bucket);

  const std::vector<std::string> copies = copies_in_writable_memory(needles);
  EXPECT_TRUE(copies.empty()) << copies.size() << " copies of the key remain:\n" << joined(copies);
}

TEST_F(KeyMemory, NoCopyOfEitherKeyOutlivesAReencryption) {
  std::uint8_t scratch[kKeyBytes];
  std::vector<KeyNeedle> needles{KeyNeedle::write_key(kFirstSeed, scratch)};
  needles.push_back(KeyNeedle::write_key(kSecondSeed, scratch));
  wipe(scratch);

  const std::uint64_t source = remote("source");
  const std::uint64_t target = remote("target");
  publish_rows(source, kFirstSeed);

  QuillmereReencryptOptionsV1 options;
  quillmere_reencrypt_options_init_v1(&options);
  options.flags = 1;
  (void)KeyNeedle::write_key(kFirstSeed, options.source_key);
  (void)KeyNeedle::write_key(kSecondSeed, options.new_key);
  QuillmereKeyRotationReportV1 report;
  ErrorRecord error;
  const std::uint32_t result =
      quillmere_admin_reencrypt_v1(source, target, &options, &report, sizeof report, error.get());
  wipe(options.source_key);
  wipe(options.new_key);
  ASSERT_TRUE(succeeded(result, error));
  EXPECT_EQ(report.written, 1u);

  // The copy opens under the new key.
  const std::uint64_t reader = open("reader", target, kSecondSeed);
  EXPECT_EQ(sync(reader), QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
  EXPECT_EQ(count(reader, "SELECT count(*) FROM items"), 500u);
  close_and_release_database(reader);
  close_and_release_remote(source);
  close_and_release_remote(target);

  const std::vector<std::string> copies = copies_in_writable_memory(needles);
  EXPECT_TRUE(copies.empty()) << copies.size() << " copies of the keys remain:\n" << joined(copies);
}

}  // namespace
}  // namespace quillmere::application_abi::application_key_memory_test

// Batched builds compile the next test file in this one's translation unit.
#undef QUILLMERE_TEST_ASAN
