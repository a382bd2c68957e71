// The application interface's input records turned into the SDK's values. Each parser checks the
// host's record field by field in a fixed order, refuses the first fault as `invalid_argument`
// (category 0) with the record's remedy, and keeps nothing of the host's memory: texts and bytes
// are copied, and no pointer into a record survives the call. A failed parse leaves nothing
// behind. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "application_abi/errors.hpp"
#include "application_sdk/integrator/sql_buffers.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/remote.hpp"
#include "host_slice.hpp"
#include "sql.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

// Judges a (pointer, length) the host passes before any pointer is formed from it or a byte read:
// length 0 is sound whatever the pointer; "{name} data is null for a nonempty slice", "{name} data
// runs past the end of the address space" (both with the readable-bytes remedy), "{name} is longer
// than {limit} bytes".
AbiStatus check_slice(std::string_view name, const void* data, std::uint64_t length,
                      std::uint64_t limit = kLargestObjectBytes);

// Borrows a text argument: its range judged by `check_slice`, then bytes that are not UTF-8 fail
// with "{name} is not valid UTF-8". Length 0 is the empty text whatever the pointer. The view
// points into the host's memory.
AbiResult<std::string_view> slice_text(std::string_view name, const void* data,
                                       std::uint64_t length,
                                       std::uint64_t limit = kLargestObjectBytes);
// A path: no longer than the operating system resolves.
AbiResult<std::string_view> slice_path(std::string_view name, const void* data,
                                       std::uint64_t length);
// "SQL", by default no longer than SQLite prepares.
AbiResult<std::string_view> slice_sql(const void* sql, std::uint64_t sql_len,
                                      std::uint64_t limit = kSqliteLongestText);

// The open options and, apart from them, the host's sync hook: the hook's wrapper, which turns
// each automatic sync into the host's record, is made where the sync exports live.
struct ParsedOpenOptions {
  application_sdk::OpenOptions options;
  QuillmereSyncHookV1 sync_hook = nullptr;  // null: no hook
  void* sync_hook_user_data = nullptr;

  ParsedOpenOptions() = default;
  ParsedOpenOptions(ParsedOpenOptions&&) = default;
  ParsedOpenOptions& operator=(ParsedOpenOptions&&) = default;
  // The key copy goes with it.
  ~ParsedOpenOptions();
};

// Null gives the defaults, equal to what quillmere_open_options_init_v1 writes. Sizes 192, 208
// and 224 are read as their older layouts, the rest taking the init values. An encryption key of
// 32 zero bytes is refused: a host that set the flag and forgot its key would otherwise seal its
// data under a key anyone knows.
AbiResult<ParsedOpenOptions> parse_open_options(const QuillmereOpenOptionsV1* record);
// The record must not be null (the callers refuse null first or use the defaults).
AbiResult<application_sdk::SyncPolicy> parse_sync_policy(const QuillmereSyncPolicyV1& record);
AbiResult<application_sdk::ConnectionOptions> parse_connection_options_value(
    const QuillmereConnectionOptionsV1& record);
// Null gives concurrency 32 and 16 with retention keep 10, collect at 20.
AbiResult<application_sdk::RemoteOptions> parse_remote_options(
    const QuillmereRemoteOptionsV1* record);
AbiResult<application_sdk::RetentionBounds> parse_retention_value(
    const QuillmereRetentionPolicyV1& record);
AbiResult<application_sdk::integrator::SqlValue> parse_value(const QuillmereValueV1& record);
// Null gives empty positional bindings. Named bindings come out ordered by their names' bytes.
AbiResult<application_sdk::integrator::Bindings> parse_bindings(const QuillmereBindingsV1* record);

// A statement a host passes: its SQL text (borrowed, as `slice_sql` with `sql_limit`) checked
// before its bindings.
struct ParsedStatement {
  std::string_view sql;
  application_sdk::integrator::Bindings bindings;
};
AbiResult<ParsedStatement> parse_statement(const std::uint8_t* sql, std::uint64_t sql_len,
                                           const QuillmereBindingsV1* bindings,
                                           std::uint64_t sql_limit = kSqliteLongestText);

// The connection options of a connect call: null is the init values.
AbiResult<application_sdk::ConnectionOptions> parse_connection_options(
    const QuillmereConnectionOptionsV1* record);

}  // namespace quillmere::application_abi
