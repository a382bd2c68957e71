// The value types that name things in the engine: the SHA-256 `Digest` of pieces, chunks,
// manifests and revisions; the text identifiers of transactions, clients and storage groups; the
// portable names of local records and bucket objects with their listing prefixes; and the engine
// profile of a database.
//
// Each type is built only through its parser, so a value that exists is valid. A refused text gives
// a `ValidationError` of fixed texts and the caller chooses the `ErrorKind`. All types are plain
// immutable values: any thread may hold, copy and read them; a `Digest` shares its text between
// copies and may be handed between threads freely.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"

namespace quillmere {

// Tokens: 1..max ASCII bytes, a letter or digit first, then letters, digits, '-', '.', ':', '_'.
Validated<void> validate_token(std::string_view text, std::size_t max_bytes, const char* field,
                               const char* message);

// Portable paths: 1..max ASCII bytes of '/'-separated segments made of letters, digits, '-', '.',
// '_'; no empty, "." or ".." segment, no leading or trailing '/'. A bad length gives
// `length_message`, every other fault `path_message`, both under `field`.
Validated<void> validate_portable_path(std::string_view text, std::size_t max_bytes,
                                       const char* field, const char* length_message,
                                       const char* path_message);

// A SHA-256 digest as 64 lower-case hexadecimal characters, held in one shared immutable buffer.
// Copies share the buffer. A moved-from digest keeps its text (moving is copying), so no digest is
// ever empty.
class Digest {
 public:
  static constexpr std::size_t kTextBytes = 64;
  static constexpr std::size_t kRawBytes = 32;
  using Raw = std::array<std::uint8_t, kRawBytes>;

  static Validated<Digest> parse(std::string_view text);
  // The SHA-256 of `bytes`.
  static Digest of(std::span<const std::uint8_t> bytes);
  static Digest of(std::string_view bytes);
  // Writes 32 raw digest bytes as text, high nibble first.
  static Digest from_bytes(const Raw& raw);

  Digest(const Digest&) = default;
  Digest& operator=(const Digest&) = default;

  Raw bytes() const;
  std::string_view text() const { return std::string_view(text_->data(), kTextBytes); }
  std::string to_string() const { return std::string(text()); }

  friend bool operator==(const Digest& a, const Digest& b) {
    return a.text_ == b.text_ || a.text() == b.text();
  }
  friend std::strong_ordering operator<=>(const Digest& a, const Digest& b) {
    if (a.text_ == b.text_) return std::strong_ordering::equal;
    return a.text() <=> b.text();
  }

 private:
  using Text = std::array<char, kTextBytes>;
  explicit Digest(std::shared_ptr<const Text> text) : text_(std::move(text)) {}

  std::shared_ptr<const Text> text_;
};

namespace domain_detail {

// One owned text that passed `Self::check`. Values of two different types never compare.
template <typename Self>
class CheckedText {
 public:
  // The text is copied.
  static Validated<Self> parse(std::string_view text) {
    if (auto checked = Self::check(text); !checked) return std::unexpected(checked.error());
    return Self(std::string(text));
  }
  // The text is kept without a copy when accepted.
  static Validated<Self> parse(std::string&& text) {
    if (auto checked = Self::check(text); !checked) return std::unexpected(checked.error());
    return Self(std::move(text));
  }
  static Validated<Self> parse(const char* text) { return parse(std::string_view(text)); }

  const std::string& text() const { return text_; }

  bool operator==(const CheckedText&) const = default;
  auto operator<=>(const CheckedText&) const = default;

 protected:
  explicit CheckedText(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

}  // namespace domain_detail

// Names one captured transaction and its recipe.
class TransactionId : public domain_detail::CheckedText<TransactionId> {
 public:
  static constexpr std::size_t kMaxBytes = 96;
  static Validated<void> check(std::string_view text);

 private:
  friend class domain_detail::CheckedText<TransactionId>;
  using CheckedText::CheckedText;
};

// Names the client that writes a branch.
class ClientId : public domain_detail::CheckedText<ClientId> {
 public:
  static constexpr std::size_t kMaxBytes = 128;
  static Validated<void> check(std::string_view text);
  // What `check` answers for every text it refuses, so a text longer than kMaxBytes can be refused
  // without reading it.
  static ValidationError refusal();

 private:
  friend class domain_detail::CheckedText<ClientId>;
  using CheckedText::CheckedText;
};

// Names one atomic group of local storage writes.
class GroupId : public domain_detail::CheckedText<GroupId> {
 public:
  static constexpr std::size_t kMaxBytes = 128;
  static Validated<void> check(std::string_view text);

 private:
  friend class domain_detail::CheckedText<GroupId>;
  using CheckedText::CheckedText;
};

// The name of a record in local storage, such as "branch/clock".
class LocalName : public domain_detail::CheckedText<LocalName> {
 public:
  static constexpr std::size_t kMaxBytes = 1024;
  static Validated<void> check(std::string_view text);

 private:
  friend class domain_detail::CheckedText<LocalName>;
  using CheckedText::CheckedText;
};

// Lists local records: empty, or a local name followed by at most one '/', kept as given.
class LocalPrefix : public domain_detail::CheckedText<LocalPrefix> {
 public:
  static Validated<void> check(std::string_view text);

 private:
  friend class domain_detail::CheckedText<LocalPrefix>;
  using CheckedText::CheckedText;
};

// The key of an object in bucket storage; a portable path whose first byte is a letter or digit.
class BucketKey : public domain_detail::CheckedText<BucketKey> {
 public:
  static constexpr std::size_t kMaxBytes = 160;
  static Validated<void> check(std::string_view text);

 private:
  friend class domain_detail::CheckedText<BucketKey>;
  using CheckedText::CheckedText;
};

// Lists bucket objects: empty, or a bucket key followed by at most one '/', kept as given (so up
// to 161 bytes).
class BucketPrefix : public domain_detail::CheckedText<BucketPrefix> {
 public:
  static Validated<void> check(std::string_view text);

 private:
  friend class domain_detail::CheckedText<BucketPrefix>;
  using CheckedText::CheckedText;
};

// How SQLite keeps its transactions for a database. Stored as one byte; the name is what records
// hold and what a reopened branch is compared by. Usable like an enumeration:
// `profile == SqliteEngineProfile::WalExclusiveV1`, `switch (profile)`.
class SqliteEngineProfile {
 public:
  enum Kind : std::uint8_t {
    RollbackV1 = 0,
    WalExclusiveV1 = 1,
  };

  constexpr SqliteEngineProfile(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

  static Validated<SqliteEngineProfile> parse(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  // "rollback-v1" or "wal-exclusive-v1".
  std::string_view name() const;

 private:
  Kind kind_;
};
static_assert(sizeof(SqliteEngineProfile) == 1);

}  // namespace quillmere

template <>
struct std::hash<quillmere::Digest> {
  std::size_t operator()(const quillmere::Digest& digest) const noexcept {
    return std::hash<std::string_view>{}(digest.text());
  }
};

template <>
struct fmt::formatter<quillmere::Digest> : fmt::formatter<std::string_view> {
  auto format(const quillmere::Digest& digest, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(digest.text(), context);
  }
};

template <>
struct fmt::formatter<quillmere::BucketPrefix> : fmt::formatter<std::string_view> {
  auto format(const quillmere::BucketPrefix& prefix, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(prefix.text(), context);
  }
};

// ==== Recipes, local commits and frozen prefixes ===========================================
// A committed local transaction is kept twice: as its effect (the new page images) and as its
// recipe (the SQL that produced it), so it can be replayed on another base. Every constructor
// checks its invariants; once built these values are immutable and may be shared between
// threads. Digests are shared, never copied. The prepared sync that publishes a frozen prefix
// lives with its publication plan (publication_plan.hpp).

#include <optional>
#include <set>
#include <vector>

#include "execution_outcome.hpp"
#include "shared_bytes.hpp"

namespace quillmere {

// One statement of a recipe: its SQL text and its bindings in the "BRB1" form. Copies share
// both; the entries of a bulk transaction share one block.
struct Statement {
  SharedText sql;
  SharedBytes params;

  bool operator==(const Statement&) const = default;
};

// The replayable description of one committed transaction. A recipe with outcomes is a checked
// recipe; only a checked recipe carries connection settings or a context note.
class Recipe {
 public:
  // A plain recipe: no outcomes, context or settings.
  static Validated<Recipe> create(std::string transaction_id, std::vector<Statement> statements);
  // One valid outcome per statement, the last and only the last a physical commit; a context, when
  // given, is not empty.
  static Validated<Recipe> checked(std::string transaction_id, std::vector<Statement> statements,
                                   std::vector<StatementOutcome> outcomes,
                                   std::optional<std::string> context);
  // Replaces the settings; each must be the canonical text of an accepted connection setting, and
  // only a checked recipe may carry any.
  Validated<Recipe> with_settings(std::vector<std::string> settings) &&;

  Recipe(const Recipe&) = default;
  Recipe(Recipe&&) noexcept = default;
  Recipe& operator=(const Recipe&) = default;
  Recipe& operator=(Recipe&&) noexcept = default;
  // A bulk transaction's statements and outcomes leave their storage to the next one.
  ~Recipe();

  // A plain text; a `TransactionId` is checked where one is required.
  const std::string& transaction_id() const { return transaction_id_; }
  const std::vector<Statement>& statements() const { return statements_; }
  const std::optional<std::vector<StatementOutcome>>& outcomes() const { return outcomes_; }
  const std::optional<std::string>& context() const { return context_; }
  const std::vector<std::string>& settings() const { return settings_; }
  bool is_checked() const { return outcomes_.has_value(); }

  bool operator==(const Recipe&) const = default;

 private:
  Recipe(std::string transaction_id, std::vector<Statement> statements)
      : transaction_id_(std::move(transaction_id)), statements_(std::move(statements)) {}

  std::string transaction_id_;
  std::vector<Statement> statements_;
  std::optional<std::vector<StatementOutcome>> outcomes_;
  std::optional<std::string> context_;
  std::vector<std::string> settings_;
};

// The canonical text of a connection setting a recipe may carry, "PRAGMA {name}='{value}'" or
// "PRAGMA {schema}.{name}='{value}'"; nothing when the PRAGMA, schema or value is not accepted.
// An absent or empty schema gives the form without one.
std::optional<std::string> connection_setting(std::optional<std::string_view> schema,
                                              std::string_view name, std::string_view value);

// The new content of one page written by a commit.
struct AfterImage {
  std::uint64_t index;
  Digest digest;

  bool operator==(const AfterImage&) const = default;
};

// One committed local transaction. A commit holds its recipe until its holder drops it
// (`without_recipe`) once the commit's record is durable; it then keeps the record's digest, by
// which a recipe read back from that record is checked, and whether the recipe is checked.
class LocalCommit {
 public:
  // `after_images` sorted by unique index, each inside the committed database; the commit changes
  // a page or the size; every page it grows the database by has an after-image.
  static Validated<LocalCommit> create(std::uint64_t sequence, std::string transaction_id,
                                       SqliteEngineProfile profile,
                                       std::uint64_t previous_piece_count,
                                       std::uint64_t piece_count, Recipe recipe,
                                       std::vector<AfterImage> after_images);
  // As above, sharing `recipe` (not null) with its giver instead of taking it.
  static Validated<LocalCommit> create(std::uint64_t sequence, std::string transaction_id,
                                       SqliteEngineProfile profile,
                                       std::uint64_t previous_piece_count,
                                       std::uint64_t piece_count,
                                       std::shared_ptr<const Recipe> recipe,
                                       std::vector<AfterImage> after_images);

  // The checks of `create` run again on this commit, without copying it; a dropped recipe was
  // checked before it was dropped.
  Validated<void> validate() const;

  const std::string& transaction_id() const { return transaction_id_; }
  bool holds_recipe() const { return recipe_ != nullptr; }
  // The recipe of a commit that holds it; throws std::logic_error "local commit recipe was
  // dropped" otherwise (its holder reads it back from the commit's record).
  const Recipe& recipe() const;
  // Null once dropped.
  const std::shared_ptr<const Recipe>& shared_recipe() const { return recipe_; }
  // Whether the recipe, held or not, carries checked outcomes.
  bool recipe_is_checked() const { return recipe_checked_; }
  // The SHA-256 of the stored record of a commit whose recipe was dropped.
  const std::optional<Digest>& record_digest() const { return record_digest_; }
  // This commit without its recipe, once `record_digest` names its durable record.
  LocalCommit without_recipe(Digest record_digest) const;
  const std::vector<AfterImage>& after_images() const { return after_images_; }
  std::uint64_t sequence() const { return sequence_; }
  std::uint64_t previous_piece_count() const { return previous_piece_count_; }
  std::uint64_t piece_count() const { return piece_count_; }
  SqliteEngineProfile profile() const { return profile_; }

  // Equal fields, and equal recipes (whether or not they share one) or, both dropped, the same
  // record. A commit holding its recipe never equals one that dropped it.
  bool operator==(const LocalCommit& other) const;

 private:
  // The recipe is checked when given.
  static Validated<void> check(const std::string& transaction_id, const Recipe* recipe,
                               std::uint64_t previous_piece_count, std::uint64_t piece_count,
                               const std::vector<AfterImage>& after_images);

  LocalCommit(std::string transaction_id, std::shared_ptr<const Recipe> recipe,
              std::vector<AfterImage> after_images, std::uint64_t sequence,
              std::uint64_t previous_piece_count, std::uint64_t piece_count,
              SqliteEngineProfile profile)
      : transaction_id_(std::move(transaction_id)),
        recipe_(std::move(recipe)),
        recipe_checked_(recipe_->is_checked()),
        after_images_(std::move(after_images)),
        sequence_(sequence),
        previous_piece_count_(previous_piece_count),
        piece_count_(piece_count),
        profile_(profile) {}

  std::string transaction_id_;
  // Immutable and shared by the copies of the commit, so that the outbox, a frozen prefix and a
  // publication hold a recipe once, however large; null once dropped.
  std::shared_ptr<const Recipe> recipe_;
  bool recipe_checked_;
  // Set when the recipe was dropped.
  std::optional<Digest> record_digest_;
  std::vector<AfterImage> after_images_;
  std::uint64_t sequence_;
  std::uint64_t previous_piece_count_;
  std::uint64_t piece_count_;
  SqliteEngineProfile profile_;
};

// Reads back the recipe of a commit that dropped it, from the record `record_digest` names.
using LocalRecipeReader =
    std::function<Result<std::shared_ptr<const Recipe>>(const LocalCommit& commit)>;

// The canonical bytes of a recipe as a commit's stored record holds them: the record, read whole,
// and where the recipe lies in it. A writer that needs the recipe's bytes copies them from here
// instead of decoding the record and writing the recipe again.
struct StoredRecipeBytes {
  std::vector<std::uint8_t> record;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const {
    return std::span<const std::uint8_t>(record).subspan(offset, size);
  }
};

// Reads back the canonical bytes of the recipe of a commit that dropped it, from the record
// `record_digest` names.
using LocalRecipeBytesReader =
    std::function<Result<StoredRecipeBytes>(const LocalCommit& commit)>;

// A frozen run of unpublished commits.
struct PrefixSnapshot {
  std::vector<LocalCommit> commits;
  // The pieces of the database image after the last commit, by page index.
  std::vector<Digest> piece_digests;
  // The revision the commits were made on; absent for a branch never published.
  std::optional<Digest> base_revision;

  bool operator==(const PrefixSnapshot&) const = default;
};

// Reads local pieces for a prepared sync. Implementations accept calls from any thread, several at
// once.
class PreparedPieceSource {
 public:
  using PieceRead = Result<std::optional<std::vector<std::uint8_t>>>;

  virtual ~PreparedPieceSource() = default;
  // The piece's bytes, nothing when the branch does not hold it, or an error.
  virtual PieceRead read_piece(const Digest& digest) = 0;
  // Each of `digests` as `read_piece` gives it, in order. A source that pays a hand-off per read
  // (a job on an owner thread) reads them together; by default they are read one by one.
  virtual std::vector<PieceRead> read_pieces(std::span<const Digest> digests) {
    std::vector<PieceRead> pieces;
    pieces.reserve(digests.size());
    for (const Digest& digest : digests) pieces.push_back(read_piece(digest));
    return pieces;
  }
};

}  // namespace quillmere

// ==== Encryption keys ======================================================================
// The host's database key, and the wiping of every copy of a secret the library makes.

namespace quillmere {

// Overwrites a secret (a key copy, derived key material) with zeros in a way the compiler keeps.
void wipe_secret(std::span<std::uint8_t> secret) noexcept;

// Wipes a buffer that holds a copy of a secret (a host record with a key) when the scope ends,
// however it ends.
class WipeOnExit {
 public:
  WipeOnExit(void* bytes, std::size_t length) : bytes_(static_cast<std::uint8_t*>(bytes), length) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_secret(bytes_); }

 private:
  std::span<std::uint8_t> bytes_;
};

// The database encryption key, supplied by the host at run time; the library never stores it.
// Every copy overwrites its bytes with zeros when it is dropped, replaced or moved from, so no key
// is left behind in freed memory or in a finished stack frame.
class EncryptionKey {
 public:
  static constexpr std::size_t kBytes = 32;

  EncryptionKey() = default;  // all zeros
  explicit EncryptionKey(std::span<const std::uint8_t, kBytes> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  EncryptionKey(const EncryptionKey&) = default;
  EncryptionKey(EncryptionKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  EncryptionKey& operator=(const EncryptionKey&) = default;
  EncryptionKey& operator=(EncryptionKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~EncryptionKey() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kBytes; }
  std::uint8_t* begin() { return bytes_.data(); }
  std::uint8_t* end() { return bytes_.data() + kBytes; }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + kBytes; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  void fill(std::uint8_t value) { bytes_.fill(value); }

  friend bool operator==(const EncryptionKey& a, const EncryptionKey& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  void wipe() noexcept { wipe_secret(bytes_); }

  std::array<std::uint8_t, kBytes> bytes_{};
};

}  // namespace quillmere

// ==== Replay results =======================================================================
// What a rebase's replay hands back: the local transactions it set aside and the lists it filled.
// Plain values, copied whole.

namespace quillmere {

// A local transaction set aside because it could not be replayed; its identifier is its recipe's.
struct QuarantineRecord {
  Recipe recipe;
  std::string error_name;
  std::string error_message;
  std::optional<std::int32_t> error_code;
  std::uint64_t sequence = 0;  // place in the branch's quarantine order

  bool operator==(const QuarantineRecord&) const = default;
};

struct RebaseResult {
  // Local transactions the remote history already held with the same recipe.
  std::vector<std::string> published_transaction_ids;
  // Queue entries completed by the replay, in completion order.
  std::vector<std::string> replayed_transaction_ids;
  std::vector<QuarantineRecord> quarantined;
  // Local transactions still waiting to be published; the replay leaves it empty.
  std::vector<std::string> pending_transaction_ids;
  // The remote revision the branch was rebased onto.
  Digest remote_revision;
  // At least one connection of the session had to be reset by the rebase.
  bool connections_reset = false;
  // The replay finished but the temporary connection it ran on failed to shut down. The rebase
  // is complete all the same; the failure is only reported.
  std::optional<QuillmereRuntimeError> shutdown_failure;

  bool operator==(const RebaseResult&) const = default;
};

}  // namespace quillmere
