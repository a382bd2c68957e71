// The process-wide library registry behind `acquire_api` and `callback_api`.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "bridge_lock.hpp"
#include "poisonable_mutex.hpp"
#include "scanner.hpp"

namespace quillmere::analytical::scanner {
namespace {

constexpr std::string_view kRegistryLabel = "DuckDB API registry";

struct LibraryRegistry {
  PoisonableMutex mutex;
  // Both guarded by `mutex`. The path is the resolved one the live table was loaded from.
  std::optional<std::filesystem::path> path;
  std::weak_ptr<const ffi::Api> api;
};

// Created on first use and never destroyed: DuckDB's worker threads may still reach it through
// a callback while the process exits.
LibraryRegistry& library_registry() {
  static LibraryRegistry* const registry = new LibraryRegistry();
  return *registry;
}

// The path the registry knows the library by: a bare file name as given, anything else made
// canonical (absolute, with no symbolic links, "." or "..").
DuckDbResult<std::filesystem::path> resolve_library_path(std::string_view library_path) {
  const std::filesystem::path given(library_path);
  if (std::distance(given.begin(), given.end()) == 1) return given;
  char* resolved = realpath(std::string(library_path).c_str(), nullptr);
  if (resolved == nullptr) {
    const int error = errno;
    return engine_failure("could not resolve DuckDB shared library {}: {}", library_path,
                          std::system_category().message(error));
  }
  std::filesystem::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

}  // namespace

DuckDbResult<std::shared_ptr<const ffi::Api>> acquire_api(std::string_view library_path) {
  // Checked before resolution, which reads the path as a C string and would silently resolve
  // the part before the NUL instead.
  if (library_path.find('\0') != std::string_view::npos) {
    return engine_failure("DuckDB shared-library path contains an interior NUL byte");
  }
  auto resolved = resolve_library_path(library_path);
  if (!resolved) return std::unexpected(std::move(resolved).error());

  LibraryRegistry& registry = library_registry();
  auto guard = lock(registry.mutex, kRegistryLabel);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (registry.path) {
    if (std::shared_ptr<const ffi::Api> live = registry.api.lock()) {
      if (*registry.path == *resolved) return live;
      return engine_failure("another DuckDB shared library is already active: {}",
                            registry.path->string());
    }
  }
  auto loaded = ffi::Api::load(resolved->string());
  if (!loaded) return std::unexpected(std::move(loaded).error());
  registry.path = std::move(*resolved);
  registry.api = *loaded;
  return std::move(*loaded);
}

namespace {
std::atomic<std::int64_t> callback_api_budget{-1};
}  // namespace

std::shared_ptr<const ffi::Api> callback_api() {
  if (callback_api_budget.load() >= 0 && callback_api_budget.fetch_sub(1) <= 0) return nullptr;
  LibraryRegistry& registry = library_registry();
  // Read despite a poisoning: a failed load never leaves the weak reference half-written, and a
  // callback that cannot find the table has no way to fail its statement.
  auto guard = registry.mutex.lock_even_if_poisoned();
  return registry.api.lock();
}

void limit_callback_api_for_testing(std::int64_t calls) { callback_api_budget.store(calls); }

void poison_registry_for_testing() {
  try {
    auto guard = library_registry().mutex.lock_even_if_poisoned();
    throw std::runtime_error("registry poisoned for a test");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quillmere::analytical::scanner
