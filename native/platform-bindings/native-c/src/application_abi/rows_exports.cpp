// Reading query results and string lists without copying: counts, column names, values and list
// items are handed out as views into the immutable `Rows` or list. Each call keeps a list alive
// with a reference of its own and rows through a `RowsRead`, so a release racing a read never
// frees memory under the reader.
// The views the host keeps end with the rows handle's release (or the owning result's). These
// calls take no entry lock and are allowed inside callbacks and the sync hook.
#include <cstring>
#include <string>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"
#include "application_sdk/rows.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
using abi::refuse;

using quillmere::application_sdk::Rows;
using quillmere::application_sdk::integrator::SqlValueView;

namespace {

// The slice borrows the string's own bytes, so `text` must be a string that outlives the call,
// such as one inside the rows or the list, and never a temporary. An empty string becomes a null
// pointer with length 0.
QuillmereTextSliceV1 slice_of(const std::string& text) {
  if (text.empty()) return QuillmereTextSliceV1{nullptr, 0};
  return QuillmereTextSliceV1{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `record`, a null value, with the value as the host reads it; text and blob bytes point
// into the rows.
void write_value(const SqlValueView& stored, QuillmereValueV1& record) {
  using Kind = SqlValueView::Kind;
  // Each case sets the kind and only the field that belongs to it. The remaining fields keep what
  // the caller put there, which is why the record has to arrive as a null value; the Null case
  // depends on that entirely.
  switch (stored.kind) {
    case Kind::Null:
      break;
    case Kind::Boolean:
      record.kind = QUILLMERE_VALUE_BOOLEAN_V1;
      record.boolean_value = stored.boolean ? 1 : 0;
      break;
    case Kind::Integer:
      record.kind = QUILLMERE_VALUE_INTEGER_V1;
      record.integer_value = stored.integer;
      break;
    case Kind::Real:
      record.kind = QUILLMERE_VALUE_REAL_V1;
      record.real_value = stored.real;
      break;
    case Kind::Text:
    case Kind::Blob:
      // Text and blob differ only in the kind, since both are handed out as a pointer and a byte
      // length.
      record.kind = stored.kind == Kind::Text ? QUILLMERE_VALUE_TEXT_V1 : QUILLMERE_VALUE_BLOB_V1;
      // An empty text or blob leaves `data` as the null value had it and sets the length to 0. The
      // host tells it from an SQL null by the kind, not by the pointer.
      if (!stored.bytes.empty()) record.data = stored.bytes.data();
      record.data_len = stored.bytes.size();
      break;
  }
}

// A count read from the rows: the null-output check, the cleared output, the lookup.
template <typename Read>
abi::AbiStatus count_of_rows(std::uint64_t handle, std::uint64_t* count, std::string_view output,
                             Read read) {
  // `output` only names the count in the message: "row count" gives "row count output is null".
  // This test has to precede the clearing, which writes through the pointer.
  if (count == nullptr) {
    return refuse(std::string(output) + " output is null", abi::remedy::kWritableCountOutput);
  }
  *count = 0;
  // Declared here so that it lives until `read` has returned; the rows that `find` yields are used
  // only within that span.
  abi::RowsRead reading;
  auto rows = reading.find(handle);
  if (!rows) return abi::failed(std::move(rows).error());
  // `read` gets the host's count directly. If it refuses without writing, as the column count does
  // for a bad row, the host still reads 0.
  return read(**rows, *count);
}

}  // namespace

extern "C" {

QUILLMERE_API uint32_t quillmere_rows_row_count_v1(uint64_t rows, uint64_t* count,
                                                   QuillmereErrorV1* error) {
  return abi::run_export(error, [&] {
    return count_of_rows(rows, count, "row count", [](const Rows& held, std::uint64_t& out) {
      out = held.size();
      return abi::AbiStatus{};
    });
  });
}

QUILLMERE_API uint32_t quillmere_rows_column_name_count_v1(uint64_t rows, uint64_t* count,
                                                           QuillmereErrorV1* error) {
  return abi::run_export(error, [&] {
    return count_of_rows(rows, count, "column name count",
                         [](const Rows& held, std::uint64_t& out) {
                           // Counts the names, not the values of some row, so it needs no row
                           // index and also answers for a result that has columns but no rows.
                           out = held.columns()->size();
                           return abi::AbiStatus{};
                         });
  });
}

QUILLMERE_API uint32_t quillmere_rows_column_count_v1(uint64_t rows, uint64_t row, uint64_t* count,
                                                      QuillmereErrorV1* error) {
  return abi::run_export(error, [&] {
    return count_of_rows(rows, count, "column count",
                         [row](const Rows& held, std::uint64_t& out) -> abi::AbiStatus {
                           // Valid indexes run from 0 to size - 1: with three rows, 2 passes and 3
                           // is refused, and an empty result refuses even 0. The test must come
                           // first because `value_count` is asked about that very row.
                           if (row >= held.size()) {
                             return refuse("row index is out of bounds",
                                           "Pass an existing row index and retry.");
                           }
                           out = held.value_count(row);
                           return {};
                         });
  });
}

QUILLMERE_API uint32_t quillmere_rows_column_name_v1(uint64_t rows, uint64_t column,
                                                     QuillmereTextSliceV1* name,
                                                     QuillmereErrorV1* error) {
  return abi::run_export(error, [&]() -> abi::AbiStatus {
    // The output is tested and cleared before the handle is looked up, so an unknown handle or a
    // bad column leaves an empty slice rather than what the host had there.
    if (name == nullptr) {
      return refuse("column name output is null", abi::remedy::kWritableSliceOutput);
    }
    *name = QuillmereTextSliceV1{nullptr, 0};
    abi::RowsRead reading;
    auto held = reading.find(rows);
    if (!held) return abi::failed(std::move(held).error());
    // A reference, not a copy: the slice handed out below points into these strings, and a local
    // copy would be gone when the call returns.
    const auto& columns = *(*held)->columns();
    if (column >= columns.size()) {
      return refuse("column index is out of bounds", "Pass an existing column index and retry.");
    }
    *name = slice_of(columns[column]);
    return {};
  });
}

QUILLMERE_API uint32_t quillmere_rows_value_v1(uint64_t rows, uint64_t row, uint64_t column,
                                               QuillmereValueV1* value, uint32_t value_size,
                                               QuillmereErrorV1* error) {
  return abi::run_export(error, [&]() -> abi::AbiStatus {
    if (value == nullptr) return abi::failed(abi::null_output("SQL value"));
    // The size is compared before anything is written, because the next assignment fills the whole
    // record and would run past a smaller one.
    if (value_size != abi::kSize<QuillmereValueV1>) {
      return abi::failed(abi::wrong_output_size("SQL value"));
    }
    *value = abi::null_value();
    abi::RowsRead reading;
    auto held = reading.find(rows);
    if (!held) return abi::failed(std::move(held).error());
    const Rows& result = **held;
    // The order matters: the row is tested first, so `value_count` is never asked about a row that
    // does not exist. The column must then lie below both the row's own value count and the number
    // of names. With two rows of three values, row 2 is refused at the first test and column 3 of
    // row 1 at the second.
    if (row >= result.size() || column >= result.value_count(row) ||
        column >= result.columns()->size()) {
      return refuse("row or column index is out of bounds",
                    "Pass existing row and column indexes and retry.");
    }
    // The record was set to a null value above, as `write_value` requires, and `reading` still
    // holds the rows while it is filled.
    write_value(result.value(row, column), *value);
    return {};
  });
}

QUILLMERE_API uint32_t quillmere_rows_release_v1(uint64_t rows, QuillmereErrorV1* error) {
  return abi::run_export(error, [&]() -> abi::AbiStatus {
    constexpr std::string_view kOnce = "Release each live rows handle exactly once.";
    // Unlike a string list, where 0 stands for an empty list, rows have no zero handle that may be
    // used, so 0 is refused before the registry is asked.
    if (rows == 0) return refuse("rows handle is invalid or released", kOnce);
    auto removed = abi::remove_rows(rows);
    if (!removed) return abi::failed(std::move(removed).error());
    // Two outcomes are kept apart: an error from `remove_rows` is passed on as it is, while a
    // plain false gets the same refusal as handle 0.
    if (!*removed) return refuse("rows handle is invalid or released", kOnce);
    return {};
  });
}

QUILLMERE_API uint32_t quillmere_string_list_count_v1(uint64_t list, uint64_t* count,
                                                      QuillmereErrorV1* error) {
  return abi::run_export(error, [&]() -> abi::AbiStatus {
    if (count == nullptr) {
      return refuse("string-list count output is null", abi::remedy::kWritableCountOutput);
    }
    *count = 0;
    // Handle 0 is a valid empty list, so its count is 0 and succeeds without a lookup.
    if (list == 0) return {};
    auto held = abi::lookup_string_list(list);
    if (!held) return abi::failed(std::move(held).error());
    *count = (*held)->size();
    return {};
  });
}

QUILLMERE_API uint32_t quillmere_string_list_get_v1(uint64_t list, uint64_t index,
                                                    QuillmereTextSliceV1* value,
                                                    QuillmereErrorV1* error) {
  return abi::run_export(error, [&]() -> abi::AbiStatus {
    if (value == nullptr) {
      return refuse("string-list value output is null", abi::remedy::kWritableSliceOutput);
    }
    *value = QuillmereTextSliceV1{nullptr, 0};
    // The counterpart of the zero count: an empty list has no index that could be read, so each
    // read of handle 0 is refused, with a message that points the host to the count.
    if (list == 0) {
      return refuse("empty string list has no values",
                    "Check the list count before reading a value.");
    }
    auto held = abi::lookup_string_list(list);
    if (!held) return abi::failed(std::move(held).error());
    // With two items, index 1 passes and index 2 is refused; the slice then stays empty as cleared
    // above.
    if (index >= (*held)->size()) {
      return refuse("string-list index is out of bounds", "Pass an existing index and retry.");
    }
    *value = slice_of((**held)[index]);
    return {};
  });
}

}  // extern "C"
