// The ports through which sync steps reach what they drive without knowing its type.
//
// `SyncExchangePort` is how a sync step reaches the bucket: publishing a prepared sync through a
// writer of the caller's choice or the exchange's own, and making sure the exchange has run its
// pending maintenance and can read the head. Steps take the port as a template parameter, so no
// table of operations exists at run time; the exchange context is its implementation. Every
// operation needs the port exclusively and runs on the caller's thread.
//
// `LocalSyncPort` is how a sync step reaches the local side: freezing the pending commits into a
// prepared sync, and recording a publication the bucket accepted. The session implements it; both
// operations are exclusive session operations, called on a host thread, never on an owner thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "publication.hpp"
#include "publication_plan.hpp"
#include "uploads.hpp"

namespace quillmere {

template <typename Port>
concept SyncExchangePort = requires(Port& port, const PreparedSync& prepared,
                                    std::shared_ptr<ImmutableBatchWriter> writer) {
  // Publishes through `writer`, which the caller chose for the uploads.
  { port.exchange_with_writer(prepared, writer) } -> std::same_as<Result<PublicationOutcome>>;
  // Runs pending maintenance and reads the head: success, or why the exchange cannot go on.
  { port.ensure_current_exchange() } -> std::same_as<Status>;
  // Publishes through the port's own writer.
  { port.exchange(prepared) } -> std::same_as<Result<PublicationOutcome>>;
};

template <typename Port>
concept LocalSyncPort = requires(Port& port, std::optional<std::uint64_t> count,
                                 const PublishedSync& published) {
  // True when this call recorded `published`, false when the branch had recorded it already.
  { port.apply_sync(published) } -> std::same_as<Result<bool>>;
  // The first `count` pending commits frozen (all without a count); nothing when none is pending.
  { port.prepare_sync(count) } -> std::same_as<Result<std::optional<PreparedSync>>>;
};

}  // namespace quillmere
