#include "statement_batch.hpp"

#include "huge_pages.hpp"
#include "recycled_vectors.hpp"
#include "sql_binary_format.hpp"

namespace quillmere {

namespace {

// A block in storage kept from an earlier batch, given back only when its last sharer (the batch
// or a recipe entry) lets it go, so that no entry ever sees its bytes change.
std::shared_ptr<std::vector<char>> recycled_block(std::size_t bytes) {
  return std::shared_ptr<std::vector<char>>(
      new std::vector<char>(RecycledVectors<char>::take(bytes)), [](std::vector<char>* block) {
        RecycledVectors<char>::give_back(*block);
        delete block;
      });
}

}  // namespace

StatementBatch::~StatementBatch() { RecycledVectors<Placed>::give_back(calls_); }

void StatementBatch::reserve(std::size_t calls, std::size_t bytes) {
  RecycledVectors<Placed>::reserve(calls_, calls);
  if (bytes_ != nullptr && bytes_.use_count() == 1 && bytes_->empty() &&
      bytes_->capacity() < bytes) {
    bytes_ = recycled_block(bytes);
  }
  std::vector<char>& block = writable_bytes();
  block.reserve(bytes);
  // A bulk load's batch runs to megabytes, freshly mapped and filled once.
  prefer_huge_pages(calls_);
  prefer_huge_pages(block);
}

std::vector<char>& StatementBatch::writable_bytes() {
  if (!bytes_) {
    bytes_ = std::make_shared<std::vector<char>>();
  } else if (bytes_.use_count() > 1) {
    bytes_ = std::make_shared<std::vector<char>>(*bytes_);
  }
  return *bytes_;
}

void StatementBatch::add(std::string_view sql, std::span<const std::uint8_t> bindings) {
  std::vector<char>& bytes = writable_bytes();
  Placed placed{bytes.size(), sql.size(), 0, bindings.size()};
  // A bulk load repeats one text call after call: it is held once, for every call that repeats it.
  if (!calls_.empty() && sql_of(calls_.back()) == sql) {
    placed.sql_offset = calls_.back().sql_offset;
  } else {
    bytes.insert(bytes.end(), sql.begin(), sql.end());
  }
  placed.bindings_offset = bytes.size();
  bytes.insert(bytes.end(), bindings.begin(), bindings.end());
  calls_.push_back(placed);
}

std::string_view StatementBatch::sql_of(const Placed& placed) const {
  return std::string_view(bytes_->data() + placed.sql_offset, placed.sql_length);
}

std::span<const std::uint8_t> StatementBatch::bindings_of(const Placed& placed) const {
  return std::span(reinterpret_cast<const std::uint8_t*>(bytes_->data()) + placed.bindings_offset,
                   placed.bindings_length);
}

Status StatementBatch::decode(std::size_t index, StatementCall& call) const {
  const Placed& placed = calls_[index];
  call.sql.assign(sql_of(placed));
  if (placed.bindings_length == 0) {
    // No bindings: empty positional, as the host's empty slice means.
    if (auto* values = std::get_if<SqliteBindings::Positional>(&call.bindings.values)) {
      values->clear();
    } else {
      call.bindings = SqliteBindings::positional();
    }
    return {};
  }
  return decode_bindings_into(bindings_of(placed), call.bindings);
}

Result<Statement> StatementBatch::recipe_entry(std::size_t index,
                                               const StatementCall& decoded) const {
  const Placed& placed = calls_[index];
  SharedText sql(bytes_, sql_of(placed));
  const std::span<const std::uint8_t> bindings = bindings_of(placed);
  // Accepted positional bytes are exactly what encoding their values gives back; named entries
  // may arrive in any order, which the encoder sorts.
  if (bindings.size() > sql_format::kMagicSize &&
      bindings[sql_format::kMagicSize] == sql_format::kPositionalKind) {
    return Statement{std::move(sql), SharedBytes(bytes_, bindings)};
  }
  auto encoded = encode_shared_bindings(decoded.bindings);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  return Statement{std::move(sql), std::move(*encoded)};
}

Result<std::vector<StatementCall>> StatementBatch::decode_all() const {
  std::vector<StatementCall> calls(calls_.size());
  for (std::size_t i = 0; i < calls_.size(); ++i) QM_TRY_STATUS(decode(i, calls[i]));
  return calls;
}

}  // namespace quillmere
