// `CallbackLocalStorage`: the engine's `LocalStorage` over a host's `LocalAdapterV1` table.
//
// The adapter holds a copy of the host's record and a closed flag. Its operations run on the
// session's database-owner thread, one at a time, each callback with `CALLBACK_DEPTH` raised.
// The host's `close` is called at most once and always before `destroy`, which is called exactly
// once, when the adapter is destroyed, whether the session opened, failed to open or closed. The
// destruction runs on the thread that drops the adapter and discards a failure of `close`.
//
// A failure is the first of: the emit context's recorded failure, the error record's header, the
// host's status, the checks of the answer; the adapter's own refusals are ContractViolation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"
#include "runtime_records.hpp"
#include "seams.hpp"

namespace quillmere {

class CallbackLocalStorage final : public LocalStorage {
 public:
  // Checks, each a ContractViolation: null "local adapter is null", size "local adapter has the
  // wrong structure size", version "local adapter has an unsupported ABI version", any null
  // callback "local adapter is missing a required callback".
  static Status validate(const LocalAdapterV1* record);
  // Validates and copies the record. From here on the adapter owns the host's user data: its
  // destruction closes (if still open) and destroys it.
  static Result<std::unique_ptr<CallbackLocalStorage>> from_adapter(const LocalAdapterV1* record);

  // The host's status and error record, with the local adapter's texts.
  static Status host_result(std::uint32_t status, const HostErrorV1& error);

  CallbackLocalStorage(const CallbackLocalStorage&) = delete;
  CallbackLocalStorage& operator=(const CallbackLocalStorage&) = delete;
  ~CallbackLocalStorage() override;

  Result<std::vector<std::uint8_t>> read(const LocalName& name) override;
  Result<std::vector<LocalName>> list(const LocalPrefix& prefix) override;
  // The host receives one LocalOperationV1 per operation (put 1, append 2, delete 3 with a null
  // value), valid only during the call. `applied` is preset to all bits set; only 0 and 1 answer.
  Result<bool> commit(const GroupId& group, const std::vector<LocalOperation>& operations) override;
  // The first call marks the storage closed and then calls the host, so a failed close is never
  // attempted again; later calls succeed without calling it.
  Status close() override;
  LocalCounterSnapshot counters() override;

 private:
  explicit CallbackLocalStorage(const LocalAdapterV1& record) : record_(record) {}

  LocalAdapterV1 record_;
  bool closed_ = false;
};

}  // namespace quillmere
