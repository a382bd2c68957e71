// The results of application SQL: `Rows`, the whole result of one query, and `ExecuteResult`, the
// change summary of one mutation. A `Rows` is built once and never changes: its column names are
// stored once per result, its values kept encoded in one buffer and read in place, so a SQLite
// result reaches the reader as the runtime wrote it. Immutable values; any thread may read them,
// and copies share the column list through an atomic reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/integrator/sql_buffers.hpp"

namespace quillmere::application_sdk {

using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

class Rows {
 public:
  // Values given one by one: an analytical result, or a statement's columns without rows.
  Rows(std::vector<std::string> columns,
       const std::vector<std::vector<integrator::SqlValue>>& rows);
  // A SQLite result as the runtime encoded it.
  explicit Rows(integrator::EncodedRows rows);

  // Never null; empty for a statement without result columns.
  const ColumnNames& columns() const { return columns_; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return size() == 0; }
  // `row` < size(). Each row holds as many values as it came with; nothing compares that with
  // the number of columns.
  std::size_t value_count(std::size_t row) const { return values_.value_count(row); }
  // `row` < size() and `column` < value_count(row). Text and blob bytes point into these rows and
  // live as long as they do.
  integrator::SqlValueView value(std::size_t row, std::size_t column) const {
    return values_.value(row, column);
  }
  // Row `row`'s values, copied out.
  std::vector<integrator::SqlValue> values(std::size_t row) const {
    return values_.owned_row(row);
  }

 private:
  ColumnNames columns_;
  integrator::RowValues values_;
};

// What one mutating statement changed; the rows it returned are not kept.
struct ExecuteResult {
  std::uint64_t changes = 0;
  // Present when the runtime reported a last inserted row id.
  std::optional<std::int64_t> last_insert_rowid;

  bool operator==(const ExecuteResult&) const = default;
};

}  // namespace quillmere::application_sdk
