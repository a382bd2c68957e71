/*
 * Publishes one revision of a source bucket in a target bucket as a new genesis, with its pieces
 * sealed under a new key. `rotate` chooses the source snapshot, computes the metadata records and
 * digests into a `Plan`, and only then reads the target's cells. An empty target gets the pieces,
 * then the metadata, and last the head, so the head never names objects still to be written. A
 * target whose open head already names the planned genesis is verified against the plan instead,
 * and so is one where another rotation wins the head swap.
 */
#include "key_rotation.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleaning_tenure_texts.hpp"
#include "remote.hpp"
#include "wire_records_ancestry.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {

using remote::remote_wire;

namespace {

// The objects of one upload, handed over in the order they were pushed.
class ObjectBatch final : public ImmutableObjectSource {
 public:
  void push(ImmutableObject object) { objects_.push_back(std::move(object)); }

  // Moves each object out as it is handed over, so a batch can be drained once; an empty optional
  // marks its end.
  Result<std::optional<ImmutableObject>> next_object() override {
    if (objects_.empty()) return std::optional<ImmutableObject>();
    ImmutableObject front = std::move(objects_.front());
    objects_.pop_front();
    return std::optional<ImmutableObject>(std::move(front));
  }

 private:
  std::deque<ImmutableObject> objects_;
};

}  // namespace

// Everything computed before the target is touched.
struct KeyRotator::Plan {
  // The source revision and its page digests.
  SharedRemoteSnapshot source;
  // The parentless revision that starts the target's history, not the source's own.
  Revision revision;
  // `chunks[i]` belongs to `chunk_digests[i]`; `write_metadata` relies on this pairing.
  Manifest manifest;
  // The records are encoded once. The digests are taken over these exact bytes, and the same bytes
  // are uploaded.
  wire::Bytes manifest_bytes;
  wire::Bytes revision_bytes;
  wire::Bytes proof_bytes;
  // Digest of `revision_bytes`; it is what the target's head must name.
  Digest genesis;
  // Digest of `proof_bytes`, a proof that covers the genesis alone.
  Digest proof;
  Digest target_key_identity;

  // `page_count` includes repeated pages, so it can exceed the number of pieces copied: pages A,
  // B, A count as 3 but need 2 pieces.
  KeyRotationReport report(bool head_written) const {
    return KeyRotationReport{
        .source_revision = source->revision->digest,
        .target_revision = genesis,
        .target_key_identity = target_key_identity,
        .source_key_identity = source->revision->revision.encryption_key_id(),
        .page_count = source->piece_digests->size(),
        .head_written = head_written,
    };
  }
};

// The target's cells, decoded; an absent cell is an empty optional. Both being empty is the one
// state in which `rotate` starts writing.
struct KeyRotator::TargetCells {
  std::optional<Digest> floor;
  std::optional<Head> head;
};

// ---- Construction ------------------------------------------------------------------------------

KeyRotator::KeyRotator(RemoteReader source_reader, ClientId client_id,
                       std::shared_ptr<BucketStorage> source, std::shared_ptr<BucketStorage> target,
                       std::shared_ptr<ImmutableBatchReader> target_batch_reader,
                       std::shared_ptr<ImmutableBatchWriter> writer, const EncryptionKey& new_key,
                       SqliteEngineProfile engine_profile)
    : source_reader_(std::move(source_reader)),
      client_id_(std::move(client_id)),
      source_(std::move(source)),
      target_(std::move(target)),
      target_batch_reader_(std::move(target_batch_reader)),
      writer_(std::move(writer)),
      new_key_(new_key),
      engine_profile_(engine_profile) {}

Result<KeyRotator> KeyRotator::with_platform_transfers(
    std::shared_ptr<BucketStorage> source, std::shared_ptr<BucketStorage> target,
    SqliteEngineProfile engine_profile, const std::optional<EncryptionKey>& source_key,
    const EncryptionKey& new_key, ClientId client_id, std::size_t read_concurrency,
    std::uint32_t write_concurrency) {
  // Source and target get separate batch readers with the same limit; a refused limit ends the
  // call before `create` runs.
  auto source_reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!source_reader) return fail(std::move(source_reader).error());
  auto target_reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!target_reader) return fail(std::move(target_reader).error());
  auto writer = PlatformImmutableBatchWriter::create(write_concurrency);
  if (!writer) return fail(std::move(writer).error());
  return create(std::move(source), std::move(target), engine_profile, source_key, new_key,
                std::move(client_id), std::move(*source_reader), std::move(*target_reader),
                std::move(*writer));
}

Result<KeyRotator> KeyRotator::create(std::shared_ptr<BucketStorage> source,
                                      std::shared_ptr<BucketStorage> target,
                                      SqliteEngineProfile engine_profile,
                                      const std::optional<EncryptionKey>& source_key,
                                      const EncryptionKey& new_key, ClientId client_id,
                                      std::shared_ptr<ImmutableBatchReader> source_batch_reader,
                                      std::shared_ptr<ImmutableBatchReader> target_batch_reader,
                                      std::shared_ptr<ImmutableBatchWriter> writer) {
  // A "rotation" to the same key would publish the source again under the key meant to retire.
  if (source_key && *source_key == new_key) {
    // Without a source key there is nothing to compare, and any new key is accepted.
    return contract_violation("new encryption key must differ from the source key");
  }
  // `source` is copied here and moved only below, because the rotator keeps its own pointer for
  // reading the source's cells in `choose_source`.
  RemoteReader source_reader =
      RemoteReader::create(source, engine_profile, source_key, std::move(source_batch_reader));
  return KeyRotator(std::move(source_reader), std::move(client_id), std::move(source),
                    std::move(target), std::move(target_batch_reader), std::move(writer), new_key,
                    engine_profile);
}

// ---- Rotation ----------------------------------------------------------------------------------

Result<KeyRotationReport> KeyRotator::rotate(const std::optional<Digest>& source_revision) {
  // Source and plan come first: a failure in either leaves the target untouched, and the genesis
  // digest must be known before the target's head can be judged.
  auto source = choose_source(source_revision);
  if (!source) return fail(std::move(source).error());
  auto plan = make_plan(std::move(*source));
  if (!plan) return fail(std::move(plan).error());

  auto cells = read_target_cells();
  if (!cells) return fail(std::move(cells).error());
  if (cells->head) {
    // Only an open head on the planned genesis counts as this rotation's result. A target that has
    // since published a further revision, or is being cleaned, is refused like a foreign one.
    if (cells->head->state != HeadState::Open || cells->head->revision != plan->genesis) {
      return contract_violation("key-rotation target contains another published database");
    }
    // A matching head alone is not taken as proof; the target's history and page digests are read
    // back before success is reported.
    QM_TRY_STATUS(verify_existing_target(*cells, *plan));
    return plan->report(false);
  }
  // `publish` writes only the head, so a leftover floor would stay in place and could disagree
  // with the new genesis.
  if (cells->floor) return contract_violation("key-rotation target has a floor without a head");

  // The order matters: a failure midway can leave uploaded objects behind, but no head that names
  // them.
  QM_TRY_STATUS(copy_pieces(*plan));
  QM_TRY_STATUS(write_metadata(*plan));
  return publish(*plan);
}

Result<SharedRemoteSnapshot> KeyRotator::choose_source(
    const std::optional<Digest>& source_revision) {
  if (!source_revision) {
    auto head = source_reader_.resolve_head();
    if (!head) {
      // SyncDeferred alone does not identify the cleaning refusal, so the text is compared too.
      // `kHeadRefused` must therefore stay exactly the message that the head resolution reports;
      // otherwise the refusal passes through without naming the source.
      const QuillmereRuntimeError& error = head.error();
      // The head resolution's refusal is reported about the source.
      if (error.kind() == ErrorKind::SyncDeferred &&
          error.message() == cleaning_tenure::kHeadRefused) {
        return fail(ErrorKind::SyncDeferred, "{}", cleaning_tenure::kSourceRefused);
      }
      return fail(std::move(head).error());
    }
    if (!*head) return contract_violation("key rotation requires a published source");
    return std::move((*head)->snapshot);
  }

  const Digest& named = *source_revision;
  auto cells = remote::observe_cells(*source_);
  if (!cells) return fail(std::move(cells).error());
  // A collection under way deletes what its kept revisions do not reach, which could include
  // pieces of the named revision while they are being copied.
  if (cells->head && cells->head->state == HeadState::Cleaning) {
    return fail(ErrorKind::SyncDeferred, "{}", cleaning_tenure::kSourceRefused);
  }
  if (cells->head && cells->head->revision == named) {
    auto snapshot = source_reader_.resolve_revision(named);
    // Success and every failure other than Missing are final; only Missing leads to the second
    // lookup.
    if (snapshot || snapshot.error().kind() != ErrorKind::Missing) return snapshot;
    // The head moved on (and a collection may have run) since the cells were read.
    return source_reader_.resolve_retained_revision(named);
  }
  // Serves as a check only: its value is dropped, and a revision it refuses ends the call before
  // any snapshot is resolved.
  auto retained = source_reader_.retained_revision(named);
  if (!retained) return fail(std::move(retained).error());
  return source_reader_.resolve_revision_lazily(named);
}

// Works in memory and writes nothing. Each record rests on the one before: page digests give the
// chunks, chunk digests the manifest and revision, the revision's bytes the genesis digest, and
// that digest the proof.
Result<KeyRotator::Plan> KeyRotator::make_plan(SharedRemoteSnapshot source) const {
  Manifest manifest = wire_records::build_manifest(*source->piece_digests);
  // The empty first argument leaves the revision without a parent, as `verify_existing_target`
  // later demands. The hot pieces are taken over from the source revision.
  auto revision = wire_records::make_revision(std::nullopt, manifest.chunk_digests,
                                              client_id_.text(), engine_profile_, 0, {},
                                              source->revision->revision.hot_pieces(), new_key());
  if (!revision) return fail(remote_wire(std::move(revision).error()));
  auto revision_bytes = wire_records::encode_revision(*revision);
  if (!revision_bytes) return fail(remote_wire(std::move(revision_bytes).error()));
  wire::Bytes manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);
  // The digest covers the encoded bytes, so a change in the encoding changes the genesis, and a
  // target rotated earlier would then be refused as another database.
  Digest genesis = Digest::of(std::span<const std::uint8_t>(*revision_bytes));

  auto proof = AncestryProof::build(std::nullopt, {genesis});
  if (!proof) return fail(remote_wire(std::move(proof).error()));
  wire::Bytes proof_bytes = wire_records::encode_ancestry_proof(*proof);
  Digest proof_digest = Digest::of(std::span<const std::uint8_t>(proof_bytes));

  return Plan{
      .source = std::move(source),
      .revision = std::move(*revision),
      .manifest = std::move(manifest),
      .manifest_bytes = std::move(manifest_bytes),
      .revision_bytes = std::move(*revision_bytes),
      .proof_bytes = std::move(proof_bytes),
      .genesis = std::move(genesis),
      .proof = std::move(proof_digest),
      .target_key_identity = wire::key_identity(new_key()),
  };
}

// A cell that is present but cannot be decoded is an error, so a damaged target is not mistaken
// for an empty one.
Result<KeyRotator::TargetCells> KeyRotator::read_target_cells() const {
  auto pair = remote::read_cell_pair(*target_);
  if (!pair) return fail(std::move(pair).error());
  TargetCells cells;
  if (pair->head) {
    auto head = wire_records::decode_head(*pair->head);
    if (!head) return fail(remote_wire(std::move(head).error()));
    cells.head = std::move(*head);
  }
  if (pair->floor) {
    auto floor = wire_records::decode_floor(*pair->floor);
    if (!floor) return fail(remote_wire(std::move(floor).error()));
    cells.floor = std::move(*floor);
  }
  return cells;
}

// ---- Copy and publication ----------------------------------------------------------------------

Status KeyRotator::copy_pieces(const Plan& plan) {
  // Each distinct page once, at its first index, in ascending digest order.
  std::map<Digest, std::uint64_t> first_index;
  const std::vector<Digest>& pages = *plan.source->piece_digests;
  for (std::uint64_t index = 0; index < pages.size(); ++index) {
    // `emplace` leaves an existing entry alone, so the first index wins: pages A, B, A give A at 0
    // and B at 1, and index 2 is never fetched.
    first_index.emplace(pages[index], index);
  }

  auto pinned = source_reader_.pin_revision_read(plan.source->revision->digest);
  if (!pinned) return fail(std::move(pinned).error());

  auto next = first_index.begin();
  while (next != first_index.end()) {
    std::vector<PreparedPieceRead> reads;
    // `next` carries over between rounds, and each batch is written before the next is fetched,
    // which bounds the memory in use. With 2 * kPieceBatch + 1 distinct pages there are three
    // rounds, the last with a single piece.
    for (; next != first_index.end() && reads.size() < kPieceBatch; ++next) {
      auto read = pinned->prepare_piece_read(next->second, next->first);
      if (!read) return fail(std::move(read).error());
      reads.push_back(std::move(*read));
    }
    auto plaintexts = source_reader_.fetch_prepared_pieces(reads);
    if (!plaintexts) return fail(std::move(plaintexts).error());

    ObjectBatch batch;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      std::vector<std::uint8_t>& plaintext = (*plaintexts)[i];
      // A piece is named by the digest of its plaintext, so its name does not depend on the key.
      // Without this check, wrong bytes could be sealed under a right name.
      if (Digest::of(std::span<const std::uint8_t>(plaintext)) != reads[i].digest) {
        return fail(integrity("rotation changed a plaintext piece digest"));
      }
      auto sealed = wire::encode_sealed_piece(new_key(), plaintext, reads[i].digest);
      if (!sealed) return fail(remote_wire(std::move(sealed).error()));
      // The swap releases the plaintext's memory at once, where `clear` would keep the capacity.
      // Otherwise the batch would hold both the plain and the sealed form of each piece until it
      // is written.
      std::vector<std::uint8_t>().swap(plaintext);
      batch.push(ImmutableObject{remote::piece_key(reads[i].digest), std::move(*sealed)});
    }
    QM_TRY_STATUS(writer_->write(*target_, batch));
  }
  return {};
}

Status KeyRotator::write_metadata(const Plan& plan) const {
  ObjectBatch batch;
  std::set<Digest> seen;
  for (std::size_t i = 0; i < plan.manifest.chunk_digests.size(); ++i) {
    const Digest& digest = plan.manifest.chunk_digests[i];
    // Equal chunks share a digest and so an object key: for digests C, C, D the object of C is
    // pushed once.
    if (!seen.insert(digest).second) continue;
    wire::Bytes bytes = wire_records::encode_chunk(plan.manifest.chunks[i]);
    if (Digest::of(std::span<const std::uint8_t>(bytes)) != digest) {
      return fail(integrity("rotation chunk digest is inconsistent"));
    }
    batch.push(ImmutableObject{remote::chunk_key(digest), std::move(bytes)});
  }
  // The table refers to the plan's fields without copying them. The manifest is held against the
  // digest recorded inside the revision, which ties the two records together.
  const struct {
    const wire::Bytes& bytes;
    const Digest& digest;
    const char* inconsistent;
  } records[] = {
      {plan.manifest_bytes, plan.revision.manifest_digest(),
       "rotation manifest digest is inconsistent"},
      {plan.revision_bytes, plan.genesis, "rotation revision digest is inconsistent"},
      {plan.proof_bytes, plan.proof, "rotation ancestry proof digest is inconsistent"},
  };
  for (const auto& record : records) {
    // The writer is called only after every record has passed, so a mismatch here or among the
    // chunks uploads no metadata at all.
    if (Digest::of(std::span<const std::uint8_t>(record.bytes)) != record.digest) {
      return fail(integrity(record.inconsistent));
    }
  }
  batch.push(
      ImmutableObject{remote::manifest_key(plan.revision.manifest_digest()), plan.manifest_bytes});
  batch.push(ImmutableObject{remote::revision_key(plan.genesis), plan.revision_bytes});
  batch.push(ImmutableObject{remote::proof_key(plan.proof), plan.proof_bytes});
  return writer_->write(*target_, batch);
}

Result<KeyRotationReport> KeyRotator::publish(const Plan& plan) const {
  const Head head{
      .revision = plan.genesis, .epoch = 0, .state = HeadState::Open, .ancestry_proof = plan.proof};
  auto head_bytes = wire_records::encode_head(head);
  if (!head_bytes) return fail(remote_wire(std::move(head_bytes).error()));
  // Expecting an absent head keeps the swap from replacing one that appeared after `rotate` read
  // the cells.
  auto swapped = target_->head_swap(std::nullopt, *head_bytes);
  if (!swapped) return fail(std::move(swapped).error());
  if (*swapped) return plan.report(true);

  // Another rotation set the head first: the same genesis is as good as ours.
  auto cells = read_target_cells();
  if (!cells) return fail(std::move(cells).error());
  // A head that is absent again after the lost swap passes this test; `verify_existing_target`
  // then refuses it as lost.
  if (cells->head &&
      (cells->head->state != HeadState::Open || cells->head->revision != plan.genesis)) {
    return contract_violation("key-rotation target head was claimed concurrently");
  }
  QM_TRY_STATUS(verify_existing_target(*cells, plan));
  return plan.report(false);
}

// ---- Verification ------------------------------------------------------------------------------

Status KeyRotator::verify_existing_target(const TargetCells& cells, const Plan& plan) const {
  // The floor may be absent, but with a history of one revision it can stand nowhere except on the
  // genesis.
  if (cells.floor && *cells.floor != plan.genesis) {
    return fail(integrity("key-rotation target floor disagrees with its genesis"));
  }
  if (!cells.head) return fail(integrity("key-rotation target lost its head"));
  // Callers have compared the head's revision but not its proof, so the proof is checked here.
  if (cells.head->ancestry_proof != plan.proof) {
    return fail(integrity("key-rotation target ancestry proof disagrees with its genesis"));
  }

  // Read back through a reader of the new key alone, as the target's clients will.
  RemoteReader target =
      RemoteReader::create(target_, engine_profile_, new_key_, target_batch_reader_);
  auto stabilized = target.stabilize_retained_history();
  if (!stabilized) return fail(std::move(stabilized).error());
  const remote::CellObservation& observed = stabilized->observation;
  // The head may have moved since `cells` was read, so state, revision, proof and floor are tested
  // again on the observation that came with the history.
  if (observed.head) {
    const Head& now = *observed.head;
    if (now.state != HeadState::Open || now.revision != plan.genesis ||
        now.ancestry_proof != plan.proof || (observed.floor && *observed.floor != plan.genesis)) {
      return fail(integrity("key-rotation target head could not be verified"));
    }
  }
  if (!stabilized->history) {
    return fail(integrity("key-rotation target retained history could not be verified"));
  }
  const std::vector<SharedRemoteRevision>& retained = stabilized->history->revisions();
  // The size is tested first, so `front` is never called on an empty list. Exactly one entry means
  // that nothing older is retained beneath the genesis.
  if (retained.size() != 1 || retained.front()->digest != plan.genesis) {
    return fail(integrity("key-rotation target retained history is not a genesis"));
  }

  auto genesis = target.resolve_revision(plan.genesis);
  if (!genesis) return fail(std::move(genesis).error());
  // The whole digest lists are compared, so page count and order must agree as well. As the
  // digests are of plaintext, they can match although the two buckets use different keys.
  if ((*genesis)->revision->revision.parent() ||
      *(*genesis)->piece_digests != *plan.source->piece_digests) {
    return fail(integrity("key-rotation target snapshot disagrees with its source"));
  }
  return {};
}

}  // namespace quillmere
