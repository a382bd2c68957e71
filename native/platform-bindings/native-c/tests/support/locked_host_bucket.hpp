// The C test host's bucket behind one mutex: the runtime calls a bucket table from its transfer
// threads, several at once, while the C host serves one thread at a time. Every callback of
// `table` takes the lock and forwards to the host's own table.
#pragma once

#include <mutex>

#include "export_calls.hpp"

namespace quillmere::testing {

// Presents the host's bucket as a second table whose callbacks run one at a time. Each replaced
// callback gets this object back through `user_data`, and `locked` takes the mutex and calls the
// same entry of the host's untouched table with the host's own `user_data`. Arguments and status
// pass through unchanged. The public table holds this object's address, so the object must stay
// alive for as long as the runtime may call it.
class LockedHostBucket {
 public:
  LockedHostBucket() {
    // Copied whole first, so whatever is not replaced below keeps the host's value. This happens
    // in the body because `table` is declared before `host_` and would be initialised before the
    // host's table exists.
    table = host_.table;
    table.user_data = this;
    // The lambdas capture nothing, which is what lets them convert to plain C function pointers;
    // the object arrives as `self`. An emit made during the host's call runs with the lock held,
    // so it must not call this table again on the same thread: the mutex is not recursive.
    table.get = [](void* self, const std::uint8_t* key, std::uint64_t key_len,
                   QuillmereRuntimeEmitV1 emit, void* context, HostErrorV1* error) {
      return locked(self, [&](auto& t) {
        return t.get(t.user_data, key, key_len, emit, context, error);
      });
    };
    table.put = [](void* self, const std::uint8_t* key, std::uint64_t key_len,
                   const std::uint8_t* value, std::uint64_t value_len, HostErrorV1* error) {
      return locked(self, [&](auto& t) {
        return t.put(t.user_data, key, key_len, value, value_len, error);
      });
    };
    table.exists = [](void* self, const std::uint8_t* key, std::uint64_t key_len,
                      std::uint32_t* exists, HostErrorV1* error) {
      return locked(self,
                    [&](auto& t) { return t.exists(t.user_data, key, key_len, exists, error); });
    };
    table.list = [](void* self, const std::uint8_t* prefix, std::uint64_t prefix_len,
                    QuillmereRuntimeEmitV1 emit, void* context, HostErrorV1* error) {
      return locked(self, [&](auto& t) {
        return t.list(t.user_data, prefix, prefix_len, emit, context, error);
      });
    };
    table.delete_object = [](void* self, const std::uint8_t* key, std::uint64_t key_len,
                             HostErrorV1* error) {
      return locked(self,
                    [&](auto& t) { return t.delete_object(t.user_data, key, key_len, error); });
    };
    table.head_get = [](void* self, QuillmereRuntimeEmitV1 emit, void* context,
                        HostErrorV1* error) {
      return locked(self, [&](auto& t) { return t.head_get(t.user_data, emit, context, error); });
    };
    // The lock covers the host's entire call, so no other callback can come between its look at
    // the expected value and its write.
    table.head_swap = [](void* self, std::uint32_t has_expected, const std::uint8_t* expected,
                         std::uint64_t expected_len, const std::uint8_t* data, std::uint64_t len,
                         std::uint32_t* swapped, HostErrorV1* error) {
      return locked(self, [&](auto& t) {
        return t.head_swap(t.user_data, has_expected, expected, expected_len, data, len, swapped,
                           error);
      });
    };
    table.floor_get = [](void* self, QuillmereRuntimeEmitV1 emit, void* context,
                         HostErrorV1* error) {
      return locked(self, [&](auto& t) { return t.floor_get(t.user_data, emit, context, error); });
    };
    // Shares the one mutex with the head calls, so a floor swap cannot run in the middle of a
    // paired read of head and floor.
    table.floor_swap = [](void* self, std::uint32_t has_expected, const std::uint8_t* expected,
                          std::uint64_t expected_len, const std::uint8_t* data, std::uint64_t len,
                          std::uint32_t* swapped, HostErrorV1* error) {
      return locked(self, [&](auto& t) {
        return t.floor_swap(t.user_data, has_expected, expected, expected_len, data, len, swapped,
                            error);
      });
    };
    // An optional entry. When the host has none, the copied null stays, so the runtime sees the
    // same absence; a wrapper would end in a call through a null pointer.
    if (host_.table.cell_pair_get != nullptr) {
      table.cell_pair_get = [](void* self, QuillmereRuntimeEmitV1 emit_head, void* head_context,
                               QuillmereRuntimeEmitV1 emit_floor, void* floor_context,
                               HostErrorV1* error) {
        return locked(self, [&](auto& t) {
          return t.cell_pair_get(t.user_data, emit_head, head_context, emit_floor, floor_context,
                                 error);
        });
      };
    }
    if (host_.table.counters != nullptr) {
      table.counters = [](void* self, BucketCounterSnapshotV1* snapshot) {
        // The host's entry yields no status, so the 0 is there only to satisfy the return type of
        // `locked` and is dropped.
        locked(self, [&](auto& t) {
          t.counters(t.user_data, snapshot);
          return 0U;
        });
      };
    }
  }
  // A copied table would still carry the address of the original object in `user_data`. Deleting
  // the copies rules out moves as well.
  LockedHostBucket(const LockedHostBucket&) = delete;
  LockedHostBucket& operator=(const LockedHostBucket&) = delete;

  // The table to hand to the runtime.
  BucketAdapterV1 table{};

  // The host's own state, read while no bucket call runs.
  TestHost& host() { return host_.host; }

 private:
  // Static, so that the captureless lambdas can call it without an object.
  template <typename Forward>
  static std::uint32_t locked(void* self, Forward forward) {
    auto* bucket = static_cast<LockedHostBucket*>(self);
    const std::lock_guard lock(bucket->mutex_);
    // The result is computed before the guard is destroyed, so the lock is held until the host has
    // returned, and is also freed if the call throws.
    return forward(bucket->host_.table);
  }

  HostBucket host_;
  std::mutex mutex_;
};

}  // namespace quillmere::testing
