// Exchange calls racing on two handles: rotations in both directions (which take the two
// lifecycle locks), status reads, head queries and collections on either. Every call must end,
// each with a success or one of the refusals the situation explains.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection_fixtures.hpp"
#include "quillmere_runtime.h"
#include "temp_directory.hpp"

namespace quillmere::exchange_exports_stress_test {
namespace {

using testing::CollectionScene;
using testing::TempDirectory;

// "ok" or the message of the refusal.
std::string answer(const std::function<std::uint32_t(QuillmereRuntimeErrorV1*)>& body) {
  // Turns an outcome into one string that can be compared and kept in a set, such as "18 key
  // rotation requires a published source". The message is copied before its buffer is released,
  // since its bytes lie in that buffer; the release also runs after a success.
  QuillmereRuntimeErrorV1 error;
  quillmere_runtime_error_init_v1(&error);
  const std::uint32_t status = body(&error);
  std::string text = "ok";
  if (status != 0) {
    text = std::to_string(status) + " " +
           std::string(reinterpret_cast<const char*>(error.message_data), error.message_len);
  }
  (void)quillmere_runtime_buffer_release_v1(error.message_buffer, nullptr);
  return text;
}

// A failed open is reported here but does not end the test, because EXPECT only records it. The
// caller therefore checks the handle for 0 before using it.
std::uint64_t open_directory(const std::string& root) {
  QuillmereRuntimeExchangeOptionsV1 options;
  quillmere_runtime_exchange_options_init_v1(&options);
  options.read_concurrency = 2;
  options.write_concurrency = 2;
  std::uint64_t handle = 0;
  EXPECT_EQ(answer([&](auto* e) {
              return quillmere_runtime_exchange_open_filesystem_v1(
                  &options, reinterpret_cast<const std::uint8_t*>(root.data()), root.size(),
                  &handle, e);
            }),
            "ok");
  return handle;
}

TEST(ExchangeStress, OppositeRotationsStatusReadsAndCollectionsAllEnd) {
  CollectionScene scene;
  scene.publish(2);
  TempDirectory directory;
  // h1 opens the directory the scene has published into, h2 a new one of its own. So at the start
  // only h1 has something to rotate.
  const std::uint64_t h1 = open_directory((scene.scene.directory.path() / "bucket").string());
  const std::uint64_t h2 = open_directory((directory.path() / "target").string());
  ASSERT_NE(h1, 0u);
  ASSERT_NE(h2, 0u);

  QuillmereRuntimeKeyRotationOptionsV1 forward;
  quillmere_runtime_key_rotation_options_init_v1(&forward);
  std::memset(forward.new_key, 0x42, sizeof forward.new_key);
  forward.read_concurrency = 2;
  forward.write_concurrency = 2;
  // Backward takes as its source key the bytes 0x42 that forward writes under, so it has the right
  // key for whatever forward leaves in h2. Its own new key, 0x43, differs from both.
  QuillmereRuntimeKeyRotationOptionsV1 backward = forward;
  backward.flags = 1;
  std::memset(backward.source_key, 0x42, sizeof backward.source_key);
  std::memset(backward.new_key, 0x43, sizeof backward.new_key);

  std::mutex mutex;
  std::vector<std::string> unexpected;
  // Collects surprises instead of failing on the spot, so each thread runs all its rounds. The
  // lock is taken only for a surprise; the comparison touches nothing shared, so it does not slow
  // the race.
  const auto check = [&](const std::string& what, const std::string& got,
                         const std::set<std::string>& allowed) {
    if (got == "ok" || allowed.contains(got)) return;
    std::lock_guard lock(mutex);
    unexpected.push_back(what + ": " + got);
  };
  // The report is local to each call and dropped, since only the answer matters while the calls
  // race.
  const auto rotate = [](const QuillmereRuntimeKeyRotationOptionsV1& options, std::uint64_t from,
                         std::uint64_t to) {
    QuillmereRuntimeKeyRotationReportV1 report;
    return answer([&](auto* e) {
      return quillmere_runtime_rotate_encryption_key_v1(&options, from, to, &report, sizeof report,
                                                        e);
    });
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // No refusal is allowed: the first round publishes into h2, and the later ones must accept
    // finding their own result there.
    for (int i = 0; i < 4; ++i) check("h1 into h2", rotate(forward, h1, h2), {});
  });
  threads.emplace_back([&] {
    // Which refusal appears depends on timing. Before forward has published, h2 is empty and there
    // is no source; afterwards the source exists, but h1 still holds the database it started with.
    for (int i = 0; i < 4; ++i) {
      check("h2 into h1", rotate(backward, h2, h1),
            {"18 key rotation requires a published source",
             "18 key-rotation target contains another published database"});
    }
  });
  for (const std::uint64_t handle : {h1, h2}) {
    // The handle is captured by value because the loop variable is gone by the time the thread may
    // read it; the rest outlives the threads, which are joined below.
    threads.emplace_back([&, handle] {
      for (int i = 0; i < 40; ++i) {
        QuillmereRuntimeExchangeStatusV1 status;
        check("status", answer([&](auto* e) {
                return quillmere_runtime_exchange_status_v1(handle, &status, sizeof status, e);
              }),
              {});
        std::uint8_t revision[32];
        // The flag is not checked, as h2 may or may not have a revision yet. What counts is that
        // asking succeeds in both states.
        std::uint32_t present = 0;
        check("current revision", answer([&](auto* e) {
                return quillmere_runtime_exchange_current_revision_v1(handle, revision, &present,
                                                                      e);
              }),
              {});
      }
    });
  }
  // Collects on both stores while rotations read and write them. A collection that removed objects
  // a rotation still needed could surface as an unexpected answer or in the rerun at the end.
  threads.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      for (const std::uint64_t handle : {h1, h2}) {
        QuillmereRuntimeCollectionReportV1 report;
        check("collect", answer([&](auto* e) {
                return quillmere_runtime_exchange_collect_v1(handle, 1, 0, &report, sizeof report,
                                                             e);
              }),
              {});
      }
    }
  });
  // Joining first ends all writes to the list, so it can be read here without the mutex. A call
  // that never ended would hang the test at this point.
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);

  // The rotation stands: a rerun finds it and performs nothing.
  QuillmereRuntimeKeyRotationReportV1 report;
  // Uses the same options as the racing rotations; a changed key would ask for a different result.
  ASSERT_EQ(answer([&](auto* e) {
              return quillmere_runtime_rotate_encryption_key_v1(&forward, h1, h2, &report,
                                                                sizeof report, e);
            }),
            "ok");
  EXPECT_EQ(report.performed, 0u);
  // Close comes before release for each handle, and only after the rerun, which still needs both.
  for (const std::uint64_t handle : {h1, h2}) {
    EXPECT_EQ(quillmere_runtime_exchange_close_v1(handle, nullptr), 0u);
    EXPECT_EQ(quillmere_runtime_exchange_release_v1(handle, nullptr), 0u);
  }
}

}  // namespace
}  // namespace quillmere::exchange_exports_stress_test
