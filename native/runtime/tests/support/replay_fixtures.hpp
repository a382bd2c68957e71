// A branch with an active replay, set up as a rebase leaves it, for tests of replay on connections
// and sessions: the branch's pages are taken as they stand (the image the remote shares with the
// local branch), a remote revision is made from that image with SQL of the remote's own run on it
// by plain SQLite, and the branch is rebased onto it through its own rebase operations (claim,
// stage, finish, begin), the first local commits counted as already published.
//
// The helpers call the database owner from the test's thread and wait; none runs on an owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "owner.hpp"
#include "rebase.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::testing {

// A remote revision: its name, its pages' digests in page order, and the pages.
struct RemoteRevision {
  Digest revision;
  std::vector<Digest> pieces;
  rebase::PageBatch pages;
};

// The branch's pages in page order, as one database file.
Result<std::vector<std::uint8_t>> branch_image(const OwnerClient<LocalBranch>& branch);

// `image` written out under `directory`, `remote_sql` run on it by plain SQLite (nothing when
// empty), and the file read back as the pages of the revision named `name`.
RemoteRevision remote_revision(const TempDirectory& directory,
                               const std::vector<std::uint8_t>& image,
                               const std::string& remote_sql, const std::string& name = "remote-1");

// Rebases the branch onto `remote` as a resync: the first `published` pending local commits are
// the remote's too, the others are queued for replay. The queue, head first. With `begin` false
// the rebase is only staged, and the queue is empty.
Result<std::vector<TransactionId>> begin_replay(const OwnerClient<LocalBranch>& branch,
                                                const RemoteRevision& remote, std::size_t published,
                                                bool begin = true);
// The transaction identifiers of the branch's replay queue, head first.
std::vector<std::string> queued_transaction_ids(const OwnerClient<LocalBranch>& branch);

// Whether the branch holds a rebase in its "replaying" phase.
bool replaying(const OwnerClient<LocalBranch>& branch);
// The branch's pending local commits' transaction identifiers and its quarantined ones.
std::vector<std::string> pending_transaction_ids(const OwnerClient<LocalBranch>& branch);
std::vector<QuarantineRecord> quarantines(const OwnerClient<LocalBranch>& branch);

// The "BRB1" form of no bindings, for recipes a test writes itself.
std::vector<std::uint8_t> no_params();

}  // namespace quillmere::testing
