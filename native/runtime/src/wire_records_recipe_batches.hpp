// Reading a revision's recipes a batch at a time, for the steps that need every recipe of a
// revision but never all of them at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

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

}  // namespace wire_records
}  // namespace quillmere
