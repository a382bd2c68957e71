// The one interface through which the SDK runs application SQL, on a session's default connection
// or on a secondary runtime connection, without knowing which. Each operation of an implementation
// calls the client method of the same name (without `_raw`) on the same object and hands back its
// result unchanged. Callers hold their object's operation lock around every call; the interface
// adds no locking of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application_sdk/integrator/runtime_calls.hpp"
#include "application_sdk/integrator/sql_buffers.hpp"

namespace quillmere::application_sdk::integrator {

struct MutationOutcome {
  SqliteRows rows;
  std::uint64_t changes = 0;
  std::optional<std::int64_t> last_insert_rowid;

  bool operator==(const MutationOutcome&) const = default;
};

// A mutation inside an application transaction: whether SQLite was inside one before (nothing was
// classified or run when it was not), the mutation when its read-only flag was clear, and whether
// SQLite is still inside the transaction after it (true also when that could not be read).
struct TransactionMutation {
  bool inside_before = false;
  std::optional<MutationOutcome> ran;
  bool inside_after = false;

  bool operator==(const TransactionMutation&) const = default;
};

// What SQLite says of a prepared, unrun statement.
struct StatementInfo {
  std::uint32_t parameter_count = 0;
  bool readonly = false;

  bool operator==(const StatementInfo&) const = default;
};

// A PRAGMA as SQLite's authorizer reports it while the statement is prepared: its name (empty
// when none is reported) and whether a value or argument came with it.
struct PragmaProbe {
  std::string name;
  bool has_value = false;

  bool operator==(const PragmaProbe&) const = default;
};

// `info` with the result column names of the statement, and no rows.
struct StatementMetadata {
  StatementInfo info;
  SqliteRows rows;

  bool operator==(const StatementMetadata&) const = default;
};

// Rows that arrived decoded, in the form a query keeps.
inline Expected<EncodedRows> as_encoded(Expected<SqliteRows> rows) {
  if (!rows) return std::unexpected(std::move(rows).error());
  return EncodedRows::of(std::move(*rows));
}

class SqlOwner {
 public:
  virtual ~SqlOwner() = default;

  virtual Checked initialize_busy_timeout_raw(std::uint64_t milliseconds) = 0;
  // Whether SQLite is inside a transaction on this owner's connection.
  virtual Expected<bool> in_transaction_raw() = 0;
  virtual Expected<SqliteRows> execute_raw(std::string_view sql, const Bindings& bindings) = 0;
  virtual Expected<MutationOutcome> execute_mutation_raw(std::string_view sql,
                                                         const Bindings& bindings) = 0;
  // The next four prepare exactly one statement and never step it.
  virtual Expected<bool> statement_readonly_raw(std::string_view sql) = 0;
  virtual Expected<StatementInfo> statement_info_raw(std::string_view sql) = 0;
  // Nothing when SQLite sees no PRAGMA.
  virtual Expected<std::optional<PragmaProbe>> statement_pragma_raw(std::string_view sql) = 0;
  virtual Expected<StatementMetadata> statement_metadata_raw(std::string_view sql) = 0;

  // `execute_raw` when SQLite's read-only flag is set, `execute_mutation_raw` when it is clear;
  // nothing runs otherwise and the answer is empty. A flag that cannot be read fails as
  // `statement_readonly_raw` does, before anything runs. The owners answer in one runtime call,
  // and hand the query's rows over as the runtime encoded them; this form asks, then runs.
  virtual Expected<std::optional<EncodedRows>> execute_if_readonly_raw(std::string_view sql,
                                                                       const Bindings& bindings) {
    return ask_then_run(sql, true, [&] { return as_encoded(execute_raw(sql, bindings)); });
  }
  virtual Expected<std::optional<MutationOutcome>> execute_mutation_unless_readonly_raw(
      std::string_view sql, const Bindings& bindings) {
    return ask_then_run(sql, false, [&] { return execute_mutation_raw(sql, bindings); });
  }

  // `execute_mutation_unless_readonly_raw` between two `in_transaction_raw` questions, and only
  // while the first answers true. A failed question before fails the call; a failed question
  // after reads as still inside. The owners answer in one runtime call; this form asks, runs and
  // asks again.
  virtual Expected<TransactionMutation> execute_mutation_in_transaction_raw(
      std::string_view sql, const Bindings& bindings) {
    auto before = in_transaction_raw();
    if (!before) return std::unexpected(before.error());
    if (!*before) return TransactionMutation{};
    auto ran = execute_mutation_unless_readonly_raw(sql, bindings);
    if (!ran) return std::unexpected(ran.error());
    return TransactionMutation{true, std::move(*ran), in_transaction_raw().value_or(true)};
  }

 protected:
  // `run()` after `statement_readonly_raw` answered `readonly`; nothing after another answer.
  template <typename Run>
  auto ask_then_run(std::string_view sql, bool readonly, Run run)
      -> Expected<std::optional<typename decltype(run())::value_type>> {
    auto flag = statement_readonly_raw(sql);
    if (!flag) return std::unexpected(flag.error());
    if (*flag != readonly) return std::nullopt;
    auto ran = run();
    if (!ran) return std::unexpected(ran.error());
    return std::move(*ran);
  }
};

// An owner whose raw operations are its own public methods of the same names: a session's and a
// connection's, which also wake the automatic-sync driver.
template <typename Self>
class SqlOwnerMethods : public SqlOwner {
 public:
  Checked initialize_busy_timeout_raw(std::uint64_t milliseconds) override {
    return self().initialize_busy_timeout(milliseconds);
  }
  Expected<bool> in_transaction_raw() override { return self().in_transaction(); }
  Expected<SqliteRows> execute_raw(std::string_view sql, const Bindings& bindings) override {
    return self().execute(sql, bindings);
  }
  Expected<MutationOutcome> execute_mutation_raw(std::string_view sql,
                                                 const Bindings& bindings) override {
    return self().execute_mutation(sql, bindings);
  }
  Expected<bool> statement_readonly_raw(std::string_view sql) override {
    return self().statement_readonly(sql);
  }
  Expected<StatementInfo> statement_info_raw(std::string_view sql) override {
    return self().statement_info(sql);
  }
  Expected<std::optional<PragmaProbe>> statement_pragma_raw(std::string_view sql) override {
    return self().statement_pragma(sql);
  }
  Expected<StatementMetadata> statement_metadata_raw(std::string_view sql) override {
    return self().statement_metadata(sql);
  }
  Expected<std::optional<EncodedRows>> execute_if_readonly_raw(std::string_view sql,
                                                               const Bindings& bindings) override {
    return self().execute_if_readonly(sql, bindings);
  }
  Expected<std::optional<MutationOutcome>> execute_mutation_unless_readonly_raw(
      std::string_view sql, const Bindings& bindings) override {
    return self().execute_mutation_unless_readonly(sql, bindings);
  }
  Expected<TransactionMutation> execute_mutation_in_transaction_raw(
      std::string_view sql, const Bindings& bindings) override {
    return self().execute_mutation_in_transaction(sql, bindings);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace quillmere::application_sdk::integrator
