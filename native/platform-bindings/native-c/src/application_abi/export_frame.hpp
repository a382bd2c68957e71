// The frame every export of the application interface runs its body in, and the refusal of
// re-entry.
//
// The frame resets the host's error record first, then runs the body; a failure fills the record
// and the export answers 1. Every exception escaping the body (std::bad_alloc included) is caught
// here and reported as "panic crossed the quillmere Application ABI boundary" (internal_failure,
// record category 4); nothing unwinds into the host. A poisonable lock the body held while it
// threw stays poisoned, so the state behind it is refused from then on.
//
// Re-entry. A thread inside a host storage callback (the runtime's `CALLBACK_DEPTH`) or inside the
// host's sync hook (`SyncHookScope`, raised by the hook's wrapper) must not call into a database,
// connection, transaction, snapshot or remote, nor open one: the thread that started the callback,
// or the sync that pauses the hook's driver, holds the entry or operation lock such a call would
// wait for. Those exports refuse with "recursive Application ABI entry is refused" before taking
// any lock; closes keep their own message inside a storage callback.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "application_abi/errors.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

// Marks the calling thread as inside the host's sync hook for its lifetime.
class SyncHookScope {
 public:
  SyncHookScope() noexcept;
  ~SyncHookScope();
  SyncHookScope(const SyncHookScope&) = delete;
  SyncHookScope& operator=(const SyncHookScope&) = delete;
};

bool inside_storage_callback() noexcept;
bool inside_sync_hook() noexcept;

// "recursive Application ABI entry is refused" inside a storage callback or the sync hook.
AbiStatus refuse_reentry();
// For closes: "recursive close from a storage callback is refused" inside a storage callback,
// the re-entry refusal inside the sync hook.
AbiStatus refuse_close_reentry();

namespace testing {
// While set on the calling thread, every export body throws before it starts: the panic path.
void throw_in_export_bodies(bool enabled) noexcept;
bool throwing_in_export_bodies() noexcept;
}  // namespace testing

// Writes the panic failure; returns 1.
std::uint32_t report_panic(QuillmereErrorV1* record) noexcept;
// Writes `error`; returns 1.
std::uint32_t report_failure(QuillmereErrorV1* record, const QuillmereError& error) noexcept;

// `body()` returns AbiStatus; its outputs go through pointers it captured.
template <typename Body>
std::uint32_t run_export(QuillmereErrorV1* record, Body&& body) noexcept {
  write_empty_error(record);
  try {
    if (testing::throwing_in_export_bodies()) throw std::bad_alloc();
    AbiStatus result = std::forward<Body>(body)();
    if (result) return 0;
    return report_failure(record, result.error());
  } catch (...) {
    return report_panic(record);
  }
}

// The frame of an export on an object handle, an open or a creation: the re-entry refusal comes
// first, before any output is touched.
template <typename Body>
std::uint32_t run_object_export(QuillmereErrorV1* record, Body&& body) noexcept {
  return run_export(record, [&]() -> AbiStatus {
    if (auto refused = refuse_reentry(); !refused) return refused;
    return body();
  });
}

// The frame of a close.
template <typename Body>
std::uint32_t run_close_export(QuillmereErrorV1* record, Body&& body) noexcept {
  return run_export(record, [&]() -> AbiStatus {
    if (auto refused = refuse_close_reentry(); !refused) return refused;
    return body();
  });
}

}  // namespace quillmere::application_abi
