// A replay port over an in-memory branch, for tests of the replay runner. It keeps what the
// runner reaches through the port (the rebase state, the replay queue, the log of local commits
// and the quarantine) and answers each operation as the connection state does, with the branch's
// refusals: completing requires the head's commit in the log with an equal recipe, satisfying
// requires none, and completing or quarantining the last entry removes the rebase state. Every
// call is logged in order.
//
// How a recipe is executed is the test's choice: a scripted function, or `SqliteReplayExecutor`,
// which runs it under captured execution on a real SQLite connection and adds the commits its
// capture produced to the log. `before` runs at the start of every operation, so a test can change
// the branch between passes or make an operation fail.
//
// Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "rebase.hpp"
#include "recording_capture.hpp"
#include "replay_runner.hpp"
#include "sqlite_connection.hpp"

namespace quillmere::testing {

class ScriptedReplayPort : public ReplayPort {
 public:
  std::optional<RebaseState> state;
  std::deque<ReplayItem> queue;
  std::vector<Recipe> commit_log;
  std::vector<QuarantineRecord> quarantine;
  std::uint64_t next_quarantine_sequence = 1;
  // Runs the recipe; true when it left SQLite inside a transaction.
  std::function<Result<bool>(const Recipe&)> executor;
  // Called with the operation's name before it does anything; an error it returns is the
  // operation's answer.
  std::function<std::optional<QuillmereRuntimeError>(std::string_view operation)> before;

  Result<std::optional<RebaseState>> rebase_state() override;
  Result<std::optional<ReplayItem>> next_replay() override;
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) override;
  Result<bool> execute_replay(const Recipe& recipe) override;
  Result<TransactionId> complete_replay_commit() override;
  Result<TransactionId> satisfy_replay_without_commit() override;
  Result<QuarantineRecord> quarantine_replay(bool has_sqlite_code,
                                             std::uint32_t sqlite_extended_code,
                                             std::string_view error_name,
                                             std::string_view error_message) override;

  // Queues recipes behind the current entries, numbering them on.
  void enqueue(std::vector<Recipe> recipes);
  // Every call received, such as "execute_replay(tx-2)" or "quarantine_replay(ReplayNoWrite)".
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::optional<QuillmereRuntimeError> enter(std::string call, std::string_view operation);
  Result<TransactionId> complete_first(bool committed);

  std::vector<std::string> calls_;
  std::uint64_t next_sequence_ = 1;
};

// Executes recipes under captured execution on `connection`, as the connection state does for a
// replay: applies the recipe's settings when the connection's differ (and refuses the recipe when
// they still differ), arms the recipe's identifier, runs each statement with
// the replay guard on for every statement but the last (and as a legacy replay when the recipe has
// no outcomes), then rolls back a transaction the recipe left open. Commits the capture produced
// are added to the port's log.
class SqliteReplayExecutor {
 public:
  SqliteReplayExecutor(SqliteConnection& connection, TestCaptureVfs& vfs, ScriptedReplayPort& port)
      : connection_(connection), vfs_(vfs), port_(port) {}

  Result<bool> operator()(const Recipe& recipe);

 private:
  Result<bool> run(const Recipe& recipe);

  SqliteConnection& connection_;
  TestCaptureVfs& vfs_;
  ScriptedReplayPort& port_;
};

}  // namespace quillmere::testing
