// Administrative operations on remotes. `reencrypt` moves a database's remote data to a new
// encryption key: the source remote's revision is copied into a second, distinct target remote,
// every piece resealed under the new key, as a fresh start of the target's history. Nothing is
// rewritten in place.
//
// Threads: blocks its caller until the copy is done; the copy runs on the runtime's transfer
// threads, so either remote's host bucket callbacks may run on several threads at once. Keys are
// wiped from every copy this layer makes when it is freed.
#pragma once

#include <optional>

#include "application_sdk/integrator/exchange.hpp"
#include "application_sdk/integrator/secret_key.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/remote.hpp"

namespace quillmere::application_sdk::admin {

using EncryptionKey = integrator::Digest;
using KeyRotationReport = integrator::KeyRotationReport;

// The keys overwrite themselves with zeros when they go, in copies too.
struct ReencryptOptions {
  // The AES-256-GCM key the target's pieces are sealed under; always present.
  integrator::SecretKey new_key = EncryptionKey{};
  // The key that opens the source's pieces; none for a source stored without encryption.
  integrator::SecretKey source_key;
  // The source revision to copy; none copies the source's current head.
  std::optional<integrator::Digest> revision;
};

// Copies the source's revision into the target under the new key. Refuses the same remote twice,
// then a closed remote; the runtime refuses exchanges over one bucket, a new key equal to the
// source key and an all-zero new key. Running an identical rotation again reports `written`
// false. A failure changes neither remote object; what the runtime already wrote into the target
// bucket stays as the runtime leaves it.
SdkResult<KeyRotationReport> reencrypt(const Remote& source, const Remote& target,
                                       const ReencryptOptions& options);

}  // namespace quillmere::application_sdk::admin
