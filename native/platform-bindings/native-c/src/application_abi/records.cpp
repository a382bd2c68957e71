/*
 * Builds the start values of the application interface's records, returning each by value from a
 * zeroed record whose size word is set. The defaults nest: open options embed the same sync policy
 * and connection options that those records' own init calls write, and remote options embed the
 * default retention policy. The init exports copy these results into host memory, so a change to a
 * number here changes what hosts receive. There is no shared state, and the functions may be
 * called in any order.
 */
#include "application_abi/records.hpp"

namespace quillmere::application_abi {

QuillmereSyncPolicyV1 default_sync_policy() {
  QuillmereSyncPolicyV1 policy = sized_zero<QuillmereSyncPolicyV1>();
  policy.mode = QUILLMERE_SYNC_POLICY_AUTOMATIC_V1;
  // The fields ending in _ms hold milliseconds, so the idle pull interval of 1000 is one second
  // and the retry ceiling of 30000 is thirty.
  policy.outbound_debounce_ms = 30;
  policy.active_pull_interval_ms = 200;
  policy.idle_pull_interval_ms = 1000;
  policy.retry_initial_ms = 250;
  policy.retry_max_ms = 30000;
  return policy;
}

QuillmereConnectionOptionsV1 default_connection_options() {
  QuillmereConnectionOptionsV1 options = sized_zero<QuillmereConnectionOptionsV1>();
  options.prefetch_mode = 1;
  options.checkpoint_mode = 1;
  options.timeout_ms = 5000;
  options.maximum_rows = 1'000'000;
  options.prefetch_target = 0;
  // Shifting by 20 turns MiB into bytes: 64 becomes 67,108,864. The soft checkpoint size below is
  // half the forced one.
  options.prefetch_memory_budget_bytes = 64ull << 20;
  options.checkpoint_soft_bytes = 64ull << 20;
  options.checkpoint_forced_bytes = 128ull << 20;
  return options;
}

QuillmereOpenOptionsV1 default_open_options() {
  QuillmereOpenOptionsV1 options = sized_zero<QuillmereOpenOptionsV1>();
  // Shifting by 30 gives 1 GiB, or 1,073,741,824 bytes.
  options.local_budget_bytes = 1ull << 30;
  options.minimum_local_budget_bytes = 10ull << 20;
  options.local_compaction_bytes = 256ull << 20;
  options.sync_policy = default_sync_policy();
  options.connection_options = default_connection_options();
  return options;
}

QuillmereRetentionPolicyV1 default_retention_policy() {
  QuillmereRetentionPolicyV1 policy = sized_zero<QuillmereRetentionPolicyV1>();
  policy.keep_last = 10;
  policy.collect_at = 20;
  return policy;
}

QuillmereRemoteOptionsV1 default_remote_options() {
  QuillmereRemoteOptionsV1 options = sized_zero<QuillmereRemoteOptionsV1>();
  options.flags = 1;
  options.read_concurrency = 32;
  options.write_concurrency = 16;
  options.retention = default_retention_policy();
  return options;
}

QuillmereBindingV1 default_binding() {
  QuillmereBindingV1 binding = sized_zero<QuillmereBindingV1>();
  // The nested value needs its own size word, which sized_zero leaves at 0.
  binding.value = null_value();
  return binding;
}

QuillmereBindingsV1 default_bindings() {
  QuillmereBindingsV1 bindings = sized_zero<QuillmereBindingsV1>();
  bindings.kind = QUILLMERE_BINDINGS_POSITIONAL_V1;
  return bindings;
}

QuillmereConnectionStatusV1 empty_connection_status() {
  QuillmereConnectionStatusV1 status = sized_zero<QuillmereConnectionStatusV1>();
  // Sizing the outer record does not size the two inside it, so their size and version are set by
  // hand.
  status.checkpoint.size = kSize<QuillmereConnectionCheckpointStatusV1>;
  status.checkpoint.version = 1;
  status.prefetch.size = kSize<QuillmereConnectionPrefetchStatusV1>;
  status.prefetch.version = 1;
  return status;
}

QuillmereSyncResultV1 empty_sync_result() {
  QuillmereSyncResultV1 result = sized_zero<QuillmereSyncResultV1>();
  // A merely zeroed error would carry size 0 and version 0.
  result.error = empty_error();
  return result;
}

}  // namespace quillmere::application_abi
