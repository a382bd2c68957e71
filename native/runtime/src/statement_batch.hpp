// The statements of one managed transaction as the host encoded them: each call's SQL text and
// "BRB1" bindings, copied into one block. A batch of many rows so crosses to its connection owner
// in two allocations instead of several per statement, and the owner decodes each call only when
// it runs, into storage it reuses from call to call. The recipe entries point into that same
// block, which they keep alive.
//
// A batch holds only what its caller already judged: UTF-8 SQL text, and bindings that
// `validate_bindings` accepted (or none). It is a plain value: built on one thread, read on
// another once handed over, never changed while read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "sql.hpp"

namespace quillmere {

class StatementBatch {
 public:
  StatementBatch() = default;
  StatementBatch(const StatementBatch&) = default;
  StatementBatch(StatementBatch&&) noexcept = default;
  StatementBatch& operator=(const StatementBatch&) = default;
  StatementBatch& operator=(StatementBatch&&) noexcept = default;
  // A bulk load's calls and block leave their storage to the next batch (the block once no
  // recipe entry shares it).
  ~StatementBatch();

  // Room for `calls` calls holding `bytes` bytes of SQL and bindings in all (or fewer: a call
  // repeating the text of the call before it adds only its bindings).
  void reserve(std::size_t calls, std::size_t bytes);
  // One more call; empty `bindings` stands for no bindings.
  void add(std::string_view sql, std::span<const std::uint8_t> bindings);

  std::size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }

  // Call `index` (< size()) into `call`, reusing its storage, so nothing of the call it held
  // before remains. Refusals are the bindings decoder's.
  Status decode(std::size_t index, StatementCall& call) const;
  // Call `index` as a recipe records it: its SQL text and its bindings in the form the encoder
  // writes, which for positional bindings are the host's own bytes, shared from the batch's block
  // without being encoded again; named bindings and none are encoded from `decoded`, the call
  // decoded.
  Result<Statement> recipe_entry(std::size_t index, const StatementCall& decoded) const;
  // Every call, decoded into values of their own.
  Result<std::vector<StatementCall>> decode_all() const;

 private:
  struct Placed {
    std::size_t sql_offset;
    std::size_t sql_length;
    std::size_t bindings_offset;
    std::size_t bindings_length;
  };

  std::string_view sql_of(const Placed& placed) const;
  std::span<const std::uint8_t> bindings_of(const Placed& placed) const;
  // The block, to grow: one of the batch's own, copied first while a recipe entry still shares
  // it, so that an entry never sees its bytes move.
  std::vector<char>& writable_bytes();

  // Shared with the recipe entries taken from it (and with copies of the batch).
  std::shared_ptr<std::vector<char>> bytes_ = std::make_shared<std::vector<char>>();
  std::vector<Placed> calls_;
};

}  // namespace quillmere
