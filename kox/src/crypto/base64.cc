/*
 * Converts bytes to and from padded Base64. Encoding packs each 3 input bytes into 4 alphabet
 * characters in a zeroed buffer. Decoding maps characters back through a table built at compile
 * time and rejects malformed text with -1.
 */
#include <cstdlib>
#include <limits>

#include "crypto/encoding.h"

namespace kox::crypto {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Table entries are -1 for a character outside the alphabet and -2 for the pad mark.
constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;

struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (auto& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    value[static_cast<uint8_t>('=')] = kPad;
  }
};
constexpr DecodeTable kDecode;

}  // namespace

uint64_t Base64EncodedCapacity(uint64_t count) noexcept {
  if (count > (std::numeric_limits<uint64_t>::max() - 12) / 4) return 0;
  // The result is at least one byte more than the text plus its terminator: count 1 gives 6 for
  // the 5 needed, and count 3 gives 9 for 5. The check above makes 0 mean too large.
  return (4 * count + 12) / 3 + 1;
}

char* Base64EncodeAlloc(const void* bytes, uint64_t count) noexcept {
  const uint64_t capacity = Base64EncodedCapacity(count);
  if (capacity == 0 || capacity > std::numeric_limits<size_t>::max())
    return nullptr;
  // calloc zeroes the buffer, which supplies the terminator; the caller frees it.
  auto* text = static_cast<char*>(std::calloc(capacity, 1));
  if (text == nullptr) return nullptr;
  const auto* in = static_cast<const uint8_t*>(bytes);
  char* out = text;
  uint64_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t group = static_cast<uint32_t>(in[i]) << 16 |
                           static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    *out++ = kAlphabet[(group >> 6) & 0x3f];
    *out++ = kAlphabet[group & 0x3f];
  }
  const uint64_t rest = count - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(in[i]) << 16;
    // One leftover byte yields two characters and two pads; two leftover bytes yield three
    // characters and one pad.
    if (rest == 2) group |= static_cast<uint32_t>(in[i + 1]) << 8;
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[(group >> 12) & 0x3f];
    *out++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    *out++ = '=';
  }
  return text;
}

int32_t Base64Decode(std::string_view text, uint8_t* out) noexcept {
  const size_t length = text.size();
  // Empty text passes, writes only the terminator and returns 0.
  if (length % 4 != 0) return -1;
  // The count is reported as a signed 32-bit value.
  if (length / 4 > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 3)
    return -1;
  int32_t written = 0;
  for (size_t g = 0; g < length; g += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = kDecode.value[static_cast<uint8_t>(text[g + k])];
      if (v[k] == kInvalid) return -1;
    }
    if (v[0] == kPad || v[1] == kPad) return -1;
    if (v[2] == kPad && v[3] != kPad) return -1;
    // A pad mark ends the text: one inside would leave a hole of undefined
    // bytes in the result.
    if (v[3] == kPad && g + 4 != length) return -1;
    // With "TQ==" the values are 19, 16, pad, pad, giving the single byte 77.
    out[written++] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
    if (v[2] != kPad)
      out[written++] = static_cast<uint8_t>(v[1] << 4 | v[2] >> 2);
    if (v[3] != kPad) out[written++] = static_cast<uint8_t>(v[2] << 6 | v[3]);
  }
  // out must hold three bytes per four characters plus this terminator.
  out[written] = 0;
  return written;
}

}  // namespace kox::crypto
