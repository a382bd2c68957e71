// Reading rows and string lists through the C interface: counts, names, every value kind as a
// view into the rows, the refusals with their outputs, release once, and a release racing
// readers on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_abi/handles.hpp"
#include "application_errors.hpp"
#include "application_sdk/rows.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi::application_rows_exports_test {
namespace {

using application_sdk::Rows;
using application_sdk::integrator::SqlValue;
using test::ErrorRecord;
using test::Failure;

std::uint64_t register_rows(std::vector<std::string> columns,
                            std::vector<std::vector<SqlValue>> rows) {
  auto handle = insert_rows(std::make_shared<const Rows>(std::move(columns), std::move(rows)));
  EXPECT_TRUE(handle);
  return *handle;
}

std::string text_of(const QuillmereTextSliceV1& slice) {
  if (slice.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(slice.data), slice.len);
}

TEST(ApplicationRowsExports, EveryValueKindAsAView) {
  const std::uint64_t rows =
      register_rows({"n", "b", "i", "r", "t", "blob", "", "empty"},
                    {{SqlValue::null(), SqlValue::boolean(true), SqlValue::integer(-5),
                      SqlValue::real(0.25), SqlValue::text("t\xc3\xa9xt"), SqlValue::blob({0, 9}),
                      SqlValue::text(""), SqlValue::blob({})}});
  ErrorRecord error;
  std::uint64_t count = 0;
  ASSERT_TRUE(test::succeeded(quillmere_rows_row_count_v1(rows, &count, error.get()), error));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(
      test::succeeded(quillmere_rows_column_name_count_v1(rows, &count, error.get()), error));
  EXPECT_EQ(count, 8u);
  ASSERT_TRUE(test::succeeded(quillmere_rows_column_count_v1(rows, 0, &count, error.get()), error));
  EXPECT_EQ(count, 8u);

  QuillmereTextSliceV1 name;
  ASSERT_TRUE(test::succeeded(quillmere_rows_column_name_v1(rows, 4, &name, error.get()), error));
  EXPECT_EQ(text_of(name), "t");
  ASSERT_TRUE(test::succeeded(quillmere_rows_column_name_v1(rows, 6, &name, error.get()), error));
  EXPECT_EQ(name.data, nullptr) << "an empty name";
  EXPECT_EQ(name.len, 0u);

  auto value_at = [&](std::uint64_t column) {
    QuillmereValueV1 value;
    std::memset(&value, 0xFF, sizeof(value));
    EXPECT_TRUE(test::succeeded(
        quillmere_rows_value_v1(rows, 0, column, &value, sizeof(value), error.get()), error));
    EXPECT_EQ(value.size, 48u);
    EXPECT_EQ(value.reserved, 0u);
    return value;
  };
  QuillmereValueV1 value = value_at(0);
  EXPECT_EQ(value.kind, 1u);
  EXPECT_EQ(value.data, nullptr);
  value = value_at(1);
  EXPECT_EQ(value.kind, 2u);
  EXPECT_EQ(value.boolean_value, 1u);
  EXPECT_EQ(value.integer_value, 0);
  EXPECT_EQ(value.real_value, 0.0);
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.data_len, 0u);
  value = value_at(2);
  EXPECT_EQ(value.kind, 3u);
  EXPECT_EQ(value.integer_value, -5);
  EXPECT_EQ(value.boolean_value, 0u);
  value = value_at(3);
  EXPECT_EQ(value.kind, 4u);
  EXPECT_EQ(value.real_value, 0.25);
  value = value_at(4);
  EXPECT_EQ(value.kind, 5u);
  const std::uint8_t* text_data = value.data;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.data_len), "t\xc3\xa9xt");
  value = value_at(5);
  EXPECT_EQ(value.kind, 6u);
  ASSERT_EQ(value.data_len, 2u);
  EXPECT_EQ(value.data[1], 9);
  value = value_at(6);
  EXPECT_EQ(value.kind, 5u);
  EXPECT_EQ(value.data, nullptr) << "an empty text";
  EXPECT_EQ(value.data_len, 0u);
  value = value_at(7);
  EXPECT_EQ(value.kind, 6u);
  EXPECT_EQ(value.data, nullptr);

  // The views stay put across further calls on the handle.
  value = value_at(4);
  EXPECT_EQ(value.data, text_data);

  ASSERT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
  EXPECT_EQ(quillmere_rows_release_v1(rows, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "rows handle is invalid or released");
  EXPECT_EQ(failure.remedy, "Release each live rows handle exactly once.");
  EXPECT_EQ(quillmere_rows_release_v1(0, error.get()), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "rows handle is invalid or released");
  EXPECT_EQ(failure.remedy, "Release each live rows handle exactly once.");
  EXPECT_EQ(quillmere_rows_row_count_v1(rows, &count, error.get()), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "rows handle is invalid or released");
  EXPECT_EQ(failure.remedy, "Pass a live rows handle and retry.");
}

TEST(ApplicationRowsExports, RefusalsAndWhatTheyLeave) {
  const std::uint64_t empty = register_rows({"a", "b"}, {});
  const std::uint64_t ragged = register_rows({"a"}, {{SqlValue::integer(1), SqlValue::integer(2)}});
  ErrorRecord error;
  std::uint64_t count = 99;
  ASSERT_TRUE(test::succeeded(quillmere_rows_row_count_v1(empty, &count, error.get()), error));
  EXPECT_EQ(count, 0u);

  struct Case {
    const char* name;
    std::function<std::uint32_t(QuillmereErrorV1*)> call;
    std::string_view message;
    std::string_view remedy;
  };
  std::uint64_t out = 7;
  QuillmereTextSliceV1 slice{reinterpret_cast<const std::uint8_t*>("x"), 1};
  const Case cases[] = {
      {"column count of row 0 of no rows",
       [&](auto* e) { return quillmere_rows_column_count_v1(empty, 0, &out, e); },
       "row index is out of bounds", "Pass an existing row index and retry."},
      {"column name past the end",
       [&](auto* e) { return quillmere_rows_column_name_v1(empty, 2, &slice, e); },
       "column index is out of bounds", "Pass an existing column index and retry."},
      {"null row count", [&](auto* e) { return quillmere_rows_row_count_v1(empty, nullptr, e); },
       "row count output is null", "Pass a writable count output and retry."},
      {"null name count",
       [&](auto* e) { return quillmere_rows_column_name_count_v1(empty, nullptr, e); },
       "column name count output is null", "Pass a writable count output and retry."},
      {"null column count",
       [&](auto* e) { return quillmere_rows_column_count_v1(empty, 0, nullptr, e); },
       "column count output is null", "Pass a writable count output and retry."},
      {"null name", [&](auto* e) { return quillmere_rows_column_name_v1(empty, 0, nullptr, e); },
       "column name output is null", "Pass a writable slice output and retry."},
      {"zero handle", [&](auto* e) { return quillmere_rows_row_count_v1(0, &out, e); },
       "rows handle must be nonzero", "Pass a live rows handle and retry."},
  };
  for (const Case& c : cases) {
    out = 7;
    slice = QuillmereTextSliceV1{reinterpret_cast<const std::uint8_t*>("x"), 1};
    EXPECT_EQ(c.call(error.get()), 1u) << c.name;
    const Failure failure = error.take();
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.remedy, c.remedy) << c.name;
    EXPECT_EQ(failure.code, "invalid_argument") << c.name;
    EXPECT_TRUE(out == 0 || out == 7) << c.name;
  }
  EXPECT_EQ(quillmere_rows_column_name_v1(empty, 2, &slice, error.get()), 1u);
  EXPECT_EQ(slice.data, nullptr) << "the slice is cleared before the index check";
  EXPECT_EQ(slice.len, 0u);
  (void)error.take();

  // A value refused for its output leaves the record as it was; one refused for its indexes
  // leaves a null value.
  QuillmereValueV1 value;
  std::memset(&value, 0x3C, sizeof(value));
  const QuillmereValueV1 before = value;
  EXPECT_EQ(quillmere_rows_value_v1(ragged, 0, 0, &value, 40, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "SQL value output has the wrong structure size");
  EXPECT_EQ(failure.remedy, "Use the matching Application ABI header and retry.");
  EXPECT_EQ(std::memcmp(&value, &before, sizeof(value)), 0);
  EXPECT_EQ(quillmere_rows_value_v1(ragged, 0, 0, nullptr, 48, error.get()), 1u);
  EXPECT_EQ(error.take().message, "SQL value output is null");
  for (auto [row, column] : {std::pair{1ull, 0ull}, std::pair{0ull, 1ull}}) {
    // Column 1 exists among the values but has no name: out of bounds as well.
    std::memset(&value, 0x3C, sizeof(value));
    EXPECT_EQ(quillmere_rows_value_v1(ragged, row, column, &value, 48, error.get()), 1u);
    failure = error.take();
    EXPECT_EQ(failure.message, "row or column index is out of bounds");
    EXPECT_EQ(failure.remedy, "Pass existing row and column indexes and retry.");
    QuillmereValueV1 null_value;
    quillmere_value_init_v1(&null_value);
    EXPECT_EQ(std::memcmp(&value, &null_value, sizeof(value)), 0);
  }
  EXPECT_EQ(quillmere_rows_release_v1(empty, nullptr), 0u);
  EXPECT_EQ(quillmere_rows_release_v1(ragged, nullptr), 0u);
}

TEST(ApplicationStringListExports, EmptyListAndItems) {
  ErrorRecord error;
  std::uint64_t count = 5;
  ASSERT_TRUE(test::succeeded(quillmere_string_list_count_v1(0, &count, error.get()), error));
  EXPECT_EQ(count, 0u) << "handle 0 is the empty list";
  QuillmereTextSliceV1 value{reinterpret_cast<const std::uint8_t*>("x"), 1};
  EXPECT_EQ(quillmere_string_list_get_v1(0, 0, &value, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "empty string list has no values");
  EXPECT_EQ(failure.remedy, "Check the list count before reading a value.");
  EXPECT_EQ(value.data, nullptr);

  auto handle = insert_string_list({"tx-1", ""});
  ASSERT_TRUE(handle);
  ASSERT_TRUE(test::succeeded(quillmere_string_list_count_v1(*handle, &count, error.get()), error));
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(
      test::succeeded(quillmere_string_list_get_v1(*handle, 0, &value, error.get()), error));
  EXPECT_EQ(text_of(value), "tx-1");
  ASSERT_TRUE(
      test::succeeded(quillmere_string_list_get_v1(*handle, 1, &value, error.get()), error));
  EXPECT_EQ(value.data, nullptr);
  EXPECT_EQ(value.len, 0u);
  EXPECT_EQ(quillmere_string_list_get_v1(*handle, 2, &value, error.get()), 1u);
  EXPECT_EQ(error.take().message, "string-list index is out of bounds");
  EXPECT_EQ(quillmere_string_list_count_v1(*handle, nullptr, error.get()), 1u);
  EXPECT_EQ(error.take().message, "string-list count output is null");
  EXPECT_EQ(quillmere_string_list_get_v1(*handle, 0, nullptr, error.get()), 1u);
  EXPECT_EQ(error.take().message, "string-list value output is null");

  ASSERT_TRUE(remove_string_list(*handle));
  EXPECT_EQ(quillmere_string_list_count_v1(*handle, &count, error.get()), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "string-list handle is invalid or released");
  EXPECT_EQ(failure.remedy, "Use the list only until its owning result is released.");
  EXPECT_EQ(quillmere_string_list_get_v1(*handle, 0, &value, error.get()), 1u);
  EXPECT_EQ(error.take().message, "string-list handle is invalid or released");
}

// The integer at (`row`, 0) of `rows`, or the failure's message.
std::string integer_or_failure(std::uint64_t rows, std::uint64_t row) {
  QuillmereValueV1 value;
  ErrorRecord error;
  if (quillmere_rows_value_v1(rows, row, 0, &value, sizeof(value), error.get()) != 0) {
    EXPECT_EQ(value.kind, QUILLMERE_VALUE_NULL_V1) << "a refused read leaves a null value";
    return error.take().message;
  }
  return std::to_string(value.integer_value);
}

std::string row_count_or_failure(std::uint64_t rows) {
  std::uint64_t count = 0;
  ErrorRecord error;
  if (quillmere_rows_row_count_v1(rows, &count, error.get()) != 0) return error.take().message;
  return std::to_string(count);
}

// A thread remembers the rows handle it registered or read last, so that reading a result's
// values takes no registry lock; what it remembers never stands for a handle released since,
// whichever thread released it and whatever the thread read in between.
TEST(ApplicationRowsExports, ARememberedHandleIsNeverReadOnceReleased) {
  const std::string gone = "rows handle is invalid or released";
  auto release = [](std::uint64_t rows) { EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u); };
  // A reference a reader in the middle of a call would hold, kept past the release.
  SharedRows held;
  struct Case {
    const char* name;
    std::function<void(std::uint64_t rows)> release;
  };
  const Case cases[] = {
      {"released on this thread", release},
      {"released on another thread", [&](std::uint64_t rows) { std::thread(release, rows).join(); }},
      {"released by another thread that read it first",
       [&](std::uint64_t rows) {
         std::thread([&, rows] {
           EXPECT_EQ(integer_or_failure(rows, 1), "2");
           release(rows);
         }).join();
       }},
      {"released while a reader still holds the rows",
       [&](std::uint64_t rows) {
         auto looked_up = lookup_rows(rows);
         ASSERT_TRUE(looked_up);
         held = *looked_up;
         release(rows);
       }},
      {"released after this thread read another result",
       [&](std::uint64_t rows) {
         const std::uint64_t other = register_rows({"m"}, {{SqlValue::integer(5)}});
         EXPECT_EQ(integer_or_failure(other, 0), "5");
         release(rows);
         EXPECT_EQ(integer_or_failure(other, 0), "5") << "the other result is still live";
         release(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t rows =
        register_rows({"n"}, {{SqlValue::integer(1)}, {SqlValue::integer(2)}});
    EXPECT_EQ(integer_or_failure(rows, 0), "1") << "read through the handle registered last";
    EXPECT_EQ(integer_or_failure(rows, 1), "2");
    c.release(rows);
    EXPECT_EQ(integer_or_failure(rows, 0), gone);
    EXPECT_EQ(row_count_or_failure(rows), gone);
    ErrorRecord error;
    EXPECT_EQ(quillmere_rows_release_v1(rows, error.get()), 1u);
    EXPECT_EQ(error.take().message, gone);
    held.reset();
  }
}

// What a thread remembers of the rows it read last keeps nothing alive: once the release returns,
// the rows are gone whichever thread read them last and whether it still runs.
TEST(ApplicationRowsExports, ReleasedRowsAreFreedWhateverAThreadRemembers) {
  auto read_on_a_thread = [](std::uint64_t rows) {
    std::thread([rows] { EXPECT_EQ(integer_or_failure(rows, 1), "2"); }).join();
  };
  struct Case {
    const char* name;
    std::function<void(std::uint64_t rows)> read;
  };
  const Case cases[] = {
      {"registered here and never read", [](std::uint64_t) {}},
      {"read last on this thread",
       [](std::uint64_t rows) { EXPECT_EQ(integer_or_failure(rows, 0), "1"); }},
      {"read last on a thread that has ended", read_on_a_thread},
      {"read here, then on a thread that has ended",
       [&](std::uint64_t rows) {
         EXPECT_EQ(integer_or_failure(rows, 0), "1");
         read_on_a_thread(rows);
       }},
      {"every value and count read here",
       [](std::uint64_t rows) {
         EXPECT_EQ(row_count_or_failure(rows), "2");
         EXPECT_EQ(integer_or_failure(rows, 0), "1");
         EXPECT_EQ(integer_or_failure(rows, 1), "2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t rows =
        register_rows({"n"}, {{SqlValue::integer(1)}, {SqlValue::integer(2)}});
    c.read(rows);
    std::weak_ptr<const Rows> watched;
    {
      auto looked_up = lookup_rows(rows);
      ASSERT_TRUE(looked_up);
      watched = *looked_up;
    }
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(integer_or_failure(rows, 0), "rows handle is invalid or released");
  }

  // The same with the last reader still running, parked between two reads of other rows.
  const std::uint64_t rows = register_rows({"n"}, {{SqlValue::integer(1)}});
  const std::uint64_t other = register_rows({"m"}, {{SqlValue::integer(7)}});
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  std::thread reader([&] {
    EXPECT_EQ(integer_or_failure(rows, 0), "1");
    std::unique_lock lock(mutex);
    stage = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return stage == 2; });
    lock.unlock();
    EXPECT_EQ(integer_or_failure(rows, 0), "rows handle is invalid or released");
    EXPECT_EQ(integer_or_failure(other, 0), "7");
  });
  std::weak_ptr<const Rows> watched;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stage == 1; });
    auto looked_up = lookup_rows(rows);
    EXPECT_TRUE(looked_up);
    if (looked_up) watched = *looked_up;
  }
  EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
  EXPECT_TRUE(watched.expired()) << "the parked reader remembers them";
  {
    std::lock_guard lock(mutex);
    stage = 2;
  }
  changed.notify_all();
  reader.join();
  EXPECT_EQ(quillmere_rows_release_v1(other, nullptr), 0u);
}

// Two results alive at once, read in turns row after row, each answer from its own rows, before
// and after the other is released; a handle of another kind, or one never handed out, is
// refused right after a live one was read.
TEST(ApplicationRowsExports, TwoLiveHandlesReadInTurnsAnswerFromTheirOwnRows) {
  std::vector<std::vector<SqlValue>> first_values;
  std::vector<std::vector<SqlValue>> second_values;
  for (int i = 0; i < 10; ++i) {
    first_values.push_back({SqlValue::integer(i)});
    second_values.push_back({SqlValue::integer(100 + i)});
  }
  const std::uint64_t first = register_rows({"a"}, std::move(first_values));
  const std::uint64_t second = register_rows({"b"}, std::move(second_values));
  for (std::uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(integer_or_failure(first, i), std::to_string(i));
    EXPECT_EQ(integer_or_failure(second, 9 - i), std::to_string(109 - i));
  }

  auto list = insert_string_list({"not rows"});
  ASSERT_TRUE(list);
  const std::string gone = "rows handle is invalid or released";
  EXPECT_EQ(integer_or_failure(*list, 0), gone) << "a string-list handle";
  EXPECT_EQ(integer_or_failure(second, 0), "100");
  EXPECT_EQ(integer_or_failure(*list + 1000, 0), gone) << "a handle never drawn";
  EXPECT_EQ(integer_or_failure(second, 0), "100");
  EXPECT_EQ(integer_or_failure(0, 0), "rows handle must be nonzero");
  EXPECT_TRUE(remove_string_list(*list));

  EXPECT_EQ(quillmere_rows_release_v1(first, nullptr), 0u);
  EXPECT_EQ(integer_or_failure(second, 3), "103");
  EXPECT_EQ(integer_or_failure(first, 3), gone);
  EXPECT_EQ(integer_or_failure(second, 4), "104");
  EXPECT_EQ(quillmere_rows_release_v1(second, nullptr), 0u);
  EXPECT_EQ(integer_or_failure(second, 4), gone);
}

// Readers on several threads read every value while the main thread releases the handle: each
// call either answers from rows the release waits for it to finish reading, or finds the handle
// gone. The release comes once every reader is in its loop of calls. Run under the sanitizers, a
// read of freed rows inside a call is a fault.
TEST(ApplicationRowsExports, ReleaseRacingReadersFreesNothingUnderThem) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<SqlValue>> values;
    for (int i = 0; i < 64; ++i) {
      values.push_back({SqlValue::text(std::string(100, static_cast<char>('a' + i % 26))),
                        SqlValue::integer(i)});
    }
    const std::uint64_t rows = register_rows({"text", "number"}, std::move(values));
    std::atomic<bool> start{false};
    std::atomic<int> reading{0};
    std::atomic<int> gone{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&, t] {
        while (!start.load()) std::this_thread::yield();
        bool counted = false;
        for (std::uint64_t i = 0;; i = (i + 1) % 64) {
          QuillmereValueV1 value;
          QuillmereErrorV1 error;
          if (quillmere_rows_value_v1(rows, i, t % 2, &value, 48, &error) != 0) {
            EXPECT_EQ(test::text_of(error.message), "rows handle is invalid or released");
            EXPECT_EQ(quillmere_error_release_v1(&error), 0u);
            gone.fetch_add(1);
            return;
          }
          // The view itself ends with the release, so only the call's own answers are read.
          if (value.kind == QUILLMERE_VALUE_TEXT_V1) {
            EXPECT_EQ(value.data_len, 100u);
          } else {
            EXPECT_EQ(value.integer_value, static_cast<std::int64_t>(i));
          }
          if (!counted) reading.fetch_add(1);
          counted = true;
        }
      });
    }
    start.store(true);
    while (reading.load() < 3) std::this_thread::yield();
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(gone.load(), 3);
  }
}

// A thread's last destructors may still read values after its reading slot has left the list;
// a release racing such a read frees nothing under it either.
struct ReadsAtThreadEnd {
  std::uint64_t rows = 0;
  std::atomic<bool>* reading = nullptr;
  std::atomic<int>* gone = nullptr;
  ~ReadsAtThreadEnd() {
    for (std::uint64_t i = 0;; i = (i + 1) % 64) {
      QuillmereValueV1 value;
      QuillmereErrorV1 error;
      if (quillmere_rows_value_v1(rows, i, 0, &value, sizeof value, &error) != 0) {
        EXPECT_EQ(test::text_of(error.message), "rows handle is invalid or released");
        EXPECT_EQ(quillmere_error_release_v1(&error), 0u);
        gone->fetch_add(1);
        return;
      }
      EXPECT_EQ(value.integer_value, static_cast<std::int64_t>(i));
      reading->store(true);
    }
  }
};

TEST(ApplicationRowsExports, AReleaseRacingAReadInAThreadsLastDestructorsFreesNothingUnderIt) {
  for (int round = 0; round < 100; ++round) {
    std::vector<std::vector<SqlValue>> values;
    for (int i = 0; i < 64; ++i) {
      values.push_back({SqlValue::integer(i), SqlValue::text(std::string(100, 'x'))});
    }
    const std::uint64_t rows = register_rows({"number", "text"}, std::move(values));
    std::atomic<bool> reading{false};
    std::atomic<int> gone{0};
    std::thread reader([&] {
      // Built before the thread's first read, so destroyed after what that read set up.
      thread_local ReadsAtThreadEnd at_end;
      at_end.rows = rows;
      at_end.reading = &reading;
      at_end.gone = &gone;
      EXPECT_EQ(integer_or_failure(rows, 0), "0");
    });
    while (!reading.load()) std::this_thread::yield();
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
    reader.join();
    EXPECT_EQ(gone.load(), 1);
  }
}

}  // namespace
}  // namespace quillmere::application_abi::application_rows_exports_test
