// Doubles of a connection's capture and of its capture VFS shim, for tests of captured execution
// on a real SQLite connection that runs on SQLite's default VFS.
//
// `RecordingCapture` keeps its bracket in memory exactly as the capture interface describes it
// (statements, a `CaptureOutcomes`, rollback-only and signaled flags, an armed identifier, the same
// refusals) and logs every call it receives in order. Having no file traffic to watch, it takes the
// durable point to be passed when SQLite's commit hook let a commit through (the commit observer
// it was handed is set) and the database file was written during the bracket; it then builds the
// transaction's recipe with `CaptureOutcomes::recipe` and keeps it as a local commit.
//
// `TestCaptureVfs` is the shim: it owns a `RecordingCapture`, records callback failures the way a
// shim does (the first one wins, an open bracket becomes rollback-only), and keeps the prefetch
// hints it is handed. `install_capture_failure_functions` lets SQL make such a failure happen in
// the middle of a statement.
//
// Single-threaded: used on the thread that owns the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sqlite3.h"

#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"
#include "seams.hpp"
#include "statement_hint.hpp"

namespace quillmere::testing {

class RecordingCapture : public TransactionCapture {
 public:
  struct Bracket {
    std::string transaction_id;
    std::vector<Statement> statements;
    CaptureOutcomes outcomes;
    bool rollback_only = false;
    bool signaled = false;
    std::uint64_t written_at_begin = 0;
  };
  // A bracket after `end`, with the request it ended with.
  struct EndedBracket {
    Bracket bracket;
    bool commit = false;
  };

  // `write_counter` answers a number that changes whenever the database file is written; without
  // one, every commit the hook lets through counts as a write.
  explicit RecordingCapture(std::function<std::uint64_t()> write_counter = {});

  bool active() const override;
  bool transaction_signaled() const override;
  Status arm_transaction_id(TransactionId transaction_id) override;
  Status begin() override;
  Status record(Statement statement) override;
  Status record_checked_under(Statement statement, std::optional<std::string> context,
                              std::vector<std::string> settings) override;
  Status complete_statement(StatementOutcome outcome) override;
  void set_rollback_observer(const ObserverFlag& flag) override;
  void set_commit_observer(const ObserverFlag& flag) override;
  void set_replay_guard(bool on) override;
  // Not logged as a call: it reads the bracket and changes nothing.
  const SharedText* last_recorded_sql() const override {
    return bracket_ && !bracket_->statements.empty() ? &bracket_->statements.back().sql : nullptr;
  }
  Status unrecord_last(const Statement& statement) override;
  Status mark_rollback_only() override;
  Status end(bool commit) override;

  // Every call received, in order, such as "begin", "record_checked_under(INSERT ...)",
  // "complete_statement(NonReplayable)", "end(commit)".
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }

  const std::optional<Bracket>& bracket() const { return bracket_; }
  const std::vector<EndedBracket>& ended() const { return ended_; }
  // The recipes of the transactions that passed the durable point, in commit order.
  const std::vector<Recipe>& commits() const { return commits_; }
  bool rollback_only() const { return bracket_ && bracket_->rollback_only; }

  // What a shim does to the capture when one of its callbacks fails: the open bracket can no
  // longer commit. Not a call through the interface, so it is not logged.
  void shim_marks_rollback_only() {
    if (bracket_) bracket_->rollback_only = true;
  }
  // The next call of `operation` (its name) fails with `error` and changes nothing.
  void fail_next(const std::string& operation, QuillmereRuntimeError error);
  void close() { closed_ = true; }

 private:
  std::optional<QuillmereRuntimeError> take_failure(const std::string& operation);
  Status refuse_if_closed(const std::string& operation);
  Status require_bracket(const std::string& operation);

  std::function<std::uint64_t()> write_counter_;
  mutable std::vector<std::string> calls_;
  mutable std::optional<Bracket> bracket_;
  mutable std::vector<Recipe> commits_;
  mutable std::vector<std::string> recipe_failures_;
  std::vector<EndedBracket> ended_;
  std::optional<TransactionId> armed_;
  std::map<std::string, QuillmereRuntimeError> failures_;
  std::uint64_t next_transaction_ = 1;
  bool closed_ = false;
};

class TestCaptureVfs {
 public:
  explicit TestCaptureVfs(std::function<std::uint64_t()> write_counter = {})
      : capture_(std::move(write_counter)) {}

  RecordingCapture& capture() { return capture_; }
  RecordingCapture& capture_mut() { return capture_; }
  std::optional<QuillmereRuntimeError> take_error();
  void clear_error();
  bool rollback_only() { return capture_.rollback_only(); }
  bool failed_only_reading() { return recorded_.has_value() && !non_read_failure_; }
  bool prefetch_active() { return prefetch_; }
  Status begin_prefetch_statement(StatementHint hint);
  Status end_prefetch_statement(bool written);
  void hold_fetched_pages() {}
  Status install_fetched_pages() { return {}; }

  // A VFS callback failed: the first failure since the last take or clear is kept, and an open
  // bracket can no longer commit. `read`: a failed read or size query of a managed file.
  void callback_failed(QuillmereRuntimeError error, bool read);

  void set_prefetch(bool active) { prefetch_ = active; }
  void fail_next_prefetch_begin(QuillmereRuntimeError error) { prefetch_begin_failure_ = error; }
  const std::vector<StatementHint>& prefetch_hints() const { return hints_; }
  // The flag of every `end_prefetch_statement`, in order.
  const std::vector<bool>& prefetch_ends() const { return prefetch_ends_; }

 private:
  RecordingCapture capture_;
  std::optional<QuillmereRuntimeError> recorded_;
  bool non_read_failure_ = false;
  bool prefetch_ = false;
  std::optional<QuillmereRuntimeError> prefetch_begin_failure_;
  std::vector<StatementHint> hints_;
  std::vector<bool> prefetch_ends_;
};

// Adds two SQL functions to `handle` that stand for a failing VFS callback of `vfs` in the middle
// of a statement: capture_read_failure() records a failed page read and returns NULL, so SQLite
// itself reports success; capture_write_failure() records a failed write and fails the statement.
void install_capture_failure_functions(sqlite3* handle, TestCaptureVfs& vfs);

// The file change counter of a database file in the rollback-journal profile (0 while the file
// is empty), which SQLite advances with every transaction that writes it.
std::uint64_t database_change_counter(const std::string& path);

}  // namespace quillmere::testing
