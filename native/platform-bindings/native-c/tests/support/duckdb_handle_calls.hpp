// The analytical handles of the runtime interface as a host calls them, over sessions opened
// through the interface with a table t of ten rows: open, query, close and release, and a hold on
// the first scan call, for the tests of those calls on the real DuckDB library and on its stand-in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dqr1_reader.hpp"
#include "duckdb_analytics.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "scan_function.hpp"
#include "session_handles.hpp"
#include "sql.hpp"
#include "temp_directory.hpp"

namespace quillmere::testing::duckdb_handles {

// A session on a fresh root, opened through the interface, with a table to read.
struct Session {
  explicit Session(LocalAdapterV1* local = nullptr) {
    OpenOptionsV1 options;
    quillmere_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(root.data());
    options.root_len = root.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    options.engine_profile = 2;
    const HostReport opened = call([&](ErrorV1* e) {
      return local == nullptr
                 ? quillmere_runtime_session_open_v1(&options, &token, e)
                 : quillmere_runtime_session_open_with_local_v1(&options, local, &token, e);
    });
    EXPECT_EQ(opened, kOk);
    write("CREATE TABLE t(id INTEGER PRIMARY KEY, amount INTEGER, label TEXT)");
    write("INSERT INTO t SELECT value, value * 10, 'n' || value FROM "
          "json_each('[1,2,3,4,5,6,7,8,9,10]')");
  }
  ~Session() {
    (void)call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(token, e); });
    (void)call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(token, e); });
  }

  // Runs `sql` on a connection of its own, closed again.
  void write(const std::string& sql) const {
    Status written = with_idle_session(token, [&](QuillmereSessionRuntime& runtime) -> Status {
      auto connection =
          runtime.connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
      if (!connection) return std::unexpected(std::move(connection).error());
      auto ran = connection->execute_observed(sql, SqliteBindings::positional());
      Status closed = connection->close();
      if (!ran) return std::unexpected(std::move(ran).error());
      return closed;
    });
    ASSERT_TRUE(written) << written.error().debug_string();
  }

  HostReport close() {
    return call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(token, e); });
  }

  TempDirectory directory;
  std::string root = directory.path().string();
  std::string client = "client-1";
  std::uint64_t token = 0;
};

// The open call's options for the library at `path`, the rest as the init call leaves them.
struct Options {
  explicit Options(std::string library) : path(std::move(library)) {
    quillmere_runtime_duckdb_options_init_v1(&record);
    record.library_source = reinterpret_cast<const std::uint8_t*>(path.data());
    record.library_source_len = path.size();
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  const std::string path;
  DuckDbOptionsV1 record{};
};

inline HostReport open(std::uint64_t session, const DuckDbOptionsV1* options,
                       std::uint64_t* handle) {
  return call([&](ErrorV1* e) {
    return quillmere_runtime_session_open_duckdb_v1(session, options, handle, e);
  });
}

inline std::uint64_t must_open(std::uint64_t session, const std::string& library,
                               std::uint32_t readers, std::uint32_t flags) {
  Options options(library);
  options.record.reader_count = readers;
  options.record.flags = flags;
  std::uint64_t handle = 0;
  EXPECT_EQ(open(session, &options.record, &handle), kOk);
  return handle;
}

inline HostReport close(std::uint64_t handle) {
  return call([&](ErrorV1* e) { return quillmere_runtime_duckdb_close_v1(handle, e); });
}
inline HostReport release(std::uint64_t handle) {
  return call([&](ErrorV1* e) { return quillmere_runtime_duckdb_release_v1(handle, e); });
}
inline void end(std::uint64_t handle) {
  EXPECT_EQ(close(handle), kOk);
  EXPECT_EQ(release(handle), kOk);
}

inline HostReport reader_count(std::uint64_t handle, std::uint32_t* count) {
  return call(
      [&](ErrorV1* e) { return quillmere_runtime_duckdb_reader_count_v1(handle, count, e); });
}

// One query call as the host makes it; the result's bytes are copied and the buffer released.
struct Answer {
  HostReport report;
  std::vector<std::uint8_t> bytes;
  BufferV1 descriptor{};
  DuckDbQueryMetricsV1 metrics{};

  testing::Dqr1Result read() const { return Dqr1Reader::read(bytes); }
};

struct Bindings {
  const std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
};

inline Answer query(std::uint64_t handle, const std::string& sql,
             std::optional<Bindings> bindings = std::nullopt,
             std::uint32_t metrics_size = sizeof(DuckDbQueryMetricsV1)) {
  Answer answer;
  answer.report = call([&](ErrorV1* e) {
    const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
    if (!bindings) {
      return quillmere_runtime_duckdb_query_v1(handle, text, sql.size(), &answer.descriptor,
                                               &answer.metrics, metrics_size, e);
    }
    return quillmere_runtime_duckdb_query_bound_v1(handle, text, sql.size(), bindings->data,
                                                   bindings->length, &answer.descriptor,
                                                   &answer.metrics, metrics_size, e);
  });
  if (answer.descriptor.data != nullptr) {
    answer.bytes.assign(answer.descriptor.data, answer.descriptor.data + answer.descriptor.len);
  }
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(answer.descriptor.token, nullptr), 0u);
  return answer;
}

// The scan hook of `HeldScan`.
inline std::latch* held_entered = nullptr;
inline std::latch* held_release = nullptr;
inline std::atomic<bool> hold_taken{false};
inline void hold_first_scan() {
  if (hold_taken.exchange(true)) return;
  held_entered->count_down();
  held_release->wait();
}

// While it lives, the first scan call holds until `release` counts down, once `entered` has;
// every later call passes.
struct HeldScan {
  HeldScan() {
    hold_taken = false;
    held_entered = &entered;
    held_release = &release;
    analytical::set_scan_hook_for_testing(&hold_first_scan);
  }
  ~HeldScan() { analytical::set_scan_hook_for_testing(nullptr); }
  std::latch entered{1};
  std::latch release{1};
};

}  // namespace quillmere::testing::duckdb_handles
