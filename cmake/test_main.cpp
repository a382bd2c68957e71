// The main of every test program. The test files of a library are linked into one program, so a
// sanitized build links the runtime once instead of once per file; CTest runs that program once
// per file with --test_file=<name>_test.cpp, which keeps only the tests defined in that file.
// Without the flag the program runs everything it holds, as gtest_main does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kTestFileFlag = "--test_file=";

std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_test_file(std::string_view path) { return base_name(path).ends_with("_test.cpp"); }

// Selects the tests defined in `file` through GoogleTest's filter. Fails, naming the reason, when
// the file defines none, or when a test lives outside every test file (it would never run).
bool select_tests_of(std::string_view file) {
  std::string filter;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      if (!is_test_file(test.file())) {
        std::fprintf(stderr, "%s.%s is defined in %s: define tests in *_test.cpp files\n",
                     test.test_suite_name(), test.name(), test.file());
        return false;
      }
      if (base_name(test.file()) != file) continue;
      if (!filter.empty()) filter += ':';
      filter.append(test.test_suite_name()).append(".").append(test.name());
    }
  }
  if (filter.empty()) {
    std::fprintf(stderr, "no test of this program is defined in %.*s\n",
                 static_cast<int>(file.size()), file.data());
    return false;
  }
  GTEST_FLAG_SET(filter, filter);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // takes GoogleTest's own flags out of argv
  if (argc > 2) {
    std::fprintf(stderr, "expected at most one argument besides GoogleTest's flags\n");
    return 2;
  }
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (!argument.starts_with(kTestFileFlag)) {
      std::fprintf(stderr, "unknown argument %s (use --test_file=<name>_test.cpp)\n", argv[1]);
      return 2;
    }
    if (GTEST_FLAG_GET(filter) != "*") {
      std::fprintf(stderr,
                   "--test_file and --gtest_filter cannot be combined: build and run the file's "
                   "own program (its target has the file's name) to filter within one file\n");
      return 2;
    }
    if (!select_tests_of(argument.substr(kTestFileFlag.size()))) return 1;
  }
  return RUN_ALL_TESTS();
}
