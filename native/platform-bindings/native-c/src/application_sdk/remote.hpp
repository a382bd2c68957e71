// `Remote`: the application's handle on one remote bucket, a directory in the bucket layout or a
// bucket the host serves through its bucket-storage table. It owns one runtime exchange with the
// limits it was opened with, and lends that exchange to the databases and snapshots opened with it
// (`share_exchange`). Its own operations are status, collection of retired revisions, recovery of
// an abandoned collection, and close.
//
// Ownership: a remote lives in a `std::shared_ptr`. Every shared exchange keeps the exchange alive
// after the remote is gone; when the last reference goes, the exchange is closed and its failure
// ignored. `close` reports that failure instead, and is refused while any shared exchange lives.
//
// Threads: any thread may call any method. The options never change; the closed flag and the
// count of shared exchanges are guarded by a small lock of the remote's own, so a close and the
// shares that opens take are never interleaved: either the close sees a share and is refused, or
// every later share is refused with `remote_closed`, and no holder ever has a closed exchange.
// Status, collect and recovery hold a share of their own while they run, so a close racing them
// is refused as shared.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "application_sdk/integrator/exchange.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "quillmere_runtime.h"

namespace quillmere::application_sdk {

using CollectionReport = integrator::CollectionReport;

// How many revisions a collection keeps, and at which retained count a collection becomes due.
struct RetentionBounds {
  std::uint64_t keep_last = 0;
  std::uint64_t collect_at = 0;

  bool operator==(const RetentionBounds&) const = default;
};

// A retention policy: bounded, or keeping every revision.
class RetentionPolicy {
 public:
  static constexpr RetentionPolicy bounded(std::uint64_t keep_last, std::uint64_t collect_at) {
    return RetentionPolicy(RetentionBounds{keep_last, collect_at});
  }
  static constexpr RetentionPolicy unbounded() { return RetentionPolicy(std::nullopt); }

  constexpr const std::optional<RetentionBounds>& bounds() const { return bounds_; }

  bool operator==(const RetentionPolicy&) const = default;

 private:
  constexpr explicit RetentionPolicy(std::optional<RetentionBounds> bounds) : bounds_(bounds) {}
  std::optional<RetentionBounds> bounds_;
};

// The defaults are those of the application interface's remote options record.
struct RemoteOptions {
  // With bounds the exchange schedules a collection keeping keep_last revisions once its retained
  // count reaches collect_at; without, it never collects by itself.
  std::optional<RetentionBounds> retention = RetentionBounds{10, 20};
  std::uint32_t read_concurrency = 32;   // 1 to 256 bucket reads at once
  std::uint32_t write_concurrency = 16;  // 1 to 128 bucket writes at once
};

struct RemoteStatus {
  // None while the exchange has not verified its retained history.
  std::optional<std::uint64_t> retained_count;
  // A collection was scheduled after a publication and has not run yet.
  bool maintenance_pending = false;
  // How often scheduling that collection failed and was skipped.
  std::uint64_t deferred_maintenance = 0;
  bool closed = false;

  bool operator==(const RemoteStatus&) const = default;
};

class Remote {
 public:
  // Refuses an empty path, then concurrency out of bounds, before the directory is touched.
  static SdkResult<std::shared_ptr<Remote>> from_directory_with_options(std::string_view path,
                                                                        RemoteOptions options);
  // The table is handed to the runtime unchanged; the runtime calls its callbacks on its transfer
  // threads, several at once.
  static SdkResult<std::shared_ptr<Remote>> from_runtime_storage_with_options(
      const QuillmereRuntimeBucketAdapterV1& adapter, RemoteOptions options);

  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // A closed remote answers without calling the runtime.
  SdkResult<RemoteStatus> status() const;
  // Collects with the policy's keep_last; an unbounded policy is refused before anything else.
  SdkResult<CollectionReport> collect(const RetentionPolicy& policy) const;
  // Closes a collection that another collector abandoned, keeping the remote's own keep_last (10
  // without a policy). Reopening an abandoned tenure collects nothing and reports deferred: a
  // normal collection follows; an empty bucket reports nothing deferred.
  SdkResult<CollectionReport> recover_abandoned_collection() const;
  // Idempotent. Refused while any shared exchange lives; a failed runtime close leaves it open.
  SdkResult<void> close();

  // A further reference to the exchange, counted against close until every copy is dropped.
  SdkResult<std::shared_ptr<integrator::Exchange>> share_exchange() const;
  bool is_closed() const;

  const std::optional<RetentionBounds>& retention() const { return options_.retention; }
  std::uint32_t read_concurrency() const { return options_.read_concurrency; }
  std::uint32_t write_concurrency() const { return options_.write_concurrency; }

 private:
  struct Shared;
  Remote(RemoteOptions options, std::shared_ptr<Shared> shared);
  static SdkResult<std::shared_ptr<Remote>> made(RemoteOptions options,
                                                 integrator::Expected<integrator::Exchange> opened);

  const RemoteOptions options_;
  // The exchange with its count of live shares; shares keep it alive.
  const std::shared_ptr<Shared> shared_;
  // Guards `closed_` and orders every share against close's test of the count.
  mutable std::mutex lifecycle_;
  bool closed_ = false;
};

// The error of a closed remote passed to an operation or an open.
QuillmereError remote_closed_error();

}  // namespace quillmere::application_sdk
