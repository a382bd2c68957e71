#include "shared_page.hpp"

#include <utility>

#include "page_buffers.hpp"

namespace quillmere {
namespace {

// A page's bytes, whose last holder hands the buffer on to the next page read.
struct PooledBytes {
  SharedPage::Bytes bytes;
  ~PooledBytes() { give_back_page_buffer(bytes); }
};

// One allocation for the bytes and their count, as make_shared of the bytes alone would take.
std::shared_ptr<SharedPage::Bytes> pooled(SharedPage::Bytes bytes) {
  auto held = std::make_shared<PooledBytes>(std::move(bytes));
  SharedPage::Bytes* const inside = &held->bytes;
  return {std::move(held), inside};
}

}  // namespace

SharedPage::SharedPage(Bytes bytes) : bytes_(pooled(std::move(bytes))) {}

SharedPage::Bytes SharedPage::release() && {
  std::shared_ptr<Bytes> held = std::move(bytes_);
  // Nobody else can see the bytes any more: they may leave without a copy.
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}

}  // namespace quillmere
