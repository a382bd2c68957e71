// The statement-inspection exports: kind, info, metadata and admission of one statement, prepared
// by SQLite but never run, asked on a database, an explicit connection or through an active
// transaction (where the owner answers). One family: each member only chooses its outputs and the
// SDK operation; `inspect` runs the shared steps. A text that is not exactly one statement is
// refused naming the member ("statement kind requires exactly one SQL statement"), not the
// runtime's execute call that prepared it.
#include <memory>
#include <string_view>
#include <utility>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/sql_outputs.hpp"
#include "application_abi/transactions.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
namespace sdk = quillmere::application_sdk;

namespace {

// The wrappers receive plain 64-bit handles, so this value tells `on_member` which registry to
// look the handle up in.
enum class Member { Database, Connection, Transaction };

// The owner entry's checks (released, closed, no active transaction) under its lock, then the
// operation on its SDK object.
template <typename Entry, typename Operation>
auto on_owner(const std::shared_ptr<abi::Guarded<Entry>>& shared, std::string_view kind,
              Operation&& operation)
    -> abi::AbiResult<typename std::invoke_result_t<Operation, sdk::Database&>::value_type> {
  // The guard lives until the function returns, so the three checks and the SDK call happen under
  // one hold of the lock. Anything else that takes this entry's lock waits until the operation has
  // answered, and what the checks found still holds when the operation runs.
  auto entry = shared->lock(kind);
  if (!entry) return abi::failed(std::move(entry).error());
  // The order of the checks decides the refusal: an entry that is both released and closed is
  // reported as released, and a closed one is reported as closed before its transaction is looked
  // at.
  if (auto live = abi::ensure_not_released((*entry)->released, kind); !live) {
    return abi::failed(std::move(live).error());
  }
  if (auto open = abi::ensure_not_closed((*entry)->closed, kind); !open) {
    return abi::failed(std::move(open).error());
  }
  // While a transaction is recorded on the owner, a question asked directly on the owner is
  // refused. The same question can be asked with the transaction's handle, because
  // `through_transaction` does not make this check.
  if (auto free = abi::ensure_no_transaction((*entry)->transaction, kind); !free) {
    return abi::failed(std::move(free).error());
  }
  // The branch not taken is discarded at compile time, so each entry type needs only its own SDK
  // member. The return type is worked out from `sdk::Database&` for both kinds, so an operation
  // must give the same value type on a connection as on a database.
  if constexpr (std::is_same_v<Entry, abi::DatabaseEntry>) {
    return abi::transaction_result(operation(*(*entry)->database));
  } else {
    return abi::transaction_result(operation(*(*entry)->connection));
  }
}

// Through a transaction: it must still be active; the owner answers under its own lock, with no
// check of the owner entry (the SDK's own closed checks apply); then the activity is asked again
// so that an end SQLite made is recorded on the handle.
template <typename Operation>
auto through_transaction(std::uint64_t handle, Operation&& operation)
    -> abi::AbiResult<typename std::invoke_result_t<Operation, sdk::Database&>::value_type> {
  // Lock order: the transaction's entry first, the owner's entry beneath it. The transaction's
  // lock is kept to the end, across the second activity question.
  auto shared = abi::lookup_transaction(handle);
  if (!shared) return abi::failed(std::move(shared).error());
  auto entry = (*shared)->lock(abi::kTransactionLock);
  if (!entry) return abi::failed(std::move(entry).error());
  // Asked while this function does not yet hold the owner's lock. A failed question returns its
  // own error; a successful answer of false means the transaction is over and becomes the error
  // for one that SQLite ended.
  auto active = abi::transaction_active(handle, **entry);
  if (!active) return abi::failed(std::move(active).error());
  if (!*active) return abi::failed(abi::sqlite_ended_transaction());
  auto owner = abi::LockedOwner::lock((*entry)->owner);
  if (!owner) return abi::failed(std::move(owner).error());
  // The operation takes its object as `auto&` because the owner may be a database or a connection.
  // The result is kept rather than returned at once, so that the follow-up question can still be
  // asked, also after a failure.
  auto result = owner->sdk(operation);
  // The owner's lock is given up before the second activity question, which is therefore asked as
  // the first one was, with only the transaction's own lock held here.
  owner->release();
  (void)abi::transaction_active(handle, **entry);
  // The follow-up's answer does not change the result: an inspection that succeeded is still
  // reported as a success when the follow-up finds the transaction ended or fails itself.
  return abi::transaction_result(std::move(result));
}

// Turns a member and a raw handle into a call on the SDK object behind it. A handle that the
// lookup refuses returns that error before any entry is locked.
template <typename Operation>
auto on_member(Member member, std::uint64_t handle, Operation&& operation)
    -> abi::AbiResult<typename std::invoke_result_t<Operation, sdk::Database&>::value_type> {
  switch (member) {
    case Member::Database: {
      auto shared = abi::lookup_database(handle);
      if (!shared) return abi::failed(std::move(shared).error());
      return on_owner(*shared, abi::kDatabaseLock, operation);
    }
    case Member::Connection: {
      auto shared = abi::lookup_connection(handle);
      if (!shared) return abi::failed(std::move(shared).error());
      return on_owner(*shared, abi::kConnectionLock, operation);
    }
    // Breaks out instead of returning here so that the function ends in a return statement
    // whatever value the switch was given.
    case Member::Transaction:
      break;
  }
  return through_transaction(handle, operation);
}

// `naming_call` is applied to the finished result, outside the lookup and the locks, so their
// failures pass through it together with the SDK's own. `call` is the name the host reads in a
// refusal, such as "statement info".
template <typename Operation>
auto inspect(Member member, std::uint64_t handle, std::string_view call, Operation&& operation) {
  return sdk::naming_call(on_member(member, handle, operation), call);
}

// The checks run from the cheapest to the most involved: the output, then the SQL text, then the
// handle. With a null `kind` and an unknown handle, the host is told about the null output.
std::uint32_t kind_member(Member member, std::uint64_t handle, const std::uint8_t* sql,
                          std::uint64_t sql_len, std::uint32_t* kind, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    if (auto prepared = abi::prepare_kind_output(kind); !prepared) return prepared;
    auto text = abi::slice_sql(sql, sql_len);
    if (!text) return abi::failed(std::move(text).error());
    // The lambda borrows `text` by reference. `inspect` runs it before returning and does not keep
    // it, so `text` outlives its use.
    auto is_query = inspect(member, handle, "statement kind", [&](auto& object) {
      return object.application_statement_kind(*text);
    });
    // On this path `*kind` still holds the 0 from the preparation. Only a successful answer
    // replaces it, with 1 when `is_query` is true and 2 when it is false, so 0 cannot be mistaken
    // for a kind.
    if (!is_query) return abi::failed(std::move(is_query).error());
    *kind = abi::statement_kind(*is_query);
    return {};
  });
}

// Both values come from a single SDK answer, so the kind and the parameter count describe the same
// preparation of the statement.
std::uint32_t info_member(Member member, std::uint64_t handle, const std::uint8_t* sql,
                          std::uint64_t sql_len, std::uint32_t* kind,
                          std::uint32_t* parameter_count, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    if (auto prepared = abi::prepare_info_outputs(kind, parameter_count); !prepared) {
      return prepared;
    }
    auto text = abi::slice_sql(sql, sql_len);
    if (!text) return abi::failed(std::move(text).error());
    auto info = inspect(member, handle, "statement info", [&](auto& object) {
      return object.application_statement_info(*text);
    });
    // Nothing has been written beyond the prepared zeros, and the two assignments below cannot
    // fail, so the host finds either both values or two zeros.
    if (!info) return abi::failed(std::move(info).error());
    *kind = abi::statement_kind(info->is_query);
    *parameter_count = info->parameter_count;
    return {};
  });
}

// Unlike its siblings this one creates something the host must later give back: the result columns
// are registered as a rows handle.
std::uint32_t metadata_member(Member member, std::uint64_t handle, const std::uint8_t* sql,
                              std::uint64_t sql_len, std::uint32_t* kind,
                              std::uint32_t* parameter_count, std::uint64_t* rows,
                              QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    if (auto prepared = abi::prepare_metadata_outputs(kind, parameter_count, rows); !prepared) {
      return prepared;
    }
    auto text = abi::slice_sql(sql, sql_len);
    if (!text) return abi::failed(std::move(text).error());
    auto metadata = inspect(member, handle, "statement metadata", [&](auto& object) {
      return object.application_statement_metadata(*text);
    });
    if (!metadata) return abi::failed(std::move(metadata).error());
    // The kind and the count are read out first because the next step moves `metadata` into
    // `metadata_rows`; nothing is read from the moved-from object afterwards.
    const bool is_query = metadata->is_query;
    const std::uint32_t count = metadata->parameter_count;
    // Registration is the last step that can fail and comes before any output is filled in. If it
    // fails, all three outputs are still 0; if it succeeds, only plain assignments follow, so a
    // registered handle cannot be lost on the way to the host.
    auto handle_out = abi::register_rows(abi::metadata_rows(std::move(*metadata)));
    if (!handle_out) return abi::failed(std::move(handle_out).error());
    *kind = abi::statement_kind(is_query);
    *parameter_count = count;
    *rows = *handle_out;
    return {};
  });
}

// Reached only from the connection and transaction exports; no database export passes
// `Member::Database` here.
std::uint32_t admission_member(Member member, std::uint64_t handle, const std::uint8_t* sql,
                               std::uint64_t sql_len, QuillmereStatementAdmissionV1* record,
                               std::uint32_t record_size, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    // The size is checked before the record is touched, so a host whose record has another size
    // gets an error and keeps its memory unchanged.
    if (auto prepared = abi::prepare_admission_output(record, record_size); !prepared) {
      return prepared;
    }
    auto text = abi::slice_sql(sql, sql_len);
    if (!text) return abi::failed(std::move(text).error());
    auto admission = inspect(member, handle, "statement admission", [&](auto& object) {
      return object.application_statement_admission(*text);
    });
    if (!admission) return abi::failed(std::move(admission).error());
    // The admission is written over the empty record only now, so after a failure in the text, the
    // handle or the SDK call the host reads size 16 and zeros.
    abi::write_admission(*record, *admission);
    return {};
  });
}

}  // namespace

extern "C" {

// Refused while the database's entry records an active transaction;
// `quillmere_transaction_statement_kind_v1` answers then.
QUILLMERE_API std::uint32_t quillmere_database_statement_kind_v1(std::uint64_t database,
                                                                const std::uint8_t* sql,
                                                                std::uint64_t sql_len,
                                                                std::uint32_t* kind,
                                                                QuillmereErrorV1* error) {
  return kind_member(Member::Database, database, sql, sql_len, kind, error);
}

QUILLMERE_API std::uint32_t quillmere_database_statement_info_v1(
    std::uint64_t database, const std::uint8_t* sql, std::uint64_t sql_len, std::uint32_t* kind,
    std::uint32_t* parameter_count, QuillmereErrorV1* error) {
  return info_member(Member::Database, database, sql, sql_len, kind, parameter_count, error);
}

QUILLMERE_API std::uint32_t quillmere_database_statement_metadata_v1(
    std::uint64_t database, const std::uint8_t* sql, std::uint64_t sql_len, std::uint32_t* kind,
    std::uint32_t* parameter_count, std::uint64_t* rows, QuillmereErrorV1* error) {
  return metadata_member(Member::Database, database, sql, sql_len, kind, parameter_count, rows,
                         error);
}

QUILLMERE_API std::uint32_t quillmere_connection_statement_kind_v1(std::uint64_t connection,
                                                                  const std::uint8_t* sql,
                                                                  std::uint64_t sql_len,
                                                                  std::uint32_t* kind,
                                                                  QuillmereErrorV1* error) {
  return kind_member(Member::Connection, connection, sql, sql_len, kind, error);
}

QUILLMERE_API std::uint32_t quillmere_connection_statement_info_v1(
    std::uint64_t connection, const std::uint8_t* sql, std::uint64_t sql_len, std::uint32_t* kind,
    std::uint32_t* parameter_count, QuillmereErrorV1* error) {
  return info_member(Member::Connection, connection, sql, sql_len, kind, parameter_count, error);
}

QUILLMERE_API std::uint32_t quillmere_connection_statement_metadata_v1(
    std::uint64_t connection, const std::uint8_t* sql, std::uint64_t sql_len, std::uint32_t* kind,
    std::uint32_t* parameter_count, std::uint64_t* rows, QuillmereErrorV1* error) {
  return metadata_member(Member::Connection, connection, sql, sql_len, kind, parameter_count,
                         rows, error);
}

// `admission_size` is the size of the record as the host knows it and must be exactly 16.
QUILLMERE_API std::uint32_t quillmere_connection_statement_admission_v1(
    std::uint64_t connection, const std::uint8_t* sql, std::uint64_t sql_len,
    QuillmereStatementAdmissionV1* admission, std::uint32_t admission_size,
    QuillmereErrorV1* error) {
  return admission_member(Member::Connection, connection, sql, sql_len, admission, admission_size,
                          error);
}

// Takes the transaction's handle, not its owner's; the owner is found through the transaction's
// entry.
QUILLMERE_API std::uint32_t quillmere_transaction_statement_kind_v1(std::uint64_t transaction,
                                                                   const std::uint8_t* sql,
                                                                   std::uint64_t sql_len,
                                                                   std::uint32_t* kind,
                                                                   QuillmereErrorV1* error) {
  return kind_member(Member::Transaction, transaction, sql, sql_len, kind, error);
}

QUILLMERE_API std::uint32_t quillmere_transaction_statement_info_v1(
    std::uint64_t transaction, const std::uint8_t* sql, std::uint64_t sql_len,
    std::uint32_t* kind, std::uint32_t* parameter_count, QuillmereErrorV1* error) {
  return info_member(Member::Transaction, transaction, sql, sql_len, kind, parameter_count,
                     error);
}

QUILLMERE_API std::uint32_t quillmere_transaction_statement_metadata_v1(
    std::uint64_t transaction, const std::uint8_t* sql, std::uint64_t sql_len,
    std::uint32_t* kind, std::uint32_t* parameter_count, std::uint64_t* rows,
    QuillmereErrorV1* error) {
  return metadata_member(Member::Transaction, transaction, sql, sql_len, kind, parameter_count,
                         rows, error);
}

QUILLMERE_API std::uint32_t quillmere_transaction_statement_admission_v1(
    std::uint64_t transaction, const std::uint8_t* sql, std::uint64_t sql_len,
    QuillmereStatementAdmissionV1* admission, std::uint32_t admission_size,
    QuillmereErrorV1* error) {
  return admission_member(Member::Transaction, transaction, sql, sql_len, admission,
                          admission_size, error);
}

}  // extern "C"
