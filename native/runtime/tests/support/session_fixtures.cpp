/*
 * Opens sessions on a test directory, connects to them and looks into the connection's state. The
 * must_ helpers turn a failure into a test failure: opening throws, while the others record it
 * through EXPECT_TRUE and return an empty value, so the test carries on and its caller has to
 * check. The inspection helpers reach the SQLite connection through call_unchecked and copy out
 * what they find.
 */
#include "session_fixtures.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "database_owner.hpp"
#include "owner.hpp"
#include "owner_session_state.hpp"
#include "platform_thread.hpp"

namespace quillmere::testing {

// The store and session.db both lie under the one directory, so opening again after a close finds
// the same files. The same profile goes to the branch options and to the session.
Result<std::unique_ptr<QuillmereSessionRuntime>> SessionDirectory::open() const {
  LocalBranchOptions options{.client_id = ClientId::parse(client).value()};
  options.engine_profile = profile;
  return QuillmereSessionRuntime::spawn_captured(
      DatabaseOwnerOpener{DirectoryStorageOpener{directory.path() / "store", 1u << 26},
                          std::move(options)},
      SqliteConfig{directory.file("session.db"), std::nullopt}, profile);
}

std::unique_ptr<QuillmereSessionRuntime> SessionDirectory::must_open() const {
  auto session = open();
  if (!session) throw std::runtime_error(session.error().debug_string());
  return std::move(*session);
}

std::optional<SqliteSessionRuntime> must_connect(QuillmereSessionRuntime& session) {
  auto connection =
      session.connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
  // The streamed message is evaluated only when the expectation fails, so error() is not read on a
  // good connection.
  EXPECT_TRUE(connection.has_value()) << connection.error().debug_string();
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

std::optional<SqliteSessionRuntime> must_connect_checkpointing(QuillmereSessionRuntime& session,
                                                               std::uint64_t soft_limit,
                                                               std::uint64_t forced_threshold) {
  // Limits that CheckpointOptions refuses end here, before any connection is tried.
  auto options = CheckpointOptions::create(soft_limit, forced_threshold);
  EXPECT_TRUE(options.has_value());
  if (!options) return std::nullopt;
  auto connection = session.connect_with_prefetch_options(true, *options, nullptr, std::nullopt);
  EXPECT_TRUE(connection.has_value()) << connection.error().debug_string();
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

// A failed statement gives empty rows, just as one without rows may; the recorded test failure
// tells them apart.
ObservedRows must_execute(const SqliteSessionRuntime& connection, const std::string& sql) {
  auto rows = connection.execute_observed(sql, SqliteBindings::positional());
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug_string();
  return rows ? std::move(*rows) : ObservedRows{};
}

// The lookup uses the current schema stamp along with the SQL text. An empty answer means no
// connection, no matching entry or a failed call, and only the last fails the test. The flag is
// copied because the pointer leads into the connection's own cache.
std::optional<bool> remembered_readonly_flag(const SqliteSessionRuntime& connection,
                                             const std::string& sql) {
  auto remembered = connection.inner()->call_unchecked(
      [&](SqliteSessionState& state) -> Result<std::optional<bool>> {
        SqliteConnection* sqlite = state.connection();
        if (sqlite == nullptr) return std::nullopt;
        const bool* known = sqlite->readonly_flags().find(sql, sqlite->schema_stamp());
        return known != nullptr ? std::optional<bool>(*known) : std::nullopt;
      });
  EXPECT_TRUE(remembered.has_value()) << remembered.error().debug_string();
  return remembered.value_or(std::nullopt);
}

// Zero also stands for a session without a connection, which does not fail the test.
std::uint64_t statements_prepared(const SqliteSessionRuntime& connection) {
  auto prepared = connection.inner()->call_unchecked(
      [](SqliteSessionState& state) -> Result<std::uint64_t> {
        SqliteConnection* sqlite = state.connection();
        return sqlite != nullptr ? sqlite->statements_prepared() : 0;
      });
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return prepared.value_or(0);
}

void remember_query_plan(const SqliteSessionRuntime& connection, const std::string& sql,
                         const std::vector<std::string>& plan) {
  auto remembered = connection.inner()->call_unchecked([&](SqliteSessionState& state) -> Status {
    SqliteConnection* sqlite = state.connection();
    // An error here, unlike in the lookups, because a plan that could not be stored must fail the
    // test.
    if (sqlite == nullptr) return fail(ErrorKind::ContractViolation, "no SQLite connection");
    sqlite->query_plans().remember(sql, plan, sqlite->schema_stamp());
    return {};
  });
  EXPECT_TRUE(remembered.has_value()) << remembered.error().debug_string();
}

std::optional<std::vector<std::string>> remembered_query_plan(
    const SqliteSessionRuntime& connection, const std::string& sql) {
  auto remembered = connection.inner()->call_unchecked(
      [&](SqliteSessionState& state) -> Result<std::optional<std::vector<std::string>>> {
        SqliteConnection* sqlite = state.connection();
        if (sqlite == nullptr) return std::nullopt;
        const auto* known = sqlite->query_plans().find(sql, sqlite->schema_stamp());
        return known != nullptr ? std::optional(*known) : std::nullopt;
      });
  EXPECT_TRUE(remembered.has_value()) << remembered.error().debug_string();
  return remembered.value_or(std::nullopt);
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm. The kernel
// keeps at most 15 characters of it, so the comparison uses the form os_thread_name gives, not the
// constant itself. The count covers the whole process, so owners of other open sessions are
// included.
std::size_t owner_thread_count() {
  const std::string owner_name(os_thread_name(kConnectionOwnerThreadName));
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended since the listing has no comm left to read.
    if (std::getline(comm, name) && name == owner_name) ++count;
  }
  return count;
}

}  // namespace quillmere::testing
