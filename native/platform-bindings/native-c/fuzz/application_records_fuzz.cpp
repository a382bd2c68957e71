// Arbitrary bytes as the application interface's input records, with every text, byte and item
// pointer aimed into the input itself: the parsers must answer with a value or an
// `invalid_argument` refusal, never crash, read outside what they were given, or fail otherwise.
// Input: one byte choosing the record, the record's bytes (zero-filled when short), then a pool
// that the record's pointers point into. A pointer field's own eight bytes choose where in the
// pool it points (or null, when its low bit is set); a length is cut to what the pool holds
// beyond that point, except beside a null pointer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "application_abi/parsers.hpp"
#include "application_abi/records.hpp"

namespace {

using namespace quillmere::application_abi;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <typename Record>
  Record record() {
    Record record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    const std::size_t taken = std::min(size_, sizeof record);
    std::memcpy(static_cast<void*>(&record), data_, taken);
    data_ += taken;
    size_ -= taken;
    return record;
  }

  // Aims `pointer` (whose bytes are the fuzzer's choice) into the rest of the input and cuts
  // `length` to fit.
  template <typename Pointer>
  void aim(Pointer& pointer, std::uint64_t& length) const {
    std::uint64_t choice = 0;
    std::memcpy(&choice, &pointer, sizeof choice);
    if ((choice & 1) != 0) {
      pointer = nullptr;
      return;
    }
    const std::size_t offset = size_ == 0 ? 0 : (choice >> 1) % (size_ + 1);
    pointer = reinterpret_cast<Pointer>(data_ + offset);
    length = std::min<std::uint64_t>(length, size_ - offset);
  }

  std::span<const std::uint8_t> rest() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

template <typename T>
void expect_value_or_invalid_argument(const AbiResult<T>& result) {
  if (!result && result.error().code != "invalid_argument") __builtin_trap();
}

void aim_value(const Input& input, QuillmereValueV1& value) {
  input.aim(value.data, value.data_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  Input input(data + 1, size - 1);
  switch (choice % 6) {
    case 0: {
      auto record = input.record<QuillmereOpenOptionsV1>();
      input.aim(record.client_id, record.client_id_len);
      input.aim(record.analytical_engine, record.analytical_engine_len);
      record.sync_hook = nullptr;  // a function the host gives; never called by the parse
      expect_value_or_invalid_argument(parse_open_options(&record));
      break;
    }
    case 1: {
      const auto record = input.record<QuillmereConnectionOptionsV1>();
      expect_value_or_invalid_argument(parse_connection_options_value(record));
      break;
    }
    case 2: {
      const auto record = input.record<QuillmereRemoteOptionsV1>();
      expect_value_or_invalid_argument(parse_remote_options(&record));
      break;
    }
    case 3: {
      auto record = input.record<QuillmereValueV1>();
      aim_value(input, record);
      expect_value_or_invalid_argument(parse_value(record));
      break;
    }
    case 4: {
      const auto record = input.record<QuillmereSyncPolicyV1>();
      expect_value_or_invalid_argument(parse_sync_policy(record));
      break;
    }
    case 5: {
      auto bindings = input.record<QuillmereBindingsV1>();
      std::vector<QuillmereBindingV1> items(bindings.count % 8);
      for (auto& item : items) item = input.record<QuillmereBindingV1>();
      for (auto& item : items) {
        input.aim(item.name, item.name_len);
        aim_value(input, item.value);
      }
      // A nonempty collection points at the items built above; a null one stays null.
      std::uint64_t choice = 0;
      std::memcpy(&choice, &bindings.items, sizeof choice);
      bindings.items = (choice & 1) != 0 ? nullptr : items.data();
      bindings.count = items.size();
      expect_value_or_invalid_argument(parse_bindings(&bindings));
      break;
    }
  }
  return 0;
}
