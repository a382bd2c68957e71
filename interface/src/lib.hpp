// The convention every host callback table shares: the host error record a callback may fill, its
// conversion into the engine's error, the emit function through which a callback hands bytes
// back, and the thread-local callback depth that tells the runtime interface the current thread is
// inside a host storage callback.
//
// Threads: everything here may run on any thread. `CALLBACK_DEPTH` belongs to the thread that
// reads it; an `EmitContext` belongs to the adapter operation that made it, and the host may emit
// into it from any thread until it ends. Nothing keeps any pointer of the host's past the call that
// handed it over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime_records.hpp"
#include "utf8.hpp"

namespace quillmere {

// How many host storage callbacks the current thread is inside. The bucket and local adapters
// raise it around every callback; the policy adapter does not.
inline thread_local std::uint32_t CALLBACK_DEPTH = 0;

// Raises `CALLBACK_DEPTH` for its lifetime.
class CallbackDepthScope {
 public:
  CallbackDepthScope() noexcept { ++CALLBACK_DEPTH; }
  ~CallbackDepthScope() { --CALLBACK_DEPTH; }
  CallbackDepthScope(const CallbackDepthScope&) = delete;
  CallbackDepthScope& operator=(const CallbackDepthScope&) = delete;
};

// The texts of one adapter's conversion of a host error record.
struct HostResultTexts {
  std::string_view wrong_size;     // the record's size is not 32
  std::string_view wrong_version;  // its version is not 1
  std::string_view unknown_code;   // the status belongs to no kind
  std::string_view message_label;  // "{label} data is null ...", "{label} is not UTF-8"
  std::string_view no_message;     // followed by the kind's code when the host gave no message
};

inline constexpr HostResultTexts kBucketResultTexts{
    "host adapter error has the wrong structure size",
    "host adapter error has an unsupported ABI version",
    "host adapter returned an unknown error code", "host adapter error message",
    "host bucket adapter returned "};
inline constexpr HostResultTexts kLocalResultTexts{
    kBucketResultTexts.wrong_size, kBucketResultTexts.wrong_version,
    kBucketResultTexts.unknown_code, kBucketResultTexts.message_label,
    "host local adapter returned "};
inline constexpr HostResultTexts kPolicyResultTexts{
    "host policy error has the wrong structure size",
    "host policy error has an unsupported ABI version", "host policy returned an unknown error code",
    "host policy error message", "host concurrency policy returned "};

// A host error record as the library hands it out before every callback: size 32, version 1,
// everything else zero.
HostErrorV1 fresh_host_error() noexcept;

// The kind a failure status selects: statuses 1 to 20 are kinds 0 to 19, 21, 23 and 24 their own
// kind; nothing for 0, 22 (ReplayMismatch shares 18) and every other value.
std::optional<ErrorKind> host_status_kind(std::uint32_t status) noexcept;

// Converts a callback's status and the error record it left. The record header is checked first,
// so a damaged header fails even after status 0; then an unknown status; then the message. Every
// refusal is a ContractViolation; status 20 carries the record's two SQLite codes.
Status host_result(std::uint32_t status, const HostErrorV1& error, const HostResultTexts& texts);

struct Emission;

// Where one callback's emitted values go. The host is handed a key to the context rather than its
// address: keys are never reused, and once the context has ended, or its results have been read,
// an emission under its key is refused without touching anything of the context, so a host that
// emits after its callback returned reaches no freed memory. The label names the context in its
// refusals ("host bucket emission", "host adapter emission").
class EmitContext {
 public:
  explicit EmitContext(std::string_view label);
  ~EmitContext();
  EmitContext(const EmitContext&) = delete;
  EmitContext& operator=(const EmitContext&) = delete;

  // The C pointer the host passes back to `collect_bytes`.
  void* handle() const noexcept;

  // The values taken, in emission order. Reading them ends the emission.
  std::vector<std::vector<std::uint8_t>>& values();
  // The failure an emission recorded, which wins over whatever the callback then returned.
  // Reading it ends the emission.
  Status failure();

 private:
  void end() noexcept;

  std::shared_ptr<Emission> emission_;
  std::uint64_t key_;
};

// The emit function the library hands the host. Copies the value at once and answers 0, or 18:
// for a context that is null, unknown or ended, after an earlier failed emission into the same
// context, for a range `check_host_slice` refuses (ContractViolation "{label} data is null for a
// nonempty slice", "{label} data runs past the end of the address space"), and when the copy
// itself fails (InternalFailure, out of memory included). Never throws.
std::uint32_t collect_bytes(void* context, const std::uint8_t* data, std::uint64_t length) noexcept;

// A non-null pointer for an empty byte range the host must not read.
const std::uint8_t* placeholder_bytes() noexcept;
// The range's data, or the placeholder when it is empty.
const std::uint8_t* bytes_or_placeholder(const std::uint8_t* data, std::size_t length) noexcept;

// The one value a callback had to emit, or ContractViolation `message` for none or several.
Result<std::vector<std::uint8_t>> only_value(std::vector<std::vector<std::uint8_t>>& values,
                                             std::string_view message);

// The texts of one adapter's checks of a listing.
struct ListTexts {
  std::string_view not_utf8;  // a value is not UTF-8
  std::string_view invalid;   // followed by "{field}: {rule}" of the name that failed
  std::string_view order;     // not strictly ascending, or outside the prefix
};

// A listing's values as names, in the host's order: each UTF-8 and a valid `Name` (the first bad
// value ends the check), then all strictly ascending by bytes and beginning with the prefix.
template <typename Name, typename Prefix>
Result<std::vector<Name>> checked_listing(std::vector<std::vector<std::uint8_t>>& values,
                                          const Prefix& prefix, const ListTexts& texts) {
  std::vector<Name> names;
  names.reserve(values.size());
  for (auto& value : values) {
    std::string text(value.begin(), value.end());
    if (!is_valid_utf8(text)) return fail(ErrorKind::ContractViolation, "{}", texts.not_utf8);
    auto name = Name::parse(std::move(text));
    if (!name) {
      return fail(ErrorKind::ContractViolation, "{}{}: {}", texts.invalid, name.error().field,
                  name.error().message);
    }
    names.push_back(std::move(*name));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool ascending = i == 0 || names[i - 1].text() < names[i].text();
    if (!ascending || !names[i].text().starts_with(prefix.text())) {
      return fail(ErrorKind::ContractViolation, "{}", texts.order);
    }
  }
  return names;
}

}  // namespace quillmere
