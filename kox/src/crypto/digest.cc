// File digests: MD5 of the library's own, SHA-256 through OpenSSL's
// message-digest interface. A read error fails the whole call: a digest of
// part of a file would pass for the digest of the file.
#include "crypto/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crypto/md5.h"
#include "kox/log.h"
#include "platform/fd_file.h"

namespace kox::crypto {
namespace {

constexpr size_t kReadSize = 4096;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file a caller names: a link there may lead to it, but only a regular
// file is read, so that a FIFO or device never holds the caller.
std::FILE* OpenNamedFile(const char* path) {
  return plat::ReadRegularStream(path, plat::AtLink::kFollow);
}

// After OpenNamedFile failed: something is there, but no file to read (a
// folder, FIFO or device), which is reported as a read that failed.
bool NotAFile() { return errno == EISDIR || errno == EINVAL; }

struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

uint64_t Md5File(const char* path, uint8_t digest[16]) noexcept {
  std::memset(digest, 0, 16);
  if (path == nullptr) return 0;
  File file(OpenNamedFile(path));
  if (!file && NotAFile()) {
    koxLog(0, "koxMD5Sum: encountered an error reading '%s'", path);
    return 0;
  }
  if (!file) {
    koxLog(0, "fopen failed for %s", path);
    return 0;
  }
  KoxMD5Context context;
  Md5Init(&context);
  uint8_t buffer[kReadSize];
  uint64_t total = 0;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    Md5Update(&context, buffer, n);
    total += n;
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    koxLog(0, "koxMD5Sum: encountered an error reading '%s'", path);
    std::memset(&context, 0, sizeof context);
    return 0;
  }
  Md5Final(digest, &context);
  return total;
}

int Sha256File(const char* path, char* buffer, uint64_t size) noexcept {
  if (path == nullptr || buffer == nullptr || size == 0) return 0;
  File file(OpenNamedFile(path));
  if (!file && NotAFile()) {
    koxLog(0, "koxSHA256Sum: encountered an error reading '%s'", path);
    return 0;
  }
  if (!file) {
    koxLog(0, "koxSHA256Sum: failed to open '%s'", path);
    return 0;
  }
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return 0;
  uint8_t chunk[kReadSize];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > 0 && EVP_DigestUpdate(context.get(), chunk, n) != 1) {
      koxLog(0, "koxSHA256Sum: internal error producing hash");
      return 0;
    }
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) {
    koxLog(0, "koxSHA256Sum: encountered an error reading '%s'", path);
    return 0;
  }
  file.reset();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    koxLog(0, "koxSHA256Sum: internal error finalizing hash");
    return 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t pos = 0;
  for (unsigned int i = 0; i < length && pos + 2 < size; ++i) {
    buffer[pos++] = kHex[digest[i] >> 4];
    buffer[pos++] = kHex[digest[i] & 15];
  }
  buffer[pos] = '\0';
  return 65;
}

}  // namespace kox::crypto
