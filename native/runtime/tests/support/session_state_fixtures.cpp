/*
 * Builds connection states over one database owner and a directory store, and runs each state on
 * an owner thread. `StateSession` starts the database owner and puts a client of it, together with
 * the WAL state, lock and observation flag it shares, into the options of a new connection.
 * `StateOwner` moves such options onto a new thread, builds the state there and from then on
 * reaches it through queued jobs. The order is database owner, options, connection states, and the
 * reverse at the end.
 */
#include "session_state_fixtures.hpp"

#include <stdexcept>

#include "database_owner_jobs.hpp"
#include "sqlite3.h"

namespace quillmere::testing {

Result<StartedDatabaseOwner> start_state_test_owner(SqliteEngineProfile profile,
                                                    const std::filesystem::path& store,
                                                    const std::string& database) {
  LocalBranchOptions options{.client_id = ClientId::parse("state-test").value()};
  options.engine_profile = profile;
  return start_database_owner(
      DatabaseOwnerOpener{DirectoryStorageOpener{store, 1u << 26}, std::move(options)},
      SqliteConfig{database, std::nullopt}, profile);
}

ChildWalSession start_child_wal_session(const std::filesystem::path& store,
                                        const std::string& database, bool lazy_attach) {
  constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
  auto started = start_state_test_owner(kWal, store, database);
  if (!started) throw std::runtime_error(started.error().debug_string());
  SharedConnectionOptions options{
      .branch_owner = started->owner.client.owner_client(),
      .admission = SessionAdmission::create(),
      .config = SqliteConfig{database, std::nullopt},
  };
  options.wal_database = std::make_shared<WalDatabase>();
  options.wal_index = std::make_shared<WalIndexCoordinator>();
  options.wal_profile = true;
  options.lazy_attach = lazy_attach;
  // The options took their client from `started` above, so it can be moved out only now.
  return ChildWalSession{std::move(*started), std::move(options)};
}

// `directory` is declared before `store` and `path`, so it exists when both are derived from it.
// The database path comes from the temporary directory even when the store is given from outside.
StateSession::StateSession(SqliteEngineProfile profile, std::optional<std::filesystem::path> store)
    : profile(profile),
      store(store.value_or(directory.path() / "store")),
      path(directory.file("session.db")) {
  start();
}

StateSession::~StateSession() {
  // Empty when `reopen` dropped the old owner and `start` then threw.
  if (owner_) {
    const Status closed = owner_->inner->close();
    EXPECT_TRUE(closed.has_value()) << closed.error().debug_string();
  }
}

void StateSession::start() {
  // Other profiles leave both pointers null, and `options` hands the nulls on. Options taken
  // before a `reopen` keep the WAL state and index of the earlier start.
  if (profile == SqliteEngineProfile::WalExclusiveV1) {
    wal_database = std::make_shared<WalDatabase>();
    wal_index = std::make_shared<WalIndexCoordinator>();
  }
  auto started = start_state_test_owner(profile, store, path);
  // Thrown, so that the test stops there: nothing of the session works without its owner.
  if (!started) throw std::runtime_error(started.error().debug_string());
  owner_.emplace(std::move(started->owner));
}

void StateSession::reopen() {
  // A failed close returns here with the old owner still in place. The materialization lock and
  // the observation flag are not replaced by a reopen.
  ASSERT_TRUE(owner_->inner->close());
  owner_.reset();
  start();
}

SharedConnectionOptions StateSession::options() const {
  SharedConnectionOptions options{
      .branch_owner = owner_->client.owner_client(),
      .admission = SessionAdmission::create(),
      .config = SqliteConfig{path, std::nullopt},
  };
  options.wal_database = wal_database;
  options.wal_index = wal_index;
  options.materialization_lock = materialization_lock;
  options.initialization_observation = initialization_observation;
  options.wal_profile = profile == SqliteEngineProfile::WalExclusiveV1;
  return options;
}

std::uint64_t StateSession::pending_commits() const {
  return on_branch(database_owner_jobs::outbox_length());
}

std::uint64_t StateSession::page_count() const {
  return on_branch(database_owner_jobs::page_count());
}

std::vector<std::uint8_t> StateSession::image() const {
  // All pages are read within one job, so no other job of the owner comes between two reads. A
  // failed read discards what was gathered: `on_branch` fails the test and the image is empty.
  return on_branch([](LocalBranch& branch) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> file;
        auto pages = branch.page_count();
        if (!pages) return std::unexpected(std::move(pages).error());
        for (std::uint64_t index = 0; index < *pages; ++index) {
          auto bytes = branch.read_piece(index);
          if (!bytes) return std::unexpected(std::move(bytes).error());
          file.insert(file.end(), bytes->begin(), bytes->end());
        }
        return file;
      });
}

std::vector<std::string> StateSession::query_image(const std::string& sql) const {
  return query_database_image(directory, image(), sql);
}

bool StateSession::initialization_pending() const {
  PoisonableMutex::Guard guard = initialization_observation->mutex.lock_even_if_poisoned();
  return initialization_observation->pending;
}

Result<StateOwner> StateOwner::start(SharedConnectionOptions options) {
  // Read before `options` is moved into the builder below.
  const bool attach = !options.lazy_attach;
  auto spawned = OwnerLoop<SqliteSessionState>::spawn_with_client(
      std::string(kConnectionOwnerThreadName),
      [options = std::move(options),
       attach](OwnerClient<SqliteSessionState> queue) mutable -> Result<SqliteSessionState> {
        SqliteSessionState state(std::move(options), std::move(queue));
        if (attach) QM_TRY_STATUS(state.ensure_attached());
        return state;
      });
  if (!spawned) return std::unexpected(std::move(spawned).error());
  return StateOwner(std::move(*spawned));
}

std::optional<StateOwner> StateOwner::must_start(SharedConnectionOptions options) {
  auto started = start(std::move(options));
  EXPECT_TRUE(started.has_value()) << started.error().debug_string();
  if (!started) return std::nullopt;
  return std::move(*started);
}

StateOwner::~StateOwner() {
  if (!loop_ || closed_) return;
  const Status closed = close();
  EXPECT_TRUE(closed.has_value()) << closed.error().debug_string();
}

Status StateOwner::close() {
  // Set before the shutdown, so that a failing close is reported once, to the caller, and the
  // destructor does not shut the owner down again.
  closed_ = true;
  return loop_->shutdown([](SqliteSessionState& state) { return state.close(); });
}

Status StateOwner::abandon() {
  closed_ = true;
  return loop_->shutdown();
}

void StateOwner::drain() {
  // The maintenance lane runs in order, so this no-op runs after everything queued before it.
  const Status drained =
      client_.call(OwnerLane::Maintenance, [](SqliteSessionState&) -> Status { return {}; });
  EXPECT_TRUE(drained.has_value()) << drained.error().debug_string();
}

Result<SqliteRows> StateOwner::execute(std::string sql, SqliteBindings bindings) {
  return run([sql = std::move(sql), bindings = std::move(bindings)](SqliteSessionState& state) {
    return state.execute(sql, bindings);
  });
}

SqliteRows StateOwner::must(std::string sql, SqliteBindings bindings) {
  // `sql` is copied here because the failure message still needs it.
  auto rows = execute(sql, std::move(bindings));
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug_string();
  return rows ? std::move(*rows) : SqliteRows{};
}

std::vector<std::string> registered_capture_vfs_names() {
  std::vector<std::string> names;
  // A null name asks SQLite for its default VFS, which heads the list, so following `pNext`
  // reaches the others. A name such as "unix" lacks the prefix and is passed over.
  for (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs != nullptr; vfs = vfs->pNext) {
    const std::string name = vfs->zName == nullptr ? "" : vfs->zName;
    if (name.starts_with("quillmere_runtime-")) names.push_back(name);
  }
  return names;
}

}  // namespace quillmere::testing
