// `Exchange`: the SDK's handle on one runtime exchange, a connection to one remote bucket (a
// directory, or storage the host supplies as a callback table). It opens and closes the exchange,
// reads the remote head, runs the exchange step of a prepared sync, rotates the encryption key,
// collects and reports status. The client holds only the exchange token.
//
// Move-only; remotes share one through a `std::shared_ptr`. Several threads may call an open
// exchange at once (the runtime serializes work on it); `close` needs the only reference. A
// closed exchange (token 0) refuses every operation but `close` with "quillmere Runtime exchange
// is closed", before any runtime call. Dropping an open exchange closes it and ignores failures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "application_sdk/integrator/runtime_calls.hpp"
#include "application_sdk/integrator/secret_key.hpp"
#include "quillmere_runtime.h"

namespace quillmere::application_sdk::integrator {

using Digest = std::array<std::uint8_t, 32>;

class PreparedSync;

struct ExchangeOptions {
  std::uint32_t read_concurrency = 16;
  std::uint32_t write_concurrency = 16;
  // Target and high watermark of retained revisions; none sends 0 and 0.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> retention;
};

// The result of one exchange step. Owns the runtime's sync-outcome token and releases it when
// dropped; the apply step uses it before.
class PublicationOutcome {
 public:
  PublicationOutcome() = default;
  ~PublicationOutcome();
  PublicationOutcome(PublicationOutcome&& other) noexcept;
  PublicationOutcome& operator=(PublicationOutcome&& other) noexcept;
  PublicationOutcome(const PublicationOutcome&) = delete;
  PublicationOutcome& operator=(const PublicationOutcome&) = delete;

  bool published = false;
  std::uint32_t kind = 0;  // 1 published, 2 conflict
  std::uint64_t outcome = 0;
  // The session whose prepared sync this came from.
  std::uint64_t session = 0;
  Digest identifier{};
  std::optional<Digest> base;
  std::optional<Digest> published_revision;  // published only
  std::optional<Digest> remote_head;
  bool remote_observed = false;
  std::uint64_t head_epoch = 0;
  std::uint64_t remote_epoch = 0;
  std::uint64_t published_count = 0;
  // A conflict's reason, lossily decoded; empty when none was given.
  std::string detail;

 private:
  // Releases a token still held; a failed release keeps it.
  void release_held();
};

struct KeyRotationOptions {
  std::uint8_t engine_profile = 1;  // sent plus one
  std::uint32_t read_concurrency = 8;
  std::uint32_t write_concurrency = 8;
  std::optional<std::string> client_id;
  // Always present.
  SecretKey new_key = Digest{};
  // None for a source stored without encryption.
  SecretKey source_key;
  std::optional<Digest> revision;
};

struct KeyRotationReport {
  Digest source_revision{};
  Digest target_revision{};
  Digest new_key_identity{};
  std::uint64_t count = 0;
  std::optional<Digest> source_key_identity;
  // False when an identical earlier rotation had already written the target.
  bool written = false;

  bool operator==(const KeyRotationReport&) const = default;
};

struct CollectionReport {
  std::optional<Digest> floor_before;
  std::optional<Digest> floor_after;
  // No complete collection happened (the heads did not settle, another collector held the tenure,
  // recovery ran, or the tenure was lost): another collection is still needed.
  bool deferred = false;
  // The head's epoch, the objects retained, the objects deleted.
  std::array<std::uint64_t, 3> counters{};

  bool operator==(const CollectionReport&) const = default;
};

struct ExchangeStatus {
  std::optional<std::uint64_t> retained_count;
  bool maintenance_pending = false;
  std::uint64_t deferred_maintenance = 0;
  std::optional<CollectionReport> last_collection;

  bool operator==(const ExchangeStatus&) const = default;
};

// Checks a collection-report record; none when it says no collection ran.
Expected<std::optional<CollectionReport>> decode_collection_report(
    const QuillmereRuntimeCollectionReportV1& record);

class Exchange {
 public:
  static Expected<Exchange> open_filesystem(std::string_view root, const ExchangeOptions& options);
  // `adapter` is the host's bucket table, passed through unchanged.
  static Expected<Exchange> open_with_bucket(const QuillmereRuntimeBucketAdapterV1* adapter,
                                             const ExchangeOptions& options);

  Exchange() = default;
  ~Exchange();
  Exchange(Exchange&& other) noexcept;
  Exchange& operator=(Exchange&& other) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Succeeds when the remote head can be read.
  Checked ensure_current() const;
  // None for a bucket never published to.
  Expected<std::optional<Digest>> current_revision() const;
  // Publishes the prepared sync or finds a conflict; upload pacing is the runtime's default.
  Expected<PublicationOutcome> exchange_with_uploads(const PreparedSync& prepared) const;
  static Expected<KeyRotationReport> rotate_encryption_key(const Exchange& source,
                                                           const Exchange& target,
                                                           const KeyRotationOptions& options);
  Expected<CollectionReport> collect(std::uint64_t keep_last, bool recover_abandoned) const;
  Expected<ExchangeStatus> status() const;
  // Close, then release; a failure keeps the token so that `close` can run again.
  Checked close();

  std::uint64_t handle() const { return handle_; }

 private:
  explicit Exchange(std::uint64_t handle) : handle_(handle) {}
  Checked require_open() const;

  std::uint64_t handle_ = 0;
};

}  // namespace quillmere::application_sdk::integrator
