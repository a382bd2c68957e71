// The write-ahead-log capture ("wal-exclusive-v1"). Every connection of a session has a
// `WalCapture` behind its capture VFS, and all of them share the session's `WalDatabase`: the WAL
// file, which lives only in memory, the main database file, seen as a copy-on-write manifest of
// the branch's 65,536-byte pages, and the cursor of commit extraction. SQLite's sync of the WAL is
// the commit point: the capture finds there the one transaction its bracket has just committed
// and appends it, with its recipe, to the local branch as one local commit. A bracket that ends
// without reaching that point puts the shared WAL back exactly as it was.
//
// Ownership and threads: a `WalCapture` belongs to one connection and is used only on that
// connection's owner thread (its VFS refuses callbacks from any other). A `WalDatabase` is shared
// by the connection-owner threads of one session. Its state lock is a reader-writer lock; its
// mutation lock lets one connection at a time change the WAL, from the first change of a bracket
// until the bracket ends, and is waited for without a time-out. Lock order: mutation before state.
// Branch calls block on the database owner and are made without the state lock, except the
// manifest freezes of `reset_main_file_if_wal_empty` and of the first attach, and the clearing of
// the view by the last close; the database owner never takes either lock.
//
// Failures: refusals leave the shared state as it was, except that mutation ownership and a
// transaction identifier taken by the failing call stay with the open bracket until it ends.
// Neither lock is ever poisoned: a failure while one is held leaves the data as it was left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "branch_access.hpp"
#include "capture_bracket.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"
#include "piece_read_cache.hpp"
#include "read_ahead.hpp"
#include "seams.hpp"
#include "statement_hint.hpp"
#include "wal_format.hpp"

namespace quillmere {

// The main database file as the WAL captures serve it. The digest of page i is its override, else
// entry i of `base` when i < `base_pages`, else none (the page reads as zeros).
struct WalMainFile {
  PageManifest base;
  std::uint64_t base_pages = 0;
  // Pages checkpoints wrote whose digest differs from `base`.
  std::map<std::uint64_t, Digest> overrides;
  std::uint64_t page_count = 0;

  std::optional<Digest> digest(std::uint64_t page) const;
};

struct WalDatabaseState {
  // The extraction cursor: the WAL header at the last extraction (absent when nothing was
  // extracted from the current contents or the cursor was invalidated), the frames up to and
  // including the last extracted commit frame, the running checksum after the last frame read,
  // the padding frames after that commit frame (present only when at least one) and the byte
  // offset up to which transactions were extracted.
  std::optional<wal_format::HeaderBytes> validated_header;
  std::uint64_t committed_frames = 0;
  std::uint64_t frame_checksum = 0;
  std::optional<std::uint64_t> trailing_padding;
  std::uint64_t bookmark = 0;
  // The WAL file; its length is the file's size.
  std::vector<std::uint8_t> wal;
  // Present while at least one capture is attached. Immutable once shared: a change replaces it.
  std::shared_ptr<const WalMainFile> main;
  // What transactions extracted from the current WAL contents wrote: the only page contents a
  // checkpoint may copy into the main file and the only sizes it may truncate it to.
  std::set<std::pair<std::uint64_t, Digest>> committed_versions;
  std::set<std::uint64_t> committed_sizes;
  std::uint64_t attached_connections = 0;
  std::uint64_t next_connection_identity = 1;
};

// The shared WAL state of one session.
class WalDatabase {
 public:
  WalDatabase() = default;
  WalDatabase(const WalDatabase&) = delete;
  WalDatabase& operator=(const WalDatabase&) = delete;

  // Counts a capture in and returns its identity (from 1, never reused). The first capture builds
  // the main file from the manifest `freeze_manifest` gives, called with the state lock held
  // exclusively, so that no last close can empty the WAL between the freeze and the count (the
  // commits that WAL held would be missing from an earlier freeze); later captures share the
  // existing main file and do not call it. A failed freeze counts nothing in.
  Result<std::uint64_t> attach(const std::function<Result<PageManifest>()>& freeze_manifest);

  // Runs `reader` with the state lock held shared, `writer` with it held exclusively.
  template <typename Reader>
  decltype(auto) read(Reader&& reader) const {
    std::shared_lock lock(state_lock_);
    return std::forward<Reader>(reader)(std::as_const(state_));
  }
  template <typename Writer>
  decltype(auto) write(Writer&& writer) {
    std::unique_lock lock(state_lock_);
    return std::forward<Writer>(writer)(state_);
  }

  // After the branch moved to a new base with every connection quiesced: empties the WAL and the
  // cursor and rebuilds the main file from `base` when a capture is attached. Returns the view of
  // the new main file (none without a capture) for the caller to hand to the branch. Refused while
  // a connection owns WAL mutation.
  Result<std::optional<WalView>> reset_after_database_rebase(PageManifest base,
                                                             std::uint64_t base_pages);

  // Mutation ownership: `acquire_mutation` waits, without a time-out, until no other identity
  // owns it; `release_mutation` refuses an identity that does not own it and wakes every waiter.
  void acquire_mutation(std::uint64_t identity);
  Status release_mutation(std::uint64_t identity);
  std::optional<std::uint64_t> mutation_owner() const;

  // Tests only: `hook` runs in `WalCapture::with_shared_branch` just before the new capture is
  // counted in, so that a test can close other connections at that moment.
  void set_attach_hook(std::function<void()> hook);

 private:
  friend class WalCapture;
  std::function<void()> attach_hook() const;

  // 16 MiB, shared by the session's connections: the pages a join keeps coming back to beyond
  // what each connection's own cache holds, and the runs read ahead.
  static constexpr std::size_t kReadPieceCapacity = 256;

  mutable std::shared_mutex state_lock_;
  WalDatabaseState state_;
  // Taken without the state lock; see `PieceReadCache` for why no change of the state makes an
  // entry stale.
  PieceReadCache read_pieces_{kReadPieceCapacity};
  mutable std::mutex mutation_mutex_;
  std::condition_variable mutation_released_;
  std::optional<std::uint64_t> mutation_owner_;
  std::function<void()> attach_hook_;  // under the state lock
};

// The view of `state`'s main file: each page's digest or none; none without a main file.
std::optional<WalView> wal_view_of(const WalDatabaseState& state);

enum class WalBracketKind : std::uint8_t { None = 0, WriteTransaction = 1, Checkpoint = 2 };

struct WalCaptureStatus {
  std::optional<std::uint64_t> committed_frames;  // with a validated header
  std::optional<std::string> transaction_id;
  std::uint64_t recorded_statements = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t bookmark = 0;
  std::optional<std::uint64_t> trailing_padding;
  std::uint64_t undo_bytes = 0;
  bool active = false;
  bool checkpoint = false;
  bool signaled = false;
  bool rollback_only = false;

  bool operator==(const WalCaptureStatus&) const = default;
};

// The shared WAL as it was when a bracket first changed it.
struct WalUndoRecord {
  struct Cursor {
    wal_format::HeaderBytes header;
    std::uint64_t committed_frames = 0;
    std::uint64_t frame_checksum = 0;
  };
  std::optional<Cursor> cursor;
  std::optional<std::uint64_t> trailing_padding;
  std::uint64_t saved_wal_length = 0;
  // Bytes as they were before the bracket first overwrote or cut them; disjoint, all below
  // `saved_wal_length`.
  std::map<std::uint64_t, std::vector<std::uint8_t>> saved_spans;
  std::uint64_t bookmark = 0;
};

// The transaction a WAL sync found.
struct ScannedTransaction {
  wal_format::HeaderBytes header;
  // Frames from frame 0 up to and including the candidate's commit frame.
  std::uint64_t committed_frames = 0;
  // Running checksum after the last frame the scan parsed.
  std::uint64_t frame_checksum = 0;
  // The candidate's after-images, each page's last version, pages beyond the size left out.
  PageImages pages;
  // The commit field of the candidate's commit frame.
  std::uint64_t database_size = 0;
  // Past the commit frame and its padding frames.
  std::uint64_t end_offset = 0;
  std::uint64_t padding_frames = 0;
};

// One frame as parsed.
struct WalFrame {
  std::uint32_t page_number = 0;
  std::uint32_t commit = 0;
  std::span<const std::uint8_t> page;  // into the frame given to `parse_frame`
  std::uint64_t checksum = 0;          // the stored pair
};

namespace wal_capture {

// 32 + n * 65,560; "WAL frame offset overflowed" past 2^64 - 1.
Result<std::uint64_t> frame_offset(std::uint64_t n);
// Checks one complete frame against the header's salts and, with `verify`, the checksum continued
// from `running`.
Result<WalFrame> parse_frame(std::span<const std::uint8_t> frame,
                             std::span<const std::uint8_t> header_salts, bool big_endian_words,
                             std::uint64_t running, bool verify);
// A ContractViolation with that fixed message.
QuillmereRuntimeError contract(std::string_view message);

}  // namespace wal_capture

class WalCapture final : public CaptureBracket {
 public:
  // An idle, attached capture over `branch`: requires the "wal-exclusive-v1" profile, removes the
  // WAL objects older builds kept in local storage, counts itself into `database` and hands the
  // branch the current WAL view. A failure releases the branch access and counts nothing in.
  static Result<std::unique_ptr<WalCapture>> with_shared_branch(
      std::unique_ptr<BranchAccess> branch, bool validate_checksums,
      std::shared_ptr<WalDatabase> database);

  WalCapture(const WalCapture&) = delete;
  WalCapture& operator=(const WalCapture&) = delete;
  // Runs `close` and drops its result.
  ~WalCapture() override;

  // Restores an open, unsignaled bracket's WAL changes, gives up mutation ownership and counts the
  // capture out of the database; the last capture out empties the shared WAL and clears the
  // branch's view. A failure to clear the view returns at once and leaves the capture open and
  // attached, so `close` may be repeated. Closes a branch held directly. A second call does
  // nothing.
  Status close();

  WalCaptureStatus status() const;
  // `status().wal_bytes` alone, which the checkpoint policy reads around every statement.
  std::uint64_t wal_bytes() const;

  // Under an exact revision every write is refused.
  std::uint64_t connection_identity() const { return connection_identity_; }
  const std::shared_ptr<WalDatabase>& database() const { return database_; }

  // Transactions a WAL sync appended to the branch as new local commits.
  std::uint64_t committed_transactions() const { return committed_transactions_; }
  // Main-file page writes that checkpoints made and the capture accepted.
  std::uint64_t checkpoint_writes() const { return checkpoint_writes_; }
  // Main-file syncs of checkpoints, counted by the VFS.
  std::uint64_t checkpoint_syncs() const { return checkpoint_syncs_; }
  Status count_checkpoint_sync();

  // The main database file. Reads and size queries work outside a bracket; writes and truncation
  // are a checkpoint's, inside a checkpoint bracket, and accept only committed page versions and
  // sizes. `main_read_into` fills SQLite's own buffer; `main_read` answers a fresh one.
  Result<PageBytes> main_read(std::uint64_t offset, std::uint64_t length);
  Status main_read_into(std::uint64_t offset, std::span<std::uint8_t> into);
  Status main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Status main_truncate(std::uint64_t size);
  Result<std::uint64_t> main_file_size();

  // The shared in-memory WAL. Reads past the end give zeros.
  Result<std::vector<std::uint8_t>> wal_read(std::uint64_t offset, std::uint64_t length);
  Status wal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Status wal_truncate(std::uint64_t size);
  Status wal_delete();
  Result<std::uint64_t> wal_file_size();
  // SQLite's sync of the WAL: extracts the one transaction the open bracket committed and appends
  // it to the branch.
  Status wal_sync();

  // Reads only; the caller holds the state lock shared.
  Result<std::optional<ScannedTransaction>> scan_committed_transaction(
      const WalDatabaseState& state) const;

  // Hands the branch the view of the current main file. A refused view is pushed again when the
  // next bracket begins, whose failure then refuses that bracket.
  Status push_wal_view();
  Status update_main_file(std::uint64_t page, const Digest& digest);
  // With an empty WAL, rebuilds the main file from the branch's manifest and forgets the
  // committed versions and sizes.
  Status reset_main_file_if_wal_empty();

  // Opens a bracket of either kind; `begin` opens a write-transaction bracket. First pushes a view
  // the branch refused earlier; that push's failure opens no bracket.
  Status begin_kind(WalBracketKind kind);
  Status require_transaction() const;
  Status require_checkpoint() const;

  // TransactionCapture. `end` always closes the open bracket and gives up WAL mutation, whatever it
  // reports.
  Status begin() override;
  Status end(bool committed) override;

 private:
  WalCapture(std::unique_ptr<BranchAccess> branch, bool validate_checksums,
             std::shared_ptr<WalDatabase> database, std::uint64_t connection_identity);

  Status refuse_recording() const override { return require_transaction(); }
  // The recipe of the committed transaction, taking the bracket's statements (a refused recipe
  // leaves the bracket rollback-only, as they went with it).
  Result<std::shared_ptr<const Recipe>> recipe_taking_statements();
  BranchAccess& branch_access() override { return *branch_; }
  Result<std::shared_ptr<const WalMainFile>> main_file() const;
  Result<SharedPage> read_page(const WalMainFile& main, std::uint64_t page);
  // The pieces to read with a missed `page`: those the read-ahead asks for that the main file
  // holds and the session's cache does not.
  std::vector<PieceAddress> pages_to_read_ahead(const WalMainFile& main, std::uint64_t page);

  void acquire_mutation();
  Status release_mutation();
  Status allocate_transaction_id();
  void take_undo(const WalDatabaseState& state);
  void capture_original(const WalDatabaseState& state, std::uint64_t start, std::uint64_t end);
  // Cuts the WAL to `size` inside the open bracket (truncation and deletion).
  Status cut_wal(std::uint64_t size);
  Status restore_undo();
  void clear_bracket();
  Status finish_bracket();
  void note_written(std::uint64_t start, std::uint64_t end);

  std::unique_ptr<BranchAccess> branch_;
  std::shared_ptr<WalDatabase> database_;
  std::uint64_t connection_identity_;

  WalBracketKind kind_ = WalBracketKind::None;
  bool dirty_ = false;
  bool owns_mutation_ = false;
  std::optional<WalUndoRecord> undo_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written_ranges_;

  bool validate_checksums_;
  bool attached_ = true;
  // Counted out of the database by a close whose clearing of the branch's view then failed.
  bool counted_out_ = false;
  // The branch refused the last view pushed.
  bool view_push_pending_ = false;
  std::uint64_t committed_transactions_ = 0;
  std::uint64_t checkpoint_writes_ = 0;
  std::uint64_t checkpoint_syncs_ = 0;
  SequentialReadAhead read_ahead_;
};

}  // namespace quillmere
