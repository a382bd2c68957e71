// The canonical-JSON form of recipes: one statement, one recipe, and an ordered list of recipes
// with unique transaction IDs. The same forms serve every place a recipe is stored or exchanged:
// revisions (plain, or the list sealed), local commit records, rebase state and quarantine.
//
//   statement          {"params":B64,"sql":"..."}
//   checked statement  {"outcome":OUTCOME,"params":B64,"sql":"..."}      (outcome_wire.hpp)
//   plain recipe       {"statements":[statement,...],"transaction_id":"..."}
//   checked recipe     {"context":"..."|null,"format":2,"settings":["..."],
//                       "statements":[checked statement,...],"transaction_id":"..."}
//                      ("settings" only when the recipe has at least one)
//   recipe list        [recipe,...]
//
// B64 is the one canonical standard Base64 text of the statement's "BRB1" bindings, which are not
// looked inside. Pure functions: any thread may call them; a refusal leaves nothing behind.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "canonical_json.hpp"
#include "domain.hpp"
#include "wire.hpp"

namespace quillmere {

// The recipes of a remote revision: in the clear, or the canonical bytes of the recipe list
// sealed with the database encryption key; or, for a revision read for its other fields only,
// neither, with only the form remembered (the recipes stay in the bucket's record).
class RecipePayload {
 public:
  struct Plain {
    std::vector<Recipe> recipes;
    bool operator==(const Plain&) const = default;
  };
  struct Sealed {
    wire::Bytes bytes;
    bool operator==(const Sealed&) const = default;
  };
  struct Unread {
    bool sealed;
    bool operator==(const Unread&) const = default;
  };

  static RecipePayload plain(std::vector<Recipe> recipes) {
    return RecipePayload(Plain{std::move(recipes)});
  }
  static RecipePayload sealed(wire::Bytes bytes) { return RecipePayload(Sealed{std::move(bytes)}); }
  static RecipePayload unread(bool sealed) { return RecipePayload(Unread{sealed}); }

  // Also for unread recipes of a sealed record.
  bool is_sealed() const {
    const Unread* unread = std::get_if<Unread>(&value_);
    return std::holds_alternative<Sealed>(value_) || (unread != nullptr && unread->sealed);
  }
  // Neither plain recipes nor sealed bytes are held.
  bool is_unread() const { return std::holds_alternative<Unread>(value_); }
  // The recipes of a plain payload, otherwise null.
  const std::vector<Recipe>* plain_recipes() const {
    const Plain* plain = std::get_if<Plain>(&value_);
    return plain != nullptr ? &plain->recipes : nullptr;
  }
  // The sealed bytes of a sealed payload, otherwise null.
  const wire::Bytes* sealed_bytes() const {
    const Sealed* sealed = std::get_if<Sealed>(&value_);
    return sealed != nullptr ? &sealed->bytes : nullptr;
  }

  // Same form, and the same recipes in order or the same bytes.
  bool operator==(const RecipePayload&) const = default;

 private:
  explicit RecipePayload(std::variant<Plain, Sealed, Unread> value) : value_(std::move(value)) {}

  std::variant<Plain, Sealed, Unread> value_;
};

namespace wire_records {

// Cannot fail.
WireValue statement_value(const Statement& statement);
WireResult<Statement> decode_statement(const WireValue& value);

// Cannot fail.
WireValue recipe_value(const Recipe& recipe);
// Appends the bytes `canonical_json(recipe_value(recipe))` spells, without building the value
// (a tree of a large recipe weighs several times its bytes).
void write_recipe(const Recipe& recipe, wire::Bytes& out);
// About the number of bytes `write_recipe` appends, for reserving them once.
std::size_t recipe_size_hint(const Recipe& recipe);
// Appends the recipe list `recipes` in canonical form; their IDs are the caller's to check.
void write_recipes(std::span<const Recipe> recipes, wire::Bytes& out);

// The recipes of a list being written, read where their holder keeps them: the recipes
// themselves, or the local commits that carry them, so a large list is never copied to be
// written. A commit that dropped its recipe has the recipe's canonical bytes read back from its
// stored record by `read` when it is written, one at a time: the list is never held whole, and a
// recipe read back is copied as stored, never decoded and written again.
class RecipeView {
 public:
  using Reader = std::function<WireResult<StoredRecipeBytes>(const LocalCommit& commit)>;

  explicit RecipeView(std::span<const Recipe> recipes) : recipes_(recipes) {}
  // Without `read`, a dropped recipe is refused when it is read: "revision recipes were not read".
  explicit RecipeView(std::span<const LocalCommit> commits, Reader read = {})
      : commits_(commits), read_(std::move(read)), from_commits_(true) {}

  std::size_t size() const { return from_commits_ ? commits_.size() : recipes_.size(); }
  const std::string& transaction_id(std::size_t i) const {
    return from_commits_ ? commits_[i].transaction_id() : recipes_[i].transaction_id();
  }
  bool is_checked(std::size_t i) const {
    return from_commits_ ? commits_[i].recipe_is_checked() : recipes_[i].is_checked();
  }
  // The canonical bytes of the recipe at `i` (`write_recipe`'s) into `into`, whose buffer is
  // reused: written from the recipe held, or read back as stored. A refusal of `read` passes
  // through.
  WireResult<void> read_bytes(std::size_t i, StoredRecipeBytes& into) const;

 private:
  std::span<const Recipe> recipes_;
  std::span<const LocalCommit> commits_;
  Reader read_;
  bool from_commits_ = false;
};

// A refusal of the recipe constructors becomes `InvalidRecord` with their message alone.
WireResult<Recipe> decode_recipe_value(const WireValue& value);

// "transaction IDs must be unique" before anything is written.
WireResult<wire::Bytes> encode_recipes(std::span<const Recipe> recipes);
WireResult<std::vector<Recipe>> decode_recipes(wire::ByteView bytes);

// No two recipes share a transaction ID (compared byte for byte).
bool unique_recipe_ids(const RecipeView& recipes);
bool unique_recipe_ids(std::span<const Recipe> recipes);

}  // namespace wire_records
}  // namespace quillmere
