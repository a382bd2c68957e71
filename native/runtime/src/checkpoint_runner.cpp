/*
 * Runs one truncating checkpoint inside a capture bracket and reports the pages it verified as the
 * rise in the capture's write counter.
 */
#include "checkpoint_runner.hpp"

#include <optional>
#include <utility>

#include "wal_capture.hpp"

namespace quillmere {

Result<CheckpointReport> SqliteCheckpointRunner::run(SqliteConnection& connection,
                                                     RegisteredWalVfs& vfs) {
  auto inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  WalCapture& capture = vfs.capture();
  if (*inside || capture.active()) {
    return fail(ErrorKind::ContractViolation, "checkpoint requires no open transaction");
  }
  if (capture.exact_revision()) {
    return fail(ErrorKind::ReadOnlyRevision,
                "exact-revision session cannot write the main database");
  }

  const std::uint64_t verified_before = capture.checkpoint_writes();
  QM_TRY_STATUS(capture.begin_kind(WalBracketKind::Checkpoint));
  // Drops an error left by earlier VFS work, which `take_error` would otherwise report as this
  // checkpoint's.
  vfs.clear_error();
  auto frames = connection.checkpoint_truncate();
  std::optional<QuillmereRuntimeError> recorded = vfs.take_error();
  // Ended before any of the errors is returned, so a failed checkpoint closes its bracket too.
  const Status ended = capture.end(frames.has_value() && !recorded);
  if (recorded) return fail(std::move(*recorded));
  if (!frames) return std::unexpected(std::move(frames).error());
  if (!ended) return std::unexpected(ended.error());

  const std::uint64_t verified_after = capture.checkpoint_writes();
  // A rise from 12 to 17 reports 5 pages; a fall would wrap the unsigned difference.
  if (verified_after < verified_before) {
    return fail(ErrorKind::InternalFailure, "checkpoint verified-page counter regressed");
  }
  return CheckpointReport{*frames, verified_after - verified_before};
}

}  // namespace quillmere
