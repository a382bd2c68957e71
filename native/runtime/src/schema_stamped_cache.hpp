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
//
// The entry found last is remembered beside the map, so a text asked about over and over (a bulk
// load's one INSERT) is compared, not hashed and looked up. It is the map's own entry, judged under
// the same stamp, and forgotten whenever the map is cleared.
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

  SchemaStampedCache() = default;
  // A moved map keeps its entries where they are, so the entry found last moves with it.
  SchemaStampedCache(SchemaStampedCache&& other) noexcept
      : stamp_(other.stamp_),
        values_(std::move(other.values_)),
        last_found_(std::exchange(other.last_found_, nullptr)) {}
  SchemaStampedCache& operator=(SchemaStampedCache&& other) noexcept {
    stamp_ = other.stamp_;
    values_ = std::move(other.values_);
    last_found_ = std::exchange(other.last_found_, nullptr);
    return *this;
  }
  SchemaStampedCache(const SchemaStampedCache&) = delete;
  SchemaStampedCache& operator=(const SchemaStampedCache&) = delete;

  const Value* find(std::string_view sql, SchemaStamp now) {
    if (now != stamp_) {
      start_over(now);
      return nullptr;
    }
    if (last_found_ != nullptr && last_found_->first == sql) return &last_found_->second;
    const auto found = values_.find(sql);
    if (found == values_.end()) return nullptr;
    last_found_ = &*found;
    return &found->second;
  }

  void remember(std::string_view sql, Value value, SchemaStamp now) {
    if (now != stamp_ || values_.size() >= kCapacity) start_over(now);
    values_.insert_or_assign(std::string(sql), std::move(value));
  }

 private:
  using Values = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  void start_over(SchemaStamp now) {
    values_.clear();
    last_found_ = nullptr;
    stamp_ = now;
  }

  SchemaStamp stamp_;
  Values values_;
  // Entries stay put until the map is cleared; assigning a new value keeps the entry.
  typename Values::value_type* last_found_ = nullptr;
};

// Read-only flags of texts whose inspection left no trace.
using ReadonlyFlagCache = SchemaStampedCache<bool>;
// Query plan detail texts of statements whose plan does not depend on their bindings.
using QueryPlanCache = SchemaStampedCache<std::vector<std::string>>;

}  // namespace quillmere
