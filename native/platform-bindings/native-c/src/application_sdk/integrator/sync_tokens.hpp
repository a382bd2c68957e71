// The two tokens a session's sync and rebase hand out: a prepared sync (the frozen prefix of local
// commits a publication carries) and a prepared rebase. Each value owns its token and releases a
// token still held when dropped, ignoring the outcome. Move-only; one thread at a time.
#pragma once

#include <cstdint>

#include "application_sdk/integrator/runtime_calls.hpp"

namespace quillmere::application_sdk::integrator {

class PreparedSync {
 public:
  PreparedSync(std::uint64_t token, std::uint64_t session) : token_(token), session_(session) {}
  ~PreparedSync();
  PreparedSync(PreparedSync&& other) noexcept;
  PreparedSync& operator=(PreparedSync&& other) noexcept;
  PreparedSync(const PreparedSync&) = delete;
  PreparedSync& operator=(const PreparedSync&) = delete;

  // Releases the token in the runtime; success clears it, a failure keeps it for the drop.
  Checked release();

  std::uint64_t token() const { return token_; }
  std::uint64_t session() const { return session_; }

 private:
  std::uint64_t token_ = 0;
  std::uint64_t session_ = 0;
};

class PreparedRebase {
 public:
  PreparedRebase(std::uint64_t token, std::uint64_t session) : token_(token), session_(session) {}
  ~PreparedRebase();
  PreparedRebase(PreparedRebase&& other) noexcept;
  PreparedRebase& operator=(PreparedRebase&& other) noexcept;
  PreparedRebase(const PreparedRebase&) = delete;
  PreparedRebase& operator=(const PreparedRebase&) = delete;

  Checked release();

  std::uint64_t token() const { return token_; }
  std::uint64_t session() const { return session_; }

 private:
  std::uint64_t token_ = 0;
  std::uint64_t session_ = 0;
};

}  // namespace quillmere::application_sdk::integrator
