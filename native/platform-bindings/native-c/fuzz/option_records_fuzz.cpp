// Arbitrary bytes as the option records that hold no pointer: the parsers must answer with a
// value or a ContractViolation, never crash, read outside the record or fail otherwise.
// Input: one byte choosing the record, then the record's bytes (zero-filled when short).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exchange_options.hpp"
#include "prefetch_options.hpp"
#include "session_options.hpp"
#include "sync_policy_options.hpp"
#include "upload_options.hpp"

namespace {

using namespace quillmere;

template <typename Record>
Record record_from(const std::uint8_t* data, std::size_t size) {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  std::memcpy(static_cast<void*>(&record), data, size < sizeof record ? size : sizeof record);
  return record;
}

template <typename T>
void expect_value_or_contract_violation(const Result<T>& result) {
  if (!result && result.error().kind() != ErrorKind::ContractViolation) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  ++data;
  --size;
  switch (choice % 7) {
    case 0: {
      const auto record = record_from<AttachmentOptionsV1>(data, size);
      expect_value_or_contract_violation(parse_attachment_options(&record));
      break;
    }
    case 1: {
      const auto record = record_from<SparseOptionsV1>(data, size);
      expect_value_or_contract_violation(parse_sparse_options(&record));
      break;
    }
    case 2: {
      const auto record = record_from<PrefetchOptionsV1>(data, size);
      expect_value_or_contract_violation(prefetch_options::parse_prefetch_options(&record));
      break;
    }
    case 3: {
      const auto record = record_from<ExchangeOptionsV1>(data, size);
      expect_value_or_contract_violation(parse_exchange_options(&record));
      break;
    }
    case 4: {
      auto record = record_from<UploadOptionsV1>(data, size);
      record.policy = nullptr;
      expect_value_or_contract_violation(parse_upload_options(&record));
      break;
    }
    case 5: {
      const auto record = record_from<SyncPolicyV1>(data, size);
      expect_value_or_contract_violation(parse_sync_policy(&record));
      break;
    }
    case 6: {
      auto record = record_from<KeyRotationOptionsV1>(data, size);
      record.client_id = nullptr;
      const auto plan = parse_key_rotation_options(&record);
      expect_value_or_contract_violation(plan);
      // An accepted plan never seals under a zero key or re-seals under the source's own key.
      if (plan && (plan->new_key == EncryptionKey{} ||
                   (plan->source_key && *plan->source_key == plan->new_key))) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
