// TLS on bus connections: every pairing of client and server modes, the
// library's own server deciding between plain and TLS on the first bytes,
// broken peers, a second koxInit, and the generated certificate file.
#include "kox/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/alarm.h"
#include "kox/dispatch.h"
#include "kox/init.h"
#include "kox/request.h"
#include "kox/status.h"
#include "session/session.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"
#include "testsupport/temp_dir.h"
#include "tls/context.h"
#include "tls/tls.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::EnvGuard;
using test::RawSocket;
using test::StandinOptions;

constexpr int kNoTls = -1;  // a stand-in that knows nothing of TLS

StandinOptions TlsStandin(int mode) {
  StandinOptions options;
  if (mode != kNoTls) options.Arg("--tls-mode").Arg(std::to_string(mode));
  return options;
}

// The first session of a process checks in with the controller first,
// which may change the TLS mode; these tests look at one connection only.
void SkipCheckin() { Client().checkin_state = KOX_CHECKIN_DONE; }

bool IsTls(const KoxSession* s) { return s->conn.tls().state() == kTlsUp; }

// Every pairing of the client's mode with a server's: plain, TLS, the
// fallback to plain, and the refusal of a plain request with 22 followed
// by a reconnect under TLS.
TEST(TlsModes, EveryClientModeAgainstEveryServerMode) {
  struct Case {
    int client;
    int server;
    bool connects;
    bool tls;
  } cases[] = {
      {0, kNoTls, true, false},  {0, 0, true, false},
      {0, 1, true, false},       {0, 2, true, true},
      {1, kNoTls, true, false},  {1, 0, true, false},
      {1, 1, true, true},        {1, 2, true, true},
      {2, kNoTls, false, false}, {2, 0, false, false},
      {2, 1, true, true},        {2, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("client mode " + std::to_string(c.client) + ", server mode " +
                 std::to_string(c.server));
    EnvGuard env;
    env.Set("KOX_SSL_MODE", std::to_string(c.client));
    ClientProcess p(TlsStandin(c.server));
    ASSERT_TRUE(p.ok()) << p.error();
    SkipCheckin();
    KoxSession* s = koxSession("127.0.0.1", p.standin().controller_port());
    if (!c.connects) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    PDS* reply = nullptr;
    EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, &reply, 5), KOX_OK);
    pdsDelete(reply);
    EXPECT_EQ(IsTls(s), c.tls);
    // Without TLS up the pieces of a large frame go out in one system call.
    EXPECT_EQ(Transport().sends_plain(&s->conn), !c.tls);
    koxSessionFree(s);
    // The refused plain request never reached the service: one frame.
    EXPECT_EQ(p.Frames("controller", "get_info").size(), 1u);
  }
}

// Requests and posts take the same paths under TLS as in plain, also with
// frames far larger than one TLS record.
TEST(TlsModes, RequestsAndPostsUnderTls) {
  EnvGuard env;
  env.Set("KOX_SSL_MODE", "2");
  ClientProcess p(TlsStandin(2));
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(IsTls(s));
  const std::string big(300000, 'x');
  PDS* data = test::TextPds({{"big", big.c_str()}});
  char* id = nullptr;
  ASSERT_EQ(koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, data, &id),
            KOX_OK);
  EXPECT_NE(id, nullptr);
  koxFree(id);
  EXPECT_EQ(koxSessionRequest(s, "_status", data, nullptr, 5), KOX_OK);
  pdsDelete(data);
  koxSessionFree(s);
  EXPECT_EQ(koxPostMessage("QOS_DEFINITION", 2, nullptr, nullptr, nullptr),
            KOX_OK);
  auto posts = p.Frames("spooler", "post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].DataText("big"), big);
  EXPECT_EQ(posts[1].HeaderText("subject"), "QOS_DEFINITION");
}

// koxEnd leaves the TLS library usable for the next koxInit.
TEST(TlsModes, TlsWorksAgainAfterKoxEndAndKoxInit) {
  EnvGuard env;
  env.Set("KOX_SSL_MODE", "2");
  ClientProcess p(TlsStandin(2));
  ASSERT_TRUE(p.ok()) << p.error();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_EQ(koxEnd(), KOX_OK);
      EXPECT_EQ(Client().ssl_ctx, nullptr);
      ASSERT_EQ(koxInit(), KOX_OK);
    }
    KoxSession* s = koxSessionSpooler();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(IsTls(s));
    EXPECT_EQ(koxSessionRequest(s, "_status", nullptr, nullptr, 5), KOX_OK);
    koxSessionFree(s);
  }
}

TEST(TlsSettings, ModeCipherAndReport) {
  test::ResetBusClient();
  EXPECT_EQ(sslUseSSL(), 4);
  sslInfo(nullptr);
  EnvGuard env;
  env.Set("KOX_SSL_MODE", "1");
  env.Set("KOX_SSL_CIPHER", "HIGH");
  ASSERT_EQ(sslInit(), 0);
  EXPECT_EQ(sslUseSSL(), 0);
  EXPECT_NE(Client().ssl_ctx, nullptr);
  EXPECT_EQ(sslClientSetup(2, "AES256-SHA"), 0);
  PDS* info = pdsCreate();
  sslInfo(info);
  int32_t mode = 0;
  EXPECT_EQ(pdsGet_INT(info, "ssl_mode", &mode), 0);
  EXPECT_EQ(mode, 2);
  char* text = nullptr;
  ASSERT_EQ(pdsGet_PCH(info, "ssl_cipher", &text), 0);
  EXPECT_STREQ(text, "AES256-SHA");
  std::free(text);
  ASSERT_EQ(pdsGet_PCH(info, "ssl_version", &text), 0);
  EXPECT_EQ(std::string(text).rfind("OpenSSL 3", 0), 0u) << text;
  std::free(text);
  pdsDelete(info);
  sslEnd();
  EXPECT_EQ(sslUseSSL(), 4);
  EXPECT_EQ(Client().ssl_ctx, nullptr);
  test::ResetBusClient();
}

// KOX_SSL_DEBUG lowers the TLS lines' levels once in koxInit's level
// set-up and once more when TLS starts.
TEST(TlsSettings, DebugSettingMakesTlsLinesVisible) {
  EnvGuard env;
  env.Set("KOX_SSL_DEBUG", "2");
  env.Unset("KOX_SSL_MODE");
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(tls::Levels().error, 0);
  EXPECT_EQ(tls::Levels().info, -1);
  EXPECT_EQ(tls::Levels().detail, 0);
}

// KOX_SSL_DEBUG at the ends of the number range, and beyond, moves the
// levels only as far as they go.
TEST(TlsSettings, DebugSettingsAtTheEndsOfTheRange) {
  const tls::LogLevels before = tls::Levels();
  constexpr int kTop = INT_MAX - 1;  // a level's error lines are one above
  struct Case {
    const char* debug;  // nullptr: unset
    int info_in;
    int info;
    int detail;
  } cases[] = {
      {"-2147483648", 3, kTop, kTop},
      {"-99999999999", 3, kTop, kTop},
      {"2147483647", 3, 3 - INT_MAX, 4 - INT_MAX},
      {"99999999999", 3, 3 - INT_MAX, 4 - INT_MAX},
      {"2", INT_MIN, INT_MIN, 2},
      {nullptr, INT_MAX, kTop, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug != nullptr ? c.debug : "unset");
    EnvGuard env;
    if (c.debug != nullptr) {
      env.Set("KOX_SSL_DEBUG", c.debug);
    } else {
      env.Unset("KOX_SSL_DEBUG");
    }
    sslSetLog(1, c.info_in, 4);
    EXPECT_EQ(tls::Levels().error, c.debug != nullptr ? 0 : 1);
    EXPECT_EQ(tls::Levels().info, c.info);
    EXPECT_EQ(tls::Levels().detail, c.detail);
  }
  tls::Levels() = before;
}

// An empty write sends nothing and is no failure, under TLS as in plain;
// the session goes on.
TEST(TlsModes, AnEmptyWriteIsNoFailure) {
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    EnvGuard env;
    env.Set("KOX_SSL_MODE", std::to_string(mode));
    ClientProcess p(TlsStandin(mode));
    ASSERT_TRUE(p.ok()) << p.error();
    KoxSession* s = koxSessionSpooler();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(IsTls(s), mode == 2);
    {
      test::LogCapture log;
      EXPECT_EQ(sslWriteSocket(s, "", 0), 0);
      EXPECT_EQ(log.Count("SSL_write error"), 0);
    }
    EXPECT_EQ(koxSessionRequest(s, "_status", nullptr, nullptr, 5), KOX_OK);
    koxSessionFree(s);
  }
}

// --- the library's own server --------------------------------------------

// A listening session of the library whose accepted connections carry
// the TLS mode `mode`.
class LibraryServer {
 public:
  explicit LibraryServer(int mode) {
    SkipCheckin();
    Client().ssl_mode = mode;
    listener_ = koxSessionNew();
    if (listener_ != nullptr &&
        koxSessionServerStrict(listener_, "127.0.0.1", 0) != KOX_OK) {
      koxSessionFree(listener_);
      listener_ = nullptr;
    }
  }
  ~LibraryServer() {
    for (KoxSession* s : accepted_) koxSessionFree(s);
    if (owned_) koxSessionFree(listener_);
  }
  bool ok() const { return listener_ != nullptr; }

  // A raw client connected to the listener.
  RawSocket Connect() const {
    RawSocket s(plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
    plat::Connect(s.fd(), listener_->conn.local_address().bytes,
                  plat::AddressLength(listener_->conn.local_address().bytes));
    return s;
  }

  // The listener, now the caller's to serve and free (it stays the one
  // that Connect connects to).
  KoxSession* TakeListener() {
    owned_ = false;
    return listener_;
  }

  // The next accepted connection (bounded wait); nullptr when none came.
  KoxSession* Accept() {
    for (int i = 0; i < 500; ++i) {
      sockAccept(listener_);
      if (KoxSession* s = listener_->TakeNewConnection()) {
        accepted_.push_back(s);
        return s;
      }
      plat::SleepMs(10);
    }
    return nullptr;
  }

 private:
  KoxSession* listener_ = nullptr;
  bool owned_ = true;
  std::vector<KoxSession*> accepted_;
};

// Reads on an accepted session until a message is queued, the session
// fails, or about `ms` passed. The number of queued messages, -1 on error.
int ReadUntil(KoxSession* s, int ms) {
  const int64_t end = plat::NowMs() + ms;
  while (plat::NowMs() < end) {
    int n = s->ReadAndParse(50);
    if (n != 0) return n;
    if (HasFlags(s, KOX_SESS_ERROR)) return -1;
  }
  return 0;
}

// The frame of a reply without data.
std::string ReplyBytes(int status) {
  PDS* header = buildReplyHead(status, 0);
  char line[kFrameLineSize];
  std::size_t length = FrameLine(line, header->used, 0);
  std::string bytes = std::string(line, length) + test::PdsBytes(header);
  pdsDelete(header);
  return bytes;
}

// The start of a TLS 1.2 client hello record, cut short.
const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
                              11);

TEST(TlsServer, FirstBytesDecideBetweenPlainAndTls) {
  enum class Then { kWait, kClose, kReset };
  struct Case {
    const char* name;
    int mode;
    std::string bytes;
    Then then;
    int result;          // ReadUntil: 1 a message, -1 refused or broken
    bool refusal_reply;  // the client receives a reply of status 22
  } cases[] = {
      {"plain, mode 0", 0, test::RequestFrame("x", 0), Then::kWait, 1, false},
      {"plain, mode 1", 1, test::RequestFrame("x", 0), Then::kWait, 1, false},
      {"plain, mode 2", 2, test::RequestFrame("x", 0), Then::kWait, -1, true},
      {"TLS, mode 0", 0, kHelloStart, Then::kWait, -1, false},
      {"client hello cut short, closed", 1, kHelloStart, Then::kClose, -1,
       false},
      {"client hello cut short, reset", 1, kHelloStart, Then::kReset, -1,
       false},
      {"garbage after qua", 1, "quaXYZ 1 2\r\nabc", Then::kWait, -1, false},
      {"record over the size limit", 1,
       std::string("\x16\x03\x03\xff\xff", 5) + std::string(64, 'a'),
       Then::kClose, -1, false},
  };
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryServer server(c.mode);
    ASSERT_TRUE(server.ok());
    RawSocket client = server.Connect();
    ASSERT_TRUE(client.SendAll(c.bytes));
    if (c.then == Then::kClose) client.Close();
    if (c.then == Then::kReset) client.Reset();
    KoxSession* s = server.Accept();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadUntil(s, 5000), c.result);
    if (c.refusal_reply) {
      EXPECT_EQ(client.Receive(1000, 2000), ReplyBytes(KOX_SSL_REQUIRED));
    }
  }
}

// A client that sends the first bytes of a frame in pieces is waited for.
TEST(TlsServer, AFrameStartInPiecesIsWaitedFor) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  LibraryServer server(1);
  ASSERT_TRUE(server.ok());
  const std::string frame = test::RequestFrame("x", 0);

  RawSocket patient = server.Connect();
  ASSERT_TRUE(patient.SendAll(frame.substr(0, 2)));
  KoxSession* s = server.Accept();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadUntil(s, 200), 0);
  ASSERT_TRUE(patient.SendAll(frame.substr(2)));
  EXPECT_EQ(ReadUntil(s, 5000), 1);
}

// A bound on the real clock that only says "did not hang": room for a
// machine that runs eight test jobs at once, under a sanitizer.
constexpr int kNoHangMs = 30000;

// The decision clock of the TLS transport reads g_decision_now, set to
// `now`, while a DecisionClock lives; tests move it on by hand.
std::atomic<int64_t> g_decision_now{0};
int64_t DecisionNow() { return g_decision_now.load(); }

struct DecisionClock {
  explicit DecisionClock(int64_t now) {
    g_decision_now = now;
    tls::SetDecisionClockForTest(&DecisionNow);
  }
  ~DecisionClock() { tls::SetDecisionClockForTest(nullptr); }
};

// A TLS client of the test's own on a raw socket. On a blocking socket
// every call blocks; on a non-blocking one each call gives up after `ms`.
class TestTlsClient {
 public:
  explicit TestTlsClient(int ms = 0)
      : ctx_(SSL_CTX_new(TLS_client_method())), ms_(ms) {}
  ~TestTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Handshake(int fd) {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    return Retry([&] { return SSL_connect(ssl_); }) == 1;
  }
  // The handshake with the client hello sent one byte per send; the first
  // bytes each after a pause, so that the server reads them one by one.
  bool HandshakeWithHelloInPieces(int fd) {
    return SendHello(fd, true) && FinishHandshake(fd);
  }
  // Sends the client hello and nothing more, at once or (`in_pieces`) as
  // HandshakeWithHelloInPieces does; FinishHandshake goes on from there.
  bool SendHello(int fd, bool in_pieces) {
    ssl_ = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out);
    SSL_set_connect_state(ssl_);
    if (SSL_do_handshake(ssl_) == 1) return false;  // no answer yet: cannot be
    char* hello = nullptr;
    const long size = BIO_get_mem_data(out, &hello);
    if (!in_pieces) return RawSend(fd, hello, static_cast<std::size_t>(size));
    plat::SetNoDelay(fd, true);
    for (long i = 0; i < size; ++i) {
      if (!RawSend(fd, hello + i, 1)) return false;
      if (i < 8) plat::SleepMs(3);
    }
    return true;
  }
  bool FinishHandshake(int fd) {
    // The socket takes over from the memory buffers, which are empty now.
    SSL_set_fd(ssl_, fd);
    return Retry([&] { return SSL_connect(ssl_); }) == 1;
  }
  // Sends the close_notify (the socket stays open).
  void SendCloseNotify() { SSL_shutdown(ssl_); }
  bool Write(const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    return Retry([&] { return SSL_write(ssl_, bytes.data(), size); }) == size;
  }
  std::string Read(std::size_t want) {
    std::string out;
    char buffer[16384];
    while (out.size() < want) {
      int n = Retry([&] { return SSL_read(ssl_, buffer, sizeof buffer); });
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Runs `step` again while the socket has to wait, within the time limit.
  template <typename Step>
  int Retry(Step step) {
    const int64_t end = plat::NowMs() + ms_;
    for (;;) {
      const int rc = step();
      if (rc > 0) return rc;
      const int error = SSL_get_error(ssl_, rc);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
          plat::NowMs() >= end) {
        return rc;
      }
      const int fd = SSL_get_fd(ssl_);
      if (error == SSL_ERROR_WANT_WRITE) {
        plat::WaitWritable(fd, 10);
      } else {
        plat::WaitReadable(fd, 10);
      }
    }
  }

  // Sends all `count` bytes on a socket that may be non-blocking.
  bool RawSend(int fd, const char* bytes, std::size_t count) {
    const int64_t end = plat::NowMs() + 5000;
    while (count > 0 && plat::NowMs() < end) {
      const long n = plat::Send(fd, bytes, count);
      if (n > 0) {
        bytes += n;
        count -= static_cast<std::size_t>(n);
      } else if (n < 0 && plat::NetLastError() == plat::kNetWouldBlock) {
        plat::WaitWritable(fd, 10);
      } else {
        return false;
      }
    }
    return count == 0;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int ms_;
};

TEST(TlsServer, TlsPeersAndPeersThatBreakOffMidRecord) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  LibraryServer server(1);
  ASSERT_TRUE(server.ok());
  enum class Ending { kReply, kResetMidRecord, kRecordOverLimit };
  for (Ending ending :
       {Ending::kReply, Ending::kResetMidRecord, Ending::kRecordOverLimit}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RawSocket raw = server.Connect();
    KoxSession* s = server.Accept();
    ASSERT_NE(s, nullptr);
    // A frame larger than a TLS record and the receive buffer.
    const std::string big(200000, 'y');
    PDS* data = test::TextPds({{"big", big.c_str()}});
    PDS* header = test::TextPds({{"mtype", "100"}, {"cmd", "x"}});
    pdsPut_INT(header, "seq", 0);
    const std::string frame = test::FrameBytes(header, data);
    pdsDelete(header);
    pdsDelete(data);
    std::string reply;
    std::atomic<bool> parsed{false};
    std::jthread client([&] {
      TestTlsClient tls;
      if (!tls.Handshake(raw.fd()) || !tls.Write(frame)) return;
      // The frame first, then the break (a reset would drop what the
      // server has not read yet).
      for (int i = 0; i < 1000 && !parsed; ++i) plat::SleepMs(10);
      if (ending == Ending::kReply) {
        reply = tls.Read(ReplyBytes(KOX_OK).size());
      } else if (ending == Ending::kResetMidRecord) {
        raw.SendAll(std::string("\x17\x03\x03\x01\x00", 5) + "abc");
        raw.Reset();
      } else {
        raw.SendAll(std::string("\x17\x03\x03\x7f\xff", 5) +
                    std::string(100, 'z'));
      }
    });
    ASSERT_EQ(ReadUntil(s, 10000), 1);
    parsed = true;
    EXPECT_TRUE(IsTls(s));
    KoxMessage* m = koxSessionGetMsg(s);
    ASSERT_NE(m, nullptr);
    char* got = nullptr;
    ASSERT_EQ(pdsGet_PCH(m->data, "big", &got), 0);
    EXPECT_EQ(std::string(got), big);
    std::free(got);
    if (ending == Ending::kReply) {
      EXPECT_EQ(koxSendReply2(s, KOX_OK, nullptr), KOX_OK);
    } else {
      EXPECT_EQ(ReadUntil(s, 5000), -1);
    }
    koxMsgFree(m);
    client.join();
    if (ending == Ending::kReply) {
      EXPECT_EQ(reply, ReplyBytes(KOX_OK));
    }
  }
}

// A handshake under way: the connection waits for its peer without
// blocking a read, sends nothing in plain, and goes with its session.
TEST(TlsServer, AHandshakeUnderWayWaitsWithoutBlockingAndSendsNothing) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  LibraryServer server(1);
  ASSERT_TRUE(server.ok());
  RawSocket client = server.Connect();
  ASSERT_TRUE(client.SendAll(kHelloStart));
  client.MakeNonBlocking();
  KoxSession* s = server.Accept();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReadUntil(s, 200), 0);
  EXPECT_EQ(s->conn.tls().state(), kTlsAccepting);
  const int left = Transport().accept_seconds_left(&s->conn);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, tls::kAcceptSeconds);
  EXPECT_NE(koxSendReply2(s, KOX_OK, nullptr), KOX_OK);
  EXPECT_EQ(client.Receive(1, 100), "");
}

// A client process and a library server in mode 1 whose connections the
// test accepts and reads itself.
class AcceptedConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(process_.ok()) << process_.error();
    server_ = std::make_unique<LibraryServer>(1);
    ASSERT_TRUE(server_->ok());
  }
  LibraryServer& server() { return *server_; }

 private:
  ClientProcess process_;
  std::unique_ptr<LibraryServer> server_;
};

// Serves one request on an accepted session whose client `client` runs
// beside it (on a thread of its own, started here): the request is read,
// answered with status 0, and the client's result is `client`'s.
bool ServeOne(KoxSession* s, const std::function<bool()>& client) {
  bool client_ok = false;
  {
    std::jthread peer([&] { client_ok = client(); });
    EXPECT_EQ(ReadUntil(s, kNoHangMs), 1);
    KoxMessage* m = koxSessionGetMsg(s);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(koxSendReply2(s, KOX_OK, nullptr), KOX_OK);
    koxMsgFree(m);
  }
  return client_ok;
}

// The time a peer has to show what it speaks starts when the server reads
// its first bytes, not at its accept: a client that keeps silent longer
// than that and then starts, or whose first bytes wait in the socket while
// the server is busy as long, is served, plain and TLS alike (the decision
// clock moves on while the server does not read).
TEST_F(AcceptedConnection, TheTimeToShowWhatItSpeaksStartsAtItsFirstBytes) {
  enum class Before { kSilence, kBusyServer };
  const std::string request = test::RequestFrame("x", 0);
  const std::string ok = ReplyBytes(KOX_OK);
  for (bool tls : {false, true}) {
    for (Before before : {Before::kSilence, Before::kBusyServer}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain") +
                   (before == Before::kSilence ? ", silent first"
                                               : ", server busy"));
      DecisionClock clock(plat::Now());
      RawSocket raw = server().Connect();
      raw.MakeNonBlocking();
      KoxSession* s = server().Accept();
      ASSERT_NE(s, nullptr);
      TestTlsClient client(kNoHangMs);
      // The first bytes: the whole request, or the client hello.
      auto send_first = [&] {
        return tls ? client.SendHello(raw.fd(), false) : raw.SendAll(request);
      };
      if (before == Before::kBusyServer) {
        ASSERT_TRUE(send_first());
      }
      g_decision_now += tls::kAcceptSeconds + 1;
      if (before == Before::kSilence) {
        EXPECT_EQ(ReadUntil(s, 100), 0);
        EXPECT_FALSE(HasFlags(s, KOX_SESS_ERROR));
        ASSERT_TRUE(send_first());
      }
      std::string reply;
      EXPECT_TRUE(ServeOne(s, [&] {
        if (!tls) {
          reply = raw.Receive(ok.size(), kNoHangMs);
          return true;
        }
        if (!client.FinishHandshake(raw.fd()) || !client.Write(request)) {
          return false;
        }
        reply = client.Read(ok.size());
        return true;
      }));
      EXPECT_EQ(IsTls(s), tls);
      EXPECT_EQ(reply, ok);
    }
  }
}

// A peer that sends some bytes and stops is closed when the time from
// those bytes is up (on the decision clock), however long it was silent
// before; one that sends nothing is kept as long as it likes.
TEST_F(AcceptedConnection, ThatStopsIsClosedWhenTheTimeFromItsFirstBytesIsUp) {
  const char* const kUndecided = "SSL - no complete first bytes from";
  const char* const kHandshake = "SSL - accept timed out after 15 seconds";
  struct Case {
    const char* name;
    std::string bytes;
    const char* closing_line;  // nullptr: kept
  } cases[] = {
      {"silent", "", nullptr},
      {"the start of a frame line", "q", kUndecided},
      {"more of a frame line", "qu", kUndecided},
      {"a TLS record's first byte", std::string("\x16", 1), kHandshake},
      {"a client hello cut short", kHelloStart, kHandshake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t accepted = plat::Now();
    DecisionClock clock(accepted);
    RawSocket raw = server().Connect();
    KoxSession* s = server().Accept();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadUntil(s, 100), 0);
    // Silent for ten seconds, then the bytes, which the server takes.
    const int64_t first = accepted + 10;
    g_decision_now = first;
    ASSERT_TRUE(raw.SendAll(c.bytes));
    EXPECT_EQ(ReadUntil(s, 200), 0);
    EXPECT_EQ(s->conn.tls().held_count() != 0 ||
                  s->conn.tls().state() == kTlsAccepting,
              !c.bytes.empty());

    g_decision_now = first + tls::kAcceptSeconds - 1;
    EXPECT_EQ(Transport().accept_seconds_left(&s->conn),
              c.closing_line != nullptr ? 1 : -1);
    EXPECT_EQ(ReadUntil(s, 100), 0);

    test::LogCapture log;
    g_decision_now = first + tls::kAcceptSeconds;
    if (c.closing_line == nullptr) {
      g_decision_now = accepted + 1000;
      EXPECT_EQ(Transport().accept_seconds_left(&s->conn), -1);
      EXPECT_EQ(ReadUntil(s, 100), 0);
      EXPECT_FALSE(HasFlags(s, KOX_SESS_ERROR));
    } else {
      EXPECT_EQ(Transport().accept_seconds_left(&s->conn), 0);
      EXPECT_EQ(ReadUntil(s, kNoHangMs), -1);
      EXPECT_EQ(log.Count(c.closing_line), 1) << log.Text();
    }
  }
}

// A TLS peer that closes its connection without a close_notify ends the
// stream as one that sends it does: the read gives 0 and logs no error.
// A reset or a record that does not decrypt is an error: -1, with the
// read's error line.
TEST_F(AcceptedConnection, ClosedWithoutCloseNotifyEndsTheStream) {
  enum class End { kCloseNotify, kCloseWithoutNotify, kReset, kBadRecord };
  struct Case {
    const char* name;
    End end;
    long read;
    int error_lines;
  } cases[] = {
      {"close_notify, then close", End::kCloseNotify, 0, 0},
      {"close without close_notify", End::kCloseWithoutNotify, 0, 0},
      {"reset", End::kReset, -1, 1},
      {"a record that does not decrypt", End::kBadRecord, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw = server().Connect();
    raw.MakeNonBlocking();
    KoxSession* s = server().Accept();
    ASSERT_NE(s, nullptr);
    TestTlsClient client(kNoHangMs);
    EXPECT_TRUE(ServeOne(s, [&] {
      return client.Handshake(raw.fd()) &&
             client.Write(test::RequestFrame("x", 0)) &&
             client.Read(ReplyBytes(KOX_OK).size()) == ReplyBytes(KOX_OK);
    }));
    ASSERT_TRUE(IsTls(s));
    switch (c.end) {
      case End::kCloseNotify:
        client.SendCloseNotify();
        raw.Close();
        break;
      case End::kCloseWithoutNotify:
        raw.Close();
        break;
      case End::kReset:
        raw.Reset();
        break;
      case End::kBadRecord:
        ASSERT_TRUE(raw.SendAll(std::string("\x17\x03\x03\x00\x20", 5) +
                                std::string(32, 'z')));
        break;
    }
    test::LogCapture log;
    char buffer[256];
    long n = -1;
    const int64_t end = plat::NowMs() + kNoHangMs;
    do {
      plat::WaitReadable(s->conn.socket(), 10);
      n = Transport().read(&s->conn, buffer, sizeof buffer);
    } while (n < 0 && plat::NetLastError() == plat::kNetWouldBlock &&
             plat::NowMs() < end);
    EXPECT_EQ(n, c.read);
    EXPECT_EQ(log.Count("SSL_read error occurred"), c.error_lines)
        << log.Text();
  }
}

// True when the peer closed or reset the connection within about `ms`;
// the socket is non-blocking.
bool ClosedWithin(const RawSocket& s, int ms) {
  const int64_t end = plat::NowMs() + ms;
  char buffer[256];
  do {
    const long n = plat::Recv(s.fd(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && plat::NetLastError() != plat::kNetWouldBlock) return true;
    if (n < 0 && plat::NowMs() < end) plat::WaitReadable(s.fd(), 10);
  } while (plat::NowMs() < end);
  return false;
}

// True when every one of `peers` closed or reset its connection within
// about `ms` in all.
bool AllClosedWithin(std::span<const RawSocket> peers, int ms) {
  const int64_t end = plat::NowMs() + ms;
  for (const RawSocket& s : peers) {
    const int64_t left = std::max<int64_t>(end - plat::NowMs(), 0);
    if (!ClosedWithin(s, static_cast<int>(left))) return false;
  }
  return true;
}

// Ends the dispatcher's loop (as "_stop" does, without its access check).
int QuitCommand(KoxCallback*, PDS*) { return 4; }

// A library server in `mode` whose listener the dispatcher serves on a
// thread of its own until a client sends "quit"; the decision clock starts
// at the time it was made.
struct DispatchedServer {
  explicit DispatchedServer(int mode) : clock(plat::Now()), server(mode) {}
  ~DispatchedServer() {
    if (dispatcher.joinable()) dispatcher.join();
    koxSessionFreeList(&list);
  }

  // `more` registers further commands on the listener before it serves.
  void Start(void (*more)(KoxSession*) = nullptr) {
    ASSERT_TRUE(server.ok());
    KoxSession* listener = server.TakeListener();
    ASSERT_EQ(koxSessionAddCallbackPds(listener, "quit", QuitCommand, nullptr,
                                       0),
              KOX_OK);
    if (more != nullptr) more(listener);
    list = koxSessionNewList();
    koxSessionAddList(list, listener);
    dispatcher =
        std::jthread([this] { served = koxSessionDispatch(list, 30000, 1); });
  }

  // Waits for the dispatcher to end and frees what it served: what the
  // dispatcher returned.
  int Finish() {
    dispatcher.join();
    koxSessionFreeList(&list);
    return served;
  }

  DecisionClock clock;
  LibraryServer server;
  KoxSessionList* list = nullptr;
  std::atomic<int> served{-100};
  std::jthread dispatcher;
};

// A plain client that sends its frame line one byte at a time, each after
// a pause, so that the server reads it in pieces; then the rest at once.
bool SendFrameLineInPieces(const RawSocket& s, const std::string& frame) {
  const std::size_t line = frame.find("\r\n") + 2;
  plat::SetNoDelay(s.fd(), true);
  for (std::size_t i = 0; i < line; ++i) {
    if (!s.SendAll(frame.substr(i, 1))) return false;
    plat::SleepMs(3);
  }
  return s.SendAll(frame.substr(line));
}

// Peers that send the start of a frame line ("q", "qu") or of a client
// hello and stop take nothing from the others: with 150 of the first kind
// and three of the second connected, plain and TLS clients, whole and with
// their first bytes one by one, are served (or refused, as the mode says)
// while the decision clock stands still. So no one waited for a stalled
// peer's time to run out: the stalled peers are all still there once the
// clients were served. They are closed when the decision clock reaches the
// end of their time, and the TLS client served last is still served; in
// mode 0 a TLS peer is refused at once.
TEST(TlsServer, PeersStalledInTheirFirstBytesHoldUpNoOne) {
  constexpr std::size_t kPlainStalls = 150;
  std::vector<std::string> starts;
  for (std::size_t i = 0; i < kPlainStalls; ++i) {
    starts.push_back(i % 2 == 0 ? "q" : "qu");
  }
  for (const std::string& hello :
       {std::string("\x16", 1), std::string("\x16\x03\x01", 3), kHelloStart}) {
    starts.push_back(hello);
  }
  const std::string not_found = ReplyBytes(KOX_COMMAND_NOT_FOUND);
  const std::string refused = ReplyBytes(KOX_SSL_REQUIRED);
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    ClientProcess p;
    ASSERT_TRUE(p.ok()) << p.error();
    DispatchedServer dispatched(mode);
    ASSERT_NO_FATAL_FAILURE(dispatched.Start());
    LibraryServer& server = dispatched.server;
    const int64_t start = g_decision_now;

    std::vector<RawSocket> stalled;
    for (const std::string& bytes : starts) {
      stalled.push_back(server.Connect());
      ASSERT_TRUE(stalled.back().SendAll(bytes));
      stalled.back().MakeNonBlocking();
    }
    const std::span<const RawSocket> stalled_plain(stalled.data(),
                                                   kPlainStalls);
    const std::span<const RawSocket> stalled_tls(stalled.begin() + kPlainStalls,
                                                 stalled.end());

    // Plain and TLS clients, whole and in pieces.
    RawSocket kept_raw;
    std::unique_ptr<TestTlsClient> kept_tls;
    for (bool in_pieces : {false, true}) {
      SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
      RawSocket plain = server.Connect();
      // Refused in mode 2 after its first bytes: the rest may not go out.
      const bool sent =
          in_pieces ? SendFrameLineInPieces(plain, test::RequestFrame("x", 0))
                    : plain.SendAll(test::RequestFrame("x", 0));
      if (mode != 2) {
        ASSERT_TRUE(sent);
      }
      plain.MakeNonBlocking();
      EXPECT_EQ(plain.Receive(not_found.size(), kNoHangMs),
                mode == 2 ? refused : not_found);

      RawSocket raw = server.Connect();
      raw.MakeNonBlocking();
      auto tls = std::make_unique<TestTlsClient>(kNoHangMs);
      const bool up = in_pieces ? tls->HandshakeWithHelloInPieces(raw.fd())
                                : tls->Handshake(raw.fd());
      if (mode == 0) {
        EXPECT_FALSE(up);
        EXPECT_TRUE(ClosedWithin(raw, kNoHangMs));
      } else {
        ASSERT_TRUE(up);
        ASSERT_TRUE(tls->Write(test::RequestFrame("x", 0)));
        EXPECT_EQ(tls->Read(not_found.size()), not_found);
        kept_raw = std::move(raw);
        kept_tls = std::move(tls);
      }
    }

    if (mode == 0) {
      EXPECT_TRUE(AllClosedWithin(stalled_tls, kNoHangMs));
    } else {
      for (const RawSocket& s : stalled_tls) EXPECT_FALSE(ClosedWithin(s, 0));
    }
    for (const RawSocket& s : stalled_plain) EXPECT_FALSE(ClosedWithin(s, 0));
    g_decision_now = start + tls::kAcceptSeconds;
    EXPECT_TRUE(AllClosedWithin(stalled, kNoHangMs));

    RawSocket last;
    if (mode == 0) {
      last = server.Connect();
      ASSERT_TRUE(last.SendAll(test::RequestFrame("quit", 1)));
    } else {
      ASSERT_TRUE(kept_tls->Write(test::RequestFrame("quit", 1)));
    }
    EXPECT_EQ(dispatched.Finish(), 4);
  }
}

// "blob": answers with "blob", "size" letters of the request's sequence
// number.
int BlobCommand(KoxCallback* record, PDS* body) {
  int32_t size = 0;
  pdsGet_INT(body, "size", &size);
  const std::string blob(static_cast<std::size_t>(std::max(size, 0)),
                         static_cast<char>('a' + record->message->seq % 26));
  PDS* out = pdsCreate();
  pdsPut_PCH(out, "blob", blob.c_str());
  koxCallbackReply(record, 0, out);
  pdsDelete(out);
  return 0;
}

// "keepblob": keeps the request, and one thread answers the kept requests
// as "blob" does, in the order they came, each 30 ms after it came.
std::mutex g_late_mu;
std::vector<KoxMessage*> g_late;
std::thread g_late_thread;
bool g_late_stop = false;

void AnswerLate(KoxMessage* m) {
  plat::SleepMs(30);
  int32_t size = 0;
  pdsGet_INT(m->data, "size", &size);
  const std::string blob(static_cast<std::size_t>(std::max(size, 0)),
                         static_cast<char>('a' + m->seq % 26));
  PDS* out = pdsCreate();
  pdsPut_PCH(out, "blob", blob.c_str());
  koxSendReply(m, 0, out);
  pdsDelete(out);
  koxMsgFree(m);
}

int KeepBlobCommand(KoxCallback* record, PDS*) {
  KoxMessage* m = record->message;
  record->message = nullptr;
  std::lock_guard lock(g_late_mu);
  // The requests of one client come together: one thread answers them.
  g_late.push_back(m);
  if (!g_late_thread.joinable()) {
    g_late_thread = std::thread([] {
      for (std::size_t i = 0;;) {
        KoxMessage* next = nullptr;
        {
          std::lock_guard lock(g_late_mu);
          if (i < g_late.size()) {
            next = g_late[i++];
          } else if (g_late_stop) {
            return;
          }
        }
        if (next != nullptr) {
          AnswerLate(next);
        } else {
          plat::SleepMs(1);
        }
      }
    });
  }
  return 0;
}

void JoinLateReplies() {
  {
    std::lock_guard lock(g_late_mu);
    g_late_stop = true;
  }
  if (g_late_thread.joinable()) g_late_thread.join();
  g_late.clear();
  g_late_stop = false;
}

void AddBlob(KoxSession* listener) {
  koxSessionAddCallbackPds(listener, "blob", BlobCommand, nullptr, 0);
  koxSessionAddCallbackPds(listener, "keepblob", KeepBlobCommand, nullptr, 0);
}

// The request `cmd` ("blob" or "keepblob") `seq` of `size` and the frame
// that answers it.
std::string BlobRequest(int seq, int size, const char* cmd = "blob") {
  PDS* header = test::TextPds({{"mtype", "100"}, {"cmd", cmd}});
  pdsPut_INT(header, "seq", seq);
  PDS* data = pdsCreate();
  pdsPut_INT(data, "size", size);
  std::string bytes = test::FrameBytes(header, data);
  pdsDelete(header);
  pdsDelete(data);
  return bytes;
}
std::string BlobReply(int seq, int size) {
  PDS* header = buildReplyHead(KOX_OK, seq);
  PDS* data = pdsCreate();
  const std::string blob(static_cast<std::size_t>(size),
                         static_cast<char>('a' + seq % 26));
  pdsPut_PCH(data, "blob", blob.c_str());
  std::string bytes = test::FrameBytes(header, data);
  pdsDelete(header);
  pdsDelete(data);
  return bytes;
}

// A TLS client that sends its requests and ends its side of the stream at
// once, with its close_notify or by shutting its socket down for sending,
// gets every reply byte for byte, then the end, although it starts reading
// only well after the server read the end: more than the kernel holds
// waits at the server meanwhile. So do the replies a thread makes 30 ms
// after the handler kept the request, larger and smaller than a TLS
// record.
TEST(TlsServer, AClientThatEndsItsSideGetsEveryReply) {
  constexpr int kReplies = 4;
  struct Case {
    bool notify;
    const char* cmd;
    int size;
  } cases[] = {
      {true, "blob", 3 << 19},     {false, "blob", 3 << 19},
      {true, "keepblob", 3 << 19}, {false, "keepblob", 3 << 19},
      {true, "keepblob", 100},     {false, "keepblob", 100},
      {true, "keepblob", 20000},   {false, "keepblob", 20000},
  };
  for (const Case& c : cases) {
    const bool notify = c.notify;
    const int kSize = c.size;
    SCOPED_TRACE(std::string(notify ? "close_notify, " : "shut down, ") +
                 c.cmd + " of " + std::to_string(c.size));
    ClientProcess p;
    ASSERT_TRUE(p.ok()) << p.error();
    DispatchedServer dispatched(1);
    ASSERT_NO_FATAL_FAILURE(dispatched.Start(AddBlob));
    RawSocket raw = dispatched.server.Connect();
    raw.MakeNonBlocking();
    TestTlsClient tls(kNoHangMs);
    ASSERT_TRUE(tls.Handshake(raw.fd()));
    std::string requests;
    std::string replies;
    for (int seq = 1; seq <= kReplies; ++seq) {
      requests += BlobRequest(seq, kSize, c.cmd);
      replies += BlobReply(seq, kSize);
    }
    ASSERT_TRUE(tls.Write(requests));
    if (notify) {
      tls.SendCloseNotify();
    } else {
      ASSERT_EQ(plat::Shutdown(raw.fd(), plat::kShutdownSend), 0);
    }
    plat::SleepMs(300);
    const std::string got = tls.Read(replies.size());
    EXPECT_EQ(got.size(), replies.size());
    EXPECT_TRUE(got == replies);
    EXPECT_EQ(tls.Read(1), "");  // then the end
    RawSocket last = dispatched.server.Connect();
    ASSERT_TRUE(last.SendAll(test::RequestFrame("quit", 1)));
    EXPECT_EQ(dispatched.Finish(), 4);
    JoinLateReplies();
  }
}

// --- the certificate and robot.pem -------------------------------------------

std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NameEntry(X509_NAME* name, int nid, int last = -1) {
  int at = X509_NAME_get_index_by_NID(name, nid, last);
  if (at < 0) return "<none>";
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(
      reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
      static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// KOX_ROOT is the stand-in fixture's folder.
TEST(TlsCertificate, ControllerWritesRobotPemForItsOwnerOnly) {
  EnvGuard env;
  env.Unset("KOX_ROBOT_PEM_PASSPHRASE");
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  std::filesystem::create_directories(p.standin().root() / "robot");
  const auto pem = p.standin().root() / "robot" / "robot.pem";
  {
    std::ofstream old(pem);
    old << "old content";
  }
  std::filesystem::permissions(pem, std::filesystem::perms::all);
  Client().role = KOX_ROLE_CONTROLLER;
  Client().ssl_mode = 1;
  ASSERT_EQ(sslServerSetup(), 0);
  EXPECT_EQ(Client().ssl_cert_done, 1);

  struct stat st {};
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = FileText(pem);
  // Three blocks, in order, with CR LF line ends.
  const auto cert_at = text.find("-----BEGIN CERTIFICATE-----\r\n");
  const auto key_at = text.find("-----BEGIN RSA PRIVATE KEY-----\r\n");
  const auto ca_at = text.find("-----BEGIN CERTIFICATE-----", key_at);
  EXPECT_EQ(cert_at, 0u);
  ASSERT_NE(key_at, std::string::npos);
  ASSERT_NE(ca_at, std::string::npos);
  EXPECT_NE(text.find("DEK-Info: DES-EDE3-CBC,"), std::string::npos);
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);

  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  std::string wrong = "wrong pass";
  EVP_PKEY* refused =
      PEM_read_bio_PrivateKey(bio, nullptr, nullptr, wrong.data());
  EXPECT_EQ(refused, nullptr);
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(text.data() + key_at,
                        static_cast<int>(text.size() - key_at));
  std::string pass = tls::kDefaultPemPassphrase;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass.data());
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 42);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ca)), 0);
  EXPECT_EQ(X509_get_ext_count(ca), 0);
  int critical = 0;
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(constraints);
  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(NameEntry(subject, NID_stateOrProvinceName), "/n/a/n/a/n/a");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "n/a");
  EXPECT_EQ(NameEntry(subject, NID_commonName),
            ClientState().controller_address);
  EXPECT_EQ(
      X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)), 0);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);

  // Once per process, until koxEnd.
  const std::string before = FileText(pem);
  EXPECT_EQ(sslServerSetup(), 0);
  EXPECT_EQ(FileText(pem), before);
  std::vector<std::string> left;
  for (const auto& entry :
       std::filesystem::directory_iterator(pem.parent_path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"robot.pem"});
}

TEST(TlsCertificate, ARobotPemThatCannotBeWrittenFailsTheSetUp) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  const auto folder = p.standin().root() / "robot";
  // A folder where the file should be.
  std::filesystem::create_directories(folder / "robot.pem");
  Client().role = KOX_ROLE_CONTROLLER;
  Client().ssl_mode = 1;
  EXPECT_EQ(sslServerSetup(), 1);
  EXPECT_EQ(Client().ssl_cert_done, 1);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "robot.pem"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
  // Without KOX_ROOT there is no path to write to.
  EnvGuard env;
  env.Unset("KOX_ROOT");
  ASSERT_EQ(koxEnd(), KOX_OK);
  ASSERT_EQ(koxInit(), KOX_OK);
  Client().role = KOX_ROLE_CONTROLLER;
  Client().ssl_mode = 1;
  EXPECT_EQ(sslServerSetup(), 1);
}

// The subject set by the caller (kept for the rest of the process, so this
// test comes last); an empty unit is left out.
TEST(TlsCertificate, SubjectSetByTheCaller) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  std::filesystem::create_directories(p.standin().root() / "robot");
  EXPECT_EQ(koxRobotSetPointers("Unit2", "", "Org", "robot.example"),
            static_cast<int>(std::strlen("XJQ Robot Generated Certificate "
                                         "(Generated by: )") +
                             std::strlen(OPENSSL_VERSION_TEXT)));
  Client().role = KOX_ROLE_CONTROLLER;
  Client().ssl_mode = 1;
  ASSERT_EQ(sslServerSetup(), 0);
  const std::string text = FileText(p.standin().root() / "robot" / "robot.pem");
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  X509_NAME* subject = X509_get_subject_name(cert);
  EXPECT_EQ(NameEntry(subject, NID_stateOrProvinceName), "/Org//Unit2");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Org");
  const int unit =
      X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), "Unit2");
  EXPECT_EQ(
      X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, unit),
      -1);
  EXPECT_EQ(NameEntry(subject, NID_commonName), "robot.example");
  X509_free(cert);
}

}  // namespace
}  // namespace kox
