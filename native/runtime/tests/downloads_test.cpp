/*
 * Runs batches of bucket reads through the read service runner and checks the answers, their
 * order, the threads used and how failures come back. The fixture fills a directory bucket with
 * one-letter objects and puts a script in front of it, so that a test can make a chosen key run a
 * hook, wait or fail. A test prepares its script first, then gives the runner a body; the body
 * receives the service and issues the reads, and the runner passes the body's result or an
 * exception back to the test. Answers and errors are compared as short texts.
 */
#include "downloads.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "scripted_bucket_storage.hpp"

namespace quillmere::downloads_test {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::key;
using testing::outcome;
using testing::ScriptedBucketStorage;
using testing::TempDirectory;
using Operation = ScriptedBucketStorage::Operation;

// Linux limits a thread name to 16 bytes with its terminating null, so a longer name reads back as
// its first 15 characters. The zeroed buffer gives an empty string if the call fails.
std::string current_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

std::vector<BucketKey> keys(std::initializer_list<const char*> texts) {
  std::vector<BucketKey> out;
  for (const char* text : texts) out.push_back(key(text));
  return out;
}

// Joins the values in the order returned, so one comparison checks content, order and repetition:
// keys x, y, x give "x y x". A failed read gives its error text and an empty batch gives "".
std::string answer(const Result<std::vector<Bytes>>& result) {
  if (!result) return outcome(result);
  std::string out;
  for (const Bytes& value : result.value()) out += (out.empty() ? "" : " ") + testing::text(value);
  return out;
}

// A bucket holding objects "a" .. "z", each holding its own key text, behind a script.
class ReadServiceTest : public ::testing::Test {
 protected:
  // The objects are put straight into the directory bucket, not through the script, so they do not
  // show up in the script's call counts.
  ReadServiceTest()
      : bucket_(testing::open_bucket(directory_.path() / "bucket")), scripted_(bucket_) {
    for (char c = 'a'; c <= 'z'; ++c) {
      const std::string name(1, c);
      EXPECT_TRUE(bucket_->put(key(name), bytes(name)));
    }
  }

  // Records the threads the bucket is read on.
  void record_threads() {
    for (char c = 'a'; c <= 'z'; ++c) {
      // The hook runs on the thread doing the get, and several workers may be in it at once, hence
      // the lock around both sets.
      scripted_.on_key(Operation::Get, std::string(1, c), ScriptedBucketStorage::Before{[this] {
                         std::lock_guard guard(mutex_);
                         threads_.insert(std::this_thread::get_id());
                         names_.insert(current_thread_name());
                       }});
    }
  }

  // Declared first, so the directory exists before the bucket opens inside it and is removed after
  // the bucket and the script are gone.
  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  ScriptedBucketStorage scripted_;
  // Guards threads_ and names_.
  std::mutex mutex_;
  std::set<std::thread::id> threads_;
  std::set<std::string> names_;
};

TEST_F(ReadServiceTest, OneWorkerReadsOnTheCallingThreadAndABoundOfZeroIsRefused) {
  record_threads();
  // With a bound of 1 no batch holds two distinct keys, so even a concurrency of 16 comes down to
  // the serial service. A concurrency of 1 does the same for a bound of 8.
  const struct {
    std::size_t concurrency;
    std::size_t bound;
    std::string result;
    bool serial;
  } cases[] = {
      {16, 0, "ContractViolation: immutable read service requires a positive batch bound", false},
      {16, 1, "ok", true},
      {1, 8, "ok", true},
      {4, 8, "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.concurrency) + "/" + std::to_string(c.bound));
    {
      std::lock_guard guard(mutex_);
      // Thread ids from an earlier case would otherwise count towards this one.
      threads_.clear();
    }
    PlatformImmutableReadServiceRunner runner(c.concurrency);
    bool called = false;
    bool serial = false;
    auto ran = runner.run(scripted_, c.bound, [&](ImmutableReadService& service) -> Status {
      called = true;
      serial = dynamic_cast<SerialReadService*>(&service) != nullptr;
      EXPECT_EQ(answer(service.read(keys({"c"}))), "c");
      return {};
    });
    EXPECT_EQ(outcome(ran), c.result);
    if (!ran) {
      // A refused bound must be noticed before the body is entered, so there is no service or
      // thread to check.
      EXPECT_FALSE(called);
      continue;
    }
    EXPECT_EQ(serial, c.serial);
    std::lock_guard guard(mutex_);
    // The calling thread shows up among the readers when the service is serial, and must be absent
    // when workers do the reading.
    EXPECT_EQ(threads_.contains(std::this_thread::get_id()), c.serial);
  }
}

TEST_F(ReadServiceTest, TheBoundCountsDistinctKeysAndRepeatedKeysAreReadOnce) {
  // One worker and four workers select different services, and both must keep the same rules.
  for (std::size_t concurrency : {1, 4}) {
    SCOPED_TRACE(concurrency);
    PlatformImmutableReadServiceRunner runner(concurrency);
    // The script is shared by both rounds, so the gets are measured as a difference.
    const std::size_t gets_before = scripted_.calls(Operation::Get);
    auto ran = runner.run(scripted_, 3, [&](ImmutableReadService& service) -> Status {
      // Four keys but three distinct ones, which just fits the bound of 3.
      auto answered = service.read(keys({"x", "y", "x", "z"}));
      EXPECT_EQ(answer(answered), "x y x z");
      if (answered) {
        // A repeated key gets its own buffer in each position, so the two answers do not share
        // storage.
        EXPECT_NE((*answered)[0].data(), (*answered)[2].data());
      }
      EXPECT_EQ(answer(service.read(keys({"w", "x", "y", "z"}))),
                "ContractViolation: immutable read batch exceeds its preparation-scoped bound");
      EXPECT_EQ(answer(service.read({})), "");
      return {};
    });
    EXPECT_TRUE(ran) << outcome(ran);
    // The three gets are x, y and z of the first batch. The oversized batch was refused before
    // reading even its first key, and the empty batch needs no get.
    EXPECT_EQ(scripted_.calls(Operation::Get) - gets_before, 3u);
  }
}

TEST_F(ReadServiceTest, TheFirstFailingKeyInRequestOrderWinsAndTheNextReadWorks) {
  // "e" fails at once; "b" waits until "e" has failed and then fails too.
  std::mutex mutex;
  std::condition_variable changed;
  bool e_failed = false;
  scripted_.on_key(Operation::Get, "e", ScriptedBucketStorage::Before{[&] {
                     std::lock_guard guard(mutex);
                     e_failed = true;
                     changed.notify_all();
                   }});
  scripted_.on_key(Operation::Get, "e",
                   ScriptedBucketStorage::Fail{{ErrorKind::Missing, "e"}});
  scripted_.on_key(Operation::Get, "b", ScriptedBucketStorage::Before{[&] {
                     std::unique_lock guard(mutex);
                     // The predicate covers the case where "e" failed before this wait began. "b"
                     // occupies one worker here while the others move on to "e"; a single worker
                     // going in request order would wait forever.
                     changed.wait(guard, [&] { return e_failed; });
                   }});
  // The flag is raised before the get of "e" has returned its failure. The delay gives that
  // failure time to arrive first, so that arrival order and request order really differ.
  scripted_.on_key(Operation::Get, "b",
                   ScriptedBucketStorage::Delay{std::chrono::milliseconds(10)});
  scripted_.on_key(Operation::Get, "b",
                   ScriptedBucketStorage::Fail{{ErrorKind::Unavailable, "b unreachable"}});

  PlatformImmutableReadServiceRunner runner(4);
  auto ran = runner.run(scripted_, 8, [&](ImmutableReadService& service) -> Status {
    EXPECT_EQ(answer(service.read(keys({"a", "b", "c", "d", "e", "f"}))),
              "Unavailable: b unreachable");
    // Every completion of the failed call was taken, so none is mistaken for this call's.
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(answer(service.read(keys({"g", "h", "i", "j", "k", "l", "m", "g"}))),
                "g h i j k l m g");
    }
    return {};
  });
  EXPECT_TRUE(ran) << outcome(ran);
}

TEST_F(ReadServiceTest, TheSerialServiceStopsAtTheFirstFailure) {
  scripted_.on_key(Operation::Get, "b", ScriptedBucketStorage::Fail{{ErrorKind::Missing, "b"}});
  PlatformImmutableReadServiceRunner runner(1);
  auto ran = runner.run(scripted_, 4, [&](ImmutableReadService& service) -> Status {
    EXPECT_EQ(answer(service.read(keys({"a", "b", "c"}))), "Missing: b");
    EXPECT_EQ(answer(service.read(keys({"c", "a"}))), "c a");
    return {};
  });
  EXPECT_TRUE(ran);
  // The first batch contributes a and b, the second c and a. A serial service that carried on
  // after the failure would show one more c.
  EXPECT_EQ(scripted_.gets(), (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST_F(ReadServiceTest, OnePoolOfNamedWorkersServesEveryReadOfTheBody) {
  record_threads();
  PlatformImmutableReadServiceRunner runner(3);
  auto total = runner.run_for<std::size_t>(scripted_, 26, [&](ImmutableReadService& service)
                                                              -> Result<std::size_t> {
    std::size_t count = 0;
    for (int round = 0; round < 10; ++round) {
      // Eight keys over ten rounds give the total of 80 that the body returns through run_for.
      auto answered = service.read(keys({"a", "b", "c", "d", "e", "f", "g", "h"}));
      if (!answered) return fail(std::move(answered).error());
      count += answered->size();
    }
    return count;
  });
  EXPECT_EQ(total.value(), 80u);
  std::lock_guard guard(mutex_);
  // At most three, not exactly three, since scheduling may leave a worker without a key to read.
  EXPECT_LE(threads_.size(), 3u);
  EXPECT_FALSE(threads_.contains(std::this_thread::get_id()));
  // The expected name has 15 characters, the most a Linux thread name can hold.
  EXPECT_EQ(names_, std::set<std::string>{"quillmere_runti"});
}

TEST_F(ReadServiceTest, FailuresAndExceptionsOfTheBodyOrAWorkerReachTheCallerAfterTheJoin) {
  PlatformImmutableReadServiceRunner runner(4);
  EXPECT_EQ(outcome(runner.run(scripted_, 4, [](ImmutableReadService&) -> Status {
              return fail(ErrorKind::Conflict, "body refused");
            })),
            "Conflict: body refused");
  EXPECT_EQ(outcome(runner.run_for<int>(scripted_, 4, [](ImmutableReadService&) -> Result<int> {
              return fail(ErrorKind::Conflict, "no value");
            })),
            "Conflict: no value");

  EXPECT_THROW((void)runner.run(scripted_, 4,
                                [](ImmutableReadService& service) -> Status {
                                  (void)service.read(keys({"a", "b"}));
                                  // Thrown after a completed read, so the pool has already worked
                                  // when the body unwinds.
                                  throw std::runtime_error("body exploded");
                                }),
               std::runtime_error);

  // A worker whose read throws ends the call abnormally instead of leaving the body waiting.
  scripted_.on_key(Operation::Get, "q", ScriptedBucketStorage::Before{[] {
                     throw std::runtime_error("bucket exploded");
                   }});
  // Lives outside the body because the run ends in an exception and returns nothing to inspect.
  std::string seen;
  EXPECT_THROW((void)runner.run(scripted_, 4,
                                [&](ImmutableReadService& service) -> Status {
                                  // The body sees an ordinary failure and still returns success;
                                  // the worker's exception must reach the caller all the same.
                                  seen = answer(service.read(keys({"a", "q", "b"})));
                                  return {};
                                }),
               std::runtime_error);
  EXPECT_EQ(seen, "InternalFailure: immutable read executor omitted a prepared completion");
}

}  // namespace
}  // namespace quillmere::downloads_test
