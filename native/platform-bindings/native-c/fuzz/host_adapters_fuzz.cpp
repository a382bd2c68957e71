// The bucket and local adapters against a host whose every answer comes from the input: statuses,
// error records, emitted values and flags. Each operation must end in a value or an error of a kind
// a host may report or the adapter may refuse with, and leave the callback depth at 0.
// Input: one byte choosing each operation, then the bytes its host callback consumes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bucket_storage_adapter.hpp"
#include "lib.hpp"
#include "local_storage_adapter.hpp"

namespace {

using namespace quillmere;

// The input, read front to back; zeros once it runs out.
struct Script {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return value;
  }
  // A slice of the input of up to 255 bytes; its pointer stays valid for the whole run.
  std::pair<const std::uint8_t*, std::size_t> slice() {
    std::size_t length = byte();
    if (length > size) length = size;
    const std::uint8_t* at = data;
    data += length;
    size -= length;
    return {at, length};
  }
};

// Emits as the input says: a count, then per value a null pointer with length 3 or a slice.
void emit_values(Script& script, QuillmereRuntimeEmitV1 emit, void* context) {
  const int count = script.byte() % 5;
  for (int i = 0; i < count; ++i) {
    if (script.byte() % 8 == 0) {
      (void)emit(context, nullptr, 3);
    } else {
      const auto [data, length] = script.slice();
      (void)emit(context, data, length);
    }
  }
}

// Fills the error record as the input says and answers its status.
std::uint32_t answer(Script& script, QuillmereRuntimeHostErrorV1* error) {
  const std::uint8_t shape = script.byte();
  const std::uint32_t status = script.byte() % 28;
  if (shape & 1) {
    const auto [data, length] = script.slice();
    error->message_data = (shape & 2) ? nullptr : data;
    error->message_len = length;
  }
  if (shape & 4) {
    error->primary_code = script.word();
    error->extended_code = script.word();
  }
  if (shape & 8) error->size = script.byte();
  if (shape & 16) error->version = script.byte();
  return status;
}

void store_flag(Script& script, std::uint32_t* flag) {
  const std::uint8_t choice = script.byte();
  if (choice % 4 == 0) return;  // left at its preset
  *flag = choice % 4 == 3 ? script.word() : choice % 2;
}

Script& of(void* user_data) { return *static_cast<Script*>(user_data); }

std::uint32_t emitting(void* user_data, const std::uint8_t*, std::uint64_t,
                       QuillmereRuntimeEmitV1 emit, void* context,
                       QuillmereRuntimeHostErrorV1* error) {
  emit_values(of(user_data), emit, context);
  return answer(of(user_data), error);
}

std::uint32_t cell_emitting(void* user_data, QuillmereRuntimeEmitV1 emit, void* context,
                            QuillmereRuntimeHostErrorV1* error) {
  return emitting(user_data, nullptr, 0, emit, context, error);
}

BucketAdapterV1 bucket_table(Script* script) {
  BucketAdapterV1 table{};
  table.size = sizeof table;
  table.version = 1;
  table.user_data = script;
  table.get = emitting;
  table.list = emitting;
  table.head_get = cell_emitting;
  table.floor_get = cell_emitting;
  table.put = [](void* user_data, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                 std::uint64_t, QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    return answer(of(user_data), error);
  };
  table.delete_object = [](void* user_data, const std::uint8_t*, std::uint64_t,
                           QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    return answer(of(user_data), error);
  };
  table.exists = [](void* user_data, const std::uint8_t*, std::uint64_t, std::uint32_t* exists,
                    QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    store_flag(of(user_data), exists);
    return answer(of(user_data), error);
  };
  auto swap = [](void* user_data, std::uint32_t, const std::uint8_t*, std::uint64_t,
                 const std::uint8_t*, std::uint64_t, std::uint32_t* swapped,
                 QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    store_flag(of(user_data), swapped);
    return answer(of(user_data), error);
  };
  table.head_swap = swap;
  table.floor_swap = swap;
  table.cell_pair_get = [](void* user_data, QuillmereRuntimeEmitV1 emit_head, void* head,
                           QuillmereRuntimeEmitV1 emit_floor, void* floor,
                           QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    emit_values(of(user_data), emit_head, head);
    emit_values(of(user_data), emit_floor, floor);
    return answer(of(user_data), error);
  };
  table.counters = [](void* user_data, QuillmereRuntimeBucketCounterSnapshotV1* snapshot) {
    snapshot->counters[0] = of(user_data).word();
  };
  return table;
}

LocalAdapterV1 local_table(Script* script) {
  LocalAdapterV1 table{};
  table.size = sizeof table;
  table.version = 1;
  table.user_data = script;
  table.read = emitting;
  table.list = emitting;
  table.commit = [](void* user_data, const std::uint8_t*, std::uint64_t,
                    const QuillmereRuntimeLocalOperationV1* operations, std::uint64_t count,
                    std::uint32_t* applied, QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    // The library's records must be readable throughout the call.
    volatile std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      for (std::uint64_t j = 0; j < operations[i].name_len; ++j) sum += operations[i].name_data[j];
      for (std::uint64_t j = 0; j < operations[i].value_len; ++j) sum += operations[i].value_data[j];
    }
    store_flag(of(user_data), applied);
    return answer(of(user_data), error);
  };
  table.close = [](void* user_data, QuillmereRuntimeHostErrorV1* error) -> std::uint32_t {
    return answer(of(user_data), error);
  };
  table.counters = [](void* user_data, QuillmereRuntimeLocalCounterSnapshotV1* snapshot) {
    snapshot->counters[11] = of(user_data).word();
  };
  table.destroy = [](void*) {};
  return table;
}

template <typename T>
void check(const Result<T>& result) {
  if (CALLBACK_DEPTH != 0) __builtin_trap();
  if (result) return;
  const ErrorKind kind = result.error().kind();
  // No host status selects these, and the adapters never refuse with them.
  if (kind == ErrorKind::ReplayMismatch || kind == ErrorKind::InvalidArgument) __builtin_trap();
}

void run_bucket(CallbackBucketStorage& bucket, std::uint8_t choice) {
  const BucketKey key = BucketKey::parse("objects/key").value();
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  switch (choice % 10) {
    case 0: check(bucket.get(key)); break;
    case 1: check(bucket.put(key, bytes)); break;
    case 2: check(bucket.exists(key)); break;
    case 3: check(bucket.list(BucketPrefix::parse("objects/").value())); break;
    case 4: check(bucket.remove(key)); break;
    case 5: check(bucket.head_get()); break;
    case 6: check(bucket.head_swap(std::nullopt, bytes)); break;
    case 7: check(bucket.floor_swap(std::span<const std::uint8_t>(bytes), bytes)); break;
    case 8: check(bucket.cell_pair_get()); break;
    default: check(Result<BucketCounterSnapshot>(bucket.counters())); break;
  }
}

void run_local(CallbackLocalStorage& local, std::uint8_t choice) {
  const LocalName name = LocalName::parse("branch/clock").value();
  switch (choice % 5) {
    case 0: check(local.read(name)); break;
    case 1: check(local.list(LocalPrefix::parse("branch/").value())); break;
    case 2: {
      const std::vector<LocalOperation> operations = {
          LocalOperation{LocalOperation::Put{name, {7}}},
          LocalOperation{LocalOperation::Append{name, {}}},
          LocalOperation{LocalOperation::Delete{name}}};
      check(local.commit(GroupId::parse("group-1").value(), operations));
      break;
    }
    case 3: check(local.close()); break;
    default: check(Result<LocalCounterSnapshot>(local.counters())); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script{data, size};
  const BucketAdapterV1 bucket_record = bucket_table(&script);
  const LocalAdapterV1 local_record = local_table(&script);
  auto bucket = CallbackBucketStorage::from_adapter(&bucket_record);
  auto local = CallbackLocalStorage::from_adapter(&local_record);
  if (!bucket || !local) __builtin_trap();
  for (int operations = 0; operations < 16 && script.size > 0; ++operations) {
    const std::uint8_t choice = script.byte();
    if (choice & 0x80) {
      run_local(**local, choice);
    } else {
      run_bucket(*bucket, choice);
    }
  }
  local->reset();  // closes if still open and destroys, with whatever the script has left
  if (CALLBACK_DEPTH != 0) __builtin_trap();
  return 0;
}
