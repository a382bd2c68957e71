// Flushes of one directory, shared by the writers of one process that rename into it at about the
// same time. A renamed entry is durable once a flush of its directory that began after the rename
// has ended; one flush covers every rename finished before it began, so writers that rename
// together wait for one flush together instead of each for its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform.hpp"

namespace quillmere {

class DirectoryFlushes {
 public:
  // Runs `rename` under the group's lock, so that a flush either began before the rename or
  // covers it; the rename's place in line, or its failure.
  platform::IoResult<std::uint64_t> rename(const std::function<platform::IoStatus()>& rename);

  // Returns once a flush that began after rename `ticket` has ended, with that flush's result.
  // Runs `flush` on this thread when no flush is running; otherwise waits for the running one and,
  // when that began too early, for or as the next.
  platform::IoStatus flush_through(std::uint64_t ticket,
                                   const std::function<platform::IoStatus()>& flush);

 private:
  // A failed flush: it failed the renames after `after` up to `through`.
  struct Failure {
    std::uint64_t after;
    std::uint64_t through;
    platform::IoError error;
  };

  platform::IoStatus result_for(std::uint64_t ticket) const;

  std::mutex mutex_;
  std::condition_variable settled_changed_;
  std::uint64_t renamed_ = 0;
  // Every rename up to this one is covered by an ended flush.
  std::uint64_t settled_ = 0;
  bool flushing_ = false;
  // Kept for the writers still to read them; a failed directory flush is rare.
  std::vector<Failure> failures_;
};

}  // namespace quillmere
