// Encrypted payloads: a PDS's bytes, or any buffer, through Twofish in
// electronic-codebook mode. Key set-up failures are logged with the cipher's
// code, never with the key.
#include "crypto/payload.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "crypto/cipher.h"
#include "crypto/encoding.h"
#include "kox/log.h"
#include "pds/pds.h"

namespace kox::crypto {
namespace {

constexpr const char kDataKey[] = "crdta";
constexpr const char kLengthKey[] = "crlen";

// A keyed context that wipes itself.
class Key {
 public:
  Key(const void* key, uint64_t key_length) {
    result_ = TwofishKey(&context_, key, key_length);
    if (result_ != 0) koxLog(0, "TwofishInit failed - %d\n", result_);
  }
  ~Key() { Wipe(&context_, sizeof context_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool ok() const { return result_ == 0; }
  const TwofishContext& context() const { return context_; }

 private:
  TwofishContext context_;
  int result_;
};

// malloc'ed memory that is wiped before it is freed (it may hold plain
// text).
struct WipingFree {
  size_t size;
  void operator()(uint8_t* p) const {
    Wipe(p, size);
    std::free(p);
  }
};

}  // namespace

PDS* EncryptPds(const void* key, uint64_t key_length,
                const PDS* plain) noexcept {
  const uint64_t length = plain->used;
  if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return nullptr;
  auto* cipher = static_cast<uint8_t*>(std::malloc(length + 16));
  if (cipher == nullptr) {
    koxLog(0, "koxEncryptPDS - malloc error");
    return nullptr;
  }
  PDS* out = nullptr;
  Key k(key, key_length);
  if (k.ok()) {
    const uint64_t written =
        length == 0
            ? 0
            : TwofishEncryptBlocks(k.context(), cipher, plain->buffer, length);
    if (written == RoundUpToBlock(length)) {
      out = pdsCreate();
      if (out != nullptr &&
          (pdsPut_VOID(out, kDataKey, cipher, written) != 0 ||
           pdsPut_INT(out, kLengthKey, static_cast<int32_t>(length)) != 0)) {
        pdsDelete(out);
        out = nullptr;
      }
    }
  }
  std::free(cipher);
  return out;
}

PDS* DecryptPds(const void* key, uint64_t key_length, PDS* encrypted) noexcept {
  Key k(key, key_length);
  if (!k.ok()) return nullptr;
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  if (_pdsSearch(encrypted, kDataKey, &type, &size, &data) == nullptr ||
      type != PDS_VOID || size < 0)
    return nullptr;
  int32_t plain_length = 0;
  if (pdsGet_INT(encrypted, kLengthKey, &plain_length) != 0) plain_length = 0;
  // The plain length must lie within the cipher text it comes with.
  if (plain_length < 0 || plain_length > size) {
    koxLog(0, "koxDecryptPDS: crlen %d does not fit %lld bytes of crdta",
           plain_length, static_cast<long long>(size));
    return nullptr;
  }
  if (size == 0) return pdsSet(nullptr, 0);
  // Whole blocks, also for a cipher text cut short of one.
  const size_t padded = RoundUpToBlock(static_cast<uint64_t>(size));
  std::unique_ptr<uint8_t, WipingFree> plain(
      static_cast<uint8_t*>(std::calloc(padded, 1)), WipingFree{padded});
  if (!plain) return nullptr;
  std::memcpy(plain.get(), data, static_cast<size_t>(size));
  if (TwofishDecryptBlocks(k.context(), plain.get(), plain.get(),
                           static_cast<uint64_t>(size)) != padded)
    return nullptr;
  return pdsSet(plain.get(), static_cast<size_t>(plain_length));
}

char* EncryptToBase64(const void* key, uint64_t key_length, const void* bytes,
                      uint64_t length) noexcept {
  if (length > std::numeric_limits<size_t>::max() - 16) return nullptr;
  Key k(key, key_length);
  if (!k.ok()) return nullptr;
  auto* cipher = static_cast<uint8_t*>(std::malloc(length + 16));
  if (cipher == nullptr) return nullptr;
  char* text = nullptr;
  const uint64_t written =
      length == 0 ? 0
                  : TwofishEncryptBlocks(k.context(), cipher, bytes, length);
  if (written == RoundUpToBlock(length))
    text = Base64EncodeAlloc(cipher, written);
  std::free(cipher);
  return text;
}

uint8_t* DecryptFromBase64(const void* key, uint64_t key_length,
                           const char* text, uint64_t* length) noexcept {
  Key k(key, key_length);
  if (!k.ok()) return nullptr;
  const size_t text_length = std::strlen(text);
  // Room for the decoded bytes rounded up to whole blocks and a NUL.
  const size_t capacity =
      std::max<size_t>(text_length, RoundUpToBlock(3 * (text_length / 4)) + 1);
  auto* plain = static_cast<uint8_t*>(std::calloc(capacity, 1));
  if (plain == nullptr) return nullptr;
  const int32_t decoded = Base64Decode(text, plain);
  if (decoded <= 0) {
    std::free(plain);
    return nullptr;
  }
  const uint64_t padded = RoundUpToBlock(static_cast<uint64_t>(decoded));
  // The bytes after the decoded ones are zeros: the block padding, and a
  // NUL after the last block.
  if (TwofishDecryptBlocks(k.context(), plain, plain,
                           static_cast<uint64_t>(decoded)) != padded) {
    Wipe(plain, capacity);
    std::free(plain);
    return nullptr;
  }
  if (length != nullptr) *length = padded;
  return plain;
}

}  // namespace kox::crypto
