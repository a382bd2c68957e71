/*
 * Puts a host's local storage callbacks behind the engine's operations. A call raises the depth
 * and starts with a fresh error record; afterwards an emission's failure, the error record with
 * the status, and the answer are judged in that order. `commit` first flattens the engine's
 * operations into C records that point back into them. `closed_` links `close` and the destructor
 * so that the host's close callback is made once, and `destroy` is the last callback.
 */
#include "local_storage_adapter.hpp"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kEmission = "host adapter emission";
constexpr ListTexts kListTexts{"host local list emitted a non-UTF-8 name",
                               "host local list emitted an invalid ",
                               "host local list must emit matching names in strict lexical order"};
// Neither 0 nor 1, so a commit that returns status 0 without writing the flag is refused.
constexpr std::uint32_t kUnsetFlag = 0xFFFF'FFFFu;

// These numbers cross to the host in `kind`, so changing one would change what existing hosts do
// with an operation.
constexpr std::uint32_t kPut = 1;
constexpr std::uint32_t kAppend = 2;
constexpr std::uint32_t kDelete = 3;

// Borrows the string's bytes for a call; empty text yields the placeholder instead.
const std::uint8_t* text_bytes(const std::string& text) {
  return bytes_or_placeholder(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The host's view of one operation; it points into `operation`, which must outlive it.
LocalOperationV1 host_operation(const LocalOperation& operation) {
  // Starts zeroed, so a delete leaves with a null value pointer and length 0.
  LocalOperationV1 record{};
  std::visit(
      [&record](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        record.name_data = text_bytes(op.name.text());
        record.name_len = op.name.text().size();
        // Must be decided at compile time, so that the branch reading `op.value` is not
        // instantiated for a delete.
        if constexpr (std::is_same_v<Op, LocalOperation::Delete>) {
          record.kind = kDelete;
        } else {
          // Whatever is neither a delete nor a put goes out as an append; a new alternative in the
          // variant would need its own case here.
          record.kind = std::is_same_v<Op, LocalOperation::Put> ? kPut : kAppend;
          // A put of an empty value sends the placeholder with length 0, so its pointer is
          // non-null, unlike a delete's.
          record.value_data = bytes_or_placeholder(op.value.data(), op.value.size());
          record.value_len = op.value.size();
        }
      },
      operation.operation);
  return record;
}

}  // namespace

Status CallbackLocalStorage::validate(const LocalAdapterV1* record) {
  if (record == nullptr) return fail(ErrorKind::ContractViolation, "local adapter is null");
  // Comes before the other fields are read, since a record of another size may not contain them.
  // All six callbacks tested below are required; none is optional as in the bucket table.
  if (record->size != kRecordSize<LocalAdapterV1>) {
    return fail(ErrorKind::ContractViolation, "local adapter has the wrong structure size");
  }
  if (record->version != kRuntimeAbiVersion) {
    return fail(ErrorKind::ContractViolation, "local adapter has an unsupported ABI version");
  }
  if (record->read == nullptr || record->list == nullptr || record->commit == nullptr ||
      record->close == nullptr || record->counters == nullptr || record->destroy == nullptr) {
    return fail(ErrorKind::ContractViolation, "local adapter is missing a required callback");
  }
  return {};
}

Result<std::unique_ptr<CallbackLocalStorage>> CallbackLocalStorage::from_adapter(
    const LocalAdapterV1* record) {
  // Must come before construction, because the destructor calls `close` and `destroy`. A refused
  // record therefore has none of its callbacks called.
  QM_TRY_STATUS(validate(record));
  return std::unique_ptr<CallbackLocalStorage>(new CallbackLocalStorage(*record));
}

Status CallbackLocalStorage::host_result(std::uint32_t status, const HostErrorV1& error) {
  return quillmere::host_result(status, error, kLocalResultTexts);
}

CallbackLocalStorage::~CallbackLocalStorage() {
  // Makes up for a `close` that was never called; after an earlier one, even a failed one, only
  // `destroy` is left to do.
  if (!closed_) {
    closed_ = true;
    CallbackDepthScope depth;
    HostErrorV1 error = fresh_host_error();
    const std::uint32_t status = record_.close(record_.user_data, &error);
    // Converting the status builds texts and can throw, and an exception escaping a destructor
    // would terminate the process before `destroy` runs.
    try {
      (void)host_result(status, error);  // a failed close still ends in destroy
    } catch (...) {
    }
  }
  // The scope above ended with its block, so the depth is raised again for this callback.
  CallbackDepthScope depth;
  record_.destroy(record_.user_data);
  record_.user_data = nullptr;
}

Result<std::vector<std::uint8_t>> CallbackLocalStorage::read(const LocalName& name) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  EmitContext context(kEmission);
  const std::uint32_t status = record_.read(record_.user_data, text_bytes(name.text()),
                                            name.text().size(), collect_bytes, context.handle(),
                                            &error);
  // Read before the status, so a refused emission fails the read even if the host ignored the
  // refusal and returned 0.
  QM_TRY_STATUS(context.failure());
  QM_TRY_STATUS(host_result(status, error));
  return only_value(context.values(), "host local read callback must emit exactly one value");
}

Result<std::vector<LocalName>> CallbackLocalStorage::list(const LocalPrefix& prefix) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  EmitContext context(kEmission);
  const std::uint32_t status = record_.list(record_.user_data, text_bytes(prefix.text()),
                                            prefix.text().size(), collect_bytes, context.handle(),
                                            &error);
  QM_TRY_STATUS(context.failure());
  QM_TRY_STATUS(host_result(status, error));
  // Runs only after the callback has returned, over the complete listing: one bad, repeated or
  // misplaced name fails it all, and no partial list is returned.
  return checked_listing<LocalName>(context.values(), prefix, kListTexts);
}

Result<bool> CallbackLocalStorage::commit(const GroupId& group,
                                          const std::vector<LocalOperation>& operations) {
  std::vector<LocalOperationV1> records;
  records.reserve(operations.size());
  // Each record borrows its name and value from `operations`, which the caller keeps alive through
  // the callback.
  for (const LocalOperation& operation : operations) records.push_back(host_operation(operation));
  // An empty group hands the host a pointer it must not read.
  static const LocalOperationV1 kNoOperation{};
  // `data()` of an empty vector may be null, hence the stand-by record, passed with a count of 0.
  const LocalOperationV1* array = records.empty() ? &kNoOperation : records.data();

  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  std::uint32_t applied = kUnsetFlag;
  const std::uint32_t status =
      record_.commit(record_.user_data, text_bytes(group.text()), group.text().size(), array,
                     records.size(), &applied, &error);
  // The flag counts only after status 0. Then 0 gives false, a regular answer that the group was
  // not applied, 1 gives true, and 2 or the untouched preset fails.
  QM_TRY_STATUS(host_result(status, error));
  if (applied == 0) return false;
  if (applied == 1) return true;
  return fail(ErrorKind::ContractViolation,
              "host local commit callback returned an invalid applied flag");
}

Status CallbackLocalStorage::close() {
  // A repeated close succeeds without reaching the host, even if the first one failed.
  if (closed_) return {};
  // Set before the callback, so a failed close is not tried again, neither here nor in the
  // destructor.
  closed_ = true;
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  const std::uint32_t status = record_.close(record_.user_data, &error);
  return host_result(status, error);
}

LocalCounterSnapshot CallbackLocalStorage::counters() {
  CallbackDepthScope depth;
  // Zeroed beforehand, so counters the host leaves alone read as 0; there is no status to check.
  LocalCounterSnapshotV1 snapshot{};
  snapshot.size = kRecordSize<LocalCounterSnapshotV1>;
  snapshot.version = kRuntimeAbiVersion;
  record_.counters(record_.user_data, &snapshot);
  const auto& c = snapshot.counters;
  // Filled by position, so the host's twelve slots must stay in the order in which
  // `LocalCounterSnapshot` declares its members.
  return LocalCounterSnapshot{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9],
                              c[10], c[11]};
}

}  // namespace quillmere
