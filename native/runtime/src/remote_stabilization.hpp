// Turning the bucket's current cells into a retained history verified for exactly those cells.
//
// `RemoteReader::stabilize_retained_history` (declared with the reader) tries, in turn: the
// reader's cache, when the cells are byte-identical to the cached ones (nothing is read); the
// head's ancestry proof (one proof object, then every revision the cache lacks in one parallel
// batch); and a walk down the parent links that takes over the previously verified history where
// it meets it. After a successful path it reads the cells again and installs the history only if
// they did not move; otherwise it starts over with the new cells, at most four walks in all.
//
// The two verification paths of one attempt are offered here on their own. Both run on the
// calling thread (the proof path's batch may spread over the batch reader's workers), read the
// bucket holding no lock, consult the reader's cache under its lock only briefly, and install
// nothing. Their failures carry no detail.
#pragma once

#include "error.hpp"
#include "remote.hpp"
#include "remote_history.hpp"

namespace quillmere {

class RemoteReader;

// The cells a history was verified for, and the history; null exactly when the observation has
// no head (a bucket never published to).
struct StabilizedHistory {
  remote::CellObservation observation;
  SharedRemoteHistory history;
};

namespace remote_stabilization {

// The history the head's ancestry proof describes, for an observation whose head names a proof.
// Integrity "ancestry proof does not cover the retained interval" when the proof does not end at
// the head or does not reach the floor (or, without a floor, the first revision), "ancestry proof
// does not end at head", "ancestry proof omits genesis", "ancestry proof omits the retention
// floor", "ancestry proof revision path is disconnected", "retained history repeats a transaction
// ID"; InternalFailure "immutable batch reader omitted a prepared revision header" and "revision
// batch completed without every header"; read, name and decoding failures as they come.
Result<SharedRemoteHistory> proof_path(const RemoteReader& reader,
                                       const remote::CellObservation& observation);

// The history found by walking from the head's revision along the parent links down to the floor
// (or the first revision), taking over the tail of the cached history where the walk meets it.
// Integrity "retained revision ancestry contains a cycle", "retained history repeats a
// transaction ID", "remote floor is not an ancestor of head"; Missing for an absent revision.
Result<SharedRemoteHistory> parent_walk(const RemoteReader& reader,
                                        const remote::CellObservation& observation);

}  // namespace remote_stabilization
}  // namespace quillmere
