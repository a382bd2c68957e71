/*
 * Decodes the variable-length details of a rebase and cross-checks them against the fixed-size
 * result record. `decode_rebase_result` picks the format from the four magic bytes, then one
 * DetailReader moves through the rest strictly in wire order, with `read_quarantine` consuming one
 * record per loop turn. Because the reader only carries a position, reads cannot be reordered
 * without changing what they mean. The first failure ends decoding, and no partial result is
 * returned.
 */
#include "application_sdk/integrator/rebase_details.hpp"

#include <cstring>

#include "application_sdk/integrator/buffer_readers.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

// Sequence (8), code flag (1), code (4), three strings (8 each), statement count (8).
constexpr std::uint64_t kMinimumQuarantineBytes = 45;
// A string and a byte field, each at least its length.
constexpr std::uint64_t kMinimumStatementBytes = 16;

// Reads one record and leaves the reader at the start of the next, so it must consume exactly the
// fields of the format; `with_recipe` has to match the magic or every later field would be
// misread.
Expected<QuarantineRecord> read_quarantine(DetailReader& reader, bool with_recipe) {
  QuarantineRecord record;
  // The flag is judged as soon as its byte is there, before the code's bytes are needed.
  auto sequence = reader.fixed(8);
  if (!sequence) return std::unexpected(sequence.error());
  auto flag = reader.fixed(1);
  if (!flag) return std::unexpected(flag.error());
  if ((*flag)[0] > 1) return refuse("encoded rebase error-code flag is invalid");
  auto code = reader.fixed(4);
  if (!code) return std::unexpected(code.error());
  record.sequence = big_endian(*sequence);
  // The four code bytes are present and consumed even when the flag is 0; only the value is
  // dropped. An error code of 0 with flag 1 therefore stays distinct from no code.
  if ((*flag)[0] == 1) record.error_code = static_cast<std::uint32_t>(big_endian(*code));
  // The list order is the wire order of the three strings.
  for (std::string* text : {&record.error_name, &record.error_message, &record.transaction_id}) {
    auto read = reader.string();
    if (!read) return std::unexpected(read.error());
    *text = std::move(*read);
  }
  auto statements = reader.count(kMinimumStatementBytes, "recipe-statement");
  if (!statements) return std::unexpected(statements.error());
  record.statements.reserve(static_cast<std::size_t>(*statements));
  for (std::uint64_t i = 0; i < *statements; ++i) {
    auto sql = reader.string();
    if (!sql) return std::unexpected(sql.error());
    auto bindings = reader.sized();
    if (!bindings) return std::unexpected(bindings.error());
    record.statements.push_back({std::move(*sql), std::move(*bindings)});
  }
  // For "BRQ1" the recipe stays empty as an optional, while a zero-length recipe in "BRQ2" gives
  // an optional holding no bytes.
  if (with_recipe) {
    auto recipe = reader.sized();
    if (!recipe) return std::unexpected(recipe.error());
    record.recipe = std::move(*recipe);
  }
  return record;
}

}  // namespace

Expected<RebaseResult> decode_rebase_result(const QuillmereRuntimeRebaseResultV1& record,
                                            std::span<const std::uint8_t> details) {
  // Must precede the comparisons below, which read four bytes without looking at the length.
  if (details.size() < 4) return refuse("encoded rebase details are truncated");
  bool with_recipe = false;
  if (std::memcmp(details.data(), "BRQ2", 4) == 0) {
    with_recipe = true;
  } else if (std::memcmp(details.data(), "BRQ1", 4) != 0) {
    return refuse("encoded rebase details have invalid magic");
  }
  DetailReader reader(details.subspan(4));
  RebaseResult result;
  auto matched = reader.strings();
  if (!matched) return std::unexpected(matched.error());
  auto replayed = reader.strings();
  if (!replayed) return std::unexpected(replayed.error());
  auto quarantines = reader.count(kMinimumQuarantineBytes, "quarantine");
  if (!quarantines) return std::unexpected(quarantines.error());
  result.quarantines.reserve(static_cast<std::size_t>(*quarantines));
  for (std::uint64_t i = 0; i < *quarantines; ++i) {
    auto quarantine = read_quarantine(reader, with_recipe);
    if (!quarantine) return std::unexpected(quarantine.error());
    result.quarantines.push_back(std::move(*quarantine));
  }
  auto remaining = reader.strings();
  if (!remaining) return std::unexpected(remaining.error());
  // Bytes left over would mean that the two sides disagree about the layout, even though each
  // field could be read.
  if (reader.remaining() != 0) return refuse("encoded rebase details have trailing bytes");
  // The record counts the same lists independently. A `replayed_count` of 3 beside two decoded
  // strings is refused rather than trusting either side.
  if (matched->size() != record.already_published_count ||
      replayed->size() != record.replayed_count ||
      result.quarantines.size() != record.quarantined ||
      remaining->size() != record.trailing_count) {
    return refuse("encoded rebase details disagree with result counts");
  }
  if (record.connections_reset > 1) {
    return refuse("encoded rebase connection-reset flag is invalid");
  }
  // Moved only after the size checks above, since a moved-from vector no longer tells its length
  // reliably.
  result.matched_transactions = std::move(*matched);
  result.replayed_transactions = std::move(*replayed);
  result.remaining_transactions = std::move(*remaining);
  std::memcpy(result.base_revision.data(), record.revision, result.base_revision.size());
  result.connections_reset = record.connections_reset == 1;
  return result;
}

}  // namespace quillmere::application_sdk::integrator
