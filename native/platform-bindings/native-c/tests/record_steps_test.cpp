/*
 * Drives the shared steps that vet caller-supplied records: output records are checked for null
 * and for the declared size before being reset, and option records are checked for null, size,
 * flags and reserved fields. Refusals are matched through refused_with against their full text, so
 * the wording is part of what is tested. Output records are first filled with a known byte, which
 * lets a test tell an untouched record from a cleared one.
 */
#include "record_steps.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "refusals.hpp"

namespace quillmere::record_steps_test {
namespace {

using testing_support::refused_with;

// Copies the whole object representation, padding included, so a comparison also notices a write
// outside the named fields.
template <typename Record>
std::vector<std::uint8_t> bytes_of(const Record& record) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof record);
}

// A non-zero fill makes stale bytes show up after a reset. The cast to void* keeps memset
// applicable to any record type passed in.
template <typename Record>
Record filled_with(std::uint8_t byte) {
  Record record;
  std::memset(static_cast<void*>(&record), byte, sizeof record);
  return record;
}

// Expects the size in little-endian order in bytes 0 and 1: 152 is 0x98, giving 98 00, and 304 is
// 0x130, giving 30 01. Byte 4 is the low byte of the version, 1. Sizes above 65535 would need
// bytes 2 and 3 as well.
template <typename Record>
void expect_header_and_zeros(const Record& record) {
  std::vector<std::uint8_t> expected(sizeof record, 0);
  expected[0] = static_cast<std::uint8_t>(sizeof record);
  expected[1] = static_cast<std::uint8_t>(sizeof record >> 8);
  expected[4] = 1;
  EXPECT_EQ(bytes_of(record), expected);
}

TEST(OutputRecords, NullAndWrongSizeAreRefusedAndTheRecordIsLeftAlone) {
  auto report = filled_with<KeyRotationReportV1>(0xA5);
  const auto before = bytes_of(report);
  EXPECT_TRUE(refused_with(prepare_output<KeyRotationReportV1>(nullptr, 152, "key-rotation report"),
                           "key-rotation report output is null"));
  // 151 and 153 sit on either side of the accepted 152, so neither a smaller nor a larger
  // declaration passes; 216 is the size of SyncOutcomeV1.
  for (std::uint32_t declared : {0u, 151u, 153u, 216u}) {
    SCOPED_TRACE(declared);
    EXPECT_TRUE(refused_with(prepare_output(&report, declared, "key-rotation report"),
                             "key-rotation report output has the wrong structure size"));
    EXPECT_EQ(bytes_of(report), before);
  }

  auto outcome = filled_with<SyncOutcomeV1>(0xFF);
  EXPECT_TRUE(refused_with(prepare_output(&outcome, 136, "sync-operation outcome"),
                           "sync-operation outcome output has the wrong structure size"));
  // The declared 160 is the right size here, which leaves the null pointer as the only ground for
  // refusal.
  EXPECT_TRUE(refused_with(prepare_output<BranchStatusV1>(nullptr, 160, "status"),
                           "status output is null"));
}

TEST(OutputRecords, AnAcceptedRecordIsResetToItsHeaderAndZeros) {
  auto report = filled_with<KeyRotationReportV1>(0xA5);
  ASSERT_TRUE(prepare_output(&report, 152, "key-rotation report").has_value());
  expect_header_and_zeros(report);

  auto status = filled_with<AutoSyncStatusV1>(0xFF);
  ASSERT_TRUE(prepare_output(&status, 304, "automatic-sync status").has_value());
  expect_header_and_zeros(status);
}

TEST(OptionRecords, TheFrameIsCheckedNullSizeVersionFlagsReserved) {
  EXPECT_TRUE(refused_with(read_option_record<SyncPolicyV1>(nullptr, {"sync policy", true}),
                           "sync policy is null"));
  EXPECT_TRUE(
      refused_with(read_option_record<ExchangeOptionsV1>(nullptr, {"exchange options"}),
                   "exchange options are null"));

  // Only the size word of a record with a wrong size is read: the rest may not be there.
  alignas(8) const std::uint32_t too_short = 20;
  // The word is aligned to 8 so that the cast pointer suits a record with eight-byte fields.
  EXPECT_TRUE(refused_with(read_option_record(reinterpret_cast<const SyncPolicyV1*>(&too_short),
                                              {"sync policy", true}),
                           "sync policy has the wrong structure size"));

  // With 7 as the known mask, bits 0 to 2 are allowed; 8 sets bit 3 and is refused, while 7 uses
  // each known bit.
  EXPECT_TRUE(refused_with(check_flags(8, 7, {"prefetch options"}),
                           "prefetch options contain unknown flags"));
  EXPECT_TRUE(check_flags(7, 7, {"prefetch options"}).has_value());
  EXPECT_TRUE(refused_with(check_reserved(1, {"sync policy", true}),
                           "sync policy reserved field must be zero"));
  EXPECT_TRUE(check_reserved(0, {"sync policy", true}).has_value());
}

TEST(OptionRecords, EngineProfileCodes) {
  EXPECT_EQ(engine_profile_from_code(1), SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(engine_profile_from_code(2), SqliteEngineProfile::WalExclusiveV1);
  EXPECT_EQ(engine_profile_from_code(0), std::nullopt);
  EXPECT_EQ(engine_profile_from_code(3), std::nullopt);
}

}  // namespace
}  // namespace quillmere::record_steps_test
