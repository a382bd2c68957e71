#include "rebase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace quillmere::rebase {
namespace {

bool replaying(const std::optional<RebaseState>& state) {
  return state.has_value() && state->phase == RebasePhase::Replaying;
}

QuillmereRuntimeError empty_queue() {
  return QuillmereRuntimeError(ErrorKind::Integrity, "active replay has no queued transaction");
}

// The head's first statements are the prepared recipe's, and the checked outcomes agree but for
// the last prepared statement's.
bool is_checked_prefix(const Recipe& head, const Recipe& prepared) {
  const std::vector<Statement>& statements = prepared.statements();
  const std::size_t n = statements.size();
  if (head.statements().size() < n) return false;
  if (!std::equal(statements.begin(), statements.end(), head.statements().begin())) return false;
  if (head.context() != prepared.context()) return false;
  if (!prepared.outcomes()) return !head.outcomes();
  if (!head.outcomes()) return false;
  const std::size_t compared = n == 0 ? 0 : n - 1;
  return std::equal(prepared.outcomes()->begin(), prepared.outcomes()->begin() + compared,
                    head.outcomes()->begin());
}

}  // namespace

Status require_allowed_replay(const std::optional<RebaseState>& state,
                              std::span<const ReplayItem> queue, std::string_view transaction_id,
                              const Recipe& recipe) {
  if (!replaying(state)) return {};
  if (queue.empty()) return fail(empty_queue());
  const Recipe& head = queue.front().recipe;
  if (head.transaction_id() != transaction_id || head != recipe) {
    return fail(ErrorKind::ContractViolation, "only the next durable replay recipe may write");
  }
  return {};
}

Status require_allowed_replay_prefix(const std::optional<RebaseState>& state,
                                     std::span<const ReplayItem> queue,
                                     std::string_view transaction_id, const Recipe& recipe) {
  if (!replaying(state)) return {};
  if (queue.empty()) return fail(empty_queue());
  const Recipe& head = queue.front().recipe;
  if (head.transaction_id() != transaction_id || recipe.transaction_id() != transaction_id ||
      !is_checked_prefix(head, recipe)) {
    return fail(ErrorKind::ContractViolation, "only the next checked replay prefix may prepare");
  }
  return {};
}

Result<GroupId> transaction_group_id(const std::optional<RebaseState>& state, CommitPath path,
                                     std::string_view transaction_id) {
  const std::string_view word = path == CommitPath::Append ? "txn" : "commit";
  std::string text;
  if (replaying(state)) {
    std::string named;
    named.append(word);
    named.push_back('\0');
    named.append(state->identifier.text());
    named.push_back('\0');
    named.append(transaction_id);
    text = fmt::format("replay-{}:{}", word, Digest::of(std::string_view(named)));
  } else {
    text = fmt::format("{}:{}", word, transaction_id);
  }
  auto group = GroupId::parse(std::move(text));
  if (!group) return fail(ErrorKind::InternalFailure, "local group_id is not a portable token");
  return std::move(*group);
}

}  // namespace quillmere::rebase
