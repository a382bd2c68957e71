// A page image together with the SHA-256 digest taken of those very bytes, so that a page checked
// once is not hashed again each time it is handed on (buffered, sealed into a batch, cached).
//
// The only way to make one is `verify`, which hashes the bytes; the bytes are shared and never
// change afterwards, so the digest can never go stale. `release` gives the bytes up, and with them
// the proof. Like `SharedPage`, copies may be held and dropped on any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "domain.hpp"
#include "shared_page.hpp"
#include "wire_format.hpp"

namespace quillmere {

class VerifiedPage {
 public:
  // The page, when the bytes are one page (wire_format::kPageBytes) long and their SHA-256 is `expected`; else nothing.
  static std::optional<VerifiedPage> verify(SharedPage bytes, const Digest& expected);

  const SharedPage& bytes() const { return bytes_; }
  // The SHA-256 of `bytes()`.
  const Digest& digest() const { return digest_; }
  // As `SharedPage::release`: the last holder moves the bytes out, any other copies them.
  SharedPage::Bytes release() && { return std::move(bytes_).release(); }

 private:
  VerifiedPage(SharedPage bytes, Digest digest)
      : bytes_(std::move(bytes)), digest_(std::move(digest)) {}

  SharedPage bytes_;
  Digest digest_;
};

}  // namespace quillmere
