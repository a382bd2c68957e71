#include "publication_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "platform_thread.hpp"
#include "remote.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

// What encoding one piece needs to know of its source; read-only while workers run.
struct PieceContext {
  const PreparedSync& prepared;
  bool complete;
  const std::set<Digest>& new_piece_set;
  const std::map<Digest, std::uint64_t>& base_positions;
};

QuillmereRuntimeError missing_local_piece(const Digest& digest) {
  return remote::integrity(fmt::format("immutable local piece is missing: {}", digest));
}

// The page of `digest`, checked against it: `local`, the branch's, or in a complete upload from
// the base revision through `reader` (used by a complete upload only) when the branch has none.
Result<std::vector<std::uint8_t>> read_page(const PieceContext& context, RemoteReader* reader,
                                            const Digest& digest,
                                            PreparedPieceSource::PieceRead local) {
  if (!local) return fail(std::move(local).error());
  if (local->has_value()) return std::move(**local);
  const std::optional<Digest>& base = context.prepared.snapshot().base_revision;
  if (!context.complete || !base || context.new_piece_set.contains(digest)) {
    return fail(missing_local_piece(digest));
  }
  auto position = context.base_positions.find(digest);
  if (position == context.base_positions.end()) {
    return fail(ErrorKind::ContractViolation, "complete upload piece is outside the prepared base");
  }
  return reader->fetch_piece(*base, position->second, digest);
}

Result<ImmutableObject> encode_piece(const PieceContext& context, RemoteReader* reader,
                                     const Digest& digest, PreparedPieceSource::PieceRead local) {
  auto page = read_page(context, reader, digest, std::move(local));
  if (!page) return fail(std::move(page).error());
  // The local read and the piece codec of a fetch both checked the page against `digest`, so it
  // is not hashed again, neither here nor for the seal's nonce.
  const std::optional<EncryptionKey>& key = context.prepared.encryption_key();
  auto envelope = key ? wire::encode_sealed_piece(wire::KeyView(*key), *page, digest)
                      : wire::encode_plain_piece(*page);
  if (!envelope) return fail(remote::remote_wire(std::move(envelope).error()));
  return ImmutableObject{remote::piece_key(digest), std::move(*envelope)};
}

}  // namespace

// Pieces a worker reads from the branch in one call: each call may be a hand-off to the database
// owner, which serves one call at a time.
constexpr std::size_t kPiecesPerRead = 8;

// How many pieces in order must be in place before the calling thread, waiting for the first of
// them, is woken: a wake-up per piece is a hand-off per page, while the upload that draws them
// keeps up to the lookahead's worth of objects queued and loses nothing by taking a short run at
// once. At most one read's worth, and a small share of the lookahead, so that workers never wait
// for room because the calling thread has not yet taken what it waits for.
std::size_t wake_run(std::size_t lookahead) {
  return std::clamp<std::size_t>(lookahead / 16, 1, kPiecesPerRead);
}

// The pieces encoded ahead: workers take the next few piece indexes while fewer than the
// lookahead are encoded and not yet taken, read them together, and leave each result in its slot;
// the calling thread takes the slots in order. One mutex guards the counters and the slots and is
// never held while reading or encoding.
class PublicationObjectSource::Workers {
 public:
  Workers(const PieceContext& context, const std::vector<Digest>& pieces, std::size_t first,
          std::size_t lookahead)
      : context_(context), pieces_(pieces), next_(first), taken_(first), lookahead_(lookahead) {}

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts up to `count` workers, each with its own reader for the fetches of a complete upload;
  // the number started, 0 when the system refuses every thread.
  std::size_t start(std::size_t count, const RemoteReader& reader) {
    // Every reader is in place before a worker may hold a reference to one.
    if (context_.complete) readers_.assign(count, reader);
    for (std::size_t k = 0; k < count; ++k) {
      RemoteReader* own = context_.complete ? &readers_[k] : nullptr;
      try {
        threads_.push_back(start_named_thread(fmt::format("quillmere_runtime-publication-{}", k),
                                              [this, own] { work(own); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    return threads_.size();
  }

  // Waits for the piece at `index`, the next one in order. A worker's exception continues here.
  Result<ImmutableObject> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slots_.contains(index) || fatal_ != nullptr; });
    if (fatal_) std::rethrow_exception(fatal_);
    auto found = slots_.find(index);
    Slot slot = std::move(found->second);
    slots_.erase(found);
    taken_ = index + 1;
    lock.unlock();
    // One more piece may be encoded ahead now.
    room_.notify_one();
    if (slot.failure) std::rethrow_exception(slot.failure);
    return std::move(*slot.result);
  }

 private:
  struct Slot {
    std::optional<Result<ImmutableObject>> result;
    std::exception_ptr failure;
  };

  void work(RemoteReader* reader) {
    try {
      std::unique_lock lock(mutex_);
      for (;;) {
        room_.wait(lock, [&] {
          return stopping_ || next_ >= pieces_.size() || next_ < taken_ + lookahead_;
        });
        if (stopping_ || next_ >= pieces_.size()) return;
        const std::size_t first = next_;
        next_ = std::min({first + kPiecesPerRead, pieces_.size(), taken_ + lookahead_});
        const std::size_t end = next_;
        lock.unlock();
        encode_run(reader, first, end);
        lock.lock();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!fatal_) fatal_ = std::current_exception();
      ready_.notify_one();
    }
  }

  // Reads the pieces at [first, end) in one call, then encodes each and leaves it in its slot.
  void encode_run(RemoteReader* reader, std::size_t first, std::size_t end) {
    const std::span<const Digest> digests(pieces_.data() + first, end - first);
    std::vector<PreparedPieceSource::PieceRead> local;
    std::exception_ptr read_failure;
    try {
      local = context_.prepared.read_local_pieces(digests);
    } catch (...) {
      read_failure = std::current_exception();
    }
    for (std::size_t index = first; index < end; ++index) {
      Slot slot;
      if (read_failure) {
        slot.failure = read_failure;
      } else {
        try {
          slot.result.emplace(
              encode_piece(context_, reader, pieces_[index], std::move(local[index - first])));
        } catch (...) {
          slot.failure = std::current_exception();
        }
      }
      bool run_in_place = false;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        slots_.emplace(index, std::move(slot));
        run_in_place = completes_waited_run(index);
        stopping = stopping_;
      }
      // Woken after the unlock, so the calling thread does not wait for the mutex at once.
      if (run_in_place) ready_.notify_one();
      if (stopping) return;
    }
  }

  // Whether the slot just filled at `index` completes the run the calling thread waits for: the
  // pieces from the next one it takes, a wake run of them or up to the last. Under `mutex_`.
  bool completes_waited_run(std::size_t index) const {
    const std::size_t end = std::min(taken_ + wake_run(lookahead_), pieces_.size());
    if (index < taken_ || index >= end) return false;
    for (std::size_t at = taken_; at < end; ++at) {
      if (!slots_.contains(at)) return false;
    }
    return true;
  }

  const PieceContext context_;
  const std::vector<Digest>& pieces_;
  std::vector<RemoteReader> readers_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  // The calling thread waits on `ready_` for its slot, workers on `room_` for the lookahead.
  std::condition_variable ready_;
  std::condition_variable room_;
  std::size_t next_;   // the next piece a worker takes
  std::size_t taken_;  // pieces the calling thread has taken
  const std::size_t lookahead_;
  std::map<std::size_t, Slot> slots_;
  std::exception_ptr fatal_;
  bool stopping_ = false;
};

PublicationObjectSource::PublicationObjectSource(const PreparedSync& prepared,
                                                 std::shared_ptr<const PublicationPlan> plan,
                                                 const RemoteReader& reader,
                                                 std::optional<NamedRecord> proof_object,
                                                 Upload upload)
    : prepared_(prepared),
      plan_(std::move(plan)),
      reader_(reader),
      upload_(upload),
      proof_object_(std::move(proof_object)),
      new_piece_set_(plan_->new_pieces.begin(), plan_->new_pieces.end()) {
  if (upload_ == Upload::Normal) {
    pieces_ = plan_->new_pieces;
    chunk_objects_ = &plan_->changed_chunk_objects;
    return;
  }
  pieces_.assign(plan_->image_pieces.begin(), plan_->image_pieces.end());
  chunk_objects_ = &plan_->chunk_objects;
  const std::vector<Digest>& pages = plan_->prefix->piece_digests;
  for (std::size_t index = 0; index < pages.size(); ++index) {
    if (!new_piece_set_.contains(pages[index])) base_positions_.try_emplace(pages[index], index);
  }
}

PublicationObjectSource::~PublicationObjectSource() { workers_.reset(); }

void PublicationObjectSource::expect_lookahead(std::uint32_t lookahead) {
  if (!drawn_) lookahead_ = lookahead;
}

Result<std::optional<ImmutableObject>> PublicationObjectSource::next_object() {
  drawn_ = true;
  if (piece_cursor_ < pieces_.size()) {
    auto piece = next_piece();
    if (!piece) return fail(std::move(piece).error());
    return std::optional<ImmutableObject>(std::move(*piece));
  }
  return next_record();
}

Result<ImmutableObject> PublicationObjectSource::next_piece() {
  const std::size_t index = piece_cursor_++;
  const PieceContext context{prepared_, upload_ == Upload::Complete, new_piece_set_,
                             base_positions_};
  const std::size_t remaining = pieces_.size() - index;
  if (!workers_ && lookahead_ > 1 && remaining > 1) {
    // Two per core: each worker waits for the database owner's read of every piece it encodes,
    // and another worker's encoding fills that wait.
    const std::size_t cores = usable_cores();
    auto workers = std::make_unique<Workers>(context, pieces_, index, lookahead_);
    if (workers->start(std::min<std::size_t>({2 * cores, lookahead_, remaining}), reader_) > 0) {
      workers_ = std::move(workers);
    }
    // With no worker the pieces are encoded here, one at a time, as they are asked for.
    lookahead_ = 0;
  }
  if (workers_) return workers_->take(index);
  if (upload_ == Upload::Complete && !own_reader_) own_reader_.emplace(reader_);
  return encode_piece(context, own_reader_ ? &*own_reader_ : nullptr, pieces_[index],
                      prepared_.read_local_piece(pieces_[index]));
}

std::shared_ptr<const wire::Bytes> PublicationObjectSource::kept(const wire::Bytes& record) const {
  return std::shared_ptr<const wire::Bytes>(plan_, &record);
}

Result<std::optional<ImmutableObject>> PublicationObjectSource::next_record() {
  const Revision& revision = plan_->revision;
  if (chunk_cursor_ < chunk_objects_->size()) {
    // Checked against its manifest name when the plan was made.
    const NamedRecord& chunk = (*chunk_objects_)[chunk_cursor_++];
    return std::optional(ImmutableObject{remote::chunk_key(chunk.first), kept(chunk.second)});
  }
  if (proof_object_) {
    NamedRecord proof = std::move(*proof_object_);
    proof_object_.reset();
    if (Digest::of(std::span<const std::uint8_t>(proof.second)) != proof.first) {
      return fail(remote::integrity("ancestry proof name disagrees with its bytes"));
    }
    return std::optional(ImmutableObject{remote::proof_key(proof.first), std::move(proof.second)});
  }
  if (manifest_pending_) {
    manifest_pending_ = false;
    if (Digest::of(std::span<const std::uint8_t>(plan_->manifest_bytes)) !=
        revision.manifest_digest()) {
      return fail(remote::integrity("revision manifest name disagrees with its bytes"));
    }
    return std::optional(ImmutableObject{remote::manifest_key(revision.manifest_digest()),
                                         kept(plan_->manifest_bytes)});
  }
  if (revision_pending_) {
    revision_pending_ = false;
    if (Digest::of(std::span<const std::uint8_t>(plan_->revision_bytes)) !=
        plan_->revision_digest) {
      return fail(remote::integrity("revision name disagrees with its bytes"));
    }
    return std::optional(
        ImmutableObject{remote::revision_key(plan_->revision_digest), kept(plan_->revision_bytes)});
  }
  return std::optional<ImmutableObject>();
}

}  // namespace quillmere
