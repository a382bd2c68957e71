// Loading DuckDB: the table resolved from the real library and from stand-ins, the process-wide
// registry that keeps one library live and shares its table, the failures of resolution, loading
// and resolving, and unloading when the last holder lets go. Acquisitions racing one another are in
// concurrent_loading_test.cpp.
//
// The registry is process-wide, so every test lets go of every table it acquired before it ends.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ffi.hpp"
#include "loader.hpp"
#include "scanner.hpp"
#include "support/duckdb_test_library.hpp"

extern char** environ;

namespace quillmere::analytical {
namespace {

using testing::complete_stub_path;
using testing::duckdb_library_path;
using testing::stub_lacking_last_entry_path;
using testing::stub_with_last_entry_at_zero_path;
using testing::TempDirectory;

constexpr std::string_view kBareName = "libduckdb.so";
constexpr const char* kBareNameProbe = "QUILLMERE_TEST_BARE_NAME_PROBE";

// The dynamic loader reads its search path once, when a process starts, so the bare-name cases
// run in fresh copies of this program, started with or without the path. There this hook runs
// before any test is looked at: it acquires the bare name and reports through the exit status
// (what went wrong, on standard error). With "loads" the library must load, and the registry
// must then know it by the bare name; with "missing" the loader must not find it.
[[maybe_unused]] const bool kBareNameProbeRan = [] {
  const char* expectation = std::getenv(kBareNameProbe);
  if (expectation == nullptr) return false;
  const auto report = [](const std::string& failure) {
    std::fprintf(stderr, "bare-name probe: %s\n", failure.c_str());
    std::_Exit(1);
  };
  auto api = scanner::acquire_api(kBareName);
  if (std::string_view(expectation) == "missing") {
    const std::string expected = "failed to load DuckDB shared library: libduckdb.so: ";
    if (api || !api.error().message().starts_with(expected)) report("the bare name was found");
    std::_Exit(0);
  }
  if (!api) report(api.error().message());
  const std::string version = (*api)->duckdb_library_version();
  if (version != "v1.4.4") report("version " + version);
  auto by_path = scanner::acquire_api(duckdb_library_path());
  const std::string expected = "another DuckDB shared library is already active: libduckdb.so";
  if (by_path || by_path.error().message() != expected) report("the full path was not refused");
  std::_Exit(0);
}();

std::string canonical(const std::string& path) {
  return std::filesystem::canonical(path).string();
}

// Whether the loader still holds the library at `path`; the probe's own reference is dropped.
bool loaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

template <typename T>
std::string message(const DuckDbResult<T>& result) {
  if (result) return "(succeeded)";
  EXPECT_EQ(result.error().kind(), DuckDbErrorKind::Engine);
  return result.error().message();
}

TEST(LibraryLoading, TheRealLibraryResolvesEveryEntryToItsOwnSymbol) {
  auto api = scanner::acquire_api(duckdb_library_path());
  ASSERT_TRUE(api) << message(api);
  EXPECT_EQ(std::string((*api)->duckdb_library_version()), "v1.4.4");

  void* handle = dlopen(canonical(duckdb_library_path()).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  std::size_t entries = 0;
#define QUILLMERE_DUCKDB_ENTRY(name, result, parameters)                      \
  ++entries;                                                                  \
  EXPECT_EQ(reinterpret_cast<void*>((*api)->name), dlsym(handle, #name)) << #name;
#include "ffi_entries.hpp"
#undef QUILLMERE_DUCKDB_ENTRY
  dlclose(handle);
  EXPECT_EQ(entries, 84u);
}

TEST(LibraryLoading, PathsToOneFileShareOneTable) {
  TempDirectory directory;
  const std::string library = canonical(duckdb_library_path());
  const std::filesystem::path folder = std::filesystem::path(library).parent_path();
  std::filesystem::create_directory_symlink(folder, directory.file("linked"));
  const std::vector<std::string> spellings = {
      library,
      (folder / ".." / folder.filename() / "libduckdb.so").string(),
      directory.file("linked") + "/libduckdb.so",
  };

  EXPECT_EQ(scanner::callback_api(), nullptr);
  auto first = scanner::acquire_api(duckdb_library_path());
  ASSERT_TRUE(first) << message(first);
  for (const std::string& spelling : spellings) {
    auto again = scanner::acquire_api(spelling);
    ASSERT_TRUE(again) << spelling << ": " << message(again);
    EXPECT_EQ(again->get(), first->get()) << spelling;
  }
  // The callbacks' way in reaches the same table without loading anything, and keeps nothing
  // alive: once every holder has let go it finds nothing.
  EXPECT_EQ(scanner::callback_api().get(), first->get());
  first->reset();
  EXPECT_EQ(scanner::callback_api(), nullptr);
}

TEST(LibraryLoading, AnotherLibraryWaitsUntilTheLiveOneIsReleased) {
  TempDirectory directory;
  const std::string copy = directory.file("libduckdb-copy.so");
  std::filesystem::copy_file(duckdb_library_path(), copy);
  const std::string original = canonical(duckdb_library_path());

  auto first = scanner::acquire_api(duckdb_library_path());
  ASSERT_TRUE(first) << message(first);
  auto second = scanner::acquire_api(copy);
  EXPECT_EQ(message(second), "another DuckDB shared library is already active: " + original);
  // The refusal changed nothing: the live library is still the one handed out.
  auto again = scanner::acquire_api(original);
  ASSERT_TRUE(again) << message(again);
  EXPECT_EQ(again->get(), first->get());

  // A copy of a table does not keep the slot either: every holder must let go.
  again->reset();
  EXPECT_FALSE(scanner::acquire_api(copy));
  first->reset();

  auto replacement = scanner::acquire_api(copy);
  ASSERT_TRUE(replacement) << message(replacement);
  EXPECT_EQ(std::string((*replacement)->duckdb_library_version()), "v1.4.4");
  EXPECT_EQ(message(scanner::acquire_api(original)),
            "another DuckDB shared library is already active: " + canonical(copy));
}

TEST(LibraryLoading, TheLibraryIsClosedWhenTheLastHolderLetsGo) {
  const std::string stub = canonical(complete_stub_path());
  ASSERT_FALSE(loaded(stub));
  auto first = scanner::acquire_api(stub);
  ASSERT_TRUE(first) << message(first);
  auto second = scanner::acquire_api(stub);
  ASSERT_TRUE(second) << message(second);
  EXPECT_TRUE(loaded(stub));

  first->reset();
  EXPECT_TRUE(loaded(stub));
  second->reset();
  EXPECT_FALSE(loaded(stub));

  // A table loaded directly, outside the registry, owns its library the same way.
  auto direct = ffi::Api::load(stub);
  ASSERT_TRUE(direct) << message(direct);
  EXPECT_TRUE(loaded(stub));
  direct->reset();
  EXPECT_FALSE(loaded(stub));
}

TEST(LibraryLoading, AnIncompleteLibraryIsRefusedAndUnloaded) {
  const std::string lacking = canonical(stub_lacking_last_entry_path());
  const std::string prefix =
      "DuckDB shared library is missing required symbol duckdb_replacement_scan_set_error: ";
  for (const bool through_registry : {true, false}) {
    SCOPED_TRACE(through_registry ? "acquired" : "loaded directly");
    const std::string text = through_registry ? message(scanner::acquire_api(lacking))
                                              : message(ffi::Api::load(lacking));
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    // The loader's own text follows, naming the library and the symbol.
    const std::string reason = text.substr(prefix.size());
    EXPECT_NE(reason.find(lacking), std::string::npos) << reason;
    EXPECT_NE(reason.find("duckdb_replacement_scan_set_error"), std::string::npos) << reason;
    EXPECT_FALSE(loaded(lacking));
  }
  // Nothing was registered, so another library loads at once.
  EXPECT_EQ(scanner::callback_api(), nullptr);
  auto real = scanner::acquire_api(duckdb_library_path());
  EXPECT_TRUE(real) << message(real);
}

TEST(LibraryLoading, AnEntryAtAddressZeroIsRefused) {
  const std::string stub = canonical(stub_with_last_entry_at_zero_path());
  EXPECT_EQ(message(scanner::acquire_api(stub)),
            "DuckDB shared library returned a null address for required symbol "
            "duckdb_replacement_scan_set_error");
  EXPECT_FALSE(loaded(stub));
  EXPECT_EQ(scanner::callback_api(), nullptr);
}

TEST(LibraryLoading, PathsThatCannotBeLoaded) {
  TempDirectory directory;
  const std::string not_a_library = directory.file("libduckdb.so");
  std::FILE* file = std::fopen(not_a_library.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("not a shared library\n", file);
  std::fclose(file);
  const std::string missing_bare = "libquillmere-absent-duckdb.so";
  const std::string missing_path = directory.file("absent") + "/libduckdb.so";
  const std::string nul = "DuckDB shared-library path contains an interior NUL byte";

  struct Case {
    std::string path;
    std::string expected;  // the whole message, or with `prefix_only` its start
    bool prefix_only = false;
  };
  const Case cases[] = {
      // A path of two or more components must resolve; a bare name goes to the loader as is.
      {missing_path, "could not resolve DuckDB shared library " + missing_path +
                         ": No such file or directory"},
      {"", "could not resolve DuckDB shared library : No such file or directory"},
      {missing_bare, "failed to load DuckDB shared library: " + missing_bare +
                         ": cannot open shared object file: No such file or directory"},
      {not_a_library, "failed to load DuckDB shared library: " + not_a_library + ": ", true},
      // Nothing after a NUL is ever dropped silently, neither from a bare name nor from a path
      // whose part before the NUL names a real library.
      {std::string("lib\0duckdb.so", 13), nul},
      {canonical(duckdb_library_path()) + std::string("\0.missing", 9), nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = message(scanner::acquire_api(c.path));
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
  EXPECT_EQ(scanner::callback_api(), nullptr);

  // While a library is live, a path that resolves is refused before it is loaded; the live one
  // stays live and registered.
  const std::string live_path = canonical(duckdb_library_path());
  auto live = scanner::acquire_api(live_path);
  ASSERT_TRUE(live) << message(live);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " while a library is live");
    const std::string text = message(scanner::acquire_api(c.path));
    if (c.expected.starts_with("failed to load")) {
      EXPECT_EQ(text, "another DuckDB shared library is already active: " + live_path);
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
  EXPECT_EQ(scanner::callback_api().get(), live->get());
}

TEST(LibraryLoading, TheLoaderRefusesWhatItCannotOpen) {
  EXPECT_EQ(message(loader::platform::open(std::string("a\0b", 3))),
            "DuckDB shared-library path contains an interior NUL byte");
  const std::string text = message(loader::platform::open("/nonexistent/libduckdb.so"));
  EXPECT_EQ(text,
            "failed to load DuckDB shared library: /nonexistent/libduckdb.so: cannot open shared "
            "object file: No such file or directory");

  auto library = loader::platform::open(complete_stub_path());
  ASSERT_TRUE(library) << message(library);
  EXPECT_TRUE(loader::platform::symbol(*library, "duckdb_free"));
  const std::string missing = message(loader::platform::symbol(*library, "quillmere_absent"));
  EXPECT_TRUE(missing.starts_with(
      "DuckDB shared library is missing required symbol quillmere_absent: "))
      << missing;
}

// Runs this program as the bare-name probe with `expectation`, with the loader's search path set
// to `search_path` or unset; its exit status.
int run_bare_name_probe(const char* expectation, const std::string* search_path) {
  std::vector<std::string> settings = {std::string(kBareNameProbe) + "=" + expectation};
  if (search_path != nullptr) settings.push_back("LD_LIBRARY_PATH=" + *search_path);
  std::vector<char*> environment;
  for (std::string& setting : settings) environment.push_back(setting.data());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("LD_LIBRARY_PATH=")) environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char* arguments[] = {program, nullptr};

  pid_t child = 0;
  if (posix_spawn(&child, program, nullptr, nullptr, arguments, environment.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LibraryLoading, ABareNameIsLeftToTheLoadersSearchPath) {
  const std::string folder = std::filesystem::path(duckdb_library_path()).parent_path().string();
  const char* reason = "the probe's reason is on standard error";
  EXPECT_EQ(run_bare_name_probe("loads", &folder), 0) << reason;
  EXPECT_EQ(run_bare_name_probe("missing", nullptr), 0) << reason;
}

}  // namespace
}  // namespace quillmere::analytical
