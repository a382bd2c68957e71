// The bounded batch executor: reads one batch of bucket objects on a few worker threads and hands
// back the bytes in the order the keys were asked for.
//
// Each distinct key is read exactly once, by whichever worker takes it first; a key asked twice
// is answered twice with separately owned copies. Workers ("quillmere_runtime-transfer-{n}", at
// most one per distinct key and at most 256) start with the call and are joined before it
// returns, on every path, so the adapter is used by reference only for the call. When several
// reads fail, the failure reported is that of the key first in the request, whatever failed
// first in time. Nothing retries and nothing times out. An exception escaping the adapter ends
// the call with that exception once every worker is joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "error.hpp"

namespace quillmere {

// Reads one object by its key text. Called from several workers at once.
class ImmutableReadAdapter {
 public:
  virtual ~ImmutableReadAdapter() = default;
  virtual Result<std::vector<std::uint8_t>> get(std::string_view key) = 0;
};

// One batch with its duplicates folded: `keys` holds each distinct key once, in the order of its
// first appearance; `positions[i]` is the index in `keys` of request key i. Keys are equal when
// their bytes are.
struct PreparedReadBatch {
  std::vector<std::string> keys;
  std::vector<std::size_t> positions;

  static PreparedReadBatch create(std::span<const std::string> request);
};

inline constexpr std::size_t kMaxReadConcurrency = 256;

// Why a batch failed.
struct TransferBatchError {
  // The limit was not between 1 and 256.
  struct InvalidConcurrency {
    std::size_t limit = 0;
  };
  // A worker could not start; the system's text. Workers already running were joined.
  struct WorkerStart {
    std::string text;
  };
  // A read failed: the first failing key in request order, its error, its index in `keys` and
  // the number of workers started.
  struct Operation {
    std::string key;
    QuillmereRuntimeError error;
    std::size_t index = 0;
    std::size_t workers = 0;
  };

  std::variant<InvalidConcurrency, WorkerStart, Operation> failure;
};

struct ReadBatchValues {
  // One byte string per request key, in request order.
  std::vector<std::vector<std::uint8_t>> values;
  // Workers started: min(distinct keys, concurrency); 0 for an empty batch.
  std::size_t workers = 0;
};

std::expected<ReadBatchValues, TransferBatchError> execute_native_read_batch(
    ImmutableReadAdapter& adapter, PreparedReadBatch batch, std::size_t concurrency);

}  // namespace quillmere
