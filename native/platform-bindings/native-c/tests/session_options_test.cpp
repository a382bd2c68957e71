/*
 * Checks how host option records become either a refusal with an exact message or a parsed plan.
 * The records start from their init calls, a test alters some fields, and the record goes to the
 * parser for open, attachment, configured open or sparse options. The tables often break two
 * fields at once, so the message that comes back shows which check runs first; the remaining tests
 * read the fields of an accepted result. Text fields are borrowed pointers, so the strings at
 * namespace scope have to stay alive until the parser has read them.
 */
#include "session_options.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "quillmere_runtime.h"
#include "refusals.hpp"

namespace quillmere::session_options_test {
namespace {

using testing_support::accepted;
using testing_support::refused_with;

// Stores a pointer and a byte count and copies nothing, so `text` must be an object that outlives
// the parse; a temporary would leave the record pointing at freed memory. The count leaves out the
// terminator: "/data/db" gives 8.
void set_text(const std::uint8_t*& data, std::uint64_t& length, const std::string& text) {
  data = reinterpret_cast<const std::uint8_t*>(text.data());
  length = text.size();
}

// Texts the records point at; they outlive every parse of a test.
const std::string kRoot = "/data/db";
// Has to give the same engine path as `kRoot`, without a doubled separator.
const std::string kRootWithSlash = "/data/db/";
const std::string kClient = "replica-1";
const std::string kRelativePath = "x.db";
// The byte 0xFF cannot occur anywhere in UTF-8, so the two valid letters before it do not help.
const std::string kNotUtf8 = "ab\xFF";
// The explicit length keeps the bytes after the NUL: 5 + 1 + 3 = 9. Built from the literal alone,
// the string would end at "/data" and the check for an embedded NUL would not be reached.
const std::string kNulInRoot = std::string("/data\0/db", 9);
// Together with `kClient129` this fixes the length limit from both sides: 128 letters are accepted
// and 129 are refused.
const std::string kClient128(128, 'c');
const std::string kClient129(129, 'c');
// A dash is accepted inside a client id, as in "replica-1", but not as its first character.
const std::string kClientDash = "-replica";

// The smallest change to an init record that parses: init alone leaves the root empty. Returning
// by value is fine because the two pointers lead to namespace constants, not into the record.
OpenOptionsV1 valid_open() {
  OpenOptionsV1 options;
  quillmere_runtime_open_options_init_v1(&options);
  set_text(options.root, options.root_len, kRoot);
  set_text(options.client_id, options.client_id_len, kClient);
  return options;
}

// Accepted as it stands, with flag bit 0 set so that the checkpoint limits count, and with WAL
// validation off.
AttachmentOptionsV1 default_attachment() {
  AttachmentOptionsV1 options;
  quillmere_runtime_attachment_options_init_v1(&options);
  return options;
}

// Accepted as it stands; it names no revision, which means following the head.
SparseOptionsV1 default_sparse() {
  SparseOptionsV1 options;
  quillmere_runtime_sparse_options_init_v1(&options);
  return options;
}

// The size, version, flag and compaction checks pass on init's own values, so the root is the
// first thing a host is told to fill in.
TEST(OpenOptions, ARecordFromInitNeedsARoot) {
  OpenOptionsV1 options;
  quillmere_runtime_open_options_init_v1(&options);
  EXPECT_TRUE(refused_with(parse_open_options(&options), "root must not be empty"));
}

TEST(OpenOptions, ChecksComeInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    // Applied to a valid record, so the faults a case sets are the only ones in it.
    std::function<void(OpenOptionsV1&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"size 120 whatever else is wrong",
       [](OpenOptionsV1& o) {
         // Five faults at once, and the size message has to win over the other four.
         o.size = 120;
         o.version = 2;
         o.flags = 2;
         o.local_compaction_bytes = 0;
         o.root = nullptr;
       },
       "open options have the wrong structure size"},
      {"size 0", [](OpenOptionsV1& o) { o.size = 0; },
       "open options have the wrong structure size"},
      {"version before flags",
       [](OpenOptionsV1& o) {
         o.version = 2;
         o.flags = 2;
       },
       "open options have an unsupported ABI version"},
      {"flags 2 before the compaction threshold",
       [](OpenOptionsV1& o) {
         // The value 2 is bit 1, which is unknown; bit 0 is the one that turns the encryption key
         // on. The zero threshold would be refused too, but later.
         o.flags = 2;
         o.local_compaction_bytes = 0;
       },
       "open options contain unknown flags"},
      {"flags with a high bit", [](OpenOptionsV1& o) { o.flags = 0x80000001u; },
       "open options contain unknown flags"},
      {"compaction threshold before the root",
       [](OpenOptionsV1& o) {
         o.local_compaction_bytes = 0;
         o.root_len = 0;
       },
       "local compaction threshold must be positive"},
      {"root of length 0 with a pointer", [](OpenOptionsV1& o) { o.root_len = 0; },
       "root must not be empty"},
      {"root null for 5 bytes",
       [](OpenOptionsV1& o) {
         // The length decides what counts as empty. Length 0 is an empty root even with a good
         // pointer, while a null pointer with length 5 is reported as missing data.
         o.root = nullptr;
         o.root_len = 5;
       },
       "root data is null for a nonempty slice"},
      {"root not UTF-8", [](OpenOptionsV1& o) { set_text(o.root, o.root_len, kNotUtf8); },
       "root is not UTF-8"},
      {"root with a NUL byte", [](OpenOptionsV1& o) { set_text(o.root, o.root_len, kNulInRoot); },
       "root must not contain an embedded NUL byte"},
      {"root before client_id",
       [](OpenOptionsV1& o) {
         o.root_len = 0;
         o.client_id_len = 0;
       },
       "root must not be empty"},
      {"empty client_id", [](OpenOptionsV1& o) { o.client_id_len = 0; },
       "client_id: client_id is not a portable non-empty token"},
      {"client_id of 129 letters",
       [](OpenOptionsV1& o) { set_text(o.client_id, o.client_id_len, kClient129); },
       "client_id: client_id is not a portable non-empty token"},
      {"client_id starting with a dash",
       [](OpenOptionsV1& o) { set_text(o.client_id, o.client_id_len, kClientDash); },
       "client_id: client_id is not a portable non-empty token"},
      {"client_id null for 3 bytes",
       [](OpenOptionsV1& o) {
         o.client_id = nullptr;
         o.client_id_len = 3;
       },
       "client_id data is null for a nonempty slice"},
      {"client_id not UTF-8",
       [](OpenOptionsV1& o) { set_text(o.client_id, o.client_id_len, kNotUtf8); },
       "client_id is not UTF-8"},
      {"client_id before engine_profile",
       [](OpenOptionsV1& o) {
         o.client_id_len = 0;
         o.engine_profile = 0;
       },
       "client_id: client_id is not a portable non-empty token"},
      {"engine_profile 0", [](OpenOptionsV1& o) { o.engine_profile = 0; },
       "engine_profile is invalid"},
      {"engine_profile 3 before database_path",
       [](OpenOptionsV1& o) {
         // Init leaves the database path pointer null, so a length of 4 is a second fault here. It
         // stays unreported because the profile is checked first.
         o.engine_profile = 3;
         o.database_path_len = 4;
       },
       "engine_profile is invalid"},
      {"database_path null for 4 bytes", [](OpenOptionsV1& o) { o.database_path_len = 4; },
       "database_path data is null for a nonempty slice"},
      {"database_path not UTF-8",
       [](OpenOptionsV1& o) { set_text(o.database_path, o.database_path_len, kNotUtf8); },
       "database_path is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps the faults of one case out of the next.
    OpenOptionsV1 options = valid_open();
    c.change(options);
    EXPECT_TRUE(refused_with(parse_open_options(&options), c.error));
  }
}

TEST(OpenOptions, AValidRecordGivesThePlan) {
  OpenOptionsV1 options = valid_open();
  options.local_budget_bytes = 5;  // below the minimum: the branch judges that when it opens
  options.encryption_key[0] = 0x42;  // without flag bit 0 the key is not looked at
  auto plan = parse_open_options(&options);
  ASSERT_TRUE(accepted(plan));
  EXPECT_EQ(plan->root, "/data/db");
  EXPECT_EQ(plan->client_id.text(), "replica-1");
  // With no database path in the record, the engine path is made from the root, a separator and a
  // fixed file name.
  EXPECT_EQ(plan->sqlite.path, "/data/db/quillmere_runtime-engine");
  EXPECT_EQ(plan->sqlite.vfs, std::nullopt);
  EXPECT_EQ(plan->local_budget_bytes, 5u);
  // This is 10 MiB, far above the budget of 5 set here, and the parse still succeeds and hands the
  // 5 on unchanged.
  EXPECT_EQ(plan->minimum_local_budget_bytes, 10'485'760u);
  EXPECT_EQ(plan->quarantine_record_limit, 100u);
  EXPECT_EQ(plan->local_compaction_bytes, 268'435'456u);
  EXPECT_EQ(plan->engine_profile, SqliteEngineProfile::WalExclusiveV1);
  // Empty although byte 0 of the key is 0x42, because flag bit 0 is clear.
  EXPECT_EQ(plan->encryption_key, std::nullopt);
  EXPECT_EQ(plan->checkpoint, CheckpointOptions{});
  EXPECT_TRUE(plan->wal_validation);
}

TEST(OpenOptions, ReadsTheKeyProfileAndPathsAsGiven) {
  OpenOptionsV1 options = valid_open();
  options.flags = 1;
  // The bytes 0 to 31 all differ, so a shifted, reversed or shortened copy of the key would fail
  // the comparison below.
  for (std::size_t i = 0; i < 32; ++i) options.encryption_key[i] = static_cast<std::uint8_t>(i);
  // Profile 1 selects the rollback engine; the value that init writes selects the exclusive WAL
  // engine, as the test above shows.
  options.engine_profile = 1;
  set_text(options.client_id, options.client_id_len, kClient128);
  set_text(options.database_path, options.database_path_len, kRelativePath);
  auto plan = parse_open_options(&options);
  ASSERT_TRUE(accepted(plan));
  ASSERT_TRUE(plan->encryption_key.has_value());
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*plan->encryption_key)[i], i);
  EXPECT_EQ(plan->engine_profile, SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(plan->client_id.text(), kClient128);
  // Not joined with the root: the session resolves it against the working directory.
  EXPECT_EQ(plan->sqlite.path, "x.db");

  // This record has no database path, so the root is used again, now with a slash at its end.
  OpenOptionsV1 slash = valid_open();
  set_text(slash.root, slash.root_len, kRootWithSlash);
  auto joined = parse_open_options(&slash);
  ASSERT_TRUE(accepted(joined));
  EXPECT_EQ(joined->sqlite.path, "/data/db/quillmere_runtime-engine");
}

// The parser gets a pointer to the host's own memory. Comparing the bytes catches a write to a
// field, such as a length or a pointer, though not to the texts they lead to.
TEST(OpenOptions, LeavesTheHostRecordAsItWas) {
  const OpenOptionsV1 options = valid_open();
  OpenOptionsV1 copy = options;
  ASSERT_TRUE(accepted(parse_open_options(&copy)));
  EXPECT_EQ(std::memcmp(&copy, &options, sizeof options), 0);
}

TEST(AttachmentOptions, ChecksComeInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(AttachmentOptionsV1&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"size 31 whatever else is wrong",
       [](AttachmentOptionsV1& o) {
         o.size = 31;
         o.version = 0;
         o.flags = 4;
       },
       "attachment options have the wrong structure size"},
      {"version before flags",
       [](AttachmentOptionsV1& o) {
         o.version = 0;
         o.flags = 4;
       },
       "attachment options have an unsupported ABI version"},
      {"flags 2 before wal_validation",
       [](AttachmentOptionsV1& o) {
         // Bit 1 is unknown here as well; bit 0 is the one that makes the checkpoint limits count.
         o.flags = 2;
         o.wal_validation = 0;
       },
       "attachment options contain unknown flags"},
      {"wal_validation 0 before the limits",
       [](AttachmentOptionsV1& o) {
         o.wal_validation = 0;
         o.checkpoint_soft_limit = 0;
       },
       "wal_validation is invalid"},
      {"wal_validation 3", [](AttachmentOptionsV1& o) { o.wal_validation = 3; },
       "wal_validation is invalid"},
      {"zero soft limit", [](AttachmentOptionsV1& o) { o.checkpoint_soft_limit = 0; },
       "checkpoint soft limit must be a positive integer"},
      {"zero forced threshold", [](AttachmentOptionsV1& o) { o.checkpoint_forced_threshold = 0; },
       "forced checkpoint threshold must be a positive integer"},
      {"forced 9 below soft 10",
       [](AttachmentOptionsV1& o) {
         // Only a threshold strictly below the soft limit is refused: 9 against 10 fails here,
         // while 10 against 10 is accepted in the next test.
         o.checkpoint_soft_limit = 10;
         o.checkpoint_forced_threshold = 9;
       },
       "forced checkpoint threshold must not be below the soft limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentOptionsV1 options = default_attachment();
    c.change(options);
    EXPECT_TRUE(refused_with(parse_attachment_options(&options), c.error));
  }
}

TEST(AttachmentOptions, GivesTheCheckpointChoiceAndWalValidation) {
  const AttachmentOptionsV1 from_init = default_attachment();
  auto defaults = parse_attachment_options(&from_init);
  ASSERT_TRUE(accepted(defaults));
  EXPECT_EQ(defaults->checkpoint, CheckpointOptions{});
  EXPECT_FALSE(defaults->wal_validation);

  AttachmentOptionsV1 verified = default_attachment();
  // The value 2 turns validation on. The table above refuses 0 and 3, and init's own value leaves
  // validation off.
  verified.wal_validation = 2;
  verified.checkpoint_soft_limit = 10;
  verified.checkpoint_forced_threshold = 10;
  auto equal_limits = parse_attachment_options(&verified);
  ASSERT_TRUE(accepted(equal_limits));
  EXPECT_TRUE(equal_limits->wal_validation);
  ASSERT_TRUE(equal_limits->checkpoint.has_value());
  EXPECT_EQ(equal_limits->checkpoint->soft_limit(), 10u);
  EXPECT_EQ(equal_limits->checkpoint->forced_threshold(), 10u);

  // Without flag bit 0 the limits are not looked at.
  AttachmentOptionsV1 none = default_attachment();
  // With bit 0 set, either zero would be refused, so acceptance shows that the limits were
  // skipped.
  none.flags = 0;
  none.checkpoint_soft_limit = 0;
  none.checkpoint_forced_threshold = 0;
  auto unchecked = parse_attachment_options(&none);
  ASSERT_TRUE(accepted(unchecked));
  EXPECT_EQ(unchecked->checkpoint, std::nullopt);
}

// On its own, the open record gives default checkpoints and validation on. Both come out changed
// here, while the root still comes from the open record.
TEST(ConfiguredOpenOptions, TheAttachmentReplacesThePlansCheckpointsAndValidation) {
  const OpenOptionsV1 open = valid_open();
  AttachmentOptionsV1 attachment = default_attachment();
  attachment.flags = 0;
  auto plan = parse_configured_open_options(&open, &attachment);
  ASSERT_TRUE(accepted(plan));
  EXPECT_EQ(plan->checkpoint, std::nullopt);
  EXPECT_FALSE(plan->wal_validation);
  EXPECT_EQ(plan->root, "/data/db");

  // The two defaults differ: plain open verifies, the attachment's init does not.
  const AttachmentOptionsV1 defaults = default_attachment();
  auto from_defaults = parse_configured_open_options(&open, &defaults);
  ASSERT_TRUE(accepted(from_defaults));
  EXPECT_FALSE(from_defaults->wal_validation);
  EXPECT_EQ(from_defaults->checkpoint, CheckpointOptions{});
}

// First only the attachment is wrong and its message comes through. Then the open record is broken
// as well and its message replaces the first, so the open record is judged first.
TEST(ConfiguredOpenOptions, TheOpenOptionsFailureWins) {
  OpenOptionsV1 open = valid_open();
  AttachmentOptionsV1 attachment = default_attachment();
  attachment.size = 8;
  EXPECT_TRUE(refused_with(parse_configured_open_options(&open, &attachment),
                           "attachment options have the wrong structure size"));
  open.engine_profile = 7;
  EXPECT_TRUE(
      refused_with(parse_configured_open_options(&open, &attachment), "engine_profile is invalid"));
}

TEST(SparseOptions, ChecksComeInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(SparseOptionsV1&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"size 40", [](SparseOptionsV1& o) { o.size = 40; o.version = 3; },
       "sparse options have the wrong structure size"},
      {"version 0", [](SparseOptionsV1& o) { o.version = 0; o.flags = 2; },
       "sparse options have an unsupported ABI version"},
      {"flags 2 before the reserved word", [](SparseOptionsV1& o) { o.flags = 2; o.reserved = 1; },
       "sparse options contain unknown flags"},
      {"reserved word", [](SparseOptionsV1& o) { o.reserved = 1; },
       "sparse options reserved field must be zero"},
      {"one revision byte without the flag", [](SparseOptionsV1& o) { o.revision[31] = 1; },
       "sparse revision must be zero when exact revision is disabled"},
  };
  // The last case sets a single byte at the far end of the revision, so the zero check has to
  // cover all 32 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseOptionsV1 options = default_sparse();
    c.change(options);
    EXPECT_TRUE(refused_with(parse_sparse_options(&options), c.error));
  }
}

TEST(SparseOptions, PinsTheRevisionOnlyWithTheFlag) {
  const SparseOptionsV1 follow = default_sparse();
  auto head = parse_sparse_options(&follow);
  ASSERT_TRUE(accepted(head));
  // There are two layers: the parse succeeded, and the optional inside it is empty because no
  // revision is pinned.
  EXPECT_EQ(*head, std::nullopt);

  SparseOptionsV1 zero = default_sparse();
  // The flag alone decides whether a revision is pinned. With it set, 32 zero bytes are a digest
  // like any other and do not mean "no revision".
  zero.flags = 1;
  auto zero_digest = parse_sparse_options(&zero);
  ASSERT_TRUE(accepted(zero_digest));
  EXPECT_EQ(*zero_digest, Digest::from_bytes(Digest::Raw{}));

  SparseOptionsV1 pinned = default_sparse();
  pinned.flags = 1;
  Digest::Raw raw{};
  // Gives 0xA0 up to 0xBF over the 32 bytes, all different, so a byte out of place would change
  // the digest.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::memcpy(pinned.revision, raw.data(), raw.size());
  auto exact = parse_sparse_options(&pinned);
  ASSERT_TRUE(accepted(exact));
  EXPECT_EQ(*exact, Digest::from_bytes(raw));
}

}  // namespace
}  // namespace quillmere::session_options_test
