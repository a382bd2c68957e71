/*
 * Sets up and inspects replays on a branch that is reached only through its owner client. A
 * typical path takes the branch's bytes with branch_image, lets remote_revision change them with
 * SQL and cut them into pages, and hands the result to begin_replay, which stages the pages and
 * may start the replay. The remaining queries then show the pending commits, the replay queue and
 * the quarantines. Work on the branch runs inside jobs passed to the owner, which return copies of
 * what they found.
 */
#include "replay_fixtures.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <utility>

#include "database_owner_jobs.hpp"
#include "sql.hpp"
#include "sqlite3.h"

namespace quillmere::testing {

// Joins the pieces in index order within a single owner job. A failed piece returns its error and
// drops the bytes gathered so far; a branch with no pages gives an empty image.
Result<std::vector<std::uint8_t>> branch_image(const OwnerClient<LocalBranch>& branch) {
  return branch.call(OwnerLane::Foreground,
                     [](LocalBranch& held) -> Result<std::vector<std::uint8_t>> {
                       std::vector<std::uint8_t> file;
                       auto pages = held.page_count();
                       if (!pages) return std::unexpected(std::move(pages).error());
                       for (std::uint64_t index = 0; index < *pages; ++index) {
                         auto bytes = held.read_piece(index);
                         if (!bytes) return std::unexpected(std::move(bytes).error());
                         file.insert(file.end(), bytes->begin(), bytes->end());
                       }
                       return file;
                     });
}

RemoteRevision remote_revision(const TempDirectory& directory,
                               const std::vector<std::uint8_t>& image,
                               const std::string& remote_sql, const std::string& name) {
  // The counter is shared by all calls in the process, so calls with the same directory and
  // revision name still get separate files.
  static std::atomic<std::uint64_t> files{0};
  const std::string file = directory.file("remote-" + std::to_string(files++) + ".db");
  {
    // The inner scope closes the stream, which flushes the image to disk before SQLite opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  if (!remote_sql.empty()) {
    sqlite3* db = nullptr;
    // Opened without the create flag, so SQLite reports an error for a missing file instead of
    // making an empty one.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, remote_sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    // The connection has to be closed before the file is read back: in WAL mode, changes may sit
    // in the side file until the last connection closes and checkpoints them.
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.size() % kDatabasePageBytes, 0u);
  // The revision digest comes from the name and not from the content, so two images built under
  // one name share a revision identifier.
  RemoteRevision remote{Digest::of(name), {}, {}};
  // The bound admits whole pages only, so a partial tail, already reported by the check above, is
  // never read past the end.
  for (std::size_t offset = 0; offset + kDatabasePageBytes <= bytes.size();
       offset += kDatabasePageBytes) {
    PageBytes page(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + kDatabasePageBytes));
    // The digest has to be computed before the page is moved into the map. The piece list gets an
    // entry for each position, while equal pages share one map entry.
    const Digest digest = Digest::of(page);
    remote.pieces.push_back(digest);
    remote.pages.emplace(digest, std::move(page));
  }
  return remote;
}

// Plays the part of a remote that already contains the first published pending commits, stages its
// pages, and starts the replay if asked. A failing step returns at once, so later steps do not
// run.
Result<std::vector<TransactionId>> begin_replay(const OwnerClient<LocalBranch>& branch,
                                                const RemoteRevision& remote, std::size_t published,
                                                bool begin) {
  return branch.call(
      OwnerLane::Foreground,
      [remote, published, begin](LocalBranch& held) -> Result<std::vector<TransactionId>> {
        auto pending = held.pending_commits();
        if (!pending) return std::unexpected(std::move(pending).error());
        std::vector<RemoteRecipeDigest> recipes;
        // The count is capped by what is pending: with 2 commits pending, a published value of 5
        // yields 2 recipe digests and 0 yields none.
        for (std::size_t i = 0; i < published && i < pending->size(); ++i) {
          auto read = held.read_recipe((*pending)[i]);
          if (!read) return std::unexpected(std::move(read).error());
          const Recipe& recipe = **read;
          auto digest = rebase::recipe_digest(recipe);
          if (!digest) return fail(ErrorKind::InternalFailure, "recipe digest");
          recipes.push_back(
              RemoteRecipeDigest{TransactionId::parse(recipe.transaction_id()).value(), *digest});
        }
        auto state = rebase::make_rebase_state(
            RebaseKind::Resync, std::nullopt, held.base_revision(), remote.revision, 5,
            remote.pieces, std::move(recipes), TransactionId::parse("attempt-1").value());
        if (!state) return fail(ErrorKind::InternalFailure, "rebase state");
        auto wanted = held.claim_rebase_piece_batch(state->identifier, remote.pieces);
        if (!wanted) return std::unexpected(std::move(wanted).error());
        // Only the claimed digests are staged, and staging is skipped when the claim comes back
        // empty. Each claimed digest has to be in the remote's page map, because at throws for an
        // unknown key.
        if (!wanted->empty()) {
          rebase::PageBatch batch;
          for (const Digest& digest : *wanted) batch.emplace(digest, remote.pages.at(digest));
          auto staged = held.stage_rebase_piece_batch(state->identifier, 0, std::move(batch));
          if (!staged) return std::unexpected(std::move(staged).error());
        }
        auto finished = held.finish_rebase_stage(*state);
        if (!finished) return std::unexpected(std::move(finished).error());
        // Stops with the stage finished but the replay not begun. The empty list then means not
        // started, whereas below an empty list means that nothing was queued.
        if (!begin) return std::vector<TransactionId>{};
        auto begun = held.begin_rebase(*state);
        if (!begun) return std::unexpected(std::move(begun).error());
        return begun->queued;
      });
}

bool replaying(const OwnerClient<LocalBranch>& branch) {
  auto active = branch.call(OwnerLane::Foreground, database_owner_jobs::replay_in_progress());
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(active.has_value()) << active.error().debug_string();
  // A failed owner call also gives false, so the answer counts only if the test has recorded no
  // failure.
  return active.value_or(false);
}

// Reads the branch's pending commits, whereas queued_transaction_ids reads the replay queue. Both
// keep the branch's order and give an empty list, with a test failure, when the call fails.
std::vector<std::string> pending_transaction_ids(const OwnerClient<LocalBranch>& branch) {
  auto ids =
      branch.call(OwnerLane::Foreground, [](LocalBranch& held) -> Result<std::vector<std::string>> {
        auto pending = held.pending_commits();
        if (!pending) return std::unexpected(std::move(pending).error());
        std::vector<std::string> texts;
        for (const LocalCommit& commit : *pending) {
          texts.push_back(commit.transaction_id());
        }
        return texts;
      });
  EXPECT_TRUE(ids.has_value()) << ids.error().debug_string();
  return ids.value_or(std::vector<std::string>{});
}

std::vector<std::string> queued_transaction_ids(const OwnerClient<LocalBranch>& branch) {
  auto ids =
      branch.call(OwnerLane::Foreground, [](LocalBranch& held) -> Result<std::vector<std::string>> {
        std::vector<std::string> texts;
        for (const ReplayItem& item : held.replay_queue()) {
          texts.push_back(item.recipe.transaction_id());
        }
        return texts;
      });
  EXPECT_TRUE(ids.has_value()) << ids.error().debug_string();
  return ids.value_or(std::vector<std::string>{});
}

std::vector<QuarantineRecord> quarantines(const OwnerClient<LocalBranch>& branch) {
  auto records = branch.call(OwnerLane::Foreground,
                             [](LocalBranch& held) -> Result<std::vector<QuarantineRecord>> {
                               auto status = held.status();
                               if (!status) return std::unexpected(std::move(status).error());
                               // The status is a local result of this job, so its quarantine list
                               // can be moved out instead of copied.
                               return std::move(status->quarantines);
                             });
  EXPECT_TRUE(records.has_value()) << records.error().debug_string();
  return records.value_or(std::vector<QuarantineRecord>{});
}

// Encodes a positional binding set to which nothing has been added, giving statements without
// parameters the encoded form and not merely an empty byte vector written by hand.
std::vector<std::uint8_t> no_params() {
  return encode_bindings(SqliteBindings::positional()).value();
}

}  // namespace quillmere::testing
