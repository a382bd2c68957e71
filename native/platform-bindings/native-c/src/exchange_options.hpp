// The option records of the exchange calls, turned into plain validated settings: the transfer
// concurrencies and retention of an exchange, and the plan of a key rotation.
//
// Parsers run on the caller's thread before any exchange or session is touched, read the host's
// record once, never write it and keep nothing of it. Every refusal is a ContractViolation; the
// first failed check ends the parse.
#pragma once

#include <cstdint>
#include <optional>

#include "domain.hpp"
#include "error.hpp"
#include "retention.hpp"
#include "runtime_records.hpp"
#include "wire.hpp"

namespace quillmere {

struct ExchangeSettings {
  std::uint32_t read_concurrency = 16;
  std::uint32_t write_concurrency = 16;
  // Absent: the exchange never schedules a collection by itself.
  std::optional<BoundedRetentionPolicy> retention;
};

// Null ("exchange options are null"), size, version; read concurrency within 1..=256, write
// concurrency within 1..=128; both retention words 0, or both positive and valid for
// BoundedRetentionPolicy ("retention target and high watermark must both be zero or both be
// positive" when only one is).
Result<ExchangeSettings> parse_exchange_options(const ExchangeOptionsV1* options);

// The keys are held in copies wiped when the plan is dropped.
struct KeyRotationPlan {
  ClientId client_id;
  SqliteEngineProfile engine_profile;
  // Absent: the source is not sealed.
  std::optional<EncryptionKey> source_key;
  EncryptionKey new_key;
  // Absent: the source's head.
  std::optional<Digest> source_revision;
  std::uint32_t read_concurrency;
  std::uint32_t write_concurrency;
};

// Null ("key-rotation options are null"), size, version, unknown flags; engine_profile; the two
// concurrencies as for an exchange; client_id read as "key-rotation client_id", empty meaning
// "key-rotation", and validated as a client identity; with flag bit 0 a source key that differs
// from the new key; with flag bit 1 the source revision.
Result<KeyRotationPlan> parse_key_rotation_options(const KeyRotationOptionsV1* options);

}  // namespace quillmere
