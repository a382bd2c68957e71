// Buffers of one database page, kept from a page that went for the next page read.
//
// A page read from the local container fills a 65,536-byte buffer from the file. A new vector of
// that size is zero-filled first, which costs as much as the read's own copy, only for every byte
// to be overwritten; a buffer kept from a page that was dropped is overwritten without that.
// `take_page_buffer` hands out a buffer of exactly kPageBufferBytes whose bytes are unspecified;
// `give_back_page_buffer` keeps a buffer of that size, up to kKeptPageBuffers of them, and frees
// any other at once.
//
// Nothing of one page reaches another: a taken buffer goes only to a read that overwrites every
// byte or fails, and a read that fails drops it.
//
// Threads: any thread may take or give back (a page is read on the database owner and dropped on
// a connection owner); one mutex guards the kept buffers, which live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire_format.hpp"

namespace quillmere {

inline constexpr std::size_t kPageBufferBytes = wire_format::kPageBytes;
inline constexpr std::size_t kKeptPageBuffers = 64;

// A buffer of kPageBufferBytes bytes, each unspecified: to be overwritten whole.
std::vector<std::uint8_t> take_page_buffer();

// Keeps `buffer` for a later take when it holds exactly kPageBufferBytes and there is room;
// `buffer` is left empty either way.
void give_back_page_buffer(std::vector<std::uint8_t>& buffer);

}  // namespace quillmere
