/*
 * Serves batches of bucket reads so that repeated keys cost one fetch and answers come back in
 * request order. A run picks between reading on the calling thread and a set of workers fed
 * through two channels held in one shared pool. In the threaded case a read sends each distinct
 * key with its index, gathers one completion per key and spreads the bytes over the request
 * positions. Both channels learn that they are finished by counting their senders and receivers,
 * so ends are added before the thread that uses them starts. The service must be closed before the
 * workers are joined, because closing is what lets them leave their loop.
 */
#include "downloads.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform_thread.hpp"
#include "transfer.hpp"
#include "work_channel.hpp"

namespace quillmere {

using Bytes = std::vector<std::uint8_t>;

// For a request of b, a, b the keys become b, a and the positions 0, 1, 0. The map holds views
// into the request's own texts, which outlive it here.
NormalizedKeys normalize_keys(std::span<const BucketKey> request) {
  NormalizedKeys normalized;
  normalized.positions.reserve(request.size());
  std::map<std::string_view, std::size_t> seen;
  for (const BucketKey& key : request) {
    // The size is taken before the key is appended, so a new key is mapped to the index it is
    // about to get.
    auto [found, inserted] = seen.try_emplace(key.text(), normalized.keys.size());
    if (inserted) normalized.keys.push_back(key);
    normalized.positions.push_back(found->second);
  }
  return normalized;
}

namespace {

Status refuse_over_bound(const NormalizedKeys& normalized, std::size_t bound) {
  if (normalized.keys.size() > bound) {
    return fail(ErrorKind::ContractViolation,
                "immutable read batch exceeds its preparation-scoped bound");
  }
  return {};
}

std::vector<Bytes> answer_positions(const std::vector<std::size_t>& positions,
                                    const std::vector<Bytes>& distinct) {
  std::vector<Bytes> answer;
  answer.reserve(positions.size());
  // Copied, not moved, because several positions may name the same distinct entry.
  for (std::size_t position : positions) answer.push_back(distinct[position]);
  return answer;
}

// The index is the key's place among the distinct keys of one batch; it returns in the completion,
// since workers may finish in any order.
struct ReadWork {
  BucketKey key;
  std::size_t index = 0;
};

struct ReadCompletion {
  std::size_t index = 0;
  Result<Bytes> result;
};

// The state shared by the workers of one service run.
struct ServicePool {
  // Several workers call `get` on it at once.
  BucketStorage& storage;
  WorkChannel<ReadWork> requests;
  WorkChannel<ReadCompletion> completions;
  std::mutex failure_mutex;
  // The first exception thrown by a worker. Workers write it under the mutex; the runner reads it
  // without the lock, after joining them.
  std::exception_ptr failure;

  explicit ServicePool(BucketStorage& bucket) : storage(bucket) {}

  // One worker: serve requests until the service closes or nobody waits for completions.
  void work() {
    for (;;) {
      std::optional<ReadWork> work = requests.receive();
      if (!work) break;
      // Filled inside the try block but sent outside it. An error returned by the storage is an
      // ordinary completion and the worker goes on; only an exception ends it.
      std::optional<Result<Bytes>> result;
      try {
        result.emplace(storage.get(work->key));
      } catch (...) {
        {
          std::lock_guard guard(failure_mutex);
          if (!failure) failure = std::current_exception();
        }
        // The reader would otherwise wait for this completion for ever.
        completions.disconnect();
        break;
      }
      if (!completions.send(ReadCompletion{work->index, std::move(*result)})) break;
    }
    requests.drop_receiver();
    completions.drop_sender();
  }
};

class NativeReadService final : public ImmutableReadService {
 public:
  NativeReadService(ServicePool& pool, std::size_t bound) : pool_(pool), bound_(bound) {}

  Result<std::vector<Bytes>> read(std::span<const BucketKey> keys) override {
    NormalizedKeys normalized = normalize_keys(keys);
    QM_TRY_STATUS(refuse_over_bound(normalized, bound_));
    if (normalized.keys.empty()) return std::vector<Bytes>{};
    if (closed_) return fail(ErrorKind::InternalFailure, "immutable read service is closed");
    const std::size_t count = normalized.keys.size();
    for (std::size_t index = 0; index < count; ++index) {
      if (!pool_.requests.send(ReadWork{normalized.keys[index], index})) {
        return fail(ErrorKind::InternalFailure,
                    "immutable read executor stopped before submission");
      }
    }
    auto slots = collect(count);
    if (!slots) return fail(std::move(slots).error());
    std::vector<Bytes> distinct;
    distinct.reserve(count);
    // Slots are walked in index order, not arrival order: if keys 2 and 0 both fail, the error of
    // key 0 is returned even when key 2 failed first.
    for (auto& slot : *slots) {
      if (!slot)
        return fail(ErrorKind::InternalFailure, "immutable read executor omitted a result");
      if (!*slot) return fail(std::move(*slot).error());
      distinct.push_back(std::move(**slot));
    }
    return answer_positions(normalized.positions, distinct);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Dropping the sender ends the wait of idle workers, and dropping the receiver makes a late
    // completion fail to send, so both kinds of worker reach their exit.
    pool_.requests.drop_sender();
    pool_.completions.drop_receiver();
  }

 private:
  // Every completion of this call, even after a bad one, so none is left for the next call.
  Result<std::vector<std::optional<Result<Bytes>>>> collect(std::size_t count) {
    std::vector<std::optional<Result<Bytes>>> slots(count);
    bool invalid = false;
    for (std::size_t received = 0; received < count; ++received) {
      std::optional<ReadCompletion> completion = pool_.completions.receive();
      if (!completion) {
        return fail(ErrorKind::InternalFailure,
                    "immutable read executor omitted a prepared completion");
      }
      // Checked before indexing the slots. The bad completion still counts as received, so the
      // loop takes exactly `count` of them.
      if (completion->index >= count) {
        invalid = true;
        continue;
      }
      if (slots[completion->index]) invalid = true;
      slots[completion->index] = std::move(completion->result);
    }
    if (invalid) {
      return fail(ErrorKind::InternalFailure,
                  "immutable read executor returned an invalid completion sequence");
    }
    return slots;
  }

  ServicePool& pool_;
  std::size_t bound_;
  bool closed_ = false;
};

}  // namespace

Result<std::vector<Bytes>> SerialReadService::read(std::span<const BucketKey> keys) {
  NormalizedKeys normalized = normalize_keys(keys);
  QM_TRY_STATUS(refuse_over_bound(normalized, bound_));
  std::vector<Bytes> distinct;
  distinct.reserve(normalized.keys.size());
  // Keys run in order of first appearance, so stopping at the first failure gives the error of the
  // earliest failing key.
  for (const BucketKey& key : normalized.keys) {
    auto bytes = storage_.get(key);
    if (!bytes) return fail(std::move(bytes).error());
    distinct.push_back(std::move(*bytes));
  }
  return answer_positions(normalized.positions, distinct);
}

Status run_native(BucketStorage& storage, std::size_t workers, std::size_t bound,
                  const ReadServiceBody& body) {
  ServicePool pool(storage);
  // The runner's own ends: it sends requests, and holds a completion sender until every worker
  // has its own, so the completion channel cannot look finished too early.
  pool.requests.add_sender();
  pool.completions.add_sender();
  pool.completions.add_receiver();
  std::vector<std::thread> threads;
  // Room for every thread is taken up front, so `push_back` does not reallocate while workers are
  // running.
  threads.reserve(workers);
  auto join_all = [&] {
    for (std::thread& thread : threads) thread.join();
  };
  for (std::size_t k = 0; k < workers; ++k) {
    // Both ends are counted before the thread exists, because the worker drops them itself when it
    // leaves.
    pool.requests.add_receiver();
    pool.completions.add_sender();
    try {
      threads.push_back(start_named_thread(fmt::format("quillmere_runtime-immutable-read-{}", k),
                                           [&pool] { pool.work(); }));
    } catch (const std::system_error& error) {
      // The thread that did not start cannot drop its two ends, so they are dropped here. Dropping
      // the runner's request sender then lets the workers already started finish, which the join
      // needs.
      pool.requests.drop_receiver();
      pool.completions.drop_sender();
      pool.requests.drop_sender();
      join_all();
      if (pool.failure) std::rethrow_exception(pool.failure);
      return fail(ErrorKind::Unavailable, "immutable read worker could not start: {}",
                  error.code().message());
    }
  }
  // From here only workers hold completion senders, so a reader stops waiting once all of them
  // have left.
  pool.completions.drop_sender();

  NativeReadService service(pool, bound);
  std::exception_ptr body_failure;
  Status result;
  try {
    result = body(service);
  } catch (...) {
    // Held until the workers are joined: they use `pool` by reference, and destroying a joinable
    // `std::thread` would terminate the process.
    body_failure = std::current_exception();
  }
  // Idle workers see the request channel end; a worker finishing a read finds no receiver.
  service.close();
  join_all();
  // The body's exception comes before a worker's, and a worker's before the returned status, which
  // may only report the missing completion that the exception caused.
  if (body_failure) std::rethrow_exception(body_failure);
  if (pool.failure) std::rethrow_exception(pool.failure);
  return result;
}

Status PlatformImmutableReadServiceRunner::run(BucketStorage& storage, std::size_t bound,
                                               const ReadServiceBody& body) {
  if (bound == 0) {
    return fail(ErrorKind::ContractViolation,
                "immutable read service requires a positive batch bound");
  }
  // A batch has at most `bound` distinct keys, so more workers would stay idle: a concurrency of 8
  // with a bound of 3 starts 3 threads.
  const std::size_t workers = std::min(concurrency_, bound);
  if (workers == 1) {
    SerialReadService service(storage, bound);
    return body(service);
  }
  return run_native(storage, workers, bound, body);
}

}  // namespace quillmere
