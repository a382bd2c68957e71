// A `LocalStorage` held in memory for branch tests. Its contents live in a shared state that
// outlives each storage object, so a test can close a branch, look at or change what it stored,
// and open it again. Every applied group is kept in order with its operations; a test can make the
// next commits fail (before applying, or after applying, as a storage whose outcome is unknown)
// and make reads of one name fail.
//
// Not thread-safe: one branch uses it at a time, on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "seams.hpp"

namespace quillmere::testing {

struct MemoryStorageState {
  struct Group {
    std::string id;
    std::vector<LocalOperation> operations;
  };
  struct CommitFault {
    QuillmereRuntimeError error;
    // The group is applied before the failure is reported.
    bool applied = false;
  };

  std::map<std::string, std::vector<std::uint8_t>> values;
  std::map<std::string, std::vector<LocalOperation>> receipts;
  // Applied groups, in order.
  std::vector<Group> groups;
  std::deque<CommitFault> commit_faults;
  std::map<std::string, QuillmereRuntimeError> read_faults;
  std::uint64_t reads = 0;
  std::uint64_t closes = 0;

  // The ids of the applied groups, in order.
  std::vector<std::string> group_ids() const;
  std::string text(const std::string& name) const;
  // The names the last applied group touched, in order: "+name" for a put, "-name" for a delete.
  std::vector<std::string> last_group_names() const;
};

class MemoryLocalStorage final : public LocalStorage {
 public:
  explicit MemoryLocalStorage(std::shared_ptr<MemoryStorageState> state)
      : state_(std::move(state)) {}

  Result<std::vector<std::uint8_t>> read(const LocalName& name) override;
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override;
  Result<bool> commit(const GroupId& group, const std::vector<LocalOperation>& operations) override;
  Status close() override;
  LocalCounterSnapshot counters() override { return {}; }

 private:
  Status refuse_closed() const;
  void apply(const GroupId& group, const std::vector<LocalOperation>& operations);

  std::shared_ptr<MemoryStorageState> state_;
  bool closed_ = false;
};

}  // namespace quillmere::testing
