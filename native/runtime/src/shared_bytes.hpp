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

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text);
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  // A block of its own holding a copy of `text`, in one allocation.
  explicit SharedText(std::string_view text);
  // `text` lies inside `block`.
  SharedText(std::shared_ptr<const void> block, std::string_view text)
      : block_(std::move(block)), data_(text.data()), size_(text.size()) {}

  SharedText(const SharedText&) = default;
  SharedText& operator=(const SharedText&) = default;
  // A value moved from is empty, never a view of a block it no longer keeps.
  SharedText(SharedText&& other) noexcept
      : block_(std::move(other.block_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedText& operator=(SharedText&& other) noexcept {
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const SharedText& left, const SharedText& right) {
    return left.view() == right.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  std::shared_ptr<const void> block_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::vector<std::uint8_t> bytes);
  SharedBytes(std::initializer_list<std::uint8_t> bytes)
      : SharedBytes(std::vector<std::uint8_t>(bytes)) {}
  // `bytes` lie inside `block`.
  SharedBytes(std::shared_ptr<const void> block, std::span<const std::uint8_t> bytes)
      : block_(std::move(block)), data_(bytes.data()), size_(bytes.size()) {}

  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  SharedBytes(SharedBytes&& other) noexcept
      : block_(std::move(other.block_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::span<const std::uint8_t> view() const { return std::span(data_, size_); }
  operator std::span<const std::uint8_t>() const { return view(); }
  std::vector<std::uint8_t> to_vector() const { return std::vector(begin(), end()); }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t index) const { return data_[index]; }

  friend bool operator==(const SharedBytes& left, const SharedBytes& right);
  friend std::ostream& operator<<(std::ostream& out, const SharedBytes& bytes);

 private:
  std::shared_ptr<const void> block_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quillmere

template <>
struct fmt::formatter<quillmere::SharedText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quillmere::SharedText& text, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(text.view(), context);
  }
};
