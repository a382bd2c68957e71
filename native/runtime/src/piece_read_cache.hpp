// Pieces the WAL captures of one session read from the local branch, kept by digest, so that
// SQLite reading a main-file page again after its own cache let it go, or a page read ahead with
// an earlier one, is served without a job on the database owner and without reading the local
// store again.
//
// Nothing invalidates an entry: a digest names its bytes for good, and every read looks its piece
// up under the digest the main file holds now, so a page that moved on (a commit's checkpoint, a
// rebase, a replay, a reattachment, a schema change) is found under its new digest or read afresh.
// Only bytes the branch served for their digest enter. Entries leave least recently used first
// once more than `capacity` are held; a cache of capacity 0 holds nothing.
//
// Thread-safe: the connection owners of a session share it. A piece is handed out as a shared
// page, without copying its bytes; they never change.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "domain.hpp"
#include "shared_page.hpp"

namespace quillmere {

class PieceReadCache {
 public:
  explicit PieceReadCache(std::size_t capacity) : capacity_(capacity) {}
  PieceReadCache(const PieceReadCache&) = delete;
  PieceReadCache& operator=(const PieceReadCache&) = delete;

  // The piece's bytes, now the most recently used; none when it is not held.
  std::optional<SharedPage> find(const Digest& digest);
  // Whether the piece is held, leaving the order of use alone.
  bool contains(const Digest& digest) const;
  // Holds `bytes` as the piece `digest` names; the caller vouches that they are its bytes.
  void remember(const Digest& digest, SharedPage bytes);
  std::size_t size() const;

 private:
  using Entry = std::pair<Digest, SharedPage>;

  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::list<Entry> order_;
  std::map<Digest, std::list<Entry>::iterator> index_;
};

}  // namespace quillmere
