// Owner threads. A state that must be touched by one thread only (a session's local branch, one
// SQLite connection's state) lives on an owner thread of its own; every other thread reaches it by
// handing that thread a job and, as a rule, waiting for the job's single reply.
//
// - OwnerQueue: the two lanes of boxed jobs and the flags of one owner. Shared by the owner
//   thread, its OwnerLoop and every OwnerClient; it lives until the last of them lets go.
// - OwnerClient: the submitting side. Any thread may hold and copy one. Submitting from the owner
//   thread itself is refused ("recursive local-owner entry is refused"), so an owner never waits
//   on its own queue; only the owner queues work for itself, without a reply, through
//   submit_internal_maintenance.
// - OwnerTicket: the single reply of one submitted job; waiting blocks with no deadline. A ticket
//   dropped unread does not cancel its job.
// - OwnerLoop: owns the owner thread. spawn_with_client starts it and returns once the state is
//   built; shutdown stops it with an optional final job and joins it. Dropping the loop shuts down
//   without a final job; dropped on the owner thread, which cannot join itself, it stops the owner
//   and lets the thread end by itself. Not for use by two threads at once (the owner handles guard
//   it).
//
// The loop serves the foreground lane before the maintenance lane, one job at a time, each lane in
// the order appended. A job that throws ends its owner: the queue stops accepting, every queued job
// is discarded and the state is dropped; the waiters of the faulting job and of every discarded job
// get "local owner stopped before completing the submitted operation", later submitters "local
// owner is closed", and shutdown reports "local owner terminated after an internal panic".
//
// The state S is built, used and dropped on the owner thread only. Jobs discarded unrun are
// destroyed on whichever thread discards them, never while the queue's mutex is held: a job may
// carry anything, including the last handle of an owner.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "brief_spin.hpp"
#include "error.hpp"
#include "platform_thread.hpp"
#include "reply_channel.hpp"

namespace quillmere {

// The thread names of the two kinds of owner (the system keeps their first 15 bytes).
inline constexpr std::string_view kDatabaseOwnerThreadName = "quillmere_runtime-database-owner";
inline constexpr std::string_view kConnectionOwnerThreadName = "quillmere_runtime-connection-owner";

enum class OwnerLane : std::size_t {
  // Synchronous calls and the final job of a shutdown; always served first.
  Foreground = 0,
  // Work nobody waits for right away, drain barriers, the owner's own submissions; emptied unrun at
  // shutdown.
  Maintenance = 1,
};

// A one-shot job with exclusive access to the owned state. A job with a reply carries the sending
// end of its reply channel inside itself.
template <typename S>
using OwnerJob = std::move_only_function<void(S&)>;

// The last job of an owner, queued by its shutdown.
template <typename S>
using FinalJob = std::move_only_function<Status(S&)>;

namespace owner_errors {
QuillmereRuntimeError recursive_entry();
QuillmereRuntimeError internal_maintenance_off_owner();
QuillmereRuntimeError closed();
QuillmereRuntimeError stopped_before_completing();
QuillmereRuntimeError could_not_start(std::string_view platform_text);
QuillmereRuntimeError stopped_during_construction();
QuillmereRuntimeError cannot_join_itself();
QuillmereRuntimeError terminated_after_panic();
}  // namespace owner_errors

namespace owner_detail {

template <typename R>
struct ResultValue {};
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};

}  // namespace owner_detail

// A job body for an owner over S: called once with the state, it answers a Result<T>.
template <typename Job, typename S>
concept OwnerJobBody =
    std::invocable<Job, S&> && requires { typename owner_detail::ResultValue<std::invoke_result_t<Job, S&>>::type; };

// The T of the Result<T> that a job body answers.
template <typename Job, typename S>
using OwnerJobValue = typename owner_detail::ResultValue<std::invoke_result_t<Job, S&>>::type;

// A state that keeps a summary other threads read without a job (`publish_after_job`): the owner
// calls it once the state is built and after every job, before that job's reply is sent, so that a
// caller who has its reply reads a summary at least as new as its own job. Every way into the queue
// (a job with a reply, internal maintenance) wraps its job to publish once.
template <typename S>
concept PublishesAfterJob = requires(S& state) { state.publish_after_job(); };

namespace owner_detail {

template <typename S>
void publish_after_job(S& state) {
  if constexpr (PublishesAfterJob<S>) state.publish_after_job();
}

}  // namespace owner_detail

template <typename S>
class OwnerQueue {
 public:
  using Lane = std::deque<OwnerJob<S>>;

  // True when the calling thread is the recorded owner thread (false for everyone, the owner
  // included, until the owner has recorded itself).
  bool is_owner() const {
    return owner_thread_.load(std::memory_order_acquire) == current_thread_identity();
  }

  // Called once by the owner thread before it builds its state.
  void record_owner() {
    owner_thread_.store(current_thread_identity(), std::memory_order_release);
  }

  // Appends `job` at the back of `lane` while the queue accepts jobs. When it does not, `job` is
  // left with the caller, to be destroyed after the mutex is released.
  bool append(OwnerLane lane, OwnerJob<S>& job) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return false;
      lanes_[index(lane)].push_back(std::move(job));
      appended_.fetch_add(1, std::memory_order_release);
      appended_at_.now();
      // From now on the owner is about to run: its caller may watch for the reply.
      if (sleeping_) replies_.mark.woken();
    }
    // Woken after the mutex is free, the owner takes the job at once instead of sleeping again
    // on the mutex this thread still held.
    ready_.notify_one();
    return true;
  }

  // Blocks until there is a job, foreground first; an empty job once stopping with both lanes
  // empty. Owner thread only.
  OwnerJob<S> next_job() {
    std::unique_lock lock(mutex_);
    bool watched = false;
    const wait_counts::WaitStart began;
    WatchResult watch;
    std::uint64_t slept_at = 0;
    for (;;) {
      for (Lane& lane : lanes_) {
        if (!lane.empty()) {
          OwnerJob<S> job = std::move(lane.front());
          lane.pop_front();
          replies_.mark.running();
          if constexpr (wait_counts::kCounting) {
            wait_counts::count_wait(wait_counts::next_job_leg(), watch.watched, watch.seen, began,
                                    slept_at, appended_at_);
          }
          return job;
        }
      }
      if (stopping_) return {};
      if (!watched) {
        // The next job often follows at once from a caller that watched for its reply and so
        // goes on without a wake-up: watch for it before sleeping, then look again under the
        // mutex, where whatever changed meanwhile shows.
        const std::uint64_t seen = appended_.load(std::memory_order_relaxed);
        lock.unlock();
        watch = watch_until(job_watches_, last_reply_watched_,
                            [&] { return appended_.load(std::memory_order_acquire) != seen; });
        lock.lock();
        watched = true;
        continue;
      }
      if (slept_at == 0) slept_at = wait_counts::clock_ns();
      replies_.mark.asleep_until_woken();
      sleeping_ = true;
      ready_.wait(lock);
      sleeping_ = false;
      replies_.mark.running();
      watched = false;
    }
  }

  // Owner thread only: how the reply of the job that just ran went, which tells whether the
  // caller it answered is running.
  void note_reply(Delivery delivery) { last_reply_watched_ = delivery == Delivery::ToWatcher; }

  // The owner thread's running mark and the budget of the watches for its replies.
  WatchedAnswerer& replies() { return replies_; }

  // The builder failed: nothing will ever run. The report is sent under the mutex so that the
  // queue is already closed when the spawner reads it.
  void close_after_failed_start(ReplySender<Status> start, QuillmereRuntimeError error) {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stopping_ = true;
    std::move(start).send(std::unexpected(std::move(error)));
  }

  // A fault ended the owner. Returns both lanes for the caller to destroy after the mutex is
  // released.
  std::array<Lane, 2> close_after_fault() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stopping_ = true;
    panicked_ = true;
    return std::exchange(lanes_, {});
  }

  // Stops accepting, takes the maintenance lane out (returned for the caller to destroy after the
  // mutex is released), appends `final_job` (when not empty) behind the queued foreground jobs and
  // wakes the owner. A queue that had already stopped accepting is left as it is, and `final_job`
  // stays with the caller; the result then says no final job was queued.
  bool begin_shutdown(OwnerJob<S>& final_job, Lane& discarded) {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    accepting_ = false;
    discarded = std::exchange(lanes_[index(OwnerLane::Maintenance)], {});
    const bool queued = static_cast<bool>(final_job);
    if (queued) lanes_[index(OwnerLane::Foreground)].push_back(std::move(final_job));
    stopping_ = true;
    ready_.notify_all();
    return queued;
  }

  bool panicked() const {
    std::lock_guard lock(mutex_);
    return panicked_;
  }

 private:
  static std::size_t index(OwnerLane lane) { return static_cast<std::size_t>(lane); }

  mutable std::mutex mutex_;
  std::condition_variable ready_;  // only the owner thread waits on it
  // Counts the jobs appended, for an owner that watches before it sleeps; changed under the mutex.
  std::atomic<std::uint64_t> appended_ = 0;
  wait_counts::NotifiedAt appended_at_;
  WatchedAnswerer replies_;
  // The budget of the owner's watches for its next job, and whether the caller it answered last
  // was watching; both used by the owner thread only.
  WatchBudget job_watches_;
  bool last_reply_watched_ = false;
  std::array<Lane, 2> lanes_;
  // Written once, by the owner thread as it starts; read on every call, so without the mutex.
  // 0, no thread's identity, until then.
  std::atomic<std::uint64_t> owner_thread_{0};
  bool sleeping_ = false;  // the owner thread sleeps on `ready_`
  bool accepting_ = true;  // once false, never true again
  bool stopping_ = false;  // the loop ends once both lanes are empty
  bool panicked_ = false;  // a job (or the thread outside a job) ended by an exception
};

template <typename T>
class OwnerTicket {
 public:
  // `owner` keeps the owner's queue alive as long as the ticket.
  OwnerTicket(ReplyReceiver<Result<T>> reply, std::shared_ptr<WatchedAnswerer> owner)
      : reply_(std::move(reply)), owner_(std::move(owner)) {}

  // The job's own result, unchanged; "local owner stopped before completing the submitted
  // operation" when the job was dropped unrun or ended by an exception.
  Result<T> wait() && {
    std::optional<Result<T>> reply = std::move(reply_).receive(owner_.get());
    if (!reply) return std::unexpected(owner_errors::stopped_before_completing());
    return std::move(*reply);
  }

 private:
  ReplyReceiver<Result<T>> reply_;
  std::shared_ptr<WatchedAnswerer> owner_;
};

namespace owner_detail {

template <typename S, typename T>
struct BoxedJob {
  OwnerJob<S> job;
  OwnerTicket<T> ticket;
};

// Boxes a job body for `queue` with the sending end of a new reply channel: when run, the body's
// result is sent unchanged; when the box is dropped unrun, the channel closes unanswered.
template <typename S, typename Job>
BoxedJob<S, OwnerJobValue<Job, S>> box_with_reply(const std::shared_ptr<OwnerQueue<S>>& queue,
                                                  Job body) {
  using T = OwnerJobValue<Job, S>;
  auto [sender, receiver] = make_reply_channel<Result<T>>();
  // Run on the owner thread, which keeps the queue alive while it runs a job.
  OwnerJob<S> job = [body = std::move(body), sender = std::move(sender),
                     queue = queue.get()](S& state) mutable {
    Result<T> result = std::invoke(std::move(body), state);
    publish_after_job(state);
    queue->note_reply(std::move(sender).send(std::move(result)));
  };
  return {std::move(job), OwnerTicket<T>(std::move(receiver),
                                         std::shared_ptr<WatchedAnswerer>(queue, &queue->replies()))};
}

}  // namespace owner_detail

template <typename S>
class OwnerClient {
 public:
  explicit OwnerClient(std::shared_ptr<OwnerQueue<S>> queue) : queue_(std::move(queue)) {}

  bool is_owner() const { return queue_->is_owner(); }

  // Queues the job on `lane` and returns its ticket. Refused on the owner thread
  // (ContractViolation "recursive local-owner entry is refused") and once the queue no longer
  // accepts (StorageUnavailable "local owner is closed"); a refused job never runs.
  template <OwnerJobBody<S> Job>
  Result<OwnerTicket<OwnerJobValue<Job, S>>> submit(OwnerLane lane, Job body) const {
    if (is_owner()) return std::unexpected(owner_errors::recursive_entry());
    auto boxed = owner_detail::box_with_reply<S>(queue_, std::move(body));
    if (!queue_->append(lane, boxed.job)) return std::unexpected(owner_errors::closed());
    return std::move(boxed.ticket);
  }

  // submit, then wait for the reply.
  template <OwnerJobBody<S> Job>
  Result<OwnerJobValue<Job, S>> call(OwnerLane lane, Job body) const {
    auto ticket = submit(lane, std::move(body));
    if (!ticket) return std::unexpected(std::move(ticket).error());
    return std::move(*ticket).wait();
  }

  // How the owner thread queues work for itself, from inside a running job: appended to the
  // maintenance lane, with no reply. Refused on any other thread (ContractViolation "internal
  // maintenance submission requires the local owner") and once the queue no longer accepts.
  Status submit_internal_maintenance(OwnerJob<S> job) const {
    if (!is_owner()) return std::unexpected(owner_errors::internal_maintenance_off_owner());
    OwnerJob<S> published = [job = std::move(job)](S& state) mutable {
      job(state);
      owner_detail::publish_after_job(state);
    };
    if (!queue_->append(OwnerLane::Maintenance, published)) {
      return std::unexpected(owner_errors::closed());
    }
    return {};
  }

 private:
  std::shared_ptr<OwnerQueue<S>> queue_;
};

// The body of an owner thread: records itself as the owner, builds the state, reports the start,
// then serves the queue until it is told to stop or a job throws, and drops the state.
template <typename S, typename Builder>
void run_owner(std::string thread_name, std::shared_ptr<OwnerQueue<S>> queue, Builder builder,
               ReplySender<Status> start);

template <typename S>
class OwnerLoop;

template <typename S>
struct SpawnedOwner {
  OwnerLoop<S> loop;
  OwnerClient<S> client;
};

// A state builder: run once on the new owner thread, it yields the state or an error. A builder
// that takes an `OwnerClient<S>` is handed one of its own queue, for a state that queues
// maintenance work for itself.
template <typename Builder, typename S>
concept OwnerStateBuilder =
    (std::invocable<Builder> && std::same_as<std::invoke_result_t<Builder>, Result<S>>) ||
    (std::invocable<Builder, OwnerClient<S>> &&
     std::same_as<std::invoke_result_t<Builder, OwnerClient<S>>, Result<S>>);

template <typename S>
class OwnerLoop {
 public:
  // Starts a thread named `thread_name` that builds its state with `builder` and then serves a new
  // queue; returns once the thread has reported. Fails with the builder's own error, with
  // InternalFailure "local owner stopped during construction" when the builder threw, or with
  // StorageUnavailable "local owner could not start: {}" when the system refuses the thread; in
  // each case no thread is left behind.
  template <OwnerStateBuilder<S> Builder>
  static Result<SpawnedOwner<S>> spawn_with_client(std::string thread_name, Builder builder) {
    auto queue = std::make_shared<OwnerQueue<S>>();
    auto [start_sender, start_receiver] = make_reply_channel<Status>();
    std::thread thread;
    try {
      thread = std::thread(run_owner<S, Builder>, thread_name, queue, std::move(builder),
                           std::move(start_sender));
    } catch (const std::system_error& error) {
      return std::unexpected(owner_errors::could_not_start(error.code().message()));
    }
    std::optional<Status> report = std::move(start_receiver).receive();
    if (!report) {
      thread.join();
      return std::unexpected(owner_errors::stopped_during_construction());
    }
    if (!*report) {
      thread.join();
      return std::unexpected(std::move(*report).error());
    }
    OwnerClient<S> client(queue);
    return SpawnedOwner<S>{OwnerLoop(std::move(queue), std::move(thread), std::move(thread_name)),
                           std::move(client)};
  }

  OwnerLoop(OwnerLoop&& other) noexcept = default;
  OwnerLoop& operator=(OwnerLoop&&) = delete;
  OwnerLoop(const OwnerLoop&) = delete;
  OwnerLoop& operator=(const OwnerLoop&) = delete;
  ~OwnerLoop() { release({}); }

  // Stops the owner and joins its thread: the maintenance lane is discarded, the foreground jobs
  // already queued run, then `final_job` (when given), and the thread is joined. Returns
  // InternalFailure "local owner terminated after an internal panic" when a job ever threw,
  // otherwise the final job's error, otherwise success. On the owner thread itself it is refused
  // with ContractViolation "local owner cannot join itself" and nothing changes. Once the thread is
  // joined, a further shutdown succeeds at once.
  Status shutdown(FinalJob<S> final_job = {}) {
    if (on_owner_thread()) return std::unexpected(owner_errors::cannot_join_itself());
    if (!thread_.joinable()) return {};
    std::thread thread = std::move(thread_);
    std::optional<OwnerTicket<void>> final_ticket;
    {
      OwnerJob<S> boxed;
      if (final_job) {
        auto wrapped = owner_detail::box_with_reply<S>(queue_, std::move(final_job));
        boxed = std::move(wrapped.job);
        final_ticket.emplace(std::move(wrapped.ticket));
      }
      typename OwnerQueue<S>::Lane discarded;
      if (!queue_->begin_shutdown(boxed, discarded)) final_ticket.reset();
    }
    std::optional<Status> final_reply;
    if (final_ticket) final_reply = std::move(*final_ticket).wait();
    thread.join();
    if (queue_->panicked()) return std::unexpected(owner_errors::terminated_after_panic());
    if (final_reply && !*final_reply) return std::unexpected(std::move(*final_reply).error());
    return {};
  }

  // What dropping the loop does, with an optional final job: shutdown, result discarded. On the
  // owner thread, which cannot join itself, the owner is stopped the same way (no new jobs,
  // maintenance lane discarded, queued foreground jobs and `final_job` still run, state dropped)
  // and its thread is left to end on its own; otherwise nothing could ever stop it.
  void release(FinalJob<S> final_job) {
    if (!thread_.joinable()) return;
    if (!on_owner_thread()) {
      (void)shutdown(std::move(final_job));
      return;
    }
    OwnerJob<S> boxed;
    if (final_job) {
      boxed = [final_job = std::move(final_job)](S& state) mutable { (void)final_job(state); };
    }
    {
      typename OwnerQueue<S>::Lane discarded;
      (void)queue_->begin_shutdown(boxed, discarded);
    }
    thread_.detach();
  }

  // Whether the calling thread is this loop's owner thread, which cannot join itself.
  bool on_owner_thread() const { return queue_ && queue_->is_owner(); }

  // The full name given at the start; the system shows only its first 15 bytes.
  const std::string& thread_name() const { return thread_name_; }

 private:
  OwnerLoop(std::shared_ptr<OwnerQueue<S>> queue, std::thread thread, std::string thread_name)
      : queue_(std::move(queue)), thread_(std::move(thread)), thread_name_(std::move(thread_name)) {}

  std::shared_ptr<OwnerQueue<S>> queue_;
  std::thread thread_;
  std::string thread_name_;
};

namespace owner_detail {

// Runs queued jobs until the queue stops. A job that throws closes the queue first, so that its
// waiter, once woken, finds later submissions refused; then the job and every discarded job are
// destroyed outside the mutex.
template <typename S>
void serve_queue(OwnerQueue<S>& queue, S& state) {
  for (;;) {
    OwnerJob<S> job = queue.next_job();
    if (!job) return;
    bool threw = false;
    const std::uint64_t began = wait_counts::clock_ns();
    try {
      job(state);
    } catch (...) {
      threw = true;  // the exception itself is not kept: the owner's end is the whole report
    }
    if (threw) {
      auto discarded = queue.close_after_fault();
      job = nullptr;
      return;
    }
    job = nullptr;
    if constexpr (wait_counts::kCounting) wait_counts::count_job(began);
  }
}

}  // namespace owner_detail

template <typename S, typename Builder>
void run_owner(std::string thread_name, std::shared_ptr<OwnerQueue<S>> queue, Builder builder,
               ReplySender<Status> start) {
  try {
    name_current_thread(thread_name);
    wait_counts::set_this_thread_role(thread_name, kConnectionOwnerThreadName,
                                      kDatabaseOwnerThreadName);
    queue->replies().role = wait_counts::this_thread_role();
    queue->record_owner();
    set_this_thread_mark(&queue->replies().mark);
    // Seen running before its first sleep, so that a new owner held to one processor is taken to
    // wake there, as later ones are, and is not watched for from that processor.
    queue->replies().mark.running();
    // On the heap rather than in an optional: GCC 12 warns falsely about an optional expected.
    std::unique_ptr<Result<S>> built;
    try {
      Builder consumed = std::move(builder);
      if constexpr (std::invocable<Builder, OwnerClient<S>>) {
        built =
            std::make_unique<Result<S>>(std::invoke(std::move(consumed), OwnerClient<S>(queue)));
      } else {
        built = std::make_unique<Result<S>>(std::invoke(std::move(consumed)));
      }
    } catch (...) {
      // The spawner learns of it from the start channel closing unanswered.
      auto discarded = queue->close_after_fault();
      return;
    }
    if (!*built) {
      QuillmereRuntimeError error = std::move(*built).error();
      built.reset();
      queue->close_after_failed_start(std::move(start), std::move(error));
      return;
    }
    owner_detail::publish_after_job(**built);
    std::move(start).send(Status{});
    owner_detail::serve_queue(*queue, **built);
    built.reset();
  } catch (...) {
    auto discarded = queue->close_after_fault();
  }
}

}  // namespace quillmere
