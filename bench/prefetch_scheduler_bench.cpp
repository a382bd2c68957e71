// The prefetch scheduler's bookkeeping per page, on one core: 65,536 pages of one base revision
// are submitted, dispatched, completed and taken in a steady stream, with the pending room full
// at 4,096 pages and up to 256 transfers in flight. Every worker's completion runs this
// bookkeeping under one shared lock, so pages per second here bounds the whole connection's
// prefetch rate. Page buffers are recycled, so the figure is the scheduler's alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "concurrency.hpp"
#include "domain.hpp"
#include "prefetch_scheduler.hpp"

namespace {

using namespace quillmere;

constexpr std::uint64_t kPages = 65'536;
constexpr std::uint64_t kPendingPages = 4'096;
constexpr std::uint64_t kConcurrency = 256;
constexpr std::uint64_t kPageBytes = 65'536;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Revision {
  Revision() : base(Digest::of("benchmark revision")) {
    pieces.reserve(kPages);
    for (std::uint64_t i = 0; i < kPages; ++i) pieces.push_back(Digest::of(fmt::format("{}", i)));
  }
  PrefetchPiece piece(std::uint64_t index) const { return {base, index, pieces[index]}; }

  Digest base;
  std::vector<Digest> pieces;
};

PrefetchScheduler bound_scheduler(const Revision& revision) {
  auto policy = FixedConcurrencyPolicy::create(kConcurrency);
  check(policy.has_value(), "policy");
  auto scheduler = PrefetchScheduler::create(
      std::make_unique<FixedConcurrencyPolicy>(std::move(*policy)), kConcurrency, kPendingPages,
      kPendingPages * kPageBytes);
  check(scheduler.has_value(), "scheduler");
  check(scheduler->bind_generation(revision.base, revision.pieces, {}, {}).has_value(), "bind");
  return std::move(*scheduler);
}

// One round: fill the pending room, dispatch what the limit allows, complete it all, take it all.
void stream_all_pages(PrefetchScheduler& scheduler, const Revision& revision,
                      std::vector<PageBytes>& buffers) {
  std::uint64_t next = 0, taken = 0;
  std::vector<ScheduledTransfer> running;
  std::vector<PrefetchPiece> completed;
  while (taken < kPages) {
    while (next < kPages) {
      auto submitted =
          scheduler.submit_speculative(revision.piece(next), FetchPriority::Background, 1);
      check(submitted.has_value(), "submit");
      if (submitted->outcome == SubmitOutcome::NoRoom) break;
      ++next;
    }
    running.clear();
    while (auto transfer = scheduler.next_dispatch()) running.push_back(std::move(*transfer));
    completed.clear();
    for (const ScheduledTransfer& transfer : running) {
      PageBytes bytes = std::move(buffers.back());
      buffers.pop_back();
      check(scheduler.complete(transfer.token, std::move(bytes), 1'000).has_value(), "complete");
      completed.push_back(transfer.piece);
    }
    for (auto& [piece, bytes] : scheduler.take_ready(completed)) {
      buffers.push_back(std::move(bytes));
      ++taken;
    }
    check(!running.empty(), "the stream stalled");
  }
}

void BM_PrefetchSchedulerSteadyStream(benchmark::State& state) {
  const Revision revision;
  std::vector<PageBytes> buffers(kConcurrency, PageBytes(kPageBytes, 0x5a));
  std::optional<PrefetchScheduler> scheduler;
  for (auto _ : state) {
    state.PauseTiming();
    scheduler.reset();
    scheduler.emplace(bound_scheduler(revision));
    state.ResumeTiming();
    stream_all_pages(*scheduler, revision, buffers);
    benchmark::DoNotOptimize(scheduler->snapshot());
  }
  state.SetItemsProcessed(state.iterations() * kPages);
  state.counters["pages_per_second"] =
      benchmark::Counter(static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PrefetchSchedulerSteadyStream)->Unit(benchmark::kMillisecond);

}  // namespace
