// A bucket for tests that wraps a real one and follows a script: on the n-th call of an operation
// (or on every call, or on every call for one key) it fails, waits, runs a hook, moves the cells
// before the call, lets a write land and then reports a failure, or asks a function whether to
// fail. Calls are counted per operation and the keys asked of `get` are recorded in order. It can
// also offer the pair read of both cells, which the directory bucket does not. Safe to use from
// several threads; actions run outside its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "seams.hpp"

namespace quillmere::testing {

class ScriptedBucketStorage final : public BucketStorage {
 public:
  enum class Operation {
    Get,
    Put,
    Exists,
    List,
    Remove,
    HeadGet,
    HeadSwap,
    FloorGet,
    FloorSwap,
    CellPairGet,
  };

  // The call fails with `error` without reaching the wrapped bucket.
  struct Fail {
    QuillmereRuntimeError error;
  };
  // The call waits this long, then runs.
  struct Delay {
    std::chrono::milliseconds duration;
  };
  // The hook runs (on the calling thread), then the call.
  struct Before {
    std::function<void()> hook;
  };
  // Before the call, the wrapped bucket's cells are swapped to these bytes (absent: unchanged).
  struct MoveCells {
    std::optional<std::vector<std::uint8_t>> head;
    std::optional<std::vector<std::uint8_t>> floor;
  };
  // The call runs on the wrapped bucket (a swap or put lands), then `error` is reported.
  struct LandThenFail {
    QuillmereRuntimeError error;
  };
  // Asks `decide` on each call: a failure it gives fails the call before it runs or, with
  // `land_first`, after it ran (a swap or put then lands). For seeded random faults.
  struct FailWhen {
    std::function<std::optional<QuillmereRuntimeError>()> decide;
    bool land_first = false;
  };
  using Action = std::variant<Fail, Delay, Before, MoveCells, LandThenFail, FailWhen>;

  explicit ScriptedBucketStorage(std::shared_ptr<BucketStorage> inner) : inner_(std::move(inner)) {}

  // The `nth` call of `operation`, counting from 1, takes `action`.
  void on_call(Operation operation, std::size_t nth, Action action);
  // Every call of `operation` takes `action`.
  void on_every_call(Operation operation, Action action);
  // Every call of `operation` for `key` takes `action`.
  void on_key(Operation operation, const std::string& key, Action action);
  // Answer `cell_pair_get` with the wrapped bucket's head, then floor.
  void offer_cell_pair(bool offer);

  std::size_t calls(Operation operation) const;
  std::vector<std::string> gets() const;
  BucketStorage& inner() { return *inner_; }

  Result<std::vector<std::uint8_t>> get(const BucketKey& key) override;
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override;
  Result<bool> exists(const BucketKey& key) override;
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override;
  Status remove(const BucketKey& key) override;
  Result<std::vector<std::uint8_t>> head_get() override;
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement) override;
  Result<std::vector<std::uint8_t>> floor_get() override;
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                          std::span<const std::uint8_t> replacement) override;
  Result<std::optional<BucketCellPair>> cell_pair_get() override;
  void close() override { inner_->close(); }
  BucketCounterSnapshot counters() override { return inner_->counters(); }

 private:
  // Counts the call and gives the actions it takes, in script order.
  std::vector<Action> enter(Operation operation, const std::string& key);
  // Runs the actions that come before the call; the failure of a `Fail`, if any.
  std::optional<QuillmereRuntimeError> before(const std::vector<Action>& actions);
  // The failure a `LandThenFail` reports after the call, if any.
  static std::optional<QuillmereRuntimeError> after(const std::vector<Action>& actions);
  void move_cells(const MoveCells& move);

  template <typename T, typename Call>
  T scripted(Operation operation, const std::string& key, Call call);

  std::shared_ptr<BucketStorage> inner_;
  mutable std::mutex mutex_;
  std::map<Operation, std::size_t> calls_;
  std::multimap<std::pair<Operation, std::size_t>, Action> by_call_;
  std::multimap<std::pair<Operation, std::string>, Action> by_key_;
  std::multimap<Operation, Action> every_call_;
  std::vector<std::string> gets_;
  bool offer_cell_pair_ = false;
};

}  // namespace quillmere::testing
