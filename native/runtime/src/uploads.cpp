/*
 * Runs one upload attempt as a loop on the calling thread. It draws objects into a queue, sends
 * them to worker threads over one channel up to the current limit, and takes their completions
 * from another. Each completion goes to the policy, whose answer sets the next limit, and a
 * success draws more objects. The first failure empties the queue and closes the request channel,
 * after which the loop only drains what is in flight. Queue and counters belong to the calling
 * thread and need no lock. Both writers end in this attempt and differ in their policy, clock and
 * maxima.
 */
#include "uploads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform_thread.hpp"
#include "work_channel.hpp"

namespace quillmere {

std::uint32_t safe_policy_limit(const Result<std::uint64_t>& answer,
                                std::uint32_t concurrency_maximum,
                                std::uint32_t pending_object_maximum) {
  // With maxima of 8 and 128, an answer of 20 becomes 8, and an answer of 0 or a failure becomes
  // 1.
  const std::uint64_t proposed = answer && *answer >= 1 ? *answer : 1;
  const std::uint64_t bounded =
      std::min<std::uint64_t>({proposed, concurrency_maximum, pending_object_maximum});
  // The minimum is taken in 64 bits, so a huge answer cannot wrap in the cast. The floor of 1
  // keeps the dispatch loop able to send.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(bounded, 1));
}

namespace {

// An object with its position in the source, counted from 0. Workers finish in any order, so the
// number travels with the object and returns in the completion to rank failures.
struct SequencedImmutableObject {
  ImmutableObject object;
  std::uint64_t sequence = 0;
};

// A worker's answer for one object. The time covers the put alone, not the wait in the channel.
struct ImmutableWriteCompletion {
  Status result;
  std::uint64_t sequence = 0;
  std::uint64_t service_ns = 1;
};

// What the workers of one attempt share with the attempt's thread.
struct WritePool {
  BucketStorage& storage;
  const MonotonicClock& clock;
  WorkChannel<SequencedImmutableObject> requests;
  WorkChannel<ImmutableWriteCompletion> completions;
  // Guards `failure` between workers. The attempt's thread reads it without the lock, but only
  // after joining them.
  std::mutex failure_mutex;
  std::exception_ptr failure;

  WritePool(BucketStorage& bucket, const MonotonicClock& timer) : storage(bucket), clock(timer) {}

  // One worker: put what it is sent until the request channel ends or nobody waits for answers.
  void work() {
    try {
      while (std::optional<SequencedImmutableObject> next = requests.receive()) {
        const std::uint64_t started = clock.now_ns();
        Status result;
        // A throwing put becomes an ordinary failed result, so its completion is still sent and
        // the count of uploads in flight stays right.
        try {
          result = storage.put(next->object.key, *next->object.bytes);
        } catch (...) {
          result = fail(ErrorKind::InternalFailure, "bucket immutable put panicked");
        }
        const std::uint64_t finished = clock.now_ns();
        if (!completions.send(ImmutableWriteCompletion{
                std::move(result), next->sequence, transfer_elapsed_ns(started, finished)})) {
          break;
        }
      }
    } catch (...) {
      std::lock_guard guard(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
    // Gives back the two channel ends that `start_workers` added for this worker, on normal and
    // abnormal exit alike. Kept ends would leave the attempt waiting for completions that no
    // worker will send.
    requests.drop_receiver();
    completions.drop_sender();
  }
};

TransferOutcome outcome_of(const Status& result) {
  if (result) return TransferOutcome::Completed;
  return result.error().kind() == ErrorKind::Unavailable ? TransferOutcome::Unavailable
                                                         : TransferOutcome::Failed;
}

// One attempt, on the calling thread. `run` gives the loop's result; the destructor closes the
// request channel and joins every worker, so no path leaves a thread behind.
class PolicyAttempt {
 public:
  PolicyAttempt(BucketStorage& storage, ImmutableObjectSource& source, ConcurrencyPolicy& policy,
                const MonotonicClock& clock, std::uint32_t concurrency_maximum,
                std::uint32_t pending_object_maximum)
      : source_(source),
        policy_(policy),
        concurrency_maximum_(concurrency_maximum),
        pending_object_maximum_(pending_object_maximum),
        pool_(storage, clock) {}

  // Running workers hold a pointer to `pool_`, so the attempt must stay where it was built.
  PolicyAttempt(const PolicyAttempt&) = delete;
  PolicyAttempt& operator=(const PolicyAttempt&) = delete;

  // Only an exception leaves workers behind; they are joined before it goes on.
  ~PolicyAttempt() { join_workers(); }

  Status run() {
    try {
      limit_ = safe_policy_limit(policy_.start(), concurrency_maximum_, pending_object_maximum_);
    } catch (...) {
      return fail(ErrorKind::InternalFailure, "upload concurrency policy panicked");
    }
    source_.expect_lookahead(pending_object_maximum_);
    // A failure in this first draw uploads nothing, not even the objects drawn before it, because
    // no worker exists yet.
    if (Status filled = refill(); !filled) return filled;
    if (pending_.empty()) return {};

    // The first draw stops below the pending-object maximum only when the source has ended, so
    // later draws never need more workers. With 5 objects drawn under maxima of 8 and 128, 5
    // workers are enough.
    worker_count_ = std::min<std::size_t>(
        {pending_.size(), concurrency_maximum_, pending_object_maximum_});
    // The attempt's own ends: it alone sends requests and receives completions.
    pool_.requests.add_sender();
    requests_open_ = true;
    pool_.completions.add_receiver();

    Status loop = dispatch_until_done();
    // The loop's status is held until the workers are joined, because only then may
    // `pool_.failure` be read. A worker's exception comes before the loop's error, and that before
    // the recorded failure.
    join_workers();
    rethrow_worker_failure();
    if (!loop) return loop;
    if (failure_) return fail(std::move(failure_->second));
    return {};
  }

  // Closes the request channel, so idle workers end, and joins every worker.
  void join_workers() {
    close_requests();
    for (std::thread& worker : workers_) worker.join();
    // The destructor calls this again after a normal run. The empty list keeps it from joining a
    // thread twice, which would throw.
    workers_.clear();
  }

  // After the join: a worker that ended abnormally ends the attempt the same way.
  void rethrow_worker_failure() {
    if (pool_.failure) std::rethrow_exception(std::exchange(pool_.failure, nullptr));
  }

 private:
  // The refill rule: draws objects while fewer than the pending-object maximum are queued or in
  // flight and the source has more.
  Status refill() {
    // Uploads in flight count against the maximum too: with a maximum of 4, 3 in flight and an
    // empty queue, one object is drawn.
    while (!exhausted_ && in_flight_ + pending_.size() < pending_object_maximum_) {
      auto next = source_.next_object();
      if (!next) return fail(std::move(next).error());
      if (!next->has_value()) {
        exhausted_ = true;
        break;
      }
      pending_.push_back(SequencedImmutableObject{std::move(**next), next_sequence_++});
    }
    return {};
  }

  // Each round starts workers, sends what the limit allows and waits for one completion. A
  // recorded failure still returns success here, since `run` reports it after the join.
  Status dispatch_until_done() {
    for (;;) {
      start_workers();
      if (!failure_) {
        // A lowered limit cancels nothing. If it drops to 4 with 7 in flight, sending resumes once
        // 3 remain.
        while (in_flight_ < limit_ && !pending_.empty()) {
          if (!requests_open_) {
            return fail(ErrorKind::InternalFailure, "immutable write executor closed early");
          }
          if (!pool_.requests.send(std::move(pending_.front()))) {
            return fail(ErrorKind::InternalFailure, "immutable write executor stopped early");
          }
          pending_.pop_front();
          ++in_flight_;
        }
      }
      // Closing right after the last send lets idle workers end while others are still uploading.
      if (exhausted_ && pending_.empty()) close_requests();
      // The limit is at least 1 and each success refills the queue, so zero in flight means that
      // the source has ended or a failure has drained.
      if (in_flight_ == 0) {
        close_requests();
        return {};
      }
      std::optional<ImmutableWriteCompletion> completion = pool_.completions.receive();
      if (!completion) {
        return fail(ErrorKind::InternalFailure, "immutable write executor omitted a completion");
      }
      --in_flight_;
      if (failure_) {
        keep_lowest_failure(std::move(*completion));
      } else {
        observe(std::move(*completion));
      }
    }
  }

  // Starts workers up to the smaller of the worker count and the current limit; a start the
  // system refuses is the attempt's failure at the next object's position.
  void start_workers() {
    // Workers are added as the limit rises and are not retired when it falls. With a worker count
    // of 5 and a limit of 2, two start; a later limit of 4 adds two more.
    while (!start_refused_ && workers_.size() < std::min<std::size_t>(worker_count_, limit_)) {
      // Both ends are added before the thread exists, because a fast worker could otherwise drop
      // ends that were not yet counted.
      pool_.requests.add_receiver();
      pool_.completions.add_sender();
      try {
        workers_.push_back(start_named_thread(
            fmt::format("quillmere-runtime-immutable-write-{}", workers_.size()),
            [pool = &pool_] { pool->work(); }));
      } catch (const std::system_error& error) {
        pool_.requests.drop_receiver();
        pool_.completions.drop_sender();
        // Without this flag the loop would retry the refused start forever, since the list of
        // workers did not grow.
        start_refused_ = true;
        if (!failure_) {
          // `next_sequence_` lies above every object already drawn, so a failure among those in
          // flight replaces this one.
          record(next_sequence_,
                 QuillmereRuntimeError(
                     ErrorKind::Unavailable,
                     fmt::format("immutable write worker could not start: {}",
                                 error.code().message())));
        }
      }
    }
  }

  // Shows the policy a completion made while nothing has failed, then follows its answer.
  void observe(ImmutableWriteCompletion completion) {
    // The exception leaves through `run`, and the destructor then joins the workers.
    if (completion.service_ns == 0) {
      throw std::logic_error("measured immutable service duration is positive");
    }
    // The last field is 1 while objects are queued or the source has not reported its end. It can
    // be 1 with nothing left, because the end shows only on a further draw.
    const TransferObservation observation{
        completion.service_ns, outcome_of(completion.result),
        static_cast<std::uint8_t>(!pending_.empty() || !exhausted_ ? 1 : 0)};
    Result<std::uint64_t> answer = 0;
    try {
      answer = policy_.observe(observation);
    } catch (...) {
      // When the policy throws on a failed upload, the upload's own error is kept rather than the
      // policy's.
      record(completion.sequence,
             completion.result ? QuillmereRuntimeError(ErrorKind::InternalFailure,
                                                       "upload concurrency policy panicked")
                               : std::move(completion.result).error());
      return;
    }
    limit_ = safe_policy_limit(answer, concurrency_maximum_, pending_object_maximum_);
    if (!completion.result) {
      record(completion.sequence, std::move(completion.result).error());
      return;
    }
    // The failed draw took no number, so `next_sequence_` is the position of the object the source
    // could not give.
    if (Status filled = refill(); !filled) record(next_sequence_, std::move(filled).error());
  }

  // While draining, a failure earlier in source order replaces the one recorded.
  void keep_lowest_failure(ImmutableWriteCompletion completion) {
    // Needs a failure already recorded. If that is at position 7, a failure at 5 replaces it and
    // one at 9 is dropped.
    if (!completion.result && completion.sequence < failure_->first) {
      failure_.emplace(completion.sequence, std::move(completion.result).error());
    }
  }

  // The first failure: nothing more is sent, what is in flight finishes.
  void record(std::uint64_t sequence, QuillmereRuntimeError error) {
    failure_.emplace(sequence, std::move(error));
    pending_.clear();
    close_requests();
  }

  // Called from several places, so the flag makes sure the attempt's single sender end is dropped
  // once.
  void close_requests() {
    if (!requests_open_) return;
    requests_open_ = false;
    pool_.requests.drop_sender();
  }

  ImmutableObjectSource& source_;
  ConcurrencyPolicy& policy_;
  const std::uint32_t concurrency_maximum_;
  const std::uint32_t pending_object_maximum_;
  WritePool pool_;
  std::vector<std::thread> workers_;

  std::uint32_t limit_ = 1;
  std::size_t worker_count_ = 0;
  std::deque<SequencedImmutableObject> pending_;
  std::uint64_t next_sequence_ = 0;
  bool exhausted_ = false;
  // Objects sent whose completion has not been received, including completions still waiting in
  // the channel.
  std::size_t in_flight_ = 0;
  std::optional<std::pair<std::uint64_t, QuillmereRuntimeError>> failure_;
  // True while the attempt holds its sender end. It starts false, so a run that returns early has
  // nothing to close.
  bool requests_open_ = false;
  bool start_refused_ = false;
};

// Resets the policy when the attempt ends, by return or by exception; its answer and its own
// exception are ignored.
class PolicyReset {
 public:
  explicit PolicyReset(ConcurrencyPolicy& policy) : policy_(policy) {}
  PolicyReset(const PolicyReset&) = delete;
  PolicyReset& operator=(const PolicyReset&) = delete;
  ~PolicyReset() {
    // An exception leaving a destructor would terminate the process.
    try {
      (void)policy_.reset();
    } catch (...) {
    }
  }

 private:
  ConcurrencyPolicy& policy_;
};

}  // namespace

Status execute_policy_attempt(BucketStorage& storage, ImmutableObjectSource& source,
                              ConcurrencyPolicy& policy, const MonotonicClock& clock,
                              std::uint32_t concurrency_maximum,
                              std::uint32_t pending_object_maximum) {
  // Declared before the attempt and so destroyed after it: the policy is reset once every worker
  // is joined.
  PolicyReset reset(policy);
  PolicyAttempt attempt(storage, source, policy, clock, concurrency_maximum,
                        pending_object_maximum);
  return attempt.run();
}

// ---- Upload options --------------------------------------------------------------------------

UploadOptions::UploadOptions(std::unique_ptr<ConcurrencyPolicy> policy,
                             std::uint32_t concurrency_maximum,
                             std::uint32_t pending_object_maximum,
                             std::shared_ptr<const MonotonicClock> clock)
    : policy_(std::make_shared<LockedPolicy>()),
      clock_(std::move(clock)),
      concurrency_maximum_(concurrency_maximum),
      pending_object_maximum_(pending_object_maximum) {
  policy_->policy = std::move(policy);
}

Result<UploadOptions> UploadOptions::create(std::unique_ptr<ConcurrencyPolicy> policy,
                                            std::uint32_t concurrency_maximum,
                                            std::uint32_t pending_object_maximum) {
  return with_clock(std::move(policy), concurrency_maximum, pending_object_maximum,
                    std::make_shared<PlatformMonotonicClock>());
}

Result<UploadOptions> UploadOptions::with_clock(std::unique_ptr<ConcurrencyPolicy> policy,
                                                std::uint32_t concurrency_maximum,
                                                std::uint32_t pending_object_maximum,
                                                std::shared_ptr<const MonotonicClock> clock) {
  if (concurrency_maximum == 0 || concurrency_maximum > kMaxUploadConcurrency) {
    return fail(ErrorKind::ContractViolation, "upload concurrency maximum must be between 1 and {}",
                kMaxUploadConcurrency);
  }
  if (pending_object_maximum == 0 || pending_object_maximum > kMaxUploadConcurrency) {
    return fail(ErrorKind::ContractViolation,
                "upload pending-object maximum must be between 1 and {}", kMaxUploadConcurrency);
  }
  return UploadOptions(std::move(policy), concurrency_maximum, pending_object_maximum,
                       std::move(clock));
}

Status UploadOptions::write(BucketStorage& storage, ImmutableObjectSource& source) {
  // The guard lives until the return, so the lock also covers the policy's reset.
  auto guard = policy_->mutex.lock("upload policy");
  if (!guard) return fail(ErrorKind::Unavailable, "upload policy lock is poisoned");
  return execute_policy_attempt(storage, source, *policy_->policy, *clock_, concurrency_maximum_,
                                pending_object_maximum_);
}

// ---- Platform writer -------------------------------------------------------------------------

Status check_write_concurrency(std::uint32_t write_concurrency) {
  if (write_concurrency == 0 || write_concurrency > kMaxUploadConcurrency) {
    return fail(ErrorKind::ContractViolation,
                "immutable write concurrency must be between 1 and {}", kMaxUploadConcurrency);
  }
  return {};
}

Result<std::shared_ptr<PlatformImmutableBatchWriter>> PlatformImmutableBatchWriter::create(
    std::uint32_t write_concurrency) {
  QM_TRY_STATUS(check_write_concurrency(write_concurrency));
  // The constructor is private, so `std::make_shared` could not call it.
  return std::shared_ptr<PlatformImmutableBatchWriter>(
      new PlatformImmutableBatchWriter(write_concurrency));
}

Status PlatformImmutableBatchWriter::write(BucketStorage& storage, ImmutableObjectSource& source) {
  auto policy = FixedConcurrencyPolicy::create(write_concurrency_);
  // `create` has already checked the range, so a refusal here is a programming error and not a
  // status for the caller.
  if (!policy) throw std::logic_error("platform immutable write limit was validated");
  const PlatformMonotonicClock clock;
  // The pending maximum includes uploads in flight: at a concurrency of 4, up to 124 more objects
  // wait in the queue.
  return execute_policy_attempt(storage, source, *policy, clock, write_concurrency_,
                                kPendingObjectMaximum);
}

}  // namespace quillmere
