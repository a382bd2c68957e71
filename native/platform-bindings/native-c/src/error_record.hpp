// Filling the host's error record. Both calls accept a null record and never throw: they run
// at the very edge of an export, where nothing may escape to the host.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "runtime_records.hpp"

namespace quillmere {

// size 48, version 1, the other 40 bytes zero; what every export writes before its work.
void write_empty_error(ErrorV1* record) noexcept;

// Writes the whole record from `error`: its kind's status, SQLite's primary and extended codes
// when the error carries them (else 0 and 0), and the message as a library-owned buffer. A
// message that cannot be registered leaves the message fields 0, null, 0; the rest is written.
void write_error(ErrorV1* record, const QuillmereRuntimeError& error) noexcept;

}  // namespace quillmere
