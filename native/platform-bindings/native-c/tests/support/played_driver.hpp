// An automatic-sync driver played through the runtime function table: starting it captures the
// session's observer, every other driver call succeeds without a worker, and the test feeds the
// observer records as the driver's worker would hand them over.
#pragma once

#include <cstdint>

#include "application_sdk/integrator/runtime_exports.hpp"
#include "quillmere_runtime.h"

namespace quillmere::testing {

struct PlayedDriver {
  QuillmereAutoSyncObserverV1 observer = nullptr;
  void* user_data = nullptr;

  void feed(const QuillmereRuntimeAutoSyncStatusV1& record) const { observer(user_data, &record); }
};

// The driver the next start captures into; set by the test around the open.
inline PlayedDriver* played_driver = nullptr;

inline application_sdk::integrator::RuntimeExports played_driver_exports() {
  application_sdk::integrator::RuntimeExports table =
      application_sdk::integrator::library_exports();
  table.driver_start_observed = [](std::uint64_t, QuillmereAutoSyncObserverV1 observer,
                                   void* user_data, std::uint64_t* out,
                                   QuillmereRuntimeErrorV1*) -> std::uint32_t {
    played_driver->observer = observer;
    played_driver->user_data = user_data;
    *out = 0xD0;
    return 0;
  };
  auto accept = [](std::uint64_t, QuillmereRuntimeErrorV1*) -> std::uint32_t { return 0; };
  table.driver_pause = accept;
  table.driver_resume = accept;
  table.driver_wake = accept;
  table.driver_stop = accept;
  table.driver_release = accept;
  return table;
}

// A scheduled automatic driver's status after a cycle whose outcome is `last_outcome`.
inline QuillmereRuntimeAutoSyncStatusV1 scheduled_cycle_record(std::uint32_t last_outcome) {
  QuillmereRuntimeAutoSyncStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.mode = 1;
  record.state = 3;  // scheduled
  record.outbound_debounce_ms = 30;
  record.active_pull_interval_ms = 200;
  record.idle_pull_interval_ms = 1000;
  record.initial_retry_interval_ms = 250;
  record.maximum_retry_interval_ms = 30000;
  record.last_outcome_kind = last_outcome;
  return record;
}

}  // namespace quillmere::testing
