/*
 * Turns the host's option records for an exchange and for a key rotation into validated settings.
 * Each parser takes its own copy of the record, checks it one group of fields after another and
 * returns the first failure as an error. Both go through the same concurrency check; the retention
 * policy belongs to the exchange alone, the keys and the client identity to the rotation. The
 * rotation parser reads into a copy that is wiped on exit, because that copy holds raw keys.
 */
#include "exchange_options.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "export_arguments.hpp"
#include "immutable_batch_reader.hpp"
#include "record_steps.hpp"
#include "uploads.hpp"

namespace quillmere {
namespace {

constexpr RecordSubject kExchangeOptions{"exchange options"};
constexpr RecordSubject kKeyRotationOptions{"key-rotation options"};

constexpr std::uint32_t kSourceKey = 1;       // key-rotation flags bit 0
constexpr std::uint32_t kSourceRevision = 2;  // key-rotation flags bit 1

constexpr std::string_view kDefaultRotationClient = "key-rotation";

// The checks of the reader and the writer the exchange builds from these numbers.
Status check_concurrencies(std::uint32_t read, std::uint32_t write) {
  // The read limit comes first, so when both numbers are out of range the host is told about the
  // read one.
  QM_TRY_STATUS(check_read_concurrency(read));
  return check_write_concurrency(write);
}

// Two zeros are a valid answer, no policy, while a single zero is refused before the policy type
// sees it. So (0, 0) gives an absent policy, (5, 0) is refused here, and (5, 9) goes on to create,
// which may still refuse it.
Result<std::optional<BoundedRetentionPolicy>> retention(std::uint64_t target,
                                                        std::uint64_t high_watermark) {
  if (target == 0 && high_watermark == 0) return std::nullopt;
  if (target == 0 || high_watermark == 0) {
    return fail(
        contract("retention target and high watermark must both be zero or both be positive"));
  }
  auto policy = BoundedRetentionPolicy::create(target, high_watermark);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return *policy;
}

Result<ClientId> rotation_client_id(const KeyRotationOptionsV1& options) {
  auto text =
      read_client_id_text(options.client_id, options.client_id_len, "key-rotation client_id");
  if (!text) return std::unexpected(std::move(text.error()));
  // The default is filled in before parsing, so it passes the same validation as a name the host
  // gave.
  if (text->empty()) *text = kDefaultRotationClient;
  auto client_id = ClientId::parse(std::move(*text));
  if (!client_id) return fail(validation(client_id.error().field, client_id.error().message));
  return std::move(*client_id);
}

}  // namespace

Result<ExchangeSettings> parse_exchange_options(const ExchangeOptionsV1* host) {
  auto options = read_option_record(host, kExchangeOptions);
  if (!options) return std::unexpected(std::move(options.error()));
  if (auto checked = check_concurrencies(options->read_concurrency, options->write_concurrency);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto policy = retention(options->retention_target, options->retention_high_watermark);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return ExchangeSettings{
      .read_concurrency = options->read_concurrency,
      .write_concurrency = options->write_concurrency,
      .retention = *policy,
  };
}

Result<KeyRotationPlan> parse_key_rotation_options(const KeyRotationOptionsV1* host) {
  // The copy holds the keys.
  KeyRotationOptionsV1 options;
  // Set up before the copy is filled, so every way out from here on wipes the keys, a failed copy
  // or an exception included. Declared after the record, it is destroyed first, while the record
  // still exists.
  const WipeOnExit wipe_options(&options, sizeof(options));
  QM_TRY_STATUS(copy_option_record(host, kKeyRotationOptions, options));
  if (auto flags = check_flags(options.flags, kSourceKey | kSourceRevision, kKeyRotationOptions);
      !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  const auto profile = engine_profile_from_code(options.engine_profile);
  if (!profile) return fail(contract("key-rotation engine_profile is invalid"));
  if (auto checked = check_concurrencies(options.read_concurrency, options.write_concurrency);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto client_id = rotation_client_id(options);
  if (!client_id) return std::unexpected(std::move(client_id.error()));

  const auto all_zero = [](const std::uint8_t(&key)[32]) {
    return std::all_of(std::begin(key), std::end(key), [](std::uint8_t b) { return b == 0; });
  };
  if (all_zero(options.new_key)) {
    return fail(contract("new encryption key must not be all zero"));
  }
  // Without the flag the source key bytes are ignored, so they may then equal the new key.
  if ((options.flags & kSourceKey) != 0 &&
      std::equal(std::begin(options.source_key), std::end(options.source_key),
                 std::begin(options.new_key))) {
    return fail(contract("new encryption key must differ from the source key"));
  }
  std::optional<Digest> source_revision;
  // The flag alone decides: with bit 1 clear, whatever the revision bytes hold is ignored and the
  // plan names no revision.
  if ((options.flags & kSourceRevision) != 0) {
    source_revision = Digest::from_bytes(record_bytes(options.source_revision));
  }
  KeyRotationPlan plan{
      .client_id = std::move(*client_id),
      .engine_profile = *profile,
      .source_key = {},
      .new_key = EncryptionKey(options.new_key),
      .source_revision = std::move(source_revision),
      .read_concurrency = options.read_concurrency,
      .write_concurrency = options.write_concurrency,
  };
  // Set only under its flag, so a missing source key stays an absent value and is never mistaken
  // for 32 bytes of key.
  if ((options.flags & kSourceKey) != 0) plan.source_key.emplace(options.source_key);
  return plan;
}

}  // namespace quillmere
