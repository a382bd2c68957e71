// The commit path: a captured transaction's pages become pieces and its recipe an outbox commit,
// in one group with the advanced clock. The WAL profile appends in one phase; the rollback profile
// prepares at SQLite's sync of the main file and promotes at the journal's invalidation.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "branch.hpp"
#include "commit.hpp"
#include "reopen_required_texts.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere {
namespace {

// Pieces are keyed by digest, so two different pages under one digest cannot both be stored.
// Callers compare the bytes themselves and raise this instead of letting one page stand in for the
// other.
QuillmereRuntimeError piece_collision(const Digest& digest) {
  return QuillmereRuntimeError(ErrorKind::Integrity,
                               fmt::format("content-addressed piece collision: {}", digest));
}

// Decides whether a reused transaction ID is a retry of the same work. The recipe is passed apart
// from the commit because an outbox commit has dropped its own. The sequence is left out of the
// comparison, so a retry still matches after the clock has moved on.
bool same_intent(const LocalCommit& commit, const Recipe& commit_recipe,
                 SqliteEngineProfile profile, const Recipe& recipe, std::uint64_t piece_count,
                 const std::vector<AfterImage>& after_images) {
  return commit.profile() == profile && commit.piece_count() == piece_count &&
         commit.after_images() == after_images && commit_recipe == recipe;
}

// The name carries the sequence first, and `load_outbox` relies on the listing order that gives.
// The prepared name is built from the same two values and differs in its prefix.
LocalName outbox_name(const LocalCommit& commit) {
  return branch_state::transaction_record_name(branch_state::kOutbox.prefix, commit.sequence(),
                                               commit.transaction_id());
}

LocalName prepared_name(const LocalCommit& commit) {
  return branch_state::transaction_record_name(branch_state::kPrepared.prefix, commit.sequence(),
                                               commit.transaction_id());
}

// `commit`'s stored record, written over `out` from its start.
Status write_commit_record(const LocalCommit& commit, std::vector<std::uint8_t>& out) {
  auto written = commit::encode_local_commit_into(commit, out);
  // The commit was already accepted when it was built, so a failure to encode it is reported as an
  // internal failure rather than as bad input.
  if (!written) return fail(ErrorKind::InternalFailure, "{}", written.error().display());
  return {};
}

Result<std::vector<std::uint8_t>> commit_record(const LocalCommit& commit) {
  std::vector<std::uint8_t> record;
  if (auto written = write_commit_record(commit, record); !written) {
    return std::unexpected(std::move(written).error());
  }
  return record;
}

// The largest record storage an append keeps for the next one.
constexpr std::size_t kKeptRecordStorageBytes = std::size_t{64} << 20;

// The digest `commit` leaves at `index` of the manifest `pages` it applies to; null past its end.
const Digest* page_after(const std::vector<Digest>& pages, const LocalCommit& commit,
                         std::uint64_t index) {
  // The binary search needs the images sorted by page index, an order `normalize_after_images`
  // produces by walking its map. With images for pages 2 and 5, index 3 lands on the image of page
  // 5, does not match, and falls through to the manifest.
  const std::vector<AfterImage>& images = commit.after_images();
  auto found = std::lower_bound(images.begin(), images.end(), index,
                                [](const AfterImage& image, std::uint64_t i) { return image.index < i; });
  if (found != images.end() && found->index == index) return &found->digest;
  // Takes the smaller of the old and new page counts. Shrinking from 10 pages to 6 makes index 7
  // null because the page is gone; growing from 6 to 10 makes it null unless an image supplied it,
  // since the old manifest has no such entry.
  if (index < std::min<std::uint64_t>(pages.size(), commit.piece_count())) return &pages[index];
  return nullptr;
}

}  // namespace

// ---- Shared steps --------------------------------------------------------------------------------

Status LocalBranch::refuse_unless_writable() const {
  // Append and prepare both begin here, before any work is done. A closed branch is reported ahead
  // of an ambiguous one.
  QM_TRY_STATUS(refuse_closed());
  if (ambiguous_) {
    return fail(ErrorKind::StorageUnavailable, "{}", reopen_required::kLocalCommit);
  }
  return {};
}

// Splits the captured pages into ordered (index, digest) images and a map of distinct pieces. It
// takes the page map by value because the bytes are moved out of it into the pieces.
Result<LocalBranch::NormalizedImages> LocalBranch::normalize_after_images(
    PageImages after_images, std::uint64_t piece_count, const PageDigests& known_digests) const {
  // SQLite never writes the lock-byte page, so a database growing past it must be given one.
  if (manifest_.page_count() <= kLockBytePageIndex && piece_count > kLockBytePageIndex &&
      !after_images.contains(kLockBytePageIndex)) {
    // Indexes start at zero, so a database with exactly `kLockBytePageIndex` pages does not
    // contain that page yet; hence `<=` for the old count and `>` for the new one. The zero page
    // is added once, by the commit that crosses the boundary, and then hashed like the others.
    after_images.emplace(kLockBytePageIndex, PageBytes(kDatabasePageBytes, 0));
  }
  NormalizedImages normalized;
  normalized.after_images.reserve(after_images.size());
  auto known = known_digests.begin();  // both in page order
  for (auto& [index, bytes] : after_images) {
    if (bytes.size() != kDatabasePageBytes) {
      return fail(ErrorKind::ContractViolation, "after-image piece has the wrong size");
    }
    while (known != known_digests.end() && known->first < index) ++known;
    // Both sequences are sorted, so one forward pass pairs them up. A digest supplied by the
    // caller saves hashing the page and is taken as given, so it must belong to these very bytes.
    Digest digest = known != known_digests.end() && known->first == index ? known->second
                                                                           : Digest::of(bytes);
    // Equal pages share one piece: if pages 3 and 7 are both all zeros, `pieces` gains one entry
    // while `after_images` gains two that carry the same digest. The second page's bytes are
    // compared before it is allowed to share.
    auto [piece, inserted] = normalized.pieces.try_emplace(digest);
    if (inserted) {
      piece->second = std::move(bytes);
    } else if (piece->second != bytes) {
      return fail(piece_collision(digest));
    }
    normalized.after_images.push_back(AfterImage{index, std::move(digest)});
  }
  return normalized;
}

// An ID with a quarantine tombstone is refused whatever its content, unlike an ID in the outbox,
// which `append_commit` accepts again when the content matches.
Status LocalBranch::refuse_used_identity(std::string_view transaction_id) const {
  if (quarantine_tombstones_.contains(std::string(transaction_id))) {
    return fail(QuillmereRuntimeError::identity_collision(std::string(transaction_id)));
  }
  return {};
}

// Finds a commit by position instead of searching: with a front sequence of 40, sequence 43 sits
// at index 3. The front must be subtracted because published commits leave from there. The pointer
// refers into `outbox_`, so do not keep it across a change to the outbox.
const LocalCommit* LocalBranch::outbox_commit(std::string_view transaction_id) const {
  auto found = outbox_ids_.find(std::string(transaction_id));
  if (found == outbox_ids_.end()) return nullptr;
  // Sequences in the outbox are consecutive.
  return &outbox_[found->second - outbox_.front().sequence()];
}

// Call this in sequence order and only for a record already in storage, with the digest of the
// exact bytes stored there. `read_dropped_record` later compares against that digest, so any other
// value would make the recipe unreadable.
void LocalBranch::push_outbox(const LocalCommit& commit, Digest record_digest) {
  outbox_ids_.insert_or_assign(commit.transaction_id(), commit.sequence());
  // Its record is durable: the recipe, most of a commit's weight, is read back from it when needed.
  outbox_.push_back(commit.without_recipe(std::move(record_digest)));
}

namespace {

QuillmereRuntimeError stored_commit_disagrees() {
  return QuillmereRuntimeError(ErrorKind::Integrity,
                               "stored outbox commit disagrees with the branch");
}

}  // namespace

Result<wire::Bytes> LocalBranch::read_dropped_record(const LocalCommit& commit) const {
  QM_TRY_STATUS(refuse_closed());
  auto bytes = storage_->read(outbox_name(commit));
  if (!bytes) {
    // The branch lists this commit as pending, so its record has to exist. Absence therefore
    // becomes an integrity error, while other storage errors pass through unchanged.
    if (bytes.error().kind() == ErrorKind::Missing) return fail(stored_commit_disagrees());
    return std::unexpected(std::move(bytes).error());
  }
  // The record must be the very one the recipe was dropped from.
  if (Digest::of(std::span<const std::uint8_t>(*bytes)) != commit.record_digest()) {
    return fail(stored_commit_disagrees());
  }
  return std::move(*bytes);
}

// Returns the recipe from memory if the commit still holds it, and otherwise decodes it from the
// outbox record. The result is not cached in the commit, so another call for a dropped recipe
// reads storage again.
Result<std::shared_ptr<const Recipe>> LocalBranch::read_recipe(const LocalCommit& commit) const {
  if (commit.holds_recipe()) return commit.shared_recipe();
  auto bytes = read_dropped_record(commit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto stored = commit::decode_local_commit(*bytes);
  // Dropping the decoded commit's recipe under the same digest gives the form `push_outbox` keeps,
  // so a single comparison covers the remaining fields.
  if (!stored || stored->without_recipe(*commit.record_digest()) != commit) {
    return fail(stored_commit_disagrees());
  }
  return stored->shared_recipe();
}

// Gives the encoded recipe without decoding it. A recipe still in memory is encoded on its own, so
// its size is that of the whole buffer; a stored one is located inside its commit record.
Result<StoredRecipeBytes> LocalBranch::read_recipe_bytes(const LocalCommit& commit) const {
  if (commit.holds_recipe()) {
    StoredRecipeBytes held;
    wire_records::write_recipe(commit.recipe(), held.record);
    held.size = held.record.size();
    return held;
  }
  auto bytes = read_dropped_record(commit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The digest vouches for the recipe's bytes, validated when the record was written or opened;
  // the fields around them must still describe this commit.
  auto place = commit::recipe_place(commit, *bytes);
  if (!place) return fail(stored_commit_disagrees());
  // The whole record is moved into the result and the recipe addressed by offset and size, which
  // avoids copying it out.
  return StoredRecipeBytes{std::move(*bytes), place->offset, place->size};
}

// The returned function captures a plain pointer to this branch, so it must not be called after
// the branch has been moved or destroyed. The same holds for `recipe_bytes_reader`.
LocalRecipeReader LocalBranch::recipe_reader() const {
  return [this](const LocalCommit& commit) { return read_recipe(commit); };
}

LocalRecipeBytesReader LocalBranch::recipe_bytes_reader() const {
  return [this](const LocalCommit& commit) { return read_recipe_bytes(commit); };
}

// Builds the commit at sequence `next_commit_` without advancing the counter. It moves
// `after_images` out of `normalized` but leaves `pieces` for the page plan, so a comparison with
// `same_intent` has to come before this call.
Result<LocalCommit> LocalBranch::build_commit(const TransactionId& transaction_id,
                                              SqliteEngineProfile profile,
                                              std::shared_ptr<const Recipe> recipe,
                                              NormalizedImages& normalized,
                                              std::uint64_t piece_count) const {
  auto commit = LocalCommit::create(next_commit_, transaction_id.text(), profile,
                                    manifest_.page_count(), piece_count, std::move(recipe),
                                    std::move(normalized.after_images));
  if (!commit) return fail(to_runtime_error(commit.error(), ErrorKind::ContractViolation));
  // Checking against the current manifest here is what lets `append_commit` ignore the result of
  // `apply` once the group has been written.
  auto valid = manifest_.validate(*commit);
  if (!valid) return std::unexpected(std::move(valid).error());
  return std::move(*commit);
}

// Works out which pieces to write and which to evict so that the projected protected set fits the
// budget. It is a template because append passes a pair of sets and prepare a single one. Nothing
// is written or evicted here; `page_operations` and `apply_page_plan` carry the plan out.
template <typename Protected>
Result<LocalBranch::PagePlan> LocalBranch::plan_pages(const std::map<Digest, PageBytes>& pieces,
                                                      const Protected& projected) {
  // A resident piece will not be written again, so its stored bytes must equal the incoming ones.
  // This comes before the budget checks, which means a collision is reported first.
  for (const auto& [digest, bytes] : pieces) {
    if (!pieces_.is_resident(digest)) continue;
    auto stored = read_digest(digest);
    if (!stored) return std::unexpected(std::move(stored).error());
    if (*stored != bytes) return fail(piece_collision(digest));
  }
  auto projected_bytes = piece_bytes(projected.size());
  if (!projected_bytes) return std::unexpected(std::move(projected_bytes).error());
  // Protected pieces cannot be evicted, so this limit is tested before eviction is planned. With
  // room for 100 pieces and 101 of them protected, no choice of evictions would help.
  if (*projected_bytes > local_budget_bytes_) {
    return fail(ErrorKind::WriteCapacityExceeded,
                "unpublished pieces require {} bytes, above budget {}", *projected_bytes,
                local_budget_bytes_);
  }
  PagePlan plan;
  PieceSet incoming;
  for (const auto& [digest, bytes] : pieces) {
    if (pieces_.is_resident(digest)) continue;
    plan.new_pieces.push_back(digest);
    incoming.insert(digest);
  }
  auto evictions = plan_evictions(incoming, projected);
  if (!evictions) return std::unexpected(std::move(evictions).error());
  // Two layers of result: an outer error means planning itself failed, while an empty inner value
  // means no set of evictions makes the incoming pieces fit.
  if (!*evictions) {
    return fail(ErrorKind::WriteCapacityExceeded, "unpublished commit cannot fit in local budget");
  }
  plan.evictions = std::move(**evictions);
  return plan;
}

// Turns a plan into storage operations, evictions first. The page bytes are moved out of `pieces`,
// so afterwards only its digests are usable.
std::vector<LocalOperation> LocalBranch::page_operations(const PagePlan& plan,
                                                         std::map<Digest, PageBytes>& pieces) {
  std::vector<LocalOperation> operations;
  // Leaves room for the most that a caller adds: prepare may delete an old prepared record, put
  // the new one and put the clock. Append adds two.
  operations.reserve(plan.evictions.size() + plan.new_pieces.size() + 3);
  for (const Digest& digest : plan.evictions) {
    operations.push_back(LocalOperation{LocalOperation::Delete{branch_state::piece_name(digest)}});
  }
  for (const Digest& digest : plan.new_pieces) {
    operations.push_back(LocalOperation{
        LocalOperation::Put{branch_state::piece_name(digest), std::move(pieces.at(digest))}});
  }
  return operations;
}

// Callers run this only after `commit_group` has reported true, so the resident set in memory does
// not get ahead of storage.
void LocalBranch::apply_page_plan(const PagePlan& plan) {
  apply_evictions(plan.evictions);
  for (const Digest& digest : plan.new_pieces) pieces_.add_verified(digest);
}

// ---- Append (WAL profile) ------------------------------------------------------------------------

Result<bool> LocalBranch::append_commit(const TransactionId& transaction_id,
                                        SqliteEngineProfile profile, Recipe recipe,
                                        PageImages after_images, std::uint64_t piece_count) {
  return append_commit(transaction_id, profile, std::make_shared<const Recipe>(std::move(recipe)),
                       std::move(after_images), piece_count);
}

Result<bool> LocalBranch::append_commit(const TransactionId& transaction_id,
                                        SqliteEngineProfile profile,
                                        std::shared_ptr<const Recipe> recipe,
                                        PageImages after_images, std::uint64_t piece_count,
                                        const PageDigests& known_digests) {
  QM_TRY_STATUS(refuse_unless_writable());
  if (recipe == nullptr) return fail(ErrorKind::ContractViolation, "local commit recipe is missing");
  // A prepared commit was built for the current `next_commit_` and checked against the current
  // manifest. An append in between would take its sequence and change the manifest beneath it.
  if (prepared_) {
    return fail(ErrorKind::ContractViolation, "a prepared transaction must be resolved first");
  }
  auto normalized = normalize_after_images(std::move(after_images), piece_count, known_digests);
  if (!normalized) return std::unexpected(std::move(normalized).error());
  QM_TRY_STATUS(
      rebase::require_allowed_replay(rebase_, replay_queue_, transaction_id.text(), *recipe));
  QM_TRY_STATUS(refuse_used_identity(transaction_id.text()));
  // A known ID is either a retry or a collision. A retry with equal content returns false and
  // writes nothing; different content is refused. The earlier recipe has to be read back for this,
  // and a failed read is passed on rather than treated as a mismatch.
  if (const LocalCommit* existing = outbox_commit(transaction_id.text())) {
    auto existing_recipe = read_recipe(*existing);
    if (!existing_recipe) return std::unexpected(std::move(existing_recipe).error());
    if (same_intent(*existing, **existing_recipe, profile, *recipe, piece_count,
                    normalized->after_images)) {
      return false;
    }
    return fail(QuillmereRuntimeError::identity_collision(transaction_id.text()));
  }
  auto commit = build_commit(transaction_id, profile, std::move(recipe), *normalized, piece_count);
  if (!commit) return std::unexpected(std::move(commit).error());
  // Takes over the buffer kept from the previous append so that its allocation can be reused. If a
  // later step returns early the buffer is simply freed, and the next append starts from an empty
  // one.
  std::vector<std::uint8_t> record = std::move(record_storage_);
  if (auto written = write_commit_record(*commit, record); !written) {
    return std::unexpected(std::move(written).error());
  }
  // The digest is taken now because the record is moved into its operation further down.
  const Digest record_digest = Digest::of(std::span<const std::uint8_t>(record));

  // What the commit leaves protected: what is protected now, its own pieces, and the WAL view's
  // pages that will differ from the manifest once it is applied.
  PieceSet added;
  for (const auto& [digest, bytes] : normalized->pieces) {
    if (!protected_pieces_.contains(digest)) added.insert(digest);
  }
  const std::vector<Digest>& pages = manifest_.pages();
  add_wal_view_protection(added, [&](std::uint64_t index) {
    return page_after(pages, *commit, index);
  });
  // Removes what is already protected, keeping `added` disjoint from `protected_pieces_`. A piece
  // therefore cannot stand in both halves of the projected set, whose size is charged against the
  // budget.
  for (auto it = added.begin(); it != added.end();) {
    it = protected_pieces_.contains(*it) ? added.erase(it) : std::next(it);
  }
  auto plan = plan_pages(normalized->pieces, ProtectedPieces{protected_pieces_, added});
  if (!plan) return std::unexpected(std::move(plan).error());

  // At the maximum, adding one would wrap to zero and later commits would repeat old sequences.
  if (next_commit_ == UINT64_MAX) {
    return fail(ErrorKind::InternalFailure, "branch commit clock overflowed");
  }
  auto clock = clock_put(next_commit_ + 1, next_operation_);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations = page_operations(*plan, normalized->pieces);
  // Remembers the record's position rather than a reference, since the pushes that follow may
  // reallocate the vector.
  const std::size_t record_operation = operations.size();
  operations.push_back(LocalOperation{LocalOperation::Put{outbox_name(*commit), std::move(record)}});
  operations.push_back(std::move(*clock));
  // The group ID comes from the transaction and the append path, whereas prepare and abort take
  // theirs from the maintenance clock.
  auto group = rebase::transaction_group_id(rebase_, rebase::CommitPath::Append,
                                            transaction_id.text());
  if (!group) return std::unexpected(std::move(group).error());

  auto applied = commit_group(group->text(), operations);
  // A storage keeps nothing of an operation once its commit returned.
  auto& stored = std::get<LocalOperation::Put>(operations[record_operation].operation).value;
  // Recovers the buffer before the outcome is examined, so a failed append keeps it too. The limit
  // is 64 × 2^20 = 67,108,864 bytes of capacity; a larger buffer is freed with `operations`, so
  // one huge commit does not pin its memory.
  if (stored.capacity() <= kKeptRecordStorageBytes) record_storage_ = std::move(stored);
  if (!applied) return applied;
  if (!*applied) return fail(ErrorKind::Integrity, "transaction receipt has no visible outbox record");

  // The branch's counters, pieces, manifest and outbox change only from here on, after the group
  // was accepted. The returns above leave them as they were.
  ++next_commit_;
  apply_page_plan(*plan);
  // Validated against this very manifest above, so it applies.
  (void)manifest_.apply(*commit);
  push_outbox(*commit, record_digest);
  // Nothing is removed from protection by an append, so the new digests can be merged in without
  // recomputing the whole set.
  protected_pieces_.merge(added);
  return true;
}

// ---- Prepare, promote, abort (rollback profile) --------------------------------------------------

Result<bool> LocalBranch::prepare_commit(const TransactionId& transaction_id,
                                         SqliteEngineProfile profile, Recipe recipe,
                                         PageImages after_images, std::uint64_t piece_count) {
  // The first phase stores the pages and a prepared record but leaves the manifest, the outbox and
  // `next_commit_` alone. The transaction counts as committed only after `promote_prepared`.
  QM_TRY_STATUS(refuse_unless_writable());
  auto normalized = normalize_after_images(std::move(after_images), piece_count);
  if (!normalized) return std::unexpected(std::move(normalized).error());
  // Prepare uses the prefix form of the replay check. `promote_prepared` checks the stored recipe
  // again with the form that append uses.
  QM_TRY_STATUS(rebase::require_allowed_replay_prefix(rebase_, replay_queue_,
                                                      transaction_id.text(), recipe));
  QM_TRY_STATUS(refuse_used_identity(transaction_id.text()));
  // Stricter than append: an ID already in the outbox is refused even with equal content, because
  // that transaction has finished and cannot return to its first phase.
  if (outbox_commit(transaction_id.text()) != nullptr) {
    return fail(QuillmereRuntimeError::identity_collision(transaction_id.text()));
  }
  if (prepared_) {
    if (prepared_->transaction_id() != transaction_id.text()) {
      return fail(ErrorKind::ContractViolation, "another transaction is already prepared");
    }
    // An identical second prepare returns false and writes nothing. `prepared_` still holds its
    // recipe, so no read from storage is needed for the comparison.
    if (same_intent(*prepared_, prepared_->recipe(), profile, recipe, piece_count,
                    normalized->after_images)) {
      return false;
    }
    // The same transaction with other content replaces its prepared record below.
  }
  auto commit = build_commit(transaction_id, profile, std::make_shared<const Recipe>(std::move(recipe)),
                             *normalized, piece_count);
  if (!commit) return std::unexpected(std::move(commit).error());
  auto record = commit_record(*commit);
  if (!record) return std::unexpected(std::move(record).error());

  // Computed afresh: a replaced prepared commit's pieces are not kept for it.
  PieceSet projected = recorded_protection(rebase_staging_, false);
  for (const auto& [digest, bytes] : normalized->pieces) projected.insert(digest);
  // Prepare does not change the manifest, so the WAL view is compared with the present pages, not
  // with those the commit would leave as `page_after` gives them.
  const std::vector<Digest>& pages = manifest_.pages();
  add_wal_view_protection(projected, [&](std::uint64_t index) -> const Digest* {
    return index < pages.size() ? &pages[index] : nullptr;
  });
  auto plan = plan_pages(normalized->pieces, projected);
  if (!plan) return std::unexpected(std::move(plan).error());

  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations = page_operations(*plan, normalized->pieces);
  const LocalName name = prepared_name(*commit);
  // Under an unchanged name the Put below overwrites the old record. Under a different name the
  // old one must go in the same group, or two prepared records would remain and `load_prepared`
  // would refuse the branch.
  if (prepared_ && prepared_name(*prepared_) != name) {
    operations.push_back(LocalOperation{LocalOperation::Delete{prepared_name(*prepared_)}});
  }
  operations.push_back(LocalOperation{LocalOperation::Put{name, std::move(*record)}});
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return applied;
  if (!*applied) return fail(ErrorKind::Integrity, "prepare receipt has no visible transaction");

  // Only the operation counter advances. The commit's sequence stays unclaimed until promotion.
  next_operation_ = step->clock.next_operation;
  apply_page_plan(*plan);
  prepared_ = std::move(*commit);
  // Replaces the set instead of merging into it, so pieces needed only by a replaced prepared
  // commit lose their protection.
  protected_pieces_ = std::move(projected);
  return true;
}

// The second phase writes no pages, since prepare already stored them. One group puts the outbox
// record, deletes the prepared one, advances the commit clock and deletes the named auxiliary
// entries.
Result<LocalCommit> LocalBranch::promote_prepared(const TransactionId& transaction_id,
                                                  const std::vector<LocalName>& auxiliary_names) {
  QM_TRY_STATUS(refuse_closed());
  if (!prepared_ || prepared_->transaction_id() != transaction_id.text()) {
    return fail(ErrorKind::ContractViolation, "no matching prepared transaction exists");
  }
  // A copy, because `prepared_` is reset before the commit is applied, pushed and returned. The
  // returned commit keeps its recipe, although the outbox entry does not.
  LocalCommit commit = *prepared_;
  QM_TRY_STATUS(rebase::require_allowed_replay(rebase_, replay_queue_, transaction_id.text(),
                                               commit.recipe()));
  QM_TRY_STATUS(manifest_.validate(commit));
  if (next_commit_ == UINT64_MAX) {
    return fail(ErrorKind::InternalFailure, "branch commit clock overflowed");
  }
  auto record = commit_record(commit);
  if (!record) return std::unexpected(std::move(record).error());
  const Digest record_digest = Digest::of(std::span<const std::uint8_t>(*record));
  auto clock = clock_put(next_commit_ + 1, next_operation_);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation{LocalOperation::Put{outbox_name(commit), std::move(*record)}});
  // Sharing a group with the outbox Put moves the commit from one name to the other in one step.
  operations.push_back(LocalOperation{LocalOperation::Delete{prepared_name(commit)}});
  operations.push_back(std::move(*clock));
  QM_TRY_STATUS(append_auxiliary_deletes(auxiliary_names, operations));
  auto group = rebase::transaction_group_id(rebase_, rebase::CommitPath::Promote,
                                            transaction_id.text());
  if (!group) return std::unexpected(std::move(group).error());

  auto applied = commit_group(group->text(), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(ErrorKind::Integrity, "commit receipt has no visible outbox record");

  ++next_commit_;
  prepared_.reset();
  (void)manifest_.apply(commit);
  push_outbox(commit, record_digest);
  // Runs last so that protection is computed from the new outbox and manifest, with no prepared
  // commit left.
  refresh_protected();
  return commit;
}

// Returns false when nothing is prepared, so a repeated abort is not an error. A prepared
// transaction with another ID is left alone and reported.
Result<bool> LocalBranch::abort_prepared(const TransactionId& transaction_id,
                                         const std::vector<LocalName>& auxiliary_names) {
  QM_TRY_STATUS(refuse_closed());
  if (!prepared_) return false;
  if (prepared_->transaction_id() != transaction_id.text()) {
    return fail(ErrorKind::ContractViolation, "prepared transaction identity disagrees");
  }
  // Abort spends an operation number but no commit sequence. If sequence 12 was prepared and
  // aborted, the next commit gets 12 again and the outbox stays free of gaps.
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation{LocalOperation::Delete{prepared_name(*prepared_)}});
  operations.push_back(std::move(*clock));
  QM_TRY_STATUS(append_auxiliary_deletes(auxiliary_names, operations));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return applied;
  if (!*applied) {
    return fail(ErrorKind::Integrity, "abort receipt has no visible prepared transition");
  }
  next_operation_ = step->clock.next_operation;
  // Its pieces stay resident, no longer protected.
  prepared_.reset();
  refresh_protected();
  return true;
}

}  // namespace quillmere
