// The storage's fingerprint worker against `group_fingerprint` computed in place, on a real
// thread: jobs taken back before the worker began them, jobs the worker finished first, jobs
// finished while it hashes, each answered with its own payload's digest, never a previous one's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "adapters/group_fingerprint_worker.hpp"
#include "local_container.hpp"

namespace quillmere::group_fingerprint_worker_test {
namespace {

// A payload of `pieces` random pieces of up to `largest` bytes, and the spans viewing it.
struct Payload {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::span<const std::uint8_t>> pieces;
};

Payload payload_of(std::size_t pieces, std::size_t largest, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Payload payload;
  payload.bytes.resize(pieces);
  for (auto& piece : payload.bytes) {
    piece.resize(largest == 0 ? 0 : random() % largest + 1);
    for (auto& byte : piece) byte = static_cast<std::uint8_t>(random());
    payload.pieces.emplace_back(piece);
  }
  return payload;
}

TEST(GroupFingerprintWorkerTest, EachJobAnswersItsOwnPayloadWhenItIsCollected) {
  struct Case {
    const char* name;
    std::size_t pieces;
    std::size_t largest;
    std::chrono::microseconds wait;  // between start and finish
  };
  const Case cases[] = {
      {"no pieces, collected at once", 0, 0, std::chrono::microseconds(0)},
      {"one empty piece", 1, 0, std::chrono::microseconds(0)},
      {"small pieces, collected at once", 5, 300, std::chrono::microseconds(0)},
      {"large pieces, collected at once", 8, 1 << 18, std::chrono::microseconds(0)},
      {"large pieces, collected while hashing", 8, 1 << 18, std::chrono::microseconds(200)},
      {"large pieces, collected after", 8, 1 << 18, std::chrono::microseconds(20'000)},
  };
  GroupFingerprintWorker worker;
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      const Payload payload = payload_of(c.pieces, c.largest, seed++);
      worker.start(payload.pieces);
      std::this_thread::sleep_for(c.wait);
      EXPECT_EQ(worker.finish(), group_fingerprint(payload.pieces));
    }
  }
}

TEST(GroupFingerprintWorkerTest, BackToBackJobsNeverAnswerAnEarlierDigest) {
  GroupFingerprintWorker worker;
  std::vector<Payload> payloads;
  for (std::uint64_t seed = 0; seed < 40; ++seed) payloads.push_back(payload_of(3, 50'000, seed));
  for (int pass = 0; pass < 3; ++pass) {
    for (const Payload& payload : payloads) {
      worker.start(payload.pieces);
      EXPECT_EQ(worker.finish(), group_fingerprint(payload.pieces));
    }
  }
}

TEST(GroupFingerprintWorkerTest, AWorkerStopsWhetherIdleOrJustUsed) {
  const Payload payload = payload_of(2, 100'000, 9);
  for (int i = 0; i < 20; ++i) {
    GroupFingerprintWorker idle;
    GroupFingerprintWorker used;
    used.start(payload.pieces);
    EXPECT_EQ(used.finish(), group_fingerprint(payload.pieces));
  }
}

}  // namespace
}  // namespace quillmere::group_fingerprint_worker_test
