/*
 * Handles the two ways a host callback answers: a status with an error record, and emitted bytes.
 * An `EmitContext` registers a shared `Emission` under a number and hands out that number as the
 * context pointer; `collect_bytes` looks it up and stores a copy under the emission's lock.
 * Reading the values or the failure closes the emission first, so the owner can then read them
 * without the lock.
 */
#include "lib.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>


namespace quillmere {
namespace {

// Written by `fresh_host_error` and demanded back by `host_result`; a host that alters the field
// turns its answer into a ContractViolation.
constexpr std::uint32_t kHostErrorSize = 32;
// What `collect_bytes` answers for a refused value: the status of ContractViolation.
constexpr std::uint32_t kEmitRefused = 18;
constexpr std::uint32_t kSqliteStatus = 20;

// The host's message, or the adapter's own text when it gave none.
Result<std::string> host_message(const HostErrorV1& error, ErrorKind kind,
                                 const HostResultTexts& texts) {
  // With length 0 the data pointer is not looked at, so the host may leave it null.
  if (error.message_len == 0) {
    return fmt::format("{}{}", texts.no_message, error_kind_code(kind));
  }
  // If the message cannot be read, that error is what `host_result` returns, and the host's own
  // kind is lost.
  return read_utf8(error.message_data, error.message_len, texts.message_label);
}

}  // namespace

HostErrorV1 fresh_host_error() noexcept {
  // The zeroed message length lets a host report a failure by status alone; the adapter's own text
  // then fills in.
  HostErrorV1 error{};
  error.size = kHostErrorSize;
  error.version = kRuntimeAbiVersion;
  return error;
}

std::optional<ErrorKind> host_status_kind(std::uint32_t status) noexcept {
  // Status 1 gives kind 0 and status 20 gives kind 19, so the cast depends on the order of the
  // `ErrorKind` enumerators. Inserting one among them would shift what hosts' statuses mean.
  if (status >= 1 && status <= 20) return static_cast<ErrorKind>(status - 1);
  switch (status) {
    case 21: return ErrorKind::ExecutionEngine;
    case 23: return ErrorKind::StorageUnsupported;
    case 24: return ErrorKind::BucketNotFound;
    default: return std::nullopt;
  }
}

Status host_result(std::uint32_t status, const HostErrorV1& error, const HostResultTexts& texts) {
  if (error.size != kHostErrorSize) return fail(ErrorKind::ContractViolation, "{}", texts.wrong_size);
  if (error.version != kRuntimeAbiVersion) {
    return fail(ErrorKind::ContractViolation, "{}", texts.wrong_version);
  }
  // On success any message or code left in the record is ignored.
  if (status == 0) return {};
  const std::optional<ErrorKind> kind = host_status_kind(status);
  if (!kind) return fail(ErrorKind::ContractViolation, "{}", texts.unknown_code);
  auto message = host_message(error, *kind, texts);
  if (!message) return std::unexpected(std::move(message.error()));
  ErrorDetail detail = NoDetail{};
  // Only this status carries the two codes onward; for the others they are dropped.
  if (status == kSqliteStatus) {
    detail = SqliteDetail{static_cast<std::int32_t>(error.primary_code),
                          static_cast<std::int32_t>(error.extended_code)};
  }
  return fail(QuillmereRuntimeError(*kind, std::move(*message), std::move(detail)));
}

// One context's state, shared between the context and the emissions running into it.
struct Emission {
  explicit Emission(std::string_view name) : label(name) {}

  std::mutex lock;
  bool open = true;  // false once the context ended or its results were read
  // Kept apart from `failure`, which can stay empty when storing the error itself fails. Once set,
  // later emissions are refused.
  bool failed = false;
  std::optional<QuillmereRuntimeError> failure;
  std::vector<std::vector<std::uint8_t>> values;
  std::string_view label;

  // Under `lock`, with the emission open and not failed.
  std::uint32_t take(const std::uint8_t* data, std::uint64_t length) noexcept;
};

namespace {

// The live contexts by key. Keys are drawn under the lock and never reused, so a key the host
// kept from an ended callback can never name a later context.
class EmissionRegistry {
 public:
  std::uint64_t add(std::shared_ptr<Emission> emission) {
    const std::lock_guard guard(lock_);
    const std::uint64_t key = next_key_++;
    live_.emplace(key, std::move(emission));
    return key;
  }

  void remove(std::uint64_t key) noexcept {
    const std::lock_guard guard(lock_);
    live_.erase(key);
  }

  // Hands out shared ownership, so an emission found just before its context is destroyed stays
  // alive until the caller is done with it.
  std::shared_ptr<Emission> find(std::uint64_t key) {
    const std::lock_guard guard(lock_);
    const auto found = live_.find(key);
    return found == live_.end() ? nullptr : found->second;
  }

 private:
  std::mutex lock_;
  std::uint64_t next_key_ = 1;  // 0 stays the null context
  std::unordered_map<std::uint64_t, std::shared_ptr<Emission>> live_;
};

// Never destroyed: host threads may still emit while the process exits.
EmissionRegistry& emissions() {
  static auto* registry = new EmissionRegistry();
  return *registry;
}

// Undoes `EmitContext::handle`: the pointer is only a number in disguise and is never
// dereferenced.
std::uint64_t key_of(void* context) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
}

}  // namespace

std::uint32_t Emission::take(const std::uint8_t* data, std::uint64_t length) noexcept {
  // Assumes failure up front and clears it only after the copy, so a refusal or an exception on
  // the way leaves it set.
  failed = true;
  try {
    // Has to precede the copy, which forms `data + length` and reads that range.
    if (auto sound = check_host_slice(data, length, label); !sound) {
      failure = std::move(sound).error();
      return kEmitRefused;
    }
    values.emplace_back(data, data + length);
    failed = false;
    return 0;
  } catch (const std::exception& error) {
    // Building the message allocates and may throw too; an exception leaving this `noexcept`
    // function would terminate the process.
    try {
      failure = QuillmereRuntimeError(ErrorKind::InternalFailure,
                                      fmt::format("{} could not be copied: {}", label, error.what()));
    } catch (...) {
      // `failed` alone still makes the operation fail.
    }
  } catch (...) {
    try {
      failure = QuillmereRuntimeError(ErrorKind::InternalFailure,
                                      fmt::format("{} could not be copied", label));
    } catch (...) {
    }
  }
  return kEmitRefused;
}

EmitContext::EmitContext(std::string_view label)
    : emission_(std::make_shared<Emission>(label)), key_(emissions().add(emission_)) {}

EmitContext::~EmitContext() {
  // Removing the key stops new lookups; `end` then waits for an emission that holds the lock and
  // shuts out one that was found but has not locked yet.
  emissions().remove(key_);
  end();
}

void* EmitContext::handle() const noexcept {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key_));
}

void EmitContext::end() noexcept {
  // Waits for an emission in progress, so once this returns the values and the failure no longer
  // change.
  const std::lock_guard guard(emission_->lock);
  emission_->open = false;
}

std::vector<std::vector<std::uint8_t>>& EmitContext::values() {
  end();
  return emission_->values;
}

Status EmitContext::failure() {
  end();
  if (emission_->failure) return fail(*emission_->failure);
  if (emission_->failed) {
    // Recording the failure itself ran out of memory.
    return fail(ErrorKind::InternalFailure, "{} could not be copied", emission_->label);
  }
  return {};
}

std::uint32_t collect_bytes(void* context, const std::uint8_t* data,
                            std::uint64_t length) noexcept {
  try {
    const std::shared_ptr<Emission> emission = emissions().find(key_of(context));
    // A null context reads as key 0, which is never issued, and so ends here too.
    if (emission == nullptr) return kEmitRefused;
    const std::lock_guard guard(emission->lock);
    // Tested under the lock because the context may have ended since the lookup. Refusing after a
    // failure keeps later values from hiding a gap.
    if (!emission->open || emission->failed) return kEmitRefused;
    return emission->take(data, length);
  } catch (...) {
    return kEmitRefused;
  }
}

Result<std::vector<std::uint8_t>> only_value(std::vector<std::vector<std::uint8_t>>& values,
                                             std::string_view message) {
  if (values.size() != 1) return fail(ErrorKind::ContractViolation, "{}", message);
  return std::move(values.front());
}

const std::uint8_t* placeholder_bytes() noexcept {
  // Static, so the address stays valid after the call.
  static const std::uint8_t placeholder = 0;
  return &placeholder;
}

const std::uint8_t* bytes_or_placeholder(const std::uint8_t* data, std::size_t length) noexcept {
  return length == 0 || data == nullptr ? placeholder_bytes() : data;
}

}  // namespace quillmere
