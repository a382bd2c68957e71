// Immutable text and bytes held in a block that copies share. A value made from a string or a
// vector owns a block of its own. The recipe entries of a bulk transaction instead point into the
// one block that carried its statements to the connection owner, so recording a row allocates
// nothing and every row of one text shares that text.
//
// Values are never changed in place, only replaced; any thread may hold, copy and read them, and
// the block lives as long as the last value that points into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmere {

namespace shared_bytes_detail {

// A run of `T`s inside a block that copies share. Moved from, it is empty, never a view of a block
// it no longer keeps.
template <typename T>
class SharedRun {
 public:
  SharedRun() = default;
  // `size` elements at `data` lie inside `block`.
  SharedRun(std::shared_ptr<const void> block, const T* data, std::size_t size)
      : block_(std::move(block)), data_(data), size_(size) {}

  SharedRun(const SharedRun&) = default;
  SharedRun& operator=(const SharedRun&) = default;
  SharedRun(SharedRun&& other) noexcept
      : block_(std::move(other.block_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedRun& operator=(SharedRun&& other) noexcept {
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 protected:
  // A run in a block of its own holding `owner`, whose elements are the run.
  template <typename Owner>
  static SharedRun owning(Owner owner) {
    if (owner.empty()) return {};
    auto block = std::make_shared<const Owner>(std::move(owner));
    const T* data = block->data();
    const std::size_t size = block->size();
    return SharedRun(std::move(block), data, size);
  }

 private:
  std::shared_ptr<const void> block_;
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace shared_bytes_detail

class SharedText : public shared_bytes_detail::SharedRun<char> {
 public:
  SharedText() = default;
  SharedText(std::string text) : SharedRun(owning(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  // A block of its own holding a copy of `text`, in one allocation.
  explicit SharedText(std::string_view text) : SharedRun(copied(text)) {}
  // `text` lies inside `block`.
  SharedText(std::shared_ptr<const void> block, std::string_view text)
      : SharedRun(std::move(block), text.data(), text.size()) {}

  std::string_view view() const { return std::string_view(data(), size()); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SharedText& left, const SharedText& right) {
    return left.view() == right.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  static SharedRun copied(std::string_view text);
};

class SharedBytes : public shared_bytes_detail::SharedRun<std::uint8_t> {
 public:
  SharedBytes() = default;
  SharedBytes(std::vector<std::uint8_t> bytes) : SharedRun(owning(std::move(bytes))) {}
  SharedBytes(std::initializer_list<std::uint8_t> bytes)
      : SharedBytes(std::vector<std::uint8_t>(bytes)) {}
  // `bytes` lie inside `block`.
  SharedBytes(std::shared_ptr<const void> block, std::span<const std::uint8_t> bytes)
      : SharedRun(std::move(block), bytes.data(), bytes.size()) {}

  std::span<const std::uint8_t> view() const { return std::span(data(), size()); }
  operator std::span<const std::uint8_t>() const { return view(); }
  std::vector<std::uint8_t> to_vector() const { return std::vector(begin(), end()); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t index) const { return data()[index]; }

  friend bool operator==(const SharedBytes& left, const SharedBytes& right);
  friend std::ostream& operator<<(std::ostream& out, const SharedBytes& bytes);
};

}  // namespace quillmere

template <>
struct fmt::formatter<quillmere::SharedText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quillmere::SharedText& text, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(text.view(), context);
  }
};
