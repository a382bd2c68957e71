#include "platform_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace quillmere {

std::uint64_t current_thread_identity() {
  static std::atomic<std::uint64_t> next_identity{1};
  thread_local std::uint64_t identity = next_identity.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

std::string_view os_thread_name(std::string_view name) {
  return name.substr(0, kOsThreadNameBytes);
}

void name_current_thread(std::string_view name) {
  const std::string cut(os_thread_name(name));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  const std::string cut(os_thread_name(name));
  std::thread thread([cut, body = std::move(body)] {
    name_current_thread(cut);
    body();
  });
  // A new thread starts under its starter's name and may not run for a while on busy cores: named
  // here too, so that no one who hears from the starter afterwards sees it under the wrong name.
  (void)pthread_setname_np(thread.native_handle(), cut.c_str());
  return thread;
}

void stop_preempting_wakers() {
#ifdef SCHED_BATCH
  // A batch thread keeps its fair share of the cores; it only gives up preempting on wake-up.
  sched_param parameters{};
  parameters.sched_priority = 0;
  (void)::pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
#endif
}

std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // More cores than the set can name, or no answer: what the machine has.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quillmere
