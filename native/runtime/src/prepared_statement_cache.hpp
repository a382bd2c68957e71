// Statements of one connection kept by their SQL text, so a text the connection runs again, in
// the same call or a later one, is prepared once and then reset, bound and stepped again. The
// `SqliteConnection` owns it: owner thread only, and the connection finalizes what is kept before
// its handle closes (before it finalizes any other statement), so nothing kept outlives the handle.
// A rebase, replay or reattachment gives the session a new connection, whose cache starts empty.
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
// lookup under another stamp finalizes them all: a schema change of this connection, temp
// included and committed or not, moves the count; another connection's commit moves the data
// version as soon as this connection reads it (a fresh preparation would not have seen it sooner
// either, and SQLite prepares the statement again at its step, as it would a fresh one). A commit
// of this connection's own moves the stamp only when it cannot be told apart from another change
// read in the same statement: its schema changes were counted when prepared. SQLite expires its
// statements when it drops the schema they were compiled against without the stamp moving (a
// schema change rolled back): a kept statement found expired finalizes them all too. While a
// host authorizer is installed nothing kept is used; what was kept before it was prepared as it
// would be once the authorizer is gone.
//
// The entry used last is remembered beside the map, so a text run over and over (a bulk
// transaction's one INSERT) is compared, not hashed and looked up, on each use. It is the map's own
// entry, judged under the same stamp and expiry check, and forgotten with the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "schema_stamped_cache.hpp"
#include "sqlite_connection.hpp"

namespace quillmere {

class PreparedStatementCache {
 public:
  // Distinct texts kept; further texts are prepared for each use until the stamp moves.
  static constexpr std::size_t kCapacity = 64;

  PreparedStatementCache() = default;
  PreparedStatementCache(const PreparedStatementCache&) = delete;
  PreparedStatementCache& operator=(const PreparedStatementCache&) = delete;
  // Finalizes what is still kept: run it on the owner thread, with the handle open.
  ~PreparedStatementCache() { forget_all(); }

  // `connection.prepare_one(sql)`, or the statement kept for `sql` with its preparation's record
  // replayed. A kept statement comes back borrowed: finishing it resets it for the next use. It
  // must be finished before the next call.
  Result<PreparedStatement> prepare(SqliteConnection& connection, std::string_view sql);
  // The same, with `data_version` the connection's data version read since its last statement
  // ended, nothing having run on it since: the version is not read again.
  Result<PreparedStatement> prepare(SqliteConnection& connection, std::string_view sql,
                                    std::uint32_t data_version);

  // Finalizes every kept statement.
  void forget_all();

 private:
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    std::optional<WriteTarget> write_target;
  };

  Result<PreparedStatement> prepare_and_keep(SqliteConnection& connection, std::string_view sql);
  // `prepare` once the connection's stamp is known.
  Result<PreparedStatement> prepare_under(SqliteConnection& connection, std::string_view sql,
                                          SchemaStamp now);
  using KeptMap = std::unordered_map<std::string, Kept, TextHash, std::equal_to<>>;

  // The kept entry for `sql`, or null.
  KeptMap::value_type* find(std::string_view sql);
  // What `SqliteConnection::prepare_one` leaves behind after preparing such a statement.
  static void replay_preparation(SqliteConnection& connection, const Kept& kept);
  void restamp(SchemaStamp now);

  SchemaStamp stamp_;
  KeptMap kept_;
  // The entry `find` answered last; map entries stay put until erased, and only `forget_all`
  // erases.
  KeptMap::value_type* last_found_ = nullptr;
};

}  // namespace quillmere
