// The results of application SQL: `Rows`, the whole result of one query, and `ExecuteResult`, the
// change summary of one mutation. A `Rows` is built once and never changes; its rows share one
// column-name list, so the names are stored once per result. Immutable values; any thread may
// read them, and copies share the column list through an atomic reference count.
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

struct Row {
  // The same list as the `Rows` this row belongs to.
  ColumnNames columns;
  // In column order.
  std::vector<integrator::SqlValue> values;
};

class Rows {
 public:
  // Stores the names once and moves each row's values into a row that refers to them.
  Rows(std::vector<std::string> columns, std::vector<std::vector<integrator::SqlValue>> rows);

  // Never null; empty for a statement without result columns.
  const ColumnNames& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

 private:
  ColumnNames columns_;
  std::vector<Row> rows_;
};

// What one mutating statement changed; the rows it returned are not kept.
struct ExecuteResult {
  std::uint64_t changes = 0;
  // Present when the runtime reported a last inserted row id.
  std::optional<std::int64_t> last_insert_rowid;

  bool operator==(const ExecuteResult&) const = default;
};

}  // namespace quillmere::application_sdk
