// Application databases for the SDK's object tests: open options without automatic sync, opens
// and statements that must succeed, and the refusals of a remote as a user reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"

namespace quillmere::testing {

inline application_sdk::OpenOptions manual_open_options() {
  application_sdk::OpenOptions options;
  options.sync_policy = application_sdk::SyncPolicy::manual();
  return options;
}

inline application_sdk::integrator::Bindings empty_bindings() {
  return application_sdk::integrator::Bindings::positional();
}

// Fails the test (returning null) when the open fails.
inline std::unique_ptr<application_sdk::Database> must_open_database(
    const std::filesystem::path& path, application_sdk::OpenOptions options = manual_open_options(),
    std::shared_ptr<application_sdk::Remote> remote = nullptr) {
  auto database =
      application_sdk::open_with_options(path.string(), std::move(remote), std::move(options));
  EXPECT_TRUE(database.has_value()) << database.error().message;
  return database ? std::move(*database) : nullptr;
}

// Fails the test (returning null) when the remote does not open.
inline std::shared_ptr<application_sdk::Remote> must_open_directory_remote(
    const std::filesystem::path& bucket, application_sdk::RemoteOptions options = {}) {
  auto remote = application_sdk::Remote::from_directory_with_options(bucket.string(), options);
  EXPECT_TRUE(remote.has_value()) << remote.error().message;
  return remote ? *remote : nullptr;
}

// Fails the test when the statement fails.
inline void must_execute(application_sdk::Database& database, std::string_view sql,
                         application_sdk::integrator::Bindings bindings = empty_bindings()) {
  auto done = database.execute(sql, bindings);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Inserts (id, label) into the tests' table `items(id, label)`; whether the database acknowledged
// the row.
inline bool inserted_item(application_sdk::Database& database, std::int64_t id,
                          const std::string& label) {
  using application_sdk::integrator::SqlValue;
  return database
      .execute("INSERT INTO items(id, label) VALUES (?, ?)",
               application_sdk::integrator::Bindings::positional(
                   {SqlValue::integer(id), SqlValue::text(label)}))
      .has_value();
}

// The kind of a sync that must succeed; `Failed`, with the test failed, when it does not.
inline application_sdk::SyncResultKind sync_kind(application_sdk::Database& database) {
  auto synced = database.sync();
  EXPECT_TRUE(synced) << synced.error().message;
  return synced ? synced->kind : application_sdk::SyncResultKind::Failed;
}

// (id, label) of every row of the tests' table `items(id, label)`, by id; the test fails, and
// nothing is found, when the query does.
using LabelledItems = std::vector<std::pair<std::int64_t, std::string>>;
inline LabelledItems labelled_items(application_sdk::Database& database) {
  using application_sdk::integrator::SqlValue;
  LabelledItems found;
  auto rows = database.query_with_engine("SELECT id, label FROM items ORDER BY id",
                                         empty_bindings(), application_sdk::QueryEngine::Sqlite);
  EXPECT_TRUE(rows) << rows.error().message;
  if (!rows) return found;
  for (std::size_t row = 0; row < rows->size(); ++row) {
    const std::vector<SqlValue> values = rows->values(row);
    found.emplace_back(std::get<std::int64_t>(values.at(0).value),
                       std::get<std::string>(values.at(1).value));
  }
  return found;
}

// The error of a failed call; none for a success.
template <typename T>
std::optional<application_sdk::QuillmereError> failure(
    const application_sdk::SdkResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

inline const application_sdk::QuillmereError kRemoteClosed{
    "remote is closed", application_sdk::code::kRemoteClosed,
    "Open a new remote with quillmere_remote_from_directory_v1 or "
    "quillmere_remote_from_storage_v1 and retry.",
    application_sdk::ErrorCategory::ChangeRequired};
inline const application_sdk::QuillmereError kRemoteShared{
    "remote still has open databases or snapshots", application_sdk::code::kInvalidState,
    "Close every database and snapshot opened with this remote first, then retry.",
    application_sdk::ErrorCategory::ChangeRequired};

}  // namespace quillmere::testing
