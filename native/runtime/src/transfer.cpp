#include "transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform_thread.hpp"
#include "poisonable_mutex.hpp"

namespace quillmere {

PreparedReadBatch PreparedReadBatch::create(std::span<const std::string> request) {
  PreparedReadBatch batch;
  batch.positions.reserve(request.size());
  std::map<std::string_view, std::size_t> seen;
  for (const std::string& key : request) {
    auto [found, inserted] = seen.try_emplace(key, batch.keys.size());
    if (inserted) batch.keys.push_back(key);
    batch.positions.push_back(found->second);
  }
  return batch;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The shared state of one batch: the keys still to read and one slot per distinct key. The two
// locks are never held together and never across a read.
class BoundedReadBatch {
 public:
  BoundedReadBatch(ImmutableReadAdapter& adapter, const std::vector<std::string>& keys)
      : adapter_(adapter), keys_(keys), results_(keys.size()) {
    for (std::size_t i = 0; i < keys.size(); ++i) queue_.push_back(i);
  }

  // The body of one worker: read until the queue is empty; a failed read does not stop it.
  void work() {
    try {
      while (auto index = take()) {
        Result<Bytes> result = adapter_.get(keys_[*index]);
        auto results = results_mutex_.lock("transfer results");
        if (!results) throw std::logic_error("transfer results poisoned");
        results_[*index] = std::move(result);
      }
    } catch (...) {
      std::lock_guard guard(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  // Workers still running end after their current read.
  void abandon_queue() {
    auto queue = queue_mutex_.lock("transfer queue");
    if (!queue) throw std::logic_error("transfer queue poisoned");
    queue_.clear();
  }

  // After every worker has been joined: ends the call abnormally if a worker did.
  void rethrow_worker_failure() {
    if (failure_) std::rethrow_exception(failure_);
  }

  std::vector<std::optional<Result<Bytes>>>& results() { return results_; }

 private:
  std::optional<std::size_t> take() {
    auto queue = queue_mutex_.lock("transfer queue");
    if (!queue) throw std::logic_error("transfer queue poisoned");
    if (queue_.empty()) return std::nullopt;
    const std::size_t index = queue_.front();
    queue_.pop_front();
    return index;
  }

  ImmutableReadAdapter& adapter_;
  const std::vector<std::string>& keys_;
  PoisonableMutex queue_mutex_;
  std::deque<std::size_t> queue_;
  PoisonableMutex results_mutex_;
  std::vector<std::optional<Result<Bytes>>> results_;
  std::mutex failure_mutex_;
  std::exception_ptr failure_;
};

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

std::expected<ReadBatchValues, TransferBatchError> execute_native_read_batch(
    ImmutableReadAdapter& adapter, PreparedReadBatch batch, std::size_t concurrency) {
  if (concurrency < 1 || concurrency > kMaxReadConcurrency) {
    return std::unexpected(TransferBatchError{TransferBatchError::InvalidConcurrency{concurrency}});
  }
  if (batch.keys.empty()) return ReadBatchValues{};

  BoundedReadBatch state(adapter, batch.keys);
  const std::size_t workers = std::min(batch.keys.size(), concurrency);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t k = 0; k < workers; ++k) {
    try {
      threads.push_back(start_named_thread(fmt::format("quillmere_runtime-transfer-{}", k),
                                           [&state] { state.work(); }));
    } catch (const std::system_error& error) {
      state.abandon_queue();
      join_all(threads);
      state.rethrow_worker_failure();
      return std::unexpected(
          TransferBatchError{TransferBatchError::WorkerStart{error.code().message()}});
    }
  }
  join_all(threads);
  state.rethrow_worker_failure();

  auto& results = state.results();
  for (const auto& slot : results) {
    if (!slot) throw std::logic_error("scoped worker omitted a prepared transfer");
  }
  for (std::size_t index = 0; index < results.size(); ++index) {
    if (!*results[index]) {
      return std::unexpected(TransferBatchError{TransferBatchError::Operation{
          batch.keys[index], std::move(*results[index]).error(), index, workers}});
    }
  }
  ReadBatchValues answer;
  answer.workers = workers;
  answer.values.reserve(batch.positions.size());
  // A key asked for more than once is copied for all but its last request, which takes the bytes.
  std::vector<std::size_t> requests_left(results.size(), 0);
  for (std::size_t position : batch.positions) ++requests_left[position];
  for (std::size_t position : batch.positions) {
    if (--requests_left[position] == 0) {
      answer.values.push_back(std::move(**results[position]));
    } else {
      answer.values.push_back(**results[position]);
    }
  }
  return answer;
}

}  // namespace quillmere
