// The exchange exports as a host calls them: opening over directory buckets and the C test
// host's bucket adapter, status and counters, the current revision of buckets filled by real
// publications, collection and maintenance, key rotation, the life cycle with sparse-session
// attachments, and calls made from inside a host bucket callback.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "collection_fixtures.hpp"
#include "exchange_handles.hpp"
#include "export_calls.hpp"
#include "publication.hpp"
#include "quillmere_runtime.h"
#include "temp_directory.hpp"
#include "test_host.h"
#include "wire.hpp"

namespace quillmere::exchange_exports_test {
namespace {

using testing::CollectionScene;
using testing::TempDirectory;

using testing::HostBucket;
using testing::Reply;

// A successful call is checked against this whole value, status and message together, so a call
// that returned zero but still filled in an error message would fail the comparison.
const Reply kOk{};
// Status 18 is the one these tests expect for a call that breaks the contract, such as a bad
// argument, a closed or unknown handle or a recursive call. Deferred maintenance has status 14,
// and a panic or a poisoned lock has status 1.
Reply refused(const std::string& message) { return {18, message}; }

constexpr std::string_view kRecursiveEntry = "recursive Runtime Interface entry is refused";
constexpr std::string_view kRecursiveClose = "recursive close from a storage callback is refused";

// Starts from the library's own initializer, so a test changes only the fields it is about. The
// defaults the tests rely on are a read concurrency of 16 and both retention values at zero, which
// means no scheduled maintenance.
ExchangeOptionsV1 exchange_defaults() {
  ExchangeOptionsV1 options;
  quillmere_runtime_exchange_options_init_v1(&options);
  return options;
}

// The root crosses the boundary as a pointer and a length, with no terminator needed. The local
// string owns those bytes and lives until the call has returned.
Reply open_directory(const std::filesystem::path& root, std::uint64_t* handle,
                     const ExchangeOptionsV1& options = exchange_defaults()) {
  const std::string text = root.string();
  return testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_open_filesystem_v1(
        &options, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), handle, e);
  });
}

// The adapter table is passed by address. Tests that need a different callback copy the table,
// change one entry and open with the copy, which leaves the bucket's own table as it was.
Reply open_host(const BucketAdapterV1& table, std::uint64_t* handle,
                const ExchangeOptionsV1& options = exchange_defaults()) {
  return testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_open_with_bucket_v1(&options, &table, handle, e);
  });
}

Reply close(std::uint64_t handle) {
  return testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(handle, e); });
}
Reply release(std::uint64_t handle) {
  return testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_release_v1(handle, e); });
}

// An open exchange that is closed and released when the test leaves.
struct Exchange {
  // Zero means there is nothing to clean up. A refused open writes zero here, and a test that
  // releases the handle itself must set it back to zero so that the destructor leaves it alone.
  std::uint64_t handle = 0;
  Exchange() = default;
  // A copy would close and release the same handle a second time.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Close has to come before release, because release refuses an open handle. Results are dropped
  // and no error record is passed, since a destructor has nobody to report to. Declare the
  // directory, scene or host bucket before the exchange: locals are destroyed in reverse, so the
  // exchange is then closed while its bucket still exists.
  ~Exchange() {
    if (handle == 0) return;
    (void)quillmere_runtime_exchange_close_v1(handle, nullptr);
    (void)quillmere_runtime_exchange_release_v1(handle, nullptr);
  }
};

// The C test host's bucket, freed with the test.
ExchangeStatusV1 status_of(std::uint64_t handle) {
  ExchangeStatusV1 status;
  // The fill makes a byte the export failed to write visible when the record is compared with a
  // blank one.
  std::memset(&status, 0xEE, sizeof status);
  const Reply reply = testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_status_v1(handle, &status, sizeof status, e);
  });
  // An expectation rather than an assertion, because a fatal assertion cannot be used in a
  // function that returns a value. On failure the caller still gets the record, filled or not.
  EXPECT_EQ(reply, kOk);
  return status;
}

// What a status looks like when nothing has been published or collected through the exchange.
// Tests compare against it as a whole, so a field added later is covered without naming it.
ExchangeStatusV1 blank_status() {
  ExchangeStatusV1 status;
  quillmere_runtime_exchange_status_init_v1(&status);
  return status;
}

// Compares all bytes, padding and reserved fields included. Both records therefore need every byte
// set, by an initializer or a fill, before they can be called equal.
template <typename Record>
bool same_bytes(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

// Keeps the reply next to both outputs, so a test can check what a refused call left in them as
// well as what a successful one wrote.
struct Revision {
  Reply reply;
  std::uint32_t present = 0;
  std::array<std::uint8_t, 32> bytes{};
};

Revision current_revision(std::uint64_t handle) {
  Revision revision;
  // Neither 0 nor 1, so an answer of "not present" proves that the export wrote the flag. The 0xEE
  // bytes do the same for the revision: an absent revision has to come back as 32 zeros.
  revision.present = 7;
  revision.bytes.fill(0xEE);
  revision.reply = testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_current_revision_v1(handle, revision.bytes.data(),
                                                          &revision.present, e);
  });
  return revision;
}

// Both overloads turn 32 bytes into a std::array, which compares by value. The arrays inside the C
// records would otherwise decay to pointers, and a comparison would look at addresses.
std::array<std::uint8_t, 32> raw(const Digest& digest) { return digest.bytes(); }
std::array<std::uint8_t, 32> raw(const std::uint8_t (&bytes)[32]) {
  std::array<std::uint8_t, 32> copy;
  std::memcpy(copy.data(), bytes, 32);
  return copy;
}

// Opening an exchange on this path puts it over the same bucket the scene publishes to and
// inspects. Tests use that to change the head or list the objects without going through the
// exchange.
std::filesystem::path bucket_root(CollectionScene& scene) {
  return scene.scene.directory.path() / "bucket";
}

// Commits the scene's next transaction and publishes it through the exchange behind `handle`,
// as a sync call does, then acknowledges it on the scene's branch. The revision published.
Digest publish_through(std::uint64_t handle, CollectionScene& scene) {
  // No export is used here: the helper finds the exchange object behind the handle and works on
  // its context. That updates the same history and pending state that the status export later
  // reports.
  const PreparedSync prepared = scene.prepare_next();
  auto exchange = lookup_exchange(handle);
  EXPECT_TRUE(exchange.has_value());
  // The lock is held until the helper returns, through the publication and the acknowledgement.
  // Exports on this handle must be called after it returns, not in between.
  auto locked = (*exchange)->lock_open();
  EXPECT_TRUE(locked.has_value());
  auto outcome = locked->context()->exchange(prepared);
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
  // std::get throws if the exchange ended in any other outcome, so a sync that did not publish
  // fails the test here instead of handing back a revision that means nothing.
  const auto& published = std::get<PublishedSync>(*outcome);
  EXPECT_TRUE(publication::apply(scene.scene.branch(), published).has_value());
  return published.revision;
}

// "ok", or the failure's kind and message.
template <typename T>
std::string outcome_of(const Result<T>& result) {
  // Puts kind and message into one string, so a test can check a result taken below the exports
  // with a single comparison, for example "Unavailable: bucket is closed".
  if (result) return "ok";
  return std::string(error_kind_name(result.error().kind())) + ": " + result.error().message();
}

// ---- Opening ---------------------------------------------------------------------------------

TEST(ExchangeOpen, OptionChecksComeInOrderForBothOpens) {
  // Most refused cases that set two fields break two rules at once, and the expected message tells
  // which rule is checked first. The change is a function, so each open starts again from clean
  // defaults.
  struct Case {
    const char* name;
    std::function<void(ExchangeOptionsV1&)> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"size 24 before the concurrencies",
       [](auto& o) {
         // Zero read concurrency is refused by itself further down, so getting the size message
         // shows that the structure is identified before its other fields are judged.
         o.size = 24;
         o.read_concurrency = 0;
       },
       "exchange options have the wrong structure size"},
      {"version 2 before the concurrencies",
       [](auto& o) {
         o.version = 2;
         o.read_concurrency = 0;
       },
       "exchange options have an unsupported ABI version"},
      {"read 0",
       [](auto& o) {
         // Both concurrencies are out of range and only the read message may appear, which fixes
         // read before write. The write case below does the same against the retention check by
         // also setting an unpaired target.
         o.read_concurrency = 0;
         o.write_concurrency = 0;
       },
       "immutable read concurrency must be between 1 and 256"},
      {"read 257", [](auto& o) { o.read_concurrency = 257; },
       "immutable read concurrency must be between 1 and 256"},
      {"write 0",
       [](auto& o) {
         o.write_concurrency = 0;
         o.retention_target = 5;
       },
       "immutable write concurrency must be between 1 and 128"},
      {"write 129", [](auto& o) { o.write_concurrency = 129; },
       "immutable write concurrency must be between 1 and 128"},
      {"read 256 with write 128",
       [](auto& o) {
         // Both upper limits are inclusive: 256 and 128 are accepted here, while 257 and 129 are
         // refused above.
         o.read_concurrency = 256;
         o.write_concurrency = 128;
       },
       ""},
      {"retention 5 and 0", [](auto& o) { o.retention_target = 5; },
       "retention target and high watermark must both be zero or both be positive"},
      {"retention 0 and 5", [](auto& o) { o.retention_high_watermark = 5; },
       "retention target and high watermark must both be zero or both be positive"},
      {"retention 5 and 5",
       [](auto& o) {
         // Both values are positive, so the pairing rule is met and the next one applies. The
         // watermark must be strictly above the target, so 5 with 5 fails while 10 with 20 passes.
         o.retention_target = 5;
         o.retention_high_watermark = 5;
       },
       "retention high watermark must exceed its target"},
      {"retention 10 and 20",
       [](auto& o) {
         o.retention_target = 10;
         o.retention_high_watermark = 20;
       },
       ""},
  };
  TempDirectory directory;
  HostBucket bucket;
  // Each case goes through both opens with the same expected message, so a check added to one open
  // and not to the other shows up here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeOptionsV1 options = exchange_defaults();
    c.change(options);
    for (const bool host : {false, true}) {
      SCOPED_TRACE(host ? "host adapter" : "directory");
      Exchange exchange;
      // A nonzero start shows that a refused open clears the handle. If it did not, the destructor
      // would also go on to close and release a handle this test never opened.
      exchange.handle = 77;
      const Reply reply = host ? open_host(bucket.table, &exchange.handle, options)
                               : open_directory(directory.path() / "b", &exchange.handle, options);
      if (c.error.empty()) {
        EXPECT_EQ(reply, kOk);
        EXPECT_NE(exchange.handle, 0u);
      } else {
        EXPECT_EQ(reply, refused(c.error));
        EXPECT_EQ(exchange.handle, 0u);
      }
    }
  }
}

TEST(ExchangeOpen, ArgumentsAreCheckedBeforeAnythingIsOpened) {
  TempDirectory directory;
  const ExchangeOptionsV1 options = exchange_defaults();
  const std::string root = (directory.path() / "never").string();
  const auto* root_bytes = reinterpret_cast<const std::uint8_t*>(root.data());
  // Starts nonzero, and is set back to 9 before each case, so the zero found afterwards was
  // written by the call under test.
  std::uint64_t handle = 9;
  struct Case {
    const char* name;
    std::function<std::uint32_t(ErrorV1*)> body;
    std::string error;
  };
  // Several cases carry more than one bad argument to fix the order: the handle output first, then
  // the options, then the root or the adapter. The first case passes null options and a null root
  // of length 5 as well, yet hears only about the output.
  const Case cases[] = {
      {"no handle output",
       [&](ErrorV1* e) {
         return quillmere_runtime_exchange_open_filesystem_v1(nullptr, nullptr, 5, nullptr, e);
       },
       "exchange handle output is null"},
      {"no options",
       [&](ErrorV1* e) {
         return quillmere_runtime_exchange_open_filesystem_v1(nullptr, root_bytes, root.size(),
                                                              &handle, e);
       },
       "exchange options are null"},
      {"a null root of length 5, before the emptiness check",
       [&](ErrorV1* e) {
         // A null pointer with a nonzero length is an error of its own. The next case has a valid
         // pointer with length 0, so the two messages cannot be confused.
         return quillmere_runtime_exchange_open_filesystem_v1(&options, nullptr, 5, &handle, e);
       },
       "bucket root data is null for a nonempty slice"},
      {"an empty root",
       [&](ErrorV1* e) {
         return quillmere_runtime_exchange_open_filesystem_v1(&options, root_bytes, 0, &handle, e);
       },
       "bucket root must not be empty"},
      {"a root that is not UTF-8",
       [&](ErrorV1* e) {
         // 0xC3 begins a two-byte UTF-8 sequence and the slice ends right after it, so the text is
         // cut off in the middle of a character.
         static const std::uint8_t bad[] = {'r', 0xC3};
         return quillmere_runtime_exchange_open_filesystem_v1(&options, bad, 2, &handle, e);
       },
       "bucket root is not UTF-8"},
      {"no adapter",
       [&](ErrorV1* e) {
         return quillmere_runtime_exchange_open_with_bucket_v1(&options, nullptr, &handle, e);
       },
       "bucket adapter is null"},
      {"adapter without options",
       [&](ErrorV1* e) {
         // Options and adapter are both null, and the options are reported. This matches the order
         // of the filesystem open.
         return quillmere_runtime_exchange_open_with_bucket_v1(nullptr, nullptr, &handle, e);
       },
       "exchange options are null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle = 9;
    EXPECT_EQ(testing::call_reply(c.body), refused(c.error));
    // In that case the call has no address to write to, so the variable keeps its 9. In all the
    // others the output was usable and must have been cleared before the refusal.
    if (std::string(c.name) != "no handle output") {
      EXPECT_EQ(handle, 0u);
    }
  }
  // The only cases that name this root have null options or a length of 0, so its directory must
  // not appear as a side effect of a refused open.
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "never"));
}

TEST(ExchangeOpen, ADirectoryAndALinkToItHaveOneIdentity) {
  TempDirectory directory;
  // The real directory has to exist before the link is made and opened. The directory named
  // "other" is left for the open itself to deal with.
  std::filesystem::create_directories(directory.path() / "real");
  std::filesystem::create_directory_symlink(directory.path() / "real", directory.path() / "link");
  Exchange real, link, other;
  ASSERT_EQ(open_directory(directory.path() / "real", &real.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "link", &link.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "other", &other.handle), kOk);
  HostBucket bucket, second;
  Exchange host_a, host_b, host_other;
  ASSERT_EQ(open_host(bucket.table, &host_a.handle), kOk);
  ASSERT_EQ(open_host(bucket.table, &host_b.handle), kOk);
  ASSERT_EQ(open_host(second.table, &host_other.handle), kOk);

  // The exports do not return the identity, so it is read from the exchange object. Key rotation
  // depends on this notion of sameness when it refuses a source and a target in one bucket.
  const auto identity = [](std::uint64_t handle) {
    return lookup_exchange(handle).value()->identity();
  };
  EXPECT_EQ(identity(real.handle), identity(link.handle));
  EXPECT_NE(identity(real.handle), identity(other.handle));
  // Two opens of one adapter table give two handles but one identity, just as two paths to one
  // directory do.
  EXPECT_EQ(identity(host_a.handle), identity(host_b.handle));
  EXPECT_NE(identity(host_a.handle), identity(host_other.handle));  // other user data
  EXPECT_NE(identity(host_a.handle), identity(real.handle));

  // The counters callback is not part of the identity; a storage callback is.
  BucketAdapterV1 changed = bucket.table;
  // A lambda without captures converts to the plain function pointer the table needs. Only the
  // copy is changed, so the handles opened earlier keep comparing against the original table.
  changed.counters = [](void*, BucketCounterSnapshotV1*) {};
  Exchange host_counters;
  ASSERT_EQ(open_host(changed, &host_counters.handle), kOk);
  EXPECT_EQ(identity(host_a.handle), identity(host_counters.handle));
  // The copy still carries the replaced counters callback. The check just above showed that this
  // one does not matter, so the new identity can only come from the delete callback.
  changed.delete_object = [](void*, const std::uint8_t*, std::uint64_t, HostErrorV1*) {
    return std::uint32_t{0};
  };
  Exchange host_delete;
  ASSERT_EQ(open_host(changed, &host_delete.handle), kOk);
  EXPECT_NE(identity(host_a.handle), identity(host_delete.handle));
}

// ---- Status, counters and the current revision -----------------------------------------------

TEST(ExchangeReads, AFreshExchangeReadsEmpty) {
  TempDirectory directory;
  HostBucket bucket;
  // A value put straight into the host's own counters, to be recognised later in the snapshot that
  // comes back through the exchange.
  bucket.host.bucket_counters[3] = 41;
  Exchange on_directory, on_host;
  ASSERT_EQ(open_directory(directory.path() / "b", &on_directory.handle), kOk);
  ASSERT_EQ(open_host(bucket.table, &on_host.handle), kOk);
  // The status is read first, while nothing has been done with the handle. Ensuring the current
  // revision must also succeed on an empty bucket: the absence of a head is a state, not a
  // failure.
  for (const std::uint64_t handle : {on_directory.handle, on_host.handle}) {
    EXPECT_TRUE(same_bytes(status_of(handle), blank_status()));
    const Revision revision = current_revision(handle);
    EXPECT_EQ(revision.reply, kOk);
    EXPECT_EQ(revision.present, 0u);
    // The helper filled these bytes with 0xEE, so zeros mean that the export cleared the output
    // when it found no revision.
    EXPECT_EQ(revision.bytes, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_ensure_current_v1(handle, e); }),
        kOk);
  }
  // The host's counters are copied as it wrote them.
  BucketCounterSnapshotV1 counters;
  ASSERT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_bucket_counters_v1(on_host.handle, &counters,
                                                                   sizeof counters, e);
            }),
            kOk);
  EXPECT_EQ(counters.size, 136u);
  EXPECT_EQ(counters.version, 1u);
  EXPECT_EQ(counters.counters[3], 41u);
}

TEST(ExchangeReads, OutputsAreCheckedBeforeTheHandle) {
  ExchangeStatusV1 status;
  std::memset(&status, 0xEE, sizeof status);
  // A copy of the filled record, used to show that the call with a wrong size wrote nothing.
  ExchangeStatusV1 untouched = status;
  EXPECT_EQ(
      testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_status_v1(0, nullptr, 136, e); }),
      refused("exchange status output is null"));
  // One byte short of the expected 136. Handle 0 is wrong too, so the message also shows that the
  // size is checked before the handle.
  EXPECT_EQ(
      testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_status_v1(0, &status, 135, e); }),
      refused("exchange status output has the wrong structure size"));
  // With a size that does not match, the export cannot know how much memory it may write, so it
  // must not even reset the record.
  EXPECT_TRUE(same_bytes(status, untouched));
  EXPECT_EQ(
      testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_status_v1(0, &status, 136, e); }),
      refused("exchange handle must be nonzero"));
  // This time pointer and size were right, so the output was reset to its blank form before the
  // handle was refused. A caller therefore never reads stale fields after an error of this kind.
  EXPECT_TRUE(same_bytes(status, blank_status()));

  // Can stay uninitialized, because both calls below are refused on their output arguments.
  BucketCounterSnapshotV1 counters;
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_bucket_counters_v1(1, nullptr, 136, e);
            }),
            refused("bucket counter output is null"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_bucket_counters_v1(1, &counters, 8, e);
            }),
            refused("bucket counter output has the wrong structure size"));

  std::uint8_t revision[32];
  std::uint32_t present = 0;
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_current_revision_v1(1, nullptr, &present, e);
            }),
            refused("current-revision output is null"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_current_revision_v1(1, revision, nullptr, e);
            }),
            refused("current-revision output is null"));
  // A nonzero value that belongs to no open exchange. It gets past the check for zero and fails in
  // the lookup, which has a different message.
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_current_revision_v1(
                  std::numeric_limits<std::uint64_t>::max() - 1, revision, &present, e);
            }),
            refused("exchange handle is invalid or released"));
}

TEST(ExchangeReads, ThePublishedHeadAndTheCellReadsThatFoundIt) {
  CollectionScene scene;
  Exchange exchange;
  ASSERT_EQ(open_directory(bucket_root(scene), &exchange.handle), kOk);
  // The exchange was opened while the bucket was still empty, so reading this head also shows that
  // an open does not fix the revision it will report.
  const Digest first = publish_through(exchange.handle, scene);

  Revision revision = current_revision(exchange.handle);
  EXPECT_EQ(revision.reply, kOk);
  EXPECT_EQ(revision.present, 1u);
  EXPECT_EQ(revision.bytes, raw(first));

  // Another client moves the head: the exchange reads it again, it keeps nothing.
  scene.publish(1);
  revision = current_revision(exchange.handle);
  EXPECT_EQ(revision.present, 1u);
  EXPECT_EQ(revision.bytes, raw(scene.revisions().back()));

  // The two snapshots surround exactly one head query. Comparing differences keeps the earlier
  // publications and reads out of the result.
  BucketCounterSnapshotV1 before;
  ASSERT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_bucket_counters_v1(exchange.handle, &before,
                                                                   sizeof before, e);
            }),
            kOk);
  // The single call being measured. Another read placed between the two snapshots would break the
  // expected difference of 1 in slot 6.
  ASSERT_EQ(current_revision(exchange.handle).reply, kOk);
  BucketCounterSnapshotV1 after;
  ASSERT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_bucket_counters_v1(exchange.handle, &after,
                                                                   sizeof after, e);
            }),
            kOk);
  // One head read (the floor was never written, and a missing cell counts nothing); no object
  // read, write or swap.
  EXPECT_EQ(after.counters[6] - before.counters[6], 1u);
  // The listed slots are 0 to 8 without 6, the one expected to move. Together with the loop over
  // slots 9 to 15, which must be zero, all 16 slots are accounted for.
  for (const std::size_t slot : {0, 1, 2, 3, 4, 5, 7, 8}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(after.counters[slot], before.counters[slot]);
  }
  for (std::size_t slot = 9; slot < 16; ++slot) EXPECT_EQ(after.counters[slot], 0u);
  // The publication through the exchange wrote and swapped.
  EXPECT_GT(after.counters[1], 0u);
  EXPECT_GT(after.counters[8], 0u);
}

TEST(ExchangeReads, APublicationThroughTheHostsBucketIsItsHead) {
  CollectionScene scene;
  HostBucket bucket;
  Exchange exchange;
  // One transfer at a time: the test host serves one thread at a time.
  ExchangeOptionsV1 options = exchange_defaults();
  options.read_concurrency = 1;
  options.write_concurrency = 1;
  ASSERT_EQ(open_host(bucket.table, &exchange.handle, options), kOk);
  const Digest published = publish_through(exchange.handle, scene);
  // Read directly from the C host, so it shows that the publication reached the host's storage
  // through the callbacks, without relying on what the exchange says about itself.
  EXPECT_GT(bucket.host.objects.count, 0u);
  const Revision revision = current_revision(exchange.handle);
  EXPECT_EQ(revision.reply, kOk);
  EXPECT_EQ(revision.present, 1u);
  EXPECT_EQ(revision.bytes, raw(published));
  const ExchangeStatusV1 status = status_of(exchange.handle);
  // One publication through this handle makes the history known, with one retained revision.
  // Retention is off by default, so no number of retained revisions could have scheduled
  // maintenance here.
  EXPECT_EQ(status.history_known, 1u);
  EXPECT_EQ(status.retained_revisions, 1u);
  EXPECT_EQ(status.maintenance_pending, 0u);
}

TEST(ExchangeReads, ADeferredMaintenanceFailsTheHeadQuery) {
  CollectionScene scene;
  Exchange exchange;
  ExchangeOptionsV1 options = exchange_defaults();
  // With a target of 1 and a high watermark of 2, the second publication brings the retained count
  // to 2. That reaches the watermark and leaves maintenance pending.
  options.retention_target = 1;
  options.retention_high_watermark = 2;
  ASSERT_EQ(open_directory(bucket_root(scene), &exchange.handle, options), kOk);
  publish_through(exchange.handle, scene);
  publish_through(exchange.handle, scene);
  ExchangeStatusV1 status = status_of(exchange.handle);
  EXPECT_EQ(status.maintenance_pending, 1u);
  EXPECT_EQ(status.history_known, 1u);
  EXPECT_EQ(status.retained_revisions, 2u);

  const Head open = *scene.head();
  // Writes the head back with the same revision, proof and epoch and changes only the state to
  // Cleaning. To the exchange this looks like another collector at work, so its own scheduled
  // collection has to be put off.
  scene.scene.remote.set_head(open.revision, open.ancestry_proof, open.epoch, HeadState::Cleaning);
  const Reply deferred{14, "scheduled retention maintenance was deferred"};
  // With maintenance pending, the head query tries to run it before answering. The deferral
  // becomes the reply, status 14, and no revision is returned even though the bucket has one.
  const Revision revision = current_revision(exchange.handle);
  EXPECT_EQ(revision.reply, deferred);
  EXPECT_EQ(revision.present, 0u);
  EXPECT_EQ(revision.bytes, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_ensure_current_v1(exchange.handle, e);
            }),
            deferred);
  status = status_of(exchange.handle);
  // A deferral does not use up the schedule: maintenance stays pending for a later call, while the
  // attempt is still recorded as the last collection.
  EXPECT_EQ(status.maintenance_pending, 1u);
  EXPECT_EQ(status.has_last_collection, 1u);
  EXPECT_EQ(status.last_collection_deferred, 1u);
}

// ---- Collection and maintenance ----------------------------------------------------------------

struct Collected {
  Reply reply;
  CollectionReportV1 report;
};

// `recover` is an integer, as in the C interface, so that a test can pass 2 and see it refused.
// The report is filled with 0xEE first, so fields the export does not write cannot pass for zeros.
Collected collect(std::uint64_t handle, std::uint64_t keep_last, std::uint32_t recover) {
  Collected collected;
  std::memset(&collected.report, 0xEE, sizeof collected.report);
  collected.reply = testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_collect_v1(handle, keep_last, recover, &collected.report,
                                                 sizeof collected.report, e);
  });
  return collected;
}

// Uses the same report type as a collection. The caller has to look at `available` as well as the
// reply, since maintenance that found nothing to run also succeeds and leaves the report blank.
Collected maintain_report(std::uint64_t handle) {
  Collected collected;
  std::memset(&collected.report, 0xEE, sizeof collected.report);
  collected.reply = testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_exchange_maintain_report_v1(handle, &collected.report,
                                                         sizeof collected.report, e);
  });
  return collected;
}

// The expected report when no collection ran, and also the one a refused call leaves behind once
// its output argument has been accepted.
CollectionReportV1 blank_report() {
  CollectionReportV1 report;
  quillmere_runtime_collection_report_init_v1(&report);
  return report;
}

TEST(ExchangeCollection, ArgumentsAreCheckedBeforeTheHandle) {
  CollectionReportV1 report;
  std::memset(&report, 0xEE, sizeof report);
  const CollectionReportV1 untouched = report;
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              // Output, keep_last, recover flag and handle are all wrong in this call. The calls
              // that follow correct them one by one, so each message shows the next check in the
              // order.
              return quillmere_runtime_exchange_collect_v1(0, 0, 2, nullptr, 112, e);
            }),
            refused("collection report output is null"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_collect_v1(0, 0, 2, &report, 104, e);
            }),
            refused("collection report output has the wrong structure size"));
  // As with the status, a refused size means that the caller's memory is not touched.
  EXPECT_TRUE(same_bytes(report, untouched));
  EXPECT_EQ(collect(0, 0, 2).reply, refused("keep_last must be positive"));
  const Collected recover = collect(0, 1, 2);
  EXPECT_EQ(recover.reply, refused("recover_abandoned must be zero or one"));
  // The output was accepted before the recover flag was refused, so the report has been reset to
  // blank and shows none of the 0xEE fill.
  EXPECT_TRUE(same_bytes(recover.report, blank_report()));
  // Everything except the handle is valid now, so the handle is the last thing checked.
  EXPECT_EQ(collect(0, 1, 1).reply, refused("exchange handle must be nonzero"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_maintain_report_v1(0, &report, 104, e);
            }),
            refused("collection report output has the wrong structure size"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_maintain_v1(0, e); }),
            refused("exchange handle must be nonzero"));
}

TEST(ExchangeCollection, ABucketNeverPublishedToHasNothingToCollect) {
  TempDirectory directory;
  Exchange exchange;
  ASSERT_EQ(open_directory(directory.path() / "b", &exchange.handle), kOk);
  // Asking for recovery must make no difference when there is no head to recover.
  for (const std::uint32_t recover : {0u, 1u}) {
    const Collected collected = collect(exchange.handle, 1, recover);
    EXPECT_EQ(collected.reply, kOk);
    CollectionReportV1 expected = blank_report();
    // The only difference from a blank report. It separates a collection that ran and found
    // nothing from maintenance that did not run at all, which leaves this field blank.
    expected.available = 1;
    EXPECT_TRUE(same_bytes(collected.report, expected));
  }
  const ExchangeStatusV1 status = status_of(exchange.handle);
  EXPECT_EQ(status.maintenance_pending, 0u);
  // A collection over an empty bucket still counts as the last one. A caller must not read this
  // flag as proof that objects were deleted.
  EXPECT_EQ(status.has_last_collection, 1u);
  EXPECT_EQ(status.last_collection_deferred, 0u);
}

TEST(ExchangeCollection, WithoutRetentionMaintenanceHasNothingToRun) {
  CollectionScene scene;
  // Three revisions from the scene and one through the exchange give a collector something to work
  // on. If the bucket stays as it is, that is because retention is off, not because it is empty.
  scene.publish(3);
  Exchange exchange;
  ASSERT_EQ(open_directory(bucket_root(scene), &exchange.handle), kOk);
  publish_through(exchange.handle, scene);
  // Status, head bytes and object keys are all recorded before the maintenance calls. Comparing
  // the three afterwards covers both the exchange's memory and the bucket itself.
  const ExchangeStatusV1 before = status_of(exchange.handle);
  const auto head = scene.head_bytes();
  const auto objects = scene.object_keys();

  const Collected maintained = maintain_report(exchange.handle);
  EXPECT_EQ(maintained.reply, kOk);
  // Success with a blank report: `available` is not set, because no collection was scheduled and
  // none was started.
  EXPECT_TRUE(same_bytes(maintained.report, blank_report()));
  EXPECT_EQ(
      testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_maintain_v1(exchange.handle, e); }),
      kOk);
  EXPECT_TRUE(same_bytes(status_of(exchange.handle), before));
  EXPECT_EQ(scene.head_bytes(), head);
  EXPECT_EQ(scene.object_keys(), objects);
}

TEST(ExchangeCollection, AnAbandonedTenureIsDeferredThenRecovered) {
  CollectionScene scene;
  scene.publish(3);
  Exchange exchange;
  ASSERT_EQ(open_directory(bucket_root(scene), &exchange.handle), kOk);
  // Keeping 2 of the 3 revisions gives the bucket a floor and deletes some objects. The deferral
  // below needs that floor, since it has to report it unchanged.
  const Collected first = collect(exchange.handle, 2, 0);
  ASSERT_EQ(first.reply, kOk);
  ASSERT_EQ(first.report.deferred, 0u);
  ASSERT_EQ(first.report.has_floor_after, 1u);
  const Digest floor = *scene.floor();
  EXPECT_EQ(raw(first.report.floor_after), raw(floor));
  EXPECT_GT(first.report.deleted_objects, 0u);

  // Another collector entered its tenure and went away.
  const Head open = *scene.head();
  // The head keeps its revision and epoch and only its state becomes Cleaning, with no collector
  // left to finish the work.
  scene.scene.remote.set_head(open.revision, open.ancestry_proof, open.epoch, HeadState::Cleaning);
  const auto objects = scene.object_keys();
  // Keeping only 1 revision asks for more than the first collection did, but recovery is not
  // allowed. The call succeeds with `deferred` set, reports the same floor before and after, and
  // deletes nothing.
  const Collected deferred = collect(exchange.handle, 1, 0);
  ASSERT_EQ(deferred.reply, kOk);
  EXPECT_EQ(deferred.report.available, 1u);
  EXPECT_EQ(deferred.report.deferred, 1u);
  EXPECT_EQ(deferred.report.has_floor_before, 1u);
  EXPECT_EQ(deferred.report.has_floor_after, 1u);
  EXPECT_EQ(raw(deferred.report.floor_before), raw(floor));
  EXPECT_EQ(raw(deferred.report.floor_after), raw(floor));
  EXPECT_EQ(deferred.report.epoch, open.epoch);
  EXPECT_EQ(deferred.report.deleted_objects, 0u);
  EXPECT_EQ(scene.object_keys(), objects);
  // Without permission to recover, the exchange leaves the other collector's state in place, since
  // it cannot tell an abandoned tenure from one still running.
  EXPECT_EQ(scene.head()->state, HeadState::Cleaning);

  // With recovery allowed, the call reopens the head but still reports a deferral. It ends the old
  // tenure and does not collect in the same step, so a caller that wants objects deleted has to
  // collect again.
  const Collected recovered = collect(exchange.handle, 1, 1);
  ASSERT_EQ(recovered.reply, kOk);
  EXPECT_EQ(recovered.report.deferred, 1u);
  EXPECT_EQ(scene.head()->state, HeadState::Open);
  // The new epoch marks the old tenure as over. The status reports the same number as the epoch of
  // the last collection.
  EXPECT_EQ(scene.head()->epoch, open.epoch + 1);
  const ExchangeStatusV1 status = status_of(exchange.handle);
  EXPECT_EQ(status.has_last_collection, 1u);
  EXPECT_EQ(status.last_collection_deferred, 1u);
  EXPECT_EQ(status.last_epoch, open.epoch + 1);
  // Compared with the list taken before the deferred call, so neither the deferral nor the
  // recovery removed an object.
  EXPECT_EQ(scene.object_keys(), objects);
}

TEST(ExchangeCollection, ACompletedCollectionClearsPendingMaintenance) {
  CollectionScene scene;
  Exchange exchange;
  ExchangeOptionsV1 options = exchange_defaults();
  options.retention_target = 1;
  options.retention_high_watermark = 3;
  ASSERT_EQ(open_directory(bucket_root(scene), &exchange.handle, options), kOk);
  // With a target of 1 and a high watermark of 3, the third publication reaches the watermark and
  // makes maintenance pending.
  for (int i = 0; i < 3; ++i) publish_through(exchange.handle, scene);
  ASSERT_EQ(status_of(exchange.handle).maintenance_pending, 1u);

  // Keeps 2 revisions although the retention target is 1. A completed collection started by hand
  // still clears the pending maintenance, whatever number it was asked to keep.
  const Collected collected = collect(exchange.handle, 2, 0);
  ASSERT_EQ(collected.reply, kOk);
  EXPECT_EQ(collected.report.available, 1u);
  EXPECT_EQ(collected.report.deferred, 0u);
  // The first collection in this bucket, so there is a floor only afterwards.
  EXPECT_EQ(collected.report.has_floor_before, 0u);
  EXPECT_EQ(collected.report.has_floor_after, 1u);
  EXPECT_EQ(raw(collected.report.floor_after), raw(*scene.floor()));
  EXPECT_EQ(collected.report.epoch, scene.head()->epoch);
  EXPECT_GT(collected.report.retained_objects, 0u);
  EXPECT_GT(collected.report.deleted_objects, 0u);

  const ExchangeStatusV1 status = status_of(exchange.handle);
  EXPECT_EQ(status.maintenance_pending, 0u);
  EXPECT_EQ(status.history_known, 0u);  // a collection empties the cache
  EXPECT_EQ(status.has_last_collection, 1u);
  EXPECT_EQ(status.last_collection_deferred, 0u);
  EXPECT_EQ(status.last_has_floor_before, 0u);
  EXPECT_EQ(status.last_has_floor_after, 1u);
  // The last-collection fields in the status must repeat the report the caller received, so the
  // two are compared with each other and not with fixed numbers.
  EXPECT_EQ(raw(status.last_floor_after), raw(collected.report.floor_after));
  EXPECT_EQ(status.last_epoch, collected.report.epoch);
  EXPECT_EQ(status.last_retained_objects, collected.report.retained_objects);
  EXPECT_EQ(status.last_deleted_objects, collected.report.deleted_objects);
  // Nothing left for maintenance.
  EXPECT_TRUE(same_bytes(maintain_report(exchange.handle).report, blank_report()));
}

TEST(ExchangeCollection, MaintenanceRunsTheScheduledCollection) {
  CollectionScene scene;
  Exchange exchange;
  ExchangeOptionsV1 options = exchange_defaults();
  options.retention_target = 1;
  options.retention_high_watermark = 2;
  ASSERT_EQ(open_directory(bucket_root(scene), &exchange.handle, options), kOk);
  publish_through(exchange.handle, scene);
  // The revision that should become the floor. With a target of 1 only the newest of the two
  // publications is kept, so the floor moves up to it.
  const Digest second = publish_through(exchange.handle, scene);
  // No number of revisions is passed. Maintenance takes it from the retention target given when
  // the exchange was opened.
  const Collected maintained = maintain_report(exchange.handle);
  ASSERT_EQ(maintained.reply, kOk);
  EXPECT_EQ(maintained.report.available, 1u);
  EXPECT_EQ(maintained.report.deferred, 0u);
  EXPECT_EQ(raw(maintained.report.floor_after), raw(second));
  EXPECT_EQ(status_of(exchange.handle).maintenance_pending, 0u);
}

// ---- Life cycle and attachments ----------------------------------------------------------------

TEST(ExchangeLifeCycle, CloseTwiceReleaseOnceThenTheHandleIsUnknown) {
  TempDirectory directory;
  // A plain handle instead of the guard, because this test closes and releases it itself and goes
  // on using the number after that.
  std::uint64_t handle = 0;
  ASSERT_EQ(open_directory(directory.path() / "b", &handle), kOk);
  EXPECT_EQ(release(handle), refused("exchange handle must be closed before release"));
  EXPECT_EQ(close(handle), kOk);
  // Closing again is accepted, so a host can repeat a close without tracking whether it already
  // happened. Release is different: a second one below is refused.
  EXPECT_EQ(close(handle), kOk);
  // A closed handle is still known until it is released, so its message differs from the one for
  // an unknown handle. Calls that use the exchange are refused in both states.
  const Reply closed = refused("exchange handle is closed");
  EXPECT_EQ(
      testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_ensure_current_v1(handle, e); }),
      closed);
  EXPECT_EQ(current_revision(handle).reply, closed);
  EXPECT_EQ(collect(handle, 1, 0).reply, closed);
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_maintain_v1(handle, e); }),
            closed);
  ExchangeStatusV1 status;
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_exchange_status_v1(handle, &status, sizeof status, e);
            }),
            closed);
  // Closing closed the bucket behind it.
  EXPECT_EQ(outcome_of(lookup_exchange(handle).value()->storage()->head_get()),
            "Unavailable: bucket is closed");

  EXPECT_EQ(release(handle), kOk);
  const Reply unknown = refused("exchange handle is invalid or released");
  // After the release the number no longer leads to an exchange, so close fails as well, although
  // it could be repeated before. Zero keeps its own message in both calls.
  EXPECT_EQ(release(handle), unknown);
  EXPECT_EQ(close(handle), unknown);
  EXPECT_EQ(current_revision(handle).reply, unknown);
  EXPECT_EQ(release(0), refused("exchange handle must be nonzero"));
  EXPECT_EQ(close(0), refused("exchange handle must be nonzero"));
}

TEST(ExchangeLifeCycle, AnAttachedSparseSessionHoldsTheExchangeOpen) {
  TempDirectory directory;
  Exchange exchange;
  ASSERT_EQ(open_directory(directory.path() / "b", &exchange.handle), kOk);
  // Holding the entry keeps the object alive after its handle is released, and lets the test read
  // the attachment count, which no export reports.
  std::shared_ptr<AbiExchange> entry = lookup_exchange(exchange.handle).value();
  const Reply attached = refused("exchange handle has an attached sparse session");
  {
    auto attachment = reserve_exchange_attachment(exchange.handle);
    ASSERT_TRUE(attachment.has_value());
    EXPECT_EQ(attachment->storage(), entry->storage());
    EXPECT_EQ(attachment->read_concurrency(), 16u);
    // Attachments are counted, not just flagged. With two of them, dropping one must not make the
    // exchange closable.
    auto second = reserve_exchange_attachment(exchange.handle);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(entry->attached_sessions(), 2u);
    EXPECT_EQ(close(exchange.handle), attached);
    // The exchange is also still open, but the attachment is what gets reported. Release therefore
    // checks for attachments before it asks for a close.
    EXPECT_EQ(release(exchange.handle), attached);
    // Still open.
    EXPECT_EQ(current_revision(exchange.handle).reply, kOk);
  }
  // Leaving the block destroyed both attachments, and each gave back its own count. Nothing has to
  // be called to detach.
  EXPECT_EQ(entry->attached_sessions(), 0u);
  EXPECT_EQ(close(exchange.handle), kOk);

  auto refused_attachment = reserve_exchange_attachment(exchange.handle);
  ASSERT_FALSE(refused_attachment.has_value());
  EXPECT_EQ(refused_attachment.error().message(), "exchange handle is closed");
  // The refused reservation must not leave its count behind, or the release that follows would be
  // refused for a session that does not exist.
  EXPECT_EQ(entry->attached_sessions(), 0u);
  EXPECT_EQ(release(exchange.handle), kOk);
  EXPECT_EQ(outcome_of(reserve_exchange_attachment(exchange.handle)),
            "ContractViolation: exchange handle is invalid or released");
  // Already released above, so the destructor must not try to close it.
  exchange.handle = 0;
}

TEST(ExchangeLifeCycle, TheAttachmentCountStopsAtItsLargestValue) {
  TempDirectory directory;
  Exchange exchange;
  ASSERT_EQ(open_directory(directory.path() / "b", &exchange.handle), kOk);
  std::shared_ptr<AbiExchange> entry = lookup_exchange(exchange.handle).value();
  // The largest value cannot be reached by real sessions, so it is set directly. One more
  // increment would wrap to 0, and the exchange would look free to close while sessions still used
  // it.
  entry->set_attached_for_testing(std::numeric_limits<std::uint64_t>::max());
  auto attachment = reserve_exchange_attachment(exchange.handle);
  ASSERT_FALSE(attachment.has_value());
  EXPECT_EQ(attachment.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(attachment.error().message(), "exchange attachment count is exhausted");
  EXPECT_EQ(entry->attached_sessions(), std::numeric_limits<std::uint64_t>::max());
  // Taken back to zero so that the guard's close and release are not refused because of
  // attachments that were never made.
  entry->set_attached_for_testing(0);
}

TEST(ExchangeLifeCycle, APanicUnderTheLifecycleLockPoisonsTheHandle) {
  HostBucket bucket;
  BucketAdapterV1 table = bucket.table;
  // Without the paired read, the exchange fetches the head through head_get, which is the callback
  // replaced below.
  table.cell_pair_get = nullptr;
  // The exception stands for a host callback that breaks down in the middle of a call, while the
  // exchange holds its lifecycle lock.
  table.head_get = [](void*, QuillmereRuntimeEmitV1, void*, HostErrorV1*) -> std::uint32_t {
    throw std::runtime_error("host bucket broke");
  };
  // Not held by the guard, because a poisoned handle can be neither closed nor released, as the
  // checks below show.
  std::uint64_t handle = 0;
  ASSERT_EQ(open_host(table, &handle), kOk);
  // The exception is stopped at the C boundary and comes back as status 1. Only this first call
  // reports the panic; the later ones report the poisoned lock it left behind.
  EXPECT_EQ(current_revision(handle).reply,
            (Reply{1, "panic crossed the quillmere Runtime ABI boundary"}));
  const Reply poisoned{1, "exchange lifecycle lock is poisoned"};
  EXPECT_EQ(
      testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_ensure_current_v1(handle, e); }),
      poisoned);
  // Close is refused as well, because the state the lock protects may be half changed. The handle
  // stays unusable for good.
  EXPECT_EQ(close(handle), poisoned);
  EXPECT_EQ(release(handle), poisoned);
  EXPECT_EQ(outcome_of(reserve_exchange_attachment(handle)),
            "InternalFailure: exchange lifecycle lock is poisoned");
  // Other handles are unaffected.
  Exchange healthy;
  // Opened from the bucket's unchanged table over the same host data, which shows that the poison
  // belongs to one handle and not to the bucket.
  ASSERT_EQ(open_host(bucket.table, &healthy.handle), kOk);
  EXPECT_EQ(current_revision(healthy.handle).reply, kOk);
}

// ---- Calls from inside a host bucket callback --------------------------------------------------

// What the probe saw; the callbacks run on the thread of the call that reached the bucket.
std::uint64_t probe_handle = 0;
// Filled inside the callback and read once the outer call has returned. The checks go by position,
// so a call added to the list shifts the index ranges further down.
std::vector<Reply> probe_replies;
TEST(ExchangeReentry, CallsFromACallbackAreRefusedAndTheOuterCallCompletes) {
  HostBucket bucket;
  Exchange exchange, other;
  ASSERT_EQ(open_host(bucket.table, &exchange.handle), kOk);
  ASSERT_EQ(open_host(bucket.table, &other.handle), kOk);
  // Installed after both opens. From here on, callbacks into this host can run the probe, until it
  // is removed near the end of the test.
  bucket.host.depth_probe = testing::run_callback_probe;
  probe_handle = exchange.handle;
  const std::uint64_t other_handle = other.handle;
  const ExchangeOptionsV1 options = exchange_defaults();
  const BucketAdapterV1 table = bucket.table;
  // Captures the test's locals by reference, so it may run only while this test is still active.
  // Expectations stay out of the callback: it just collects replies for later.
  testing::callback_probe_body = [&] {
    ExchangeStatusV1 status;
    BucketCounterSnapshotV1 counters;
    CollectionReportV1 report;
    std::uint8_t revision[32];
    std::uint32_t present = 0;
    std::uint64_t opened = 0;
    KeyRotationOptionsV1 rotation;
    quillmere_runtime_key_rotation_options_init_v1(&rotation);
    // A nonzero key, together with two different handles, gets the rotation past its argument
    // checks, so what refuses it is the recursion.
    rotation.new_key[0] = 1;
    KeyRotationReportV1 rotated;
    const std::string root = "/nonexistent-quillmere-probe";
    const auto h = probe_handle;
    // Assigned as a whole on each run, so a call that reaches the bucket more than once still
    // leaves exactly 15 replies, those of the last run.
    probe_replies = {
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_status_v1(h, &status, 136, e); }),
        testing::call_reply([&](ErrorV1* e) {
          return quillmere_runtime_exchange_bucket_counters_v1(h, &counters, 136, e);
        }),
        testing::call_reply([&](ErrorV1* e) {
          return quillmere_runtime_exchange_current_revision_v1(h, revision, &present, e);
        }),
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_ensure_current_v1(h, e); }),
        testing::call_reply([&](ErrorV1* e) {
          return quillmere_runtime_exchange_collect_v1(h, 1, 0, &report, 112, e);
        }),
        testing::call_reply([&](ErrorV1* e) {
          return quillmere_runtime_exchange_maintain_report_v1(h, &report, 112, e);
        }),
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_maintain_v1(h, e); }),
        testing::call_reply([&](ErrorV1* e) {
          // Names both open exchanges, and neither is closed, so nothing else about the handles
          // would explain the refusal.
          return quillmere_runtime_rotate_encryption_key_v1(&rotation, h, other_handle, &rotated,
                                                            152, e);
        }),
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_release_v1(h, e); }),
        testing::call_reply([&](ErrorV1* e) {
          return quillmere_runtime_exchange_open_with_bucket_v1(&options, &table, &opened, e);
        }),
        testing::call_reply([&](ErrorV1* e) {
          return quillmere_runtime_exchange_open_filesystem_v1(
              &options, reinterpret_cast<const std::uint8_t*>(root.data()), root.size(), &opened,
              e);
        }),
        // Close keeps its own message, whatever the handle.
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(h, e); }),
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(other_handle, e); }),
        testing::call_reply([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(0, e); }),
        // Argument checks still come first.
        testing::call_reply([&](ErrorV1* e) {
          // keep_last is 0, which is refused as it would be outside a callback. The valid collect
          // earlier in the list gets the recursion message instead.
          return quillmere_runtime_exchange_collect_v1(h, 0, 0, &report, 112, e);
        }),
    };
  };
  // The outer call that reaches the host bucket and so runs the probe. It has to finish normally,
  // and finds no revision because nothing was published to this bucket.
  const Revision revision = current_revision(exchange.handle);
  EXPECT_EQ(revision.reply, kOk);
  EXPECT_EQ(revision.present, 0u);
  // Fatal on purpose: if the probe never ran, the list would be empty and the indexing below would
  // read past its end.
  ASSERT_EQ(probe_replies.size(), 15u);
  // Positions 0 to 10 are the ordinary calls, from status to the two opens. Positions 11 to 13 are
  // the closes, of this handle, the other one and 0, and position 14 is the bad argument.
  for (std::size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe_replies[i], refused(std::string(kRecursiveEntry)));
  }
  for (std::size_t i = 11; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe_replies[i], refused(std::string(kRecursiveClose)));
  }
  EXPECT_EQ(probe_replies[14], refused("keep_last must be positive"));
  // The filesystem open was refused before it created anything.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-quillmere-probe"));
  // Removed so that the checks below reach the bucket without running the probe again.
  bucket.host.depth_probe = nullptr;
  // Both handles are still open and usable.
  EXPECT_EQ(status_of(exchange.handle).size, 136u);
  EXPECT_EQ(current_revision(other.handle).reply, kOk);
}

// ---- Key rotation ----------------------------------------------------------------------------

KeyRotationOptionsV1 rotation_options(std::uint8_t key_byte = 0x42) {
  KeyRotationOptionsV1 options;
  quillmere_runtime_key_rotation_options_init_v1(&options);
  // One repeated byte is enough for a key that is neither all zero nor equal to a key made from
  // another byte.
  std::memset(options.new_key, key_byte, sizeof options.new_key);
  return options;
}

struct Rotated {
  Reply reply;
  KeyRotationReportV1 report;
};

// The options are a pointer so that a null one can be tested. A refused rotation still returns its
// report, which the callers compare with the blank form.
Rotated rotate(const KeyRotationOptionsV1* options, std::uint64_t source, std::uint64_t target,
               std::uint32_t size = 152) {
  Rotated rotated;
  std::memset(&rotated.report, 0xEE, sizeof rotated.report);
  rotated.reply = testing::call_reply([&](ErrorV1* e) {
    return quillmere_runtime_rotate_encryption_key_v1(options, source, target, &rotated.report,
                                                      size, e);
  });
  return rotated;
}

KeyRotationReportV1 blank_rotation_report() {
  KeyRotationReportV1 report;
  quillmere_runtime_key_rotation_report_init_v1(&report);
  return report;
}

TEST(KeyRotationCall, ChecksComeInOrder) {
  TempDirectory directory;
  std::filesystem::create_directories(directory.path() / "source");
  std::filesystem::create_directory_symlink(directory.path() / "source",
                                            directory.path() / "alias");
  // One exchange for each handle state the checks can tell apart: open, open through a link to the
  // same bucket, closed and released.
  Exchange source, target, alias, closed_source, closed_target, released;
  ASSERT_EQ(open_directory(directory.path() / "source", &source.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "target", &target.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "alias", &alias.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "c1", &closed_source.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "c2", &closed_target.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "r", &released.handle), kOk);
  ASSERT_EQ(close(closed_source.handle), kOk);
  ASSERT_EQ(close(closed_target.handle), kOk);
  ASSERT_EQ(close(released.handle), kOk);
  ASSERT_EQ(release(released.handle), kOk);
  // A number that was valid and has been released, which makes it a realistic unknown handle. The
  // guard is then set to zero because there is nothing left for it to close.
  const std::uint64_t unknown = released.handle;
  released.handle = 0;

  struct Case {
    const char* name;
    std::function<void(KeyRotationOptionsV1&)> change;
    std::uint64_t source;
    std::uint64_t target;
    Reply error;
  };
  const std::uint64_t s = source.handle;
  const std::uint64_t t = target.handle;
  const auto none = [](KeyRotationOptionsV1&) {};
  // The option cases all pass 0 for both handles, so their messages also show that the options are
  // checked in full before any handle is looked at.
  const Case cases[] = {
      {"size 128", [](auto& o) { o.size = 128; }, 0, 0,
       refused("key-rotation options have the wrong structure size")},
      {"version 2", [](auto& o) { o.version = 2; }, 0, 0,
       refused("key-rotation options have an unsupported ABI version")},
      {"flags 4",
       [](auto& o) {
         o.flags = 4;
         o.engine_profile = 0;
       },
       0, 0, refused("key-rotation options contain unknown flags")},
      {"engine profile 3",
       [](auto& o) {
         // The read concurrency is invalid here too. The cases form a chain in which one case's
         // second fault becomes the main fault of the next.
         o.engine_profile = 3;
         o.read_concurrency = 0;
       },
       0, 0, refused("key-rotation engine_profile is invalid")},
      {"read 257",
       [](auto& o) {
         o.read_concurrency = 257;
         o.write_concurrency = 0;
       },
       0, 0, refused("immutable read concurrency must be between 1 and 256")},
      {"write 129",
       [](auto& o) {
         o.write_concurrency = 129;
         o.client_id_len = 5;
       },
       0, 0, refused("immutable write concurrency must be between 1 and 128")},
      {"client id null for 5 bytes", [](auto& o) { o.client_id_len = 5; }, 0, 0,
       refused("key-rotation client_id data is null for a nonempty slice")},
      {"a zero new key before the comparison",
       [](auto& o) {
         // Both keys are zero and therefore also equal, but the zero key is what gets reported.
         // Flag 1 makes the source key count, without which there would be no comparison to come
         // second.
         o.flags = 1;
         std::memset(o.new_key, 0, 32);
         std::memset(o.source_key, 0, 32);
       },
       0, 0, refused("new encryption key must not be all zero")},
      {"equal keys",
       [](auto& o) {
         o.flags = 1;
         // Copies the new key that the helper has already set, so the two are equal and not zero.
         std::memcpy(o.source_key, o.new_key, 32);
       },
       0, 0, refused("new encryption key must differ from the source key")},
      {"source 0", none, 0, 0, refused("source exchange handle must be nonzero")},
      {"target 0", none, unknown, 0, refused("target exchange handle must be nonzero")},
      {"one handle twice", none, unknown, unknown,
       refused("key rotation requires distinct source and target exchange handles")},
      {"unknown source", none, unknown, t, refused("exchange handle is invalid or released")},
      {"unknown target", none, s, unknown, refused("exchange handle is invalid or released")},
      {"one namespace through a link", none, s, alias.handle,
       refused("key rotation requires distinct source and target bucket namespaces")},
      {"closed source, closed target", none, closed_source.handle, closed_target.handle,
       refused("source exchange handle is closed")},
      {"closed target", none, s, closed_target.handle, refused("target exchange handle is closed")},
      {"a source never published to", none, s, t,
       refused("key rotation requires a published source")},
  };
  // In the handle cases both numbers are checked for zero, then for being the same, before either
  // is looked up: that is why an unknown handle can stand in there. One bucket behind two handles
  // is found next, then a closed source, then a closed target, and last a source without a
  // published head.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRotationOptionsV1 options = rotation_options();
    c.change(options);
    const Rotated rotated = rotate(&options, c.source, c.target);
    EXPECT_EQ(rotated.reply, c.error);
    // The output was valid in each of these cases, so each refusal must leave a blank report,
    // whichever check it came from.
    EXPECT_TRUE(same_bytes(rotated.report, blank_rotation_report()));
  }

  // The output comes first, and a refused output is left untouched.
  KeyRotationReportV1 report;
  std::memset(&report, 0xEE, sizeof report);
  const KeyRotationReportV1 untouched = report;
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_runtime_rotate_encryption_key_v1(nullptr, 0, 0, nullptr, 152, e);
            }),
            refused("key-rotation report output is null"));
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              // One byte short of 152. Options and handles are also unusable, but the output is
              // judged first.
              return quillmere_runtime_rotate_encryption_key_v1(nullptr, 0, 0, &report, 151, e);
            }),
            refused("key-rotation report output has the wrong structure size"));
  EXPECT_TRUE(same_bytes(report, untouched));
  const Rotated no_options = rotate(nullptr, 0, 0);
  EXPECT_EQ(no_options.reply, refused("key-rotation options are null"));
  EXPECT_TRUE(same_bytes(no_options.report, blank_rotation_report()));

  // Both handles stay open after the refusals.
  EXPECT_EQ(current_revision(s).reply, kOk);
  EXPECT_EQ(current_revision(t).reply, kOk);
}

TEST(KeyRotationCall, CopiesThePublishedHeadUnderTheNewKeyAndARerunChangesNothing) {
  CollectionScene scene;
  // Two revisions, so that the source revision in the report can be told apart as the newest one
  // and not simply the only one.
  scene.publish(2);
  TempDirectory directory;
  Exchange source, target;
  ASSERT_EQ(open_directory(bucket_root(scene), &source.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "target", &target.handle), kOk);
  const KeyRotationOptionsV1 options = rotation_options(0x42);

  const Rotated first = rotate(&options, source.handle, target.handle);
  ASSERT_EQ(first.reply, kOk);
  EXPECT_EQ(first.report.size, 152u);
  EXPECT_EQ(first.report.version, 1u);
  EXPECT_EQ(first.report.performed, 1u);
  // The scene was built without a key and the options leave flag 1 unset, so no source key
  // identity is reported and its bytes stay zero.
  EXPECT_EQ(first.report.has_source_key_identity, 0u);
  EXPECT_EQ(raw(first.report.source_key_identity), (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(first.report.page_count, CollectionScene::kPages);
  EXPECT_EQ(raw(first.report.source_revision), raw(scene.revisions().back()));
  // The expected identity is worked out here from the same 32 bytes, independently of the export.
  EncryptionKey key;
  key.fill(0x42);
  EXPECT_EQ(raw(first.report.target_key_identity), raw(wire::key_identity(wire::KeyView(key))));

  // Read through the target's own handle, to show that the rotation published a head there and did
  // not just report one.
  const Revision head = current_revision(target.handle);
  EXPECT_EQ(head.present, 1u);
  EXPECT_EQ(head.bytes, raw(first.report.target_revision));

  // The target already holds the result for this source and key, so the second run does no work:
  // `performed` is 0 and both revisions match the first report. A host can thus repeat a rotation
  // it is unsure about.
  const Rotated again = rotate(&options, source.handle, target.handle);
  ASSERT_EQ(again.reply, kOk);
  EXPECT_EQ(again.report.performed, 0u);
  EXPECT_EQ(raw(again.report.target_revision), raw(first.report.target_revision));
  EXPECT_EQ(raw(again.report.source_revision), raw(first.report.source_revision));

  // The other direction finds a target holding another database.
  KeyRotationOptionsV1 reverse = rotation_options(0x43);
  reverse.flags = 1;
  std::memcpy(reverse.source_key, key.data(), 32);
  const Rotated back = rotate(&reverse, target.handle, source.handle);
  EXPECT_EQ(back.reply.status, 18u);
  EXPECT_EQ(back.reply.message, "key-rotation target contains another published database");
  // Neither exchange's state moved.
  EXPECT_TRUE(same_bytes(status_of(source.handle), blank_status()));
  // Rotation reads and writes the buckets without recording a publication in either exchange. Both
  // statuses still equal a blank one, even for the target that has just received a head.
  EXPECT_TRUE(same_bytes(status_of(target.handle), blank_status()));
}

TEST(KeyRotationCall, ASealedSourceReportsItsKeyIdentity) {
  EncryptionKey source_key;
  source_key.fill(0x17);
  // The scene seals what it publishes with this key, so the rotation has to be given the same one
  // to read the source.
  CollectionScene scene(nullptr, source_key);
  scene.publish(1);
  TempDirectory directory;
  Exchange source, target;
  ASSERT_EQ(open_directory(bucket_root(scene), &source.handle), kOk);
  ASSERT_EQ(open_directory(directory.path() / "target", &target.handle), kOk);
  KeyRotationOptionsV1 options = rotation_options(0x42);
  // Flag 1 says that a source key is supplied. It belongs with the copy below, and together they
  // make the report carry a source key identity.
  options.flags = 1;
  std::memcpy(options.source_key, source_key.data(), 32);
  const Rotated rotated = rotate(&options, source.handle, target.handle);
  ASSERT_EQ(rotated.reply, kOk);
  EXPECT_EQ(rotated.report.has_source_key_identity, 1u);
  // Computed from the scene's key of 0x17 bytes, which differs from the new key of 0x42 bytes, so
  // a report that mixed up the two identities would fail here.
  EXPECT_EQ(raw(rotated.report.source_key_identity),
            raw(wire::key_identity(wire::KeyView(source_key))));
  EXPECT_EQ(rotated.report.performed, 1u);
}

}  // namespace
}  // namespace quillmere::exchange_exports_test
