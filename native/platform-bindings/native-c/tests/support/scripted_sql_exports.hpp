// Runtime SQL exports of the default and the explicit connections, observed and scripted: every
// execute's SQL text is recorded, and a test may make the next execute of one exact text fail
// (without running it, or after rolling SQLite's transaction back as a failed end can leave it),
// or make the next transaction-state questions fail, whether asked on their own or in the trip of
// a transaction's statement. Everything else runs on the real library.
// Put `scripted_sql_exports()` in force with `ScopedRuntimeExports`; `ScriptedSql::reset` at the
// start of each test. Process-wide state behind one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application_sdk/integrator/runtime_exports.hpp"

namespace quillmere::testing {

inline constexpr char kScriptedFailure[] = "scripted runtime failure";

enum class ScriptedFailure {
  // The statement does not run; SQLite stays where it was.
  Refuse,
  // SQLite's transaction is rolled back in its place, then the call fails.
  RollBackThenFail,
  // `ScriptedSql::replacement` runs in its place and its result is the call's: a COMMIT that
  // "succeeds" without ending the transaction.
  RunReplacement,
};

struct ScriptedSql {
  static inline std::mutex mutex;
  static inline std::vector<std::string> executed;  // every execute's text, in call order
  static inline std::string fail_text;               // empty: nothing scripted
  static inline ScriptedFailure failure = ScriptedFailure::Refuse;
  static inline std::string replacement;
  static inline int passing_state_questions = 0;  // answered before the failing ones
  static inline int failing_state_questions = 0;

  static void reset() {
    std::lock_guard lock(mutex);
    executed.clear();
    fail_text.clear();
    replacement.clear();
    passing_state_questions = 0;
    failing_state_questions = 0;
  }
  // The next execute of exactly `text` fails as `how` says.
  static void fail_next(std::string text, ScriptedFailure how) {
    std::lock_guard lock(mutex);
    fail_text = std::move(text);
    failure = how;
  }
  // The next execute of exactly `text` runs `instead`.
  static void replace_next(std::string text, std::string instead) {
    std::lock_guard lock(mutex);
    fail_text = std::move(text);
    failure = ScriptedFailure::RunReplacement;
    replacement = std::move(instead);
  }
  // After `after` more transaction-state questions are answered, the next `count` fail.
  static void fail_state_questions(int count, int after = 0) {
    std::lock_guard lock(mutex);
    passing_state_questions = after;
    failing_state_questions = count;
  }
  // Takes the next transaction-state question: false when it is scripted to fail.
  static bool answer_state_question() {
    std::lock_guard lock(mutex);
    if (passing_state_questions > 0) {
      --passing_state_questions;
    } else if (failing_state_questions > 0) {
      --failing_state_questions;
      return false;
    }
    return true;
  }
  static std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    return executed;
  }
};

inline std::uint32_t scripted_failure(QuillmereRuntimeErrorV1* error) {
  error->status = 4;
  error->message_data = reinterpret_cast<const std::uint8_t*>(kScriptedFailure);
  error->message_len = sizeof(kScriptedFailure) - 1;
  return 4;
}

template <auto Member>
std::uint32_t scripted_execute(std::uint64_t owner, const std::uint8_t* sql, std::uint64_t sql_len,
                               const std::uint8_t* bindings, std::uint64_t bindings_len,
                               QuillmereRuntimeBufferV1* rows, QuillmereRuntimeErrorV1* error) {
  const auto real = application_sdk::integrator::library_exports().*Member;
  std::string text(reinterpret_cast<const char*>(sql), sql_len);
  bool fail = false;
  ScriptedFailure how = ScriptedFailure::Refuse;
  std::string instead;
  {
    std::lock_guard lock(ScriptedSql::mutex);
    ScriptedSql::executed.push_back(text);
    if (!ScriptedSql::fail_text.empty() && ScriptedSql::fail_text == text) {
      fail = true;
      how = ScriptedSql::failure;
      instead = ScriptedSql::replacement;
      ScriptedSql::fail_text.clear();
    }
  }
  if (!fail) return real(owner, sql, sql_len, bindings, bindings_len, rows, error);
  if (how == ScriptedFailure::RunReplacement) {
    return real(owner, reinterpret_cast<const std::uint8_t*>(instead.data()), instead.size(),
                bindings, bindings_len, rows, error);
  }
  if (how == ScriptedFailure::RollBackThenFail) {
    constexpr std::string_view kRollback = "ROLLBACK";
    QuillmereRuntimeBufferV1 dropped{};
    QuillmereRuntimeErrorV1 inner = *error;
    if (real(owner, reinterpret_cast<const std::uint8_t*>(kRollback.data()), kRollback.size(),
             bindings, bindings_len, &dropped, &inner) == 0 &&
        dropped.token != 0) {
      QuillmereRuntimeErrorV1 released = *error;
      (void)application_sdk::integrator::library_exports().buffer_release(dropped.token,
                                                                          &released);
    }
  }
  return scripted_failure(error);
}

template <auto Member>
std::uint32_t scripted_state(std::uint64_t owner, std::uint32_t* state,
                             QuillmereRuntimeErrorV1* error) {
  if (!ScriptedSql::answer_state_question()) return scripted_failure(error);
  return (application_sdk::integrator::library_exports().*Member)(owner, state, error);
}

// A transaction's statement asks the state before it, in its own trip: a failing question there
// fails the call unrun; a failing question after it reads as still inside, as the library reads
// an answer it cannot get.
template <auto Member>
std::uint32_t scripted_transaction_mutation(
    std::uint64_t owner, const std::uint8_t* sql, std::uint64_t sql_len,
    const SqliteBindings& bindings, classified_sql::TransactionStates* states, std::uint32_t* ran, QuillmereRuntimeBufferV1* rows,
    std::uint64_t* changes, std::uint32_t* last_insert_present, std::int64_t* last_insert_rowid,
    QuillmereRuntimeErrorV1* error) {
  if (!ScriptedSql::answer_state_question()) return scripted_failure(error);
  const std::uint32_t status = (application_sdk::integrator::library_exports().*Member)(
      owner, sql, sql_len, bindings, states, ran, rows, changes, last_insert_present,
      last_insert_rowid, error);
  if (status == 0 && states->inside_before == 1 && !ScriptedSql::answer_state_question()) {
    states->inside_after = 1;
  }
  return status;
}

inline application_sdk::integrator::RuntimeExports scripted_sql_exports() {
  using application_sdk::integrator::RuntimeExports;
  RuntimeExports table = application_sdk::integrator::library_exports();
  table.session_execute = &scripted_execute<&RuntimeExports::session_execute>;
  table.connection_execute = &scripted_execute<&RuntimeExports::connection_execute>;
  table.session_transaction_state = &scripted_state<&RuntimeExports::session_transaction_state>;
  table.connection_transaction_state =
      &scripted_state<&RuntimeExports::connection_transaction_state>;
  table.session_transaction_mutation =
      &scripted_transaction_mutation<&RuntimeExports::session_transaction_mutation>;
  table.connection_transaction_mutation =
      &scripted_transaction_mutation<&RuntimeExports::connection_transaction_mutation>;
  return table;
}

}  // namespace quillmere::testing
