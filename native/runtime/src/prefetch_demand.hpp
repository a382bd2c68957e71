// Where pages fetched for a foreground read wait until one batch installs them, so that one
// statement's misses cost one install job instead of one per page.
//
// One `PrefetchDemandBuffer` belongs to each prefetching connection and is touched only on that
// connection's owner thread; it takes no lock. Pages are kept under one generation (compared
// without its install sequence): a page of another generation first empties the buffer. Every
// page is hashed and checked against its digest when it is accepted, and that digest goes with it
// into the batch instead of being taken again. The buffer shares each page with the reader it was
// fetched for instead of keeping a copy. A failed call leaves the buffer as it
// was, except for that emptying, which happens before the page is looked at.
//
// Two marks serve the connection's install bookkeeping: `install_pending` (a demand install was
// submitted and has not taken its batch yet; cleared only by `take_batch`) and `leave_deferred`
// (the foreground ended while that install was pending; cleared by a generation change, `reset`
// and `clear_leave_deferred`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "domain.hpp"
#include "error.hpp"
#include "prefetch_install.hpp"
#include "prefetch_scheduler.hpp"
#include "shared_page.hpp"
#include "verified_page.hpp"

namespace quillmere {

class PrefetchDemandBuffer {
 public:
  // An empty buffer of `capacity` pages; 0 is refused with ContractViolation "prefetch demand
  // buffer must hold at least one page".
  static Result<PrefetchDemandBuffer> create(std::uint64_t capacity);

  // Keeps the page for a later install; answers whether the buffer holds it afterwards (false,
  // changing nothing, when the buffer is full). Integrity "prefetch demand page failed its
  // immutable identity" for bytes that are not one page or do not hash to `digest`; Integrity
  // "prefetch demand page identity changed in one generation" for other content under an index
  // already held.
  Result<bool> accept(const PrefetchInstallGeneration& generation, std::uint64_t index,
                      const Digest& digest, SharedPage bytes);

  // The buffered page at `index` when it has this digest in this generation. A different
  // generation empties the buffer first, as `accept` does.
  std::optional<SharedPage> get(const PrefetchInstallGeneration& generation, std::uint64_t index,
                                const Digest& digest);

  // Empties the buffer and clears `install_pending`: none when nothing is buffered, else the pages
  // sealed into one batch under the buffered generation. A sealing failure is returned and the
  // pages are lost.
  Result<std::optional<PrefetchInstallBatch>> take_batch();

  // Drops the generation and every page and clears `leave_deferred`; `install_pending` stays, since
  // the job it stands for is still queued.
  void reset();

  void mark_install_pending() { install_pending_ = true; }
  void defer_leave() { leave_deferred_ = true; }
  void clear_leave_deferred() { leave_deferred_ = false; }

  bool install_pending() const { return install_pending_; }
  bool leave_deferred() const { return leave_deferred_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t size() const { return pages_.size(); }
  const std::optional<PrefetchInstallGeneration>& generation() const { return generation_; }

 private:
  explicit PrefetchDemandBuffer(std::uint64_t capacity) : capacity_(capacity) {}

  // Empties the buffer when it holds another generation than `generation`.
  void adopt_generation(const PrefetchInstallGeneration& generation);

  std::uint64_t capacity_;
  std::optional<PrefetchInstallGeneration> generation_;
  std::map<std::uint64_t, VerifiedPage> pages_;
  bool install_pending_ = false;
  bool leave_deferred_ = false;
};

}  // namespace quillmere
