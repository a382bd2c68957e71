// One page image that several holders read at once without copying it: a sparse read hands the
// same fetched bytes to SQLite and to the buffer that installs them later.
//
// The bytes never change while shared. `release` hands them on without a copy only when its holder
// is the last one; otherwise it copies. Copies of a `SharedPage` may be held and dropped on any
// thread; the bytes themselves are read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quillmere {

class SharedPage {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Takes the bytes over; implicit so that a freshly read page becomes shared where one is wanted.
  SharedPage(Bytes bytes);  // NOLINT(google-explicit-constructor)

  const Bytes& bytes() const { return *bytes_; }
  std::span<const std::uint8_t> view() const { return *bytes_; }
  std::size_t size() const { return bytes_->size(); }
  // The last holder moves the bytes out; any other holder gets a copy and leaves them shared.
  Bytes release() &&;

  friend bool operator==(const SharedPage& a, const SharedPage& b) {
    return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
  }
  friend bool operator==(const SharedPage& a, const Bytes& b) { return *a.bytes_ == b; }

 private:
  // Never null. Not const only so that the last holder may move the bytes out.
  std::shared_ptr<Bytes> bytes_;
};

}  // namespace quillmere
