/*
 * Answers a preparation from a map keyed by SQL text, or prepares afresh and keeps the result when
 * it qualifies. Both `prepare` overloads step round the map while the host judges, then meet in
 * `prepare_under`, differing just in how they obtain the schema stamp. From there an entry found
 * is checked for expiry and its record replayed, while a miss goes through `prepare_and_keep`. The
 * map, its stamp and the last entry found are emptied or moved together, so the stamp must be
 * settled before each lookup and each insertion.
 */
#include "prepared_statement_cache.hpp"

namespace quillmere {

namespace {

// `sqlite3_db_readonly` answers -1 for a name that is no database of the connection, and 0 or 1
// otherwise.
bool temp_open(const SqliteConnection& connection) {
  return sqlite3_db_readonly(connection.handle(), "temp") >= 0;
}

}  // namespace

Result<PreparedStatement> PreparedStatementCache::prepare(SqliteConnection& connection,
                                                          std::string_view sql) {
  if (connection.authorizer_state().host_judges()) return connection.prepare_one(sql);
  return prepare_under(connection, sql, connection.schema_stamp());
}

Result<PreparedStatement> PreparedStatementCache::prepare(SqliteConnection& connection,
                                                          std::string_view sql,
                                                          std::uint32_t data_version) {
  if (connection.authorizer_state().host_judges()) return connection.prepare_one(sql);
  return prepare_under(connection, sql, connection.schema_stamp_at(data_version));
}

Result<PreparedStatement> PreparedStatementCache::prepare_under(SqliteConnection& connection,
                                                                std::string_view sql,
                                                                SchemaStamp now) {
  // Must precede `find`: under a new stamp it empties the map, so the lookup cannot return a
  // statement of an older schema.
  restamp(now);
  if (auto* found = find(sql)) {
    if (sqlite3_expired(found->second.statement) == 0) {
      replay_preparation(connection, found->second);
      return PreparedStatement::borrowed(connection.handle(), found->second.statement);
    }
    // `found` dangles from here on; control falls through to a fresh preparation against an empty
    // map.
    forget_all();
  }
  if (kept_.size() >= kCapacity || !preparation_leaves_no_trace(sql)) {
    return connection.prepare_one(sql);
  }
  return prepare_and_keep(connection, sql);
}

void PreparedStatementCache::forget_all() {
  for (auto& [text, kept] : kept_) sqlite3_finalize(kept.statement);
  kept_.clear();
  last_found_ = nullptr;
}

PreparedStatementCache::KeptMap::value_type* PreparedStatementCache::find(std::string_view sql) {
  if (last_found_ != nullptr && last_found_->first == sql) return last_found_;
  const auto found = kept_.find(sql);
  if (found == kept_.end()) return nullptr;
  last_found_ = &*found;
  return last_found_;
}

Result<PreparedStatement> PreparedStatementCache::prepare_and_keep(SqliteConnection& connection,
                                                                   std::string_view sql) {
  const AuthorizerState& authorizer = connection.authorizer_state();
  // A copy, because `authorizer` refers to live state: preparing may raise the count, and the
  // comparison below needs the earlier value.
  const std::uint64_t schema_actions = authorizer.schema_actions;
  const bool temp_was_open = temp_open(connection);
  auto prepared = connection.prepare_one(sql);
  if (!prepared || authorizer.context_change_attempted ||
      authorizer.schema_actions != schema_actions || temp_open(connection) != temp_was_open) {
    return prepared;
  }
  // Preparing may have loaded the schema it compiled against.
  restamp(connection.schema_stamp());
  // The restamp comes before this insertion because a moved stamp finalizes everything in the map,
  // which would include the new statement. `release` passes ownership to the map, so what the
  // caller gets is borrowed.
  const auto [at, added] =
      kept_.emplace(std::string(sql), Kept{prepared->release(), authorizer.write_target});
  return PreparedStatement::borrowed(connection.handle(), at->second.statement);
}

void PreparedStatementCache::replay_preparation(SqliteConnection& connection, const Kept& kept) {
  AuthorizerState& authorizer = connection.authorizer_state();
  authorizer.denial.reset();
  connection.settle_context_effects(false);
  authorizer.write_target = kept.write_target;
  connection.observe(SQLITE_OK, ExecutionPhase::Prepare, false);
}

void PreparedStatementCache::restamp(SchemaStamp now) {
  if (now == stamp_) return;
  forget_all();
  stamp_ = now;
}

}  // namespace quillmere
