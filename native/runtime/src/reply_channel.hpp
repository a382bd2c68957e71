// A channel of capacity 1 that carries one value from one thread to another: the reply of one owner
// job, or the start report of one owner thread.
//
// The sender sends at most once (sending consumes it) and never blocks. The receiver blocks, with
// no deadline, until the value arrives or the sender is gone; receiving consumes it. Either end may
// be dropped first, on any thread: a sender dropped without sending closes the channel and the
// receiver learns that no value will come; a value sent after the receiver is gone is dropped at
// once on the sending thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brief_spin.hpp"

namespace quillmere {

namespace reply_channel_detail {

template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable settled;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Raised with `sender_gone`, for a receiver that watches before it takes the mutex.
  std::atomic<bool> settled_flag = false;
  // Marked running from the channel's making (by the thread that will receive, which goes on to
  // wait for the value) and while the receiver watches for the value, and left so once it saw
  // it; asleep once it sleeps. A sender that finds it running on another processor knows that
  // the receiver goes on without a wake-up: the value is awaited.
  RunningMark receiver;
  wait_counts::NotifiedAt notified;
};

// Keeps `shared` until the calling thread receives again, or ends. A job's sender lets go of the
// channel just after waking its receiver, usually once the receiver has returned; the owner
// thread would then free, in its own allocator cache, what the calling thread allocated, and the
// calling thread's cache would run dry. Held here, the calling thread frees what it allocated.
void release_on_this_thread(std::shared_ptr<void> shared);

// Hands the channel to `release_on_this_thread` when the receive that took it ends, after its
// lock is released.
class ReleasedOnThisThread {
 public:
  explicit ReleasedOnThisThread(std::shared_ptr<void>&& shared) : shared_(std::move(shared)) {}
  ReleasedOnThisThread(const ReleasedOnThisThread&) = delete;
  ReleasedOnThisThread& operator=(const ReleasedOnThisThread&) = delete;
  ~ReleasedOnThisThread() { release_on_this_thread(std::move(shared_)); }

 private:
  std::shared_ptr<void> shared_;
};

}  // namespace reply_channel_detail

// How a sent value went.
enum class Delivery {
  Dropped,    // the receiver was gone
  ToWatcher,  // to a receiver running on another processor (watching, or about to receive)
  ToSleeper,  // to a receiver that was asleep, or not yet receiving
};

template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<reply_channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Dropped when the receiver is gone (or this sender was already used); the value is then
  // dropped too. Taken by reference, so that a value sent is moved once, into the channel.
  Delivery send(T&& value) && {
    auto shared = std::move(shared_);
    if (!shared) return Delivery::Dropped;
    std::unique_lock lock(shared->mutex);
    shared->sender_gone = true;
    if (shared->receiver_gone) {
      lock.unlock();
      [[maybe_unused]] const T dropped(std::move(value));
      return Delivery::Dropped;
    }
    shared->value.emplace(std::move(value));
    shared->settled_flag.store(true, std::memory_order_seq_cst);
    const bool watching = shared->receiver.running_elsewhere();
    shared->notified.now();
    // Woken after the mutex is free, the receiver need not sleep again on it; `shared` keeps the
    // condition alive until then.
    lock.unlock();
    shared->settled.notify_all();
    return watching ? Delivery::ToWatcher : Delivery::ToSleeper;
  }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
      shared_->settled_flag.store(true, std::memory_order_release);
      shared_->settled.notify_all();
    }
    shared_.reset();
  }

  std::shared_ptr<reply_channel_detail::Shared<T>> shared_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<reply_channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { close(); }

  // The value, or nothing when the sender went without sending. With `sender`, the thread that
  // will send, the receiver first watches for the value as far as that thread's mark and budget
  // allow; without, it sleeps at once.
  std::optional<T> receive(WatchedAnswerer* sender = nullptr) && {
    if (!shared_) return std::nullopt;
    reply_channel_detail::Shared<T>& shared = *shared_;
    const reply_channel_detail::ReleasedOnThisThread release(std::move(shared_));
    const wait_counts::WaitStart began;
    WatchResult watch;
    if (sender != nullptr) {
      shared.receiver.running();
      watch = sender->watch_until(
          [&] { return shared.settled_flag.load(std::memory_order_seq_cst); });
    }
    if (!watch.seen) shared.receiver.asleep();
    std::unique_lock lock(shared.mutex);
    const auto settled = [&] { return shared.value.has_value() || shared.sender_gone; };
    std::uint64_t slept_at = 0;
    if (!settled()) {
      slept_at = wait_counts::clock_ns();
      // Whoever watches for this thread's own answers learns that its work goes on only where the
      // sender's does.
      RunningMark* own = this_thread_mark();
      if (own != nullptr) {
        if (sender != nullptr) {
          own->waiting_on(sender->mark);
        } else {
          own->asleep();
        }
      }
      shared.settled.wait(lock, settled);
      if (own != nullptr) own->running();
    }
    shared.receiver_gone = true;
    if constexpr (wait_counts::kCounting) {
      if (sender != nullptr) {
        wait_counts::count_wait(wait_counts::reply_leg(sender->role), watch.watched, watch.seen,
                                began, slept_at, shared.notified);
      }
    }
    return std::exchange(shared.value, std::nullopt);
  }

 private:
  void close() {
    if (!shared_) return;
    std::optional<T> unread;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_gone = true;
      unread = std::exchange(shared_->value, std::nullopt);
    }
    shared_.reset();
  }

  std::shared_ptr<reply_channel_detail::Shared<T>> shared_;
};

template <typename T>
struct ReplyChannel {
  ReplySender<T> sender;
  ReplyReceiver<T> receiver;
};

// Made by the thread that will receive.
template <typename T>
ReplyChannel<T> make_reply_channel() {
  auto shared = std::make_shared<reply_channel_detail::Shared<T>>();
  shared->receiver.running();
  return ReplyChannel<T>{ReplySender<T>(shared), ReplyReceiver<T>(shared)};
}

}  // namespace quillmere
