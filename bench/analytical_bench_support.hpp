// What the analytical benchmark programs share: the DuckDB library they load, failures of the
// bridge turned into exceptions, and a session whose committed state the set-up statements fill.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytical_runtime.hpp"
#include "bench_support.hpp"
#include "database_owner.hpp"
#include "owner_session.hpp"
#include "sql.hpp"

namespace quillmere::bench {

// The library the set-up installed; set QUILLMERE_BENCH_DUCKDB to use another.
inline std::string duckdb_library() {
  const char* chosen = std::getenv("QUILLMERE_BENCH_DUCKDB");
  return chosen != nullptr && *chosen != '\0' ? chosen : QUILLMERE_BENCH_DUCKDB_LIBRARY;
}

template <typename T>
T take_duckdb(analytical::DuckDbResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

// A session whose committed state holds what `statements` write, each in its own transaction.
struct FilledSession {
  FilledSession(const std::filesystem::path& root, const std::vector<std::string>& statements) {
    LocalBranchOptions branch{.client_id = ClientId::parse("bench-client").value()};
    branch.engine_profile = SqliteEngineProfile::WalExclusiveV1;
    session = take(QuillmereSessionRuntime::spawn_captured(
                       DatabaseOwnerOpener{DirectoryStorageOpener{root / "store"}, std::move(branch)},
                       SqliteConfig{(root / "engine").string(), std::nullopt},
                       SqliteEngineProfile::WalExclusiveV1),
                   "open session");
    writer.emplace(take(session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                               std::nullopt),
                        "connect"));
    for (const std::string& statement : statements) {
      take(writer->execute_observed(statement, SqliteBindings::positional()), "fill session");
    }
  }
  std::unique_ptr<QuillmereSessionRuntime> session;
  std::optional<SqliteSessionRuntime> writer;
};

}  // namespace quillmere::bench
