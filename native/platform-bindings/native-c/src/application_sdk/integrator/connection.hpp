// `Connection`: the SDK's handle on one secondary runtime connection of a session, opened by
// `Session::connect_with_options`. It runs the same SQL as the session's default connection and
// adds checkpoints, checkpoint and prefetch status, and its own close.
//
// It keeps a reference to its session, so the session outlives it. Dropping a connection that is
// still open closes it as `close` does and ignores the outcome. Every method but `close` fails
// with "quillmere Runtime session is closed" while the session is closed and with "quillmere
// Runtime connection is closed" once this connection is, before any runtime call. The caller's
// thread, blocking; the owner serializes calls, the connection locks nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "application_sdk/integrator/sql_owner.hpp"

namespace quillmere::application_sdk::integrator {

class Session;

// The log's frame count and the frames written back, as the checkpoint reported them.
struct CheckpointCounts {
  std::int32_t log_frames = 0;
  std::int32_t checkpointed_frames = 0;

  bool operator==(const CheckpointCounts&) const = default;
};

// The checkpoint-status record's two flags and eleven counters, in record order.
struct CheckpointReport {
  bool due = false;
  bool soft_pending = false;
  std::array<std::uint64_t, 11> values{};

  bool operator==(const CheckpointReport&) const = default;
};

// The prefetch-status record's background state (0 to 8) and twenty-two counters in record order.
struct PrefetchReport {
  std::uint32_t background_state = 0;
  std::array<std::uint64_t, 22> counters{};

  bool operator==(const PrefetchReport&) const = default;
};

class Connection : public SqlOwnerMethods<Connection> {
 public:
  Connection(std::shared_ptr<Session> session, std::uint64_t handle);
  ~Connection() override;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes, then releases whatever the close did; a failed release keeps the token for another
  // call. The result is the close's failure first, else the release's.
  Checked close();

  Expected<CheckpointCounts> checkpoint();
  // Nothing when the connection does not checkpoint.
  Expected<std::optional<CheckpointReport>> checkpoint_status();
  // Nothing when the connection does not prefetch.
  Expected<std::optional<PrefetchReport>> prefetch_status();

  // As the session's methods of the same names, waking the session's driver the same way.
  Checked initialize_busy_timeout(std::uint64_t milliseconds);
  Expected<bool> in_transaction();
  Expected<SqliteRows> execute(std::string_view sql, const Bindings& bindings);
  Expected<MutationOutcome> execute_mutation(std::string_view sql, const Bindings& bindings);
  // `execute` only when SQLite's read-only flag is set, `execute_mutation` only when it is clear,
  // in one runtime call; empty (and no wake) when nothing ran.
  Expected<std::optional<EncodedRows>> execute_if_readonly(std::string_view sql,
                                                          const Bindings& bindings);
  Expected<std::optional<MutationOutcome>> execute_mutation_unless_readonly(
      std::string_view sql, const Bindings& bindings);
  // That mutation inside an application transaction, with SQLite's transaction state read before
  // and after it in the same runtime call (`SqlOwner::execute_mutation_in_transaction_raw`); the
  // driver is woken only when the statement ran.
  Expected<TransactionMutation> execute_mutation_in_transaction(std::string_view sql,
                                                                const Bindings& bindings);
  Expected<bool> statement_readonly(std::string_view sql);
  Expected<StatementInfo> statement_info(std::string_view sql);
  Expected<std::optional<PragmaProbe>> statement_pragma(std::string_view sql);
  Expected<StatementMetadata> statement_metadata(std::string_view sql);


  // The runtime connection token; 0 once released.
  std::uint64_t handle() const { return handle_; }

 private:
  Checked require_open() const;

  std::shared_ptr<Session> session_;
  std::uint64_t handle_ = 0;
};

}  // namespace quillmere::application_sdk::integrator
