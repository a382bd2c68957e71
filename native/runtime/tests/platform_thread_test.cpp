#include "platform_thread.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <latch>
#include <pthread.h>
#include <string>
#include <vector>
#include <set>
#include <string_view>
#include <thread>

namespace quillmere::platform_thread_test {
namespace {

TEST(OsThreadName, KeepsTheFirstFifteenBytes) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  for (const Case& c : {Case{"quillmere_runtime-database-owner", "quillmere_runti"},
                        Case{"quillmere-auto-sync-7", "quillmere-auto-"},
                        Case{"exactly-15-byte", "exactly-15-byte"},
                        Case{"short", "short"},
                        Case{"", ""}}) {
    EXPECT_EQ(os_thread_name(c.name), c.shown) << c.name;
  }
}

// The system reuses std::thread::id once a thread has been joined; the identity must not follow.
TEST(CurrentThreadIdentity, IsNeverReusedByLaterThreads) {
  const std::uint64_t main_identity = current_thread_identity();
  EXPECT_NE(main_identity, 0u);
  EXPECT_EQ(current_thread_identity(), main_identity);
  std::set<std::uint64_t> seen{main_identity};
  for (int round = 0; round < 16; ++round) {
    std::uint64_t identity = 0;
    std::thread([&] { identity = current_thread_identity(); }).join();
    EXPECT_TRUE(seen.insert(identity).second) << "identity " << identity << " handed out twice";
  }
}

// A thread pinned to some cores counts those, not the machine's: the publication sizes its workers
// by it. Each case pins a thread of its own, so the test's other threads keep their cores.
// A new thread starts under its starter's name and may not have run yet when the starter goes on;
// whoever looks after `start_named_thread` returns must already see the new thread's own name.
// The starter is pinned to one core, where the new thread usually waits for it.
TEST(StartNamedThread, IsNamedBeforeItReturns) {
  std::thread starter([] {
    name_current_thread("the-starter");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    for (int round = 0; round < 20; ++round) {
      std::latch release(1);
      std::thread named = start_named_thread("a-named-helper-thread", [&] { release.wait(); });
      char name[16] = {};
      EXPECT_EQ(::pthread_getname_np(named.native_handle(), name, sizeof(name)), 0);
      EXPECT_EQ(std::string(name), std::string(os_thread_name("a-named-helper-thread")));
      release.count_down();
      named.join();
    }
  });
  starter.join();
}

TEST(UsableCores, CountsTheCoresTheThreadIsPinnedTo) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  EXPECT_EQ(usable_cores(), cpus.size());
  for (std::size_t pinned = 1; pinned <= std::min<std::size_t>(2, cpus.size()); ++pinned) {
    std::size_t seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < pinned; ++i) CPU_SET(cpus[i], &some);
      ASSERT_EQ(::sched_setaffinity(0, sizeof(some), &some), 0);
      seen = usable_cores();
    }).join();
    EXPECT_EQ(seen, pinned);
  }
}

}  // namespace
}  // namespace quillmere::platform_thread_test
