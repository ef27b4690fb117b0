// The length prefix of every framed TCP message: 4 bytes, big-endian, then
// exactly that many body bytes.
#ifndef VARNO_ENGINE_BASE_FRAMING_H_
#define VARNO_ENGINE_BASE_FRAMING_H_

#include <cstddef>
#include <cstdint>

namespace ts {

constexpr size_t kFramePrefixSize = 4;
// Largest body a length-prefixed frame may announce.
constexpr uint32_t kMaxFrameLength = 2048000;

// Whether a frame announcing `length` carries a body: not when the length
// is 0 or has its top bit set (a negative length).
constexpr bool FrameHasBody(uint32_t length) { return length != 0 && (length >> 31) == 0; }

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_FRAMING_H_
