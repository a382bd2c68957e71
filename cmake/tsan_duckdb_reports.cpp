// ThreadSanitizer's view of DuckDB, for the test programs that load the real library (linked into
// them only in the ThreadSanitizer configuration).
//
// DuckDB is not built with the sanitizer: its atomics are invisible to it, while its allocations
// and mutex calls pass through the sanitizer's interceptors. DuckDB's own hand-offs between its
// threads therefore come out as races between two of its calls to free, new or a mutex. No
// suppression pattern singles those out: a pattern on DuckDB's module or functions matches any
// frame of a report, and DuckDB's frames sit under every callback it makes into our code (and
// under our query calls), so it would hide races in our own frames too; ignoring the calls DuckDB
// makes (`called_from_lib`) also drops the synchronisation they carry, which then shows up as
// false races in our callbacks.
//
// So this filter drops exactly the reports where every memory access named was made by DuckDB
// itself: the first frame of the access outside the sanitizer's runtime lies in the DuckDB
// library. An access whose stack the sanitizer could no longer restore counts as DuckDB's only
// when the memory is a heap block DuckDB allocated and the current access is DuckDB's. A report
// with any access made in our code (a callback DuckDB called included), and every report without
// accesses (lock order, signals, leaked threads), is kept.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace __tsan {
struct ReportDesc;
}

extern "C" {
// The sanitizer's report inspection interface.
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, std::uintptr_t trace_size);
int __tsan_get_report_mop(void* report, std::uintptr_t index, int* tid, void** address, int* size,
                          int* write, int* atomic, void** trace, std::uintptr_t trace_size);
int __tsan_get_report_loc(void* report, std::uintptr_t index, const char** type, void** address,
                          std::uintptr_t* start, std::uintptr_t* size, int* tid, int* fd,
                          int* suppressable, void** trace, std::uintptr_t trace_size);
}

namespace {

bool module_contains(const void* pc, const char* name) {
  Dl_info info{};
  return dladdr(pc, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, name) != nullptr;
}

constexpr std::uintptr_t kDepth = 64;

enum class Maker { DuckDb, Other, Unknown };

// Who made the call whose stack is `trace`: the module of its first frame outside the sanitizer's
// runtime; Unknown for a stack that could not be restored.
Maker maker_of(void* const (&trace)[kDepth]) {
  if (trace[0] == nullptr) return Maker::Unknown;
  for (const void* pc : trace) {
    if (pc == nullptr) return Maker::Other;
    if (module_contains(pc, "libtsan")) continue;
    return module_contains(pc, "libduckdb") ? Maker::DuckDb : Maker::Other;
  }
  return Maker::Other;
}

Maker access_maker(void* report, int index) {
  void* trace[kDepth] = {};
  int tid = 0, size = 0, write = 0, atomic = 0;
  void* address = nullptr;
  if (__tsan_get_report_mop(report, static_cast<std::uintptr_t>(index), &tid, &address, &size,
                            &write, &atomic, trace, kDepth) == 0) {
    return Maker::Other;
  }
  return maker_of(trace);
}

// Whether the report's memory is a heap block that DuckDB allocated.
bool allocated_by_duckdb(void* report, int locations) {
  for (int i = 0; i < locations; ++i) {
    void* trace[kDepth] = {};
    const char* type = nullptr;
    void* address = nullptr;
    std::uintptr_t start = 0, size = 0;
    int tid = 0, fd = 0, suppressable = 0;
    if (__tsan_get_report_loc(report, static_cast<std::uintptr_t>(i), &type, &address, &start,
                              &size, &tid, &fd, &suppressable, trace, kDepth) != 0 &&
        type != nullptr && std::strcmp(type, "heap") == 0 && maker_of(trace) == Maker::DuckDb) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace __tsan {

// The sanitizer asks this, for each report, whether to drop it; `suppressed` is the answer of the
// suppressions in force. Visible, so that it takes the place of the runtime's own answer.
__attribute__((visibility("default"))) bool OnReport(const ReportDesc* rep, bool suppressed) {
  if (suppressed) return true;
  void* report = const_cast<ReportDesc*>(rep);
  const char* description = nullptr;
  int count = 0, stacks = 0, mops = 0, locations = 0, mutexes = 0, threads = 0, tids = 0;
  void* sleep_trace[1] = {};
  if (__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locations, &mutexes,
                             &threads, &tids, sleep_trace, 1) == 0 ||
      mops == 0) {
    return false;
  }
  bool unknown = false;
  for (int i = 0; i < mops; ++i) {
    const Maker maker = access_maker(report, i);
    if (maker == Maker::Other) return false;
    unknown = unknown || maker == Maker::Unknown;
  }
  // At least one access is known to be DuckDB's (the current one can always be restored).
  if (unknown && access_maker(report, 0) != Maker::DuckDb) return false;
  return !unknown || allocated_by_duckdb(report, locations);
}

}  // namespace __tsan
