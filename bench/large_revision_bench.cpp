// A revision with many recipes: a database loaded through the application interface with many
// small-row statements, published once to a directory bucket, then opened again. Times the open
// with its remote (until the first query answers) beside the same open without the remote, and
// the open of the published revision as a snapshot, and prints beside each time the peak resident
// memory of the forked child that did it (getrusage ru_maxrss) and its rise over the child's
// resident memory when it began (`rise_mb`).
//
// Every measured step runs in a child forked from a parent that never opens anything, so no
// thread of the engine is ever forked and each peak is that step's own. The load (publish) is
// measured the same way, once, and again for a load of 120,000 statements whose record is written
// in parts (`BM_LoadAndPublish/1`) and for the default load sealed under a database key, whose
// record carries the recipes sealed (`BM_LoadAndPublish/2`); `publish_peak_x` is the peak over the
// revision object's size. QUILLMERE_BENCH_STATEMENTS (default 100,000) sets the statements and
// QUILLMERE_BENCH_TRANSACTION (default 100) the statements per transaction, so one recipe per
// that many rows. Set QUILLMERE_BENCH_DIR to choose the disk. The size of the local container
// is printed after the load, after the publication, and after one more commit, which is the first
// that may compact away what the publication released; every step runs under the default local
// budget.
//
// Every load starts from a first revision holding the empty table. Two rows meet the large
// revision from another client of the same database, a copy taken when that first revision was
// published, so based on it: `BM_ResolveConflict` commits one transaction
// there, loses the publication race to the large revision and resolves the conflict by a rebase
// (matching the remote recipes, staging the pages, replaying its commit); `BM_Pull` has nothing
// of its own and pulls the revision. Argument 0 is the plain load, 2 the sealed one; each round
// starts from a copy of that client as it was before the publication.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "application_sdk/database.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/snapshot.hpp"
#include "bench_support.hpp"
#include "forked_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere::application_sdk;
using integrator::Bindings;
using integrator::SqlValue;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;
using quillmere::bench::in_child;
using quillmere::bench::largest_object;

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

template <typename T>
T take_sdk(SdkResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void take_sdk_void(SdkResult<void> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
}

// What one child measured.
struct ChildFigures {
  double seconds = 0;
  // Until the automatic sync that the open starts has finished its first cycle.
  double settled_seconds = 0;
  std::uint64_t peak_kib = 0;
  std::uint64_t start_kib = 0;
  std::array<std::uint8_t, 32> revision{};
  // The local container's size before and after the publication, and after one more commit.
  std::uintmax_t local_before = 0;
  std::uintmax_t local_published = 0;
  std::uintmax_t local_next_commit = 0;
  // What the branch still holds once published.
  std::uint64_t pending_published = 0;
  std::uint64_t resident_published = 0;
  char error[256] = {};
};

constexpr std::array<std::uint8_t, 32> kDatabaseKey = {
    0x51, 0x75, 0x69, 0x6c, 0x6c, 0x6d, 0x65, 0x72, 0x65, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x2d,
    0x6b, 0x65, 0x79, 0x2d, 0x6c, 0x61, 0x72, 0x67, 0x65, 0x2d, 0x72, 0x65, 0x76, 0x2d, 0x30, 0x31};

// The default options but for the sync policy: prefetch stays on, as an application has it, and
// binding it reads the base revision from the remote. A sealed database is opened with its key.
OpenOptions manual_options(bool sealed = false) {
  OpenOptions options;
  options.sync_policy = SyncPolicy::manual();
  if (sealed) options.encryption_key = kDatabaseKey;
  return options;
}

std::shared_ptr<Remote> open_remote(const fs::path& bucket) {
  return take_sdk(Remote::from_directory_with_options(bucket.string(), RemoteOptions{}), "remote");
}

constexpr const char* kCountSql = "SELECT count(*) FROM lineitem";

void first_answer(Database& database) {
  take_sdk(database.query_with_engine(kCountSql, Bindings::positional(), QueryEngine::Sqlite),
           "first query");
}

// The loaded and published database, built once by a child.
struct Published {
  std::unique_ptr<quillmere::bench::BenchDirectory> directory;
  fs::path database;
  fs::path bucket;
  std::array<std::uint8_t, 32> revision{};
  ChildFigures load;
  ChildFigures publish;
  std::uint64_t statements = 0;
  std::uint64_t per_transaction = 0;
  std::uintmax_t revision_bytes = 0;
  bool sealed = false;
  // Another client of the database, copied before anything was published: it has no base.
  fs::path rival;
};

double load_database(const Published& published) {
  auto remote = open_remote(published.bucket);
  auto database =
      take_sdk(open_with_options(published.database.string(), remote,
                                 manual_options(published.sealed)),
               "open");
  const Clock::time_point start = Clock::now();
  std::uint64_t id = 0;
  while (id < published.statements) {
    take_sdk_void(database->application_transaction_begin(TransactionMode::Deferred), "begin");
    for (std::uint64_t i = 0; i < published.per_transaction && id < published.statements; ++i) {
      ++id;
      const auto n = static_cast<std::int64_t>(id);
      take_sdk(database->application_transaction_execute(
                   "INSERT INTO lineitem VALUES (?, ?, ?, ?, ?, ?)",
                   Bindings::positional({SqlValue::integer(n), SqlValue::integer(n / 4),
                                         SqlValue::integer(n % 50), SqlValue::integer(n * 7 % 9973),
                                         SqlValue::text(n % 2 == 0 ? "N" : "R"),
                                         SqlValue::text("carefully final deposits " +
                                                        std::to_string(n))})),
               "insert");
    }
    take_sdk_void(database->application_transaction_commit(), "commit");
  }
  const double seconds = seconds_since(start);
  take_sdk_void(database->close(), "close");
  take_sdk_void(remote->close(), "remote close");
  return seconds;
}

std::uintmax_t local_container_bytes(const fs::path& database) {
  return fs::file_size(database / "quillmere_runtime-local-v1.bin");
}

// On a copy, so that the measured opens find the database as the publication left it.
std::uintmax_t container_after_one_commit(const Published& published) {
  const fs::path copy = published.directory->path() / "committed-after-publication";
  fs::copy(published.database, copy, fs::copy_options::recursive);
  auto database =
      take_sdk(open_with_options(copy.string(), nullptr, manual_options(published.sealed)), "open");
  take_sdk(database->execute("CREATE TABLE after_publication(id INTEGER)", Bindings::positional()),
           "commit after publication");
  take_sdk_void(database->close(), "close");
  const std::uintmax_t bytes = local_container_bytes(copy);
  fs::remove_all(copy);
  return bytes;
}

double publish_database(const Published& published, ChildFigures& figures) {
  auto remote = open_remote(published.bucket);
  auto database =
      take_sdk(open_with_options(published.database.string(), remote,
                                 manual_options(published.sealed)),
               "open");
  figures.local_before = local_container_bytes(published.database);
  const Clock::time_point start = Clock::now();
  SyncResult result = take_sdk(database->sync(), "sync");
  const double seconds = seconds_since(start);
  if (result.kind != SyncResultKind::Published || !result.revision) {
    throw std::runtime_error("the sync did not publish");
  }
  figures.revision = *result.revision;
  figures.local_published = local_container_bytes(published.database);
  const DatabaseStatus status = take_sdk(database->status(), "status");
  figures.pending_published = status.pending_commits;
  figures.resident_published = status.resident_piece_bytes;
  take_sdk_void(database->close(), "close");
  take_sdk_void(remote->close(), "remote close");
  figures.local_next_commit = container_after_one_commit(published);
  return seconds;
}

// Creates the database with its remote and its empty table, and publishes that as the first
// revision: the copy taken then is the other client, based on it.
double create_database(const Published& p) {
  auto remote = open_remote(p.bucket);
  auto database =
      take_sdk(open_with_options(p.database.string(), remote, manual_options(p.sealed)), "create");
  take_sdk(database->execute("CREATE TABLE lineitem(id INTEGER PRIMARY KEY, order_key INTEGER, "
                             "quantity INTEGER, price INTEGER, flag TEXT, comment TEXT)",
                             Bindings::positional()),
           "create");
  if (take_sdk(database->sync(), "first sync").kind != SyncResultKind::Published) {
    throw std::runtime_error("the first sync did not publish");
  }
  take_sdk_void(database->close(), "close");
  take_sdk_void(remote->close(), "remote close");
  return 0;
}

Published publish_new(std::uint64_t statements, std::uint64_t per_transaction,
                      bool sealed = false) {
  Published p;
  p.sealed = sealed;
  p.directory = std::make_unique<quillmere::bench::BenchDirectory>("large-revision");
  p.database = p.directory->path() / "database";
  p.bucket = p.directory->path() / "bucket";
  p.rival = p.directory->path() / "rival";
  p.statements = statements;
  p.per_transaction = per_transaction;
  in_child<ChildFigures>([&](ChildFigures&) { return create_database(p); });
  fs::copy(p.database, p.rival, fs::copy_options::recursive);
  p.load = in_child<ChildFigures>([&](ChildFigures&) { return load_database(p); });
  p.publish =
      in_child<ChildFigures>([&](ChildFigures& figures) { return publish_database(p, figures); });
  p.revision = p.publish.revision;
  p.revision_bytes = largest_object(p.bucket);
  return p;
}

const Published& published() {
  static const Published built =
      publish_new(env_count("QUILLMERE_BENCH_STATEMENTS", 100'000),
                  env_count("QUILLMERE_BENCH_TRANSACTION", 100));
  return built;
}

// A load whose revision record (about 40 MB) is larger than the part the record writer fills
// (32 MiB), so that its publication writes the record in parts and joins them; published only.
const Published& published_in_parts() {
  static const Published built =
      publish_new(120'000, env_count("QUILLMERE_BENCH_TRANSACTION", 100));
  return built;
}

// The default load under a database key: its record carries the recipe list sealed, in Base64.
const Published& published_sealed() {
  static const Published built =
      publish_new(env_count("QUILLMERE_BENCH_STATEMENTS", 100'000),
                  env_count("QUILLMERE_BENCH_TRANSACTION", 100), true);
  return built;
}

// Waits for the first cycle of the automatic sync an open started: the open's cost includes
// reading the remote head, which that cycle does.
void wait_until_settled(Database& database) {
  for (int polls = 0; polls < 120'000; ++polls) {
    const DatabaseStatus status = take_sdk(database.status(), "status");
    if (status.sync_state == "idle") return;
    if (status.sync_state == "failed" || status.sync_state == "conflict" ||
        status.sync_state == "backoff") {
      throw std::runtime_error("automatic sync did not settle: " + status.sync_state);
    }
    ::usleep(5'000);
  }
  throw std::runtime_error("automatic sync did not settle in time");
}

double open_and_answer(const Published& p, bool with_remote, bool automatic,
                       ChildFigures& figures) {
  std::shared_ptr<Remote> remote = with_remote ? open_remote(p.bucket) : nullptr;
  OpenOptions options = manual_options();
  if (automatic) options.sync_policy = SyncPolicy{};
  const Clock::time_point start = Clock::now();
  auto database = take_sdk(open_with_options(p.database.string(), remote, options), "open");
  first_answer(*database);
  const double seconds = seconds_since(start);
  if (automatic && with_remote) wait_until_settled(*database);
  figures.settled_seconds = seconds_since(start);
  take_sdk_void(database->close(), "close");
  if (remote) take_sdk_void(remote->close(), "remote close");
  return seconds;
}

double open_snapshot(const Published& p, int round) {
  auto remote = open_remote(p.bucket);
  const fs::path path = p.directory->path() / ("snapshot-" + std::to_string(round));
  const Clock::time_point start = Clock::now();
  auto snapshot = take_sdk(open_revision_with_options(path.string(), p.revision, remote,
                                                      manual_options()),
                           "open revision");
  take_sdk(snapshot->query_with_engine(kCountSql, Bindings::positional(), QueryEngine::Sqlite),
           "first snapshot query");
  const double seconds = seconds_since(start);
  take_sdk_void(snapshot->close(), "close");
  take_sdk_void(remote->close(), "remote close");
  fs::remove_all(path);
  return seconds;
}

// A fresh copy of the other client for one round.
fs::path rival_copy(const Published& p, const char* step, int round) {
  const fs::path copy = p.directory->path() / (std::string(step) + "-" + std::to_string(round));
  fs::remove_all(copy);
  fs::copy(p.rival, copy, fs::copy_options::recursive);
  return copy;
}

// The other client commits, loses the race to the published revision and rebases onto it; timed
// from the sync that meets the conflict to the end of its resolution.
double resolve_conflict(const Published& p, const fs::path& path) {
  auto remote = open_remote(p.bucket);
  auto database =
      take_sdk(open_with_options(path.string(), remote, manual_options(p.sealed)), "open");
  take_sdk(database->execute("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)",
                             Bindings::positional()),
           "create");
  take_sdk(database->execute("INSERT INTO notes VALUES (1, 'written while the load published')",
                             Bindings::positional()),
           "insert");
  const Clock::time_point start = Clock::now();
  SyncResult lost = take_sdk(database->sync(), "sync");
  if (lost.kind != SyncResultKind::Conflict) throw std::runtime_error("the sync met no conflict");
  ConflictResolution resolution = take_sdk(database->resolve_conflict(), "resolve conflict");
  const double seconds = seconds_since(start);
  if (resolution.replayed_transactions.size() != 2) {
    throw std::runtime_error("the rebase did not replay the client's commits");
  }
  take_sdk_void(database->close(), "close");
  take_sdk_void(remote->close(), "remote close");
  return seconds;
}

// The other client, with nothing of its own, pulls the published revision.
double pull(const Published& p, const fs::path& path) {
  auto remote = open_remote(p.bucket);
  auto database =
      take_sdk(open_with_options(path.string(), remote, manual_options(p.sealed)), "open");
  const Clock::time_point start = Clock::now();
  SyncResult pulled = take_sdk(database->sync(), "sync");
  const double seconds = seconds_since(start);
  if (pulled.kind != SyncResultKind::Pulled || pulled.revision != p.revision) {
    throw std::runtime_error("the sync did not pull the published revision");
  }
  take_sdk_void(database->close(), "close");
  take_sdk_void(remote->close(), "remote close");
  return seconds;
}

void report_published(benchmark::State& state, const Published& p) {
  state.counters["statements"] = static_cast<double>(p.statements);
  state.counters["recipes"] = static_cast<double>((p.statements + p.per_transaction - 1) /
                                                  p.per_transaction);
  state.counters["revision_mb"] = static_cast<double>(p.revision_bytes) / 1e6;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Argument 0: the database the opens below use; 1: the larger one written in parts; 2: the first
// sealed under a key.
const Published& published_by_argument(std::int64_t argument) {
  if (argument == 1) return published_in_parts();
  if (argument == 2) return published_sealed();
  return published();
}

void BM_LoadAndPublish(benchmark::State& state) {
  try {
    const Published& p = published_by_argument(state.range(0));
    for (auto _ : state) state.SetIterationTime(p.publish.seconds);
    report_published(state, p);
    state.counters["load_s"] = p.load.seconds;
    state.counters["load_peak_mb"] = mib(p.load.peak_kib);
    state.counters["publish_s"] = p.publish.seconds;
    state.counters["publish_peak_mb"] = mib(p.publish.peak_kib);
    state.counters["publish_rise_mb"] = mib(p.publish.peak_kib - p.publish.start_kib);
    // Peak resident bytes over the revision object's bytes.
    state.counters["publish_peak_x"] = static_cast<double>(p.publish.peak_kib) * 1024.0 /
                                       static_cast<double>(p.revision_bytes);
    state.counters["local_loaded_mb"] = static_cast<double>(p.publish.local_before) / 1e6;
    state.counters["local_published_mb"] = static_cast<double>(p.publish.local_published) / 1e6;
    state.counters["local_next_commit_mb"] = static_cast<double>(p.publish.local_next_commit) / 1e6;
    state.counters["pending_published"] = static_cast<double>(p.publish.pending_published);
    state.counters["resident_published_mb"] =
        static_cast<double>(p.publish.resident_published) / 1e6;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Interleaved rounds: with the remote, then without, alternating which goes first. Argument 1:
// the automatic sync policy (the default), whose first cycle reads the remote head; 0: manual.
void BM_OpenWithRemote(benchmark::State& state) {
  try {
    const Published& p = published();
    const bool automatic = state.range(0) == 1;
    double with_seconds = 0, without_seconds = 0, settled_seconds = 0;
    std::uint64_t with_peak = 0, without_peak = 0, with_rise = 0, without_rise = 0;
    const auto with_remote = [&] {
      ChildFigures f = in_child<ChildFigures>(
          [&](ChildFigures& figures) { return open_and_answer(p, true, automatic, figures); });
      with_seconds += f.seconds;
      settled_seconds += f.settled_seconds;
      with_peak = std::max(with_peak, f.peak_kib);
      with_rise = std::max(with_rise, f.peak_kib - f.start_kib);
      return f.seconds;
    };
    const auto without_remote = [&] {
      ChildFigures f = in_child<ChildFigures>(
          [&](ChildFigures& figures) { return open_and_answer(p, false, automatic, figures); });
      without_seconds += f.seconds;
      without_peak = std::max(without_peak, f.peak_kib);
      without_rise = std::max(without_rise, f.peak_kib - f.start_kib);
      return f.seconds;
    };
    quillmere::bench::time_beside_baseline(state, "with_remote", with_remote, "without_remote",
                                           without_remote);
    report_published(state, p);
    state.counters["with_peak_mb"] = mib(with_peak);
    state.counters["without_peak_mb"] = mib(without_peak);
    state.counters["with_rise_mb"] = mib(with_rise);
    state.counters["without_rise_mb"] = mib(without_rise);
    state.counters["extra_s"] = (with_seconds - without_seconds) / state.iterations();
    state.counters["settled_s"] = settled_seconds / state.iterations();
    state.counters["extra_mb"] = mib(with_peak) - mib(without_peak);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The largest peak and rise over a step's rounds, each round timed as its child measured it.
struct ChildPeaks {
  std::uint64_t peak_kib = 0;
  std::uint64_t rise_kib = 0;

  void add(benchmark::State& state, const ChildFigures& figures) {
    peak_kib = std::max(peak_kib, figures.peak_kib);
    rise_kib = std::max(rise_kib, figures.peak_kib - figures.start_kib);
    state.SetIterationTime(figures.seconds);
  }
  void report(benchmark::State& state) const {
    state.counters["peak_mb"] = mib(peak_kib);
    state.counters["rise_mb"] = mib(rise_kib);
  }
};

void BM_OpenSnapshot(benchmark::State& state) {
  try {
    const Published& p = published();
    int round = 0;
    ChildPeaks peaks;
    for (auto _ : state) {
      peaks.add(state,
                in_child<ChildFigures>([&](ChildFigures&) { return open_snapshot(p, round); }));
      ++round;
    }
    report_published(state, p);
    peaks.report(state);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Each round in a child of its own, on a fresh copy of the other client; the time and the peak
// are the step's, the rise is over the child's memory once the database was opened.
template <typename Step>
void time_against_published(benchmark::State& state, const char* name, Step step) {
  try {
    const Published& p = published_by_argument(state.range(0));
    int round = 0;
    ChildPeaks peaks;
    for (auto _ : state) {
      const fs::path copy = rival_copy(p, name, round++);
      peaks.add(state, in_child<ChildFigures>([&](ChildFigures&) { return step(p, copy); }));
      fs::remove_all(copy);
    }
    report_published(state, p);
    peaks.report(state);
    state.counters["peak_x"] =
        static_cast<double>(peaks.peak_kib) * 1024.0 / static_cast<double>(p.revision_bytes);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_ResolveConflict(benchmark::State& state) {
  time_against_published(state, "conflict", resolve_conflict);
}

void BM_Pull(benchmark::State& state) { time_against_published(state, "pull", pull); }

}  // namespace

BENCHMARK(BM_LoadAndPublish)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWithRemote)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSnapshot)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveConflict)
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pull)->Arg(0)->Arg(2)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
