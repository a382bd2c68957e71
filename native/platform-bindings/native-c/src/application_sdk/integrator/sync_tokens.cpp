/*
 * Gives a prepared sync's or rebase's token back to the runtime. Both types pass their token by
 * reference, with their own runtime export, to one shared template, which reads zero as nothing
 * held. Moving leaves zero in the source, so its destructor makes no runtime call.
 */
#include "application_sdk/integrator/sync_tokens.hpp"

#include <utility>

#include "application_sdk/integrator/runtime_exports.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

template <typename Export>
Checked release_token(Export release, std::uint64_t& token) {
  if (token == 0) return {};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = release(token, &error);
  auto outcome = checked(status, error);
  // Cleared through the reference, so the destructor after an explicit release returns at the zero
  // test instead of passing a spent token.
  if (outcome) token = 0;
  return outcome;
}

}  // namespace

PreparedSync::~PreparedSync() { (void)release(); }
PreparedSync::PreparedSync(PreparedSync&& other) noexcept
    : token_(std::exchange(other.token_, 0)), session_(other.session_) {}
PreparedSync& PreparedSync::operator=(PreparedSync&& other) noexcept {
  // Without this test a self-move would release the very token it should keep.
  if (this != &other) {
    (void)release();
    token_ = std::exchange(other.token_, 0);
    session_ = other.session_;
  }
  return *this;
}
Checked PreparedSync::release() { return release_token(runtime_exports().prepared_release, token_); }

PreparedRebase::~PreparedRebase() { (void)release(); }
PreparedRebase::PreparedRebase(PreparedRebase&& other) noexcept
    : token_(std::exchange(other.token_, 0)), session_(other.session_) {}
PreparedRebase& PreparedRebase::operator=(PreparedRebase&& other) noexcept {
  if (this != &other) {
    (void)release();
    token_ = std::exchange(other.token_, 0);
    session_ = other.session_;
  }
  return *this;
}
Checked PreparedRebase::release() { return release_token(runtime_exports().rebase_release, token_); }

}  // namespace quillmere::application_sdk::integrator
