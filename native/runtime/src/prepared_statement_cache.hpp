// Statements of one transact call kept by their SQL text, so a text the batch repeats is prepared
// once and then reset, bound and stepped again. Owner thread only. It lives for one call and
// finalizes what it keeps when it ends, so nothing kept outlives the call: a rebase, replay,
// reattachment, host authorizer or connection initializer between calls never meets an entry.
//
// What preparing records for captured execution must not change when a kept statement is used:
// only a statement whose preparation recorded nothing but its write target is kept (its text
// begins with SELECT, WITH, VALUES, INSERT, UPDATE, DELETE or REPLACE, and preparing it refused
// nothing, attempted no change of connection context or settings, prepared no schema action and
// opened no temp database), never while a host authorizer or an initializer would judge it, and
// using it again replays that record: no refusal, no pending setting or note, its write target,
// the preparation observed as a success.
//
// What invalidates it: that record and the compiled statement depend only on the text and on the
// schema the connection holds. Entries are kept under the connection's schema stamp (the main
// file's data version and the count of schema actions it prepared, taken after preparing), and a
// lookup under another stamp finalizes them all: a schema change of this connection within the
// batch, temp included, moves the count; one by another connection moves the data version as soon
// as this connection reads it (a fresh preparation would not have seen it sooner either, and
// SQLite prepares the statement again at its step, as it would a fresh one).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sqlite_connection.hpp"

namespace quillmere {

class PreparedStatementCache {
 public:
  // Distinct texts kept per call; further texts are prepared for each use.
  static constexpr std::size_t kCapacity = 64;

  PreparedStatementCache() = default;
  PreparedStatementCache(const PreparedStatementCache&) = delete;
  PreparedStatementCache& operator=(const PreparedStatementCache&) = delete;
  ~PreparedStatementCache() { forget_all(); }

  // `connection.prepare_one(sql)`, or the statement kept for `sql` with its preparation's record
  // replayed. A kept statement comes back borrowed: finishing it resets it for the next use. It
  // must be finished before the next call.
  Result<PreparedStatement> prepare(SqliteConnection& connection, std::string_view sql) {
    if (connection.authorizer_state().host_judges()) return connection.prepare_one(sql);
    restamp(connection.schema_stamp());
    if (const auto found = kept_.find(sql); found != kept_.end()) {
      replay_preparation(connection, found->second);
      return PreparedStatement::borrowed(connection.handle(), found->second.statement);
    }
    if (kept_.size() >= kCapacity || !preparation_leaves_no_trace(sql)) {
      return connection.prepare_one(sql);
    }
    return prepare_and_keep(connection, sql);
  }

 private:
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    std::optional<WriteTarget> write_target;
  };

  static bool temp_open(const SqliteConnection& connection) {
    return sqlite3_db_readonly(connection.handle(), "temp") >= 0;
  }

  Result<PreparedStatement> prepare_and_keep(SqliteConnection& connection, std::string_view sql) {
    const AuthorizerState& authorizer = connection.authorizer_state();
    const std::uint64_t schema_actions = authorizer.schema_actions;
    const bool temp_was_open = temp_open(connection);
    auto prepared = connection.prepare_one(sql);
    if (!prepared || authorizer.context_change_attempted ||
        authorizer.schema_actions != schema_actions || temp_open(connection) != temp_was_open) {
      return prepared;
    }
    // Preparing may have loaded the schema it compiled against.
    restamp(connection.schema_stamp());
    const auto [at, added] =
        kept_.emplace(std::string(sql), Kept{prepared->release(), authorizer.write_target});
    return PreparedStatement::borrowed(connection.handle(), at->second.statement);
  }

  // What `SqliteConnection::prepare_one` leaves behind after preparing such a statement.
  static void replay_preparation(SqliteConnection& connection, const Kept& kept) {
    AuthorizerState& authorizer = connection.authorizer_state();
    authorizer.denial.reset();
    connection.settle_context_effects(false);
    authorizer.write_target = kept.write_target;
    connection.observe(SQLITE_OK, ExecutionPhase::Prepare, false);
  }

  void restamp(SchemaStamp now) {
    if (now == stamp_) return;
    forget_all();
    stamp_ = now;
  }

  void forget_all() {
    for (auto& [text, kept] : kept_) sqlite3_finalize(kept.statement);
    kept_.clear();
  }

  SchemaStamp stamp_;
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_;
};

}  // namespace quillmere
