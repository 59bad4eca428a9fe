/*
 * Serves TLS on already-accepted sockets. Create builds one server context with a fresh RSA key
 * and a self-signed certificate. Accept makes a per-connection handle whose first handshake step
 * consumes bytes the caller already read. TlsHandshake, TlsRead and TlsWrite then each take one
 * step and map the library's result onto TlsIo. TlsShutdown sends the close alert and TlsFree
 * releases the handle.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>

namespace kox::standin {
namespace {

// A self-signed certificate for `key`, valid from yesterday for a year.
X509* MakeCertificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert);
  // Version value 2 means X.509 v3; the offsets are seconds, so -86400 is one day back and
  // 31536000 is 365 days ahead; issuer equals subject, which makes it self-signed.
  bool ok = X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -86400) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 31536000) != nullptr &&
            X509_set_pubkey(cert, key) == 1 &&
            X509_NAME_add_entry_by_txt(
                name, "CN", MBSTRING_ASC,
                reinterpret_cast<const unsigned char*>("kox_standin"), -1, -1,
                0) == 1 &&
            X509_set_issuer_name(cert, name) == 1 &&
            X509_sign(cert, key, EVP_sha256()) != 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

std::string LastError(const char* what) {
  char text[256];
  // Reports only the earliest queued library error.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

int Clamp(std::size_t size) {
  // SSL_read and SSL_write take an int, so a 3000000000-byte request becomes INT_MAX and the
  // caller sees a short count.
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

TlsIo Outcome(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::kWait;
    case SSL_ERROR_ZERO_RETURN:
      return TlsIo::kClosed;
    default:
      // Drops the rest of the error queue so it cannot be misread by a later call.
      ERR_clear_error();
      return TlsIo::kFailed;
  }
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Create(std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *error = LastError("SSL_CTX_new");
    return nullptr;
  }
  // Owned before key generation so every early return frees ctx.
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = key != nullptr ? MakeCertificate(key) : nullptr;
  bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references, so the local ones are released either way.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    *error = LastError("test certificate");
    return nullptr;
  }
  // Lets SSL_write report partial progress, and lets a retry after kWait pass a different buffer
  // pointer.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SSL* TlsContext::Accept(int fd, std::string_view first) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  // The handshake reads `first` from memory, keeps the bytes of the
  // record they begin, and reads on from the socket.
  BIO* held = BIO_new(BIO_s_mem());
  BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
  if (held == nullptr || socket == nullptr ||
      BIO_write(held, first.data(), static_cast<int>(first.size())) !=
          static_cast<int>(first.size())) {
    BIO_free(held);
    BIO_free(socket);
    SSL_free(ssl);
    return nullptr;
  }
  // Without this an empty memory buffer reads as end of stream and the handshake fails instead of
  // waiting.
  BIO_set_mem_eof_return(held, -1);  // empty: "try again", not the end
  // The socket BIO serves as both write side and, after the swap below, read side, so it needs two
  // references.
  BIO_up_ref(socket);
  SSL_set_bio(ssl, held, socket);
  SSL_set_accept_state(ssl);
  // With only `first` read, a valid ClientHello start must stop for more bytes; kDone or failure
  // means it was not one.
  const bool taken = TlsHandshake(ssl) == TlsIo::kWait;
  // Replaces and frees the memory BIO so further reads come from the socket.
  SSL_set0_rbio(ssl, socket);
  if (!taken) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

TlsIo TlsHandshake(SSL* ssl) {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl);
  return rc == 1 ? TlsIo::kDone : Outcome(ssl, rc);
}

TlsIo TlsRead(SSL* ssl, char* into, std::size_t size, std::size_t* count) {
  ERR_clear_error();
  int rc = SSL_read(ssl, into, Clamp(size));
  if (rc > 0) {
    *count = static_cast<std::size_t>(rc);
    return TlsIo::kDone;
  }
  return Outcome(ssl, rc);
}

TlsIo TlsWrite(SSL* ssl, const char* bytes, std::size_t size,
               std::size_t* count) {
  ERR_clear_error();
  int rc = SSL_write(ssl, bytes, Clamp(size));
  if (rc > 0) {
    *count = static_cast<std::size_t>(rc);
    return TlsIo::kDone;
  }
  return Outcome(ssl, rc);
}

void TlsShutdown(SSL* ssl) {
  if (ssl == nullptr) return;
  // The close alert is sent only after a completed handshake.
  if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
  ERR_clear_error();
}

void TlsFree(SSL* ssl) { SSL_free(ssl); }

}  // namespace kox::standin
