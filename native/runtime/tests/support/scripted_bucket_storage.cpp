/*
 * Storage calls run through one wrapper, scripted: it counts the call and gathers its actions,
 * runs those due first, forwards the call to the wrapped bucket, then lets later actions replace
 * the answer. A failure before the call keeps it from the wrapped bucket; one after it leaves a
 * write in place. The script, the counts and the recorded keys share one mutex, which is released
 * before actions run, so a hook may call this bucket again.
 */
#include "scripted_bucket_storage.hpp"

#include <thread>

namespace quillmere::testing {

using Bytes = std::vector<std::uint8_t>;

void ScriptedBucketStorage::on_call(Operation operation, std::size_t nth, Action action) {
  std::lock_guard guard(mutex_);
  by_call_.emplace(std::pair(operation, nth), std::move(action));
}

void ScriptedBucketStorage::on_key(Operation operation, const std::string& key, Action action) {
  std::lock_guard guard(mutex_);
  by_key_.emplace(std::pair(operation, key), std::move(action));
}

void ScriptedBucketStorage::on_every_call(Operation operation, Action action) {
  std::lock_guard guard(mutex_);
  every_call_.emplace(operation, std::move(action));
}

void ScriptedBucketStorage::offer_cell_pair(bool offer) {
  std::lock_guard guard(mutex_);
  offer_cell_pair_ = offer;
}

std::size_t ScriptedBucketStorage::calls(Operation operation) const {
  std::lock_guard guard(mutex_);
  auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

std::vector<std::string> ScriptedBucketStorage::gets() const {
  std::lock_guard guard(mutex_);
  return gets_;
}

// The count goes up before any action runs, so a failed call keeps its number: if call 1 fails,
// the retry is call 2. Actions for the number come first, then those for the key, then those for
// every call, each group in the order it was registered. Copies are returned, so a hook that keeps
// state between calls must hold it by reference or shared pointer, or each call starts from the
// registered state.
std::vector<ScriptedBucketStorage::Action> ScriptedBucketStorage::enter(Operation operation,
                                                                        const std::string& key) {
  std::lock_guard guard(mutex_);
  const std::size_t nth = ++calls_[operation];
  if (operation == Operation::Get) gets_.push_back(key);
  std::vector<Action> actions;
  auto [first, last] = by_call_.equal_range(std::pair(operation, nth));
  for (auto it = first; it != last; ++it) actions.push_back(it->second);
  auto [key_first, key_last] = by_key_.equal_range(std::pair(operation, key));
  for (auto it = key_first; it != key_last; ++it) actions.push_back(it->second);
  auto [every_first, every_last] = every_call_.equal_range(operation);
  for (auto it = every_first; it != every_last; ++it) actions.push_back(it->second);
  return actions;
}

// These reads and swaps go straight to the wrapped bucket, so they are neither counted nor
// scripted. Each swap expects the bytes just read, or no cell when the read gave none.
void ScriptedBucketStorage::move_cells(const MoveCells& move) {
  auto swap_to = [](auto read, auto swap, const Bytes& bytes) {
    auto current = read();
    if (current) {
      (void)swap(std::optional<std::span<const std::uint8_t>>(*current), bytes);
    } else {
      (void)swap(std::nullopt, bytes);
    }
  };
  if (move.head) {
    swap_to([&] { return inner_->head_get(); },
            [&](auto expected, const Bytes& bytes) { return inner_->head_swap(expected, bytes); },
            *move.head);
  }
  if (move.floor) {
    swap_to([&] { return inner_->floor_get(); },
            [&](auto expected, const Bytes& bytes) { return inner_->floor_swap(expected, bytes); },
            *move.floor);
  }
}

// The first failure ends the list: a Delay registered ahead of a Fail for the same call number
// makes the call wait and then fail; the other way round it fails at once.
std::optional<QuillmereRuntimeError> ScriptedBucketStorage::before(
    const std::vector<Action>& actions) {
  for (const Action& action : actions) {
    if (const auto* failure = std::get_if<Fail>(&action)) return failure->error;
    if (const auto* delay = std::get_if<Delay>(&action))
      std::this_thread::sleep_for(delay->duration);
    if (const auto* hook = std::get_if<Before>(&action)) hook->hook();
    if (const auto* move = std::get_if<MoveCells>(&action)) move_cells(*move);
    if (const auto* when = std::get_if<FailWhen>(&action); when && !when->land_first) {
      if (auto failure = when->decide()) return failure;
    }
  }
  return std::nullopt;
}

std::optional<QuillmereRuntimeError> ScriptedBucketStorage::after(
    const std::vector<Action>& actions) {
  for (const Action& action : actions) {
    if (const auto* landed = std::get_if<LandThenFail>(&action)) return landed->error;
    if (const auto* when = std::get_if<FailWhen>(&action); when && when->land_first) {
      if (auto failure = when->decide()) return failure;
    }
  }
  return std::nullopt;
}

// T is a Result or a Status, so both failure paths can return std::unexpected. One copy of the
// actions serves before and after, so a script change made by a hook counts from the next call. A
// head_swap with LandThenFail changes the head, yet its caller sees the error.
template <typename T, typename Call>
T ScriptedBucketStorage::scripted(Operation operation, const std::string& key, Call call) {
  const std::vector<Action> actions = enter(operation, key);
  if (auto failure = before(actions)) return std::unexpected(std::move(*failure));
  T result = call();
  if (auto failure = after(actions)) return std::unexpected(std::move(*failure));
  return result;
}

Result<Bytes> ScriptedBucketStorage::get(const BucketKey& key) {
  return scripted<Result<Bytes>>(Operation::Get, key.text(), [&] { return inner_->get(key); });
}

Status ScriptedBucketStorage::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  return scripted<Status>(Operation::Put, key.text(), [&] { return inner_->put(key, bytes); });
}

Result<bool> ScriptedBucketStorage::exists(const BucketKey& key) {
  return scripted<Result<bool>>(Operation::Exists, key.text(), [&] { return inner_->exists(key); });
}

Result<std::vector<BucketKey>> ScriptedBucketStorage::list(const BucketPrefix& prefix) {
  return scripted<Result<std::vector<BucketKey>>>(Operation::List, prefix.text(),
                                                  [&] { return inner_->list(prefix); });
}

Status ScriptedBucketStorage::remove(const BucketKey& key) {
  return scripted<Status>(Operation::Remove, key.text(), [&] { return inner_->remove(key); });
}

// The cells have no BucketKey; the fixed names "head", "floor" and "cells" take its place, and
// on_key matches them too.
Result<Bytes> ScriptedBucketStorage::head_get() {
  return scripted<Result<Bytes>>(Operation::HeadGet, "head", [&] { return inner_->head_get(); });
}

Result<bool> ScriptedBucketStorage::head_swap(std::optional<std::span<const std::uint8_t>> expected,
                                              std::span<const std::uint8_t> replacement) {
  return scripted<Result<bool>>(Operation::HeadSwap, "head",
                                [&] { return inner_->head_swap(expected, replacement); });
}

Result<Bytes> ScriptedBucketStorage::floor_get() {
  return scripted<Result<Bytes>>(Operation::FloorGet, "floor", [&] { return inner_->floor_get(); });
}

Result<bool> ScriptedBucketStorage::floor_swap(
    std::optional<std::span<const std::uint8_t>> expected,
    std::span<const std::uint8_t> replacement) {
  return scripted<Result<bool>>(Operation::FloorSwap, "floor",
                                [&] { return inner_->floor_swap(expected, replacement); });
}

Result<std::optional<BucketCellPair>> ScriptedBucketStorage::cell_pair_get() {
  bool offer = false;
  {
    // The lock must end with this block, because enter takes the same non-recursive mutex.
    std::lock_guard guard(mutex_);
    offer = offer_cell_pair_;
  }
  // Returns ahead of enter, so a pair read that is not offered is neither counted nor scripted.
  if (!offer) return std::optional<BucketCellPair>();
  return scripted<Result<std::optional<BucketCellPair>>>(
      Operation::CellPairGet, "cells", [&]() -> Result<std::optional<BucketCellPair>> {
        BucketCellPair pair;
        // Reading the wrapped bucket directly leaves the HeadGet and FloorGet counts and actions
        // out of it. A missing cell is skipped, while any other error fails the whole pair.
        auto head = inner_->head_get();
        if (head) {
          pair.head = std::move(*head);
        } else if (head.error().kind() != ErrorKind::Missing) {
          return std::unexpected(std::move(head).error());
        }
        auto floor = inner_->floor_get();
        if (floor) {
          pair.floor = std::move(*floor);
        } else if (floor.error().kind() != ErrorKind::Missing) {
          return std::unexpected(std::move(floor).error());
        }
        return std::optional<BucketCellPair>(std::move(pair));
      });
}

}  // namespace quillmere::testing
