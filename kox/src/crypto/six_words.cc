// The six-word encoding of 64-bit values (RFC 1751).
#include <cstring>

#include "crypto/encoding.h"
#include "kox/crypto.h"

namespace kox::crypto {
namespace {

// Bits are counted from the most significant bit of the first byte.
uint32_t Extract(const uint8_t* area, int start, int length) {
  uint32_t x = 0;
  for (int i = 0; i < length; ++i) {
    const int bit = start + i;
    x = x << 1 | ((area[bit >> 3] >> (7 - (bit & 7))) & 1u);
  }
  return x;
}

void Insert(uint8_t* area, uint32_t x, int start, int length) {
  for (int i = 0; i < length; ++i) {
    const int bit = start + i;
    if ((x >> (length - 1 - i)) & 1u)
      area[bit >> 3] |= static_cast<uint8_t>(0x80u >> (bit & 7));
  }
}

// Sum of the 32 two-bit groups of the first 64 bits, modulo 4.
uint32_t Parity(const uint8_t* area) {
  uint32_t p = 0;
  for (int i = 0; i < 64; i += 2) p += Extract(area, i, 2);
  return p & 3;
}

int CompareWord(const char* word, int index) {
  return std::strncmp(word, Wp[index], 4);
}

// The binary search of the reference: the range narrows towards the side
// the comparison points to; at two neighbours the upper one is tested last.
int Search(const char* word, int low, int high) {
  for (;;) {
    const int mid = (low + high) / 2;
    const int c = CompareWord(word, mid);
    if (c == 0) return mid;
    if (high == low + 1) return CompareWord(word, high) == 0 ? high : -1;
    if (low >= high) return -1;
    if (c < 0)
      high = mid;
    else
      low = mid;
  }
}

// Upper case, and the digits often misread for letters; stops at the first
// byte outside ASCII.
void Standardise(char* word) {
  for (; *word != '\0'; ++word) {
    const auto c = static_cast<unsigned char>(*word);
    if (c >= 0x80) break;
    if (c >= 'a' && c <= 'z')
      *word = static_cast<char>(c - 'a' + 'A');
    else if (c == '1')
      *word = 'L';
    else if (c == '0')
      *word = 'O';
    else if (c == '5')
      *word = 'S';
  }
}

}  // namespace

char* BytesToWords(char* out, const uint8_t bytes[8]) noexcept {
  uint8_t area[9];
  std::memcpy(area, bytes, 8);
  area[8] = static_cast<uint8_t>(Parity(area) << 6);
  char* p = out;
  for (int w = 0; w < 6; ++w) {
    if (w > 0) *p++ = ' ';
    const char* word = Wp[Extract(area, 11 * w, 11)];
    for (int k = 0; k < 4 && word[k] != '\0'; ++k) *p++ = word[k];
  }
  *p = '\0';
  return out;
}

int WordsToBytes(uint8_t out[8], const char* text) noexcept {
  std::memset(out, 0, 8);
  if (text == nullptr) return -1;
  // Only the first 36 characters are read.
  char input[37];
  std::strncpy(input, text, 36);
  input[36] = '\0';
  uint8_t area[9] = {};
  char* cursor = input;
  for (int w = 0; w < 6; ++w) {
    while (*cursor == ' ') ++cursor;
    char* word = cursor;
    while (*cursor != '\0' && *cursor != ' ') ++cursor;
    const size_t length = static_cast<size_t>(cursor - word);
    if (length < 1 || length > 4) return -1;
    if (*cursor != '\0') *cursor++ = '\0';
    Standardise(word);
    const int index =
        length < 4 ? Search(word, 0, 570) : Search(word, 571, 2047);
    if (index < 0) return 0;
    Insert(area, static_cast<uint32_t>(index), 11 * w, 11);
  }
  if (Parity(area) != Extract(area, 64, 2)) return -2;
  std::memcpy(out, area, 8);
  return 1;
}

}  // namespace kox::crypto
