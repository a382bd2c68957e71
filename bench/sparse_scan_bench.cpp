// A cold full scan of a sparse session: a table of about 1,024 pages (one row per page) is
// published to a directory bucket by a local session; each iteration opens a fresh sparse session
// over that bucket behind a wrapper that adds 2 ms to every get, connects, and times one `SELECT
// count(*), sum(length(body))` over the whole table: without prefetch, with the prefetch record's
// default policies (statement trace window 8 and the sequential background sweep), and with the
// statement policy alone; 64 fetches in flight at most.
//
// Counters: `pages` of the published image, `pieces_read` (distinct pieces the scan got),
// `pieces_before_scan` (pieces got while the connection opened: the background sweep starts then),
// `round_trips/page` (every get of the scan, pieces and metadata, per page), `cpu_us/page` (the CPU
// time of every thread of the process from the start of the scan until the installs it queued are
// done, per page of the image), `max_gets/piece` and `refetched` (pieces got more than once from
// the connection's open to the scan's end; the goal is none), `pages/install` (with prefetch: pages
// that reached the branch per install job, the background batches plus the one demand install job a
// statement queues, its buffer holding every page of the scan; the direct path's groups, which the
// session does not report, are counted by the sparse tests), `scan_s` (wall time of the scan; the
// goal with prefetch is at most a quarter of the time without), `serial_trips` (the scan's wall
// time in 2 ms gets: how many round trips it waited for one after the other), with prefetch
// `trips/floor` (those trips against one per read-ahead window of pages, the least the window
// allows; the goal is at most 1.5), `warm_gets` (gets of the same scan on a new connection once
// everything is installed; the goal is none), and, with prefetch, the last scan's scheduler
// counters. The second argument is the delay per get in microseconds: with none, `us/page` is the
// scan's own cost per page it misses (the branch reads, the fetch path and SQLite), which the delay
// otherwise hides behind the round trips.
//
// `BM_SnapshotRandomQueries` opens a snapshot (a sparse session pinned to the published revision)
// of a database of about 110 MB behind the same 2 ms per get, and runs 160 queries an application
// might send (point reads, index lookups, ranges, a few whole-table aggregates; fixed seed) on one
// connection, then the same 160 again: without prefetch and with the application's default
// prefetch. Counters: `cold_gets`, `cold_MB` and `cold_read/db` (what the first pass read of the
// bucket, also as a share of the database), `cold_max_gets/object` (the goal is 1), `warm_gets`
// and `warm_MB` (the second pass; the goal is none), and the first pass's scheduler counters.
// Set QUILLMERE_BENCH_DIR to choose the disk.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bench_support.hpp"
#include "concurrency.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "owner_piece_source.hpp"
#include "owner_session.hpp"
#include "prefetch.hpp"
#include "publication.hpp"
#include "sparse_binding.hpp"
#include "uploads.hpp"

namespace {

using namespace quillmere;
using bench::BenchDirectory;
using bench::check;
using bench::take;
using Clock = std::chrono::steady_clock;

constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr int kRows = 1022;  // with the schema and interior pages, about 1,024 pages
constexpr auto kGetDelay = std::chrono::milliseconds(2);
// The statement trace's read-ahead: how many pages a scan may have requested past the one it reads.
constexpr std::uint64_t kReadAheadWindow = 8;

// The directory bucket with a delay added to each get (2 ms unless told), counting gets per key.
class DelayedBucket final : public BucketStorage {
 public:
  explicit DelayedBucket(std::shared_ptr<BucketStorage> inner,
                         std::chrono::microseconds delay = kGetDelay)
      : inner_(std::move(inner)), delay_(delay) {}

  Result<std::vector<std::uint8_t>> get(const BucketKey& key) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    auto bytes = inner_->get(key);
    std::lock_guard lock(mutex_);
    ++gets_[key.text()];
    if (bytes) bytes_read_ += bytes->size();
    return bytes;
  }
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override {
    return inner_->put(key, bytes);
  }
  Result<bool> exists(const BucketKey& key) override { return inner_->exists(key); }
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override {
    return inner_->list(prefix);
  }
  Status remove(const BucketKey& key) override { return inner_->remove(key); }
  Result<std::vector<std::uint8_t>> head_get() override { return inner_->head_get(); }
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> bytes) override {
    return inner_->head_swap(expected, bytes);
  }
  Result<std::vector<std::uint8_t>> floor_get() override { return inner_->floor_get(); }
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                          std::span<const std::uint8_t> bytes) override {
    return inner_->floor_swap(expected, bytes);
  }
  void close() override { inner_->close(); }
  BucketCounterSnapshot counters() override { return inner_->counters(); }

  // The gets since the last call, by key.
  std::map<std::string, std::uint64_t> take_gets() {
    std::lock_guard lock(mutex_);
    return std::exchange(gets_, {});
  }
  // The bytes the gets since the last call returned.
  std::uint64_t take_bytes_read() {
    std::lock_guard lock(mutex_);
    return std::exchange(bytes_read_, 0);
  }

 private:
  std::shared_ptr<BucketStorage> inner_;
  std::chrono::microseconds delay_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> gets_;
  std::uint64_t bytes_read_ = 0;
};

// A database made by `statements`, published once to a directory bucket.
struct PublishedTable {
  explicit PublishedTable(const std::vector<std::string>& statements) {
    LocalBranchOptions options{.client_id = ClientId::parse("bench-writer").value()};
    options.engine_profile = kWal;
    auto session = take(QuillmereSessionRuntime::spawn_captured(
                            DatabaseOwnerOpener{DirectoryStorageOpener{local.path() / "store"},
                                                std::move(options)},
                            SqliteConfig{(local.path() / "engine").string(), std::nullopt}, kWal),
                        "writer session");
    {
      auto connection = take(
          session->connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt),
          "writer connection");
      for (const std::string& sql : statements) {
        take(connection.execute_observed(sql, SqliteBindings::positional()), "build");
      }
      check(connection.close(), "writer close");
    }
    const DatabaseOwnerClient& client = session->branch_client();
    auto prepared = take(client.call(database_owner_jobs::prepare_sync_with_piece_source(
                             std::nullopt, std::make_shared<BranchPieceSource>(client))),
                         "prepare");
    if (!prepared) throw std::runtime_error("nothing to publish");
    pages = prepared->plan()->new_pieces.size();
    bucket = take(FilesystemBucketStorage::open(bucket_directory.path()), "bucket");
    auto writer = take(PlatformImmutableBatchWriter::create(8), "writer");
    publication::ExchangeContext exchange(
        take(RemoteReader::with_platform_reader(bucket, kWal, std::nullopt, 16), "reader"), writer,
        false);
    auto outcome = take(exchange.exchange_with_writer(*prepared, writer), "publish");
    const auto* published = std::get_if<PublishedSync>(&outcome);
    if (published == nullptr) throw std::runtime_error("conflict");
    revision = published->revision;
    check(session->close(), "writer session close");
  }

  BenchDirectory local{"sparse-scan-writer"};
  BenchDirectory bucket_directory{"sparse-scan-bucket"};
  std::shared_ptr<BucketStorage> bucket;
  std::optional<Digest> revision;
  std::size_t pages = 0;
};

PublishedTable& published() {
  static PublishedTable table({
      "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kRows) + ") INSERT INTO t SELECT i, randomblob(60000) FROM n",
  });
  return table;
}

// The record's default policies (statement trace and sequential background) or the statement
// policy alone.
PrefetchOptions prefetch_options(bool background) {
  auto statement =
      take(TraceStatementPrefetchPolicy::create(kReadAheadWindow, 128, 2048), "trace policy");
  auto concurrency = take(FixedConcurrencyPolicy::create(64), "fixed policy");
  return take(PrefetchOptions::create(
                  std::make_unique<TraceStatementPrefetchPolicy>(std::move(statement)),
                  background ? std::make_unique<SequentialBackgroundFetchPolicy>() : nullptr,
                  std::make_unique<FixedConcurrencyPolicy>(std::move(concurrency)),
                  std::uint64_t{128} << 20, std::uint64_t{128} << 20, 64, 4096),
              "prefetch options");
}

// The scan again on a new connection of the same session, whose SQLite has no page cached but
// whose branch holds every page: the gets it makes.
std::uint64_t warm_scan_gets(QuillmereSessionRuntime& session, DelayedBucket& bucket,
                             bool prefetch, std::int64_t variant) {
  std::optional<PrefetchOptions> settings;
  if (prefetch) settings = prefetch_options(variant == 1);
  auto connection = take(
      session.connect_with_prefetch_options(true, std::nullopt, nullptr, std::move(settings)),
      "warm connection");
  take(connection.execute_observed("SELECT count(*), sum(length(body)) FROM t",
                                   SqliteBindings::positional()),
       "warm scan");
  check(connection.close(), "close warm connection");
  take(session.record_held_publication(), "drain");
  std::uint64_t gets = 0;
  for (const auto& [key, count] : bucket.take_gets()) gets += count;
  return gets;
}

void BM_SparseColdScan(benchmark::State& state) {
  // 0: no prefetch; 1: statement and background policies; 2: the statement policy alone.
  const bool prefetch = state.range(0) != 0;
  const std::chrono::microseconds delay(state.range(1));
  PublishedTable& table = published();
  double seconds = 0;
  double cpu_seconds = 0;
  double round_trips = 0;
  double pieces_read = 0;
  double pieces_before_scan = 0;
  double install_jobs = 0;
  double installed_pages = 0;
  std::uint64_t max_gets_per_piece = 0;
  std::uint64_t pieces_fetched_twice = 0;
  std::uint64_t scans = 0;
  double warm_gets = 0;
  SchedulerCounters last;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDirectory local("sparse-scan-local");
    auto bucket = std::make_shared<DelayedBucket>(table.bucket, delay);
    LocalBranchOptions options{.client_id = ClientId::parse("bench-reader").value()};
    options.engine_profile = kWal;
    options.local_budget_bytes = std::uint64_t{1} << 30;
    DatabaseOwnerOpener opener{DirectoryStorageOpener{local.path() / "store"}, std::move(options)};
    opener.sparse.emplace(SparseBinding{SparseBucketStorageSource(bucket), std::nullopt});
    auto session = take(QuillmereSessionRuntime::spawn_captured(
                            std::move(opener),
                            SqliteConfig{(local.path() / "engine").string(), std::nullopt}, kWal),
                        "sparse session");
    std::optional<PrefetchOptions> settings;
    if (prefetch) settings = prefetch_options(state.range(0) == 1);
    auto connection = take(session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                                  std::move(settings)),
                           "sparse connection");
    // What opening read: the pinned revision, and with background prefetch the start of its sweep.
    const std::map<std::string, std::uint64_t> opening = bucket->take_gets();
    state.ResumeTiming();

    const double cpu_started = quillmere::bench::process_cpu_seconds();
    const auto started = Clock::now();
    auto rows = take(connection.execute_observed("SELECT count(*), sum(length(body)) FROM t",
                                                 SqliteBindings::positional()),
                     "scan");
    seconds += std::chrono::duration<double>(Clock::now() - started).count();

    state.PauseTiming();
    if (rows.rows.rows.empty() || *rows.rows.rows[0][0].as_integer() != kRows) {
      state.SkipWithError("scan miscounted");
      return;
    }
    const std::map<std::string, std::uint64_t> gets = bucket->take_gets();
    std::map<std::string, std::uint64_t> connection_gets = opening;
    for (const auto& [key, count] : gets) {
      round_trips += static_cast<double>(count);
      if (key.starts_with("pieces/")) pieces_read += 1;
      connection_gets[key] += count;
    }
    // A piece read while the connection opened and again by the scan is read twice all the same.
    for (const auto& [key, count] : connection_gets) {
      if (!key.starts_with("pieces/")) continue;
      max_gets_per_piece = std::max(max_gets_per_piece, count);
      if (count > 1) ++pieces_fetched_twice;
      if (auto before = opening.find(key); before != opening.end()) {
        pieces_before_scan += static_cast<double>(before->second);
      }
    }
    // Installs queued behind the scan finish before the branch is read.
    take(session->record_held_publication(), "drain");
    cpu_seconds += quillmere::bench::process_cpu_seconds() - cpu_started;
    auto resident = take(session->branch_client().call(database_owner_jobs::sparse_branch_state()),
                         "branch state");
    installed_pages += static_cast<double>(resident.resident.size());
    if (prefetch) {
      auto status = take(connection.prefetch_status(), "prefetch status");
      if (status) last = status->counters;
      install_jobs += static_cast<double>(status ? status->counters.background_installs_submitted
                                                 : 0) +
                      1;
    }
    check(connection.close(), "close connection");
    warm_gets += static_cast<double>(warm_scan_gets(*session, *bucket, prefetch, state.range(0)));
    ++scans;
    check(session->close(), "close session");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(scans);
  state.counters["pages"] = static_cast<double>(table.pages);
  state.counters["scan_s"] = seconds / n;
  if (delay.count() > 0) {
    const double trips = seconds / n / std::chrono::duration<double>(delay).count();
    state.counters["serial_trips"] = trips;
    // Against the floor the read-ahead window allows, one round trip per window of pages; the goal
    // is at most 1.5.
    if (prefetch) {
      state.counters["trips/floor"] =
          trips / (static_cast<double>(table.pages) / static_cast<double>(kReadAheadWindow));
    }
  }
  state.counters["us/page"] = seconds / n / static_cast<double>(table.pages) * 1e6;
  state.counters["cpu_us/page"] = cpu_seconds / n / static_cast<double>(table.pages) * 1e6;
  state.counters["warm_gets"] = warm_gets / n;
  state.counters["pieces_read"] = pieces_read / n;
  state.counters["pieces_before_scan"] = pieces_before_scan / n;
  state.counters["round_trips/page"] = round_trips / n / static_cast<double>(table.pages);
  state.counters["max_gets/piece"] = static_cast<double>(max_gets_per_piece);
  state.counters["refetched"] = static_cast<double>(pieces_fetched_twice) / n;
  if (prefetch) {
    state.counters["pages/install"] = installed_pages / install_jobs;
    // The last scan's prefetch counters, for reading the figures above.
    state.counters["demanded"] = static_cast<double>(last.demand_queued);
    state.counters["joined"] = static_cast<double>(last.demand_joined);
    state.counters["ready_hits"] = static_cast<double>(last.demand_ready_hits);
    state.counters["discarded"] = static_cast<double>(last.ready_discarded);
    state.counters["cancelled"] = static_cast<double>(last.requests_cancelled);
    state.counters["waves"] = static_cast<double>(last.background_installs_submitted);
  }
  state.SetLabel(!prefetch                ? "direct"
                 : state.range(0) == 1 ? "prefetch, statement + background"
                                       : "prefetch, statement only");
}

// ---- Random queries on a snapshot --------------------------------------------------------------

// About 114 MB: items with a category index, and events with an index on their item.
PublishedTable& published_snapshot() {
  static PublishedTable table({
      "CREATE TABLE items(id INTEGER PRIMARY KEY, category INTEGER, name TEXT, body TEXT)",
      "CREATE TABLE events(id INTEGER PRIMARY KEY, item_id INTEGER, ts INTEGER, payload TEXT)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO items SELECT i, i % 500, 'item ' || i, hex(randomblob(700)) FROM n",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
      "INSERT INTO events SELECT i, abs(random()) % 40000 + 1, i * 7, hex(randomblob(70)) FROM n",
      "CREATE INDEX items_category ON items(category)",
      "CREATE INDEX events_item ON events(item_id)",
  });
  return table;
}

struct SnapshotQuery {
  std::string sql;
  std::int64_t value;
};

// 160 queries of an application on a snapshot, drawn with a fixed seed: point reads, category
// reads through an index, event ranges through an index, item ranges and a few whole-table
// aggregates.
std::vector<SnapshotQuery> snapshot_queries() {
  std::mt19937_64 random(63);
  std::vector<SnapshotQuery> queries;
  for (int i = 0; i < 160; ++i) {
    const std::uint64_t kind = random() % 20;
    const auto item = static_cast<std::int64_t>(random() % 40000 + 1);
    if (kind < 8) {
      queries.push_back({"SELECT name, length(body) FROM items WHERE id = ?1", item});
    } else if (kind < 12) {
      queries.push_back(
          {"SELECT count(*), sum(length(body)) FROM items WHERE category = ?1", item % 500});
    } else if (kind < 17) {
      queries.push_back(
          {"SELECT count(*), max(ts) FROM events WHERE item_id BETWEEN ?1 AND ?1 + 20", item});
    } else if (kind < 19) {
      queries.push_back({"SELECT sum(length(name)) FROM items WHERE id BETWEEN ?1 AND ?1 + 400",
                         item});
    } else {
      queries.push_back({"SELECT count(*), sum(length(payload)) FROM events WHERE id > ?1", 0});
    }
  }
  return queries;
}

// The SDK's prefetch for a database opened with a remote: both policies, an adaptive limit
// starting at 16 within 1 to 128, a 64 MiB memory budget and 4,096 pending pages.
PrefetchOptions application_prefetch_options() {
  auto statement = take(TraceStatementPrefetchPolicy::create(8, 128, 2048), "trace policy");
  auto concurrency =
      take(AdaptiveConcurrencyPolicy::create(1, 16, 128, 8, 16), "adaptive policy");
  return take(PrefetchOptions::create(
                  std::make_unique<TraceStatementPrefetchPolicy>(std::move(statement)),
                  std::make_unique<SequentialBackgroundFetchPolicy>(),
                  std::make_unique<AdaptiveConcurrencyPolicy>(std::move(concurrency)), 0,
                  std::uint64_t{64} << 20, 128, 4096),
              "prefetch options");
}

struct QueryPass {
  double seconds = 0;
  std::uint64_t gets = 0;
  std::uint64_t other_gets = 0;  // of objects that are not pieces
  std::uint64_t bytes = 0;
  std::uint64_t max_gets_per_object = 0;
  SchedulerCounters counters;
};

QueryPass run_queries(SqliteSessionRuntime& connection, QuillmereSessionRuntime& session,
                      DelayedBucket& bucket, const std::vector<SnapshotQuery>& queries) {
  QueryPass pass;
  const auto started = Clock::now();
  for (const SnapshotQuery& query : queries) {
    take(connection.execute_observed(
             query.sql, SqliteBindings::positional({SqliteValue::integer(query.value)})),
         "snapshot query");
  }
  pass.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // What the queries left queued (installs, fetches) finishes before the gets are counted.
  take(session.record_held_publication(), "drain");
  for (const auto& [key, count] : bucket.take_gets()) {
    pass.gets += count;
    if (!key.starts_with("pieces/")) pass.other_gets += count;
    pass.max_gets_per_object = std::max(pass.max_gets_per_object, count);
  }
  pass.bytes = bucket.take_bytes_read();
  if (auto status = take(connection.prefetch_status(), "prefetch status")) {
    pass.counters = status->counters;
  }
  return pass;
}

void BM_SnapshotRandomQueries(benchmark::State& state) {
  const bool prefetch = state.range(0) != 0;
  PublishedTable& table = published_snapshot();
  const std::vector<SnapshotQuery> queries = snapshot_queries();
  QueryPass cold;
  QueryPass warm;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    BenchDirectory local("sparse-snapshot-local");
    auto bucket = std::make_shared<DelayedBucket>(table.bucket);
    LocalBranchOptions options{.client_id = ClientId::parse("bench-snapshot").value()};
    options.engine_profile = kWal;
    options.local_budget_bytes = std::uint64_t{1} << 30;
    DatabaseOwnerOpener opener{DirectoryStorageOpener{local.path() / "store"}, std::move(options)};
    opener.sparse.emplace(SparseBinding{SparseBucketStorageSource(bucket), table.revision});
    auto session = take(QuillmereSessionRuntime::spawn_captured(
                            std::move(opener),
                            SqliteConfig{(local.path() / "engine").string(), std::nullopt}, kWal),
                        "snapshot session");
    std::optional<PrefetchOptions> settings;
    if (prefetch) settings = application_prefetch_options();
    auto connection = take(session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                                  std::move(settings)),
                           "snapshot connection");
    (void)bucket->take_gets();
    (void)bucket->take_bytes_read();
    const QueryPass first = run_queries(connection, *session, *bucket, queries);
    const QueryPass again = run_queries(connection, *session, *bucket, queries);
    cold.counters = first.counters;
    cold.seconds += first.seconds;
    cold.gets += first.gets;
    cold.other_gets += first.other_gets;
    warm.other_gets += again.other_gets;
    cold.bytes += first.bytes;
    cold.max_gets_per_object = std::max(cold.max_gets_per_object, first.max_gets_per_object);
    warm.seconds += again.seconds;
    warm.gets += again.gets;
    warm.bytes += again.bytes;
    warm.max_gets_per_object = std::max(warm.max_gets_per_object, again.max_gets_per_object);
    check(connection.close(), "close connection");
    check(session->close(), "close session");
    ++runs;
  }
  const double n = static_cast<double>(runs);
  const double database_bytes = static_cast<double>(table.pages) * 65536.0;
  state.counters["db_MB"] = database_bytes / 1e6;
  state.counters["cold_s"] = cold.seconds / n;
  state.counters["cold_gets"] = static_cast<double>(cold.gets) / n;
  state.counters["cold_MB"] = static_cast<double>(cold.bytes) / n / 1e6;
  state.counters["cold_read/db"] = static_cast<double>(cold.bytes) / n / database_bytes;
  state.counters["cold_max_gets/object"] = static_cast<double>(cold.max_gets_per_object);
  state.counters["cold_other_gets"] = static_cast<double>(cold.other_gets) / n;
  state.counters["warm_other_gets"] = static_cast<double>(warm.other_gets) / n;
  if (prefetch) {
    state.counters["discarded"] = static_cast<double>(cold.counters.ready_discarded);
    state.counters["cancelled"] = static_cast<double>(cold.counters.requests_cancelled);
    state.counters["waves"] = static_cast<double>(cold.counters.background_installs_submitted);
    state.counters["bg_installed"] =
        static_cast<double>(cold.counters.background_pages_installed);
    state.counters["demanded"] = static_cast<double>(cold.counters.demand_queued);
    state.counters["joined"] = static_cast<double>(cold.counters.demand_joined);
    state.counters["stmt_queued"] = static_cast<double>(cold.counters.statement_queued);
    state.counters["bg_queued"] = static_cast<double>(cold.counters.background_queued);
  }
  state.counters["warm_s"] = warm.seconds / n;
  state.counters["warm_gets"] = static_cast<double>(warm.gets) / n;
  state.counters["warm_MB"] = static_cast<double>(warm.bytes) / n / 1e6;
  state.SetLabel(prefetch ? "prefetch, application defaults" : "no prefetch");
}

BENCHMARK(BM_SnapshotRandomQueries)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SparseColdScan)
    ->ArgsProduct({{0, 1, 2}, {2000, 0}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
