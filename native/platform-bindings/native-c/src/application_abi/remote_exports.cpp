// The remote exports: a remote over a bucket directory or over the host's bucket-storage table,
// its status, explicit and recovering collection, close and release; and the re-encryption of one
// remote's data into another. Calls on one remote handle run one at a time under its entry lock,
// held across the SDK call; a database or snapshot open that borrows the remote takes the same
// lock, so a close never interleaves with a borrow. Re-encryption holds two entry locks, always the
// smaller handle first, so two re-encryptions in opposite directions cannot deadlock.
#include "application_abi/remote_exports.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/records.hpp"
#include "application_sdk/admin.hpp"
#include "application_sdk/remote.hpp"
#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"
#include "wire.hpp"

namespace abi = quillmere::application_abi;
namespace sdk = quillmere::application_sdk;

namespace quillmere::application_abi {
namespace {

constexpr std::string_view kRemote = "remote";
constexpr std::uint32_t kSourceKeyFlag = 1;
// Flags are separate bits, so the two together give a mask of 3. run_reencrypt's range check
// relies on the known bits filling the low end without a gap.
constexpr std::uint32_t kRevisionFlag = 2;
constexpr std::uint32_t kKnownReencryptFlags = kSourceKeyFlag | kRevisionFlag;
constexpr std::uint32_t kBucketAdapterSize = sizeof(QuillmereRuntimeBucketAdapterV1);
constexpr std::uint32_t kBucketAdapterVersion = 1;

// The table's layout comes from the Runtime header. If it changes size, the build stops here, so
// the size and version tests in from_storage get looked at as well.
static_assert(kBucketAdapterSize == 104);

// Taking the array by reference keeps its length in the type, so a field of another length does
// not compile. An inactive field of the re-encryption options counts as unset when this is true.
bool all_zero_digest(const std::uint8_t (&bytes)[32]) {
  return std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; });
}

sdk::integrator::Digest digest_of(const std::uint8_t (&bytes)[32]) {
  sdk::integrator::Digest digest{};
  // The length comes from the digest, so the digest type must not be longer than the 32 source
  // bytes.
  std::memcpy(digest.data(), bytes, digest.size());
  return digest;
}

// Copies a record's key straight into the holder that wipes it, with no temporary on the way.
void copy_key(const std::uint8_t (&bytes)[32], sdk::integrator::SecretKey& key) {
  // The optional key has to exist before its bytes can be filled; emplace creates it in place.
  key.emplace();
  std::memcpy(key->data(), bytes, key->size());
}

void copy_digest(const sdk::integrator::Digest& digest, std::uint8_t (&out)[32]) {
  // Since out is a reference to an array, sizeof gives 32 here, not the size of a pointer.
  std::memcpy(out, digest.data(), sizeof(out));
}

// The output checks of a record output and the blank record written before any other work.
template <typename Record>
AbiStatus blank_output(Record* record, std::uint32_t size, std::string_view name) {
  if (record == nullptr) return failed(null_output(name));
  // The size is compared before the write, because blanking a record that the host allocated
  // smaller would run past its end. A refused size therefore leaves the host's memory untouched.
  if (size != kSize<Record>) return failed(wrong_output_size(name));
  *record = sized_zero<Record>();
  return {};
}

// Expects a record that blank_output has just cleared: a floor the SDK did not report is skipped,
// and its presence word and bytes stay 0.
AbiStatus write_collection(const sdk::CollectionReport& report, QuillmereCollectionReportV1* out) {
  if (report.floor_before) {
    out->floor_before_present = 1;
    copy_digest(*report.floor_before, out->floor_before);
  }
  if (report.floor_after) {
    out->floor_after_present = 1;
    copy_digest(*report.floor_after, out->floor_after);
  }
  out->deferred = report.deferred ? 1 : 0;
  // The loop is bounded by the SDK's number of counters, so the record's array must have at least
  // as many slots.
  for (std::size_t i = 0; i < report.counters.size(); ++i) out->counters[i] = report.counters[i];
  return {};
}

// `body(RemoteEntry&)` under the entry lock once the handle is live; a closed entry is refused
// unless `closed_allowed`.
template <typename Body>
AbiStatus on_remote(std::uint64_t handle, bool closed_allowed, Body&& body) {
  // The entry is held in a variable declared before the lock, so on return the lock is let go
  // while the entry is still alive.
  auto entry = lookup_remote(handle);
  if (!entry) return failed(std::move(entry).error());
  auto locked = (*entry)->lock(kRemoteLock);
  if (!locked) return failed(std::move(locked).error());
  RemoteEntry& remote = **locked;
  // A release may have finished between the lookup and the moment this call got the lock. The
  // entry still exists then, but it is marked, so the mark has to be read under the lock.
  if (auto live = ensure_not_released(remote.released, kRemote); !live) return live;
  if (!closed_allowed) {
    if (auto open = ensure_not_closed(remote.closed, kRemote); !open) return open;
  }
  // The body runs with the lock held and must not lock the same entry again.
  return body(remote);
}

AbiStatus register_remote(std::shared_ptr<sdk::Remote> remote, std::uint64_t* out) {
  // Ownership moves into the registry, and the host gets only a number. The output is written
  // after the insert succeeded, so on failure it keeps the 0 its caller stored.
  auto handle = insert_remote(std::move(remote));
  if (!handle) return failed(std::move(handle).error());
  *out = *handle;
  return {};
}

AbiStatus from_directory(const std::uint8_t* path, std::uint64_t path_len,
                         const QuillmereRemoteOptionsV1* options, std::uint64_t* out) {
  // The output is tested and zeroed before the other arguments are looked at, so a bad path or bad
  // options leave the host with handle 0, not an old value.
  if (out == nullptr)
    return refuse("remote output is null", "Pass a writable remote output and retry.");
  *out = 0;
  auto text = slice_path("remote directory path", path, path_len);
  if (!text) return failed(std::move(text).error());
  // Tested after slice_path, so a path whose text comes out empty gets this message instead of
  // reaching the SDK.
  if (text->empty()) {
    return refuse("remote directory path is empty", "Pass a nonempty directory path and retry.");
  }
  auto parsed = parse_remote_options(options);
  if (!parsed) return failed(std::move(parsed).error());
  auto remote = sdk::Remote::from_directory_with_options(*text, *parsed);
  if (!remote) return failed(std::move(remote).error());
  return register_remote(std::move(*remote), out);
}

AbiStatus from_storage(const QuillmereRuntimeBucketAdapterV1* adapter,
                       const QuillmereRemoteOptionsV1* options, std::uint64_t* out) {
  // Both pointers are tested together, ahead of the first write through the output and the first
  // read of the adapter.
  if (adapter == nullptr || out == nullptr) {
    return refuse("storage adapter or remote output is null",
                  "Pass a readable adapter and writable output, then retry.");
  }
  *out = 0;
  // Both header words must match before the full 104 bytes are copied; a shorter table from
  // another Runtime header would otherwise be read past its end.
  if (adapter->size != kBucketAdapterSize || adapter->version != kBucketAdapterVersion) {
    return refuse("storage adapter has an incompatible Runtime ABI layout",
                  "Initialize the adapter with the Runtime header of the library you call.");
  }
  // The host may free or reuse its table as soon as the call returns.
  QuillmereRuntimeBucketAdapterV1 copy;
  std::memcpy(&copy, adapter, sizeof(copy));
  auto parsed = parse_remote_options(options);
  if (!parsed) return failed(std::move(parsed).error());
  // The SDK receives the copy, so the host's table itself need not outlive the call. What the
  // table's entries point to is not copied here.
  auto remote = sdk::Remote::from_runtime_storage_with_options(copy, *parsed);
  if (!remote) return failed(std::move(remote).error());
  return register_remote(std::move(*remote), out);
}

AbiStatus remote_status(std::uint64_t handle, QuillmereRemoteStatusV1* status,
                        std::uint32_t status_size) {
  if (auto blank = blank_output(status, status_size, "remote status"); !blank) return blank;
  // Passing true lets a closed remote still report its status, until it is released.
  return on_remote(handle, true, [&](RemoteEntry& entry) -> AbiStatus {
    auto current = entry.remote->status();
    if (!current) return failed(std::move(current).error());
    status->retained_count_present = current->retained_count ? 1 : 0;
    // An absent count is written as 0, so the presence word is what tells none from a real zero.
    status->retained_count = current->retained_count.value_or(0);
    status->maintenance_pending = current->maintenance_pending ? 1 : 0;
    // The entry's own mark covers a remote closed by this interface.
    status->closed = current->closed || entry.closed ? 1 : 0;
    status->deferred_maintenance = current->deferred_maintenance;
    return {};
  });
}

AbiStatus collect_remote(std::uint64_t handle, const QuillmereRetentionPolicyV1* policy,
                         QuillmereCollectionReportV1* report, std::uint32_t report_size) {
  if (auto blank = blank_output(report, report_size, "collection report"); !blank) return blank;
  if (policy == nullptr) {
    return refuse("retention policy is null", "Pass an initialized retention policy and retry.");
  }
  // The policy is parsed before the handle is looked up, so a bad policy is reported even when the
  // handle is unknown too, and the entry lock is not taken for it.
  auto bounds = parse_retention_value(*policy);
  if (!bounds) return failed(std::move(bounds).error());
  return on_remote(handle, false, [&](RemoteEntry& entry) -> AbiStatus {
    auto collected =
        entry.remote->collect(sdk::RetentionPolicy::bounded(bounds->keep_last, bounds->collect_at));
    if (!collected) return failed(std::move(collected).error());
    // Reached only on success; after a failed collection the host sees the blank record.
    return write_collection(*collected, report);
  });
}

AbiStatus recover(std::uint64_t handle, QuillmereCollectionReportV1* report,
                  std::uint32_t report_size) {
  if (auto blank = blank_output(report, report_size, "collection report"); !blank) return blank;
  // Follows the same path as collect_remote but takes no policy. A closed remote is refused.
  return on_remote(handle, false, [&](RemoteEntry& entry) -> AbiStatus {
    auto collected = entry.remote->recover_abandoned_collection();
    if (!collected) return failed(std::move(collected).error());
    return write_collection(*collected, report);
  });
}

AbiStatus close_remote(std::uint64_t handle) {
  auto entry = lookup_remote(handle);
  if (!entry) return failed(std::move(entry).error());
  auto locked = (*entry)->lock(kRemoteLock);
  if (!locked) return failed(std::move(locked).error());
  RemoteEntry& remote = **locked;
  if (auto live = ensure_not_released(remote.released, kRemote); !live) return live;
  // Closing twice succeeds, and the second call does not reach the SDK. The test comes before the
  // borrower count, so a closed remote does not complain about borrowers.
  if (remote.closed) return {};
  // The count is read under the entry lock that borrowing opens also take, so it cannot change
  // between this test and the close below.
  if (remote.borrowers != 0) {
    return failed(caller("remote still has open databases or snapshots",
                         sdk::remedy::kCloseRemoteBorrowers));
  }
  // The mark is set after the SDK's close succeeded. If that fails, the entry stays open and the
  // host can call close again.
  if (auto closed = remote.remote->close(); !closed) return failed(closed.error());
  remote.closed = true;
  return {};
}

AbiStatus release_remote(std::uint64_t handle) {
  if (handle == 0) return failed(remotes().zero_handle());
  SharedRemote removed;  // dropped after both locks are released
  // The registry lock is taken first and the entry lock second, and both stay held to the end.
  // Code that holds an entry lock must not wait for the registry, or the two could block each
  // other.
  auto registry = remotes().lock();
  if (!registry) return failed(std::move(registry).error());
  auto& map = registry->map();
  auto it = map.find(handle);
  if (it == map.end()) return failed(remotes().unknown_handle());
  removed = it->second;
  auto locked = removed->lock(kRemoteLock);
  if (!locked) return failed(std::move(locked).error());
  RemoteEntry& remote = **locked;
  // Release does not close on the host's behalf: an open remote is refused and stays registered,
  // so its handle remains valid.
  if (!remote.closed || remote.borrowers != 0) {
    return failed(caller("remote must be closed and unborrowed before release",
                         "Close every database and snapshot opened with this remote, then "
                         "close the remote with quillmere_remote_close_v1 and retry."));
  }
  // Erasing the handle stops new lookups, but a call that already looked the entry up may be
  // waiting for its lock. This mark is what makes that call fail once it gets in.
  remote.released = true;
  map.erase(it);
  return {};
}

// "{side} remote is released" and "{side} remote is closed".
AbiStatus check_side(const RemoteEntry& entry, std::string_view side) {
  const std::string name = std::string(side) + " remote";
  if (auto live = ensure_not_released(entry.released, name); !live) return live;
  if (entry.closed) {
    // Names the side that is closed, since the host passed two handles, and carries the
    // kRemoteClosed code so that it need not parse the text.
    return failed(QuillmereError{name + " is closed", sdk::code::kRemoteClosed,
                                 sdk::remedy::kOpenNewRemote, ErrorCategory::ChangeRequired});
  }
  return {};
}

// Fills a record already cleared by blank_output. When the source key has no identity its bytes
// are skipped and stay zero, with the presence word at 0.
void write_rotation(const sdk::admin::KeyRotationReport& report,
                    QuillmereKeyRotationReportV1* out) {
  out->source_key_id_present = report.source_key_identity ? 1 : 0;
  out->written = report.written ? 1 : 0;
  copy_digest(report.source_revision, out->source_revision);
  copy_digest(report.target_revision, out->target_revision);
  if (report.source_key_identity) copy_digest(*report.source_key_identity, out->source_key_id);
  copy_digest(report.new_key_identity, out->new_key_id);
  out->count = report.count;
}

AbiStatus reencrypt_remote(std::uint64_t source, std::uint64_t target,
                           const QuillmereReencryptOptionsV1* options,
                           QuillmereKeyRotationReportV1* report, std::uint32_t report_size) {
  // Runs ahead of the argument checks, so a refusal further down leaves a blank report and not the
  // numbers of an earlier rotation.
  if (auto blank = blank_output(report, report_size, "key-rotation report"); !blank) return blank;
  // With equal handles, the steps below would lock one entry twice.
  if (source == target) {
    return refuse("source and target Remote handles must be distinct",
                  sdk::remedy::kPassDistinctTarget);
  }
  if (options == nullptr) {
    return refuse("reencryption options are null",
                  "Pass initialized reencryption options and retry.");
  }
  // run_reencrypt copies the whole record, so the host's size must be confirmed before that.
  if (options->size != kSize<QuillmereReencryptOptionsV1>) {
    return failed(wrong_record_size("reencryption options"));
  }
  auto source_entry = lookup_remote(source);
  if (!source_entry) return failed(std::move(source_entry).error());
  auto target_entry = lookup_remote(target);
  if (!target_entry) return failed(std::move(target_entry).error());

  // With source 9 and target 4 this is false, so the target is locked first and the source second.
  // With the two swapped, handle 4 is again locked first.
  const bool source_first = source < target;
  const SharedRemote& first = source_first ? *source_entry : *target_entry;
  const SharedRemote& second = source_first ? *target_entry : *source_entry;
  auto first_lock = first->lock(source_first ? "source remote" : "target remote");
  if (!first_lock) return failed(std::move(first_lock).error());
  auto second_lock = second->lock(source_first ? "target remote" : "source remote");
  // If the second lock cannot be had, returning lets go of the first.
  if (!second_lock) return failed(std::move(second_lock).error());
  // Turns lock order back into roles. In the example above, the source is behind the second lock.
  // Mixing these up would re-encrypt in the wrong direction.
  const RemoteEntry& source_remote = source_first ? **first_lock : **second_lock;
  const RemoteEntry& target_remote = source_first ? **second_lock : **first_lock;

  auto rotated = run_reencrypt(source_remote, target_remote, *options);
  if (!rotated) return failed(std::move(rotated).error());
  write_rotation(*rotated, report);
  return {};
}

}  // namespace

// Takes entries and not handles, and does no locking itself: the caller must hold both entry locks
// until it returns, as reencrypt_remote does. The sides are checked first, so a closed remote is
// reported ahead of a mistake in the options.
AbiResult<sdk::admin::KeyRotationReport> run_reencrypt(const RemoteEntry& source,
                                                       const RemoteEntry& target,
                                                       const QuillmereReencryptOptionsV1& record) {
  if (auto checked = check_side(source, "source"); !checked) return failed(checked.error());
  if (auto checked = check_side(target, "target"); !checked) return failed(checked.error());
  // A private copy, wiped however the call ends.
  QuillmereReencryptOptionsV1 copy;
  // Declared before the keys are copied in, so the early returns below wipe them as well. It is
  // destroyed before the copy it points to, because locals go in reverse order.
  const WipeOnExit wipe(&copy, sizeof(copy));
  std::memcpy(&copy, &record, sizeof(copy));

  // Works as a mask test because the known flags are 1 and 2: the values 0 to 3 are their
  // combinations, and 4 or more has an unknown bit. A new flag must take the next bit, 4, for this
  // to hold.
  if (copy.flags > kKnownReencryptFlags) {
    return refuse("reencryption options contain unknown flags",
                  "Set only documented option flags and retry.");
  }
  // Leftover bytes are refused and not ignored. A host that fills in the source key but forgets
  // its bit, say with flags at 2, gets this message instead of a run without the key.
  if ((copy.flags & kSourceKeyFlag) == 0 && !all_zero_digest(copy.source_key)) {
    return refuse("source-key bytes require the source-key flag",
                  "Set the source-key flag or clear the inactive field.");
  }
  if ((copy.flags & kRevisionFlag) == 0 && !all_zero_digest(copy.revision)) {
    return refuse("revision bytes require the revision flag",
                  "Set the revision flag or clear the inactive field.");
  }
  // A target sealed under a key anyone knows would be no encryption at all. An all-zero source
  // key stays accepted, so data sealed under one can still be moved to a real key.
  if (all_zero_digest(copy.new_key)) {
    return refuse("new encryption key must not be all zero",
                  "Pass the database's 32-byte encryption key and retry.");
  }

  sdk::admin::ReencryptOptions options;
  copy_key(copy.new_key, options.new_key);
  // A field whose flag is clear stays unset in the SDK options, which is different from passing 32
  // zero bytes.
  if ((copy.flags & kSourceKeyFlag) != 0) copy_key(copy.source_key, options.source_key);
  if ((copy.flags & kRevisionFlag) != 0) options.revision = digest_of(copy.revision);
  return sdk::admin::reencrypt(*source.remote, *target.remote, options);
}

}  // namespace quillmere::application_abi

extern "C" {

QUILLMERE_API uint32_t quillmere_remote_from_directory_v1(const uint8_t* path, uint64_t path_len,
                                                          const QuillmereRemoteOptionsV1* options,
                                                          uint64_t* remote,
                                                          QuillmereErrorV1* error) {
  // The body captures the arguments by reference, so it has to finish within this call. The remote
  // parameter is the output for the new handle here; in the calls on an existing remote it is the
  // handle itself.
  return abi::run_object_export(
      error, [&] { return abi::from_directory(path, path_len, options, remote); });
}

QUILLMERE_API uint32_t quillmere_remote_from_storage_v1(
    const struct QuillmereRuntimeBucketAdapterV1* adapter, const QuillmereRemoteOptionsV1* options,
    uint64_t* remote, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] { return abi::from_storage(adapter, options, remote); });
}

QUILLMERE_API uint32_t quillmere_remote_status_v1(uint64_t remote, QuillmereRemoteStatusV1* status,
                                                  uint32_t status_size, QuillmereErrorV1* error) {
  // The status size is the host's own sizeof, passed apart from the record because the record's
  // content is not read before it is blanked.
  return abi::run_object_export(error,
                                [&] { return abi::remote_status(remote, status, status_size); });
}

QUILLMERE_API uint32_t quillmere_remote_collect_v1(uint64_t remote,
                                                   const QuillmereRetentionPolicyV1* policy,
                                                   QuillmereCollectionReportV1* report,
                                                   uint32_t report_size, QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return abi::collect_remote(remote, policy, report, report_size); });
}

QUILLMERE_API uint32_t quillmere_remote_recover_abandoned_collection_v1(
    uint64_t remote, QuillmereCollectionReportV1* report, uint32_t report_size,
    QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] { return abi::recover(remote, report, report_size); });
}

QUILLMERE_API uint32_t quillmere_remote_close_v1(uint64_t remote, QuillmereErrorV1* error) {
  // Close goes through its own frame, run_close_export, where the other calls of this group use
  // run_object_export.
  return abi::run_close_export(error, [&] { return abi::close_remote(remote); });
}

QUILLMERE_API uint32_t quillmere_remote_release_v1(uint64_t remote, QuillmereErrorV1* error) {
  // Release is a separate step after close: close ends the remote's work and keeps the handle,
  // while release retires the handle.
  return abi::run_object_export(error, [&] { return abi::release_remote(remote); });
}

QUILLMERE_API uint32_t quillmere_admin_reencrypt_v1(uint64_t source, uint64_t target,
                                                    const QuillmereReencryptOptionsV1* options,
                                                    QuillmereKeyRotationReportV1* report,
                                                    uint32_t report_size, QuillmereErrorV1* error) {
  // The order of source and target matters to the result, though not to the locking: data is read
  // from the first and written to the second.
  return abi::run_object_export(
      error, [&] { return abi::reencrypt_remote(source, target, options, report, report_size); });
}

}  // extern "C"
