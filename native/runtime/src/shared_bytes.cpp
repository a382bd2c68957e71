#include "shared_bytes.hpp"

#include <algorithm>
#include <ostream>

namespace quillmere {

SharedText::SharedText(std::string text) {
  if (text.empty()) return;
  auto owned = std::make_shared<const std::string>(std::move(text));
  data_ = owned->data();
  size_ = owned->size();
  block_ = std::move(owned);
}

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  std::shared_ptr<char[]> owned = std::make_shared_for_overwrite<char[]>(text.size());
  std::copy(text.begin(), text.end(), owned.get());
  data_ = owned.get();
  size_ = text.size();
  block_ = std::move(owned);
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  block_ = std::move(owned);
}

bool operator==(const SharedBytes& left, const SharedBytes& right) {
  return std::ranges::equal(left.view(), right.view());
}

std::ostream& operator<<(std::ostream& out, const SharedBytes& bytes) {
  out << '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) out << (i == 0 ? "" : ", ") << int{bytes[i]};
  return out << ']';
}

}  // namespace quillmere
