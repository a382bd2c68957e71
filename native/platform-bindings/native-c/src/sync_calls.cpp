/*
 * Publishes a prepared sync and turns the results of syncs and rebases into flat records for the
 * host. `execute_prepared` finds the prepared entry and the exchange, publishes under the
 * exchange's lock, tells the session's scheduler about a conflict, registers the outcome and has
 * `abi_outcome` build its record. For a rebase, `abi_rebase_result` puts counts in the record and
 * the full lists in a buffer from `encode_rebase_detail`. Prepared syncs, outcomes and rebases
 * live in three process-wide registries, and the tokens handed to the host lead back to them.
 */
#include "sync_calls.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "exchange_handles.hpp"
#include "library_buffers.hpp"
#include "rebase_detail_format.hpp"
#include "record_steps.hpp"
#include "session_handles.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere {

// Created on first use, which C++ makes thread-safe, and never deleted. Threads still running at
// process exit therefore cannot meet a destroyed registry; the same goes for the two below.
PreparedRegistry& prepared_registry() {
  static auto* registry = new PreparedRegistry(kPreparedRegistryNames);
  return *registry;
}

OutcomeRegistry& outcome_registry() {
  static auto* registry = new OutcomeRegistry(kOutcomeRegistryNames);
  return *registry;
}

RebaseRegistry& rebase_registry() {
  static auto* registry = new RebaseRegistry(kRebaseRegistryNames);
  return *registry;
}

namespace {

// Without a base the record is left untouched, so it must have been blanked first for
// `base_present` to read 0.
void write_base(SyncOutcomeV1& record, const std::optional<Digest>& base) {
  if (!base) return;
  record.base_present = 1;
  write_digest(record.base, *base);
}

// Big-endian appends of the detail buffer.
class DetailWriter {
 public:
  // Written without a length, as its size is fixed; it has to come first, since it tells a reader
  // which layout follows.
  void magic(const std::array<char, rebase_detail::kMagicBytes>& magic) {
    bytes_.insert(bytes_.end(), magic.begin(), magic.end());
  }
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  // Shifts of 24, 16, 8 and 0 with the cast keeping the low eight bits: 0x01020304 is appended as
  // 01 02 03 04, whatever the machine's byte order.
  void u32(std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  void u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  void bytes(std::span<const std::uint8_t> value) {
    u64(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  // An eight-byte length, then the raw bytes without a terminator: "ab" takes 10 bytes, and an
  // empty text takes 8.
  void text(std::string_view value) {
    u64(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  // A count, then each text with its own length: {"a", "bc"} takes 8 + 9 + 10 = 27 bytes.
  void texts(const std::vector<std::string>& values) {
    u64(values.size());
    for (const std::string& value : values) text(value);
  }
  // Moves the bytes out, so it must be the last call on a writer.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

Status write_quarantine(DetailWriter& out, const QuarantineRecord& record, bool checked_format) {
  out.u64(record.sequence);
  // The code's four bytes are written even when it is absent, so the layout keeps its width; the
  // byte before them tells a missing code from a code of 0.
  out.u8(record.error_code ? 1 : 0);
  out.u32(record.error_code ? static_cast<std::uint32_t>(*record.error_code) : 0);
  out.text(record.error_name);
  out.text(record.error_message);
  out.text(record.recipe.transaction_id());
  out.u64(record.recipe.statements().size());
  for (const Statement& statement : record.recipe.statements()) {
    out.text(statement.sql);
    out.bytes(statement.params);
  }
  // Decided for the whole buffer, not by this record: in a checked buffer an unchecked recipe gets
  // the extra block too, or a reader would lose its place.
  if (!checked_format) return {};
  auto encoded = wire_records::encode_recipes(std::span<const Recipe>(&record.recipe, 1));
  if (!encoded) return fail(ErrorKind::InternalFailure, "{}", encoded.error().display());
  out.bytes(*encoded);
  return {};
}

}  // namespace

Result<SyncOutcomeV1> abi_outcome(std::uint64_t token, const PublicationOutcome& outcome) {
  SyncOutcomeV1 record;
  write_blank_record(&record);
  record.outcome = token;
  if (const auto* published = std::get_if<PublishedSync>(&outcome)) {
    record.kind = 1;
    write_digest(record.sync_identifier, published->sync_identifier);
    write_base(record, published->base);
    write_digest(record.published_head, published->revision);
    record.published_epoch = published->epoch;
    record.published_count = published->transaction_ids.size();
    return record;
  }
  const SyncConflict& conflict = std::get<SyncConflict>(outcome);
  // The only step here that can fail, taken before the record is filled, so no error can follow
  // that would leave the buffer without an owner.
  auto reason = allocate_buffer(std::vector<std::uint8_t>(conflict.reason.begin(),
                                                          conflict.reason.end()));
  if (!reason) return std::unexpected(std::move(reason).error());
  record.kind = 2;
  write_digest(record.sync_identifier, conflict.sync_identifier);
  write_base(record, conflict.base);
  if (conflict.remote_head) {
    record.remote_head_present = 1;
    record.remote_epoch_present = 1;
    write_digest(record.remote_head, conflict.remote_head->revision);
    record.remote_epoch = conflict.remote_head->epoch;
  }
  record.reason = BufferV1{reason->token, reason->data, reason->length};
  return record;
}

Status observe_conflict(std::uint64_t session, const SyncConflict& conflict) {
  auto entry = lookup_session(session);
  if (!entry) return std::unexpected(std::move(entry).error());
  std::optional<std::string> remote;
  if (conflict.remote_head) remote = conflict.remote_head->revision.to_string();
  return (*entry)->with_auto_sync([&](AutoSyncScheduler& scheduler) {
    scheduler.observe_conflict(std::move(remote), conflict.reason);
  });
}

Result<SyncOutcomeV1> execute_prepared(std::uint64_t exchange, std::uint64_t prepared,
                                       std::optional<UploadOptions> uploads) {
  auto entry = prepared_registry().lookup(prepared);
  if (!entry) return std::unexpected(std::move(entry).error());
  auto handle = lookup_exchange(exchange);
  if (!handle) return std::unexpected(std::move(handle).error());

  // A lambda so that `locked` is destroyed on return: the exchange is released before the
  // scheduler and the outcome registry are used.
  auto outcome = [&]() -> Result<PublicationOutcome> {
    auto locked = (*handle)->lock_open();
    if (!locked) return std::unexpected(std::move(locked).error());
    ExchangeContext& context = *locked->context();
    if (!uploads) return context.exchange(entry->prepared);
    return context.exchange_with_writer(entry->prepared,
                                        std::make_shared<UploadOptions>(std::move(*uploads)));
  }();
  if (!outcome) return std::unexpected(std::move(outcome).error());

  if (const auto* conflict = std::get_if<SyncConflict>(&*outcome)) {
    QM_TRY_STATUS(observe_conflict(entry->session, *conflict));
  }
  // Registered before the record is built, because the record carries the token. The outcome is
  // copied in, as `abi_outcome` still reads it below.
  auto token = outcome_registry().insert(OutcomeEntry{*outcome, entry->session});
  if (!token) return std::unexpected(std::move(token).error());
  auto record = abi_outcome(*token, *outcome);
  if (record) return record;
  // The record failed, so the host will never learn the token; the entry is taken out again, or it
  // would stay registered for good.
  auto registry = outcome_registry().lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  (void)registry->take(*token);
  return std::unexpected(std::move(record).error());
}

Result<std::vector<std::uint8_t>> encode_rebase_detail(const RebaseResult& result) {
  // One checked recipe among the quarantined is enough to switch the whole buffer to the checked
  // layout; with none quarantined it is plain.
  const bool checked_format =
      std::ranges::any_of(result.quarantined, [](const QuarantineRecord& record) {
        return record.recipe.is_checked();
      });
  DetailWriter out;
  out.magic(checked_format ? rebase_detail::kCheckedMagic : rebase_detail::kPlainMagic);
  out.texts(result.published_transaction_ids);
  out.texts(result.replayed_transaction_ids);
  out.u64(result.quarantined.size());
  for (const QuarantineRecord& record : result.quarantined) {
    QM_TRY_STATUS(write_quarantine(out, record, checked_format));
  }
  out.texts(result.pending_transaction_ids);
  return out.take();
}

// Encoding and allocation come first, as nothing after them can fail. The counts match the lists
// in the buffer: 2 published, 3 replayed, 1 quarantined and 4 pending give 2, 3, 1 and a
// `trailing_count` of 4.
Result<RebaseResultV1> abi_rebase_result(const RebaseResult& result) {
  auto detail = encode_rebase_detail(result);
  if (!detail) return std::unexpected(std::move(detail).error());
  auto buffer = allocate_buffer(std::move(*detail));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  RebaseResultV1 record;
  write_blank_record(&record);
  record.connections_reset = result.connections_reset ? 1 : 0;
  write_digest(record.revision, result.remote_revision);
  record.already_published_count = result.published_transaction_ids.size();
  record.replayed_count = result.replayed_transaction_ids.size();
  record.quarantined = result.quarantined.size();
  record.trailing_count = result.pending_transaction_ids.size();
  record.details = BufferV1{buffer->token, buffer->data, buffer->length};
  return record;
}

}  // namespace quillmere
