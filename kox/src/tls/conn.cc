// TLS on one connection: the client and server handshakes, the plain/TLS
// decision on an accepted connection, reads, writes and the shut-down.
//
// The TLS library talks to the socket through a BIO of our own that sends
// and receives with the platform layer, so that a closed peer never raises
// a signal and every failure leaves the platform's error number. On an
// accepted connection it first hands over the bytes the plain/TLS decision
// took off the socket.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/session.h"
#include "kox/status.h"
#include "platform/net.h"
#include "platform/time.h"
#include "tls/context.h"
#include "tls/tls.h"

namespace kox::tls {
namespace {

// A frame starts with these bytes; a TLS handshake never does.
constexpr std::string_view kFrameStart = "qua";
static_assert(kFrameStart.size() == TlsState::kHeldSize);
// Milliseconds between two steps of a handshake that has to wait.
constexpr int kStepWaitMs = 5;
// SO_LINGER seconds of a refused connection, so that the refusal reaches
// the peer before the close.
constexpr int kRefusalLingerSeconds = 3;

// The TLS link of a connection (TlsState::handle while the state is up).
// Its lock lets the session's reader and one writer use it together.
struct Link {
  SSL* ssl = nullptr;
  std::mutex mu;
};

Link* LinkOf(const Connection* c) { return static_cast<Link*>(c->tls().link()); }

std::atomic<int64_t (*)()> g_decision_clock{nullptr};

int64_t DecisionNow() {
  auto clock = g_decision_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : static_cast<int64_t>(plat::Now());
}

// --- the socket BIO ------------------------------------------------------

// What a socket BIO reads and writes: its socket, and the first bytes of
// an accepted connection that were taken off the socket before the
// handshake began, which its reads give first; whether a receive found the
// peer's end of the stream.
struct SocketBioData {
  plat::Socket socket = plat::kNoSocket;
  char first[TlsState::kHeldSize] = {};
  std::size_t first_count = 0;
  std::size_t first_at = 0;
  bool peer_ended = false;
};

SocketBioData* DataOf(BIO* bio) {
  return static_cast<SocketBioData*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* bytes, int count) {
  BIO_clear_retry_flags(bio);
  long n =
      plat::Send(DataOf(bio)->socket, bytes, static_cast<std::size_t>(count));
  if (n < 0 && plat::NetLastError() == plat::kNetWouldBlock) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* into, int count) {
  BIO_clear_retry_flags(bio);
  SocketBioData* data = DataOf(bio);
  if (data->first_at < data->first_count && count > 0) {
    const std::size_t take = std::min(data->first_count - data->first_at,
                                      static_cast<std::size_t>(count));
    std::memcpy(into, data->first + data->first_at, take);
    data->first_at += take;
    return static_cast<int>(take);
  }
  long n = plat::Recv(data->socket, into, static_cast<std::size_t>(count));
  if (n < 0 && plat::NetLastError() == plat::kNetWouldBlock) {
    BIO_set_retry_read(bio);
  }
  if (n == 0 && count > 0) data->peer_ended = true;
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  delete DataOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// Made once and kept for the process, like the TLS library itself.
const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kox socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_ctrl(m, &BioControl);
      BIO_meth_set_create(m, &BioCreate);
      BIO_meth_set_destroy(m, &BioDestroy);
    }
    return m;
  }();
  return method;
}

// A BIO on `socket` whose reads give `first` before the socket's bytes;
// nullptr when it cannot be made.
BIO* NewSocketBio(plat::Socket socket, std::string_view first) {
  const BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  auto* data = new (std::nothrow) SocketBioData;
  if (data == nullptr) return nullptr;
  data->socket = socket;
  data->first_count = std::min(first.size(), sizeof data->first);
  if (data->first_count != 0) {
    std::memcpy(data->first, first.data(), data->first_count);
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    delete data;
    return nullptr;
  }
  BIO_set_data(bio, data);
  return bio;
}

// --- handshakes ------------------------------------------------------------

// Ends TLS on a handle whose peer is gone or failed and frees it (with its
// BIO; the socket stays open).
void DiscardHandle(SSL* ssl) {
  SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
  if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

// True when a failed client handshake means that the peer does not speak
// TLS: it closed or reset the connection, or answered in something that
// is not a TLS record. Reads the error queue without taking from it.
bool PeerSpeaksNoTls(int error) {
  if (error == SSL_ERROR_SYSCALL) return true;
  if (error != SSL_ERROR_SSL) return false;
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return true;
    default:
      return false;
  }
}

enum class Side { kClient, kServer };

// What a handshake step came to.
enum class Step {
  kDone,       // TLS is up
  kWantRead,   // the peer has to send more first
  kWantWrite,  // the socket has to take more first
  kFailed,     // logged
  kNoTls,      // (client, modes 0 and 1) the peer does not speak TLS; logged
};

// A new handle over a socket BIO on the connection's socket, in the
// side's state, that reads `first` before the socket's bytes; nullptr
// (logged) when the handle or its BIO cannot be made.
SSL* NewHandle(Connection* c, Side side, const char* peer,
               std::string_view first = {}) {
  SSL_CTX* ctx = Context();
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl != nullptr ? NewSocketBio(c->socket(), first) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    koxLog(Levels().error,
           "SSL - failed to create %s handle for connection from %s",
           ssl != nullptr ? "BIO" : "SSL", peer);
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, c);
  if (side == Side::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return ssl;
}

// Runs the handshake as far as the bytes at hand take it, without waiting.
Step StepHandshake(SSL* ssl, Side side, const char* peer) {
  const LogLevels& levels = Levels();
  const bool client = side == Side::kClient;
  koxLog(3, client ? "Waiting for SSL initialization 0"
                   : "Waiting for SSL initialization");
  ERR_clear_error();
  const int rc = client ? SSL_connect(ssl) : SSL_accept(ssl);
  if (rc == 1) return Step::kDone;
  const int error = SSL_get_error(ssl, rc);
  if (error == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ) {
    return Step::kWantRead;
  }
  const char* what = client ? "SSL_connect" : "SSL_accept";
  if (client && PeerSpeaksNoTls(error)) {
    const bool fall_back = SslMode() <= 1;
    if (fall_back) {
      koxLog(levels.info,
             "SSL - SSL_connect failed for %s, most likely an old QuaRLO "
             "server.",
             peer);
    }
    koxLog(levels.detail, "SSL - %s error (%d) on new SSL connection", what,
           error);
    LogSslErrors(levels.info, nullptr);
    return fall_back ? Step::kNoTls : Step::kFailed;
  }
  koxLog(levels.error, "SSL - %s error (%d) on new SSL connection", what,
         error);
  LogSslErrors(levels.error, nullptr);
  return Step::kFailed;
}

// The connection keeps the handle as its TLS link, in `state`.
void KeepLink(Connection* c, SSL* ssl, int state) {
  auto* link = new Link;
  link->ssl = ssl;
  c->tls().KeepLink(link, state);
}

// Takes the link of a handshake that did not finish from the connection,
// which is plain from here on, and frees it.
void DropLink(Connection* c) {
  auto* link = static_cast<Link*>(c->tls().TakeLink());
  if (link == nullptr) return;
  DiscardHandle(link->ssl);
  delete link;
}

// The client handshake on the connection's socket, at most `seconds` (0:
// no limit), or until a close cuts the connect short (kFailed); with kUp
// the connection keeps the link. kPeerSpeaksPlain only in modes 0 and 1.
TlsConnect ClientHandshake(Connection* c, int seconds) {
  const LogLevels& levels = Levels();
  const char* peer = c->target_text();
  SSL* ssl = NewHandle(c, Side::kClient, peer);
  if (ssl == nullptr) return TlsConnect::kNoResources;
  const int64_t deadline = plat::NowMs() + int64_t{seconds} * 1000;
  TlsConnect result = TlsConnect::kUp;
  for (;;) {
    const Step step = StepHandshake(ssl, Side::kClient, peer);
    if (c->connect_cut()) {
      // A close takes the connection: the end of the stream it caused is
      // no plain peer.
      koxLog(levels.error, "SSL - SSL_connect cut short by a close for %s",
             peer);
      result = TlsConnect::kFailed;
      break;
    }
    if (step == Step::kDone) break;
    if (step == Step::kFailed || step == Step::kNoTls) {
      result = step == Step::kNoTls ? TlsConnect::kPeerSpeaksPlain
                                    : TlsConnect::kFailed;
      break;
    }
    if (seconds != 0 && plat::NowMs() >= deadline) {
      koxLog(levels.error, "SSL - SSL_connect timed out after %d seconds for %s",
             seconds, peer);
      result = TlsConnect::kFailed;
      break;
    }
    if (step == Step::kWantWrite) {
      plat::WaitWritable(c->socket(), kStepWaitMs);
    } else {
      plat::WaitReadable(c->socket(), kStepWaitMs);
    }
  }
  if (result != TlsConnect::kUp) {
    DiscardHandle(ssl);
    return result;
  }
  LogNegotiatedCipher(ssl, levels.info);
  KeepLink(c, ssl, kTlsUp);
  const int mode = SslMode();
  if (mode != 0) c->tls().SetMode(mode);
  return TlsConnect::kUp;
}

// --- the server handshake ------------------------------------------------
//
// An accepted connection's handshake is driven by its reads, as far as
// the bytes that arrived take it each time, so that a peer that stops
// half-way holds no thread: the event wait serves the other connections
// meanwhile, and runs this one again when its time is up.

// Seconds the connection has left of the time its first bytes give it.
int64_t TimeLeft(const Connection* c) {
  return c->tls().first_bytes_at() + kAcceptSeconds - DecisionNow();
}

// Ends a server handshake that failed: the link is dropped, the
// connection is plain and in error. Returns 0 (the read's "closed").
long FailAccept(Connection* c) {
  DropLink(c);
  koxLog(Levels().error, "SSL - accept failed for %s", c->peer_text());
  c->SetFlags(KOX_SESS_ERROR);
  return 0;
}

// One step of the server handshake: 1 TLS up, -1 not yet (would block),
// 0 failed or timed out (logged, the connection in error).
long AdvanceAccept(Connection* c) {
  Link* link = LinkOf(c);
  Step step;
  {
    std::lock_guard lock(link->mu);
    step = StepHandshake(link->ssl, Side::kServer, c->peer_text());
  }
  if (step == Step::kDone) {
    LogNegotiatedCipher(link->ssl, Levels().info);
    c->tls().SetState(kTlsUp);
    c->tls().SetMode(SslMode());
    return 1;
  }
  if (step == Step::kFailed) return FailAccept(c);
  if (TimeLeft(c) <= 0) {
    koxLog(Levels().error, "SSL - accept timed out after %d seconds for %s",
           kAcceptSeconds, c->peer_text());
    return FailAccept(c);
  }
  // Only a send that would block owes the wait a write notification.
  if (step == Step::kWantWrite) plat::OweWriteNotification(c->event());
  plat::SetNetLastError(plat::kNetWouldBlock);
  return -1;
}

// Starts the server handshake on an accepted connection whose peer began
// with TLS, with the bytes `first` that came before the socket's; the
// results of AdvanceAccept.
long StartAccept(Connection* c, std::string_view first) {
  SSL* ssl = NewHandle(c, Side::kServer, c->peer_text(), first);
  if (ssl == nullptr) return FailAccept(c);
  KeepLink(c, ssl, kTlsAccepting);
  return AdvanceAccept(c);
}

// --- the decision on an accepted connection ------------------------------

// Closes a connection that is refused: error flag, a short linger so that
// what was sent still leaves, then the socket. Returns 0 (the read's
// "closed").
long CloseRefused(Connection* c) {
  c->SetFlags(KOX_SESS_ERROR);
  // Nothing is handed on any more, and the event wait no longer times it.
  c->tls().Hold(nullptr, 0);
  if (plat::SetLinger(c->socket(), true, kRefusalLingerSeconds) != 0) {
    koxLog(1, "SSL - unable to set SO_LINGER before closing socket");
  }
  c->DropSocket();
  return 0;
}

// Answers a plain peer that TLS is required: one reply of status 22, no
// data, sequence number 0.
void SendTlsRequired(Connection* c) {
  PDS* header = buildReplyHead(KOX_SSL_REQUIRED, 0);
  if (header == nullptr) return;
  char line[kFrameLineSize];
  const std::size_t line_length = FrameLine(line, header->used, 0);
  char bytes[kFrameLineSize + 256];
  if (line_length + header->used <= sizeof bytes) {
    std::memcpy(bytes, line, line_length);
    std::memcpy(bytes + line_length, header->buffer, header->used);
    const std::size_t total = line_length + header->used;
    // A fresh socket has room for these few bytes; one try is enough.
    long n = plat::Send(c->socket(), bytes, total);
    if (n != static_cast<long>(total)) {
      koxLog(Levels().error, "SSL - could not send the refusal to %s",
             c->peer_text());
    }
  }
  pdsDelete(header);
}

// Takes the first bytes of an accepted connection off its socket until
// they tell plain from TLS: "qua" (the start of a frame line) is plain,
// anything else a TLS client hello. Bytes that leave it open stay with the
// connection, and the connection waits for more like any read: its socket
// no longer shows them, so it is run again only when new bytes come, or
// by the event wait when its time is up (AcceptSecondsLeft). A plain
// connection keeps the bytes for the reads that follow; a TLS handshake
// reads them first.
//
// 1 decided plain (the bytes held), 0 refused and closed, a failed
// handshake, or the peer closed, -1 not yet (NetLastError() tells: would
// block, or an error); a TLS peer's handshake starts here (the results of
// AdvanceAccept) and goes on in later reads.
//
// The time limit counts from the read that takes the first bytes, not
// from the accept: a peer that waits before it speaks, or whose first
// bytes wait in the socket while the server is busy elsewhere, has its
// whole time once they are read, plain and TLS alike.
long Decide(Connection* c) {
  const LogLevels& levels = Levels();
  TlsState& tls = c->tls();
  char first[TlsState::kHeldSize];
  std::size_t count = tls.held_count();
  std::memcpy(first, tls.held(), count);
  const long n =
      plat::RecvNoWait(c->socket(), first + count, sizeof first - count);
  if (n == 0) return 0;
  if (n < 0 && plat::NetLastError() != plat::kNetWouldBlock) return -1;
  if (n > 0) {
    if (count == 0) tls.NoteFirstBytes(DecisionNow());
    count += static_cast<std::size_t>(n);
  }
  const std::string_view got(first, count);
  if (got.size() < kFrameStart.size() && kFrameStart.starts_with(got)) {
    // Only the start of a frame (or nothing) so far: wait for the rest,
    // but not for ever once something came.
    tls.Hold(first, count);
    if (count > 0 && TimeLeft(c) <= 0) {
      koxLog(levels.error,
             "SSL - no complete first bytes from %s after %d seconds, closing "
             "connection",
             c->peer_text(), kAcceptSeconds);
      return CloseRefused(c);
    }
    plat::SetNetLastError(plat::kNetWouldBlock);
    return -1;
  }
  if (got == kFrameStart) {
    tls.SetState(kTlsPlain);
    if (tls.mode() == 2) {
      koxLog(levels.error, "SSL required, closing connection from %s",
             c->peer_text());
      SendTlsRequired(c);
      return CloseRefused(c);
    }
    // The frame parser has them before the socket's next bytes.
    tls.Hold(first, count);
    return 1;
  }
  // A client hello: the server handshake reads these bytes first.
  tls.Hold(nullptr, 0);
  if (tls.mode() <= 0) {
    tls.SetState(kTlsPlain);
    koxLog(levels.error,
           "SSL requested but not enabled, closing connection from %s",
           c->peer_text());
    return CloseRefused(c);
  }
  return StartAccept(c, got);
}

// A plain read that hands on the bytes the decision held first, then what
// the socket has in the room left.
long ReadHeldThenSocket(Connection* c, void* buffer, std::size_t size) {
  auto* into = static_cast<char*>(buffer);
  const std::size_t taken = c->tls().TakeHeld(into, size);
  if (c->tls().held_count() != 0) {
    // No room for all of them: the wait comes back for the rest, which the
    // socket will not signal.
    if (c->event() != nullptr) c->event()->Set();
    return static_cast<long>(taken);
  }
  const long n = plat::RecvNoWait(c->socket(), into + taken, size - taken);
  // The peer's close or an error shows at the next read: the socket still
  // signals it.
  return static_cast<long>(taken) + (n > 0 ? n : 0);
}

// The platform error number for a TLS failure: what the socket reported,
// else a reset (the system) or an abort (the protocol).
void SetFailure(int error) {
  const int last = plat::NetLastError();
  if (error == SSL_ERROR_SYSCALL && last != 0 && last != plat::kNetWouldBlock) {
    return;
  }
  plat::SetNetLastError(error == SSL_ERROR_SYSCALL
                            ? plat::kNetConnectionReset
                            : plat::kNetConnectionAborted);
}

// True when a failed TLS read only met the end of the stream: the peer
// closed its connection without a close_notify first. Reads the error
// queue without taking from it.
//
// That is the end of the stream, not a failure. Without the close_notify
// someone on the path could cut the stream where it likes, but a frame
// line states the lengths of the frame's parts: a cut inside a frame
// leaves a frame the parser never hands on, and a cut between frames is no
// more than the peer closing, which it may do at any time (a request left
// without its reply fails as on any broken connection). The close_notify
// would tell the reader nothing more.
//
// SSL_OP_IGNORE_UNEXPECTED_EOF would do this inside the TLS library, but
// only for a BIO that reports its end (BIO_CTRL_EOF), and then in the
// handshakes too, where a peer that closes must stay a failure (a client
// takes it for a plain server). Our BIO reports no end, so the library
// gives such a read as a system error with nothing queued, after the BIO
// saw the socket's end; a BIO that reported it would give "unexpected eof
// while reading".
bool EndedWithoutNotify(SSL* ssl, int error) {
  if (error == SSL_ERROR_SYSCALL) {
    BIO* bio = SSL_get_rbio(ssl);
    return bio != nullptr && DataOf(bio)->peer_ended && ERR_peek_error() == 0;
  }
  const unsigned long code = ERR_peek_last_error();
  return error == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

int ClampCount(std::size_t count) {
  return static_cast<int>(std::min<std::size_t>(count, INT_MAX));
}

}  // namespace

void SetDecisionClockForTest(int64_t (*now_seconds)()) {
  g_decision_clock.store(now_seconds, std::memory_order_relaxed);
}

TlsConnect Connect(Connection* c, int seconds) {
  return ClientHandshake(c, seconds);
}

int AcceptSecondsLeft(const Connection* c) {
  // A connection that said nothing yet is kept, as long as it likes; one
  // that began and stopped is timed from its first bytes.
  const int state = c->tls().state();
  if (state != kTlsAccepting &&
      (state != kTlsUndecided || c->tls().held_count() == 0)) {
    return -1;
  }
  const int64_t left = TimeLeft(c);
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, kAcceptSeconds))
                  : 0;
}

long Read(Connection* c, void* buffer, std::size_t size) {
  if (c->tls().state() == kTlsUndecided) {
    if (Context() != nullptr) {
      const long decided = Decide(c);
      if (decided <= 0) return decided;
    } else {
      c->tls().SetState(kTlsPlain);
    }
  } else if (c->tls().state() == kTlsAccepting) {
    const long accepted = AdvanceAccept(c);
    if (accepted <= 0) return accepted;
  }
  Link* link = LinkOf(c);
  if (c->tls().state() != kTlsUp || link == nullptr) {
    if (c->tls().held_count() != 0) return ReadHeldThenSocket(c, buffer, size);
    return plat::RecvNoWait(c->socket(), buffer, size);
  }
  const LogLevels& levels = Levels();
  int n;
  int error = SSL_ERROR_NONE;
  bool ended_without_notify = false;
  {
    std::lock_guard lock(link->mu);
    ERR_clear_error();
    n = SSL_read(link->ssl, buffer, ClampCount(size));
    if (n <= 0) {
      error = SSL_get_error(link->ssl, n);
      ended_without_notify = EndedWithoutNotify(link->ssl, error);
    } else {
      // A record holds up to 16 KiB: take what it still has while there is
      // room, since the socket will not signal it again.
      auto* at = static_cast<char*>(buffer);
      while (static_cast<std::size_t>(n) < size && SSL_pending(link->ssl) > 0) {
        int more = SSL_read(link->ssl, at + n,
                            ClampCount(size - static_cast<std::size_t>(n)));
        if (more <= 0) {
          ERR_clear_error();
          break;
        }
        n += more;
      }
      // What is left wakes the session's wait once more.
      if (SSL_pending(link->ssl) > 0 && c->event() != nullptr) c->event()->Set();
    }
  }
  if (n > 0) {
    // Byte counts only: the payload is never written to the log.
    koxLog(levels.info, "SSL_read - read %ld bytes from %s",
           static_cast<long>(n), c->target_text());
    return n;
  }
  switch (error) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Nothing for the caller yet (also a handshake message that came
      // after the handshake).
      plat::SetNetLastError(plat::kNetWouldBlock);
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      break;
  }
  if (ended_without_notify) {
    ERR_clear_error();
    koxLog(levels.info, "SSL_read - %s closed the connection", c->target_text());
    return 0;
  }
  koxLog(levels.error,
         "SSL_read error occurred, shutdown the connection [%d: %s] %d", error,
         std::strerror(errno), error);
  LogSslErrors(levels.error, "SSL_read failed");
  SetFailure(error);
  return -1;
}

bool SendsPlain(const Connection* c) {
  return Transport().write == &Write &&
         c->tls().state() != kTlsAccepting &&
         (c->tls().state() != kTlsUp || LinkOf(c) == nullptr);
}

bool ReadsPlain(const Connection* c) {
  // An undecided connection may still become TLS at a later read, and
  // bytes the decision held come before the socket's.
  return Transport().read == &Read && c->tls().state() != kTlsUndecided &&
         c->tls().held_count() == 0 && SendsPlain(c);
}

long Write(Connection* c, const void* bytes, std::size_t count) {
  if (c->tls().state() == kTlsAccepting) {
    // Nothing can go out before the peer's handshake is done, and plain
    // bytes would only break it.
    plat::SetNetLastError(plat::kNetNotConnected);
    return -1;
  }
  Link* link = LinkOf(c);
  if (c->tls().state() != kTlsUp || link == nullptr) {
    return plat::SendNoWait(c->socket(), bytes, count);
  }
  const LogLevels& levels = Levels();
  koxLog(3, "before SSL_write");
  int n = 0;
  int error = SSL_ERROR_NONE;
  // An empty write sends nothing and is no failure; the TLS library would
  // report it as one.
  if (count != 0) {
    std::lock_guard lock(link->mu);
    ERR_clear_error();
    n = SSL_write(link->ssl, bytes, ClampCount(count));
    if (n <= 0) error = SSL_get_error(link->ssl, n);
  }
  koxLog(3, "after SSL_write, rc=%d", n);
  if (n > 0 || count == 0) {
    koxLog(levels.info, "SSL_write - wrote %ld bytes to %s",
           static_cast<long>(n), c->target_text());
    return n;
  }
  if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ ||
      error == SSL_ERROR_WANT_WRITE) {
    plat::SetNetLastError(plat::kNetWouldBlock);
    return -1;
  }
  koxLog(levels.error,
         "SSL_write error occurred, shutdown the connection [%d: %s] %d", error,
         std::strerror(errno), error);
  LogSslErrors(levels.error, "SSL_write failed");
  SetFailure(error);
  return -1;
}

void Close(Connection* c) {
  Link* link = LinkOf(c);
  if (link == nullptr) return;
  if (c->tls().state() == kTlsAccepting) {
    // A handshake that never finished: nothing to shut down.
    DropLink(c);
    return;
  }
  if (c->tls().state() != kTlsUp) return;
  // The connection is plain from here on (a reconnect makes it anew).
  c->tls().TakeLink();
  {
    std::lock_guard lock(link->mu);
    SSL_set_shutdown(link->ssl, SSL_RECEIVED_SHUTDOWN);
    if (SSL_shutdown(link->ssl) == 0) SSL_shutdown(link->ssl);
    ERR_clear_error();
    koxLog(Levels().info, "SSL - SSL_shutdown %s", c->peer_text());
    SSL_free(link->ssl);
  }
  delete link;
}

}  // namespace kox::tls
