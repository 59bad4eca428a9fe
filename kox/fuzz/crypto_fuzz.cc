// Feeds one input to the decoders: Base64 (into a buffer of exactly the
// documented size), the six-word reader, Base64 cipher text, and an
// encrypted PDS made from the bytes as they came off the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kox/crypto.h"
#include "kox/pds.h"

namespace {
const char kKey[] = "fuzz key";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));  // up to the first NUL

  std::vector<uint8_t> out(3 * (text.size() / 4) + 1);
  const int32_t n = Base64Decode(text.c_str(), out.data());
  if (n < -1 || n > static_cast<int32_t>(3 * (text.size() / 4))) std::abort();

  unsigned char bytes[8];
  const int r = etob(bytes, text.c_str());
  if (r == 1) {
    char words[30];
    btoe(words, bytes);
  }

  uint64_t length = 0;
  std::free(koxDecryptBuffer(kKey, sizeof kKey - 1, text.c_str(), &length));

  // The raw bytes, exactly as long as they are, as an encrypted PDS.
  std::vector<char> wire(data, data + size);
  PDS* encrypted = pdsSetBuffer(wire.data(), wire.size(), 0);
  if (encrypted != nullptr) {
    PDS* plain = koxDecryptPDS(kKey, sizeof kKey - 1, encrypted);
    pdsDelete(plain);
    pdsDelete(encrypted);
  }
  return 0;
}
