// Encryption keys leave nothing behind: once a keyed database and its remotes are closed and
// released, no copy of a key the host gave is left anywhere in the process's writable memory
// (heap, stacks of live and ended threads, static data), after plain use with a sync, after a
// re-encryption, which held two keys, and after snapshots of the re-encrypted revision; and a
// re-encryption or a snapshot, refused or not, leaves no copy even while the remotes stay open.
// Under AddressSanitizer freed blocks stay in its quarantine unchanged, so a copy that was freed
// without being wiped is found as surely as a live one; the scan runs on a thread of its own, so
// that it never overwrites a copy left on the calling thread's stack.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_calls.hpp"
#include "application_errors.hpp"
#include "locked_host_bucket.hpp"
#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"
#include "temp_directory.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QUILLMERE_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUILLMERE_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_TEST_ASAN 1
#endif
#if defined(QUILLMERE_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace quillmere::application_abi::application_key_memory_test {
namespace {

using quillmere::testing::LockedHostBucket;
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

// The scanner's own read buffer: a mapping of its own, which the scan leaves out and which is
// unmapped afterwards, so that what it read (copies of the keys among it) neither shows as a copy
// nor stays behind for a later scan to find.
class ScanBuffer {
 public:
  static constexpr std::size_t kBytes = std::size_t{1} << 20;

  ScanBuffer() {
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    EXPECT_NE(mapped, MAP_FAILED) << "cannot map the scan buffer";
    if (mapped != MAP_FAILED) bytes_ = static_cast<std::uint8_t*>(mapped);
  }
  ScanBuffer(const ScanBuffer&) = delete;
  ScanBuffer& operator=(const ScanBuffer&) = delete;
  ~ScanBuffer() {
    if (bytes_ != nullptr) ::munmap(bytes_, kBytes);
  }

  std::uint8_t* data() const { return bytes_; }
  std::uintptr_t begin() const { return reinterpret_cast<std::uintptr_t>(bytes_); }
  std::uintptr_t end() const { return begin() + kBytes; }

 private:
  std::uint8_t* bytes_ = nullptr;
};

// `regions` without the addresses [begin, end); a region that holds them is split in two.
std::vector<Region> without(const std::vector<Region>& regions, std::uintptr_t begin,
                            std::uintptr_t end) {
  std::vector<Region> kept;
  for (const Region& region : regions) {
    if (region.end <= begin || region.begin >= end) {
      kept.push_back(region);
      continue;
    }
    if (region.begin < begin) kept.push_back(Region{region.begin, begin, region.line});
    if (region.end > end) kept.push_back(Region{end, region.end, region.line});
  }
  return kept;
}

// A place in memory that holds one of the keys.
struct KeyCopy {
  std::size_t key = 0;  // index of the needle
  std::uintptr_t address = 0;
  std::string where;  // the mapping, and under AddressSanitizer what holds it

  friend bool operator==(const KeyCopy& a, const KeyCopy& b) {
    return a.key == b.key && a.address == b.address;
  }
};

// Every place in the process's writable memory that holds one of the keys; empty when there is
// none. Reads through /proc/self/mem, so no access is checked or recorded.
std::vector<KeyCopy> scan_writable_memory(const std::vector<KeyNeedle>& needles) {
  std::vector<KeyCopy> copies;
  const ScanBuffer chunk;
  if (chunk.data() == nullptr) return copies;
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(memory, 0) << "cannot open /proc/self/mem";
  if (memory < 0) return copies;
  for (const Region& region : without(writable_regions(), chunk.begin(), chunk.end())) {
    // Chunks overlap by less than a key, so a copy across their border is seen once.
    for (std::uintptr_t at = region.begin; at < region.end;) {
      const std::size_t wanted = std::min<std::uintptr_t>(ScanBuffer::kBytes, region.end - at);
      const ssize_t got = ::pread(memory, chunk.data(), wanted, static_cast<off_t>(at));
      if (got <= 0) break;  // unmapped meanwhile, or a mapping the kernel will not read
      for (std::size_t n = 0; n < needles.size(); ++n) {
        for (std::size_t offset : needles[n].find_in(chunk.data(), static_cast<std::size_t>(got))) {
          copies.push_back(
              KeyCopy{n, at + offset, region.line + "\n    " + describe(at + offset)});
        }
      }
      const std::size_t size = static_cast<std::size_t>(got);
      at += size < ScanBuffer::kBytes ? size : size - (kKeyBytes - 1);
    }
  }
  ::close(memory);
  return copies;
}

// Scans on a thread of its own, started before the calls it checks, while the asking thread
// waits: the scan's frames then never overwrite what those calls left on the asking thread's stack
// below its frame, where a copy they did not wipe would be.
class MemoryScanner {
 public:
  MemoryScanner() : thread_([this] { serve(); }) {}
  MemoryScanner(const MemoryScanner&) = delete;
  MemoryScanner& operator=(const MemoryScanner&) = delete;
  ~MemoryScanner() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // What scan_writable_memory finds, scanned on the scanner's thread.
  std::vector<KeyCopy> copies_of(const std::vector<KeyNeedle>& needles) {
    std::unique_lock lock(mutex_);
    request_ = &needles;
    changed_.notify_all();
    changed_.wait(lock, [&] { return request_ == nullptr; });
    return std::move(found_);
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || request_ != nullptr; });
      if (request_ == nullptr) return;
      lock.unlock();
      std::vector<KeyCopy> found = scan_writable_memory(*request_);
      lock.lock();
      found_ = std::move(found);
      request_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::vector<KeyNeedle>* request_ = nullptr;
  std::vector<KeyCopy> found_;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts once the rest is ready
};

// The copies as text, for a failure message.
std::string listed(const std::vector<KeyCopy>& copies) {
  std::string text = std::to_string(copies.size()) + " copies:\n";
  for (const KeyCopy& copy : copies) {
    text += "key " + std::to_string(copy.key) + " at " + std::to_string(copy.address) + " in " +
            copy.where + "\n";
  }
  return text;
}

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

class KeyMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(QUILLMERE_TEST_TSAN)
    GTEST_SKIP() << "ThreadSanitizer's shadow spans terabytes of writable mappings, too many to "
                    "scan; the other configurations scan";
#endif
  }

  std::uint64_t remote(std::string_view name) {
    return test::open_directory_remote(directory_.file(name));
  }

  // A remote over the host's own bucket table.
  static std::uint64_t remote(LockedHostBucket& bucket) {
    std::uint64_t handle = 0;
    ErrorRecord error;
    EXPECT_TRUE(succeeded(
        quillmere_remote_from_storage_v1(&bucket.table, nullptr, &handle, error.get()), error));
    return handle;
  }

  // Open options sealed under the key of `seed`. Manual sync unless `automatic`, which starts the
  // library's sync driver beside the database.
  static QuillmereOpenOptionsV1 keyed_options(std::uint64_t seed, bool automatic = false) {
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = automatic ? 1 : 2;
    options.flags |= QUILLMERE_OPEN_ENCRYPTION_KEY_V1;
    (void)KeyNeedle::write_key(seed, options.encryption_key);
    return options;
  }

  // Opens a database sealed under the key of `seed` and wipes the key it gave.
  std::uint64_t open(std::string_view name, std::uint64_t remote, std::uint64_t seed,
                     bool automatic = false) {
    QuillmereOpenOptionsV1 options = keyed_options(seed, automatic);
    const std::string path = directory_.file(name);
    std::uint64_t database = 0;
    ErrorRecord error;
    const std::uint32_t result =
        quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get());
    wipe(options.encryption_key);
    EXPECT_TRUE(succeeded(result, error));
    return database;
  }

  // Opens `revision` of `remote` as a snapshot under the key of `seed` and wipes the key it gave;
  // 0 when the open is refused, whose error is left in `error`.
  std::uint64_t open_revision(std::string_view name, const std::uint8_t (&revision)[32],
                              std::uint64_t remote, std::uint64_t seed, ErrorRecord& error) {
    QuillmereOpenOptionsV1 options = keyed_options(seed, /*automatic=*/true);
    const std::string path = directory_.file(name);
    std::uint64_t snapshot = 0;
    (void)quillmere_open_revision_v1(bytes(path), path.size(), revision, remote, &options,
                                     &snapshot, error.get());
    wipe(options.encryption_key);
    return snapshot;
  }

  // Re-encrypts `source`, sealed under the key of `source_seed`, into `target` under the key of
  // `new_seed`, and wipes the keys it gave; the call's result.
  static std::uint32_t reencrypt(std::uint64_t source, std::uint64_t target,
                                 std::uint64_t source_seed, std::uint64_t new_seed,
                                 QuillmereKeyRotationReportV1& report, ErrorRecord& error) {
    QuillmereReencryptOptionsV1 options;
    quillmere_reencrypt_options_init_v1(&options);
    options.flags = 1;
    (void)KeyNeedle::write_key(source_seed, options.source_key);
    (void)KeyNeedle::write_key(new_seed, options.new_key);
    const std::uint32_t result =
        quillmere_admin_reencrypt_v1(source, target, &options, &report, sizeof report, error.get());
    wipe(options.source_key);
    wipe(options.new_key);
    return result;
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

  // A query export of a database or a snapshot.
  using QueryExport = std::uint32_t (*)(std::uint64_t, const std::uint8_t*, std::uint64_t,
                                        const QuillmereBindingsV1*, std::uint64_t*,
                                        QuillmereErrorV1*);

  // The first value of the first row `sql` gives on `handle`, as an integer.
  static std::uint64_t count(QueryExport query, std::uint64_t handle, std::string_view sql) {
    std::uint64_t rows = 0;
    ErrorRecord error;
    EXPECT_TRUE(succeeded(query(handle, bytes(sql), sql.size(), nullptr, &rows, error.get()), error))
        << sql;
    QuillmereValueV1 value;
    quillmere_value_init_v1(&value);
    EXPECT_EQ(quillmere_rows_value_v1(rows, 0, 0, &value, sizeof value, nullptr), 0u);
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
    return static_cast<std::uint64_t>(value.integer_value);
  }

  void close_and_release_snapshot(std::uint64_t snapshot) {
    ErrorRecord error;
    EXPECT_TRUE(succeeded(quillmere_snapshot_close_v1(snapshot, error.get()), error));
    EXPECT_TRUE(succeeded(quillmere_snapshot_release_v1(snapshot, error.get()), error));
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
    test::end_database(database);
  }

  TempDirectory directory_{"key-memory"};
  MemoryScanner scanner_;
};

constexpr std::uint64_t kFirstSeed = 0x51ed270b27c4d3a9;
constexpr std::uint64_t kSecondSeed = 0x9e3779b97f4a7c15;
constexpr std::uint64_t kThirdSeed = 0x2545f4914f6cdd1d;

TEST_F(KeyMemory, NoCopyOfTheKeyOutlivesADatabaseThatSynced) {
  std::uint8_t scratch[kKeyBytes];
  const std::vector<KeyNeedle> needles{KeyNeedle::write_key(kFirstSeed, scratch)};
  wipe(scratch);

  const std::uint64_t bucket = remote("bucket");
  publish_rows(bucket, kFirstSeed);
  // A second client, syncing by itself, reads the published state back under the same key.
  const std::uint64_t reader = open("reader", bucket, kFirstSeed, /*automatic=*/true);
  EXPECT_EQ(sync(reader), QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
  EXPECT_EQ(count(quillmere_database_query_v1, reader, "SELECT count(*) FROM items"), 500u);
  test::end_database(reader);
  close_and_release_remote(bucket);

  const std::vector<KeyCopy> copies = scanner_.copies_of(needles);
  EXPECT_TRUE(copies.empty()) << "the key remains in " << listed(copies);
}

TEST_F(KeyMemory, NoCopyOfEitherKeyOutlivesAReencryption) {
  std::uint8_t scratch[kKeyBytes];
  std::vector<KeyNeedle> needles{KeyNeedle::write_key(kFirstSeed, scratch)};
  needles.push_back(KeyNeedle::write_key(kSecondSeed, scratch));
  wipe(scratch);

  const std::uint64_t source = remote("source");
  const std::uint64_t target = remote("target");
  publish_rows(source, kFirstSeed);

  QuillmereKeyRotationReportV1 report;
  ErrorRecord error;
  ASSERT_TRUE(succeeded(reencrypt(source, target, kFirstSeed, kSecondSeed, report, error), error));
  EXPECT_EQ(report.written, 1u);

  // The copy opens under the new key.
  const std::uint64_t reader = open("reader", target, kSecondSeed);
  EXPECT_EQ(sync(reader), QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
  EXPECT_EQ(count(quillmere_database_query_v1, reader, "SELECT count(*) FROM items"), 500u);
  test::end_database(reader);
  close_and_release_remote(source);
  close_and_release_remote(target);

  const std::vector<KeyCopy> copies = scanner_.copies_of(needles);
  EXPECT_TRUE(copies.empty()) << "the keys remain in " << listed(copies);
}

// Two remotes over host buckets. A database sealed under the old key syncs into the source, which
// binds the remote to that key for as long as it is open; the source is re-encrypted into the
// target, whose revision is then opened as a snapshot. Every call that takes a key leaves no copy
// behind, refused or not: the old key stays only where the source remote holds it, the new one
// nowhere, and once the remotes are released neither is left.
TEST_F(KeyMemory, NoCopyOfAKeyOutlivesAReencryptionOrASnapshotOfHostBuckets) {
  std::uint8_t scratch[kKeyBytes];
  const std::vector<KeyNeedle> keys{KeyNeedle::write_key(kFirstSeed, scratch),
                                    KeyNeedle::write_key(kSecondSeed, scratch),
                                    KeyNeedle::write_key(kThirdSeed, scratch)};
  wipe(scratch);

  LockedHostBucket source_bucket;
  LockedHostBucket target_bucket;
  const std::uint64_t source = remote(source_bucket);
  const std::uint64_t target = remote(target_bucket);
  publish_rows(source, kFirstSeed);
  const std::vector<KeyCopy> held_by_source = scanner_.copies_of(keys);
  ASSERT_FALSE(held_by_source.empty())
      << "the scan finds no copy of the key the source remote is bound to";
  ASSERT_TRUE(std::all_of(held_by_source.begin(), held_by_source.end(),
                          [](const KeyCopy& copy) { return copy.key == 0; }))
      << listed(held_by_source);
  const auto only_the_source_holds_a_key = [&](std::string_view step) {
    const std::vector<KeyCopy> copies = scanner_.copies_of(keys);
    EXPECT_TRUE(copies == held_by_source)
        << "after " << step << ", the keys remain in " << listed(copies)
        << "where the source remote held " << listed(held_by_source);
  };

  QuillmereKeyRotationReportV1 report;
  ErrorRecord error;
  EXPECT_NE(reencrypt(source, target, kThirdSeed, kSecondSeed, report, error), 0u);
  EXPECT_EQ(error.take().code, "wrong_key_or_corrupt");
  only_the_source_holds_a_key("a re-encryption refused for the wrong source key");
  ASSERT_TRUE(succeeded(reencrypt(source, target, kFirstSeed, kSecondSeed, report, error), error));
  EXPECT_EQ(report.written, 1u);
  only_the_source_holds_a_key("a re-encryption");
  ASSERT_TRUE(succeeded(reencrypt(source, target, kFirstSeed, kSecondSeed, report, error), error));
  EXPECT_EQ(report.written, 0u);
  only_the_source_holds_a_key("a repeated re-encryption, which read the target back");

  // The target's revision opens under the new key alone.
  EXPECT_EQ(open_revision("old-key", report.target_revision, target, kFirstSeed, error), 0u);
  EXPECT_EQ(error.take().code, "wrong_key_or_corrupt");
  only_the_source_holds_a_key("a snapshot refused for the old key");
  const std::uint64_t snapshot =
      open_revision("new-key", report.target_revision, target, kSecondSeed, error);
  ASSERT_NE(snapshot, 0u) << error.take().message;
  EXPECT_EQ(count(quillmere_snapshot_query_v1, snapshot, "SELECT count(*) FROM items"), 500u);
  close_and_release_snapshot(snapshot);
  only_the_source_holds_a_key("a snapshot under the new key");

  close_and_release_remote(source);
  close_and_release_remote(target);
  const std::vector<KeyCopy> copies = scanner_.copies_of(keys);
  EXPECT_TRUE(copies.empty()) << "the keys remain in " << listed(copies);
}

}  // namespace
}  // namespace quillmere::application_abi::application_key_memory_test

// Batched builds compile the next test file in this one's translation unit.
#undef QUILLMERE_TEST_ASAN
#undef QUILLMERE_TEST_TSAN
