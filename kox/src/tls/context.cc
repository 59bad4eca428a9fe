// The process's TLS context: set-up and end, the TLS mode, log levels, the
// report of "_status", the server certificate's installation, and the
// lines that the TLS library's errors and handshake steps give.
#include "tls/context.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/client.h"
#include "kox/client.h"
#include "kox/log.h"
#include "platform/time.h"
#include "sock/transport.h"
#include "status/status.h"
#include "tls/tls.h"

namespace kox::tls {
namespace {

constexpr char kDefaultCipher[] = "DEFAULT";

LogLevels g_levels;

// The TLS lines' levels stay within these bounds, so that a level and the
// one above it (the error-queue lines that follow a message) are always
// numbers.
constexpr int64_t kLowestLevel = INT_MIN;
constexpr int64_t kHighestLevel = INT_MAX - 1;

int ClampLevel(int64_t level) {
  return static_cast<int>(std::clamp(level, kLowestLevel, kHighestLevel));
}

// KOX_SSL_DEBUG as a number (decimal, as far as it goes, held within an
// int); 0 when unset.
int DebugShift() {
  const char* text = std::getenv("KOX_SSL_DEBUG");
  if (text == nullptr || *text == '\0') return 0;
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// KOX_SSL_DEBUG makes every TLS line more visible (a negative value less).
void ApplyDebugShift() {
  const char* text = std::getenv("KOX_SSL_DEBUG");
  if (text == nullptr || *text == '\0') return;
  const int shift = DebugShift();
  koxLog(0, "SSL - KOX_SSL_DEBUG is set to %d", shift);
  g_levels.info = ClampLevel(int64_t{g_levels.info} - shift);
  g_levels.detail = ClampLevel(int64_t{g_levels.detail} - shift);
  g_levels.error = 0;
}

// The context is made when TLS is first needed: at once in modes 1 and 2,
// on demand in mode 0 (a listening session, a reconnect after status 22),
// so that a process that never uses TLS does not pay for setting it up.
std::mutex g_context_mu;
std::atomic<SSL_CTX*> g_context{nullptr};
bool g_started = false;  // between Init and End
bool g_context_failed = false;
std::string g_context_cipher;  // the cipher text when Init ran
// Set once a context was first made: until then no TLS call has run, and
// the end has nothing of the TLS library's to clear (touching it would only
// start it, and its exit clean-up with it).
std::atomic<bool> g_library_used{false};

SSL_CTX* MakeContext(const char* cipher) {
  g_library_used.store(true, std::memory_order_relaxed);
  // The TLS library initialises itself; it is never torn down, so that
  // koxInit after koxEnd finds it working.
  OPENSSL_init_ssl(
      OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
      nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return nullptr;
  // Peers present certificates they made themselves: nothing to verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(ctx, 2);
  // The workarounds word; the single-use DH keys and the refusal of SSLv2
  // are what the TLS library always does now.
  SSL_CTX_set_options(ctx, SSL_OP_ALL);
  // Reads and writes retry on a non-blocking socket with the same or a
  // moved buffer, and a write may report a part of its bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_set_cipher_list(ctx, cipher) != 1) {
    LogSslErrors(0, "SSL - Error setting cipher list (no valid ciphers)");
  }
  SSL_CTX_set_info_callback(ctx, &InfoCallback);
  // No session is ever resumed, so none is handed out either.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

}  // namespace

LogLevels& Levels() { return g_levels; }

SSL_CTX* Context() {
  SSL_CTX* ctx = g_context.load(std::memory_order_acquire);
  if (ctx != nullptr) return ctx;
  std::lock_guard lock(g_context_mu);
  ctx = g_context.load(std::memory_order_relaxed);
  if (ctx == nullptr && g_started && !g_context_failed) {
    ctx = MakeContext(g_context_cipher.empty() ? kDefaultCipher
                                               : g_context_cipher.c_str());
    g_context_failed = ctx == nullptr;
    Client().ssl_ctx = ctx;
    g_context.store(ctx, std::memory_order_release);
  }
  return ctx;
}

int Init() {
  KoxClient& client = Client();
  {
    std::lock_guard lock(g_context_mu);
    g_started = true;
  }
  if (client.ssl_mode_fixed != 0) return 0;
  if (const char* mode = std::getenv("KOX_SSL_MODE");
      mode != nullptr && *mode != '\0') {
    SetSslMode(std::atoi(mode));
    client.ssl_mode_fixed = 1;
    std::lock_guard lock(g_context_mu);
    SSL_CTX_free(g_context.exchange(nullptr));
    client.ssl_ctx = nullptr;
    g_context_failed = false;
  }
  const char* cipher = std::getenv("KOX_SSL_CIPHER");
  SetOwnedText(&client.ssl_cipher, cipher != nullptr ? cipher : kDefaultCipher);
  {
    std::lock_guard lock(g_context_mu);
    g_context_cipher = cipher != nullptr ? cipher : kDefaultCipher;
  }
  ApplyDebugShift();
  const char* context = "on demand";
  if (SslMode() > 0) context = Context() != nullptr ? "OK" : "FAILED";
  koxLog(g_levels.info, "SSL - init: mode=%d, cipher=%s, context=%s",
         SslMode(),
         client.ssl_cipher != nullptr ? client.ssl_cipher : kDefaultCipher,
         context);
  return 0;
}

void End() {
  KoxClient& client = Client();
  {
    std::lock_guard lock(g_context_mu);
    SSL_CTX_free(g_context.exchange(nullptr));
    client.ssl_ctx = nullptr;
    g_started = false;
    g_context_failed = false;
  }
  // What this thread left in the error queue belongs to no one now.
  if (g_library_used.load(std::memory_order_relaxed)) ERR_clear_error();
  SetOwnedText(&client.ssl_cipher, nullptr);
  client.ssl_cert_done = 0;
  SetSslMode(0);
  client.ssl_mode_fixed = 0;
}

int ClientSetup(int mode, const char* cipher) {
  koxLog(g_levels.info, "sslClientSetup - mode=%d cipher=%s", mode,
         cipher != nullptr ? cipher : "<NA>");
  KoxClient& client = Client();
  SetSslMode(mode);
  // The context keeps the cipher list it was made with; the new text is
  // what the report shows. A check-in runs beside readers of the report
  // (Info), which hold the record lock.
  if (cipher != nullptr) {
    std::scoped_lock lock(RecordLock());
    SetOwnedText(&client.ssl_cipher, cipher);
  }
  client.ssl_mode_fixed = 2;
  return 0;
}

int UseTls() { return SslMode() > 0 ? 0 : 4; }

void SetLog(int error_level, int info_level, int detail_level) {
  g_levels.error = ClampLevel(error_level);
  g_levels.info = ClampLevel(info_level);
  g_levels.detail = ClampLevel(detail_level);
  ApplyDebugShift();
}

void Info(PDS* pds) {
  if (pds == nullptr) return;
  pdsPut_INT(pds, "ssl_mode", SslMode());
  // A check-in on another thread may replace the cipher text.
  WithClientText(&KoxClient::ssl_cipher, [pds](const char* cipher) {
    pdsPut_PCH(pds, "ssl_cipher", cipher != nullptr ? cipher : "");
  });
  pdsPut_PCH(pds, "ssl_version", OPENSSL_VERSION_TEXT);
}

int ServerSetup() {
  KoxClient& client = Client();
  if (client.ssl_cert_done != 0) return 0;
  if (SslMode() == 0 &&
      (client.role == KOX_ROLE_SPOOLER || client.role == KOX_ROLE_HUB ||
       client.role == KOX_ROLE_CONTROLLER)) {
    koxLog(3, "SSL - skipping SSL server setup - ssl_mode is 0 (off)");
    return 0;
  }
  SSL_CTX* ctx = Context();
  if (ctx == nullptr) return 1;
  const int64_t start = plat::NowMs();
  const int rc = GenerateServerCertificate(ctx);
  koxLog(rc != 0 ? g_levels.error : g_levels.info,
         "SSL - create intermediate certificate: %s (%ld ms)", StatusText(rc),
         static_cast<long>(plat::NowMs() - start));
  client.ssl_cert_done = 1;
  return rc;
}

void LogSslErrors(int level, const char* message) {
  if (message != nullptr) koxLog(level, "%s", message);
  int number = 0;
  for (unsigned long code = ERR_get_error(); code != 0;
       code = ERR_get_error()) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    char lib_text[32];
    char func_text[32];
    char reason_text[32];
    if (lib == nullptr) {
      std::snprintf(lib_text, sizeof lib_text, "lib(%lu)",
                    static_cast<unsigned long>(ERR_GET_LIB(code)));
      lib = lib_text;
    }
    // The TLS library no longer names the function.
    std::snprintf(func_text, sizeof func_text, "func(%lu)",
                  (code >> 12) & 0xFFFUL);
    if (reason == nullptr) {
      std::snprintf(reason_text, sizeof reason_text, "reason(%lu)",
                    static_cast<unsigned long>(ERR_GET_REASON(code)));
      reason = reason_text;
    }
    koxLog(level + 1, "   [%d] error:0x%08lX:%s:%s:%s", ++number, code, lib,
           func_text, reason);
  }
}

void LogNegotiatedCipher(const SSL* ssl, int level) {
  char description[1024] = "none";
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      cipher != nullptr) {
    SSL_CIPHER_description(cipher, description, sizeof description);
  }
  // One line: no newlines, runs of blanks folded.
  std::string text;
  for (const char* p = description; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') continue;
    if (*p == ' ' && !text.empty() && text.back() == ' ') continue;
    text.push_back(*p);
  }
  koxLog(level, "SSL - negotiated ciphers: %s", text.c_str());
}

void InfoCallback(const SSL* ssl, int where, int value) {
  const int level = g_levels.detail;
  if (where & SSL_CB_HANDSHAKE_START) {
    const auto* c =
        static_cast<const Connection*>(SSL_get_app_data(const_cast<SSL*>(ssl)));
    if (c != nullptr && c->peer_text()[0] != '\0') {
      koxLog(level, "SSL handshake start from %s: %s", c->peer_text(),
             SSL_state_string_long(ssl));
    } else {
      koxLog(level, "SSL handshake start: %s", SSL_state_string_long(ssl));
    }
  } else if (where & SSL_CB_LOOP) {
    const char* side = (where & SSL_ST_CONNECT)  ? "connect"
                       : (where & SSL_ST_ACCEPT) ? "accept"
                                                 : "undefined";
    koxLog(level, "SSL state (%s): %s", side, SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    koxLog(level, "SSL alert (%s): %s: %s",
           (where & SSL_CB_READ) ? "read" : "write",
           SSL_alert_type_string_long(value),
           SSL_alert_desc_string_long(value));
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    koxLog(level, "SSL handshake done: %s", SSL_state_string_long(ssl));
  }
}

void InstallTransport() {
  TransportTable& t = Transport();
  t.use_tls = &UseTls;
  t.connect = &Connect;
  t.read = &Read;
  t.write = &Write;
  t.sends_plain = &SendsPlain;
  t.reads_plain = &ReadsPlain;
  t.close = &Close;
  t.accept_seconds_left = &AcceptSecondsLeft;
  t.client_setup = &ClientSetup;
  t.init = &Init;
  t.end = &End;
  t.set_log = &SetLog;
  t.server_setup = [] { ServerSetup(); };
  t.info = &Info;
}

}  // namespace kox::tls
