#include "shared_page.hpp"

#include <utility>

#include "page_buffers.hpp"

namespace quillmere {

// The last holder hands a page's buffer on to the next page read.
SharedPage::SharedPage(Bytes bytes)
    : bytes_(new Bytes(std::move(bytes)), [](Bytes* held) {
        give_back_page_buffer(*held);
        delete held;
      }) {}

SharedPage::Bytes SharedPage::release() && {
  std::shared_ptr<Bytes> held = std::move(bytes_);
  // Nobody else can see the bytes any more: they may leave without a copy.
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}

}  // namespace quillmere
