// The objects of one publication attempt, in the order the bucket must receive them: pieces,
// chunks, the ancestry proof, the manifest, and the revision last, so that a revision is never
// present before everything it names.
//
// A piece is the page read from the local branch (or, in a complete upload, fetched from the base
// revision in the bucket), checked against its digest there, then sealed under the database key or
// plainly encoded. Records were encoded and named when the plan was made; each is checked against
// the digest that names it as it is yielded.
//
// Pieces are the costly objects. Once the uploader has said how far ahead it draws
// (`expect_lookahead`), the source encodes that many pieces ahead on its own workers
// ("quillmere_runtime-publication-{n}", at most two per core, since each also waits for its
// local reads, which it asks for a few pieces at a time), so a publication is not held to the one
// core of the uploading thread. The objects, their order, their checks and their failures are
// those of encoding each piece when it is asked for: a failure surfaces at the failing piece's
// position, never earlier. Without a lookahead the source encodes on the calling thread.
//
// One source serves one upload attempt on one thread; it is never shared. The prepared sync, the
// plan and the reader must outlive it. Its workers read the prepared sync (whose piece source
// accepts calls from any thread) and their own copies of the reader; they are joined when the
// source is destroyed, on every path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "publication_plan.hpp"
#include "remote_reader.hpp"
#include "uploads.hpp"

namespace quillmere {

class PublicationObjectSource final : public ImmutableObjectSource {
 public:
  enum class Upload {
    // The prefix's new pieces and changed chunks: the rest is in the bucket with the base.
    Normal,
    // Every piece and chunk of the image again, pages missing locally fetched from the base.
    Complete,
  };

  // `reader` is used only by a complete upload.
  PublicationObjectSource(const PreparedSync& prepared, std::shared_ptr<const PublicationPlan> plan,
                          const RemoteReader& reader, std::optional<NamedRecord> proof_object,
                          Upload upload);
  PublicationObjectSource(const PublicationObjectSource&) = delete;
  PublicationObjectSource& operator=(const PublicationObjectSource&) = delete;
  ~PublicationObjectSource() override;

  // The next object; each call consumes one, failed or not. Failures: the local read's and the
  // remote fetch's; Integrity "immutable local piece is missing: {}" for a page not held locally
  // (a normal upload, or a complete upload without a base or for a new piece); ContractViolation
  // "complete upload piece is outside the prepared base"; the piece codec's through
  // `remote::remote_wire`; Integrity "ancestry proof name disagrees with its bytes", "revision
  // manifest name disagrees with its bytes", "revision name disagrees with its bytes".
  Result<std::optional<ImmutableObject>> next_object() override;

  // Starts encoding up to `lookahead` pieces ahead of the one asked for. Only before the first
  // object is drawn; later calls change nothing.
  void expect_lookahead(std::uint32_t lookahead) override;

 private:
  class Workers;

  Result<ImmutableObject> next_piece();
  Result<std::optional<ImmutableObject>> next_record();
  // A record the plan holds, shared with the plan rather than copied.
  std::shared_ptr<const wire::Bytes> kept(const wire::Bytes& record) const;

  const PreparedSync& prepared_;
  std::shared_ptr<const PublicationPlan> plan_;
  const RemoteReader& reader_;
  Upload upload_;
  std::vector<Digest> pieces_;
  std::size_t piece_cursor_ = 0;
  const std::vector<NamedRecord>* chunk_objects_;
  std::size_t chunk_cursor_ = 0;
  std::optional<NamedRecord> proof_object_;
  bool manifest_pending_ = true;
  bool revision_pending_ = true;
  std::set<Digest> new_piece_set_;
  // Complete upload: each page of the image the prefix did not write, at its first index.
  std::map<Digest, std::uint64_t> base_positions_;
  std::uint32_t lookahead_ = 0;
  bool drawn_ = false;
  std::unique_ptr<Workers> workers_;
  // The calling thread's reader for a complete upload's fetches without workers.
  std::optional<RemoteReader> own_reader_;
};

}  // namespace quillmere
