/*
 * Builds the errors that the owner queue, client and loop return, with the kind telling callers
 * what happened: ContractViolation for a call made on the wrong thread, StorageUnavailable for an
 * owner that is closed, stopped or could not start, InternalFailure for one ended by an exception.
 */
#include "owner.hpp"

namespace quillmere::owner_errors {

QuillmereRuntimeError recursive_entry() {
  return {ErrorKind::ContractViolation, "recursive local-owner entry is refused"};
}

QuillmereRuntimeError internal_maintenance_off_owner() {
  return {ErrorKind::ContractViolation, "internal maintenance submission requires the local owner"};
}

QuillmereRuntimeError closed() { return {ErrorKind::StorageUnavailable, "local owner is closed"}; }

// The job may have run in part: a ticket reports this for a job that threw as well as for one
// dropped unrun.
QuillmereRuntimeError stopped_before_completing() {
  return {ErrorKind::StorageUnavailable,
          "local owner stopped before completing the submitted operation"};
}

QuillmereRuntimeError could_not_start(std::string_view platform_text) {
  return {ErrorKind::StorageUnavailable, fmt::format("local owner could not start: {}", platform_text)};
}

QuillmereRuntimeError stopped_during_construction() {
  return {ErrorKind::InternalFailure, "local owner stopped during construction"};
}

QuillmereRuntimeError cannot_join_itself() {
  return {ErrorKind::ContractViolation, "local owner cannot join itself"};
}

QuillmereRuntimeError terminated_after_panic() {
  return {ErrorKind::InternalFailure, "local owner terminated after an internal panic"};
}

}  // namespace quillmere::owner_errors
