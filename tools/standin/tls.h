// TLS for the stand-in's services: a context with a test certificate made
// at start, and the few calls the server loop needs on one connection.
//
// Modes, as a bus server has them: 0 answers plain peers and closes TLS
// peers, 1 takes both, 2 answers a plain peer with status 22 and closes.
// Without a mode (the default) the stand-in knows nothing of TLS.
#ifndef KOX_TOOLS_STANDIN_TLS_H_
#define KOX_TOOLS_STANDIN_TLS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kox::standin {

class TlsContext {
 public:
  // A context with a new RSA key and a self-signed certificate; nullptr
  // with a reason when the TLS library refused.
  static std::unique_ptr<TlsContext> Create(std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server handle on the socket whose handshake reads `first` (at most
  // a few bytes already taken off the socket) before the socket's own;
  // nullptr when none can be made or `first` cannot begin a handshake.
  SSL* Accept(int fd, std::string_view first) const;

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// Results of the calls below.
enum class TlsIo { kDone, kWait, kClosed, kFailed };

// One step of the server handshake.
TlsIo TlsHandshake(SSL* ssl);
// Reads at most `size` bytes; *count is set on kDone.
TlsIo TlsRead(SSL* ssl, char* into, std::size_t size, std::size_t* count);
// Writes at most `size` bytes; *count is set on kDone.
TlsIo TlsWrite(SSL* ssl, const char* bytes, std::size_t size,
               std::size_t* count);
// Sends the end of TLS (once) and frees the handle.
void TlsShutdown(SSL* ssl);
void TlsFree(SSL* ssl);

}  // namespace kox::standin

#endif  // KOX_TOOLS_STANDIN_TLS_H_
