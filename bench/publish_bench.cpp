// Publication throughput: one prepared sync of 1,024 changed pages, read through the database
// owner of a real branch on the directory store, published with the platform writer at a write
// concurrency of one per core into an empty bucket. Plain and sealed; into an in-memory bucket
// (the figure that counts) and into the directory bucket, whose puts wait for file and directory
// flushes: there also at the exchange's default write concurrency (16), which keeps more of those
// waits in flight than there are cores.
//
// In the same run, the single-core rate of the work a page needs at least, over the same pages:
// SHA-256 and zstd level 3, plus AES-256-GCM of the frame when sealed. Counters of the publish
// benchmarks: pages per second, and `ratio` = that rate / (cores x the single-core rate of the
// same kind); the goal is at least 0.5 into the in-memory bucket and 0.3 into the directory
// bucket. For reading the figure on a shared machine: `busy`, the cores the publication kept
// busy on average, `of_parallel`, the rate over that of the same floor work run on one thread per
// core at once in the same run, `cpu_us/page`, the CPU a page cost (every thread),
// `cpu_efficiency`, the floor's CPU per page over that, and `faults/page` and `switches/page`, the
// page faults and context switches a page cost.
//
// The memory-bucket rows run twice: with the branch's piece source, which reads each worker's
// pieces in one job on the database owner, and with a source that reads each piece in a job of
// its own (label "one piece a job"), the baseline of those batched reads.
//
// The pages are the table and index pages of a real SQLite database of mixed rows, so they
// compress as an application's pages do. Set QUILLMERE_BENCH_DIR to choose the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zstd.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bench_support.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "local_branch_access.hpp"
#include "owner_piece_source.hpp"
#include "platform_thread.hpp"
#include "publication.hpp"
#include "remote.hpp"
#include "uploads.hpp"
#include "wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPages = 1024;
constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::array<std::uint8_t, EncryptionKey::kBytes> kKeyBytes = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const EncryptionKey kKey{kKeyBytes};

template <typename T>
T take(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}

void check_sqlite(int code, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE) throw std::runtime_error(what);
}

using bench::BenchDirectory;

// 1,024 distinct pages of a real SQLite database: a table of mixed rows and an index on it.
const std::vector<Bytes>& realistic_pages() {
  static const std::vector<Bytes> pages = [] {
    BenchDirectory directory("publish");
    const std::string path = (directory.path() / "source.db").string();
    sqlite3* db = nullptr;
    check_sqlite(sqlite3_open(path.c_str(), &db), "open");
    const auto exec = [&](const char* sql) {
      check_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
    };
    exec("PRAGMA page_size=65536");
    exec("PRAGMA journal_mode=OFF");
    exec("CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, email TEXT, city TEXT,"
         " balance REAL, created INTEGER, note TEXT)");
    exec("CREATE INDEX customers_email ON customers(email)");
    const char* cities[] = {"Lisbon", "Oslo", "Nairobi", "Osaka", "Quito", "Tbilisi", "Perth"};
    const char* words[] = {"priority", "renewal", "invoice", "pending", "follow-up", "vip", "churn"};
    std::mt19937 random(42);
    sqlite3_stmt* insert = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, "INSERT INTO customers VALUES(NULL,?,?,?,?,?,?)", -1,
                                    &insert, nullptr),
                 "prepare");
    exec("BEGIN");
    std::int64_t file_pages = 0;
    for (int i = 0; file_pages < static_cast<std::int64_t>(kPages) + 2; ++i) {
      const std::string name = "customer " + std::to_string(random() % 100000);
      const std::string email = "user" + std::to_string(random() % 1000000) + "@example.org";
      const std::string note = std::string(words[random() % 7]) + " " + words[random() % 7] +
                               " since " + std::to_string(2000 + random() % 25);
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, email.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, cities[random() % 7], -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, static_cast<double>(random() % 1000000) / 100.0);
      sqlite3_bind_int64(insert, 5, 1700000000 + static_cast<sqlite3_int64>(random() % 50000000));
      sqlite3_bind_text(insert, 6, note.c_str(), -1, SQLITE_TRANSIENT);
      check_sqlite(sqlite3_step(insert), "insert");
      sqlite3_reset(insert);
      if (i % 1000 == 0) {
        sqlite3_stmt* count = nullptr;
        check_sqlite(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &count, nullptr), "count");
        if (sqlite3_step(count) == SQLITE_ROW) file_pages = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
      }
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    sqlite3_close(db);

    std::ifstream file(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<Bytes> out;
    // Page 1 (the schema) is skipped; the rest are B-tree pages of the table and the index.
    for (std::size_t at = 65536; out.size() < kPages && at + 65536 <= bytes.size(); at += 65536) {
      out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 65536));
    }
    if (out.size() != kPages) throw std::runtime_error("too few pages");
    return out;
  }();
  return pages;
}

// The cores this process may run on (taskset pins it to fewer than the machine has).
std::size_t cores() { return usable_cores(); }

// Page faults and context switches of the whole process so far: counted, so steadier than a rate
// on a shared machine.
struct ProcessEvents {
  std::int64_t minor_faults = 0;
  std::int64_t context_switches = 0;
};

ProcessEvents process_events() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_minflt, usage.ru_nvcsw + usage.ru_nivcsw};
}

// ---- The least a page needs, on one core ------------------------------------------------------

// The pages per second measured by the reference benchmarks, plain and sealed: on one core, and
// on one thread per core at once (what the machine delivers in parallel at that moment).
std::array<double, 2> single_core_rate{0, 0};
std::array<double, 2> all_cores_rate{0, 0};
// CPU microseconds a page took on one core in the same reference runs.
std::array<double, 2> single_core_cpu_us{0, 0};
std::mutex all_cores_mutex;

// Hashes, compresses and (when sealed) encrypts every page; the pages done.
std::size_t floor_work(bool sealed) {
  static const std::array<std::uint8_t, 12> nonce{};
  for (const Bytes& page : realistic_pages()) {
    benchmark::DoNotOptimize(wire::sha256_hex(wire::ByteView(page)));
    auto frame = wire::compress_page(page);
    if (sealed) {
      benchmark::DoNotOptimize(wire::encrypt_with_nonce(kKeyBytes, nonce, *frame));
    } else {
      benchmark::DoNotOptimize(frame);
    }
  }
  return realistic_pages().size();
}

void BM_Floor(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  (void)realistic_pages();
  if (state.thread_index() == 0 && state.threads() > 1) {
    std::lock_guard lock(all_cores_mutex);
    all_cores_rate[sealed ? 1 : 0] = 0;
  }
  std::size_t done = 0;
  const auto started = Clock::now();
  const double cpu_started = quillmere::bench::process_cpu_seconds();
  for (auto _ : state) done += floor_work(sealed);
  const double rate =
      static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - started).count();
  if (state.threads() == 1) {
    single_core_rate[sealed ? 1 : 0] = rate;
    single_core_cpu_us[sealed ? 1 : 0] =
        (quillmere::bench::process_cpu_seconds() - cpu_started) * 1e6 / static_cast<double>(done);
    state.counters["cpu_us/page"] = single_core_cpu_us[sealed ? 1 : 0];
  } else {
    std::lock_guard lock(all_cores_mutex);
    all_cores_rate[sealed ? 1 : 0] += rate;
  }
  state.SetLabel(sealed ? "sha256+zstd3+aes256gcm" : "sha256+zstd3");
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

// Compression alone, on one thread per core as the publication's workers run it: the page
// codec's frames (one context kept per thread) beside frames from a context made for each page,
// as every page was once compressed. Counter `ratio`: codec over fresh contexts, in CPU seconds.
void BM_PageCompression(benchmark::State& state) {
  const std::vector<Bytes>& pages = realistic_pages();
  const auto seconds_of = [&](auto&& compress_one) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    // CPU time rather than wall time: on a shared machine it does not count other work's turns.
    const double started = quillmere::bench::process_cpu_seconds();
    for (std::size_t t = 0; t < cores(); ++t) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < pages.size(); i = next++) compress_one(pages[i]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return quillmere::bench::process_cpu_seconds() - started;
  };
  bench::time_beside_baseline(
      state, "codec",
      [&] {
        return seconds_of([](const Bytes& page) {
          benchmark::DoNotOptimize(wire::compress_page(page));
        });
      },
      "fresh_context", [&] {
        return seconds_of([](const Bytes& page) {
          Bytes out(ZSTD_compressBound(page.size()));
          ZSTD_CCtx* ctx = ZSTD_createCCtx();
          ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
          ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
          ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 0);
          ZSTD_CCtx_setParameter(ctx, ZSTD_c_dictIDFlag, 0);
          benchmark::DoNotOptimize(
              ZSTD_compress2(ctx, out.data(), out.size(), page.data(), page.size()));
          ZSTD_freeCCtx(ctx);
        });
      });
}

// ---- Publication ------------------------------------------------------------------------------

// A whole bucket in memory; puts copy the bytes, as a network client hands them over.
class MemoryBucket final : public BucketStorage {
 public:
  Result<Bytes> get(const BucketKey& key) override {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key.text());
    if (found == objects_.end()) return fail(ErrorKind::Missing, "absent");
    return found->second;
  }
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override {
    Bytes copy(bytes.begin(), bytes.end());
    std::lock_guard lock(mutex_);
    objects_.try_emplace(key.text(), std::move(copy));
    return {};
  }
  Result<bool> exists(const BucketKey& key) override {
    std::lock_guard lock(mutex_);
    return objects_.contains(key.text());
  }
  Result<std::vector<BucketKey>> list(const BucketPrefix&) override { return std::vector<BucketKey>{}; }
  Status remove(const BucketKey& key) override {
    std::lock_guard lock(mutex_);
    objects_.erase(key.text());
    return {};
  }
  Result<Bytes> head_get() override {
    std::lock_guard lock(mutex_);
    if (!head_) return fail(ErrorKind::Missing, "absent");
    return *head_;
  }
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement) override {
    std::lock_guard lock(mutex_);
    const bool matches = expected ? head_ && std::equal(head_->begin(), head_->end(),
                                                        expected->begin(), expected->end())
                                  : !head_;
    if (!matches) return false;
    head_.emplace(replacement.begin(), replacement.end());
    return true;
  }
  Result<Bytes> floor_get() override { return fail(ErrorKind::Missing, "absent"); }
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>>,
                          std::span<const std::uint8_t>) override {
    return false;
  }
  void close() override {}
  BucketCounterSnapshot counters() override { return {}; }

 private:
  std::mutex mutex_;
  std::map<std::string, Bytes> objects_;
  std::optional<Bytes> head_;
};

// The baseline of the owner's reads: each piece one job on the database owner, however many
// pieces a worker asks for at once.
class OnePieceAJobSource final : public PreparedPieceSource {
 public:
  explicit OnePieceAJobSource(DatabaseOwnerClient client) : client_(std::move(client)) {}
  PieceRead read_piece(const Digest& digest) override {
    return client_.call(database_owner_jobs::read_resident_digest(digest));
  }

 private:
  DatabaseOwnerClient client_;
};

// A real branch on the directory store holding one commit of the 1,024 pages, frozen and
// prepared for publication.
struct PreparedBranch {
  explicit PreparedBranch(bool sealed) {
    LocalBranchOptions options{.client_id = ClientId::parse("bench").value()};
    options.engine_profile = kWal;
    if (sealed) options.encryption_key = kKey;
    started.emplace(take(start_database_owner(
                             DatabaseOwnerOpener{DirectoryStorageOpener{directory.path() / "local"},
                                                 std::move(options)},
                             SqliteConfig{(directory.path() / "engine").string(), std::nullopt},
                             kWal),
                         "owner"));
    const DatabaseOwnerClient& client = started->owner.client;
    PageImages images;
    for (std::size_t i = 0; i < kPages; ++i) images.emplace(i, realistic_pages()[i]);
    DatabaseOwnerBranchAccess access(client.owner_client());
    take(access.append_commit(TransactionId::parse("bulk").value(), kWal,
                              Recipe::create("bulk", {Statement{"INSERT INTO t VALUES (1)", {}}}).value(),
                              std::move(images), kPages),
         "commit");
    auto sync = take(client.call(database_owner_jobs::prepare_sync_with_piece_source(
                         std::nullopt, std::make_shared<BranchPieceSource>(client))),
                     "prepare");
    prepared.emplace(std::move(*sync));
    if (prepared->plan()->new_pieces.size() != kPages) throw std::runtime_error("pages repeat");
    one_piece_a_job.emplace(take(
        PreparedSync::create(prepared->identifier(), prepared->snapshot(), prepared->client_id(),
                             prepared->engine_profile(), prepared->encryption_key(),
                             std::make_shared<OnePieceAJobSource>(client), prepared->plan()),
        "baseline"));
  }
  ~PreparedBranch() { (void)started->owner.inner->close(); }

  BenchDirectory directory{"publish"};
  std::optional<StartedDatabaseOwner> started;
  std::optional<PreparedSync> prepared;
  // The same sync, its pieces read one job each.
  std::optional<PreparedSync> one_piece_a_job;
};

// Made once per kind: a benchmark function runs several times while its iterations are sized.
PreparedBranch& prepared_branch(bool sealed) {
  static std::array<std::unique_ptr<PreparedBranch>, 2> branches;
  std::unique_ptr<PreparedBranch>& branch = branches[sealed ? 1 : 0];
  if (!branch) branch = std::make_unique<PreparedBranch>(sealed);
  return *branch;
}

// Arguments: sealed, directory bucket, write concurrency (0: one per core), and 1 to read each
// piece in a job of its own on the database owner (the baseline of the batched reads).
void BM_Publish(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const bool directory_bucket = state.range(1) != 0;
  const auto write_concurrency =
      static_cast<std::uint32_t>(state.range(2) != 0 ? state.range(2) : cores());
  PreparedBranch& branch = prepared_branch(sealed);
  const auto writer = take(PlatformImmutableBatchWriter::create(write_concurrency), "writer");
  std::optional<EncryptionKey> key;
  if (sealed) key = kKey;

  double seconds = 0;
  double cpu_seconds = 0;
  std::size_t done = 0;
  std::int64_t faults = 0;
  std::int64_t switches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<BenchDirectory> bucket_directory;
    std::shared_ptr<BucketStorage> bucket;
    if (directory_bucket) {
      bucket_directory.emplace("publish-bucket");
      bucket = take(FilesystemBucketStorage::open(bucket_directory->path()), "bucket");
    } else {
      bucket = std::make_shared<MemoryBucket>();
    }
    publication::ExchangeContext exchange(
        take(RemoteReader::with_platform_reader(bucket, kWal, key, 4), "reader"), writer, false);
    state.ResumeTiming();

    const auto started = Clock::now();
    const double cpu_started = quillmere::bench::process_cpu_seconds();
    const ProcessEvents events_started = process_events();
    auto outcome = exchange.exchange_with_writer(
        state.range(3) != 0 ? *branch.one_piece_a_job : *branch.prepared, writer);
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
    cpu_seconds += quillmere::bench::process_cpu_seconds() - cpu_started;
    const ProcessEvents events_ended = process_events();
    faults += events_ended.minor_faults - events_started.minor_faults;
    switches += events_ended.context_switches - events_started.context_switches;
    if (!outcome || !std::holds_alternative<PublishedSync>(*outcome)) {
      state.SkipWithError("publication failed");
      return;
    }
    done += kPages;
  }
  const double rate = static_cast<double>(done) / seconds;

  state.counters["pages/s"] = rate;
  state.counters["cores"] = static_cast<double>(cores());
  state.counters["writes"] = static_cast<double>(write_concurrency);
  // How many cores the publication kept busy on average: below `cores` when the machine was
  // shared or the pipeline waited.
  state.counters["busy"] = cpu_seconds / seconds;
  // CPU a page cost, every thread counted: steadier than the rate on a shared machine.
  state.counters["cpu_us/page"] = cpu_seconds * 1e6 / static_cast<double>(done);
  // Page faults and context switches per page, every thread counted: what allocation and
  // hand-offs cost, without the noise of the machine's other work.
  state.counters["faults/page"] = static_cast<double>(faults) / static_cast<double>(done);
  state.counters["switches/page"] = static_cast<double>(switches) / static_cast<double>(done);
  // The least CPU a page needs over what it took here: 1 when nothing but the floor work ran.
  if (single_core_cpu_us[sealed ? 1 : 0] > 0) {
    state.counters["cpu_efficiency"] =
        single_core_cpu_us[sealed ? 1 : 0] / state.counters["cpu_us/page"].value;
  }
  const double floor = single_core_rate[sealed ? 1 : 0];
  if (floor > 0) state.counters["ratio"] = rate / (static_cast<double>(cores()) * floor);
  const double ceiling = all_cores_rate[sealed ? 1 : 0];
  if (ceiling > 0) {
    state.counters["parallel_floor"] = ceiling;
    state.counters["of_parallel"] = rate / ceiling;
  }
  state.counters["single_floor"] = floor;
  state.SetLabel(std::string(sealed ? "sealed" : "plain") +
                 (directory_bucket ? ", directory bucket" : ", memory bucket") +
                 (state.range(3) != 0 ? ", one piece a job" : ""));
}

// The one stage of a publication that runs on a single thread: piece reads through the database
// owner, asked by one thread per core at once.
void BM_DatabaseOwnerReads(benchmark::State& state) {
  const PreparedSync& prepared = *prepared_branch(false).prepared;
  const std::vector<Digest>& pieces = prepared.plan()->new_pieces;
  std::size_t done = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < cores(); ++t) {
      readers.emplace_back([&] {
        for (std::size_t i = next++; i < pieces.size(); i = next++) {
          benchmark::DoNotOptimize(prepared.piece_source()->read_piece(pieces[i]));
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    done += pieces.size();
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

// The directory bucket's puts alone: one thread per core puts its share of 1,024 encoded pages
// into a fresh bucket, beside the same files written with the raw calls a put needs at least
// (create, write, fsync, rename into the objects directory, fsync of that directory).
// Counter `ratio`: the bucket's time over the raw calls'.
std::vector<Bytes> encoded_pages() {
  std::vector<Bytes> out;
  for (const Bytes& page : realistic_pages()) out.push_back(*wire::encode_plain_piece(page));
  return out;
}

template <typename PutOne>
double put_all_in_parallel(const std::vector<Bytes>& objects, PutOne&& put_one) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> writers;
  const auto started = Clock::now();
  for (std::size_t t = 0; t < cores(); ++t) {
    writers.emplace_back([&] {
      for (std::size_t i = next++; i < objects.size(); i = next++) put_one(i, objects[i]);
    });
  }
  for (std::thread& writer : writers) writer.join();
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void raw_put(const fs::path& directory, int directory_fd, std::size_t i, const Bytes& bytes) {
  const fs::path staged = directory / ("staged-" + std::to_string(i));
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 ||
      ::rename(staged.c_str(), (directory / "objects" / std::to_string(i)).c_str()) != 0 ||
      ::fsync(directory_fd) != 0) {
    throw std::runtime_error("raw put failed");
  }
}

void BM_DirectoryBucketPuts(benchmark::State& state) {
  static const std::vector<Bytes> objects = encoded_pages();
  const std::vector<Digest> digests = [] {
    std::vector<Digest> out;
    for (const Bytes& page : realistic_pages()) out.push_back(Digest::of(std::span(page)));
    return out;
  }();
  bench::time_beside_baseline(
      state, "bucket",
      [&] {
        BenchDirectory directory("publish-puts");
        auto bucket = take(FilesystemBucketStorage::open(directory.path()), "bucket");
        return put_all_in_parallel(objects, [&](std::size_t i, const Bytes& bytes) {
          if (!bucket->put(remote::piece_key(digests[i]), bytes)) throw std::runtime_error("put");
        });
      },
      "raw",
      [&] {
        BenchDirectory directory("publish-raw");
        fs::create_directory(directory.path() / "objects");
        const int objects_fd = ::open((directory.path() / "objects").c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const double seconds = put_all_in_parallel(objects, [&](std::size_t i, const Bytes& bytes) {
          raw_put(directory.path(), objects_fd, i, bytes);
        });
        ::close(objects_fd);
        return seconds;
      });
  state.counters["cores"] = static_cast<double>(cores());
}

// The floors first: the publish benchmarks read them.
BENCHMARK(BM_Floor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)
    ->Arg(0)
    ->Arg(1)
    ->Threads(static_cast<int>(usable_cores()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Publish)
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 1})
    ->Args({1, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({0, 1, 16, 0})
    ->Args({1, 1, 16, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PageCompression)->Iterations(10)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DatabaseOwnerReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectoryBucketPuts)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
