/*
 * Applies groups of operations to state reached through a shared pointer, while the closed flag
 * belongs to each storage object, so a new object over the same state can carry on after a close.
 * A commit passes the closed check, then any queued fault, then the receipt lookup, and only then
 * applies its group. Applying changes the values, then records the receipt and the ordered group
 * log.
 */
#include "memory_local_storage.hpp"

#include <variant>

namespace quillmere::testing {

std::vector<std::string> MemoryStorageState::group_ids() const {
  std::vector<std::string> ids;
  for (const Group& group : groups) ids.push_back(group.id);
  return ids;
}

std::vector<std::string> MemoryStorageState::last_group_names() const {
  std::vector<std::string> names;
  // At least one group must have been applied, since back() on an empty vector is undefined.
  for (const LocalOperation& operation : groups.back().operations) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          // An append is marked like a put: putting a, appending b and deleting a gives +a, +b,
          // -a.
          names.push_back((std::is_same_v<Op, LocalOperation::Delete> ? "-" : "+") +
                          op.name.text());
        },
        operation.operation);
  }
  return names;
}

std::string MemoryStorageState::text(const std::string& name) const {
  auto found = values.find(name);
  if (found == values.end()) return "<absent>";
  return std::string(found->second.begin(), found->second.end());
}

Status MemoryLocalStorage::refuse_closed() const {
  if (closed_) return fail(ErrorKind::StorageUnavailable, "local storage is closed");
  return {};
}

Result<std::vector<std::uint8_t>> MemoryLocalStorage::read(const LocalName& name) {
  QM_TRY_STATUS(refuse_closed());
  // Counted before the fault and missing checks, so failed reads count too, but not those refused
  // after a close.
  ++state_->reads;
  if (auto fault = state_->read_faults.find(name.text()); fault != state_->read_faults.end()) {
    return fail(fault->second);
  }
  auto found = state_->values.find(name.text());
  if (found == state_->values.end()) {
    return fail(ErrorKind::Missing, "local value is missing: {}", name.text());
  }
  return found->second;
}

Result<std::vector<LocalName>> MemoryLocalStorage::list(const LocalPrefix& prefix) {
  QM_TRY_STATUS(refuse_closed());
  std::vector<LocalName> names;
  // Names sharing a prefix are adjacent in the ordered map: for prefix b over a, b1, b2, c the
  // walk starts at b1 and stops at c.
  for (auto it = state_->values.lower_bound(prefix.text());
       it != state_->values.end() && it->first.starts_with(prefix.text()); ++it) {
    names.push_back(LocalName::parse(it->first).value());
  }
  return names;
}

void MemoryLocalStorage::apply(const GroupId& group,
                               const std::vector<LocalOperation>& operations) {
  for (const LocalOperation& operation : operations) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, LocalOperation::Put>) {
            state_->values[op.name.text()] = op.value;
          } else if constexpr (std::is_same_v<Op, LocalOperation::Append>) {
            // Indexing creates an empty value, so appending to an absent name acts as a put.
            auto& value = state_->values[op.name.text()];
            value.insert(value.end(), op.value.begin(), op.value.end());
          } else {
            state_->values.erase(op.name.text());
          }
        },
        operation.operation);
  }
  // Keeps the first receipt if an applied fault repeats a group, though the log still gains an
  // entry.
  state_->receipts.emplace(group.text(), operations);
  state_->groups.push_back(MemoryStorageState::Group{group.text(), operations});
}

Result<bool> MemoryLocalStorage::commit(const GroupId& group,
                                        const std::vector<LocalOperation>& operations) {
  QM_TRY_STATUS(refuse_closed());
  if (!state_->commit_faults.empty()) {
    // Each fault is used up by one commit and comes before the receipt lookup. After an applied
    // fault, retrying the same group with no fault queued finds its receipt and answers false.
    MemoryStorageState::CommitFault fault = std::move(state_->commit_faults.front());
    state_->commit_faults.pop_front();
    if (fault.applied) apply(group, operations);
    return fail(std::move(fault.error));
  }
  if (auto receipt = state_->receipts.find(group.text()); receipt != state_->receipts.end()) {
    if (receipt->second != operations) {
      return fail(QuillmereRuntimeError::identity_collision(group.text()));
    }
    return false;
  }
  apply(group, operations);
  return true;
}

Status MemoryLocalStorage::close() {
  if (!closed_) ++state_->closes;
  closed_ = true;
  return {};
}

}  // namespace quillmere::testing
