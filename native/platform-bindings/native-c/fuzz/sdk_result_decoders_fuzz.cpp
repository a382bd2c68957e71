// Arbitrary bytes as the SDK's sync and analytical result buffers: the rebase details ("BRQ1" and
// "BRQ2"), the automatic-sync pull details ("BRA1") and the analytical result ("DQR1"). Each
// decoder must answer with a value or a client refusal (status 18), never crash, never read
// outside the input and never allocate beyond what the input's length bounds (the options file
// sets a tight malloc limit). Input: one byte choosing the decoder, then the buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "application_sdk/integrator/auto_sync.hpp"
#include "application_sdk/integrator/duckdb_runtime.hpp"
#include "application_sdk/integrator/rebase_details.hpp"

namespace {

using namespace quillmere::application_sdk::integrator;

template <typename Result>
void expect_value_or_refusal(const Result& result) {
  if (!result && result.error().status != kContractStatus) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> buffer(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // Counts taken from the selector byte's high bits, so that some inputs pass the count check.
      QuillmereRuntimeRebaseResultV1 record{};
      record.quarantined = (data[0] >> 2) & 3;
      record.replayed_count = (data[0] >> 4) & 3;
      expect_value_or_refusal(decode_rebase_result(record, buffer));
      break;
    }
    case 1:
      expect_value_or_refusal(decode_pull_details(buffer));
      break;
    case 2:
      expect_value_or_refusal(decode_duckdb_result(buffer));
      break;
    default: {
      QuillmereRuntimeAutoSyncStatusV1 record = fresh_auto_sync_status();
      record.mode = 1;
      record.state = 2;
      record.outbound_debounce_ms = record.active_pull_interval_ms = 1;
      record.idle_pull_interval_ms = record.initial_retry_interval_ms = 1;
      record.maximum_retry_interval_ms = 1;
      record.last_outcome_kind = 3;
      record.pull_first_count = (data[0] >> 2) & 3;
      record.pull_second_count = (data[0] >> 4) & 3;
      expect_value_or_refusal(decode_auto_sync_fields(record, {}, {}, buffer));
      break;
    }
  }
  return 0;
}
