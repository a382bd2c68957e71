// A database opened through the application interface with manual sync, which a benchmark closes
// and opens again so that its pages come from the local branch; the query benchmarks share it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "application_errors.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::bench {

class ReopenableDatabase {
 public:
  // `adjust`, when given, changes the open options of every open.
  explicit ReopenableDatabase(std::string path,
                              std::function<void(QuillmereOpenOptionsV1&)> adjust = {})
      : path_(std::move(path)), adjust_(std::move(adjust)) {
    quillmere_error_init_v1(&error_);
    open();
  }
  ReopenableDatabase(const ReopenableDatabase&) = delete;
  ReopenableDatabase& operator=(const ReopenableDatabase&) = delete;
  ~ReopenableDatabase() { close(); }

  void execute(std::string_view sql) {
    QuillmereExecuteResultV1 result;
    check(quillmere_database_execute_v1(handle_, text_bytes(sql), sql.size(), nullptr, &result,
                                        sizeof(result), &error_),
          "execute");
  }

  // Runs `sql`; the rows are materialised by the call and released unread. Answers their count.
  std::uint64_t query(std::string_view sql) {
    std::uint64_t rows = 0;
    check(quillmere_database_query_v1(handle_, text_bytes(sql), sql.size(), nullptr, &rows,
                                      &error_),
          "query");
    std::uint64_t count = 0;
    check(quillmere_rows_row_count_v1(rows, &count, &error_), "row count");
    check(quillmere_rows_release_v1(rows, &error_), "rows release");
    return count;
  }

  void reopen() {
    close();
    open();
  }

  std::uint64_t handle() const { return handle_; }
  QuillmereErrorV1& error() { return error_; }
  void check(std::uint32_t status, const char* what) { check_application(status, error_, what); }

 private:
  static const std::uint8_t* text_bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
  }

  void open() {
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = 2;
    if (adjust_) adjust_(options);
    check(quillmere_open_v1(text_bytes(path_), path_.size(), 0, &options, &handle_, &error_),
          "open");
  }

  void close() {
    if (handle_ == 0) return;
    (void)quillmere_database_close_v1(handle_, nullptr);
    (void)quillmere_database_release_v1(handle_, nullptr);
    handle_ = 0;
  }

  std::string path_;
  std::function<void(QuillmereOpenOptionsV1&)> adjust_;
  QuillmereErrorV1 error_;
  std::uint64_t handle_ = 0;
};

}  // namespace quillmere::bench
