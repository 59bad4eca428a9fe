// Twofish in electronic-codebook mode over libgcrypt's block cipher.
//
// libgcrypt keeps its key schedule to itself, so the caller's
// TwofishContext (sized for a full key schedule) holds a tag, the key length
// and the key bytes as the cipher takes them (after MD5 folding); each
// encrypt or decrypt call opens a cipher handle, keys it and closes it. The
// context thus stays a plain caller-owned record with nothing to free, and
// one context may serve several threads at once.
#include <gcrypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "crypto/cipher.h"
#include "crypto/md5.h"

namespace kox::crypto {
namespace {

constexpr uint32_t kKeyedTag = 0x7466326b;  // marks a keyed context
constexpr int kTagWord = 0;
constexpr int kLengthWord = 1;
constexpr int kKeyWord = 2;  // 32 bytes of key from here on

static_assert(sizeof(TwofishContext) == 1064 * 4);

void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A program that set libgcrypt up itself keeps its own settings.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

struct HandleCloser {
  void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CipherHandle =
    std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, HandleCloser>;

// A keyed ECB handle; err receives the cipher's error code.
CipherHandle OpenKeyed(const uint8_t* key, size_t key_length,
                       gcry_error_t* err) {
  InitGcrypt();
  const int algo =
      key_length == 16 ? GCRY_CIPHER_TWOFISH128 : GCRY_CIPHER_TWOFISH;
  gcry_cipher_hd_t raw = nullptr;
  *err = gcry_cipher_open(&raw, algo, GCRY_CIPHER_MODE_ECB, 0);
  if (*err != 0) return nullptr;
  CipherHandle handle(raw);
  *err = gcry_cipher_setkey(raw, key, key_length);
  if (*err != 0) return nullptr;
  return handle;
}

CipherHandle OpenFromContext(const TwofishContext& context) {
  if (context.words[kTagWord] != kKeyedTag) return nullptr;
  const uint32_t length = context.words[kLengthWord];
  if (length != 16 && length != 32) return nullptr;
  gcry_error_t err;
  return OpenKeyed(reinterpret_cast<const uint8_t*>(&context.words[kKeyWord]),
                   length, &err);
}

uint64_t RunBlocks(const TwofishContext& context, void* out, const void* in,
                   uint64_t length, bool encrypt) {
  if (length == 0) return 0;
  if (length > SIZE_MAX - 15) return 0;
  CipherHandle handle = OpenFromContext(context);
  if (!handle) return 0;
  auto run = [&](uint8_t* to, const uint8_t* from, size_t n) {
    // libgcrypt works in place when given no separate input.
    const bool in_place = to == from;
    return encrypt ? gcry_cipher_encrypt(handle.get(), to, n,
                                         in_place ? nullptr : from,
                                         in_place ? 0 : n)
                   : gcry_cipher_decrypt(handle.get(), to, n,
                                         in_place ? nullptr : from,
                                         in_place ? 0 : n);
  };
  auto* to = static_cast<uint8_t*>(out);
  const auto* from = static_cast<const uint8_t*>(in);
  const size_t whole = static_cast<size_t>(length / 16 * 16);
  if (whole > 0 && run(to, from, whole) != 0) return 0;
  const size_t rest = static_cast<size_t>(length - whole);
  if (rest > 0) {
    uint8_t block[16] = {};
    std::memcpy(block, from + whole, rest);
    const gcry_error_t err = run(to + whole, block, 16);
    Wipe(block, sizeof block);
    if (err != 0) return 0;
  }
  return RoundUpToBlock(length);
}

}  // namespace

int TwofishKey(TwofishContext* context, const void* key,
               uint64_t key_length) noexcept {
  std::memset(context, 0, sizeof *context);
  Md5Digest folded;
  const uint8_t* bytes = static_cast<const uint8_t*>(key);
  size_t length = static_cast<size_t>(key_length);
  if (key_length != 16 && key_length != 32) {
    folded = Md5(key, key_length);
    bytes = folded.data();
    length = folded.size();
  }
  gcry_error_t err;
  CipherHandle probe = OpenKeyed(bytes, length, &err);
  int result = 0;
  if (!probe) {
    // Always non-zero, also should the cipher report a bare source bit.
    result = static_cast<int>(gcry_err_code(err));
    if (result == 0) result = 1;
  } else {
    context->words[kLengthWord] = static_cast<uint32_t>(length);
    std::memcpy(&context->words[kKeyWord], bytes, length);
    context->words[kTagWord] = kKeyedTag;
  }
  Wipe(folded.data(), folded.size());
  return result;
}

uint64_t TwofishEncryptBlocks(const TwofishContext& context, void* out,
                              const void* in, uint64_t length) noexcept {
  return RunBlocks(context, out, in, length, true);
}

uint64_t TwofishDecryptBlocks(const TwofishContext& context, void* out,
                              const void* in, uint64_t length) noexcept {
  return RunBlocks(context, out, in, length, false);
}

void Wipe(void* bytes, size_t length) noexcept {
  OPENSSL_cleanse(bytes, length);
}

}  // namespace kox::crypto
