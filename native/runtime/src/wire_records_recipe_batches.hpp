// Reading a revision's recipes a batch at a time, for the steps that need every recipe of a
// revision but never all of them at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "canonical_json_skimmer.hpp"
#include "wire.hpp"
#include "wire_records_recipe.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {
namespace wire_records {

// Takes recipes of a revision in their order, one batch at a time.
using RecipeBatchTaker = std::function<WireResult<void>(std::span<const Recipe> recipes)>;

// The recipes of the record `bytes`, handed to `take` at most `batch` (positive) at a time, with
// the refusals of `open_revision_recipes`. `header` is what `decode_revision_header` read from
// these very bytes, which checked their JSON as a whole; here the recipes are read one at a time,
// so no more than a batch of them is ever built. Each batch is checked against its transaction
// IDs and the record's format before it is handed over, so a refusal may follow batches already
// taken, and a record with two faults may be refused for the other one. Sealed recipes are opened
// whole: the seal covers the list.
WireResult<void> read_revision_recipes_in_batches(wire::ByteView bytes, const Revision& header,
                                                  std::optional<wire::KeyView> key,
                                                  std::size_t batch, const RecipeBatchTaker& take);

// The plain recipes of a revision read as its record passes, one element of its "recipes" array
// at a time (as `CanonicalJsonSkimmer` hands them to a sink), and handed to `take` in batches of
// at most `batch` (positive) recipes and about `batch_bytes` of their record: memory holds one
// batch, never the list. Each batch is checked as `read_revision_recipes_in_batches` checks it,
// and the first refusal, of a batch or of `take`, ends the reading: later elements are dropped.
// The elements must be those of the record `header` was read from; the caller checks the
// record's digest before it uses anything `take` was given.
class PlainRecipeStream final : public CanonicalJsonSkimmer::SkippedElementSink {
 public:
  // Refuses at once as the batched reader does when `key` disagrees with the header, and with
  // InvalidRecord "revision recipes are sealed" for a sealed header. `header` must outlive the
  // stream.
  static WireResult<PlainRecipeStream> open(const Revision& header,
                                            std::optional<wire::KeyView> key, std::size_t batch,
                                            std::size_t batch_bytes, RecipeBatchTaker take);
  PlainRecipeStream(PlainRecipeStream&&) noexcept;
  PlainRecipeStream& operator=(PlainRecipeStream&&) noexcept;
  ~PlainRecipeStream() override;

  void element_bytes(std::string_view piece) override;
  void element_ended() override;
  // After the last element: the last batch is handed over and the count checked against the
  // header's transaction IDs; or the first refusal.
  WireResult<void> finish();

 private:
  struct State;
  explicit PlainRecipeStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The sealed recipes of a revision read as its record passes: the "recipes_sealed" string as the
// skimmer hands it over, its Base64 decoded, the list opened and its elements read as they are
// decrypted, and handed to `take` as `PlainRecipeStream` hands them. Memory holds one batch and
// one part's bytes, never the list. The plaintext is authenticated only at the end, and the
// checks run in another order than a whole record's, so a caller uses nothing `take` was given
// before `finish` accepted the list, and reads a refused record whole to learn its exact refusal.
class SealedRecipeStream final : public CanonicalJsonSkimmer::SkippedElementSink {
 public:
  // Refuses at once as the batched reader does when `key` disagrees with the header (a key is
  // required), and with InvalidRecord "revision recipes are not sealed" for a plain header.
  // `header` must outlive the stream.
  static WireResult<SealedRecipeStream> open(const Revision& header,
                                             std::optional<wire::KeyView> key, std::size_t batch,
                                             std::size_t batch_bytes, RecipeBatchTaker take);
  SealedRecipeStream(SealedRecipeStream&&) noexcept;
  SealedRecipeStream& operator=(SealedRecipeStream&&) noexcept;
  ~SealedRecipeStream() override;

  void element_bytes(std::string_view piece) override;
  void element_ended() override;
  // After the last element: accepted when the text was canonical Base64, the seal opened and
  // the list was read to its end with every batch taken; otherwise a refusal.
  WireResult<void> finish();

 private:
  struct State;
  explicit SealedRecipeStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wire_records
}  // namespace quillmere
