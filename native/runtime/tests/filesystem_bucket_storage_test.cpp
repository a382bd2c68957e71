/*
 * Checks the directory bucket from inside one process by turning what it returns into short texts
 * and comparing those with expected ones. The table tests open a fresh bucket in a temporary
 * directory for each case, run a few calls, join the outcomes into one string and then look at the
 * files left behind. Helpers that plant or read files use plain system calls, so they go round the
 * bucket and round the fault injector. The injector sits between the bucket and the file system,
 * where it counts calls, holds a flush or makes one chosen call fail. Setup therefore has to be
 * finished before a fault is armed or a call count is taken as the baseline.
 */
#include "adapters/filesystem_bucket_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "fault_injecting_file_operations.hpp"
#include "remote.hpp"

namespace quillmere::filesystem_bucket_storage_test {
namespace {

namespace fs = std::filesystem;
namespace names = filesystem_bucket;
using testing::Bytes;
using testing::bytes;
using testing::key;
using testing::open_bucket;
using testing::outcome;
using testing::TempDirectory;
using testing::text;
using Call = testing::FaultInjectingFileOperations::Call;
using Fault = testing::FaultInjectingFileOperations::Fault;

// Replaces the content of an existing file, since it opens with O_TRUNC, and follows a link at the
// path. A failed ASSERT here returns from this helper alone; the calling test records the failure
// and carries on.
void write_file(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// An absent path, a directory and a link all give the marker text, because symlink_status looks at
// the name itself and does not follow it. Comparing with "" therefore proves two things at once: a
// regular file is there and it holds nothing.
std::string read_file(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return "<not a file>";
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Sorted, because a directory yields its entries in no fixed order. A directory that cannot be
// opened gives an empty list, the same as one without entries, so an empty result alone does not
// prove that the directory exists.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Asks the bucket's own naming code for the place of a key, so tests can plant or inspect the file
// behind it. A name without a shard lies directly in "objects"; otherwise the shard is a directory
// in between, which this function does not create.
fs::path object_path(const fs::path& root, const BucketKey& key) {
  const names::ObjectName name = names::encoded_name(key);
  fs::path path = root / "objects";
  if (!name.shard.empty()) path /= name.shard;
  return path / name.file;
}

// The separator goes in once something has been written, so an empty first part leaves no trace:
// {"", "a"} gives "a", while {"a", ""} gives "a | ".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " | ") + part;
  return out;
}

// The brackets keep an empty listing, "[]", apart from a failed one, which shows as the error's
// text.
std::string key_list(const Result<std::vector<BucketKey>>& keys) {
  if (!keys) return outcome(keys);
  std::vector<std::string> texts;
  for (const BucketKey& key : *keys) texts.push_back(key.text());
  return "[" + joined(texts) + "]";
}

// Folds a success and a failure into one string, so that a table row can expect either. The branch
// has to be if constexpr: both arms would otherwise be compiled for every T, and text() is meant
// for bytes, not for a bool.
template <typename T>
std::string value_or_outcome(const Result<T>& result) {
  if (!result) return outcome(result);
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return text(*result);
  }
}

// Both keys come from digests, so which of the two sorts first is not evident from the source.
// Expectations about listings use std::min and std::max for that reason.
const std::string kPiece = remote::piece_key(Digest::of(std::string_view("page"))).text();
const std::string kOtherPiece = remote::piece_key(Digest::of(std::string_view("other"))).text();
// Long enough for the naming code to give it a shard, whereas the piece keys are stored directly
// in "objects". Tests that need the shard path use this key.
const std::string kLongKey = std::string(130, 'l');

// ---- Opening ------------------------------------------------------------------------------------

TEST(FilesystemBucketOpenTest, CreatesTheLayoutAndReopensWithoutRemovingAnything) {
  TempDirectory directory;
  const fs::path root = directory.path() / "a" / "b" / "bucket";
  {
    // The inner scope destroys this bucket before the second open, so what is read later comes
    // from the disk and not from a live object.
    auto bucket = open_bucket(root);
    EXPECT_TRUE(bucket->root().is_absolute());
    ASSERT_TRUE(bucket->put(key("keep"), bytes("kept")));
    ASSERT_TRUE(bucket->head_swap(std::nullopt, bytes("h")).value());
  }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"cells", "locks", "objects", "staging"}));
  std::vector<std::string> expected_locks;
  for (const std::string& name : names::lock_names()) expected_locks.push_back(name);
  std::ranges::sort(expected_locks);
  EXPECT_EQ(entries(root / "locks"), expected_locks);
  // Lock files carry no content. Because read_file marks anything but a regular file, the empty
  // text also shows that each name is a real file.
  for (const std::string& name : expected_locks) {
    EXPECT_EQ(read_file(root / "locks" / name), "") << name;
  }

  // The second open finds the complete layout and goes through the same steps as the first. It
  // must leave the stored object and the head as they were, and must not leave files of its own in
  // staging.
  auto reopened = open_bucket(root);
  EXPECT_EQ(text(reopened->get(key("keep")).value()), "kept");
  EXPECT_EQ(text(reopened->head_get().value()), "h");
  EXPECT_EQ(entries(root / "staging"), std::vector<std::string>{});
}

// A link is accepted for the root itself, which the caller chose, but not for the directories the
// bucket keeps inside it. The error kinds differ too: a root that is no directory is an
// InvalidArgument, while a wrong entry inside the root is Unavailable.
TEST(FilesystemBucketOpenTest, RefusesRootsAndInternalDirectoriesThatAreNotRealDirectories) {
  TempDirectory directory;
  const fs::path base = directory.path();
  write_file(base / "plain", "x");
  fs::create_directories(base / "target");
  fs::create_symlink(base / "target", base / "linked-root");
  fs::create_directories(base / "linked-objects");
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", base / "linked-objects" / "objects");
  fs::create_directories(base / "file-cells");
  write_file(base / "file-cells" / "cells", "");
  fs::create_directories(base / "dangling-locks");
  fs::create_symlink(base / "nowhere", base / "dangling-locks" / "locks");

  // The two failures below "plain" end in different system texts. Creating a directory where the
  // file itself stands gives "File exists", while going through the file to "sub" gives "Not a
  // directory".
  const struct {
    const char* name;
    fs::path root;
    std::string result;
  } cases[] = {
      {"root is a regular file", base / "plain",
       "InvalidArgument: bucket directory path is not a directory: " + (base / "plain").string() +
           ": File exists"},
      {"root below a regular file", base / "plain" / "sub",
       "InvalidArgument: bucket directory path is not a directory: " +
           (base / "plain" / "sub").string() + ": Not a directory"},
      {"empty root", fs::path(), "Unavailable: bucket filesystem open failed: Invalid argument"},
      {"root that links to a directory", base / "linked-root", "ok"},
      {"objects links to a directory", base / "linked-objects",
       "Unavailable: bucket internal path is not a real directory: " +
           (base / "linked-objects" / "objects").string()},
      {"cells is a regular file", base / "file-cells",
       "Unavailable: bucket internal path is not a real directory: " +
           (base / "file-cells" / "cells").string()},
      {"locks is a dangling link", base / "dangling-locks",
       "Unavailable: bucket internal path is not a real directory: " +
           (base / "dangling-locks" / "locks").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(FilesystemBucketStorage::open(c.root)), c.result);
  }
  // Refusing is not enough; the links must not have been used on the way. Nothing appeared in the
  // directory behind "objects", and the target of the dangling "locks" link was not created.
  // symlink_status makes the last check notice even a dangling link at that place.
  EXPECT_EQ(entries(base / "elsewhere"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "nowhere")));
}

// Recovery deletes an entry when its name has the staging pattern and it is a regular file. Of the
// planted entries two qualify: "write-12-7.tmp" and the same numbers followed by a 64-character
// digest. A non-number in the name, the short suffix "zz", an unrelated name, a directory and a
// link all stay.
TEST(FilesystemBucketOpenTest, RemovesOnlyTheStagingFilesOfDeadWriters) {
  TempDirectory directory;
  const fs::path root = directory.path() / "bucket";
  // Lays out the directories and closes again at the end of the statement, so the files planted
  // next belong to no running bucket.
  open_bucket(root);
  const std::string digest(64, 'd');
  const fs::path staging = root / "staging";
  write_file(staging / ("write-12-7-" + digest + ".tmp"), "partial");
  write_file(staging / "write-12-7.tmp", "partial");
  write_file(staging / "write-x-7.tmp", "");
  write_file(staging / "write-12-7-zz.tmp", "");
  write_file(staging / "notes.txt", "");
  fs::create_directory(staging / "write-1-2.tmp");
  write_file(directory.path() / "outside.tmp", "outside");
  // The name is a proper staging name, so the entry's type is all that keeps it from being
  // removed. The target's content is compared at the end as well.
  fs::create_symlink(directory.path() / "outside.tmp", staging / "write-3-4.tmp");

  open_bucket(root);
  EXPECT_EQ(entries(staging), (std::vector<std::string>{"notes.txt", "write-1-2.tmp",
                                                        "write-12-7-zz.tmp", "write-3-4.tmp",
                                                        "write-x-7.tmp"}));
  EXPECT_EQ(read_file(directory.path() / "outside.tmp"), "outside");
}

// ---- Objects and cells --------------------------------------------------------------------------

TEST(FilesystemBucketStorageTest, ObjectsAndCellsBehaveAsAnImmutableStoreWithTwoSwappedCells) {
  using Bucket = FilesystemBucketStorage;
  // Each row gets its own bucket, so rows do not depend on one another. The root is passed along
  // for rows that look at files or plant them behind the bucket's back.
  const struct {
    const char* name;
    std::function<std::string(Bucket&, const fs::path&)> run;
    std::string result;
  } cases[] = {
      {"the same bytes twice are stored once",
       [](Bucket& b, const fs::path& root) {
         auto first = b.put(key(kPiece), bytes("one"));
         auto second = b.put(key(kPiece), bytes("one"));
         // Taken after both puts: the write counter stands at 2 because it counts the repeated put
         // as well, and the identical counter at 1 says that one of them found its bytes already
         // there. The single file then holds "one".
         const auto counters = b.counters().values;
         return joined({outcome(first), outcome(second), read_file(object_path(root, key(kPiece))),
                        std::to_string(counters[Bucket::kObjectWrites]),
                        std::to_string(counters[Bucket::kIdenticalWrites])});
       },
       "ok | ok | one | 2 | 1"},
      {"other bytes under a stored key are a conflict",
       [](Bucket& b, const fs::path&) {
         (void)b.put(key(kPiece), bytes("one"));
         // The refused put must leave the first value readable, which the second element checks. A
         // conflict is an error and not a silent overwrite, since a key stands for one content.
         return joined({outcome(b.put(key(kPiece), bytes("two"))),
                        value_or_outcome(b.get(key(kPiece)))});
       },
       "Conflict: immutable bucket object disagrees: " + kPiece + " | one"},
      {"an absent key is missing, does not exist and deletes",
       [](Bucket& b, const fs::path&) {
         return joined({value_or_outcome(b.get(key(kPiece))),
                        value_or_outcome(b.exists(key(kPiece))), outcome(b.remove(key(kPiece)))});
       },
       "Missing: " + kPiece + " | false | ok"},
      {"a stored key is read, exists, deletes and is gone",
       [](Bucket& b, const fs::path&) {
         (void)b.put(key(kPiece), bytes("one"));
         // The elements depend on their order: read, exists, remove, exists, put, read. A braced
         // list is evaluated from left to right, so this is well defined; the same calls as plain
         // function arguments could run in another order. The last two show that a removed key may
         // be stored again.
         return joined({value_or_outcome(b.get(key(kPiece))),
                        value_or_outcome(b.exists(key(kPiece))), outcome(b.remove(key(kPiece))),
                        value_or_outcome(b.exists(key(kPiece))),
                        outcome(b.put(key(kPiece), bytes("again"))),
                        value_or_outcome(b.get(key(kPiece)))});
       },
       "one | true | ok | false | ok | again"},
      {"an empty object is an object",
       [](Bucket& b, const fs::path&) {
         (void)b.put(key("empty"), bytes(""));
         return joined({value_or_outcome(b.exists(key("empty"))),
                        std::to_string(b.get(key("empty")).value().size())});
       },
       "true | 0"},
      {"a directory where an object should be",
       [](Bucket& b, const fs::path& root) {
         // create_directory makes a single level, which is enough because this key has no shard.
         // All three calls must report the odd entry; treating it as absent would turn the read
         // into Missing and the existence check into false.
         fs::create_directory(object_path(root, key(kPiece)));
         return joined({value_or_outcome(b.get(key(kPiece))),
                        value_or_outcome(b.exists(key(kPiece))),
                        outcome(b.put(key(kPiece), bytes("x")))});
       },
       joined({"Unavailable: bucket path is not a regular file: " + kPiece,
               "Unavailable: bucket path is not a regular file: " + kPiece,
               "Unavailable: bucket path is not a regular file: " + kPiece})},
      {"a long key lives in a shard and is listed under its key",
       [](Bucket& b, const fs::path& root) {
         (void)b.put(key(kLongKey), bytes("long"));
         // The shard directory outlives its last object: after the removal it is still a
         // directory, which to_string turns into the final "1".
         const names::ObjectName name = names::encoded_name(key(kLongKey));
         return joined({read_file(root / "objects" / name.shard / name.file),
                        value_or_outcome(b.get(key(kLongKey))),
                        key_list(b.list(BucketPrefix::parse("").value())),
                        outcome(b.remove(key(kLongKey))),
                        std::to_string(fs::is_directory(root / "objects" / name.shard))});
       },
       "long | long | [" + kLongKey + "] | ok | 1"},
      {"listing filters by prefix, sorts, and skips names that are not objects",
       [](Bucket& b, const fs::path& root) {
         // "pieces" is here to test the prefix: it lacks the slash, so it is left out for
         // "pieces/" and included for the empty prefix. The long key of l's sorts before it and
         // "revisions/x" after it.
         for (const std::string& k : {kPiece, kOtherPiece, std::string("revisions/x"),
                                      std::string("pieces"), kLongKey}) {
           (void)b.put(key(k), bytes(k));
         }
         // Each planted entry misses the form of a stored object in one way: upper-case digits, no
         // suffix, a directory level too many, or a link in place of a file. A listing has to pass
         // over them without failing, because they are not the bucket's own objects.
         write_file(root / "objects" / "7069656365732F61.obj", "upper-case hex");
         write_file(root / "objects" / "70696563657361", "no suffix");
         fs::create_directories(root / "objects" / "70" / "69");
         write_file(root / "objects" / "70" / "69" / "656365732f62.obj", "too deep");
         fs::create_symlink(object_path(root, key(kPiece)),
                            root / "objects" / "7069656365732f63.obj");
         // key_list and joined use the same separator. The expected text can therefore be put
         // together key by key, with the opening bracket glued to the first key and the closing
         // one to the last.
         return joined({key_list(b.list(BucketPrefix::parse("pieces/").value())),
                        key_list(b.list(BucketPrefix::parse("").value()))});
       },
       joined({"[" + std::min(kPiece, kOtherPiece), std::max(kPiece, kOtherPiece) + "]",
               "[" + kLongKey, "pieces", std::min(kPiece, kOtherPiece),
               std::max(kPiece, kOtherPiece), "revisions/x]"})},
      {"the head is written only against what it holds",
       [](Bucket& b, const fs::path& root) {
         // Traced: the head is absent, so expecting nothing writes h1. Expecting nothing again
         // fails because h1 is there, expecting h0 fails because it differs, and expecting h1
         // writes h4. A lost swap is the value false and not an error, which lets callers tell
         // losing from a failing disk.
         return joined({value_or_outcome(b.head_get()),
                        value_or_outcome(b.head_swap(std::nullopt, bytes("h1"))),
                        value_or_outcome(b.head_swap(std::nullopt, bytes("h2"))),
                        value_or_outcome(b.head_swap(bytes("h0"), bytes("h3"))),
                        value_or_outcome(b.head_swap(bytes("h1"), bytes("h4"))),
                        read_file(root / "cells" / "head")});
       },
       "Missing: head | true | false | false | true | h4"},
      {"a floor is never expected into existence",
       [](Bucket& b, const fs::path&) {
         // Expecting "f" of an absent floor is a mismatch, so it yields false and leaves the cell
         // missing; just the expectation of nothing can create it. The final head read shows that
         // the two cells are separate.
         return joined({value_or_outcome(b.floor_swap(bytes("f"), bytes("f1"))),
                        value_or_outcome(b.floor_get()),
                        value_or_outcome(b.floor_swap(std::nullopt, bytes("f1"))),
                        value_or_outcome(b.floor_get()), value_or_outcome(b.head_get())});
       },
       "false | Missing: floor | true | f1 | Missing: head"},
      {"a cell holding something else than a file",
       [](Bucket& b, const fs::path& root) {
         // Expecting nothing must not succeed here. An entry that is no file is neither a value
         // nor an absence, so the swap reports it instead of putting its file in the place.
         fs::create_directory(root / "cells" / "floor");
         return joined({value_or_outcome(b.floor_get()),
                        value_or_outcome(b.floor_swap(std::nullopt, bytes("f")))});
       },
       "Unavailable: bucket path is not a regular file: floor | "
       "Unavailable: bucket path is not a regular file: floor"},
      {"a closed bucket refuses everything",
       [](Bucket& b, const fs::path&) {
         (void)b.put(key(kPiece), bytes("one"));
         // Nine calls follow, which is where the 9 in the expected text comes from. The cells were
         // never written, so their reads would say Missing if the check for a closed bucket came
         // after the look at the disk.
         b.close();
         return joined({value_or_outcome(b.get(key(kPiece))),
                        outcome(b.put(key(kPiece), bytes("one"))),
                        value_or_outcome(b.exists(key(kPiece))),
                        key_list(b.list(BucketPrefix::parse("").value())),
                        outcome(b.remove(key(kPiece))), value_or_outcome(b.head_get()),
                        value_or_outcome(b.head_swap(std::nullopt, bytes("h"))),
                        value_or_outcome(b.floor_get()),
                        value_or_outcome(b.floor_swap(std::nullopt, bytes("f")))});
       },
       joined(std::vector<std::string>(9, "Unavailable: bucket is closed"))},
      {"counters count what happened",
       [](Bucket& b, const fs::path&) {
         (void)b.put(key(kPiece), bytes("one"));
         (void)b.put(key(kPiece), bytes("one"));
         (void)b.put(key(kPiece), bytes("two"));
         (void)b.get(key(kPiece));
         (void)b.get(key(kOtherPiece));
         (void)b.exists(key(kOtherPiece));
         (void)b.list(BucketPrefix::parse("").value());
         (void)b.remove(key(kOtherPiece));
         (void)b.head_swap(std::nullopt, bytes("h"));
         (void)b.head_swap(std::nullopt, bytes("h"));
         (void)b.head_get();
         (void)b.floor_get();
         std::vector<std::string> values;
         // All counters are compared in index order, zeros included. Adding a counter or moving
         // one changes the expected string below.
         for (std::uint64_t value : b.counters().values) values.push_back(std::to_string(value));
         return joined(values);
       },
       "1 | 3 | 1 | 1 | 1 | 1 | 1 | 2 | 1 | 0 | 0 | 0 | 0 | 0 | 0 | 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory directory;
    const fs::path root = directory.path() / "bucket";
    auto bucket = open_bucket(root);
    EXPECT_EQ(c.run(*bucket, root), c.result);
    // Holds for every row, also for those whose put was refused: no staging file may survive the
    // call that made it.
    EXPECT_EQ(entries(root / "staging"), std::vector<std::string>{});
  }
}

// A put can pass its check for a closed bucket and then wait a long time for the stripe lock. It
// has to check again once it owns the lock, or it would write into a bucket that was closed in the
// meantime.
TEST(FilesystemBucketStorageTest, APutWaitingForItsStripeWhenTheBucketClosesIsRefused) {
  TempDirectory directory;
  const fs::path root = directory.path() / "bucket";
  testing::FaultInjectingFileOperations operations;
  auto bucket = open_bucket(root, operations);
  // Takes the very lock file that the put will need, from outside the bucket. The key must be the
  // same, because the lock's name is derived from it.
  auto held = platform::FileLock::acquire(root / "locks" / names::stripe_lock_name(key(kPiece)),
                                          false);
  ASSERT_TRUE(held);
  const std::size_t locks_before = operations.count(Call::Lock);
  std::string result;
  std::thread writer([&] { result = outcome(bucket->put(key(kPiece), bytes("one"))); });
  // The writer has passed its first check and is at the lock.
  while (operations.count(Call::Lock) == locks_before) std::this_thread::yield();
  // The counter shows that the lock call was made, not that the thread is already blocked in it.
  // The pause gives it time to get there; the expected result is the same if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bucket->close();
  // Overwriting the held lock with an error destroys it and so releases it. This must come after
  // close(): released earlier, the put could finish before the bucket closes and would return ok.
  held = std::unexpected(platform::IoError(0));
  writer.join();
  EXPECT_EQ(result, "Unavailable: bucket is closed");
  EXPECT_EQ(entries(root / "objects"), std::vector<std::string>{});
  EXPECT_EQ(bucket->counters().values[FilesystemBucketStorage::kObjectWrites], 0u);
}

// A cell above the limit is not returned as a value; the read ends in an Integrity error. A swap
// sees that something is there and declines, without replacing it.
TEST(FilesystemBucketStorageTest, OversizedCellsAreRefusedWithoutBeingReadWhole) {
  TempDirectory directory;
  const fs::path root = directory.path() / "bucket";
  testing::FaultInjectingFileOperations operations;
  auto bucket = open_bucket(root, operations);
  // 64 MiB that cost no disk: only a reader that reads everything would notice the size.
  for (const char* cell : {"head", "floor"}) {
    // ftruncate extends the file without writing data, so it reads as zero bytes. Those are
    // neither JSON nor a digest, hence the two different error texts for head and floor.
    const int fd = ::open((root / "cells" / cell).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  const std::size_t reads_before = operations.count(Call::ReadAt);
  auto head = bucket->head_get();
  EXPECT_EQ(outcome(head), "Integrity: invalid wire JSON: unexpected value");
  EXPECT_EQ(outcome(bucket->floor_get()),
            "Integrity: invalid wire record: floor is not a lowercase SHA-256 digest");
  EXPECT_EQ(value_or_outcome(bucket->head_swap(std::nullopt, bytes("h"))), "false");
  // The three calls before this share the six reads. Reading 64 MiB in full for even one of them
  // would take far more unless the single reads were huge. The baseline is taken after opening, so
  // reads made there do not count.
  EXPECT_LE(operations.count(Call::ReadAt) - reads_before, 6u);
  EXPECT_EQ(fs::file_size(root / "cells" / "head"), 64u << 20);

  // A cell at the limit is read whole.
  write_file(root / "cells" / "floor", std::string(FilesystemBucketStorage::kCellLimit, 'f'));
  // The limit is inclusive: exactly kCellLimit bytes still come back, and they come back unparsed,
  // although a row of f's of that length need not be a proper floor.
  EXPECT_EQ(bucket->floor_get().value().size(), FilesystemBucketStorage::kCellLimit);
}

TEST(FilesystemBucketStorageTest, AnObjectIsReadWholeIntoOneAllocationOfItsSize) {
  TempDirectory directory;
  auto bucket = open_bucket(directory.path() / "bucket");
  // Around the first read's step and past it: a reader that grew its buffer as it went would hold
  // up to twice the object.
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, (std::size_t{1} << 20) + 1,
                                 (std::size_t{3} << 20) + 5}) {
    SCOPED_TRACE(size);
    Bytes object(size);
    // Neighbouring bytes differ by 7 modulo 256, so a byte lost or repeated between two reads
    // shifts the rest and shows in the comparison. Adding the size makes the objects start
    // differently as well.
    for (std::size_t i = 0; i < size; ++i) object[i] = static_cast<std::uint8_t>(i * 7 + size);
    const BucketKey name = key(remote::piece_key(Digest::of(object)).text());
    ASSERT_EQ(outcome(bucket->put(name, object)), "ok");
    auto read = bucket->get(name);
    ASSERT_TRUE(read) << outcome(read);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes.
    EXPECT_TRUE(*read == object);
    // One spare byte is allowed. A buffer doubled from 1 MiB to take 1,048,577 bytes would have a
    // capacity of 2,097,152 and fail here.
    EXPECT_LE(read->capacity(), size + 1);
  }
}

TEST(FilesystemBucketStorageTest, AnObjectReadInPartsComesInOrderThroughOneBoundedBuffer) {
  TempDirectory directory;
  auto bucket = open_bucket(directory.path() / "bucket");
  constexpr std::size_t kPart = 4096;
  // The sizes sit on both sides of a part's boundary: nothing, less than one part, exactly one,
  // one byte more, and several parts with a remainder.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPart - 1, kPart, kPart + 1,
                                 3 * kPart + 5, (std::size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    Bytes object(size);
    for (std::size_t i = 0; i < size; ++i) object[i] = static_cast<std::uint8_t>(i * 13 + size);
    const BucketKey name = key(remote::piece_key(Digest::of(object)).text());
    ASSERT_EQ(outcome(bucket->put(name, object)), "ok");
    const auto reads_before = bucket->counters().values[FilesystemBucketStorage::kObjectReads];
    Bytes read;
    std::vector<std::size_t> parts;
    // The span does not own its bytes, so the callback copies them before it returns. The sizes
    // are kept apart from the content, because joined bytes alone would not show where the cuts
    // were.
    const Status status = bucket->read_parts(name, kPart, [&](std::span<const std::uint8_t> part) {
      parts.push_back(part.size());
      read.insert(read.end(), part.begin(), part.end());
      return Status{};
    });
    ASSERT_EQ(outcome(status), "ok");
    EXPECT_TRUE(read == object);
    // Every part full but the last, none empty.
    EXPECT_EQ(parts.size(), (size + kPart - 1) / kPart);
    // For 3 * 4096 + 5 bytes there are four parts: three of 4096, then 12293 - 3 * 4096 = 5. For
    // exactly 4096 the only part is the last one and is full. For size 0 the count is 0, so the
    // callback does not run and this loop is skipped.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i], i + 1 < parts.size() ? kPart : size - i * kPart);
    }
    // One read in parts counts as one object read, whatever the number of parts, and an empty
    // object counts too.
    EXPECT_EQ(bucket->counters().values[FilesystemBucketStorage::kObjectReads], reads_before + 1);
  }
}

// Reading in parts must report an absent key and a closed bucket with the same text as get(),
// which is why the expectations are computed from get() and not written out.
TEST(FilesystemBucketStorageTest, AReadInPartsFailsAsAWholeReadDoes) {
  TempDirectory directory;
  auto bucket = open_bucket(directory.path() / "bucket");
  // At 4096 bytes a part this object would take three calls, so a count of one shows that the read
  // stopped early.
  const Bytes object(10'000, 7);
  const BucketKey stored = key(remote::piece_key(Digest::of(object)).text());
  ASSERT_EQ(outcome(bucket->put(stored, object)), "ok");
  const auto read_in_parts = [&](const BucketKey& name, std::size_t& calls) {
    return bucket->read_parts(name, 4096, [&](std::span<const std::uint8_t>) {
      ++calls;
      return Status(fail(ErrorKind::Unavailable, "consumer gave up"));
    });
  };

  std::size_t calls = 0;
  // The consumer's failure ends the read at its first part.
  EXPECT_EQ(outcome(read_in_parts(stored, calls)), "Unavailable: consumer gave up");
  EXPECT_EQ(calls, 1u);
  const BucketKey absent = key(remote::piece_key(Digest::of("absent")).text());
  EXPECT_EQ(outcome(read_in_parts(absent, calls)), outcome(bucket->get(absent)));
  bucket->close();
  EXPECT_EQ(outcome(read_in_parts(stored, calls)), outcome(bucket->get(stored)));
  // Still one: neither the absent key nor the closed bucket reached the consumer, so it is not
  // handed anything before the failure is known.
  EXPECT_EQ(calls, 1u);
}

// Puts that rename into "objects" together share its flushes, but none returns before a flush
// that began after its own rename has ended, and a failed flush fails exactly the puts it covered.
// The first put's flush is held until every other put has renamed: it began too early for them.
TEST(FilesystemBucketStorageTest, ConcurrentPutsShareDirectoryFlushesBegunAfterTheirRenames) {
  constexpr std::size_t kWriters = 6;
  // Objects of distinct stripes, so no put waits for another's stripe lock.
  std::vector<std::pair<BucketKey, Bytes>> objects;
  std::vector<std::size_t> stripes;
  // Tries numbered objects until six have different stripes, skipping those whose stripe is taken.
  // The stripe is recorded before the key is moved into the list, because the moved-from key must
  // not be asked for it.
  for (int i = 0; objects.size() < kWriters; ++i) {
    Bytes object = bytes("object " + std::to_string(i));
    BucketKey name = key(remote::piece_key(Digest::of(object)).text());
    if (std::ranges::find(stripes, names::stripe(name)) != stripes.end()) continue;
    stripes.push_back(names::stripe(name));
    objects.emplace_back(std::move(name), std::move(object));
  }
  const std::string durability_failure =
      "Unavailable: bucket filesystem directory durability failed: Input/output error";
  const struct {
    const char* name;
    std::optional<std::size_t> failing_flush;  // of "objects", counted from 0
    std::string first_put;
    std::string later_puts;
  } cases[] = {
      {"no failure", std::nullopt, "ok", "ok"},
      {"the early flush fails", 0, durability_failure, "ok"},
      {"the shared flush fails", 1, "ok", durability_failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory directory;
    const fs::path root = directory.path() / "bucket";
    testing::FaultInjectingFileOperations operations;
    auto bucket = open_bucket(root, operations);
    if (c.failing_flush) {
      // The fault lets that many matching flushes pass before it strikes: 0 hits the flush of the
      // first put, 1 the flush shared by the others. The path restricts it to "objects", so
      // flushes of staging files are not counted.
      operations.inject(Fault{.call = Call::Sync, .path_end = "/bucket/objects",
                              .after = *c.failing_flush});
    }
    // Baseline taken after opening, so that the differences below count just the renames of these
    // puts.
    const std::size_t renames_before = operations.count(Call::RenameAt);
    std::atomic<bool> others_may_start{false};
    std::mutex flushes_mutex;
    std::vector<std::size_t> renames_at_flush;
    // Runs in the thread that is about to flush, before the flush itself. Holding this hook
    // therefore holds the flush, and the number it records is how many renames had been made by
    // then.
    operations.before_sync([&](const fs::path& path) {
      if (path.filename() != "objects") return;
      std::size_t renamed = operations.count(Call::RenameAt) - renames_before;
      {
        // Several putting threads may enter the hook. The lock covers just the recording and is
        // released before the wait below; otherwise a later flush would be stuck here until the
        // first one is let go.
        std::lock_guard lock(flushes_mutex);
        renames_at_flush.push_back(renamed);
        if (renames_at_flush.size() > 1) return;
      }
      // Set after the first flush has recorded its count, which fixes that count at 1. The wait
      // that follows ends once all six puts have renamed, so puts must be able to rename while a
      // flush is running; if they could not, the test would hang.
      others_may_start = true;
      while (operations.count(Call::RenameAt) - renames_before < kWriters) {
        std::this_thread::yield();
      }
    });

    std::vector<std::string> results(kWriters);
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        if (i > 0) {
          while (!others_may_start) std::this_thread::yield();
        }
        results[i] = outcome(bucket->put(objects[i].first, objects[i].second));
      });
    }
    for (std::thread& writer : writers) writer.join();
    // The hook refers to locals of this iteration, so it is taken out before they go away. All
    // threads have been joined, so none can still be inside it.
    operations.before_sync(nullptr);

    EXPECT_EQ(results[0], c.first_put);
    for (std::size_t i = 1; i < kWriters; ++i) EXPECT_EQ(results[i], c.later_puts) << i;
    // The held flush began after the first rename only; one more, begun after every rename,
    // served all the others.
    EXPECT_EQ(renames_at_flush, (std::vector<std::size_t>{1, kWriters}));
    // The objects are readable even in the cases where a put failed. The rename had already
    // happened; what the failed flush leaves open is whether it would survive a crash.
    for (const auto& [name, object] : objects) EXPECT_EQ(bucket->get(name).value(), object);
  }
}

// ---- Links --------------------------------------------------------------------------------------

// Whoever can write the bucket directory plants links to files outside it; nothing outside is
// read, written, created or locked.
TEST(FilesystemBucketStorageTest, LinksPlantedInsideTheBucketAreNeverFollowed) {
  using Bucket = FilesystemBucketStorage;
  const names::ObjectName long_name = names::encoded_name(key(kLongKey));
  // The link is planted in a bucket that is already open, then the calls run, and the expected
  // text is built from the root because some messages contain a full path.
  const struct {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> plant;
    std::function<std::string(Bucket&)> run;
    std::function<std::string(const fs::path& root)> result;
  } cases[] = {
      {"object", [](const fs::path& root, const fs::path& outside) {
         fs::create_symlink(outside / "secret", object_path(root, key(kPiece)));
       },
       [](Bucket& b) {
         return joined({value_or_outcome(b.get(key(kPiece))),
                        value_or_outcome(b.exists(key(kPiece))),
                        outcome(b.put(key(kPiece), bytes("new"))),
                        key_list(b.list(BucketPrefix::parse("").value()))});
       },
       [](const fs::path&) {
         // Direct access to the key reports the link, while the listing passes over it and stays
         // empty. The put refuses as well and does not replace the link with its own file.
         const std::string refused = "Unavailable: bucket path is not a regular file: " + kPiece;
         return joined({refused, refused, refused, "[]"});
       }},
      {"object pointing nowhere", [](const fs::path& root, const fs::path& outside) {
         // With no target, a lookup that followed the link would call the key absent, and a write
         // through it would create the file outside.
         fs::create_symlink(outside / "absent", object_path(root, key(kPiece)));
       },
       [](Bucket& b) { return outcome(b.put(key(kPiece), bytes("new"))); },
       [](const fs::path&) { return "Unavailable: bucket path is not a regular file: " + kPiece; }},
      {"cell", [](const fs::path& root, const fs::path& outside) {
         fs::create_symlink(outside / "secret", root / "cells" / "head");
       },
       [](Bucket& b) {
         // "outside" is what the linked file contains, so a swap that followed the link would
         // match and win. Expecting nothing covers the opposite mistake, taking the link for an
         // empty cell.
         return joined({value_or_outcome(b.head_get()),
                        value_or_outcome(b.head_swap(bytes("outside"), bytes("new"))),
                        value_or_outcome(b.head_swap(std::nullopt, bytes("new")))});
       },
       [](const fs::path&) {
         const std::string refused = "Unavailable: bucket path is not a regular file: head";
         return joined({refused, refused, refused});
       }},
      {"stripe lock", [](const fs::path& root, const fs::path& outside) {
         // The lock file is exchanged after opening, and the put still notices, because the entry
         // is checked when the lock is taken and not just at the start.
         const fs::path lock = root / "locks" / names::stripe_lock_name(key(kPiece));
         fs::remove(lock);
         fs::create_symlink(outside / "absent", lock);
       },
       [](Bucket& b) { return outcome(b.put(key(kPiece), bytes("new"))); },
       [](const fs::path&) {
         return std::string(
             "Unavailable: bucket filesystem locking failed: lock anchor is not a regular file");
       }},
      {"cell lock", [](const fs::path& root, const fs::path& outside) {
         // Here the link has an existing target, so following it would put a lock on a file
         // outside. The dangling link of the previous row would instead create one.
         fs::remove(root / "locks" / "floor.lock");
         fs::create_symlink(outside / "secret", root / "locks" / "floor.lock");
       },
       [](Bucket& b) { return value_or_outcome(b.floor_swap(std::nullopt, bytes("f"))); },
       [](const fs::path&) {
         return std::string(
             "Unavailable: bucket filesystem locking failed: lock anchor is not a regular file");
       }},
      {"shard", [long_name](const fs::path& root, const fs::path& outside) {
         // The target is a real directory and would serve perfectly well as a shard if it were
         // followed. The comparison of its entries after the run shows that the put left nothing
         // there.
         fs::create_symlink(outside / "directory", root / "objects" / long_name.shard);
       },
       [](Bucket& b) {
         return joined({outcome(b.put(key(kLongKey), bytes("new"))),
                        value_or_outcome(b.get(key(kLongKey))),
                        value_or_outcome(b.exists(key(kLongKey))), outcome(b.remove(key(kLongKey))),
                        key_list(b.list(BucketPrefix::parse("").value()))});
       },
       [long_name](const fs::path& root) {
         const std::string refused = "Unavailable: bucket internal path is not a real directory: " +
                                     (root / "objects" / long_name.shard).string();
         return joined({refused, refused, refused, refused, "[]"});
       }},
      {"shard that is a file", [long_name](const fs::path& root, const fs::path&) {
         write_file(root / "objects" / long_name.shard, "");
       },
       [](Bucket& b) { return outcome(b.put(key(kLongKey), bytes("new"))); },
       [long_name](const fs::path& root) {
         return "Unavailable: bucket internal path is not a real directory: " +
                (root / "objects" / long_name.shard).string();
       }},
      {"directories swapped for links after opening",
       [](const fs::path& root, const fs::path& outside) {
         // The calls succeed because the open bucket keeps working in the directories it opened,
         // wherever they have been moved. If it looked the names up again, the new object and the
         // head would land in the directory outside, which must stay empty.
         for (const char* name : {"objects", "staging", "cells"}) {
           fs::rename(root / name, root / (std::string(name) + "-moved"));
           fs::create_symlink(outside / "directory", root / name);
         }
       },
       [](Bucket& b) {
         return joined({outcome(b.put(key(kPiece), bytes("new"))),
                        value_or_outcome(b.get(key(kPiece))),
                        value_or_outcome(b.head_swap(std::nullopt, bytes("h")))});
       },
       [](const fs::path&) { return std::string("ok | new | true"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory directory;
    const fs::path root = directory.path() / "bucket";
    const fs::path outside = directory.path() / "outside";
    fs::create_directories(outside / "directory");
    write_file(outside / "secret", "outside");
    auto bucket = open_bucket(root);
    // Planted after opening on purpose: several of these links would already stop the open, and
    // then the calls under test would not run.
    c.plant(root, outside);
    EXPECT_EQ(c.run(*bucket), c.result(root));
    EXPECT_EQ(entries(outside), (std::vector<std::string>{"directory", "secret"}));
    EXPECT_EQ(entries(outside / "directory"), std::vector<std::string>{});
    EXPECT_EQ(read_file(outside / "secret"), "outside");
  }
}

// Opening sets up every lock file, so a bad one is found at once and not by the first put that
// happens to need its stripe. The link dangles, and its target must not be created.
TEST(FilesystemBucketOpenTest, ALockFileReplacedByALinkStopsTheNextOpen) {
  TempDirectory directory;
  const fs::path root = directory.path() / "bucket";
  open_bucket(root);
  fs::remove(root / "locks" / "object-7");
  fs::create_symlink(directory.path() / "absent", root / "locks" / "object-7");
  EXPECT_EQ(outcome(FilesystemBucketStorage::open(root)),
            "Unavailable: bucket filesystem lock initialization failed: lock anchor is not a "
            "regular file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory.path() / "absent")));
}

// ---- Failed file-system calls -------------------------------------------------------------------

TEST(FilesystemBucketStorageTest, EveryFailedFileSystemCallIsReportedUnderItsLabel) {
  using Bucket = FilesystemBucketStorage;
  const std::string piece_file = names::encoded_name(key(kPiece)).file;
  const std::string long_shard = names::encoded_name(key(kLongKey)).shard;
  const std::string leftover = "write-1-2.tmp";
  auto put_piece = [](Bucket& b) { return outcome(b.put(key(kPiece), bytes("new"))); };
  auto put_long = [](Bucket& b) { return outcome(b.put(key(kLongKey), bytes("new"))); };
  auto get_piece = [](Bucket& b) { return value_or_outcome(b.get(key(kPiece))); };
  auto swap_head = [](Bucket& b) {
    return value_or_outcome(b.head_swap(std::nullopt, bytes("h")));
  };
  auto get_head = [](Bucket& b) { return value_or_outcome(b.head_get()); };
  // Returns the outcome without the keys, because these rows are concerned with the failure alone.
  auto list_all = [](Bucket& b) { return outcome(b.list(BucketPrefix::parse("").value())); };
  auto remove_piece = [](Bucket& b) { return outcome(b.remove(key(kPiece))); };
  const std::string missing_piece = "Missing: " + kPiece;
  const std::string missing_long = "Missing: " + kLongKey;
  const struct {
    const char* label;
    Fault fault;
    // Runs the failing call on an open bucket; none: the fault strikes while opening.
    std::function<std::string(Bucket&)> run;
    // Afterwards, with the fault gone: what this reads shows the failure changed nothing.
    std::function<std::string(Bucket&)> check;
    // Most rows find the old state here. The exceptions are failed flushes after the change
    // itself: a delete whose flush fails has removed the piece, and a head swap whose flush fails
    // has written "h". The caller gets an error although the change is visible.
    std::string checked;
    bool stored = false;  // the piece ("old") and the long key are stored before the fault
    // Directory entries then come without their type, which forces a separate status call for
    // each. The two metadata rows fail that very call, which would otherwise not have to be made.
    bool hide_types = false;
    // For a refused access (permission bits, a read-only mount): the path below the root that the
    // failure must name, since the caller has to change it; empty names the root itself.
    std::string refused = "";
  } cases[] = {
      {"open", {Call::MakeDirectory, "/bucket"}},
      // The first open of an existing root only asks whether it is a directory.
      {"metadata", {Call::Open, "/bucket", 1}},
      {"open", {Call::MakeDirectoryAt, "/bucket/objects"}},
      {"metadata", {Call::OpenAt, "/bucket/cells"}},
      {"metadata", {Call::Status, "/bucket/staging"}},
      {"lock initialization", {Call::OpenAt, "/locks/object-5"}},
      {"lock initialization", {Call::Lock, "/locks/head.lock"}},
      // Taken and let go while the lock files are set up, then taken again to recover staging.
      {"locking", {Call::Lock, "/locks/floor.lock", 2}},
      {"recovery", {Call::ReadDirectory, "/bucket/staging"}},
      {"recovery", {Call::RemoveAt, "/staging/*" + leftover}},
      {"recovery metadata", {Call::StatusAt, "/staging/*" + leftover}, {}, {}, "", false, true},
      {"recovery durability", {Call::Sync, "/bucket/staging"}},
      {"locking", {Call::Lock, "/locks/object-*"}, put_piece, get_piece, missing_piece},
      {"read", {Call::OpenAt, "/objects/*" + piece_file}, get_piece, get_piece, "old", true},
      {"read", {Call::ReadAt, "/objects/*" + piece_file}, get_piece, get_piece, "old", true},
      {"read metadata", {Call::Status, "/objects/*" + piece_file}, get_piece, get_piece, "old",
       true},
      {"list", {Call::ReadDirectory, "/bucket/objects"}, list_all, get_piece, "old", true},
      {"list", {Call::ReadDirectory, "/objects/*" + long_shard}, list_all, get_piece, "old", true},
      {"list metadata", {Call::StatusAt, "/objects/*" + piece_file}, list_all, get_piece, "old",
       true, true},
      {"delete", {Call::RemoveAt, "/objects/*" + piece_file}, remove_piece, get_piece, "old", true},
      {"delete durability", {Call::Sync, "/bucket/objects"}, remove_piece, get_piece,
       missing_piece, true},
      {"shard create", {Call::MakeDirectoryAt, "/objects/*" + long_shard}, put_long,
       [](Bucket& b) { return value_or_outcome(b.get(key(kLongKey))); }, missing_long},
      {"shard durability", {Call::Sync, "/bucket/objects"}, put_long,
       [](Bucket& b) { return value_or_outcome(b.get(key(kLongKey))); }, missing_long},
      {"staging create", {Call::OpenAt, "/staging/write-*"}, put_piece, get_piece, missing_piece},
      {"staging write or durability", {Call::Write, "/staging/write-*"}, put_piece, get_piece,
       missing_piece},
      {"staging write or durability", {Call::Write, "/staging/write-*", 0, EIO, 2}, put_piece,
       get_piece, missing_piece},
      {"staging write or durability", {Call::Sync, "/staging/write-*"}, swap_head, get_head,
       "Missing: head"},
      {"staging write or durability", {Call::Close, "/staging/write-*"}, swap_head, get_head,
       "Missing: head"},
      {"publication", {Call::RenameAt, "/staging/write-*"}, put_piece, get_piece, missing_piece},
      {"directory durability", {Call::Sync, "/bucket/cells"}, swap_head, get_head, "h"},
      // A refused access is no passing failure of the storage: it names what was refused.
      {"open", {Call::MakeDirectory, "/bucket", 0, EACCES}},
      // The root exists but refuses this process: the refusal, not "not a directory".
      {"open", {Call::Open, "/bucket", 0, EACCES}},
      {"open", {Call::MakeDirectoryAt, "/bucket/objects", 0, EROFS}, {}, {}, "", false, false,
       "objects"},
      {"metadata", {Call::OpenAt, "/bucket/cells", 0, EACCES}, {}, {}, "", false, false, "cells"},
      {"lock initialization", {Call::OpenAt, "/locks/object-5", 0, EACCES}, {}, {}, "", false,
       false, "locks/object-5"},
      {"recovery", {Call::RemoveAt, "/staging/*" + leftover, 0, EPERM}, {}, {}, "", false, false,
       "staging/" + leftover},
      {"locking", {Call::OpenAt, "/locks/object-*", 0, EACCES}, put_piece, get_piece,
       missing_piece, false, false, "locks/" + names::stripe_lock_name(key(kPiece))},
      {"read", {Call::OpenAt, "/objects/*" + piece_file, 0, EACCES}, get_piece, get_piece, "old",
       true, false, "objects/" + piece_file},
      {"shard create", {Call::MakeDirectoryAt, "/objects/*" + long_shard, 0, EROFS}, put_long,
       [](Bucket& b) { return value_or_outcome(b.get(key(kLongKey))); }, missing_long, false,
       false, "objects/" + long_shard},
      {"staging create", {Call::OpenAt, "/staging/write-*", 0, EACCES}, put_piece, get_piece,
       missing_piece, false, false, "staging"},
      {"publication", {Call::RenameAt, "/staging/write-*", 0, EACCES}, swap_head, get_head,
       "Missing: head", false, false, "cells"},
      {"delete", {Call::RemoveAt, "/objects/*" + piece_file, 0, EPERM}, remove_piece, get_piece,
       "old", true, false, "objects/" + piece_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " on " + c.fault.path_end);
    TempDirectory directory;
    const fs::path root = directory.path() / "bucket";
    // The system's text alone does not say which path a failed root, or a refused access,
    // concerns.
    const bool refused = c.fault.error != EIO;
    // For example, a delete refused with EPERM must read "InvalidArgument: bucket filesystem
    // delete failed: ", then the path of the object's file, then the system's text. The same
    // delete failing with EIO is Unavailable and has no path.
    const fs::path named = c.refused.empty() ? root : root / c.refused;
    const bool names_path = refused || c.fault.path_end == "/bucket";
    const std::string expected = std::string(refused ? "InvalidArgument" : "Unavailable") +
                                 ": bucket filesystem " + c.label + " failed: " +
                                 (names_path ? named.string() + ": " : "") +
                                 std::strerror(c.fault.error);
    testing::FaultInjectingFileOperations operations;
    // Rows without a call of their own are about opening. The bucket is first built with the real
    // file operations, so that none of its calls uses up the fault.
    if (!c.run) {
      // A bucket with one object in a shard and one leftover, so every step of opening has work.
      ASSERT_TRUE(open_bucket(root)->put(key(kLongKey), bytes("long")));
      // Written after that bucket has closed; had it been there earlier, the open would have
      // removed it and recovery would have nothing to do.
      write_file(root / "staging" / leftover, "partial");
      operations.hide_entry_types(c.hide_types);
      operations.inject(c.fault);
      EXPECT_EQ(outcome(Bucket::open(root, operations)), expected);
      // Shows that the expected text came from the injected failure and that the row's path
      // pattern did match a call.
      EXPECT_EQ(operations.faults_fired(), 1u);
      continue;
    }
    auto bucket = open_bucket(root, operations);
    if (c.stored) {
      ASSERT_TRUE(bucket->put(key(kPiece), bytes("old")));
      ASSERT_TRUE(bucket->put(key(kLongKey), bytes("long")));
    }
    operations.hide_entry_types(c.hide_types);
    // Armed after the bucket is open and the objects are stored, since those steps make many of
    // the same calls and could trigger it.
    operations.inject(c.fault);
    EXPECT_EQ(c.run(*bucket), expected);
    EXPECT_EQ(operations.faults_fired(), 1u);
    // The check below has to see the state on disk, so neither a remaining fault nor the hidden
    // types may influence it.
    operations.clear_faults();
    operations.hide_entry_types(false);
    EXPECT_EQ(c.check(*bucket), c.checked);
    // A failed write removed its staging file on the spot.
    EXPECT_EQ(entries(root / "staging"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quillmere::filesystem_bucket_storage_test
