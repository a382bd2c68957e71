// SQLite's read-only flag of statement texts one connection has already inspected, so a statement
// that runs only when its flag matches need not be prepared twice. Owner thread only.
//
// What invalidates it: the flag and the clean inspection it stands for depend only on the text and
// on the schema the connection holds in memory. That schema changes only when the main file's data
// version moves (a commit of this or any other connection, a rebase reset or a replay, once this
// connection has read it) or when this connection prepares a schema action (CREATE, DROP, ALTER,
// a PRAGMA, ...; counted by its authorizer, even inside a transaction not yet committed). Every
// entry carries the stamp of both taken when it was remembered; a lookup under another stamp
// forgets them all. A reattachment opens a new connection, whose cache starts empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere {

struct SchemaStamp {
  std::uint32_t data_version = 0;
  std::uint64_t schema_actions = 0;
  bool operator==(const SchemaStamp&) const = default;
};

class ReadonlyFlagCache {
 public:
  // Enough for the distinct statement texts of an application; a full cache starts over.
  static constexpr std::size_t kCapacity = 256;

  std::optional<bool> find(std::string_view sql, SchemaStamp now) {
    if (now != stamp_) {
      flags_.clear();
      stamp_ = now;
      return std::nullopt;
    }
    const auto found = flags_.find(sql);
    if (found == flags_.end()) return std::nullopt;
    return found->second;
  }

  void remember(std::string_view sql, bool readonly, SchemaStamp now) {
    if (now != stamp_ || flags_.size() >= kCapacity) {
      flags_.clear();
      stamp_ = now;
    }
    flags_.emplace(std::string(sql), readonly);
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  SchemaStamp stamp_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> flags_;
};

}  // namespace quillmere
