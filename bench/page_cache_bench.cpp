// Join- and scan-heavy queries on the order-entry load at a size many times SQLite's page cache,
// through the application interface (`quillmere_database_query_v1`, default options), beside two
// baselines from the same amalgamation over the same rows:
//   plain    plain SQLite with its defaults (4,096-byte pages, rollback journal, its default cache)
//   same     plain SQLite with 65,536-byte pages (WAL, synchronous=FULL, as a quillmere database
//            has) and the page cache that quillmere's connection reports (PRAGMA cache_size)
// QUILLMERE_BENCH_SCALE sets the load in thousandths of the classic unit scale (default 270:
// 2.3 million rows, about 360 MB as plain SQLite, over 20 times the library's default page cache;
// `data_over_cache` reports the factor). QUILLMERE_BENCH_CACHE_KIB, when set, gives quillmere's
// connection and the `same` baseline that cache instead (through PRAGMA cache_size), for choosing
// a default by measurement. QUILLMERE_BENCH_DATA names a directory that keeps the three loaded
// databases between runs (they are loaded when it holds none); without it they are loaded into a
// scratch directory (QUILLMERE_BENCH_DIR chooses its disk) and removed. QUILLMERE_BENCH_ROUNDS
// sets the iterations (default 3).
//
// The quillmere database is closed and opened again after the load, so its pages come from the
// local branch; the plain ones are checkpointed. Each query runs once per iteration on each side,
// the side that goes first rotating; quillmere's rows are materialised by the call and released
// unread, plain SQLite's stepped to the end with every column read. Every side must answer with
// the same number of rows.
//
// `BM_PageCache/<n>` reports one query's times and its ratios over each baseline; `BM_PageCacheSet`
// prints every query's mean times and ratios as a table, and reports the geometric means of the
// per-query ratios and the worst, beside the goals.
//
// `BM_PageCacheConditions` runs a set of queries (QUILLMERE_BENCH_SET, names such as
// "q5,q14,q15"; every query by default), the load of the rows into new databases on every side, and
// point reads through the application interface (one reader on a connection of its own, then 16
// readers on the database handle), the same on a table about 2.5 times the page cache, opened
// afresh (1,000-byte blobs, so that most reads miss the cache and go on to the database owner),
// and the 16 readers on that table again beside a busy process on each of the condition's
// processors, then the same calls as the one reader's through plain hand-offs between threads
// (plain_hand_offs.hpp: the owner chain's baseline, which only sleeps and never watches), each
// round in four children forked in turn:
// pinned to one processor alone; to two free ones; to two while a busy process is pinned to the
// second; and to two beside two such processes. QUILLMERE_BENCH_CORES names the two processors
// (default the last two this process may use). It prints each condition's wall and CPU seconds
// per side, quillmere's ratios to its own on one core and to each baseline in the same
// condition, every query's times, the point reads per second, and how the waits for the owner
// threads ended in each condition (counted by the benchmark build only).
// QUILLMERE_BENCH_READS_ONLY, when set, leaves out the query set and the load. The caller pauses
// as an application does, for QUILLMERE_BENCH_PAUSE_US microseconds (default 500): between queries,
// between the load's transactions and after every 32 point reads of a reader. Pauses are not
// timed, but for the 16 readers, whose rate is taken over the whole phase they share. It must run
// before anything in the process opens the databases (run it alone with
// --benchmark_filter=Conditions).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "forked_child.hpp"
#include "order_entry.hpp"
#include "pinned_cores.hpp"
#include "plain_hand_offs.hpp"
#include "plain_items.hpp"
#include "quillmere_quillmere.h"
#include "reopenable_database.hpp"
#include "wait_counts.hpp"

namespace {

using quillmere::bench::bytes;
using quillmere::bench::check_application;
using quillmere::bench::check_sqlite;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;

// Queries of the classic decision-support set over the order-entry schema, with the dates and
// names its generated values hold.
constexpr std::array<std::string_view, 15> kQueries = {
    // q1: grouped aggregate over nearly every line
    "SELECT l_returnflag, l_linestatus, sum(l_quantity), sum(l_extendedprice), "
    "sum(l_extendedprice * (1 - l_discount)), "
    "sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)), "
    "avg(l_quantity), avg(l_extendedprice), avg(l_discount), count(*) FROM lineitem "
    "WHERE l_shipdate <= '1998-09-02' GROUP BY l_returnflag, l_linestatus "
    "ORDER BY l_returnflag, l_linestatus",
    // q3: three-way join, the top unshipped orders
    "SELECT l_orderkey, sum(l_extendedprice * (1 - l_discount)) AS revenue, o_orderdate, "
    "o_shippriority FROM customer, orders, lineitem WHERE c_mktsegment = 'BUILDING' "
    "AND c_custkey = o_custkey AND l_orderkey = o_orderkey AND o_orderdate < '1995-03-15' "
    "AND l_shipdate > '1995-03-15' GROUP BY l_orderkey, o_orderdate, o_shippriority "
    "ORDER BY revenue DESC, o_orderdate LIMIT 10",
    // q4: correlated EXISTS over the lines of a quarter's orders
    "SELECT o_orderpriority, count(*) FROM orders WHERE o_orderdate >= '1993-07-01' "
    "AND o_orderdate < '1993-10-01' AND EXISTS (SELECT * FROM lineitem WHERE l_orderkey = "
    "o_orderkey AND l_commitdate < l_receiptdate) GROUP BY o_orderpriority "
    "ORDER BY o_orderpriority",
    // q5: six-way join, revenue by nation of one region
    "SELECT n_name, sum(l_extendedprice * (1 - l_discount)) AS revenue FROM customer, orders, "
    "lineitem, supplier, nation, region WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey "
    "AND l_suppkey = s_suppkey AND c_nationkey = s_nationkey AND s_nationkey = n_nationkey "
    "AND n_regionkey = r_regionkey AND r_name = 'ASIA' AND o_orderdate >= '1994-01-01' "
    "AND o_orderdate < '1995-01-01' GROUP BY n_name ORDER BY revenue DESC",
    // q6: filtered scan of every line
    "SELECT sum(l_extendedprice * l_discount) FROM lineitem WHERE l_shipdate >= '1994-01-01' "
    "AND l_shipdate < '1995-01-01' AND l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24",
    // q7: six-way join, volume between two nations by year
    "SELECT supp_nation, cust_nation, l_year, sum(volume) FROM (SELECT n1.n_name AS supp_nation, "
    "n2.n_name AS cust_nation, substr(l_shipdate, 1, 4) AS l_year, "
    "l_extendedprice * (1 - l_discount) AS volume FROM supplier, lineitem, orders, customer, "
    "nation n1, nation n2 WHERE s_suppkey = l_suppkey AND o_orderkey = l_orderkey "
    "AND c_custkey = o_custkey AND s_nationkey = n1.n_nationkey AND c_nationkey = n2.n_nationkey "
    "AND ((n1.n_name = 'NATION#000000006' AND n2.n_name = 'NATION#000000007') "
    "OR (n1.n_name = 'NATION#000000007' AND n2.n_name = 'NATION#000000006')) "
    "AND l_shipdate BETWEEN '1995-01-01' AND '1996-12-31') "
    "GROUP BY supp_nation, cust_nation, l_year ORDER BY supp_nation, cust_nation, l_year",
    // q10: four-way join, the customers with the most returned revenue
    "SELECT c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, "
    "n_name, c_address, c_phone, c_comment FROM customer, orders, lineitem, nation "
    "WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND o_orderdate >= '1993-10-01' "
    "AND o_orderdate < '1994-01-01' AND l_returnflag = 'R' AND c_nationkey = n_nationkey "
    "GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment "
    "ORDER BY revenue DESC LIMIT 20",
    // q11: grouped join compared with an uncorrelated aggregate of the same join
    "SELECT ps_partkey, sum(ps_supplycost * ps_availqty) AS value FROM partsupp, supplier, nation "
    "WHERE ps_suppkey = s_suppkey AND s_nationkey = n_nationkey AND n_name = 'NATION#000000007' "
    "GROUP BY ps_partkey HAVING value > (SELECT sum(ps_supplycost * ps_availqty) * 0.0001 "
    "FROM partsupp, supplier, nation WHERE ps_suppkey = s_suppkey AND s_nationkey = n_nationkey "
    "AND n_name = 'NATION#000000007') ORDER BY value DESC",
    // q12: two-way join, late lines by ship mode
    "SELECT l_shipmode, "
    "sum(CASE WHEN o_orderpriority IN ('1-URGENT', '2-HIGH') THEN 1 ELSE 0 END), "
    "sum(CASE WHEN o_orderpriority NOT IN ('1-URGENT', '2-HIGH') THEN 1 ELSE 0 END) "
    "FROM orders, lineitem WHERE o_orderkey = l_orderkey AND l_shipmode IN ('MAIL', 'SHIP') "
    "AND l_commitdate < l_receiptdate AND l_shipdate < l_commitdate "
    "AND l_receiptdate >= '1994-01-01' AND l_receiptdate < '1995-01-01' "
    "GROUP BY l_shipmode ORDER BY l_shipmode",
    // q13: outer join, the distribution of orders per customer
    "SELECT c_count, count(*) AS custdist FROM (SELECT c_custkey, count(o_orderkey) AS c_count "
    "FROM customer LEFT OUTER JOIN orders ON c_custkey = o_custkey "
    "AND o_comment NOT LIKE '%special%requests%' GROUP BY c_custkey) "
    "GROUP BY c_count ORDER BY custdist DESC, c_count DESC",
    // q14: two-way join, one month's share of a part type
    "SELECT 100.0 * sum(CASE WHEN p_type LIKE 'SMALL%' THEN l_extendedprice * (1 - l_discount) "
    "ELSE 0 END) / sum(l_extendedprice * (1 - l_discount)) FROM lineitem, part "
    "WHERE l_partkey = p_partkey AND l_shipdate >= '1995-09-01' AND l_shipdate < '1995-10-01'",
    // q15: the suppliers of the largest revenue in a quarter, through a grouped view used twice
    "WITH revenue AS (SELECT l_suppkey AS supplier_no, "
    "sum(l_extendedprice * (1 - l_discount)) AS total_revenue FROM lineitem "
    "WHERE l_shipdate >= '1996-01-01' AND l_shipdate < '1996-04-01' GROUP BY l_suppkey) "
    "SELECT s_suppkey, s_name, s_address, s_phone, total_revenue FROM supplier, revenue "
    "WHERE s_suppkey = supplier_no AND total_revenue = (SELECT max(total_revenue) FROM revenue) "
    "ORDER BY s_suppkey",
    // q17: correlated aggregate over the lines of each chosen part
    "SELECT sum(l_extendedprice) / 7.0 FROM lineitem, part WHERE p_partkey = l_partkey "
    "AND p_brand = 'Brand#23' AND p_container = 'MED PACK' AND l_quantity < "
    "(SELECT 0.2 * avg(l_quantity) FROM lineitem WHERE l_partkey = p_partkey)",
    // q18: IN with a grouped subquery over every line, three-way join
    "SELECT c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity) "
    "FROM customer, orders, lineitem WHERE o_orderkey IN (SELECT l_orderkey FROM lineitem "
    "GROUP BY l_orderkey HAVING sum(l_quantity) > 300) AND c_custkey = o_custkey "
    "AND o_orderkey = l_orderkey GROUP BY c_name, c_custkey, o_orderkey, o_orderdate, "
    "o_totalprice ORDER BY o_totalprice DESC, o_orderdate LIMIT 100",
    // q19: two-way join under a disjunction of conditions
    "SELECT sum(l_extendedprice * (1 - l_discount)) FROM lineitem, part WHERE p_partkey = "
    "l_partkey AND l_shipinstruct = 'DELIVER IN PERSON' AND l_shipmode IN ('AIR', 'REG AIR') "
    "AND ((p_brand = 'Brand#12' AND p_container IN ('SM CASE', 'WRAP BAG') "
    "AND l_quantity BETWEEN 1 AND 11 AND p_size BETWEEN 1 AND 5) "
    "OR (p_brand = 'Brand#23' AND p_container IN ('MED PACK', 'LG BOX') "
    "AND l_quantity BETWEEN 10 AND 20 AND p_size BETWEEN 1 AND 10) "
    "OR (p_brand = 'Brand#34' AND p_container IN ('JUMBO JAR', 'LG BOX') "
    "AND l_quantity BETWEEN 20 AND 30 AND p_size BETWEEN 1 AND 15))",
};

// The secondary indexes a deployment of the schema keeps for its foreign keys' lookups.
constexpr std::array<std::string_view, 2> kIndexes = {
    "CREATE INDEX lineitem_by_part ON lineitem(l_partkey)",
    "CREATE INDEX orders_by_customer ON orders(o_custkey)",
};

constexpr std::array<std::string_view, kQueries.size()> kQueryNames = {
    "q1", "q3", "q4", "q5", "q6", "q7", "q10", "q11", "q12", "q13", "q14", "q15", "q17", "q18",
    "q19"};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

int scale_thousandths() {
  const std::optional<std::string> scale = environment("QUILLMERE_BENCH_SCALE");
  return scale ? std::stoi(*scale) : 270;
}

// The cache both 65,536-byte sides are given instead of quillmere's default, when chosen.
std::optional<std::int64_t> chosen_cache_kib() {
  const std::optional<std::string> kib = environment("QUILLMERE_BENCH_CACHE_KIB");
  if (!kib) return std::nullopt;
  return std::stoll(*kib);
}

std::string cache_pragma(std::int64_t kib) {
  return "PRAGMA cache_size=-" + std::to_string(kib);
}

// Quillmere through the application interface with default options but manual sync (there is no
// remote); the chosen cache, if any, is set again at every open.
class QuillmereSide {
 public:
  explicit QuillmereSide(const std::filesystem::path& path) : database_(path.string()) {
    apply_chosen_cache();
  }

  void execute(std::string_view sql) { database_.execute(sql); }
  std::uint64_t query(std::string_view sql) { return database_.query(sql); }

  // The page cache its connection has, in KiB (SQLite's negative form), read through a query.
  std::int64_t cache_kib() {
    const std::int64_t size = integer("PRAGMA cache_size");
    return size < 0 ? -size : size * 64;
  }

  // The integer in the first column of the first row `sql` answers.
  std::int64_t integer(std::string_view sql) {
    std::uint64_t rows = 0;
    database_.check(quillmere_database_query_v1(database_.handle(), bytes(sql), sql.size(),
                                                nullptr, &rows, &database_.error()),
                    "integer query");
    QuillmereValueV1 value;
    database_.check(
        quillmere_rows_value_v1(rows, 0, 0, &value, sizeof(value), &database_.error()),
        "integer value");
    const std::int64_t answer = value.integer_value;
    database_.check(quillmere_rows_release_v1(rows, &database_.error()), "rows release");
    return answer;
  }

  void load(const quillmere::bench::Transaction& inserts) {
    quillmere::bench::load_application_transaction(database_.handle(), inserts,
                                                   database_.error());
  }

  void reopen() {
    database_.reopen();
    apply_chosen_cache();
  }

  std::uint64_t handle() const { return database_.handle(); }

 private:
  void apply_chosen_cache() {
    if (const std::optional<std::int64_t> kib = chosen_cache_kib()) execute(cache_pragma(*kib));
  }

  quillmere::bench::ReopenableDatabase database_;
};

// Plain SQLite; each query prepared, stepped to the end with every column read, and finalized.
class PlainSide {
 public:
  // `pragmas` run after the open: none keeps every default.
  PlainSide(const std::filesystem::path& file, std::initializer_list<std::string> pragmas) {
    check_sqlite(sqlite3_open_v2(file.string().c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                 db_, "open plain database");
    for (const std::string& pragma : pragmas) execute(pragma);
  }
  PlainSide(const PlainSide&) = delete;
  PlainSide& operator=(const PlainSide&) = delete;
  ~PlainSide() { sqlite3_close_v2(db_); }

  void execute(const std::string& sql) {
    check_sqlite(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, sql.c_str());
  }

  void load(const quillmere::bench::Transaction& inserts) {
    quillmere::bench::load_preparing_once(db_, inserts);
  }

  std::uint64_t query(std::string_view sql) { return quillmere::bench::query_every_row(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

// Where the databases live: a kept directory, or a scratch one removed at the end.
class DataDirectory {
 public:
  DataDirectory() {
    if (const std::optional<std::string> kept = environment("QUILLMERE_BENCH_DATA")) {
      path_ = std::filesystem::path(*kept) / ("scale-" + std::to_string(scale_thousandths()));
      std::filesystem::create_directories(path_);
    } else {
      scratch_ = std::make_unique<quillmere::bench::BenchDirectory>("page-cache");
      path_ = scratch_->path();
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<quillmere::bench::BenchDirectory> scratch_;
  std::filesystem::path path_;
};

// Made by the process that starts the run, so that children forked from it share the databases
// and it removes a scratch directory at the end.
const DataDirectory& data_directory() {
  static const DataDirectory directory;
  return directory;
}

enum Side : std::size_t { kQuillmere, kPlain, kSame, kSides };
constexpr std::array<std::string_view, kSides> kSideNames = {"quillmere", "plain", "same"};

struct Databases {
  std::filesystem::path directory;
  std::unique_ptr<QuillmereSide> quillmere;
  std::unique_ptr<PlainSide> plain;
  std::unique_ptr<PlainSide> same;
  std::int64_t cache_kib = 0;
  // The plain database's size over quillmere's page cache.
  double data_over_cache = 0;

  // Opens the three databases under `where`, loading them first unless a marker says they were
  // loaded; with `verify`, checks that every side answers every query with as many rows.
  Databases(std::filesystem::path where, bool verify) : directory(std::move(where)) {
    const bool loaded = std::filesystem::exists(loaded_marker());
    if (!loaded) {
      for (const char* name : {"quillmere", "plain.db", "same.db", "same.db-wal"}) {
        std::filesystem::remove_all(directory / name);
      }
    }
    quillmere = std::make_unique<QuillmereSide>(directory / "quillmere");
    plain = std::make_unique<PlainSide>(directory / "plain.db",
                                        std::initializer_list<std::string>{});
    same = std::make_unique<PlainSide>(
        directory / "same.db",
        std::initializer_list<std::string>{"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL",
                                           "PRAGMA synchronous=FULL"});
    if (!loaded) load();
    cache_kib = quillmere->cache_kib();
    const auto plain_bytes = std::filesystem::file_size(directory / "plain.db");
    data_over_cache = static_cast<double>(plain_bytes) / static_cast<double>(cache_kib * 1024);
    same->execute(cache_pragma(cache_kib));
    // Every side must answer the same: a load that went wrong on one would time other work.
    if (!verify) return;
    for (std::string_view sql : kQueries) {
      const std::uint64_t rows = quillmere->query(sql);
      if (rows != plain->query(sql) || rows != same->query(sql)) {
        throw std::runtime_error("the databases answer differently: " + std::string(sql));
      }
    }
  }

  // A marker written once every side has been loaded.
  std::filesystem::path loaded_marker() const { return directory / "loaded"; }

  void load() {
    for (std::string_view statement : quillmere::bench::kOrderEntrySchema) {
      quillmere->execute(statement);
      plain->execute(std::string(statement));
      same->execute(std::string(statement));
    }
    for (const quillmere::bench::Transaction& transaction :
         quillmere::bench::split_into_transactions(
             quillmere::bench::order_entry_rows(scale_thousandths(), 1), 10000)) {
      quillmere->load(transaction);
      plain->load(transaction);
      same->load(transaction);
    }
    for (std::string_view statement : kIndexes) {
      quillmere->execute(statement);
      plain->execute(std::string(statement));
      same->execute(std::string(statement));
    }
    quillmere->reopen();
    same->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream(loaded_marker()) << "loaded\n";
  }

  std::uint64_t query(Side side, std::string_view sql) {
    switch (side) {
      case kQuillmere:
        return quillmere->query(sql);
      case kPlain:
        return plain->query(sql);
      default:
        return same->query(sql);
    }
  }
};

// Whether this process opened the databases; it then forks no child that would open them again.
bool databases_opened = false;

// Opened once, when first used: a static built after the library's own is destroyed before them.
Databases& databases() {
  databases_opened = true;
  static Databases opened(data_directory().path(), true);
  return opened;
}

// The table larger than the page cache for point reads: 40,000 rows of 1,000-byte blobs, about
// 2.5 times the default page cache, in a quillmere database of its own beside the others.
constexpr std::int64_t kPastCacheRows = 40'000;
constexpr std::string_view kPastCacheRead = "SELECT length(body) FROM blobs WHERE id = ?";

std::filesystem::path past_cache_path() { return data_directory().path() / "past-cache"; }

// Writes the table unless a marker says it was written; closed at the end, so that every later
// open reads its pages from the local branch.
void make_past_cache_table() {
  const std::filesystem::path marker = data_directory().path() / "past-cache-loaded";
  if (std::filesystem::exists(marker)) return;
  std::filesystem::remove_all(past_cache_path());
  QuillmereSide database(past_cache_path());
  database.execute("CREATE TABLE blobs (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  constexpr std::int64_t kRowsPerTransaction = 4'000;
  for (std::int64_t first = 1; first <= kPastCacheRows; first += kRowsPerTransaction) {
    database.execute("WITH RECURSIVE n(id) AS (SELECT " + std::to_string(first) +
                     " UNION ALL SELECT id + 1 FROM n WHERE id < " +
                     std::to_string(first + kRowsPerTransaction - 1) +
                     ") INSERT INTO blobs SELECT id, randomblob(1000) FROM n");
  }
  std::ofstream(marker) << "loaded\n";
}

using SideTimes = std::array<double, kSides>;

// One run of `sql` on every side, starting with side `first` and going round.
SideTimes run_round(Databases& loaded, std::string_view sql, std::size_t first) {
  SideTimes times{};
  for (std::size_t step = 0; step < kSides; ++step) {
    const auto side = static_cast<Side>((first + step) % kSides);
    const Clock::time_point start = Clock::now();
    loaded.query(side, sql);
    times[side] = seconds_since(start);
  }
  return times;
}

void report_ratios(benchmark::State& state, const SideTimes& total) {
  const double n = static_cast<double>(state.iterations());
  for (std::size_t side = 0; side < kSides; ++side) {
    state.counters[std::string(kSideNames[side]) + "_ms"] = total[side] / n * 1e3;
  }
  state.counters["vs_plain"] = total[kQuillmere] / total[kPlain];
  state.counters["vs_same"] = total[kQuillmere] / total[kSame];
}

void BM_PageCache(benchmark::State& state) {
  try {
    Databases& loaded = databases();
    const auto query = static_cast<std::size_t>(state.range(0));
    state.SetLabel(std::string(kQueryNames.at(query)));
    SideTimes total{};
    std::size_t first = 0;
    for (auto _ : state) {
      const SideTimes times = run_round(loaded, kQueries.at(query), first++);
      for (std::size_t side = 0; side < kSides; ++side) total[side] += times[side];
      state.SetIterationTime(times[kQuillmere]);
    }
    report_ratios(state, total);
    state.counters["cache_kib"] = static_cast<double>(loaded.cache_kib);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_PageCacheSet(benchmark::State& state) {
  try {
    Databases& loaded = databases();
    std::array<SideTimes, kQueries.size()> totals{};
    std::size_t first = 0;
    for (auto _ : state) {
      double iteration = 0;
      for (std::size_t query = 0; query < kQueries.size(); ++query) {
        const SideTimes times = run_round(loaded, kQueries[query], first++);
        for (std::size_t side = 0; side < kSides; ++side) totals[query][side] += times[side];
        iteration += times[kQuillmere];
      }
      state.SetIterationTime(iteration);
    }
    double plain_log_sum = 0;
    double same_log_sum = 0;
    double worst_plain = 0;
    double worst_same = 0;
    const double n = static_cast<double>(state.iterations());
    std::printf("%-5s %12s %12s %12s %9s %9s\n", "query", "quillmere_ms", "plain_ms", "same_ms",
                "vs_plain", "vs_same");
    for (std::size_t query = 0; query < kQueries.size(); ++query) {
      const SideTimes& total = totals[query];
      const double vs_plain = total[kQuillmere] / total[kPlain];
      const double vs_same = total[kQuillmere] / total[kSame];
      std::printf("%-5s %12.1f %12.1f %12.1f %9.2f %9.2f\n", kQueryNames[query].data(),
                  total[kQuillmere] / n * 1e3, total[kPlain] / n * 1e3, total[kSame] / n * 1e3,
                  vs_plain, vs_same);
      plain_log_sum += std::log(vs_plain);
      same_log_sum += std::log(vs_same);
      worst_plain = std::max(worst_plain, vs_plain);
      worst_same = std::max(worst_same, vs_same);
    }
    const auto queries = static_cast<double>(kQueries.size());
    state.counters["vs_plain"] = std::exp(plain_log_sum / queries);
    state.counters["vs_same"] = std::exp(same_log_sum / queries);
    state.counters["worst_vs_plain"] = worst_plain;
    state.counters["worst_vs_same"] = worst_same;
    state.counters["goal"] = 1.3;
    state.counters["goal_worst"] = 3.0;
    state.counters["cache_kib"] = static_cast<double>(loaded.cache_kib);
    state.counters["data_over_cache"] = loaded.data_over_cache;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// ---- The same work on one core, on two, and on two beside busy processes ------------------------

// Where a conditions child runs: on the first or both of the chosen pair of processors, with that
// many busy processes pinned to the second meanwhile.
struct Condition {
  std::string_view name;
  std::string_view tag;  // the prefix of its counters
  int cores;
  int busy;
};

constexpr std::array<Condition, 4> kConditions = {{
    {"one core alone", "one", 1, 0},
    {"two free cores", "free", 2, 0},
    {"second core busy", "busy", 2, 1},
    {"second busy x2", "busy2", 2, 2},
}};

// The queries the conditions time, as positions in kQueries: QUILLMERE_BENCH_SET, names separated
// by commas, else every query.
std::vector<std::size_t> chosen_set() {
  const std::optional<std::string> chosen = environment("QUILLMERE_BENCH_SET");
  std::vector<std::size_t> set;
  if (!chosen) {
    for (std::size_t query = 0; query < kQueries.size(); ++query) set.push_back(query);
    return set;
  }
  const std::string& names = *chosen;
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t comma = std::min(names.find(',', start), names.size());
    const std::string_view name = std::string_view(names).substr(start, comma - start);
    const auto found = std::find(kQueryNames.begin(), kQueryNames.end(), name);
    if (found == kQueryNames.end()) throw std::runtime_error("no query " + std::string(name));
    set.push_back(static_cast<std::size_t>(found - kQueryNames.begin()));
    start = comma + 1;
  }
  return set;
}

// Wall and process CPU seconds of one piece of work on each side.
struct SideFigures {
  SideTimes wall{};
  SideTimes cpu{};

  void add(const SideFigures& other) {
    for (std::size_t side = 0; side < kSides; ++side) {
      wall[side] += other.wall[side];
      cpu[side] += other.cpu[side];
    }
  }
};

// Point reads by one or more reader threads: how many, their wall and CPU seconds (pauses left
// out of both where one reader runs; the wall of the whole phase where many share it).
struct PointReadFigures {
  std::uint64_t reads = 0;
  double wall = 0;
  double cpu = 0;

  void add(const PointReadFigures& other) {
    reads += other.reads;
    wall += other.wall;
    cpu += other.cpu;
  }
  double per_second() const { return wall > 0 ? static_cast<double>(reads) / wall : 0; }
};

using WaitFigures = quillmere::wait_counts::Figures;

// The phases whose waits are counted apart.
enum Phase : std::size_t {
  kSet,
  kLoad,
  kOneReader,
  kManyReaders,
  kPastOneReader,
  kPastManyReaders,
  kPastManyShared,
  kPhases
};
constexpr std::array<std::string_view, kPhases> kPhaseNames = {
    "query set",
    "load",
    "point reads, one reader",
    "point reads, 16 readers on one handle",
    "past the cache, one reader",
    "past the cache, 16 readers on one handle",
    "past the cache, 16 readers, a busy loop on each core"};

// What one conditions child measured, as in_child carries it back.
struct ConditionFigures {
  double seconds = 0;
  std::uint64_t peak_kib = 0;
  std::uint64_t start_kib = 0;
  char error[256] = {};
  std::array<SideTimes, kQueries.size()> query_wall{};  // by position in the set
  SideFigures set;
  SideFigures load;
  PointReadFigures one_reader;
  PointReadFigures many_readers;
  // The same on the table larger than the page cache; the last beside a busy loop on each of
  // the condition's processors.
  PointReadFigures past_one_reader;
  PointReadFigures past_many_readers;
  PointReadFigures past_many_shared;
  // The baseline of the owner chain: as many calls through plain hand-offs between threads.
  PointReadFigures plain_hand_offs;
  std::array<WaitFigures, kPhases> waits{};

  void add(const ConditionFigures& other) {
    for (std::size_t query = 0; query < query_wall.size(); ++query) {
      for (std::size_t side = 0; side < kSides; ++side) {
        query_wall[query][side] += other.query_wall[query][side];
      }
    }
    set.add(other.set);
    load.add(other.load);
    one_reader.add(other.one_reader);
    many_readers.add(other.many_readers);
    past_one_reader.add(other.past_one_reader);
    past_many_readers.add(other.past_many_readers);
    past_many_shared.add(other.past_many_shared);
    plain_hand_offs.add(other.plain_hand_offs);
    for (std::size_t phase = 0; phase < kPhases; ++phase) {
      quillmere::wait_counts::add_counted(waits[phase], WaitFigures{}, other.waits[phase]);
    }
  }
};

// The application's pause between calls.
void pause_as_an_application() {
  static const auto pause = std::chrono::microseconds(
      std::stoll(environment("QUILLMERE_BENCH_PAUSE_US").value_or("500")));
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

// Loads the rows of every table into `database`, new and empty, pausing after each transaction;
// answers the wall seconds of the rows and adds their CPU seconds to `cpu`.
template <typename Database>
double timed_load(Database& database, const std::vector<quillmere::bench::Transaction>& rows,
                  double& cpu) {
  for (std::string_view statement : quillmere::bench::kOrderEntrySchema) {
    database.execute(std::string(statement));
  }
  double wall = 0;
  for (const quillmere::bench::Transaction& transaction : rows) {
    wall += quillmere::bench::time_with_cpu(cpu, [&] { database.load(transaction); });
    pause_as_an_application();
  }
  return wall;
}

// The load on every side into new databases, starting with side `first` and going round.
SideFigures measure_load(const std::vector<quillmere::bench::Transaction>& rows,
                         std::int64_t cache_kib, std::size_t first) {
  const quillmere::bench::BenchDirectory scratch("page-cache-load");
  SideFigures figures;
  for (std::size_t step = 0; step < kSides; ++step) {
    const auto side = static_cast<Side>((first + step) % kSides);
    double& cpu = figures.cpu[side];
    if (side == kQuillmere) {
      QuillmereSide database(scratch.path() / "quillmere");
      figures.wall[side] = timed_load(database, rows, cpu);
    } else if (side == kPlain) {
      PlainSide database(scratch.path() / "plain.db", {});
      figures.wall[side] = timed_load(database, rows, cpu);
    } else {
      PlainSide database(scratch.path() / "same.db",
                         {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL",
                          "PRAGMA synchronous=FULL", cache_pragma(cache_kib)});
      figures.wall[side] = timed_load(database, rows, cpu);
    }
  }
  return figures;
}

constexpr std::uint64_t kReadsBetweenPauses = 32;

// A point read: its statement, with one integer parameter, and the keys it may be given, first
// and last.
struct PointRead {
  std::string_view sql;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

PointRead customer_read(QuillmereSide& database) {
  return {"SELECT c_acctbal FROM customer WHERE c_custkey = ?",
          database.integer("SELECT min(c_custkey) FROM customer"),
          database.integer("SELECT max(c_custkey) FROM customer")};
}

// `reads` point reads of random keys through `query` (the database's or a connection's query
// export), pausing after every kReadsBetweenPauses; answers the seconds spent in the calls.
template <typename Query>
double point_reads(Query&& query, std::uint64_t reads, const PointRead& read_of, unsigned seed) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
  double seconds = 0;
  for (std::uint64_t read = 0; read < reads; ++read) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    QuillmereBindingV1 key;
    quillmere_binding_init_v1(&key);
    key.value.kind = QUILLMERE_VALUE_INTEGER_V1;
    const auto span = static_cast<std::uint64_t>(read_of.last - read_of.first + 1);
    key.value.integer_value = read_of.first + static_cast<std::int64_t>((state >> 33) % span);
    QuillmereBindingsV1 bindings;
    quillmere_bindings_init_v1(&bindings);
    bindings.items = &key;
    bindings.count = 1;
    const Clock::time_point start = Clock::now();
    std::uint64_t rows = 0;
    check_application(query(&bindings, &rows, &error), error, "point read");
    QuillmereValueV1 value;
    check_application(quillmere_rows_value_v1(rows, 0, 0, &value, sizeof(value), &error), error,
                      "point read value");
    check_application(quillmere_rows_release_v1(rows, &error), error, "rows release");
    seconds += seconds_since(start);
    if ((read + 1) % kReadsBetweenPauses == 0) pause_as_an_application();
  }
  quillmere_error_release_v1(&error);
  return seconds;
}

constexpr std::uint64_t kOneReaderReads = 20'000;
constexpr int kManyReaderThreads = 16;
constexpr std::uint64_t kReadsPerManyReader = 2'000;

// One reader on a connection of its own: the seconds of its calls and the CPU time meanwhile.
PointReadFigures measure_one_reader(QuillmereSide& database, const PointRead& read_of) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  std::uint64_t connection = 0;
  check_application(quillmere_database_connect_v1(database.handle(), nullptr, &connection, &error),
                    error, "connect");
  PointReadFigures figures;
  const double cpu = quillmere::bench::process_cpu_seconds();
  figures.wall = point_reads(
      [&](const QuillmereBindingsV1* bindings, std::uint64_t* rows, QuillmereErrorV1* out) {
        return quillmere_connection_query_v1(connection, bytes(read_of.sql), read_of.sql.size(),
                                             bindings, rows, out);
      },
      kOneReaderReads, read_of, 1);
  figures.cpu = quillmere::bench::process_cpu_seconds() - cpu;
  figures.reads = kOneReaderReads;
  check_application(quillmere_connection_close_v1(connection, &error), error, "connection close");
  check_application(quillmere_connection_release_v1(connection, &error), error,
                    "connection release");
  quillmere_error_release_v1(&error);
  return figures;
}

// Readers sharing the database handle, all at once: the wall and CPU time of the whole phase.
PointReadFigures measure_many_readers(QuillmereSide& database, const PointRead& read_of) {
  const std::uint64_t handle = database.handle();
  PointReadFigures figures;
  std::vector<std::string> failures(kManyReaderThreads);
  const double cpu = quillmere::bench::process_cpu_seconds();
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> readers;
    for (int reader = 0; reader < kManyReaderThreads; ++reader) {
      readers.emplace_back([&, reader] {
        try {
          point_reads(
              [&](const QuillmereBindingsV1* bindings, std::uint64_t* rows, QuillmereErrorV1* out) {
                return quillmere_database_query_v1(handle, bytes(read_of.sql),
                                                   read_of.sql.size(), bindings, rows, out);
              },
              kReadsPerManyReader, read_of, 100 + static_cast<unsigned>(reader));
        } catch (const std::exception& failure) {
          failures[static_cast<std::size_t>(reader)] = failure.what();
        }
      });
    }
  }
  figures.wall = seconds_since(start);
  figures.cpu = quillmere::bench::process_cpu_seconds() - cpu;
  figures.reads = kReadsPerManyReader * kManyReaderThreads;
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  return figures;
}

// The baseline of the owner chain, with as many calls and pauses as one reader makes.
PointReadFigures measure_plain_hand_offs() {
  const quillmere::bench::HandOffFigures figures = quillmere::bench::plain_hand_offs(
      kOneReaderReads, kReadsBetweenPauses, pause_as_an_application);
  return {.reads = figures.calls, .wall = figures.wall, .cpu = figures.cpu};
}

// The body of one conditions child: pinned to its processors, it times the query set and the
// load on every side, then quillmere's point reads.
double measure_condition(ConditionFigures& figures, const Condition& condition,
                         std::array<int, 2> cores, const std::vector<std::size_t>& set,
                         const std::vector<quillmere::bench::Transaction>& rows,
                         std::size_t first) {
  if (condition.cores == 1) {
    quillmere::bench::pin_to({cores[0]});
  } else {
    quillmere::bench::pin_to({cores[0], cores[1]});
  }
  Databases loaded(data_directory().path(), false);
  const bool reads_only = environment("QUILLMERE_BENCH_READS_ONLY").has_value();
  WaitFigures waits = quillmere::wait_counts::snapshot();
  const auto count_waits = [&](Phase phase) {
    const WaitFigures now = quillmere::wait_counts::snapshot();
    quillmere::wait_counts::add_counted(figures.waits[phase], waits, now);
    waits = now;
  };
  for (std::size_t position = 0; position < (reads_only ? 0 : set.size()); ++position) {
    for (std::size_t step = 0; step < kSides; ++step) {
      const auto side = static_cast<Side>((first + position + step) % kSides);
      const double wall = quillmere::bench::time_with_cpu(
          figures.set.cpu[side], [&] { loaded.query(side, kQueries[set[position]]); });
      figures.query_wall[position][side] = wall;
      figures.set.wall[side] += wall;
      pause_as_an_application();
    }
  }
  count_waits(kSet);
  if (!reads_only) figures.load = measure_load(rows, loaded.cache_kib, first);
  const PointRead customers = customer_read(*loaded.quillmere);
  count_waits(kLoad);
  figures.one_reader = measure_one_reader(*loaded.quillmere, customers);
  count_waits(kOneReader);
  figures.many_readers = measure_many_readers(*loaded.quillmere, customers);
  count_waits(kManyReaders);
  // Opened here, so that its pages come from the local branch.
  QuillmereSide past(past_cache_path());
  const PointRead past_read{kPastCacheRead, 1, kPastCacheRows};
  figures.past_one_reader = measure_one_reader(past, past_read);
  count_waits(kPastOneReader);
  figures.past_many_readers = measure_many_readers(past, past_read);
  count_waits(kPastManyReaders);
  {
    std::vector<std::unique_ptr<quillmere::bench::BusyProcesses>> busy;
    busy.push_back(std::make_unique<quillmere::bench::BusyProcesses>(cores[0], 1));
    if (condition.cores == 2) {
      busy.push_back(std::make_unique<quillmere::bench::BusyProcesses>(cores[1], 1));
    }
    figures.past_many_shared = measure_many_readers(past, past_read);
  }
  count_waits(kPastManyShared);
  figures.plain_hand_offs = measure_plain_hand_offs();
  return figures.set.wall[kQuillmere];
}

void print_condition_table(const char* title, const std::array<ConditionFigures, 4>& totals,
                           double rounds, SideFigures ConditionFigures::*work) {
  const SideFigures& alone = totals[0].*work;
  std::printf("%s\n%-20s %10s %8s %8s %8s %7s %10s %8s %8s\n", title, "condition", "quillmere_s",
              "cpu_s", "plain_s", "same_s", "vs_one", "cpu_vs_one", "vs_plain", "vs_same");
  for (std::size_t condition = 0; condition < kConditions.size(); ++condition) {
    const SideFigures& figures = totals[condition].*work;
    std::printf("%-20s %10.2f %8.2f %8.2f %8.2f %7.2f %10.2f %8.2f %8.2f\n",
                kConditions[condition].name.data(), figures.wall[kQuillmere] / rounds,
                figures.cpu[kQuillmere] / rounds, figures.wall[kPlain] / rounds,
                figures.wall[kSame] / rounds, figures.wall[kQuillmere] / alone.wall[kQuillmere],
                figures.cpu[kQuillmere] / alone.cpu[kQuillmere],
                figures.wall[kQuillmere] / figures.wall[kPlain],
                figures.wall[kQuillmere] / figures.wall[kSame]);
  }
}

// Each query's seconds under each condition: quillmere's, then the same-cache baseline's.
void print_query_table(const std::array<ConditionFigures, 4>& totals,
                       const std::vector<std::size_t>& set, double rounds) {
  std::printf("%-5s", "query");
  for (const Condition& condition : kConditions) std::printf(" %20s", condition.name.data());
  std::printf("   (quillmere_s/same_s)\n");
  for (std::size_t position = 0; position < set.size(); ++position) {
    std::printf("%-5s", kQueryNames[set[position]].data());
    for (const ConditionFigures& figures : totals) {
      std::printf("       %6.2f/%6.2f", figures.query_wall[position][kQuillmere] / rounds,
                  figures.query_wall[position][kSame] / rounds);
    }
    std::printf("\n");
  }
}

// Quillmere's point reads per second in each condition, their ratio to one core alone and
// their CPU seconds, for each kind of reads.
void print_point_read_table(const std::array<ConditionFigures, 4>& totals) {
  struct Column {
    std::string_view name;
    PointReadFigures ConditionFigures::*figures;
  };
  constexpr std::array<Column, 6> kColumns = {{
      {"one reader", &ConditionFigures::one_reader},
      {"16 readers", &ConditionFigures::many_readers},
      {"past cache, one reader", &ConditionFigures::past_one_reader},
      {"past cache, 16 readers", &ConditionFigures::past_many_readers},
      {"past cache, 16 readers, every core shared", &ConditionFigures::past_many_shared},
      {"baseline: plain hand-offs, caller -> thread -> thread", &ConditionFigures::plain_hand_offs},
  }};
  std::printf("point reads (per second, vs one core alone, cpu seconds)\n");
  for (const Column& column : kColumns) {
    std::printf("-- %s\n", column.name.data());
    const double alone = (totals[0].*column.figures).per_second();
    for (std::size_t condition = 0; condition < kConditions.size(); ++condition) {
      const PointReadFigures& figures = totals[condition].*column.figures;
      std::printf("%-20s %10.0f/s %8.2f %8.2f\n", kConditions[condition].name.data(),
                  figures.per_second(), alone > 0 ? figures.per_second() / alone : 0.0,
                  figures.cpu);
    }
  }
}

// How the waits for owner threads ended, per condition, phase and leg (the benchmark build
// counts them): waits, the share that watched, the share of those that saw the answer, the
// share that slept; mean microseconds of a wait, of a wait answered while watching, of a sleep
// and of a wake-up (notification to running), and of an owner's job; the share of waits answered
// from the processor the waiter then ran on, and the share whose waiter changed processors.
void print_wait_table(const std::array<ConditionFigures, 4>& totals) {
  using namespace quillmere::wait_counts;
  if (!kCounting) return;
  const auto per = [](std::uint64_t ns, std::uint64_t count) {
    return count == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(count) / 1e3;
  };
  const auto share = [](std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
  };
  std::printf("waits\n%-20s %-22s %9s %7s %8s %7s %8s %8s %8s %8s %8s %6s %6s\n", "condition",
              "leg", "waits", "watched", "answered", "slept", "wait_us", "seen_us", "sleep_us",
              "wake_us", "job_us", "same", "moved");
  for (std::size_t phase = 0; phase < kPhases; ++phase) {
    std::printf("-- %s\n", kPhaseNames[phase].data());
    for (std::size_t condition = 0; condition < kConditions.size(); ++condition) {
      for (std::size_t leg = 0; leg < kLegNames.size(); ++leg) {
        const LegFigures& f = totals[condition].waits[phase][leg];
        if (f[kWaits] == 0) continue;
        std::printf("%-20s %-22s %9llu %7.2f %8.2f %7.2f %8.1f %8.1f %8.1f %8.1f %8.1f %6.2f "
                    "%6.2f\n",
                    kConditions[condition].name.data(), kLegNames[leg].data(),
                    static_cast<unsigned long long>(f[kWaits]), share(f[kWatched], f[kWaits]),
                    share(f[kAnswered], f[kWatched]), share(f[kSlept], f[kWaits]),
                    per(f[kWaitNs], f[kWaits]), per(f[kAnsweredNs], f[kAnswered]),
                    per(f[kSleepNs], f[kSlept]), per(f[kWakeNs], f[kSlept]),
                    per(f[kWorkNs], f[kJobs]), share(f[kSameProcessor], f[kWaits]),
                    share(f[kMoved], f[kWaits]));
      }
    }
  }
}

void BM_PageCacheConditions(benchmark::State& state) {
  try {
    if (databases_opened) {
      throw std::runtime_error("run the conditions alone: --benchmark_filter=Conditions");
    }
    const std::array<int, 2> cores = quillmere::bench::chosen_core_pair();
    const std::vector<std::size_t> set = chosen_set();
    (void)data_directory();  // made here, for every child to share
    // Loaded and checked in a child, so that this process starts no engine thread to fork with.
    (void)quillmere::bench::in_child<ConditionFigures>([](ConditionFigures&) {
      const Databases checked(data_directory().path(), true);
      make_past_cache_table();
      return 0.0;
    });
    const std::vector<quillmere::bench::Transaction> rows =
        quillmere::bench::split_into_transactions(
            quillmere::bench::order_entry_rows(scale_thousandths(), 1), 10000);
    std::array<ConditionFigures, kConditions.size()> totals{};
    std::size_t first = 0;
    for (auto _ : state) {
      double iteration = 0;
      for (std::size_t condition = 0; condition < kConditions.size(); ++condition) {
        const quillmere::bench::BusyProcesses busy(cores[1], kConditions[condition].busy);
        const ConditionFigures figures =
            quillmere::bench::in_child<ConditionFigures>([&](ConditionFigures& measured) {
              return measure_condition(measured, kConditions[condition], cores, set, rows, first);
            });
        totals[condition].add(figures);
        iteration += figures.seconds;
      }
      ++first;
      state.SetIterationTime(iteration);
    }
    const double n = static_cast<double>(state.iterations());
    std::printf("scale %d thousandths, processors %d,%d, %lld round(s)\n", scale_thousandths(),
                cores[0], cores[1], static_cast<long long>(state.iterations()));
    print_condition_table("query set", totals, n, &ConditionFigures::set);
    print_condition_table("load", totals, n, &ConditionFigures::load);
    print_query_table(totals, set, n);
    print_point_read_table(totals);
    print_wait_table(totals);
    for (std::size_t condition = 1; condition < kConditions.size(); ++condition) {
      const std::string tag(kConditions[condition].tag);
      const ConditionFigures& figures = totals[condition];
      state.counters["set_" + tag + "_vs_one"] =
          figures.set.wall[kQuillmere] / totals[0].set.wall[kQuillmere];
      state.counters["set_cpu_" + tag + "_vs_one"] =
          figures.set.cpu[kQuillmere] / totals[0].set.cpu[kQuillmere];
      state.counters["load_" + tag + "_vs_one"] =
          figures.load.wall[kQuillmere] / totals[0].load.wall[kQuillmere];
      state.counters["reads_" + tag + "_vs_one"] =
          figures.one_reader.per_second() / totals[0].one_reader.per_second();
      state.counters["reads16_" + tag + "_vs_one"] =
          figures.many_readers.per_second() / totals[0].many_readers.per_second();
      state.counters["past_" + tag + "_vs_one"] =
          figures.past_one_reader.per_second() / totals[0].past_one_reader.per_second();
      state.counters["past16_" + tag + "_vs_one"] =
          figures.past_many_readers.per_second() / totals[0].past_many_readers.per_second();
      state.counters["past16_shared_" + tag + "_vs_one"] =
          figures.past_many_shared.per_second() / totals[0].past_many_shared.per_second();
      state.counters["handoffs_" + tag + "_vs_one"] =
          figures.plain_hand_offs.per_second() / totals[0].plain_hand_offs.per_second();
    }
    state.counters["goal_busy"] = 1.1;
    state.counters["goal_free"] = 0.9;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Iterations of each benchmark: QUILLMERE_BENCH_ROUNDS, default 3.
benchmark::IterationCount rounds() {
  const std::optional<std::string> chosen = environment("QUILLMERE_BENCH_ROUNDS");
  return chosen ? std::stoll(*chosen) : 3;
}

// First, so that it runs before any benchmark of this process opens the databases.
BENCHMARK(BM_PageCacheConditions)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(rounds());
BENCHMARK(BM_PageCache)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds());
BENCHMARK(BM_PageCacheSet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(rounds());

}  // namespace
