/*
 * Admits a page only once its length and then its digest match; a wrong length skips the hashing.
 */
#include "verified_page.hpp"

#include <utility>

namespace quillmere {

std::optional<VerifiedPage> VerifiedPage::verify(SharedPage bytes, const Digest& expected) {
  if (bytes.size() != wire_format::kPageBytes || Digest::of(bytes.view()) != expected) return std::nullopt;
  return VerifiedPage(std::move(bytes), expected);
}

}  // namespace quillmere
