// Inserts through the runtime interface under a real crash: a child process opens a session over
// the directory store, inserts rows one statement at a time and reports the row ID of every
// acknowledged insert over a pipe, until it is killed with SIGKILL at a random moment. Reopened
// through the interface, the database must hold every acknowledged row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "export_calls.hpp"
#include "forked_child.hpp"
#include "quillmere_runtime.h"

namespace quillmere::sql_exports_crash_test {
namespace {

using testing::HostOpenOptions;
using testing::Via;

// The child: inserts rows numbered from `first` and writes each acknowledged row ID to `report`.
// Exit codes name the step that failed.
[[noreturn]] void insert_in_child(const OpenOptionsV1& options, std::int64_t first, int report) {
  std::uint64_t session = 0;
  if (quillmere_runtime_session_open_v1(&options, &session, nullptr) != 0) ::_exit(3);
  const char create[] = "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB)";
  QuillmereRuntimeBufferV1 rows;
  if (quillmere_runtime_session_execute_v1(session, reinterpret_cast<const std::uint8_t*>(create),
                                           sizeof create - 1, nullptr, 0, &rows, nullptr) != 0) {
    ::_exit(4);
  }
  (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
  const char insert[] = "INSERT INTO t(id, v) VALUES (?, zeroblob(3000))";
  for (std::int64_t id = first;; ++id) {
    const std::vector<std::uint8_t> bindings =
        encode_bindings(SqliteBindings::positional({SqliteValue::integer(id)})).value();
    std::uint64_t changes = 0;
    std::uint32_t present = 0;
    std::int64_t rowid = 0;
    if (quillmere_runtime_session_execute_mutation_v1(
            session, reinterpret_cast<const std::uint8_t*>(insert), sizeof insert - 1,
            bindings.data(), bindings.size(), &rows, &changes, &present, &rowid, nullptr) != 0) {
      ::_exit(5);
    }
    (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
    if (changes != 1 || present != 1 || rowid != id) ::_exit(6);
    if (::write(report, &rowid, sizeof rowid) != sizeof rowid) ::_exit(9);
  }
}

TEST(SqlExportsCrash, EveryAcknowledgedInsertSurvivesAKill) {
  HostOpenOptions options;
  std::mt19937 random(20261214);
  std::set<std::int64_t> acknowledged;
  for (int round = 0; round < 8; ++round) {
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const std::int64_t first = (round + 1) * 1'000'000;
    auto child = testing::ForkedChild::start([&](int) {
      ::close(ids[0]);
      insert_in_child(options.record, first, ids[1]);
    });
    ::close(ids[1]);
    // Killed a random while after its first acknowledged insert.
    std::int64_t id = 0;
    ASSERT_EQ(::read(ids[0], &id, sizeof id), static_cast<ssize_t>(sizeof id))
        << "the child acknowledged nothing";
    acknowledged.insert(id);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    EXPECT_TRUE(testing::killed_by_sigkill(child.kill_and_reap()));
    while (::read(ids[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id))
      acknowledged.insert(id);
    ::close(ids[0]);

    SCOPED_TRACE("after round " + std::to_string(round));
    const std::uint64_t session = testing::must_open(options);
    const SqliteRows rows = testing::must_execute(Via::Session, session, "SELECT id FROM t");
    const std::vector<std::int64_t> listed = testing::first_integers(rows);
    const std::set<std::int64_t> present(listed.begin(), listed.end());
    EXPECT_TRUE(std::ranges::includes(present, acknowledged))
        << acknowledged.size() << " acknowledged, " << present.size() << " present";
    const SqliteRows integrity =
        testing::must_execute(Via::Session, session, "PRAGMA integrity_check");
    ASSERT_EQ(integrity.rows.size(), 1u);
    EXPECT_EQ(integrity.rows[0][0], SqliteValue::text("ok"));
    testing::end_session(session);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quillmere::sql_exports_crash_test
