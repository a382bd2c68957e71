// The branch that capture tests run against: the test double (branch_double.hpp), or the real
// `LocalBranch` on the directory store in a temporary directory. Captures reach either through an
// owner thread, as connection owners reach a session's database owner: the real branch lives on a
// database owner started as a session starts it, the double is run by a test thread.
//
// A test asks both the same questions: the commits made, the prepared transaction, and the pages
// of the live manifest as one database file. `reopen` closes the real branch and opens it again
// from what its directory holds (every capture must be closed first); the double has nothing to
// reopen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "branch_access.hpp"
#include "branch_double.hpp"
#include "domain.hpp"

namespace quillmere::testing {

enum class BranchKind { Double, Real };

// "Double" or "Real", for test names.
std::string branch_kind_name(BranchKind kind);
inline void PrintTo(BranchKind kind, std::ostream* out) { *out << branch_kind_name(kind); }

class BranchUnderTest {
 public:
  static std::unique_ptr<BranchUnderTest> create(BranchKind kind, SqliteEngineProfile profile);
  // The double `branch`, run by `owner`.
  static std::unique_ptr<BranchUnderTest> of_double(std::shared_ptr<TestLocalBranch> branch,
                                                    std::shared_ptr<TestOwnerThread> owner);

  virtual ~BranchUnderTest() = default;

  virtual BranchKind kind() const = 0;
  virtual std::unique_ptr<BranchAccess> access() = 0;
  virtual std::vector<LocalCommit> commits() = 0;
  virtual std::optional<TransactionId> prepared_transaction() = 0;
  virtual std::vector<std::uint8_t> image() = 0;
  virtual void reopen() = 0;
};

}  // namespace quillmere::testing
