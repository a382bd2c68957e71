// The size and init calls of every runtime record, checked against the record table: each size,
// and each init's bytes written out by hand (header, defaults, zeros everywhere else).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quillmere_runtime.h"

namespace record_exports_test {
namespace {

// A record's expected bytes, little-endian, zero unless written.
class Bytes {
 public:
  // Every record with a header: its size and version 1.
  explicit Bytes(std::uint32_t size) : bytes_(size, 0) { u32(0, size).u32(4, 1); }

  // Returns the object itself so that a table row can chain its fields; the offset counts from the
  // start of the record.
  Bytes& u32(std::size_t offset, std::uint32_t value) { return put(offset, value, 4); }
  Bytes& u64(std::size_t offset, std::uint64_t value) { return put(offset, value, 8); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Bytes& put(std::size_t offset, std::uint64_t value, std::size_t width) {
    // Writes the lowest byte first, whatever the byte order of the machine: 30'000 is 0x7530, so a
    // u64 at offset 48 puts 0x30 at 48, 0x75 at 49 and zeros up to 55. A field that runs past the
    // record's size makes at() throw instead of widening the expectation.
    for (std::size_t i = 0; i < width; ++i) bytes_.at(offset + i) = (value >> (8 * i)) & 0xFF;
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// Ties one record's exported calls to values written by hand, so a changed layout or default shows
// up as a difference from this table.
struct Case {
  const char* name;
  std::uint32_t bytes;  // the size the table gives
  std::uint32_t (*size)();
  std::function<void(void*)> init;  // empty: the record has no init call
  std::vector<std::uint8_t> expected;
};

// Hides the record type behind void* so that init calls for different records fit in one table.
// The pointer passed in must refer to storage large enough and aligned for that record.
template <typename Record>
std::function<void(void*)> init_of(void (*init)(Record*)) {
  return [init](void* record) { init(static_cast<Record*>(record)); };
}

// Builds the names of both exported calls from the record's name, so a row for error uses
// quillmere_runtime_error_size_v1 and quillmere_runtime_error_init_v1. The expected bytes are
// copied into the case, because the Bytes object is a temporary that ends with the row.
#define RECORD(record, record_bytes, expected_bytes)                                \
  Case {                                                                            \
    #record, record_bytes, quillmere_runtime_##record##_size_v1,                    \
        init_of(quillmere_runtime_##record##_init_v1), (expected_bytes).bytes()     \
  }

// A plain Bytes(n) row expects nothing but the header, that is the size, version 1 and zeros.
// Offsets that a row doesn't name are checked as zeros too, so a new nonzero default must be added
// here. The row for local_operation is written out because it has no init call, which leaves its
// expected bytes empty.
std::vector<Case> record_table() {
  return {
      RECORD(error, 48, Bytes(48)),
      RECORD(open_options, 128,
             Bytes(128)
                 .u64(56, 1'073'741'824)
                 .u64(64, 10'485'760)
                 .u64(72, 100)
                 .u64(80, 268'435'456)
                 .u32(88, 2)),
      RECORD(attachment_options, 32,
             Bytes(32).u32(8, 1).u32(12, 1).u64(16, 67'108'864).u64(24, 134'217'728)),
      RECORD(sparse_options, 48, Bytes(48)),
      RECORD(prefetch_options, 80,
             Bytes(80)
                 .u32(8, 2)
                 .u32(12, 7)
                 .u64(24, 67'108'864)
                 .u32(32, 128)
                 .u32(36, 4096)
                 .u32(44, 1)
                 .u32(48, 16)
                 .u32(52, 128)
                 .u32(56, 8)
                 .u32(60, 16)
                 .u32(64, 8)
                 .u32(68, 128)
                 .u32(72, 2048)),
      RECORD(session_status, 24, Bytes(24)),
      RECORD(statement_call, 40, Bytes(40)),
      RECORD(checkpoint_result, 16, Bytes(16)),
      RECORD(checkpoint_status, 112, Bytes(112)),
      RECORD(prefetch_status, 192, Bytes(192)),
      RECORD(host_error, 32, Bytes(32)),
      RECORD(bucket_adapter, 104, Bytes(104)),
      RECORD(bucket_counter_snapshot, 136, Bytes(136)),
      RECORD(local_adapter, 64, Bytes(64)),
      Case{"local_operation", 40, quillmere_runtime_local_operation_size_v1, {}, {}},
      RECORD(local_counter_snapshot, 104, Bytes(104)),
      RECORD(concurrency_policy, 40, Bytes(40)),
      RECORD(transfer_observation, 24, Bytes(24)),
      RECORD(exchange_options, 32, Bytes(32).u32(8, 16).u32(12, 16)),
      RECORD(upload_options, 56, Bytes(56).u32(8, 1).u32(16, 128).u32(20, 128).u32(24, 16)),
      RECORD(sync_policy, 56,
             Bytes(56)
                 .u32(8, 1)
                 .u64(16, 30)
                 .u64(24, 200)
                 .u64(32, 1000)
                 .u64(40, 250)
                 .u64(48, 30'000)),
      RECORD(sync_operation_status, 32, Bytes(32)),
      RECORD(sync_outcome, 216, Bytes(216)),
      RECORD(auto_sync_status, 304, Bytes(304)),
      RECORD(branch_status, 160, Bytes(160)),
      RECORD(rebase_result, 104, Bytes(104)),
      RECORD(collection_report, 112, Bytes(112)),
      RECORD(exchange_status, 136, Bytes(136)),
      RECORD(key_rotation_options, 136, Bytes(136).u32(8, 2).u32(16, 16).u32(20, 16)),
      RECORD(key_rotation_report, 152, Bytes(152)),
  };
}
#undef RECORD  // batched builds compile the next test file in this one's translation unit

TEST(RecordExports, EveryRecordOfTheTableHasItsSize) {
  for (const Case& c : record_table()) {
    SCOPED_TRACE(c.name);
    // Covers all rows, including the one without an init call.
    EXPECT_EQ(c.size(), c.bytes);
  }
}

TEST(RecordExports, InitOverwritesEveryByteWithHeaderDefaultsAndZeros) {
  for (const Case& c : record_table()) {
    // Calling an empty std::function would throw, so the record without an init call is left out.
    if (!c.init) continue;
    SCOPED_TRACE(c.name);
    // Room beyond the record shows a write past its end.
    alignas(8) std::uint8_t record[512];
    // Filled with ones beforehand, so a byte that init fails to write stays 0xFF and differs from
    // the expected zero or default.
    std::memset(record, 0xFF, sizeof record);
    c.init(record);
    EXPECT_EQ(std::vector<std::uint8_t>(record, record + c.bytes), c.expected);
    // The 16 bytes after the record must keep their fill. The largest record has 304 bytes, so
    // this reads up to 320 of the 512; a larger record must still leave these 16 bytes of room.
    EXPECT_EQ(std::vector<std::uint8_t>(record + c.bytes, record + c.bytes + 16),
              std::vector<std::uint8_t>(16, 0xFF));
  }
}

TEST(RecordExports, InitIgnoresANullRecord) {
  for (const Case& c : record_table()) {
    if (!c.init) continue;
    SCOPED_TRACE(c.name);
    // There is nothing to compare: the test passes if each call returns without touching the null
    // pointer.
    c.init(nullptr);
  }
}

}  // namespace
}  // namespace record_exports_test
