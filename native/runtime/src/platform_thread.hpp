// What the engine needs of its own threads beyond std::thread: an identity that the process never
// hands out twice, and a name the operating system shows in its tools.
//
// Both may be used from any thread. std::thread::id is not a substitute for the identity: the
// system reuses it once a thread has ended, and a later thread must never be taken for an owner
// thread that is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quillmere {

// The calling thread's identity: drawn from a process-wide counter the first time a thread asks,
// and kept for the thread's life. Never 0.
std::uint64_t current_thread_identity();

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kOsThreadNameBytes = 15;

// The part of `name` the operating system can keep: its first kOsThreadNameBytes bytes.
std::string_view os_thread_name(std::string_view name);

// Names the calling thread for the operating system, cut by os_thread_name. A name the system
// refuses leaves the thread unnamed; nothing depends on the name.
void name_current_thread(std::string_view name);

// Starts a thread named `name` (cut as above) before this returns, and runs `body` on it. Throws
// std::system_error when no thread can be started.
std::thread start_named_thread(std::string name, std::function<void()> body);

// Asks the scheduler never to let the calling thread preempt the thread that wakes it. A helper
// woken by a thread that is about to block (in a data sync, say) then runs once that thread has
// blocked, or at once on another idle core, instead of delaying the block by its own work when
// the cores are busy. Only a hint: where the system refuses it, nothing changes.
void stop_preempting_wakers();

// The cores the calling thread may run on (its CPU affinity), at least 1. A process pinned to
// some cores, as by taskset or a container's cpuset, runs on those alone, however many the
// machine has.
std::size_t usable_cores();

}  // namespace quillmere
