/*
 * Copies text into a shared block and compares or prints shared bytes by content, whichever block
 * holds them.
 */
#include "shared_bytes.hpp"

#include <algorithm>
#include <ostream>

namespace quillmere {

shared_bytes_detail::SharedRun<char> SharedText::copied(std::string_view text) {
  if (text.empty()) return {};
  std::shared_ptr<char[]> owned = std::make_shared_for_overwrite<char[]>(text.size());
  std::copy(text.begin(), text.end(), owned.get());
  // Read before `owned` is moved: inside the call, the move could run first and leave `get()`
  // returning null.
  const char* data = owned.get();
  return SharedRun(std::move(owned), data, text.size());
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

bool operator==(const SharedBytes& left, const SharedBytes& right) {
  return std::ranges::equal(left.view(), right.view());
}

std::ostream& operator<<(std::ostream& out, const SharedBytes& bytes) {
  out << '[';
  // `int{}` makes each byte print as a number, not a character: bytes 1 and 255 give `[1, 255]`.
  for (std::size_t i = 0; i < bytes.size(); ++i) out << (i == 0 ? "" : ", ") << int{bytes[i]};
  return out << ']';
}

}  // namespace quillmere
