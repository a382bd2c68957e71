// The analytical runtime: one in-memory DuckDB database and one connection to it, for one
// session. The database holds no data of its own; every table a query names is read from the
// session's SQLite database through the table function `quillmere_scan` (scan_function.hpp) and
// a replacement scan that turns any name DuckDB does not know into a call of it.
//
// The DuckDB database never reaches outside the process, whatever the read-only mode: external
// access and extension installing and loading are switched off and the configuration locked
// before it opens, so SQL handed to it cannot read or write files or load native code.
//
// One query runs at a time: `query_snapshot_with` publishes its snapshot to the scan callbacks
// through the active-query slot of the `ScannerExtra` and refuses a second query instead of
// waiting. `open`, `query_snapshot_with` and `close` run on the calling thread; DuckDB's workers
// run the scan callbacks while the query waits in DuckDB.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "duckdb_error.hpp"
#include "ffi.hpp"
#include "owner_analytical_snapshot.hpp"
#include "poisonable_mutex.hpp"
#include "sql.hpp"

namespace quillmere::analytical {

// 128-bit integers, as DuckDB's HUGEINT and UHUGEINT results need them.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// The most readers, and DuckDB worker threads, of one runtime.
inline constexpr std::uint64_t kMaxAnalyticalReaderCount = 64;

// The name a poisoned `QueryMetricState::readers_mutex` carries in errors.
inline constexpr std::string_view kReaderMetricsLabel = "DuckDB scanner reader metrics";

// The counters of one query, updated by the scan callbacks.
struct QueryMetricState {
  std::atomic<std::uint64_t> scan_inits{0};
  std::atomic<std::uint64_t> partitions{0};
  std::atomic<std::uint64_t> batches{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> active_scans{0};
  std::atomic<std::uint64_t> peak_active_scans{0};
  PoisonableMutex readers_mutex;
  std::set<std::uint64_t> readers_used;  // guarded by `readers_mutex`

  // `active_scans` plus 1, raising the peak to the new value when higher.
  void scan_started();
};

// The running query as the scan callbacks see it.
struct QueryState {
  std::shared_ptr<AnalyticalReadSnapshot> snapshot;
  std::shared_ptr<QueryMetricState> metrics;
};

// Shared between the runtime and DuckDB (the replacement scan and the table function each hold
// a reference): the active-query slot.
class ScannerExtra {
 public:
  // A new reference to the running query: "DuckDB scanner has no active quillmere query".
  DuckDbResult<std::shared_ptr<QueryState>> query();
  // Puts `state` in the slot: "DuckDB analytical runtime already has an active query" when full.
  DuckDbResult<void> start_query(std::shared_ptr<QueryState> state);
  // Empties the slot: "DuckDB analytical query lifecycle is already complete" when empty.
  DuckDbResult<void> finish_query();
  // Whether a query occupies the slot.
  DuckDbResult<bool> busy();

 private:
  PoisonableMutex mutex_;
  std::shared_ptr<QueryState> active_;  // guarded by `mutex_`
};

enum class DuckDbResultKind : std::uint8_t {
  Boolean = 0,
  Signed = 1,
  Unsigned = 2,
  Double = 3,
  Text = 4,
  Blob = 5,
};

// One result value.
struct DuckDbValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Boolean {
    std::uint8_t byte;
    bool operator==(const Boolean&) const = default;
  };
  struct Blob {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Blob&) const = default;
  };
  std::variant<Null, Boolean, Int128, UInt128, double, std::string, Blob> value;

  bool operator==(const DuckDbValue&) const = default;
};

struct DuckDbResultColumn {
  std::string name;
  DuckDbResultKind kind;
  bool operator==(const DuckDbResultColumn&) const = default;
};

// The counters of one query, in the order they are reported.
struct DuckDbQueryMetrics {
  std::uint64_t scan_inits = 0;
  std::uint64_t partitions = 0;
  std::uint64_t readers_used = 0;
  std::uint64_t batches = 0;
  std::uint64_t rows = 0;
  std::uint64_t peak_active_scans = 0;
  bool operator==(const DuckDbQueryMetrics&) const = default;
};

struct DuckDbQueryResult {
  std::vector<DuckDbResultColumn> columns;
  std::vector<std::vector<DuckDbValue>> rows;
  DuckDbQueryMetrics metrics;
};

class DuckDbAnalyticalRuntime {
 public:
  // Loads the library at `library_path` (or shares the live one), opens the in-memory database
  // with `reader_count` worker threads and registers the scan.
  static DuckDbResult<DuckDbAnalyticalRuntime> open(std::string_view library_path,
                                                     std::uint64_t reader_count, bool read_only);

  DuckDbAnalyticalRuntime(DuckDbAnalyticalRuntime&& other) noexcept;
  DuckDbAnalyticalRuntime& operator=(DuckDbAnalyticalRuntime&&) = delete;
  DuckDbAnalyticalRuntime(const DuckDbAnalyticalRuntime&) = delete;
  DuckDbAnalyticalRuntime& operator=(const DuckDbAnalyticalRuntime&) = delete;
  // Closes; when that fails the database is shut all the same.
  ~DuckDbAnalyticalRuntime();

  // Runs `sql` over `snapshot`, which it takes over and closes before returning.
  DuckDbResult<DuckDbQueryResult> query_snapshot_with(AnalyticalReadSnapshot snapshot,
                                                      std::string_view sql,
                                                      const SqliteBindings& bindings,
                                                      bool read_only);

  // Shuts the connection and the database; "DuckDB analytical runtime cannot close during a
  // query" while one runs. Closing a closed runtime succeeds.
  DuckDbResult<void> close();

  const std::string& version() const { return version_; }
  std::uint64_t reader_count() const { return reader_count_; }
  bool is_open() const { return open_; }

 private:
  DuckDbAnalyticalRuntime() = default;
  void shut();

  std::string version_;
  std::shared_ptr<const ffi::Api> api_;
  std::shared_ptr<ScannerExtra> extra_;
  ffi::duckdb_database database_ = nullptr;
  ffi::duckdb_connection connection_ = nullptr;
  std::uint64_t reader_count_ = 0;
  bool open_ = false;
};

// Registers `quillmere_scan` on `connection`, its callbacks reaching `extra`.
DuckDbResult<void> register_scanner(const ffi::Api& api, ffi::duckdb_connection connection,
                                    const std::shared_ptr<ScannerExtra>& extra);

// Binds one value at the 1-based `index`.
DuckDbResult<void> bind_one(const ffi::Api& api, ffi::duckdb_prepared_statement statement,
                            ffi::idx_t index, const SqliteValue& value);

}  // namespace quillmere::analytical
