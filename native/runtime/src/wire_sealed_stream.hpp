// Sealing a plaintext too large to hold whole, and opening one as its bytes arrive (defined in
// wire.cpp, beside `seal` and `open_sealed`).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "wire.hpp"

namespace quillmere::wire {

// Takes the plaintext one piece at a time.
using PlaintextSink = std::function<void(ByteView)>;

// The bytes `seal(key, plaintext)` gives, handed to `emit` in order as they are made (the nonce,
// the ciphertext piece by piece, the tag), for a plaintext `write_plaintext` gives to its sink in
// pieces. It is called twice and must give the same bytes both times: the nonce is derived from
// the digest of the whole plaintext before any of it is encrypted. The same refusals as `seal`;
// after a refusal `emit` may have had a part of the bytes.
WireResult<void> seal_in_pieces(KeyView key,
                                const std::function<void(const PlaintextSink&)>& write_plaintext,
                                const std::function<void(ByteView)>& emit);

// The bytes of canonical standard Base64 text handed over in pieces: `decode_standard_base64`
// of the whole text, a piece at a time. Holds a piece's bytes and a part of one group.
class Base64StreamDecoder {
 public:
  // The next characters; the bytes of each whole group go to `sink`. False once the text is not
  // canonical Base64 (what follows is ignored).
  bool feed(std::string_view text, const PlaintextSink& sink);
  // After the last piece: whether the text was canonical Base64.
  bool finish() const { return valid_ && carry_size_ == 0; }

 private:
  bool decode_group(const char* group, Bytes& out);

  char carry_[4] = {};
  // One piece's bytes.
  Bytes decoded_;
  std::size_t carry_size_ = 0;
  bool padded_ = false;
  bool valid_ = true;
};

// What `open_sealed(key, sealed)` opens, for sealed bytes handed over in pieces: the plaintext is
// handed to a sink as it is decrypted, unauthenticated until `finish` accepts it, so a caller
// uses nothing it made of it before then. Holds the nonce, a tag's worth of bytes and one piece's
// plaintext. `key` must outlive the opener.
class SealedStreamOpener {
 public:
  explicit SealedStreamOpener(KeyView key);
  SealedStreamOpener(SealedStreamOpener&&) noexcept;
  SealedStreamOpener& operator=(SealedStreamOpener&&) noexcept;
  ~SealedStreamOpener();

  void feed(ByteView sealed, const PlaintextSink& plaintext);
  // After the last piece: the refusals of `open_sealed` ("ciphertext is truncated",
  // "authentication failed", "nonce is not canonical").
  WireResult<void> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::wire
