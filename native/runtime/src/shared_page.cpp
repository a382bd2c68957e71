#include "shared_page.hpp"

#include <utility>

namespace quillmere {

SharedPage::SharedPage(Bytes bytes) : bytes_(std::make_shared<Bytes>(std::move(bytes))) {}

SharedPage::Bytes SharedPage::release() && {
  std::shared_ptr<Bytes> held = std::move(bytes_);
  // Nobody else can see the bytes any more: they may leave without a copy.
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}

}  // namespace quillmere
