// The stand-in's TLS modes on an accepted connection: the first bytes are
// taken off the socket and handed on to the frame parser or the handshake,
// and a peer that begins and stops is closed when the time from its first
// bytes is up (on a clock of the test's own), while one that sends nothing
// is kept.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "server.h"

namespace kox::standin {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::Reply;
using test::Request;

// A bound on the real clock that only says "did not hang": room for a
// machine that runs eight test jobs at once, under a sanitizer.
constexpr auto kNoHang = 30s;

// The server's clock: the real one, moved on by the test.
std::atomic<long long> g_moved_ms{0};
ServerClock::time_point MovedNow() {
  return ServerClock::now() + std::chrono::milliseconds(g_moved_ms.load());
}

// A stand-in controller in a TLS mode, served on a thread of its own, on
// the test's clock.
class Standin {
 public:
  explicit Standin(int tls_mode) {
    // The TLS library writes to the clients' sockets without MSG_NOSIGNAL,
    // also to one the server closed: the write fails, the test goes on.
    ::signal(SIGPIPE, SIG_IGN);
    g_moved_ms = 0;
    ServerOptions options;
    options.listen = {{Role::kController, 0}};
    options.print_ports = false;
    options.tls_mode = tls_mode;
    options.now = &MovedNow;
    server_ = std::make_unique<Server>(std::move(options));
    if (!server_->Start(&error_)) return;
    port_ = server_->listeners().front().port;
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~Standin() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }
  bool ok() const { return thread_.joinable(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  // Moves the server's clock on.
  void MoveClock(std::chrono::milliseconds by) { g_moved_ms += by.count(); }

  // A plain request answered on a connection of its own (in mode 2 with
  // the refusal): the server has taken what reached it before, and has
  // looked at its clock since.
  bool Sync() const {
    RawClient client(port_);
    return client.Send(Request("get_info", 1)) &&
           client.ReadReply(kNoHang).kind == Reply::Kind::kFrame;
  }

 private:
  std::unique_ptr<Server> server_;
  std::string error_;
  int port_ = 0;
  std::thread thread_;
};

// A TLS client of the test's own. Its socket blocks, but gives up after
// kNoHang.
class TlsClient : public RawClient {
 public:
  explicit TlsClient(int port)
      : RawClient(port), ctx_(SSL_CTX_new(TLS_client_method())) {
    const timeval limit{static_cast<time_t>(kNoHang.count()), 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~TlsClient() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // The client hello, made but not sent: Send sends it, FinishHandshake
  // goes on from there.
  std::string Hello() {
    ssl_ = SSL_new(ctx_);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    SSL_do_handshake(ssl_);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl_), &bytes);
    return std::string(bytes, static_cast<std::size_t>(size));
  }
  bool FinishHandshake() {
    SSL_set_fd(ssl_, fd());
    return SSL_connect(ssl_) == 1;
  }
  bool Handshake() { return Send(Hello()) && FinishHandshake(); }
  bool SendTls(const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    return SSL_write(ssl_, bytes.data(), size) == size;
  }

 protected:
  bool HasPending() const override {
    return ssl_ != nullptr && SSL_pending(ssl_) > 0;
  }
  long ReceiveSome(char* into, std::size_t size) override {
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) {
      return RawClient::ReceiveSome(into, size);
    }
    const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(
                                           size, INT_MAX)));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        errno = EINTR;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        errno = ECONNRESET;
        return -1;
    }
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
};

// True while the peer keeps the connection open: nothing comes, not even
// its end, for a moment.
bool Open(RawClient& client) {
  std::string bytes;
  return client.ReadToEnd(&bytes, 1ms) == Reply::Kind::kTimeout;
}

// True when the peer closed or reset the connection (bounded wait).
bool Closed(RawClient& client) {
  std::string bytes;
  const Reply::Kind end = client.ReadToEnd(&bytes, kNoHang);
  return end == Reply::Kind::kEof || end == Reply::Kind::kReset;
}

// The start of a TLS 1.2 client hello record, cut short.
const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
                              11);

// Plain and TLS clients whose first bytes come in pieces, each taken off
// the socket on its own: the server decides on them, hands them to the
// frame parser or the handshake, and answers; in mode 2 a plain client is
// refused with status 22 and in mode 0 a TLS client is closed.
TEST(StandinTls, FirstBytesInPiecesAreTakenAndHandedOn) {
  struct Case {
    int mode;
    bool tls;
    long long status;  // -1: closed without a reply
  } cases[] = {
      {0, false, 0}, {1, false, 0}, {2, false, 22},
      {0, true, -1}, {1, true, 0},  {2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.tls ? ", TLS" : ", plain"));
    Standin standin(c.mode);
    ASSERT_TRUE(standin.ok()) << standin.error();
    TlsClient client(standin.port());
    ASSERT_TRUE(client.ok());
    const std::string request = Request("get_info", 7);
    const std::string first = c.tls ? client.Hello() : request;
    // One byte at a time, each taken before the next comes, then the rest
    // (which may not all go out to a peer that closed).
    bool sent = true;
    for (std::size_t i = 0; i < 2; ++i) {
      sent = sent && client.Send(first.substr(i, 1));
      ASSERT_TRUE(standin.Sync());
    }
    sent = sent && client.Send(first.substr(2));
    if (c.status >= 0) {
      ASSERT_TRUE(sent);
    }
    if (c.tls) {
      const bool up = client.FinishHandshake();
      EXPECT_EQ(up, c.status >= 0);
      if (up) {
        ASSERT_TRUE(client.SendTls(request));
      }
    }
    if (c.status < 0) {
      EXPECT_TRUE(Closed(client));
      continue;
    }
    Reply reply = client.ReadReply(kNoHang);
    ASSERT_EQ(reply.kind, Reply::Kind::kFrame);
    EXPECT_EQ(reply.HeaderInt("status"), c.status);
    EXPECT_EQ(reply.HeaderInt("seq"), c.status == 0 ? 7 : 0);
  }
}

// Clients that keep silent longer than the time to decide and then start
// are served, plain and TLS: the time counts from the first bytes.
TEST(StandinTls, AClientSilentLongerThanTheTimeToDecideIsServed) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Standin standin(1);
    ASSERT_TRUE(standin.ok()) << standin.error();
    TlsClient client(standin.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(standin.Sync());  // accepted
    standin.MoveClock(std::chrono::milliseconds(Server::kDecideMs) + 1s);
    ASSERT_TRUE(standin.Sync());
    if (tls) {
      ASSERT_TRUE(client.Handshake());
      ASSERT_TRUE(client.SendTls(Request("get_info", 3)));
    } else {
      ASSERT_TRUE(client.Send(Request("get_info", 3)));
    }
    Reply reply = client.ReadReply(kNoHang);
    ASSERT_EQ(reply.kind, Reply::Kind::kFrame);
    EXPECT_EQ(reply.HeaderInt("status"), 0);
  }
}

// Peers that send the start of a frame line or of a client hello and stop
// are kept until the time from those bytes is up, then closed, however
// long they kept silent before; a peer that sends nothing is kept.
TEST(StandinTls, PeersThatStopAreClosedWhenTheTimeFromTheirFirstBytesIsUp) {
  const std::string starts[] = {"q", "qu", std::string("\x16", 1),
                                std::string("\x16\x03\x01", 3), kHelloStart};
  Standin standin(1);
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient silent(standin.port());
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    stalled.push_back(std::make_unique<RawClient>(standin.port()));
  }
  ASSERT_TRUE(standin.Sync());  // all accepted

  // Ten seconds of silence, then the first bytes.
  standin.MoveClock(10s);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    ASSERT_TRUE(stalled[i]->Send(starts[i]));
  }
  ASSERT_TRUE(standin.Sync());  // the bytes are taken

  standin.MoveClock(std::chrono::milliseconds(Server::kDecideMs) - 1s);
  ASSERT_TRUE(standin.Sync());
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Open(*stalled[i]));
  }

  standin.MoveClock(1s);
  ASSERT_TRUE(standin.Sync());
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Closed(*stalled[i]));
  }
  EXPECT_TRUE(Open(silent));
  standin.MoveClock(1000s);
  ASSERT_TRUE(standin.Sync());
  EXPECT_TRUE(Open(silent));
}

}  // namespace
}  // namespace kox::standin
