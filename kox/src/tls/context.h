// Inside the TLS module: the process's context and log levels, the TLS
// library's error queue, and the certificate generator.
#ifndef KOX_SRC_TLS_CONTEXT_H_
#define KOX_SRC_TLS_CONTEXT_H_

#include <openssl/ssl.h>

namespace kox::tls {

struct LogLevels {
  int error = 0;   // TLS failures
  int info = 2;    // progress lines
  int detail = 4;  // handshake steps
};
LogLevels& Levels();

// The process's context, made on first use between Init and End; nullptr
// outside them or when it cannot be made.
SSL_CTX* Context();

// Logs `message` (unless NULL) at `level`, then every queued TLS error at
// level + 1, emptying the queue.
void LogSslErrors(int level, const char* message);

// Logs the cipher the handshake on `ssl` agreed on.
void LogNegotiatedCipher(const SSL* ssl, int level);

// The info callback of the context (handshake steps at the detail level).
void InfoCallback(const SSL* ssl, int where, int value);

// Makes a new key, a CA certificate and a server certificate, writes
// robot.pem in the controller role, and installs key and server
// certificate in `ctx`. 0 done, 1 on any failure (logged).
int GenerateServerCertificate(SSL_CTX* ctx);

}  // namespace kox::tls

#endif  // KOX_SRC_TLS_CONTEXT_H_
