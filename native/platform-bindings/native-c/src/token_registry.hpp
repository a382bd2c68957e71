// A registry of the runtime interface: an ordered map from token to entry behind one poisonable
// mutex, with the messages of its kind. Entries that several calls use at once are
// std::shared_ptr with locks of their own; the others are plain values that a lookup copies.
//
// Any thread may call. The registry lock is held only for the map operation: a lookup hands out
// its copy or reference after unlocking, so a caller never waits for an entry's own lock while
// holding the registry. Release calls that must check an entry and remove it without a lookup
// slipping in between take lock() and hold it, always before the entry's own lock.
//
// Refusals: token 0 and an unknown token are ContractViolation; a poisoned lock, a token already
// present and an exhausted counter are InternalFailure. None carries a detail. A refused insert
// drops the new entry and leaves the map unchanged; an exception escaping while the lock is held
// poisons the registry for good.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "resource_tokens.hpp"

namespace quillmere {

struct RegistryNames {
  std::string_view token_kind;     // "{} token space is exhausted"
  std::string_view zero_token;     // empty where token 0 is never looked up
  std::string_view unknown_token;  // released, or never handed out
  std::string_view lock;           // "{} lock is poisoned"
  std::string_view collision;
};

inline constexpr RegistryNames kSessionRegistryNames{
    "engine", "session handle must be nonzero", "session handle is invalid or released",
    "engine registry", "session handle collision"};
inline constexpr RegistryNames kConnectionRegistryNames{
    "connection", "connection handle must be nonzero", "connection handle is invalid or released",
    "connection registry", "connection handle collision"};
inline constexpr RegistryNames kExchangeRegistryNames{
    "exchange", "exchange handle must be nonzero", "exchange handle is invalid or released",
    "exchange registry", "exchange handle collision"};
inline constexpr RegistryNames kPreparedRegistryNames{
    "prepared sync", "prepared-sync token must be nonzero",
    "prepared-sync token is invalid or released", "prepared-sync registry",
    "prepared-sync token collision"};
inline constexpr RegistryNames kRebaseRegistryNames{
    "prepared rebase", "prepared-rebase token must be nonzero",
    "prepared-rebase token is invalid or released", "prepared-rebase registry",
    "prepared-rebase token collision"};
inline constexpr RegistryNames kOutcomeRegistryNames{
    "sync outcome", "sync-outcome token must be nonzero",
    "sync-outcome token is invalid or released", "sync-outcome registry",
    "sync-outcome token collision"};
inline constexpr RegistryNames kSyncOperationRegistryNames{
    "sync operation", "sync-operation handle must be nonzero",
    "sync-operation handle is invalid or released", "sync-operation registry",
    "sync-operation handle collision"};
// Buffers are never looked up, and releasing token 0 succeeds before the registry is reached.
inline constexpr RegistryNames kBufferRegistryNames{
    "buffer", "", "buffer token is invalid or released", "buffer registry",
    "buffer token collision"};

template <typename Entry>
class TokenRegistry {
 public:
  using Map = std::map<std::uint64_t, Entry>;

  // The registry with its lock held; unlocks when destroyed.
  class Locked {
   public:
    // The entry under `token`, or the unknown-token refusal. Valid while this stays locked.
    Result<Entry*> find(std::uint64_t token) {
      auto it = map_->find(token);
      if (it == map_->end()) return unknown(*names_);
      return &it->second;
    }
    // Takes the entry out; the caller drops it, ideally after unlocking.
    Result<Entry> take(std::uint64_t token) {
      auto it = map_->find(token);
      if (it == map_->end()) return unknown(*names_);
      Entry entry = std::move(it->second);
      map_->erase(it);
      return entry;
    }
    Map& entries() { return *map_; }

   private:
    friend class TokenRegistry;
    Locked(PoisonableMutex::Guard guard, Map& map, const RegistryNames& names)
        : guard_(std::move(guard)), map_(&map), names_(&names) {}
    PoisonableMutex::Guard guard_;
    Map* map_;
    const RegistryNames* names_;
  };

  explicit TokenRegistry(const RegistryNames& names) : names_(names) {}
  TokenRegistry(const TokenRegistry&) = delete;
  TokenRegistry& operator=(const TokenRegistry&) = delete;

  const RegistryNames& names() const { return names_; }

  Result<Locked> lock() {
    auto guard = mutex_.lock(names_.lock);
    if (!guard) return std::unexpected(std::move(guard).error());
    return Locked(std::move(*guard), map_, names_);
  }

  // Registers `entry` under a newly drawn token.
  Result<std::uint64_t> insert(Entry entry) {
    auto token = draw_token(names_.token_kind);
    if (!token) return std::unexpected(std::move(token).error());
    auto locked = lock();
    if (!locked) return std::unexpected(std::move(locked).error());
    auto [it, inserted] = map_.try_emplace(*token, std::move(entry));
    if (!inserted) return fail(ErrorKind::InternalFailure, "{}", names_.collision);
    return *token;
  }

  // A copy of the entry (a new reference for shared entries), handed out after unlocking.
  Result<Entry> lookup(std::uint64_t token) {
    if (token == 0) return fail(ErrorKind::ContractViolation, "{}", names_.zero_token);
    auto locked = lock();
    if (!locked) return std::unexpected(std::move(locked).error());
    auto found = locked->find(token);
    if (!found) return std::unexpected(std::move(found).error());
    return Entry(**found);
  }

 private:
  static std::unexpected<QuillmereRuntimeError> unknown(const RegistryNames& names) {
    return fail(ErrorKind::ContractViolation, "{}", names.unknown_token);
  }

  const RegistryNames names_;
  PoisonableMutex mutex_;
  Map map_;
};

}  // namespace quillmere
