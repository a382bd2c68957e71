// The runtime interface's analytical handles: one `AbiDuckDb` per handle, each holding the DuckDB
// analytical runtime opened for one session, in the process-wide registry `DUCKDB_ANALYTICS`;
// the options record, the "DQR1" result encoding, and the closing of a session's handles.
//
// Any thread may call. The registry lock is held only to find, insert, collect or remove
// entries; release alone takes an entry's lifecycle lock under it, and nothing takes the registry
// lock while holding a lifecycle lock. An entry's lifecycle lock serialises the calls on one
// handle: a query holds it while DuckDB runs, so a close waits for the query. A handle does not
// keep its session open: the session's close closes the handle's runtime (`close_for_session`),
// after which the handle only awaits release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytical_runtime.hpp"
#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "token_registry.hpp"

namespace quillmere {

using DuckDbOptionsV1 = QuillmereRuntimeDuckDbOptionsV1;
using DuckDbQueryMetricsV1 = QuillmereRuntimeDuckDbQueryMetricsV1;

static_assert(sizeof(DuckDbOptionsV1) == 32 && alignof(DuckDbOptionsV1) <= 8);
static_assert(offsetof(DuckDbOptionsV1, library_source) == 8);
static_assert(offsetof(DuckDbOptionsV1, library_source_len) == 16);
static_assert(offsetof(DuckDbOptionsV1, reader_count) == 24);
static_assert(offsetof(DuckDbOptionsV1, flags) == 28);
static_assert(sizeof(DuckDbQueryMetricsV1) == 64 && alignof(DuckDbQueryMetricsV1) <= 8);
static_assert(offsetof(DuckDbQueryMetricsV1, reserved) == 8);
static_assert(offsetof(DuckDbQueryMetricsV1, scan_inits) == 16);
static_assert(offsetof(DuckDbQueryMetricsV1, partitions) == 24);
static_assert(offsetof(DuckDbQueryMetricsV1, readers_used) == 32);
static_assert(offsetof(DuckDbQueryMetricsV1, batches) == 40);
static_assert(offsetof(DuckDbQueryMetricsV1, rows) == 48);
static_assert(offsetof(DuckDbQueryMetricsV1, peak_active_scans) == 56);

// What an analytical handle holds behind its lifecycle lock.
struct DuckDbLifecycle {
  // Present from the open until a successful close.
  std::optional<analytical::DuckDbAnalyticalRuntime> runtime;
  bool closed = false;
};

class AbiDuckDb {
 public:
  AbiDuckDb(std::uint64_t session, analytical::DuckDbAnalyticalRuntime runtime, bool read_only);

  std::uint64_t session() const { return session_; }
  bool read_only() const { return read_only_; }

  // The lifecycle lock: InternalFailure "DuckDB analytical lifecycle lock is poisoned".
  Result<PoisonableMutex::Guard> lock();
  // Guarded by `lock()`.
  DuckDbLifecycle& lifecycle() { return lifecycle_; }

 private:
  const std::uint64_t session_;
  const bool read_only_;
  PoisonableMutex mutex_;
  DuckDbLifecycle lifecycle_;
};

namespace duckdb_analytics {

inline constexpr RegistryNames kRegistryNames{
    "DuckDB analytical runtime", "DuckDB analytical handle must be nonzero",
    "DuckDB analytical handle is invalid or released", "DuckDB analytical registry",
    "DuckDB analytical handle collision"};

using Registry = TokenRegistry<std::shared_ptr<AbiDuckDb>>;
// `DUCKDB_ANALYTICS`: created on first use and never destroyed.
Registry& registry();

struct ParsedOptions {
  std::string library_path;
  std::uint32_t reader_count = 0;
  bool read_only = false;
};

// The open call's options, checked in the record's order; every refusal a ContractViolation.
Result<ParsedOptions> parse_options(const DuckDbOptionsV1* options);

// Registers a handle over `runtime` for the session named by `session`, which must be open and
// not leased; the session's slot stays locked from that check to the insertion, so a session
// close cannot slip in between and miss the new handle. On a refusal the runtime is dropped,
// which closes it.
Result<std::uint64_t> insert_duckdb(std::uint64_t session,
                                    analytical::DuckDbAnalyticalRuntime runtime, bool read_only);

// The entry of `handle`: "DuckDB analytical handle must be nonzero", "... is invalid or released".
Result<std::shared_ptr<AbiDuckDb>> lookup_duckdb(std::uint64_t handle);

// Closes the entry's runtime under its lifecycle lock; a closed entry succeeds at once. A failed
// close puts the runtime back (the handle stays open) and is an ExecutionEngine error.
Status close_entry(AbiDuckDb& entry);

// Closes every analytical handle of the session, in handle order; the first failure stops the
// pass and is returned, the remaining handles staying open. What a session's close calls first.
Status close_for_session(std::uint64_t session);

// The "DQR1" bytes of a result (layout in quillmere_runtime.h). ExecutionEngine failures: "DuckDB
// result has too many columns", "DuckDB column name is too long", "DuckDB result row does not
// match its column count", "DuckDB result value does not match its column type", "DuckDB result
// is too large".
Result<std::vector<std::uint8_t>> encode_result(const analytical::DuckDbQueryResult& result);

}  // namespace duckdb_analytics
}  // namespace quillmere
