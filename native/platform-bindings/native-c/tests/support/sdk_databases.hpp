// Application databases for the SDK's object tests: open options without automatic sync, and an
// open that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "application_sdk/open.hpp"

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

}  // namespace quillmere::testing
