#include "utf8.hpp"

#include <cstring>

namespace quillmere {
namespace {

// Length of the well-formed sequence starting at `at`, or 0 with `bad` set to the length of the
// ill-formed prefix that one U+FFFD replaces.
std::size_t sequence_length(std::string_view text, std::size_t at, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= continuation; ++k) {
    if (at + k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[at + k]);
    const unsigned char min = k == 1 ? low : 0x80;
    const unsigned char max = k == 1 ? high : 0xBF;
    if (byte < min || byte > max) {
      bad = k;
      return 0;
    }
  }
  return continuation + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // Records and SQL are almost all ASCII: skip it eight bytes at a time.
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      at += 8;
    }
    if (at >= size) break;
    // A tail shorter than a word, read as the text's last word: the bytes before `at` it reads
    // again were accepted already, so a word without a high bit leaves nothing to check.
    if (size - at < 8 && size >= 8) {
      std::uint64_t last;
      std::memcpy(&last, text.data() + size - 8, sizeof last);
      if ((last & 0x8080808080808080ULL) == 0) break;
    }
    // The short ASCII tail of a word-sized run, without the call.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = sequence_length(text, at, bad);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

Utf8Character lenient_utf8_character(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  constexpr Utf8Character kIllFormed{0xFFFD, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return kIllFormed;
  }
  if (at + length > text.size()) return kIllFormed;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return kIllFormed;
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequence_length(text, at, bad);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      at += bad;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

Result<std::string_view> view_utf8(const void* data, std::uint64_t length, std::string_view what,
                                   std::uint64_t limit) {
  QM_TRY_STATUS(check_host_slice(data, length, what, limit));
  if (length == 0) return std::string_view();
  const std::string_view text(static_cast<const char*>(data), length);
  if (!is_valid_utf8(text)) return fail(ErrorKind::ContractViolation, "{} is not UTF-8", what);
  return text;
}

Result<std::string> read_utf8(const void* data, std::uint64_t length, std::string_view what,
                              std::uint64_t limit) {
  auto text = view_utf8(data, length, what, limit);
  if (!text) return std::unexpected(std::move(text).error());
  return std::string(*text);
}

}  // namespace quillmere
