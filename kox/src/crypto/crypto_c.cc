// The C interface of the hash, cipher and encoding family.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cipher.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "crypto/md5.h"
#include "crypto/password.h"
#include "crypto/payload.h"
#include "crypto/random.h"
#include "kox/crypto.h"
#include "kox/internal/c_boundary.h"
#include "kox/status.h"

namespace {

// A malloc'ed copy of a text (nullptr when memory is short).
char* CopyOut(const std::string& text) {
  // This leaves room for the terminator too, which is copied from c_str().
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

using kox::CBoundary;
using kox::PointerBoundary;

extern "C" {

int koxMD5Init(KoxMD5Context* context) {
  // A null context is the only failure; otherwise the result is 0.
  if (context == nullptr) return KOX_INVALID_ARGUMENT;
  kox::crypto::Md5Init(context);
  return 0;
}

void koxMD5Update(KoxMD5Context* context, const void* bytes,
                          uint64_t length) {
  // Null bytes are accepted only with length 0; other bad calls return without touching the
  // context.
  if (context == nullptr || (bytes == nullptr && length != 0)) return;
  kox::crypto::Md5Update(context, bytes, length);
}

void koxMD5Final(unsigned char digest[16], KoxMD5Context* context) {
  if (context == nullptr) return;
  // Without a digest buffer the context is zeroed and nothing is produced.
  if (digest == nullptr) {
    std::memset(context, 0, sizeof *context);
    return;
  }
  kox::crypto::Md5Final(digest, context);
}

void koxMD5Transform(uint32_t state[4], const unsigned char block[64]) {
  if (state == nullptr || block == nullptr) return;
  kox::crypto::Md5Transform(state, block);
}

void hmacMD5Init(HmacMD5Context* context, const void* key,
                         uint64_t key_length) {
  if (context == nullptr) return;
  // A null key counts as an empty key, whatever length was passed.
  if (key == nullptr) key_length = 0;
  kox::crypto::HmacMd5Init(context, key, key_length);
}

void hmacMD5Hash(HmacMD5Context* context, const void* message,
                         uint64_t length) {
  if (context == nullptr) return;
  if (message == nullptr) length = 0;
  kox::crypto::HmacMd5Hash(context, message, length);
}

char* Base64Encode(const void* bytes, uint64_t count) {
  // The result is calloc'ed and freed by the caller. It is null for null bytes with a count, or
  // when the text would be too large or memory is short.
  if (bytes == nullptr && count != 0) return nullptr;
  return kox::crypto::Base64EncodeAlloc(bytes, count);
}

int32_t Base64Decode(const char* text, void* out) {
  if (text == nullptr || out == nullptr) return -1;
  // text is read up to its terminator; out needs three bytes per four characters plus one.
  return kox::crypto::Base64Decode(text, static_cast<uint8_t*>(out));
}

char* btoe(char* engout, const unsigned char bytes[8]) {
  if (engout == nullptr) return nullptr;
  // No bytes give an empty text in engout rather than a failure.
  if (bytes == nullptr) {
    engout[0] = '\0';
    return engout;
  }
  return kox::crypto::BytesToWords(engout, bytes);
}

int etob(unsigned char out[8], const char* text) {
  if (out == nullptr) return -1;
  return kox::crypto::WordsToBytes(out, text);
}

char* put8(char* out, const unsigned char bytes[8]) {
  if (out == nullptr) return nullptr;
  if (bytes == nullptr) {
    out[0] = '\0';
    return out;
  }
  // Sixteen hex digits in four groups, three spaces and the terminator fill exactly 20 bytes:
  // bytes 01 02 through 08 print as "0102 0304 0506 0708".
  std::snprintf(out, 20, "%02X%02X %02X%02X %02X%02X %02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
                bytes[7]);
  return out;
}

int32_t crRand(void) {
  return static_cast<int32_t>(kox::crypto::RandomNext());
}

int32_t crSetRand(int32_t seed) {
  // The seed's bit pattern is passed on unchanged, so -1 becomes 0xFFFFFFFF.
  return static_cast<int32_t>(
      kox::crypto::RandomSeed(static_cast<uint32_t>(seed)));
}

int TwofishInit(TwofishContext* context, const void* key,
                        uint64_t key_length) {
  // An empty key is allowed; per cipher.h, a key that is not 16 or 32 bytes long is folded to its
  // MD5 digest first.
  if (context == nullptr || (key == nullptr && key_length != 0))
    return KOX_INVALID_ARGUMENT;
  return kox::crypto::TwofishKey(context, key, key_length);
}

uint64_t TwofishEncrypt(const TwofishContext* context, void* out,
                                const void* in, uint64_t length) {
  // out must hold length rounded up to 16 bytes; 0 for a null pointer matches the cipher's own
  // failure result.
  if (context == nullptr || out == nullptr || in == nullptr) return 0;
  return kox::crypto::TwofishEncryptBlocks(*context, out, in, length);
}

uint64_t TwofishDecrypt(const TwofishContext* context, void* out,
                                const void* in, uint64_t length) {
  if (context == nullptr || out == nullptr || in == nullptr) return 0;
  return kox::crypto::TwofishDecryptBlocks(*context, out, in, length);
}

void deskey(const unsigned char key[8], int mode) {
  if (key == nullptr) return;
  // All four DES calls share one process-wide schedule, so keying here changes what des does on
  // every thread.
  kox::crypto::DesKey(key, mode);
}

void usekey(const uint32_t schedule[32]) {
  if (schedule == nullptr) return;
  kox::crypto::DesUseKey(schedule);
}

// cpkey and usekey save and restore that schedule, letting a caller switch keys without rerunning
// deskey.
void cpkey(uint32_t schedule[32]) {
  if (schedule == nullptr) return;
  kox::crypto::DesCopyKey(schedule);
}

void des(const unsigned char in[8], unsigned char out[8]) {
  if (in == nullptr || out == nullptr) return;
  kox::crypto::DesBlock(in, out);
}

char* koxNewPassword(const char* password) {
  if (password == nullptr) return nullptr;
  // The result is a malloc'ed hash text; it is null when password is null or the copy cannot be
  // allocated.
  return PointerBoundary<char>(__func__, [&] {
    return CopyOut(kox::crypto::NewPasswordHash(password));
  });
}

int koxCheckPassword(const char* hash, const char* password) {
  if (hash == nullptr || password == nullptr) return 0;
  // The result is 1 only for a matching password, and 0 for a mismatch or a null argument.
  return CBoundary(__func__, 0, 0, [&] {
    return kox::crypto::CheckPasswordHash(hash, password) ? 1 : 0;
  });
}

PDS* koxEncryptPDS(const void* key, uint64_t key_length, PDS* pds) {
  // A null pds, or a null key with a length, yields nullptr before the cipher is touched.
  if (pds == nullptr || (key == nullptr && key_length != 0)) return nullptr;
  return kox::crypto::EncryptPds(key, key_length, pds);
}

PDS* koxDecryptPDS(const void* key, uint64_t key_length, PDS* pds) {
  if (pds == nullptr || (key == nullptr && key_length != 0)) return nullptr;
  return kox::crypto::DecryptPds(key, key_length, pds);
}

char* koxEncryptBuffer(const void* key, uint64_t key_length,
                               const void* bytes, uint64_t length) {
  if ((key == nullptr && key_length != 0) || (bytes == nullptr && length != 0))
    return nullptr;
  return kox::crypto::EncryptToBase64(key, key_length, bytes, length);
}

char* koxEncryptString(const void* key, uint64_t key_length,
                               const char* text) {
  if (text == nullptr || (key == nullptr && key_length != 0)) return nullptr;
  // The length comes from strlen, so the terminator is not encrypted.
  return kox::crypto::EncryptToBase64(key, key_length, text, std::strlen(text));
}

void* koxDecryptBuffer(const void* key, uint64_t key_length,
                               const char* text, uint64_t* length) {
  if (text == nullptr || (key == nullptr && key_length != 0)) return nullptr;
  // length is handed on to receive the decrypted size.
  return kox::crypto::DecryptFromBase64(key, key_length, text, length);
}

char* koxDecryptString(const void* key, uint64_t key_length,
                               const char* text) {
  if (text == nullptr || (key == nullptr && key_length != 0)) return nullptr;
  // No length pointer is passed, so the caller gets only the text.
  return reinterpret_cast<char*>(
      kox::crypto::DecryptFromBase64(key, key_length, text, nullptr));
}

uint64_t koxMD5Sum(const char* path, unsigned char digest[16]) {
  // Without a digest buffer the result is 0; path goes on to Md5File as given.
  if (digest == nullptr) return 0;
  return kox::crypto::Md5File(path, digest);
}

int koxSHA256Sum(const char* path, char* buffer, uint64_t size) {
  // Every argument goes to Sha256File as given, null ones included.
  return kox::crypto::Sha256File(path, buffer, size);
}

}  // extern "C"
