/*
 * Turns untrusted text and loose parts into the value types of the runtime: digests, identifiers,
 * path names, engine profiles, recipes and local commits. The name and identifier checks reduce to
 * two shared rules, one for single tokens and one for slash-separated paths, and a refusal comes
 * back as a ValidationError value naming the field. Digests are held as lowercase hex text and
 * converted to raw bytes on request. Recipes are built in stages, first statements, then outcomes,
 * then connection settings, and a local commit is checked against its recipe and page counts
 * before it is constructed. A commit may later drop its recipe and keep a record digest instead.
 */
#include "domain.hpp"

#include <openssl/crypto.h>

#include "recycled_vectors.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Uppercase hex is refused, so each digest has exactly one accepted text.
constexpr bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Expects a character that is_lower_hex accepts. In ASCII the digits sort before the letters, so
// one comparison picks the branch: '7' gives 7 and 'c' gives 2 + 10 = 12.
constexpr std::uint8_t hex_value(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Refusing "." and ".." keeps a path from naming its own or a parent directory. Names that merely
// contain dots, such as "a..b" or ".x", pass.
bool is_portable_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::unexpected<ValidationError> refuse(const char* field, const char* message) {
  return std::unexpected(ValidationError{field, message});
}

constexpr const char* kLocalNameField = "local_name";
constexpr const char* kLocalNameLength = "local name must contain between 1 and 1024 ASCII bytes";
constexpr const char* kLocalNamePath = "local name must be a relative portable path";
constexpr const char* kBucketKeyField = "bucket_key";
constexpr const char* kBucketKeyMessage = "bucket key is not a portable relative name";

// Stricter than a local name: the first character must be a letter or digit, so "_tmp/a" passes as
// a local name but not as a bucket key. Reading the front is valid only because the path check has
// already refused empty text.
Validated<void> check_bucket_key(std::string_view text) {
  QM_TRY_STATUS(validate_portable_path(text, BucketKey::kMaxBytes, kBucketKeyField,
                                       kBucketKeyMessage, kBucketKeyMessage));
  if (!is_ascii_alnum(text.front())) return refuse(kBucketKeyField, kBucketKeyMessage);
  return {};
}

// A prefix may carry one trailing '/' beyond the name it extends.
std::string_view without_trailing_slash(std::string_view text) {
  // Removes one slash at most. "a/" becomes "a", while "a//" becomes "a/" and then fails on its
  // empty last segment; a lone "/" becomes empty and fails the length check.
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

Validated<void> validate_token(std::string_view text, std::size_t max_bytes, const char* field,
                               const char* message) {
  // The emptiness test comes first, so front() is never called on empty text.
  if (text.empty() || text.size() > max_bytes || !is_ascii_alnum(text.front())) {
    return refuse(field, message);
  }
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') {
      return refuse(field, message);
    }
  }
  return {};
}

Validated<void> validate_portable_path(std::string_view text, std::size_t max_bytes,
                                       const char* field, const char* length_message,
                                       const char* path_message) {
  if (text.empty() || text.size() > max_bytes) return refuse(field, length_message);
  // Non-ASCII bytes, backslashes and leading or trailing '/' all fail the segment check below.
  std::size_t start = 0;
  // Each pass checks the segment up to the next slash, and the last one ends the loop. For "a/"
  // the second pass starts at the end of the text, finds no slash and refuses the empty segment;
  // "/a" and "a//b" fail on an empty segment as well.
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_portable_segment(segment)) return refuse(field, path_message);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// ---- Digest

Validated<Digest> Digest::parse(std::string_view text) {
  // The exact length is settled first, so the loop can index every position of the text without a
  // bounds check.
  if (text.size() != kTextBytes) {
    return refuse("digest", "digest must be a lowercase SHA-256 digest");
  }
  auto shared = std::make_shared<Text>();
  for (std::size_t i = 0; i < kTextBytes; ++i) {
    if (!is_lower_hex(text[i])) return refuse("digest", "digest must be a lowercase SHA-256 digest");
    (*shared)[i] = text[i];
  }
  return Digest(std::move(shared));
}

Digest Digest::of(std::span<const std::uint8_t> bytes) { return from_bytes(wire::sha256(bytes)); }

Digest Digest::of(std::string_view bytes) {
  return of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Writes the high half of each byte first, so 0xa7 becomes 'a' then '7'. This must stay the
// inverse of bytes().
Digest Digest::from_bytes(const Raw& raw) {
  auto shared = std::make_shared<Text>();
  for (std::size_t i = 0; i < kRawBytes; ++i) {
    (*shared)[2 * i] = kHexDigits[raw[i] >> 4];
    (*shared)[2 * i + 1] = kHexDigits[raw[i] & 0x0f];
  }
  return Digest(std::move(shared));
}

// Does no checking of its own: it relies on parse and from_bytes storing only lowercase hex of
// full length. The pair 'a', '7' gives 10 << 4 | 7 = 0xa7.
Digest::Raw Digest::bytes() const {
  Raw raw;
  const Text& text = *text_;
  for (std::size_t i = 0; i < kRawBytes; ++i) {
    raw[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return raw;
}

// ---- Identifiers and names

Validated<void> TransactionId::check(std::string_view text) {
  return validate_token(text, kMaxBytes, "transaction_id",
                        "transaction_id is not a portable non-empty token");
}

Validated<void> ClientId::check(std::string_view text) {
  // The field and message are taken from refusal() so that a caller reporting the refusal itself
  // uses the same words as this check.
  const ValidationError refused = refusal();
  return validate_token(text, kMaxBytes, refused.field, refused.message);
}

ValidationError ClientId::refusal() {
  return ValidationError{"client_id", "client_id is not a portable non-empty token"};
}

Validated<void> GroupId::check(std::string_view text) {
  return validate_token(text, kMaxBytes, "group_id", "local group_id is not a portable token");
}

Validated<void> LocalName::check(std::string_view text) {
  return validate_portable_path(text, kMaxBytes, kLocalNameField, kLocalNameLength,
                                kLocalNamePath);
}

// The empty prefix is accepted, unlike an empty name. Length is measured after the trailing slash
// is removed, so a prefix may be one byte longer than the longest name.
Validated<void> LocalPrefix::check(std::string_view text) {
  if (text.empty()) return {};
  return LocalName::check(without_trailing_slash(text));
}

Validated<void> BucketKey::check(std::string_view text) { return check_bucket_key(text); }

Validated<void> BucketPrefix::check(std::string_view text) {
  if (text.empty()) return {};
  return check_bucket_key(without_trailing_slash(text));
}

// ---- Engine profile

Validated<SqliteEngineProfile> SqliteEngineProfile::parse(std::string_view name) {
  // Names match exactly, including case. These strings must agree with name(), which turns a kind
  // back into the same text.
  if (name == "rollback-v1") return SqliteEngineProfile(RollbackV1);
  if (name == "wal-exclusive-v1") return SqliteEngineProfile(WalExclusiveV1);
  return refuse("engine_profile", "engine_profile must be rollback-v1 or wal-exclusive-v1");
}

std::string_view SqliteEngineProfile::name() const {
  // Whatever is not RollbackV1 is reported as WAL, so a further kind needs a branch here as well
  // as in parse.
  return kind_ == RollbackV1 ? "rollback-v1" : "wal-exclusive-v1";
}

}  // namespace quillmere

// ==== Recipes and local commits ===========================================================

#include <algorithm>
#include <stdexcept>

namespace quillmere {
namespace {

std::unexpected<ValidationError> refuse_recipe(const char* field, const char* message) {
  return std::unexpected(ValidationError{field, message});
}

// The PRAGMAs whose values a recipe may carry and replay re-applies.
constexpr std::string_view kSettingPragmas[] = {
    "cache_size",      "query_only",         "temp_store",
    "foreign_keys",    "trusted_schema",     "cell_size_check",
    "recursive_triggers", "case_sensitive_like", "ignore_check_constraints",
};

// One leading sign is allowed, so "-2000" and "on" pass while "+" and "--1" do not. Quotes, spaces
// and semicolons are excluded, which lets the value stand between single quotes without escaping.
bool is_setting_value(std::string_view value) {
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) value.remove_prefix(1);
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Only the canonical text of an accepted setting passes: it is split as written and rebuilt.
bool is_canonical_setting(std::string_view text) {
  constexpr std::string_view kPrefix = "PRAGMA ";
  if (!text.starts_with(kPrefix)) return false;
  const std::string_view rest = text.substr(kPrefix.size());
  const std::size_t assign = rest.find("='");
  if (assign == std::string_view::npos) return false;
  const std::string_view after = rest.substr(assign + 2);
  if (after.empty() || after.back() != '\'') return false;
  const std::string_view target = rest.substr(0, assign);
  const std::string_view value = after.substr(0, after.size() - 1);
  std::optional<std::string_view> schema;
  std::string_view name = target;
  if (const std::size_t dot = target.find('.'); dot != std::string_view::npos) {
    schema = target.substr(0, dot);
    name = target.substr(dot + 1);
  }
  const std::optional<std::string> canonical = connection_setting(schema, name, value);
  return canonical.has_value() && *canonical == text;
}

}  // namespace

std::optional<std::string> connection_setting(std::optional<std::string_view> schema,
                                              std::string_view name, std::string_view value) {
  if (std::find(std::begin(kSettingPragmas), std::end(kSettingPragmas), name) ==
      std::end(kSettingPragmas)) {
    return std::nullopt;
  }
  if (schema && !schema->empty() && *schema != "main" && *schema != "temp") return std::nullopt;
  if (!is_setting_value(value)) return std::nullopt;
  if (schema && !schema->empty()) return fmt::format("PRAGMA {}.{}='{}'", *schema, name, value);
  return fmt::format("PRAGMA {}='{}'", name, value);
}

// Hands the vectors to RecycledVectors instead of simply freeing them. It also runs on recipes
// that were moved from, such as the argument LocalCommit::create moves into its shared copy, so
// the vectors may arrive here already emptied.
Recipe::~Recipe() {
  RecycledVectors<Statement>::give_back(statements_);
  if (outcomes_) RecycledVectors<StatementOutcome>::give_back(*outcomes_);
}

Validated<Recipe> Recipe::create(std::string transaction_id, std::vector<Statement> statements) {
  if (transaction_id.empty()) {
    return refuse_recipe("transaction_id", "transaction_id must be a non-empty string");
  }
  if (statements.empty()) return refuse_recipe("statements", "recipe statements cannot be empty");
  return Recipe(std::move(transaction_id), std::move(statements));
}

// Builds the plain recipe first, then attaches outcomes and context only once all of them pass. An
// absent context is fine, but a present one must not be empty.
Validated<Recipe> Recipe::checked(std::string transaction_id, std::vector<Statement> statements,
                                  std::vector<StatementOutcome> outcomes,
                                  std::optional<std::string> context) {
  auto recipe = create(std::move(transaction_id), std::move(statements));
  if (!recipe) return recipe;
  const auto refused = [] { return refuse_recipe("outcomes", "invalid checked recipe predicates"); };
  if (outcomes.size() != recipe->statements_.size()) return refused();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const bool last = i + 1 == outcomes.size();
    // The physical commit must be the last outcome and no other. With three statements, outcomes 0
    // and 1 must not be physical commits and outcome 2 must be.
    if (!outcomes[i].valid() || outcomes[i].is_physical_commit() != last) return refused();
  }
  if (context && context->empty()) return refused();
  recipe->outcomes_ = std::move(outcomes);
  recipe->context_ = std::move(context);
  return recipe;
}

// Consumes the recipe it is called on, but only on success: every setting is checked before
// anything is stored or moved. Settings need a checked recipe, while an empty list is accepted on
// either kind. Order and duplicates are kept as given.
Validated<Recipe> Recipe::with_settings(std::vector<std::string> settings) && {
  const auto refused = [] { return refuse_recipe("settings", "invalid recipe connection settings"); };
  if (!settings.empty() && !is_checked()) return refused();
  for (const std::string& setting : settings) {
    if (!is_canonical_setting(setting)) return refused();
  }
  settings_ = std::move(settings);
  return std::move(*this);
}

Validated<LocalCommit> LocalCommit::create(std::uint64_t sequence, std::string transaction_id,
                                           SqliteEngineProfile profile,
                                           std::uint64_t previous_piece_count,
                                           std::uint64_t piece_count, Recipe recipe,
                                           std::vector<AfterImage> after_images) {
  return create(sequence, std::move(transaction_id), profile, previous_piece_count, piece_count,
                std::make_shared<const Recipe>(std::move(recipe)), std::move(after_images));
}

Validated<LocalCommit> LocalCommit::create(std::uint64_t sequence, std::string transaction_id,
                                           SqliteEngineProfile profile,
                                           std::uint64_t previous_piece_count,
                                           std::uint64_t piece_count,
                                           std::shared_ptr<const Recipe> recipe,
                                           std::vector<AfterImage> after_images) {
  // Refused here because check() takes a null recipe to mean one that was dropped after an earlier
  // check, and would let it pass.
  if (recipe == nullptr) return refuse_recipe("recipe", "local commit recipe is missing");
  // Must run before the moves below, since it reads the same transaction identifier, recipe and
  // after-images.
  auto checked =
      check(transaction_id, recipe.get(), previous_piece_count, piece_count, after_images);
  if (!checked) return std::unexpected(std::move(checked).error());
  return LocalCommit(std::move(transaction_id), std::move(recipe), std::move(after_images), sequence,
                     previous_piece_count, piece_count, profile);
}

// Throws rather than returning an error, because asking for a dropped recipe is a caller's
// mistake. Test holds_recipe() first when the commit may have come from without_recipe().
const Recipe& LocalCommit::recipe() const {
  if (recipe_ == nullptr) throw std::logic_error("local commit recipe was dropped");
  return *recipe_;
}

// Works on a copy, so this commit keeps its recipe; only the copy's reference is released. The
// record digest then stands in for the recipe when two such commits are compared.
LocalCommit LocalCommit::without_recipe(Digest record_digest) const {
  LocalCommit dropped = *this;
  dropped.recipe_.reset();
  dropped.record_digest_ = std::move(record_digest);
  return dropped;
}

// A commit that holds its recipe never equals one that dropped it, even when all else matches.
bool LocalCommit::operator==(const LocalCommit& other) const {
  if (transaction_id_ != other.transaction_id_ || sequence_ != other.sequence_ ||
      previous_piece_count_ != other.previous_piece_count_ ||
      piece_count_ != other.piece_count_ || profile_ != other.profile_ ||
      after_images_ != other.after_images_ || recipe_checked_ != other.recipe_checked_ ||
      holds_recipe() != other.holds_recipe()) {
    return false;
  }
  if (!holds_recipe()) return record_digest_ == other.record_digest_;
  // Commits sharing one recipe object compare equal by pointer, which spares the deep comparison.
  return recipe_ == other.recipe_ || *recipe_ == *other.recipe_;
}

Validated<void> LocalCommit::validate() const {
  // A dropped recipe was checked against the commit before it was dropped.
  return check(transaction_id_, recipe_.get(), previous_piece_count_, piece_count_, after_images_);
}

// Holds the rules that create() and validate() share. The order of the tests matters: the later
// ones rely on the after-images being strictly ascending and inside the new size.
Validated<void> LocalCommit::check(const std::string& transaction_id, const Recipe* recipe,
                                   std::uint64_t previous_piece_count, std::uint64_t piece_count,
                                   const std::vector<AfterImage>& after_images) {
  if (recipe != nullptr && recipe->transaction_id() != transaction_id) {
    return refuse_recipe("recipe", "recipe transaction ID disagrees with its commit");
  }
  for (std::size_t i = 1; i < after_images.size(); ++i) {
    if (after_images[i - 1].index >= after_images[i].index) {
      return refuse_recipe("after_images", "after images must be sorted with unique indexes");
    }
  }
  // Sorted, so the last index is the largest.
  if (!after_images.empty() && after_images.back().index >= piece_count) {
    return refuse_recipe("after_images", "after-image index is outside the committed database");
  }
  // Images may be empty only when the size changes, as when a database shrinks from 5 pieces to 3.
  if (after_images.empty() && previous_piece_count == piece_count) {
    return refuse_recipe("after_images", "a local commit must change a page or database size");
  }
  if (piece_count > previous_piece_count) {
    const auto grown = static_cast<std::uint64_t>(
        std::count_if(after_images.begin(), after_images.end(),
                      [&](const AfterImage& image) { return image.index >= previous_piece_count; }));
    // Counting is enough because the indexes are unique and below piece_count. Growing from 3 to 5
    // needs two images at index 3 or above, and these can only be 3 and 4.
    if (grown != piece_count - previous_piece_count) {
      return refuse_recipe("after_images", "every newly grown piece requires an after image");
    }
  }
  return {};
}

void wipe_secret(std::span<std::uint8_t> secret) noexcept {
  // OPENSSL_cleanse is used because a compiler may remove a plain memset on memory that is not
  // read again.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace quillmere
