// The options an application opens a database and its connections with: the automatic-sync
// policy, the settings of one SQL connection, and the options of a whole open, with their checks
// and their translation into the runtime session's options. The C interface fills these from its
// records; the database, connection and snapshot opens consume them. Plain values and pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "application_sdk/integrator/session.hpp"
#include "application_sdk/quillmere_error.hpp"

namespace quillmere::application_sdk {

// The longest sync timer and the longest busy timeout an application may ask for: one day.
inline constexpr std::uint64_t kMaximumTimerMs = 86'400'000;

enum class SyncMode : std::uint8_t { Automatic, Manual };

// When automatic sync pushes local commits and pulls remote ones. A manual policy keeps the
// default timers, which the runtime still checks but never runs.
struct SyncPolicy {
  std::uint64_t outbound_debounce_ms = 30;
  std::uint64_t active_pull_interval_ms = 200;
  std::uint64_t idle_pull_interval_ms = 1000;
  std::uint64_t retry_initial_ms = 250;
  std::uint64_t retry_max_ms = 30'000;
  SyncMode mode = SyncMode::Automatic;

  // Every timer within 1 ..= 86,400,000 ms, then idle ≥ active, then retry max ≥ retry initial;
  // each refusal is `invalid_argument` with "Correct the timer values and retry.".
  static SdkResult<SyncPolicy> automatic_with(std::uint64_t outbound_debounce_ms,
                                              std::uint64_t active_pull_interval_ms,
                                              std::uint64_t idle_pull_interval_ms,
                                              std::uint64_t retry_initial_ms,
                                              std::uint64_t retry_max_ms);
  static SyncPolicy manual();

  // The policy as the session client sends it to the runtime.
  integrator::SyncPolicy runtime() const;

  bool operator==(const SyncPolicy&) const = default;
};

enum class PrefetchMode : std::uint8_t { Automatic = 1, Disabled = 2 };
enum class CheckpointMode : std::uint8_t { Automatic = 1, Disabled = 2 };

// The settings of one SQL connection: the database's own or an explicit one.
struct ConnectionOptions {
  // SQLite busy timeout, 0 ..= 86,400,000; given to SQLite before the connection's first SQL.
  std::uint64_t timeout_ms = 5000;
  // The most rows a query may return; at least 1.
  std::uint64_t maximum_rows = 1'000'000;
  // Prefetch happens only on a database opened with a remote.
  PrefetchMode prefetch_mode = PrefetchMode::Automatic;
  std::uint64_t prefetch_target = 0;
  std::uint64_t prefetch_memory_budget_bytes = 64ULL << 20;
  // With `Automatic` the two limits go to the runtime; with `Disabled` none.
  CheckpointMode checkpoint_mode = CheckpointMode::Automatic;
  std::uint64_t checkpoint_soft_bytes = 64ULL << 20;
  std::uint64_t checkpoint_forced_bytes = 128ULL << 20;

  // "connection timeout or result limit is outside the supported bounds" for a timeout above one
  // day or a row limit of 0.
  SdkResult<void> validate_limits() const;

  bool operator==(const ConnectionOptions&) const = default;
};

// The outcome of one automatic sync as the application's hook receives it; defined with the
// database's sync.
struct SyncResult;
// Called on the automatic-sync driver's thread after each automatic sync the driver reports.
using SyncHook = std::function<void(const SyncResult&)>;

struct OpenOptions {
  // Overrides the identity stored in (or generated for) the database directory.
  std::optional<std::string> client_id;
  // Path of the analytical engine library, as the application wrote it.
  std::optional<std::string> analytical_engine;
  SyncPolicy sync_policy;
  // The database's own SQL connection.
  ConnectionOptions connection_options;
  std::uint64_t local_budget_bytes = 1ULL << 30;
  std::uint64_t minimum_local_budget_bytes = 10ULL << 20;
  std::uint64_t local_compaction_bytes = 256ULL << 20;
  // Only a database opened with a remote ever calls it.
  std::shared_ptr<SyncHook> sync_hook;
  integrator::SecretKey encryption_key;

  // The connection limits, then budget ≥ minimum, then a positive compaction threshold; every
  // refusal is `invalid_argument`, category 0.
  SdkResult<void> validate() const;
};

// The runtime settings of one connection: its checkpoint limits, and prefetch only when the
// database reads from a remote and the options ask for it.
integrator::RuntimeConnectionOptions runtime_connection_options(const ConnectionOptions& options,
                                                                bool with_remote);

// The runtime session's options for an open: budgets, the write-ahead-log profile, the key, the
// database connection's checkpoint and prefetch settings (as `runtime_connection_options`) and
// the sync policy. Never fails.
integrator::SessionOptions runtime_options(const OpenOptions& options, bool with_remote);

}  // namespace quillmere::application_sdk
