// Small builders for tests of the record codecs: digests spelled by one repeated character,
// canonical JSON objects written from raw field texts (so a test can change one field of a valid
// record and keep the rest byte for byte), recipes and outcomes, and a one-line rendering of a
// codec result ("ok" or the error's debug form) so tables of cases can compare plain strings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json.hpp"
#include "domain.hpp"
#include "execution_outcome.hpp"
#include "wire.hpp"

namespace quillmere::record_fixtures {

// The digest whose 64 characters are all `c` (one of 0-9, a-f).
inline Digest digest_of_char(char c) { return Digest::parse(std::string(64, c)).value(); }
inline std::string digest_text(char c) { return std::string(64, c); }
inline std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline std::string text_of(const wire::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Canonical JSON text of an object whose values are given as raw JSON texts; keys come out in
// byte order as the canonical writer orders them.
using RawFields = std::map<std::string, std::string>;
inline std::string json_object(const RawFields& fields) {
  std::string out = "{";
  for (const auto& [key, raw] : fields) {
    if (out.size() > 1) out += ",";
    out += json_string(key) + ":" + raw;
  }
  return out + "}";
}

// `fields` with `key` set to `raw`, or removed when `raw` is absent.
inline RawFields with_field(RawFields fields, const std::string& key,
                            std::optional<std::string> raw) {
  if (raw) {
    fields[key] = *raw;
  } else {
    fields.erase(key);
  }
  return fields;
}

template <typename T>
std::string outcome(const WireResult<T>& result) {
  return result ? std::string("ok") : result.error().debug_string();
}
inline std::string refused(std::string_view message) {
  return "InvalidRecord(\"" + std::string(message) + "\")";
}

// The value a canonical JSON text spells; the text must be canonical.
inline WireValue parse_json(std::string_view text) { return decode_canonical_json(text).value(); }

// A statement that ran to completion inside a transaction: replayable.
inline ExecutionObservation stepped(std::int32_t primary = 0, std::int32_t extended = 0,
                                    bool readonly = false) {
  return ExecutionObservation{ExecutionPhase::Step, primary, extended, true, readonly, true};
}

inline Statement statement(std::string sql, std::vector<std::uint8_t> params = {}) {
  return Statement{std::move(sql), std::move(params)};
}

inline Recipe plain_recipe(std::string transaction_id, std::vector<Statement> statements) {
  return Recipe::create(std::move(transaction_id), std::move(statements)).value();
}

// A checked recipe of the given statements: each observed as `stepped()` but the last, which is
// the physical commit.
inline Recipe checked_recipe(std::string transaction_id, std::vector<Statement> statements,
                             std::optional<std::string> context = std::nullopt,
                             std::vector<std::string> settings = {}) {
  std::vector<StatementOutcome> outcomes(statements.size() - 1,
                                         StatementOutcome::observed(stepped()));
  outcomes.push_back(StatementOutcome::physical_commit());
  auto recipe = Recipe::checked(std::move(transaction_id), std::move(statements),
                                std::move(outcomes), std::move(context))
                    .value();
  return std::move(recipe).with_settings(std::move(settings)).value();
}

}  // namespace quillmere::record_fixtures
