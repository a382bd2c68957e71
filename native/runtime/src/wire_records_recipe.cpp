/*
 * Converts recipes to canonical JSON and back. There are two writers for the same record:
 * recipe_value builds a WireValue tree, and write_recipe appends bytes directly, which obliges it
 * to write keys in sorted order. Lists go from encode_recipes through write_recipes to
 * write_recipe, with StatementHead and StatementTail reusing text that repeats between statements.
 * Reading goes from decode_recipes to decode_recipe_value and ends in the Recipe constructors,
 * whose refusals become wire errors. The presence of the format key separates the checked form,
 * with context, outcomes and optional settings, from the plain one.
 */
#include "wire_records_recipe.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "outcome_wire.hpp"
#include "wire_base64.hpp"
#include "wire_records.hpp"

namespace quillmere {
namespace {

using wire_records::kFormatKey;
constexpr std::string_view kParams = "params";
constexpr std::string_view kSql = "sql";
constexpr std::string_view kOutcome = "outcome";

constexpr std::string_view kStatements = "statements";
constexpr std::string_view kTransactionId = "transaction_id";
constexpr std::string_view kContext = "context";
constexpr std::string_view kSettings = "settings";

// The one version of the checked recipe form.
constexpr WireValue::Integer kCheckedRecipeFormat = 2;

using wire_records::refuse;

// The recipe constructors' refusal, without its field name.
std::unexpected<WireError> refused_by(const ValidationError& error) {
  return refuse(error.message);
}

// Holds only the two keys common to both forms; recipe_value adds the outcome for a checked
// recipe.
WireObject statement_object(const Statement& statement) {
  WireObject object;
  object.insert(std::string(kParams), wire_records::base64_value(statement.params));
  object.insert(std::string(kSql), WireValue(statement.sql.str()));
  return object;
}

// Reads "params" and "sql" of an object whose shape was already checked.
WireResult<Statement> statement_fields(const WireObject& object) {
  auto params_field = wire_records::field(object, kParams);
  if (!params_field) return std::unexpected(std::move(params_field).error());
  auto params_text = wire_records::string(**params_field, "statement params");
  if (!params_text) return std::unexpected(std::move(params_text).error());

  auto sql_field = wire_records::field(object, kSql);
  if (!sql_field) return std::unexpected(std::move(sql_field).error());
  auto sql = wire_records::string(**sql_field, "statement SQL");
  if (!sql) return std::unexpected(std::move(sql).error());

  // Decoded only after both fields have been read as strings, so SQL of the wrong type is reported
  // ahead of malformed Base64.
  auto params = wire::decode_standard_base64(*params_text);
  if (!params) return refuse("statement params are not canonical base64");
  return Statement{SharedText(*sql), std::move(*params)};
}

// The result separates failure from success, and the optional inside it separates a null, meaning
// no context, from a text.
WireResult<std::optional<std::string>> context_field(const WireObject& object) {
  auto value = wire_records::field(object, kContext);
  if (!value) return std::unexpected(std::move(value).error());
  if ((*value)->is_null()) return std::optional<std::string>();
  auto context = wire_records::nonempty_string(**value, "context");
  if (!context) return std::unexpected(std::move(context).error());
  return std::optional<std::string>(std::string(*context));
}

WireResult<std::vector<std::string>> settings_field(const WireObject& object) {
  auto value = wire_records::field(object, kSettings);
  if (!value) return std::unexpected(std::move(value).error());
  auto items = wire_records::array(**value, "recipe settings");
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<std::string> settings;
  settings.reserve(items->size());
  for (const WireValue& item : *items) {
    const WireValue::Text* setting = item.as_text();
    if (setting == nullptr) return refuse("recipe setting must be a string");
    settings.push_back(*setting);
  }
  // The writers omit the key when there are no settings, so accepting an empty array would give
  // one recipe two written forms.
  if (settings.empty()) return refuse("recipe settings are written only when present");
  return settings;
}

// The keys in the order canonical JSON writes them, which the writers below rely on.
static_assert(kOutcome < kParams && kParams < kSql);
// The views are compared at compile time, so renaming a key in a way that breaks the order stops
// the build.
static_assert(kContext < kFormatKey && kFormatKey < kSettings && kSettings < kStatements &&
              kStatements < kTransactionId);

// A statement is written as `{"outcome":...,"params":"` (no outcome in a plain recipe), its
// parameters' Base64, then `","sql":"..."}`. The parts around the Base64 are each written once for
// a run of statements sharing them: a bulk transaction repeats one outcome and one text on every
// row. A part lives for one recipe and depends on the outcome or the text alone, compared whole.
class StatementHead {
 public:
  // Returns the cached bytes, rebuilt only when the outcome differs from the last one. The
  // reference stays good until a later call rebuilds them. Only one outcome is remembered, so A,
  // A, B builds twice and A, B, A three times.
  const wire::Bytes& of(const StatementOutcome* outcome) {
    // The tests run in this order for a reason: nothing written yet, then one side null and the
    // other not, then unequal values. The last one can dereference both pointers because the
    // second has ruled out a lone null. Outcomes are compared by value, so equal ones at different
    // addresses share the bytes.
    if (!written_ || (*written_ == nullptr) != (outcome == nullptr) ||
        (outcome != nullptr && **written_ != *outcome)) {
      bytes_.clear();
      CanonicalObjectWriter object(bytes_);
      if (outcome != nullptr) outcome_wire::write_outcome(*outcome, object.key(kOutcome));
      // Ends with the opening quote of the parameters and leaves the object unfinished, as
      // StatementTail supplies the closing brace.
      object.key(kParams).push_back('"');
      // Keeps the pointer, not a copy, so the outcome must outlive this object.
      written_ = outcome;
    }
    return bytes_;
  }

 private:
  // Three states: empty before the first call, a null pointer once a head without outcome is
  // written, otherwise the outcome written last.
  std::optional<const StatementOutcome*> written_;
  wire::Bytes bytes_;
};

class StatementTail {
 public:
  const wire::Bytes& of(std::string_view sql) {
    // The optional keeps the first call apart from a cached text, so even an empty SQL text is
    // built once before it is reused.
    if (!written_ || *written_ != sql) {
      // Base64 needs no escape, so the parameters' text closes with a plain quote.
      bytes_.assign({'"', ','});
      write_json_string(kSql, bytes_);
      bytes_.push_back(':');
      write_json_string(sql, bytes_);
      bytes_.push_back('}');
      // Only a view is kept, so the SQL text must stay in place while this object is in use.
      written_ = sql;
    }
    return bytes_;
  }

 private:
  std::optional<std::string_view> written_;
  wire::Bytes bytes_;
};

// The head ends and the tail begins with a quote, so nothing but Base64 may go between them. A
// plain statement with the single parameter byte 1 and SQL x becomes {"params":"AQ==","sql":"x"}.
void write_statement(const Statement& statement, const wire::Bytes& head, const wire::Bytes& tail,
                     wire::Bytes& out) {
  out.insert(out.end(), head.begin(), head.end());
  wire::append_standard_base64(statement.params, out);
  out.insert(out.end(), tail.begin(), tail.end());
}

void write_texts(const std::vector<std::string>& texts, wire::Bytes& out) {
  write_canonical_array(texts.size(), out,
                        [&](std::size_t i) { write_json_string(texts[i], out); });
}

void write_statements(const Recipe& recipe, wire::Bytes& out) {
  const auto& outcomes = recipe.outcomes();
  const std::vector<Statement>& statements = recipe.statements();
  StatementHead head;
  StatementTail tail;
  write_canonical_array(statements.size(), out, [&](std::size_t i) {
    // A null outcome selects the head without that key, which is what a plain recipe gets.
    // recipe_value applies the same test, so both writers agree on which statements carry an
    // outcome.
    const StatementOutcome* outcome =
        outcomes && i < outcomes->size() ? &(*outcomes)[i] : nullptr;
    // The head and the tail live in separate buffers, so both references remain good during the
    // call.
    write_statement(statements[i], head.of(outcome), tail.of(statements[i].sql), out);
  });
}

}  // namespace

namespace wire_records {

WireValue statement_value(const Statement& statement) {
  return WireValue(statement_object(statement));
}

WireResult<Statement> decode_statement(const WireValue& value) {
  auto object = exact_object(value, {kParams, kSql}, "statement");
  if (!object) return std::unexpected(std::move(object).error());
  return statement_fields(**object);
}

// Has to add the same keys under the same conditions as write_recipe. The order of insertion does
// not matter here, because the tree is sorted when it is written.
WireValue recipe_value(const Recipe& recipe) {
  const auto& outcomes = recipe.outcomes();
  WireValue::Array statements;
  statements.reserve(recipe.statements().size());
  for (std::size_t i = 0; i < recipe.statements().size(); ++i) {
    WireObject statement = statement_object(recipe.statements()[i]);
    if (outcomes && i < outcomes->size()) {
      statement.insert(std::string(kOutcome), outcome_wire::outcome_value((*outcomes)[i]));
    }
    statements.push_back(WireValue(std::move(statement)));
  }
  WireObject object;
  object.insert(std::string(kStatements), WireValue(std::move(statements)));
  object.insert(std::string(kTransactionId), WireValue(recipe.transaction_id()));
  if (recipe.is_checked()) {
    object.insert(std::string(kFormatKey), WireValue(kCheckedRecipeFormat));
    // A checked recipe without context still gets the key, with a null, because the decoder
    // demands it for that form.
    object.insert(std::string(kContext),
                  recipe.context() ? WireValue(*recipe.context()) : WireValue());
    if (!recipe.settings().empty()) {
      WireValue::Array settings;
      settings.reserve(recipe.settings().size());
      for (const std::string& setting : recipe.settings()) settings.push_back(WireValue(setting));
      object.insert(std::string(kSettings), WireValue(std::move(settings)));
    }
  }
  return WireValue(std::move(object));
}

// Appends to `out` without clearing it, so recipes can follow one another in one array. The keys
// must keep the order fixed by the assertions above: context, format, settings, statements,
// transaction_id.
void write_recipe(const Recipe& recipe, wire::Bytes& out) {
  CanonicalObjectWriter object(out);
  if (recipe.is_checked()) {
    if (recipe.context()) {
      object.text(kContext, *recipe.context());
    } else {
      object.null(kContext);
    }
    object.integer(kFormatKey, kCheckedRecipeFormat);
    // key writes the key and hands back the buffer, so the value has to be appended before the
    // next key is started.
    if (!recipe.settings().empty()) write_texts(recipe.settings(), object.key(kSettings));
  }
  write_statements(recipe, object.key(kStatements));
  object.text(kTransactionId, recipe.transaction_id());
  object.finish();
}

// Takes the recipe from the view's own list, from the commit if that holds it, or else from the
// reader. `i` must be below the view's size, as it is used as an index unchecked.
WireResult<void> RecipeView::read_bytes(std::size_t i, StoredRecipeBytes& into) const {
  const Recipe* held = nullptr;
  if (!from_commits_) {
    held = &recipes_[i];
  } else if (commits_[i].holds_recipe()) {
    held = &commits_[i].recipe();
  }
  if (held != nullptr) {
    // write_recipe appends, so bytes left from an earlier recipe have to go first.
    into.record.clear();
    into.record.reserve(recipe_size_hint(*held));
    write_recipe(*held, into.record);
    // A recipe written here fills the whole record, while one from the reader brings its own
    // offset. Callers should therefore go by offset and size, not by the length of the record.
    into.offset = 0;
    into.size = into.record.size();
    return {};
  }
  // The recipe is not in memory and the view was given no reader to fetch it.
  if (!read_) return refuse("revision recipes were not read");
  auto stored = read_(commits_[i]);
  if (!stored) return std::unexpected(std::move(stored).error());
  into = std::move(*stored);
  return {};
}

// Does not look for repeated transaction IDs; encode_recipes does that before calling.
void write_recipes(std::span<const Recipe> recipes, wire::Bytes& out) {
  write_canonical_array(recipes.size(), out, [&](std::size_t i) { write_recipe(recipes[i], out); });
}

// An estimate used for reserving space: a low value costs a reallocation, not a wrong record.
// Characters that JSON has to escape are counted as one byte each.
std::size_t recipe_size_hint(const Recipe& recipe) {
  // An outcome with its keys is about 130 bytes; a statement's own keys and quotes about 30.
  constexpr std::size_t kStatementOverhead = 32;
  constexpr std::size_t kOutcomeBytes = 136;
  std::size_t size = 128 + recipe.transaction_id().size();
  if (recipe.context()) size += recipe.context()->size();
  // The 3 covers two quotes and a comma.
  for (const std::string& setting : recipe.settings()) size += setting.size() + 3;
  const std::size_t per_statement =
      kStatementOverhead + (recipe.is_checked() ? kOutcomeBytes : 0);
  for (const Statement& statement : recipe.statements()) {
    // Base64 turns each started group of 3 bytes into 4 characters, so 4 bytes give 6 / 3 * 4 = 8.
    // A plain recipe with a 5-byte ID and one statement of 10 SQL bytes and 4 parameter bytes
    // comes to 128 + 5 + 32 + 10 + 8 = 183.
    size += per_statement + statement.sql.size() + (statement.params.size() + 2) / 3 * 4;
  }
  return size;
}

WireResult<Recipe> decode_recipe_value(const WireValue& value) {
  const WireObject* raw = value.as_object();
  // A value that is no object counts as unchecked here and is left to exact_object below.
  const bool checked = raw != nullptr && raw->find(kFormatKey) != nullptr;
  // Asked only for the checked form, so a settings key in a plain recipe falls outside the two
  // keys allowed there.
  const bool has_settings = checked && raw->find(kSettings) != nullptr;
  auto object =
      !checked ? exact_object(value, {kStatements, kTransactionId}, "recipe")
      : has_settings
          ? exact_object(value, {kContext, kFormatKey, kSettings, kStatements, kTransactionId},
                         "recipe")
          : exact_object(value, {kContext, kFormatKey, kStatements, kTransactionId}, "recipe");
  if (!object) return std::unexpected(std::move(object).error());

  auto statements_field = field(**object, kStatements);
  if (!statements_field) return std::unexpected(std::move(statements_field).error());
  auto items = array(**statements_field, "recipe statements");
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  statements.reserve(items->size());
  if (checked) outcomes.reserve(items->size());
  for (const WireValue& item : *items) {
    if (!checked) {
      auto statement = decode_statement(item);
      if (!statement) return std::unexpected(std::move(statement).error());
      statements.push_back(std::move(*statement));
      continue;
    }
    auto element = exact_object(item, {kSql, kParams, kOutcome}, "checked statement");
    if (!element) return std::unexpected(std::move(element).error());
    // The outcome is judged before the statement's own fields.
    auto outcome_field = field(**element, kOutcome);
    if (!outcome_field) return std::unexpected(std::move(outcome_field).error());
    auto outcome = outcome_wire::decode_outcome(**outcome_field);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    auto statement = statement_fields(**element);
    if (!statement) return std::unexpected(std::move(statement).error());
    // Both vectors grow together, so outcome i belongs to statement i, which is how the writers
    // pair them again.
    outcomes.push_back(std::move(*outcome));
    statements.push_back(std::move(*statement));
  }

  auto id_field = field(**object, kTransactionId);
  if (!id_field) return std::unexpected(std::move(id_field).error());
  auto transaction_id = nonempty_string(**id_field, "transaction_id");
  if (!transaction_id) return std::unexpected(std::move(transaction_id).error());

  if (!checked) {
    auto recipe = Recipe::create(std::string(*transaction_id), std::move(statements));
    if (!recipe) return refused_by(recipe.error());
    return std::move(*recipe);
  }

  // Reached after the statements and the ID, so a fault in those is reported ahead of an unknown
  // version.
  auto format = field(**object, kFormatKey);
  if (!format) return std::unexpected(std::move(format).error());
  const WireValue::Integer* version = (*format)->as_integer();
  if (version == nullptr || *version != kCheckedRecipeFormat) {
    return refuse("unsupported checked recipe version");
  }
  auto context = context_field(**object);
  if (!context) return std::unexpected(std::move(context).error());
  std::vector<std::string> settings;
  // With no settings key the list stays empty and is still passed to with_settings below, so both
  // cases share one path.
  if (has_settings) {
    auto listed = settings_field(**object);
    if (!listed) return std::unexpected(std::move(listed).error());
    settings = std::move(*listed);
  }

  auto recipe = Recipe::checked(std::string(*transaction_id), std::move(statements),
                                std::move(outcomes), std::move(*context));
  if (!recipe) return refused_by(recipe.error());
  auto with_settings = std::move(*recipe).with_settings(std::move(settings));
  if (!with_settings) return refused_by(with_settings.error());
  return std::move(*with_settings);
}

WireResult<wire::Bytes> encode_recipes(std::span<const Recipe> recipes) {
  // Checked before any bytes are written, so a refusal costs no encoding work.
  if (!unique_recipe_ids(recipes)) return refuse("transaction IDs must be unique");
  // Two bytes for the brackets, then one per recipe for its comma.
  std::size_t size = 2;
  for (const Recipe& recipe : recipes) size += recipe_size_hint(recipe) + 1;
  wire::Bytes out;
  out.reserve(size);
  write_recipes(recipes, out);
  return out;
}

WireResult<std::vector<Recipe>> decode_recipes(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  const WireValue::Array* items = value->as_array();
  if (items == nullptr) return refuse("recipes must be an array");
  std::vector<Recipe> recipes;
  recipes.reserve(items->size());
  for (const WireValue& item : *items) {
    auto recipe = decode_recipe_value(item);
    if (!recipe) return std::unexpected(std::move(recipe).error());
    recipes.push_back(std::move(*recipe));
  }
  // Runs once all recipes are decoded, so a malformed recipe is reported ahead of a repeated ID.
  // An empty array passes and gives an empty list.
  if (!unique_recipe_ids(recipes)) return refuse("transaction IDs must be unique");
  return recipes;
}

bool unique_recipe_ids(const RecipeView& recipes) {
  // Holds views rather than copies, so the IDs must stay in place until the loop ends.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    if (!seen.insert(recipes.transaction_id(i)).second) return false;
  }
  return true;
}

bool unique_recipe_ids(std::span<const Recipe> recipes) {
  // The view is built explicitly because passing the span itself would select this same overload
  // and recurse.
  return unique_recipe_ids(RecipeView(recipes));
}

}  // namespace wire_records
}  // namespace quillmere
