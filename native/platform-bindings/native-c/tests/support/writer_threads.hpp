// Writer threads as an application runs them: each on its own connection, with a busy timeout far
// longer than any test, running immediate transactions (an UPDATE of one shared counter and an
// INSERT of its own row). A step that held one writer's call back while another writer's call
// waited for the first one's lock shows as a database_busy answer or a test that never ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// `transactions` immediate transactions of writer `writer`; every failure is unexpected.
inline void run_writer(std::uint64_t connection, int writer, int transactions,
                       Recorder& recorder) {
  for (int sequence = 0; sequence < transactions; ++sequence) {
    std::uint64_t tx = 0;
    ErrorRecord error;
    Failure failure = outcome(quillmere_connection_transaction_begin_v1(
                                  connection, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &tx, error.get()),
                              error);
    if (!ok(failure)) {
      recorder.unexpected("begin", failure);
      continue;
    }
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
      if (!ok(failure)) recorder.unexpected("execute", failure);
    }
    failure = outcome(quillmere_transaction_commit_v1(tx, error.get()), error);
    if (!ok(failure)) recorder.unexpected("commit", failure);
    failure = outcome(quillmere_transaction_release_v1(tx, error.get()), error);
    if (!ok(failure)) recorder.unexpected("release", failure);
  }
}

// Closes and releases each connection.
inline void end_connections(const std::vector<std::uint64_t>& connections) {
  for (std::uint64_t connection : connections) {
    EXPECT_TRUE(ok(close_connection(connection)));
    EXPECT_TRUE(ok(release_connection(connection)));
  }
}

}  // namespace quillmere::application_abi::test
