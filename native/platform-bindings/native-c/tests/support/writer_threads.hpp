// Writer threads as an application runs them: each on its own connection, with a busy timeout far
// longer than any test, running immediate transactions (an UPDATE of one shared counter and an
// INSERT of its own row). A step that held one writer's call back while another writer's call
// waited for the first one's lock shows as a database_busy answer or a test that never ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "application_calls.hpp"

namespace quillmere::application_abi::test {

inline constexpr std::uint64_t kPatientBusyTimeoutMs = 60'000;

// The writers' tables: counters(id, n) with row 1 at 0, and items(writer, seq).
inline void create_writer_tables(std::uint64_t database) {
  for (const char* sql : {"CREATE TABLE counters(id INTEGER PRIMARY KEY, n INTEGER)",
                          "INSERT INTO counters(id, n) VALUES (1, 0)",
                          "CREATE TABLE items(writer INTEGER, seq INTEGER)"}) {
    const Failure failure = database_execute(database, sql);
    EXPECT_TRUE(ok(failure)) << sql << ": " << failure.message;
  }
}

// Leaves two empty databases over one bucket so that a's next sync answers conflict: both hold the
// writers' tables, b published a row of its own (writer -1) and a committed another (writer -2).
inline void make_conflict(std::uint64_t a, std::uint64_t b) {
  create_writer_tables(a);
  EXPECT_EQ(sync_kind(a), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(sync_kind(b), QUILLMERE_SYNC_RESULT_PULLED_V1);
  EXPECT_TRUE(ok(database_execute(b, "INSERT INTO items(writer, seq) VALUES (-1, 0)")));
  EXPECT_EQ(sync_kind(b), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_TRUE(ok(database_execute(a, "INSERT INTO items(writer, seq) VALUES (-2, 0)")));
  EXPECT_EQ(sync_kind(a), QUILLMERE_SYNC_RESULT_CONFLICT_V1);
}

inline std::uint64_t connect_patient(std::uint64_t database) {
  QuillmereConnectionOptionsV1 options;
  quillmere_connection_options_init_v1(&options);
  options.timeout_ms = kPatientBusyTimeoutMs;
  std::uint64_t connection = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(quillmere_database_connect_v1(database, &options, &connection, error.get()),
                        error));
  return connection;
}

// One patient connection for each of `writers` writers.
inline std::vector<std::uint64_t> connect_patient_writers(std::uint64_t database, int writers) {
  std::vector<std::uint64_t> connections;
  for (int writer = 0; writer < writers; ++writer) {
    connections.push_back(connect_patient(database));
  }
  return connections;
}

// One immediate transaction of writer `writer`, row `sequence`; every failure is unexpected.
// Whether it committed.
inline bool commit_one(std::uint64_t connection, int writer, std::int64_t sequence,
                       Recorder& recorder) {
  std::uint64_t tx = 0;
  ErrorRecord error;
  Failure failure = outcome(quillmere_connection_transaction_begin_v1(
                                connection, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &tx, error.get()),
                            error);
  if (!ok(failure)) {
    recorder.unexpected("begin", failure);
    return false;
  }
  bool committed = true;
  const std::string statements[] = {
      "UPDATE counters SET n = n + 1 WHERE id = 1",
      "INSERT INTO items(writer, seq) VALUES (" + std::to_string(writer) + ", " +
          std::to_string(sequence) + ")",
  };
  for (const std::string& sql : statements) {
    QuillmereExecuteResultV1 result;
    failure = outcome(quillmere_transaction_execute_v1(tx, bytes(sql), sql.size(), nullptr,
                                                       &result, sizeof result, error.get()),
                      error);
    if (!ok(failure)) {
      recorder.unexpected("execute", failure);
      committed = false;
    }
  }
  failure = outcome(quillmere_transaction_commit_v1(tx, error.get()), error);
  if (!ok(failure)) {
    recorder.unexpected("commit", failure);
    committed = false;
  }
  failure = outcome(quillmere_transaction_release_v1(tx, error.get()), error);
  if (!ok(failure)) recorder.unexpected("release", failure);
  return committed;
}

// `transactions` immediate transactions of writer `writer`; every failure is unexpected.
inline void run_writer(std::uint64_t connection, int writer, int transactions,
                       Recorder& recorder) {
  for (int sequence = 0; sequence < transactions; ++sequence) {
    (void)commit_one(connection, writer, sequence, recorder);
  }
}

// One writer thread per connection, each committing immediate transactions back to back, with no
// pause, until stopped; every failure is unexpected and ends its writer. Stopped and joined at the
// latest when it goes.
class BackToBackWriters {
 public:
  BackToBackWriters(const std::vector<std::uint64_t>& connections, Recorder& recorder)
      : commits_(connections.size()) {
    for (std::size_t writer = 0; writer < connections.size(); ++writer) {
      threads_.emplace_back([this, &recorder, connection = connections[writer], writer] {
        for (std::int64_t sequence = 0; !stop_.load(); ++sequence) {
          if (!commit_one(connection, static_cast<int>(writer), sequence, recorder)) return;
          ++commits_[writer];
        }
      });
    }
  }
  ~BackToBackWriters() { stop(); }
  BackToBackWriters(const BackToBackWriters&) = delete;
  BackToBackWriters& operator=(const BackToBackWriters&) = delete;

  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Each writer's commits so far.
  std::vector<std::int64_t> commits() const {
    std::vector<std::int64_t> counts;
    for (const std::atomic<std::int64_t>& count : commits_) counts.push_back(count.load());
    return counts;
  }
  // Whether every writer committed more than `marks` (an earlier `commits()`) says.
  bool each_committed_since(const std::vector<std::int64_t>& marks) const {
    const std::vector<std::int64_t> now = commits();
    for (std::size_t writer = 0; writer < now.size(); ++writer) {
      if (now[writer] <= marks[writer]) return false;
    }
    return true;
  }
  std::int64_t total() const {
    std::int64_t sum = 0;
    for (std::int64_t count : commits()) sum += count;
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::atomic<std::int64_t>> commits_;
  std::vector<std::thread> threads_;
};

// Closes and releases each connection.
inline void end_connections(const std::vector<std::uint64_t>& connections) {
  for (std::uint64_t connection : connections) {
    EXPECT_TRUE(ok(close_connection(connection)));
    EXPECT_TRUE(ok(release_connection(connection)));
  }
}

}  // namespace quillmere::application_abi::test
