// Runtime exports that count their calls and, on request, fail or throw instead of running: the
// SDK's calls into the real library, observed. `Counted<&RuntimeExports::x>::call` stands in for
// export x; put it in a table and bring the table into force with `ScopedRuntimeExports`.
// Counters are per export and process-wide; `reset` them at the start of each test.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <tuple>

#include "application_sdk/integrator/runtime_exports.hpp"

namespace quillmere::testing {

inline constexpr char kInjectedFailure[] = "injected runtime failure";

template <auto Member>
struct Counted;

template <typename R, typename... A,
          R (*application_sdk::integrator::RuntimeExports::*Member)(A...)>
struct Counted<Member> {
  static inline std::atomic<int> calls{0};
  // The next this many calls fail with status 4 (temporarily unavailable) without running.
  static inline std::atomic<int> failures{0};
  // The next this many calls throw without running, as a fault inside the library would.
  static inline std::atomic<int> throws{0};

  static void reset() {
    calls = 0;
    failures = 0;
    throws = 0;
  }

  static R call(A... args) {
    ++calls;
    if (throws.load() > 0) {
      --throws;
      throw std::runtime_error("injected fault");
    }
    if (failures.load() > 0) {
      --failures;
      // Every export takes its error record last.
      QuillmereRuntimeErrorV1* error = std::get<sizeof...(A) - 1>(std::tie(args...));
      error->status = 4;
      error->message_data = reinterpret_cast<const std::uint8_t*>(kInjectedFailure);
      error->message_len = sizeof(kInjectedFailure) - 1;
      return 4;
    }
    return (application_sdk::integrator::library_exports().*Member)(args...);
  }
};

// Shorthand: the counted stand-in for export `name`.
#define QUILLMERE_COUNTED(name) \
  ::quillmere::testing::Counted<&::quillmere::application_sdk::integrator::RuntimeExports::name>

}  // namespace quillmere::testing
