// Sessions on a real branch, for the tests of the session runtime and its connection handles: a
// `QuillmereSessionRuntime` over the directory local storage in a temporary directory, reopened on
// the same directory as a new session would be, and the small readings those tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "branch_fixtures.hpp"  // expect_error
#include "error.hpp"
#include "owner_connection.hpp"
#include "owner_session.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::testing {

// One session's directory; `open` starts a session on it, as often as a test likes.
class SessionDirectory {
 public:
  explicit SessionDirectory(SqliteEngineProfile profile, std::string client = "session-test")
      : profile(profile), client(std::move(client)) {}

  // A new session on the directory's store; its failure as it came.
  Result<std::unique_ptr<QuillmereSessionRuntime>> open() const;
  // `open`, throwing when it fails: nothing of a test works without its session.
  std::unique_ptr<QuillmereSessionRuntime> must_open() const;

  SqliteEngineProfile profile;
  // The branch's client identifier.
  std::string client;
  TempDirectory directory;
};

// A plain connection of `session`, failing the test when the connect fails.
std::optional<SqliteSessionRuntime> must_connect(QuillmereSessionRuntime& session);
// A connection of `session` with checkpoint options.
std::optional<SqliteSessionRuntime> must_connect_checkpointing(QuillmereSessionRuntime& session,
                                                               std::uint64_t soft_limit,
                                                               std::uint64_t forced_threshold);

// The rows of `sql`, observed; fails the test (and answers an empty result) when it fails.
ObservedRows must_execute(const SqliteSessionRuntime& connection, const std::string& sql);

// The read-only flag `connection` would take for `sql` from what it remembers, without preparing
// the text; empty when it would inspect the text again.
std::optional<bool> remembered_readonly_flag(const SqliteSessionRuntime& connection,
                                             const std::string& sql);

// How many statements the SQLite connection `connection` attached last has asked SQLite to
// prepare; 0 while it is not attached.
std::uint64_t statements_prepared(const SqliteSessionRuntime& connection);

// Makes `connection` remember `plan` as the query plan of `sql` under the schema it holds now.
void remember_query_plan(const SqliteSessionRuntime& connection, const std::string& sql,
                         const std::vector<std::string>& plan);
// The query plan `connection` would hand on for `sql` without probing it; empty when it would
// probe the text again.
std::optional<std::vector<std::string>> remembered_query_plan(
    const SqliteSessionRuntime& connection, const std::string& sql);

// The threads of this process whose name is an owner thread's, as the system keeps it (its first
// 15 bytes: both kinds of owner read "quillmere_runti").
std::size_t owner_thread_count();

}  // namespace quillmere::testing
