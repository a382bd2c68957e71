// An unbounded queue between the threads of one batch transfer (the read services, the uploader):
// several senders, several receivers, and counts of both, so each side learns when the other has
// gone. A receive ends once the queue is empty and no sender remains; a send fails once no
// receiver remains. Counts are set before the threads that use them start.
//
// Any thread may call any operation; the channel's own mutex is held only inside them. Waiters
// are woken after the mutex is released, so a woken thread does not go straight back to sleep on
// it; a channel must therefore outlive every call on it (its users join their threads first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmere {

template <typename T>
class WorkChannel {
 public:
  void add_sender() { adjust(senders_, +1); }
  void drop_sender() { adjust(senders_, -1); }
  void add_receiver() { adjust(receivers_, +1); }
  void drop_receiver() { adjust(receivers_, -1); }

  // Receivers wake with nothing even while senders remain (a sender died mid-way).
  void disconnect() {
    {
      std::lock_guard guard(mutex_);
      disconnected_ = true;
    }
    changed_.notify_all();
  }

  // False, dropping the item, when no receiver remains.
  bool send(T item) {
    {
      std::lock_guard guard(mutex_);
      if (receivers_ == 0) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_one();
    return true;
  }

  // Blocks, without a time-out, for the next item; nothing once the channel is disconnected, or
  // empty with no sender left.
  std::optional<T> receive() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return disconnected_ || !items_.empty() || senders_ == 0; });
    if (disconnected_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  void adjust(std::size_t& count, int step) {
    {
      std::lock_guard guard(mutex_);
      count = step > 0 ? count + 1 : count - 1;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  bool disconnected_ = false;
};

}  // namespace quillmere
