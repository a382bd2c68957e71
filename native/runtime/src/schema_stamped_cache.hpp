// What one connection learned about statement texts by preparing them, kept so that it need not
// prepare them again: SQLite's read-only flag, the query plan. Owner thread only.
//
// What invalidates it: what is kept depends only on the text and on the schema the connection
// holds in memory. That schema changes only when another connection changes the main file (a
// commit, a rebase reset or a replay), once this connection has read the change, or when this
// connection prepares a schema action (CREATE, DROP, ALTER, ANALYZE, a PRAGMA, ...; counted by its
// authorizer, even inside a transaction not yet committed). Every entry carries the stamp taken
// when it was remembered: the main file's data version, less the moves proven to be this
// connection's own commits (which change no schema it holds), and the count of schema actions. A
// lookup under another stamp forgets them all. A reattachment opens a new connection, whose caches
// start empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere {

// Hashes owned and borrowed texts alike, so a lookup by `std::string_view` copies nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct SchemaStamp {
  std::uint32_t data_version = 0;
  std::uint64_t schema_actions = 0;
  bool operator==(const SchemaStamp&) const = default;
};

template <typename Value>
class SchemaStampedCache {
 public:
  // Enough for the distinct statement texts of an application; a full cache starts over.
  static constexpr std::size_t kCapacity = 256;

  const Value* find(std::string_view sql, SchemaStamp now) {
    if (now != stamp_) {
      values_.clear();
      stamp_ = now;
      return nullptr;
    }
    const auto found = values_.find(sql);
    return found == values_.end() ? nullptr : &found->second;
  }

  void remember(std::string_view sql, Value value, SchemaStamp now) {
    if (now != stamp_ || values_.size() >= kCapacity) {
      values_.clear();
      stamp_ = now;
    }
    values_.insert_or_assign(std::string(sql), std::move(value));
  }

 private:
  SchemaStamp stamp_;
  std::unordered_map<std::string, Value, TextHash, std::equal_to<>> values_;
};

// Read-only flags of texts whose inspection left no trace.
using ReadonlyFlagCache = SchemaStampedCache<bool>;
// Query plan detail texts of statements whose plan does not depend on their bindings.
using QueryPlanCache = SchemaStampedCache<std::vector<std::string>>;

}  // namespace quillmere
