#include "platform_thread.hpp"

#include <pthread.h>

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
  return std::thread([name = std::move(name), body = std::move(body)] {
    name_current_thread(name);
    body();
  });
}

}  // namespace quillmere
