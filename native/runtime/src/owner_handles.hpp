// The handles that own the session's owner threads: the database owner (over the session's local
// branch) and the shared core of each connection (over its SQLite state). Each keeps its OwnerLoop
// in a mutex-guarded slot and shuts it down exactly once, with the state's own `close` as the final
// job, whether a close asks for it or the last reference goes.
//
// Beside the session's ordinary calls, which pass the admission gate, the handles offer calls that
// skip the gate, for code that already holds the session's barrier or runs as a job on a connection
// owner and would otherwise wait on itself. Any thread but the owner's own may call; a failed call
// leaves the handle as it was.
//
// Closing from the owner's own thread cannot join the thread: it is refused ("local owner cannot
// join itself") and the loop stays in its slot, so a later close from another thread still runs
// the final job and joins. Dropping the last handle on the owner's own thread stops the owner
// without joining it: no new jobs, maintenance discarded, queued foreground jobs and the final
// close still run, the state is dropped, and the thread ends on its own.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "owner.hpp"
#include "session_admission.hpp"

namespace quillmere {

// A state an owner handle can close: `close` releases what the state holds (storage, a lock, an
// SQLite connection) and reports the failure of doing so.
template <typename S>
concept ClosableOwnedState = requires(S& state) {
  { state.close() } -> std::same_as<Status>;
};

// The mutex-guarded slot of one owner loop, shut down at most once: whoever takes the loop out
// shuts it down, everyone else finds the slot empty.
template <ClosableOwnedState S>
class OwnerSlot {
 public:
  explicit OwnerSlot(OwnerLoop<S> loop) { loop_.emplace(std::move(loop)); }
  OwnerSlot(const OwnerSlot&) = delete;
  OwnerSlot& operator=(const OwnerSlot&) = delete;

  // Takes the loop out and shuts it down with the state's close as the final job, outside the
  // mutex; success at once when the slot is already empty. On the owner's own thread the loop stays
  // in its slot and the close is refused ("local owner cannot join itself"), so that a later close
  // from another thread still runs the final job and joins.
  Status close() {
    std::optional<OwnerLoop<S>> taken;
    {
      std::lock_guard lock(mutex_);
      if (!loop_) return {};
      if (loop_->on_owner_thread()) return std::unexpected(owner_errors::cannot_join_itself());
      taken.emplace(std::move(*loop_));
      loop_.reset();
    }
    return taken->shutdown(close_job());
  }

  ~OwnerSlot() {
    if (loop_) loop_->release(close_job());
  }

  // Whether the loop is still in its slot: no close has taken it out yet.
  bool occupied() const {
    std::lock_guard lock(mutex_);
    return loop_.has_value();
  }

 private:
  static FinalJob<S> close_job() {
    return [](S& state) { return state.close(); };
  }

  mutable std::mutex mutex_;
  std::optional<OwnerLoop<S>> loop_;
};

// The submitting side of the database owner, without admission; cheap to copy, any thread may hold
// one.
template <ClosableOwnedState Branch>
class BranchOwnerClient {
 public:
  explicit BranchOwnerClient(OwnerClient<Branch> client) : client_(std::move(client)) {}

  // The job on the foreground lane, waited for (OwnerClient::call).
  template <OwnerJobBody<Branch> Job>
  Result<OwnerJobValue<Job, Branch>> call(Job body) const {
    return client_.call(OwnerLane::Foreground, std::move(body));
  }

  const OwnerClient<Branch>& owner_client() const { return client_; }

 private:
  OwnerClient<Branch> client_;
};

// Holds the database owner's loop; its drop shuts the owner down with the branch's close as the
// final job and discards the result.
template <ClosableOwnedState Branch>
class BranchOwnerInner {
 public:
  explicit BranchOwnerInner(OwnerLoop<Branch> loop) : owner_(std::move(loop)) {}

  // The session's close: shuts the owner down with the branch's close as the final job and keeps
  // the result; once done, later closes and the drop find nothing to do.
  Status close() { return owner_.close(); }

 private:
  OwnerSlot<Branch> owner_;
};

// The session's handle on its database owner.
template <ClosableOwnedState Branch>
struct BranchOwner {
  explicit BranchOwner(SpawnedOwner<Branch> spawned)
      : inner(std::make_shared<BranchOwnerInner<Branch>>(std::move(spawned.loop))),
        client(std::move(spawned.client)) {}

  // Starts the thread "quillmere_runtime-database-owner", which builds the branch with `builder`
  // and then serves its queue; fails as OwnerLoop::spawn_with_client does, with no thread left.
  template <OwnerStateBuilder<Branch> Builder>
  static Result<BranchOwner> spawn(Builder builder) {
    auto spawned = OwnerLoop<Branch>::spawn_with_client(std::string(kDatabaseOwnerThreadName),
                                                        std::move(builder));
    if (!spawned) return std::unexpected(std::move(spawned).error());
    return BranchOwner(std::move(*spawned));
  }

  std::shared_ptr<BranchOwnerInner<Branch>> inner;
  BranchOwnerClient<Branch> client;
};

// The shared core of one connection: its owner's loop and client, and the session's admission gate
// that the connection's ordinary calls pass (none: they skip admission). Held by shared_ptr; the
// last reference closes the owner.
template <ClosableOwnedState State>
class ConnectionOwnerInner {
 public:
  ConnectionOwnerInner(SpawnedOwner<State> spawned, std::shared_ptr<SessionAdmission> admission)
      : owner_(std::move(spawned.loop)),
        client_(std::move(spawned.client)),
        admission_(std::move(admission)) {}
  ConnectionOwnerInner(const ConnectionOwnerInner&) = delete;
  ConnectionOwnerInner& operator=(const ConnectionOwnerInner&) = delete;

  ~ConnectionOwnerInner() { (void)close_unchecked(); }

  // The job on the foreground lane, waited for, without the admission gate.
  template <OwnerJobBody<State> Job>
  Result<OwnerJobValue<Job, State>> call_unchecked(Job body) const {
    return client_.call(OwnerLane::Foreground, std::move(body));
  }

  // Shuts the owner down with the state's close as the final job, without the admission gate;
  // success at once when already closed.
  Status close_unchecked() { return owner_.close(); }

  // Whether the owner loop is still present: false once a close has taken it out, even while
  // that close is still shutting the owner down.
  bool is_open() const { return owner_.occupied(); }

  const OwnerClient<State>& client() const { return client_; }
  const std::shared_ptr<SessionAdmission>& admission() const { return admission_; }

 private:
  OwnerSlot<State> owner_;
  OwnerClient<State> client_;
  std::shared_ptr<SessionAdmission> admission_;
};

}  // namespace quillmere
