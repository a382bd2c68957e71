/*
 * Turns the C records a host passes into the SDK's own option, value and binding types, or into a
 * refusal that names the fault and its remedy. Record parsers compare a size field first, then
 * test flags, reserved fields and ranges, and pass nested records on to their own parsers. Pointer
 * and length pairs go through check_slice before a byte is read, and slice_text adds the UTF-8
 * test. The slice functions return views into host memory, so record parsers that keep text go
 * through copied_text, while parse_statement hands its SQL view on. There is no shared mutable
 * state, and errors travel up unchanged through failed.
 */
#include "application_abi/parsers.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "application_abi/records.hpp"
#include "application_sdk/client_identity.hpp"
#include "utf8.hpp"
#include "wire.hpp"

namespace quillmere::application_abi {
namespace {

using application_sdk::CheckpointMode;
using application_sdk::ConnectionOptions;
using application_sdk::PrefetchMode;
using application_sdk::SyncPolicy;
using application_sdk::integrator::Bindings;
using application_sdk::integrator::SqlValue;

constexpr std::uint32_t kOpenFlagKey = QUILLMERE_OPEN_ENCRYPTION_KEY_V1;
constexpr std::uint32_t kOpenFlagClientId = QUILLMERE_OPEN_CLIENT_ID_V1;
constexpr std::uint32_t kOpenFlagEngine = QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1;
// 15 is the low four bits set, so a plain greater-than test finds any higher bit: flags 15 passes
// and 16 is refused.
constexpr std::uint32_t kOpenFlagsKnown = 15;

// Stops at the first nonzero byte. A length of 0 would count as all zero.
bool all_zero_bytes(const std::uint8_t* bytes, std::size_t length) {
  return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

// Compares the bit pattern rather than the number, so only +0.0 counts as zero. -0.0 has its sign
// bit set and is treated as a filled field, though it equals 0.0 in an ordinary comparison.
bool real_is_zero(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits == 0;
}

// The name as the refusal shows it: in double quotes, with a quote, a backslash and control
// characters escaped, so a hostile name cannot forge the rest of the message.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // char may be signed, and a byte of 0x80 or more would then be negative and pass for a control
    // character in the range test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += kDigits[byte >> 4];
          out += kDigits[byte & 0x0f];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Borrows the text through slice_text, then copies it, so the result stays valid after the host
// frees or changes its buffer. The copy is made only once the range and encoding have passed.
AbiResult<std::string> copied_text(std::string_view name, const std::uint8_t* data,
                                   std::uint64_t length, std::uint64_t limit) {
  auto text = slice_text(name, data, length, limit);
  if (!text) return failed(std::move(text).error());
  return std::string(*text);
}

// A given identity longer than any identity gets the identity's own refusal before it is read.
AbiResult<std::string> copied_client_id(const std::uint8_t* data, std::uint64_t length) {
  constexpr std::string_view kName = "client ID";
  // A null or unaddressable slice is reported as such first, even when its length is also too
  // great for an identity.
  if (auto sound = check_slice(kName, data, length); !sound) return failed(std::move(sound).error());
  if (length > application_sdk::kMaximumIdentityBytes) {
    return failed(application_sdk::not_portable_identity());
  }
  // The identity limit has already been applied, so the wide object limit here adds no tighter
  // bound. This call is left with the UTF-8 test and the copy.
  return copied_text(kName, data, length, kLargestObjectBytes);
}

// The items of a bindings record: no more than a statement can have parameters, so that a count
// no host could mean is refused before room is made for it, and all of them addressable.
AbiStatus check_binding_items(const QuillmereBindingsV1& record) {
  // Null items with count 0 pass here and in check_slice below, since an empty collection needs no
  // array.
  if (record.items == nullptr && record.count > 0) {
    return refuse("binding items are null for a nonempty collection",
                  "Pass readable binding items and retry.");
  }
  if (record.count > kSqliteMostParameters) {
    return refuse("bindings hold more than " + std::to_string(kSqliteMostParameters) + " items",
                  "Pass fewer bindings and retry.");
  }
  // The count is capped above before it is multiplied, so a huge count is refused there and cannot
  // wrap the byte length to a small one that would look sound.
  return check_slice("binding items", record.items, record.count * sizeof(QuillmereBindingV1));
}

}  // namespace

// The key is present only when the host's flag was set, hence the test. A moved-from object runs
// this too, so key bytes that a move leaves behind in a source still holding a value are wiped as
// well.
ParsedOpenOptions::~ParsedOpenOptions() {
  if (options.encryption_key) wipe_secret(*options.encryption_key);
}

// Leaves the judgement to slice_fault and only words the refusal, putting the caller's name for
// the argument at the front of the message.
AbiStatus check_slice(std::string_view name, const void* data, std::uint64_t length,
                      std::uint64_t limit) {
  switch (slice_fault(data, length, limit)) {
    case SliceFault::None:
      return {};
    case SliceFault::NullData:
      return refuse(std::string(name) + " data is null for a nonempty slice",
                    remedy::kPassReadableBytes);
    case SliceFault::PastAddressSpace:
      return refuse(std::string(name) + " data runs past the end of the address space",
                    remedy::kPassReadableBytes);
    case SliceFault::OverLimit:
      return refuse(std::string(name) + " is longer than " + std::to_string(limit) + " bytes",
                    remedy::kPassShorterValue);
  }
  return {};
}

AbiResult<std::string_view> slice_text(std::string_view name, const void* data,
                                       std::uint64_t length, std::uint64_t limit) {
  if (auto sound = check_slice(name, data, length, limit); !sound) {
    return failed(std::move(sound).error());
  }
  // Returns before a view is formed from the pointer, which for length 0 may be null or point
  // nowhere. The result's own data pointer is therefore null, so callers must go by its length.
  if (length == 0) return std::string_view{};
  const std::string_view text(static_cast<const char*>(data), length);
  if (!is_valid_utf8(text)) {
    return refuse(std::string(name) + " is not valid UTF-8", remedy::kPassValidUtf8);
  }
  return text;
}

AbiResult<std::string_view> slice_path(std::string_view name, const void* data,
                                       std::uint64_t length) {
  return slice_text(name, data, length, kLongestPathBytes);
}

AbiResult<std::string_view> slice_sql(const void* sql, std::uint64_t sql_len,
                                      std::uint64_t limit) {
  return slice_text("SQL", sql, sql_len, limit);
}

// Works on a local copy of the host's record. Flag and key checks come first, then the texts, the
// nested policies and the hook, and the key is copied last.
AbiResult<ParsedOpenOptions> parse_open_options(const QuillmereOpenOptionsV1* given) {
  // Starting from the defaults is what lets a shorter, older record be laid over the front while
  // the fields it lacks keep usable values.
  QuillmereOpenOptionsV1 record = default_open_options();
  // The local copy will hold the host's key bytes. The guard is set up before the copy is made, so
  // every later return, refusals included, passes through it.
  WipeOnExit wipe(&record, sizeof(record));
  if (given != nullptr) {
    // Only the size is read until it is recognised. An older host's record is shorter than the
    // current type, so reading or copying the whole type would run past its end.
    const std::uint32_t size = given->size;
    const bool older =
        std::ranges::find(kOpenOptionsOlderSizes, size) != std::end(kOpenOptionsOlderSizes);
    if (!older && size != kSize<QuillmereOpenOptionsV1>) {
      return failed(wrong_record_size("open options"));
    }
    // Copies just the bytes the host declared. With size 208, the first 208 bytes come from the
    // host and the rest of the record keeps its defaults. The check above bounds the size, so the
    // copy cannot overrun the local record.
    std::memcpy(&record, given, size);
    // The copy also brought in the host's size. The record now has the current layout, so its size
    // is set to match.
    record.size = kSize<QuillmereOpenOptionsV1>;
  }

  if (record.flags > kOpenFlagsKnown) {
    return refuse("open options contain unknown flags",
                  "Set only documented option flags and retry.");
  }
  const bool key_zero = all_zero_bytes(record.encryption_key, sizeof(record.encryption_key));
  // Refused rather than ignored: a host that filled in a key but left out the flag would otherwise
  // get options with no encryption key and no hint of it.
  if ((record.flags & kOpenFlagKey) == 0 && !key_zero) {
    return refuse("encryption key bytes require the encryption-key flag",
                  "Set the encryption-key flag or clear the inactive field.");
  }
  if ((record.flags & kOpenFlagKey) != 0 && key_zero) {
    return refuse("encryption key must not be all zero",
                  "Pass the database's 32-byte encryption key and retry.");
  }

  ParsedOpenOptions parsed;
  application_sdk::OpenOptions& options = parsed.options;
  // The flag decides whether the field counts. Without it, only a nonzero length is refused. The
  // pointer is not looked at.
  if ((record.flags & kOpenFlagClientId) != 0) {
    auto client_id = copied_client_id(record.client_id, record.client_id_len);
    if (!client_id) return failed(std::move(client_id).error());
    options.client_id = std::move(*client_id);
  } else if (record.client_id_len != 0) {
    return refuse("client ID bytes require the client-ID flag",
                  "Set the client-ID flag or clear the inactive field.");
  }
  if ((record.flags & kOpenFlagEngine) != 0) {
    // The engine text is held to the path limit and copied, so it does not depend on the host's
    // buffer after the call.
    auto engine = copied_text("analytical engine", record.analytical_engine,
                              record.analytical_engine_len, kLongestPathBytes);
    if (!engine) return failed(std::move(engine).error());
    options.analytical_engine = std::move(*engine);
  } else if (record.analytical_engine_len != 0) {
    return refuse("analytical engine bytes require the analytical-engine flag",
                  "Set the analytical-engine flag or clear the inactive field.");
  }

  // The nested records are embedded by value and carry their own size fields, which their parsers
  // check separately from the outer size.
  auto policy = parse_sync_policy(record.sync_policy);
  if (!policy) return failed(std::move(policy).error());
  options.sync_policy = *policy;
  auto connection = parse_connection_options_value(record.connection_options);
  if (!connection) return failed(std::move(connection).error());
  options.connection_options = *connection;

  // User data is taken only together with a hook. Without one it is dropped silently, and both
  // fields stay null.
  if (record.sync_hook != nullptr) {
    parsed.sync_hook = record.sync_hook;
    parsed.sync_hook_user_data = record.sync_hook_user_data;
  }
  // The three byte limits are passed on as given, with no range test at this point.
  options.local_budget_bytes = record.local_budget_bytes;
  options.minimum_local_budget_bytes = record.minimum_local_budget_bytes;
  options.local_compaction_bytes = record.local_compaction_bytes;
  // Done after the last check that can refuse, so a failed parse never makes this second copy of
  // the key. emplace must come first, because the copy writes into storage that exists only once
  // the option holds a value.
  if ((record.flags & kOpenFlagKey) != 0) {
    options.encryption_key.emplace();
    std::memcpy(options.encryption_key->data(), record.encryption_key, 32);
  }
  return parsed;
}

AbiResult<SyncPolicy> parse_sync_policy(const QuillmereSyncPolicyV1& record) {
  if (record.size != kSize<QuillmereSyncPolicyV1>) return failed(wrong_record_size("sync policy"));
  if (record.mode == QUILLMERE_SYNC_POLICY_AUTOMATIC_V1) {
    // The timer values go on just as the host gave them. No range is tested here.
    return SyncPolicy::automatic_with(record.outbound_debounce_ms, record.active_pull_interval_ms,
                                      record.idle_pull_interval_ms, record.retry_initial_ms,
                                      record.retry_max_ms);
  }
  // Manual mode does not look at the timer fields, so leftover values in them are not refused.
  if (record.mode == QUILLMERE_SYNC_POLICY_MANUAL_V1) return SyncPolicy::manual();
  return refuse("sync policy mode is invalid", "Use automatic or manual synchronization.");
}

AbiResult<ConnectionOptions> parse_connection_options_value(
    const QuillmereConnectionOptionsV1& record) {
  if (record.size != kSize<QuillmereConnectionOptionsV1>) {
    return failed(wrong_record_size("connection options"));
  }
  // Catches a record whose fields were filled in without initializing it first.
  if (record.reserved != 0) {
    return refuse("connection options reserved field must be zero",
                  "Initialize the options before setting documented fields.");
  }
  ConnectionOptions options;
  // Mode 1 is automatic and 2 is disabled. 0 is refused, so a zero-filled record with only its
  // size set does not pass as a choice.
  if (record.prefetch_mode == 1) {
    if (record.prefetch_memory_budget_bytes == 0) {
      return refuse("prefetch memory budget must be positive",
                    "Raise the memory budget and retry.");
    }
    options.prefetch_mode = PrefetchMode::Automatic;
    options.prefetch_target = record.prefetch_target;
    options.prefetch_memory_budget_bytes = record.prefetch_memory_budget_bytes;
  } else if (record.prefetch_mode == 2) {
    // The target and memory budget are not read when prefetching is disabled. The options keep the
    // values they were constructed with, and a zero budget is no fault.
    options.prefetch_mode = PrefetchMode::Disabled;
  } else {
    return refuse("prefetch policy mode is invalid", "Use automatic or disabled prefetching.");
  }
  if (record.checkpoint_mode == 1) {
    // Equal limits are accepted: soft 4096 with forced 4096 passes, soft 4097 with forced 4096
    // does not. A forced limit of 0 needs no test of its own, because a positive soft limit is
    // already greater.
    if (record.checkpoint_soft_bytes == 0 ||
        record.checkpoint_soft_bytes > record.checkpoint_forced_bytes) {
      return refuse("checkpoint limits must be positive and forced must not be below soft",
                    "Correct the checkpoint limits and retry.");
    }
    options.checkpoint_mode = CheckpointMode::Automatic;
    options.checkpoint_soft_bytes = record.checkpoint_soft_bytes;
    options.checkpoint_forced_bytes = record.checkpoint_forced_bytes;
  } else if (record.checkpoint_mode == 2) {
    options.checkpoint_mode = CheckpointMode::Disabled;
  } else {
    return refuse("checkpoint policy mode is invalid", "Use automatic or disabled checkpointing.");
  }
  // The greatest timeout is itself allowed, and a timeout of 0 passes this test. A row limit of 0
  // is refused.
  if (record.timeout_ms > application_sdk::kMaximumTimerMs || record.maximum_rows == 0) {
    return refuse("connection timeout or result limit is outside the supported bounds",
                  "Use a timeout up to one day and a positive maximum_rows.");
  }
  options.timeout_ms = record.timeout_ms;
  options.maximum_rows = record.maximum_rows;
  return options;
}

AbiResult<ConnectionOptions> parse_connection_options(const QuillmereConnectionOptionsV1* record) {
  // The defaults go through the same checks as a host's record, so both routes give options that
  // meet the same rules.
  if (record == nullptr) return parse_connection_options_value(default_connection_options());
  return parse_connection_options_value(*record);
}

AbiResult<application_sdk::RemoteOptions> parse_remote_options(
    const QuillmereRemoteOptionsV1* given) {
  const QuillmereRemoteOptionsV1 record = given != nullptr ? *given : default_remote_options();
  if (record.size != kSize<QuillmereRemoteOptionsV1>) {
    return failed(wrong_record_size("remote options"));
  }
  if (record.flags > 1) {
    return refuse("remote options contain unknown flags",
                  "Set only documented option flags and retry.");
  }
  application_sdk::RemoteOptions options;
  // Clears any retention that a newly constructed RemoteOptions may hold, so that without the flag
  // the result has none.
  options.retention.reset();
  // The nested retention record is examined only under its flag. Without it, even a wrong size or
  // bad bounds there go unnoticed.
  if ((record.flags & 1) != 0) {
    auto retention = parse_retention_value(record.retention);
    if (!retention) return failed(std::move(retention).error());
    options.retention = *retention;
  }
  options.read_concurrency = record.read_concurrency;
  options.write_concurrency = record.write_concurrency;
  return options;
}

AbiResult<application_sdk::RetentionBounds> parse_retention_value(
    const QuillmereRetentionPolicyV1& record) {
  if (record.size != kSize<QuillmereRetentionPolicyV1>) {
    return failed(wrong_record_size("retention policy"));
  }
  if (record.reserved != 0) {
    return refuse("retention policy reserved field must be zero",
                  "Initialize the policy before setting documented fields.");
  }
  // Needs 0 < keep_last < collect_at: 10 and 20 pass, while 10 and 10 are refused. A collect_at of
  // 0 always fails, since no keep_last is below it.
  if (record.keep_last == 0 || record.keep_last >= record.collect_at) {
    return refuse("retention keep_last must be positive and collect_at must be greater",
                  "Correct the retention bounds and retry.");
  }
  return application_sdk::RetentionBounds{record.keep_last, record.collect_at};
}

// The kind picks one active field, and the others must be zero. A host that sets the wrong field
// for its kind thus gets a refusal instead of a silently different value.
AbiResult<SqlValue> parse_value(const QuillmereValueV1& record) {
  if (record.size != kSize<QuillmereValueV1>) return failed(wrong_record_size("SQL value"));
  if (record.reserved != 0) {
    return refuse("SQL value reserved field must be zero",
                  "Initialize the value before setting its active field.");
  }
  const bool no_boolean = record.boolean_value == 0;
  const bool no_integer = record.integer_value == 0;
  const bool no_real = real_is_zero(record.real_value);
  // Data counts as absent by its length alone. A leftover pointer with length 0 does not make a
  // value invalid.
  const bool no_data = record.data_len == 0;
  constexpr std::string_view kClear = "Clear inactive fields and retry.";
  switch (record.kind) {
    case QUILLMERE_VALUE_NULL_V1:
      if (!(no_boolean && no_integer && no_real && no_data)) {
        return refuse("null SQL value has nonzero inactive fields",
                      "Initialize the value as null and retry.");
      }
      return SqlValue::null();
    case QUILLMERE_VALUE_BOOLEAN_V1:
      // Any byte but 0 or 1 is refused, so a 2 is not quietly taken as true or false.
      if (!(no_integer && no_real && no_data) || record.boolean_value > 1) {
        return refuse("boolean SQL value is not canonical",
                      "Use boolean_value 0 or 1 and clear inactive fields.");
      }
      return SqlValue::boolean(record.boolean_value == 1);
    case QUILLMERE_VALUE_INTEGER_V1:
      if (!(no_boolean && no_real && no_data)) {
        return refuse("integer SQL value has nonzero inactive fields", kClear);
      }
      return SqlValue::integer(record.integer_value);
    case QUILLMERE_VALUE_REAL_V1:
      if (!(no_boolean && no_integer && no_data)) {
        return refuse("real SQL value has nonzero inactive fields", kClear);
      }
      return SqlValue::real(record.real_value);
    case QUILLMERE_VALUE_TEXT_V1: {
      if (!(no_boolean && no_integer && no_real)) {
        return refuse("text SQL value has nonzero inactive fields", kClear);
      }
      // Length 0 gives an empty text, which remains distinct from the null kind. The host's bytes
      // are copied, so the value owns its text.
      auto text = copied_text("text SQL value", record.data, record.data_len, kSqliteLongestText);
      if (!text) return failed(std::move(text).error());
      return SqlValue::text(std::move(*text));
    }
    case QUILLMERE_VALUE_BLOB_V1:
      if (!(no_boolean && no_integer && no_real)) {
        return refuse("blob SQL value has nonzero inactive fields", kClear);
      }
      // Blobs share the text length limit but skip the UTF-8 test, as their bytes may be anything.
      // The range must be judged before the end pointer below is formed from it.
      if (auto sound = check_slice("blob SQL value", record.data, record.data_len,
                                   kSqliteLongestText);
          !sound) {
        return failed(std::move(sound).error());
      }
      // Copies the bytes. Null data with length 0 forms an empty range and so gives an empty blob.
      return SqlValue::blob(SqlValue::Blob(record.data, record.data + record.data_len));
    default:
      return refuse("SQL value kind is invalid", "Use a documented SQL value kind and retry.");
  }
}

AbiResult<Bindings> parse_bindings(const QuillmereBindingsV1* record) {
  if (record == nullptr) return Bindings::positional();
  if (record->size != kSize<QuillmereBindingsV1>) return failed(wrong_record_size("bindings"));
  // Must come before the reserve and the loops, which rely on the count being capped and the items
  // being readable.
  if (auto sound = check_binding_items(*record); !sound) return failed(std::move(sound).error());
  if (record->kind == QUILLMERE_BINDINGS_POSITIONAL_V1) {
    Bindings::Positional values;
    values.reserve(static_cast<std::size_t>(record->count));
    for (std::uint64_t i = 0; i < record->count; ++i) {
      const QuillmereBindingV1& item = record->items[i];
      // Items are stepped through at this build's item size, so each must declare exactly that
      // size. With any other layout, the following items would be read from the wrong offsets.
      if (item.size != kSize<QuillmereBindingV1>) return failed(wrong_record_size("binding"));
      // Positional items are matched by order alone, so a name is refused rather than ignored.
      // Only its length is tested, not its pointer.
      if (item.reserved != 0 || item.name_len != 0) {
        return refuse("positional binding has a name or nonzero reserved field",
                      "Clear the binding name and reserved field, then retry.");
      }
      auto value = parse_value(item.value);
      if (!value) return failed(std::move(value).error());
      values.push_back(std::move(*value));
    }
    return Bindings::positional(std::move(values));
  }
  if (record->kind == QUILLMERE_BINDINGS_NAMED_V1) {
    // Filled by name, so the host's item order does not carry over to the result.
    Bindings::Named values;
    for (std::uint64_t i = 0; i < record->count; ++i) {
      const QuillmereBindingV1& item = record->items[i];
      if (item.size != kSize<QuillmereBindingV1>) return failed(wrong_record_size("binding"));
      if (item.reserved != 0) {
        return refuse("named binding reserved field must be zero",
                      "Initialize the binding before setting documented fields.");
      }
      // Capped like the SQL that names it, so a length no host could mean is never read.
      auto name = copied_text("binding name", item.name, item.name_len, kSqliteLongestText);
      if (!name) return failed(std::move(name).error());
      // Length 0 is sound to slice_text, so an empty name gets this far and needs its own refusal.
      if (name->empty()) {
        return refuse("named binding name is empty", "Pass a nonempty binding name and retry.");
      }
      // Parsed before the duplicate test, so a repeated name with a bad value is reported for its
      // value.
      auto value = parse_value(item.value);
      if (!value) return failed(std::move(value).error());
      // Names are compared as the host passed them. No prefix is stripped here, so id and :id are
      // two names. Without this test, emplace would keep the first value and silently drop the
      // second.
      if (values.contains(*name)) {
        return refuse("named binding " + quoted_name(*name) + " is duplicated",
                      "Pass each binding name once and retry.");
      }
      // The name is moved away only here, after the duplicate test and its message have finished
      // with it.
      values.emplace(std::move(*name), std::move(*value));
    }
    return Bindings::named(std::move(values));
  }
  return refuse("bindings kind is invalid", "Use positional or named bindings and retry.");
}

AbiResult<ParsedStatement> parse_statement(const std::uint8_t* sql, std::uint64_t sql_len,
                                           const QuillmereBindingsV1* bindings,
                                           std::uint64_t sql_limit) {
  auto text = slice_sql(sql, sql_len, sql_limit);
  if (!text) return failed(std::move(text).error());
  auto parsed = parse_bindings(bindings);
  if (!parsed) return failed(std::move(parsed).error());
  // The SQL is still a view into the host's buffer, which must stay alive and unchanged while the
  // statement is in use. The bindings own their values and have no such tie.
  return ParsedStatement{*text, std::move(*parsed)};
}

}  // namespace quillmere::application_abi
