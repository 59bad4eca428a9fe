// Tests of the network stand-in and the socket layer, against loopback
// peers the tests open themselves.
#include "kox/sock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame.h"
#include "kox/internal/connect_failure.h"
#include "platform/net.h"
#include "platform/time.h"
#include "request/login.h"
#include "session/session.h"
#include "sock/sock.h"
#include "sock/transport.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/env_guard.h"
#include "testsupport/wait.h"

namespace kox {
namespace {

namespace plat = kox::plat;
using test::RawListener;

TEST(NetTest, StartupResultsCanBeInjected) {
  // Each injected non-zero value comes straight back from NetStartup, so a test can make start-up
  // fail with any code it chooses.
  for (int injected : {1, 2}) {
    SCOPED_TRACE(injected);
    plat::SetNetStartupResultForTest(injected);
    EXPECT_EQ(plat::NetStartup(), injected);
  }
  // Injecting 0 brings back the successful start-up that the rest of the test needs.
  plat::SetNetStartupResultForTest(0);
  // The started state is recorded first because the network may already be started by other code
  // in the process; one cleanup must return it to that state, not to false.
  bool before = plat::NetStarted();
  ASSERT_EQ(plat::NetStartup(), 0);
  EXPECT_TRUE(plat::NetStarted());
  plat::NetCleanup();
  EXPECT_EQ(plat::NetStarted(), before);
}

TEST(NetTest, EventSetByAnotherThreadEndsTheWait) {
  std::vector<std::unique_ptr<plat::NetEvent>> owned;
  std::vector<plat::NetEvent*> events;
  // One event per slot up to kMaxWaitEvents; the calls below pass 64 and take that to be the whole
  // set.
  for (int i = 0; i < plat::kMaxWaitEvents; ++i) {
    owned.push_back(plat::NetEvent::Create());
    events.push_back(owned.back().get());
  }
  // A zero time-out polls: with no event set the call returns kWaitTimeout at once instead of
  // blocking.
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 0), plat::kWaitTimeout);
  // The setter sleeps 20 ms first, so the 5000 ms wait below is already blocked when event 41 is
  // set from this other thread.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events[41]->Set();
  });
  // The wait returns the index of the event that ended it, here 41.
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 5000), 41);
  setter.join();
  // Manual reset: stays signalled until reset.
  events[63]->Set();
  // Filled by the wait with each event's own state; events 41 and 63 are both set now, and 41, the
  // lower index, is the one returned.
  bool signalled[64];
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 0, signalled), 41);
  EXPECT_TRUE(signalled[63]);
  EXPECT_FALSE(signalled[0]);
  // Only after event 41 is reset does the wait report event 63, which is still set.
  events[41]->Reset();
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 0), 63);
  // More than 64 events is refused.
  events.push_back(events[0]);
  // Sixty-five events exceed the limit: the wait fails with kWaitFailed and sets the last error to
  // kNetInvalid instead of waiting.
  EXPECT_EQ(plat::WaitForEvents(events.data(), 65, 0), plat::kWaitFailed);
  EXPECT_EQ(plat::NetLastError(), plat::kNetInvalid);
}

TEST(NetTest, BoundSocketSignalsReadAcceptAndOwedWritesOnly) {
  RawListener listener;
  auto listen_event = plat::NetEvent::Create();
  // The listener's event is asked to signal only for a pending accept, so with no client yet the
  // zero time-out poll below times out.
  ASSERT_EQ(plat::EventSelect(listener.fd(), listen_event.get(),
                              plat::kNetEventAccept),
            0);
  plat::NetEvent* le = listen_event.get();
  EXPECT_EQ(plat::WaitForEvents(&le, 1, 0), plat::kWaitTimeout);

  plat::Socket client =
      plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  // The client has no event selected and stays blocking, so on loopback the connect completes and
  // returns 0 before the listener's event is checked.
  ASSERT_EQ(plat::Connect(client, listener.address().bytes, listener.length()),
            0);
  EXPECT_EQ(plat::WaitForEvents(&le, 1, 5000), 0);
  plat::SocketAddress peer;
  int peer_len = 0;
  plat::Socket server = plat::Accept(listener.fd(), &peer, &peer_len);
  ASSERT_GE(server, 0);
  EXPECT_EQ(plat::AddressFamily(peer.bytes), plat::kFamilyIPv4);

  auto event = plat::NetEvent::Create();
  plat::NetEvent* e = event.get();
  // Read, write and close are all watched, but the write bit alone does not signal on an idle
  // connection; it signals only when a write notification is owed.
  ASSERT_EQ(plat::EventSelect(server, e,
                              plat::kNetEventRead | plat::kNetEventWrite |
                                  plat::kNetEventClose),
            0);
  // A writable, idle connection does not signal: no write is owed.
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);
  // Owing a write notification sets the event once; after Reset the connection is quiet again
  // until more is owed.
  plat::OweWriteNotification(e);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 1000), 0);
  e->Reset();
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);

  // Three bytes from the client make the server's event signal for read; Peek returns them without
  // consuming, so Recv still gets all three.
  ASSERT_EQ(plat::Send(client, "abc", 3), 3);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  char buf[8];
  EXPECT_EQ(plat::Peek(server, buf, sizeof buf), 3);
  EXPECT_EQ(plat::Recv(server, buf, sizeof buf), 3);
  // Set by its socket's notification, the event stays set until it is
  // reset, the bytes read or not; set again by a thread, one reset still
  // clears it.
  EXPECT_TRUE(e->IsSet());
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), 0);
  e->Set();
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), 0);
  e->Reset();
  EXPECT_FALSE(e->IsSet());
  // With an event selected the server socket does not block: an empty read returns -1 and the last
  // error kNetWouldBlock.
  EXPECT_EQ(plat::Recv(server, buf, sizeof buf), -1);
  EXPECT_EQ(plat::NetLastError(), plat::kNetWouldBlock);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);

  // The peer closing signals too, and reads then give 0.
  plat::CloseSocket(client);
  // Closing the client signals the server's event, and Recv then returns 0 for the end of the
  // stream.
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  EXPECT_EQ(plat::Recv(server, buf, sizeof buf), 0);
  plat::CloseSocket(server);
}

TEST(NetTest, ConnectNotificationCarriesTheOutcome) {
  // The listener refuses connections, so the first connect below must end in a refusal reported
  // through the event.
  RawListener refused(test::kRefuseConnections);
  const plat::SocketAddress address = refused.address();
  const int length = refused.length();
  plat::Socket s = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  auto event = plat::NetEvent::Create();
  plat::NetEvent* e = event.get();
  // Selecting an event before connecting makes the connect non-blocking, so it either returns 0 or
  // fails with kNetWouldBlock while it is still under way.
  ASSERT_EQ(plat::EventSelect(s, e, plat::kNetEventConnect), 0);
  int rc = plat::Connect(s, address.bytes, length);
  if (rc != 0) {
    EXPECT_EQ(plat::NetLastError(), plat::kNetWouldBlock);
  }
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  plat::NetworkEvents ne;
  // EnumNetworkEvents reports which events fired and, for a connect, its error, here
  // kNetConnectionRefused; it also resets the event, as the IsSet check after it shows.
  ASSERT_EQ(plat::EnumNetworkEvents(s, e, &ne), 0);
  EXPECT_TRUE(ne.events & plat::kNetEventConnect);
  EXPECT_EQ(ne.connect_error, plat::kNetConnectionRefused);
  EXPECT_FALSE(e->IsSet());
  plat::CloseSocket(s);

  RawListener listener;
  s = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  // The same event object is reused for a fresh socket, this time to a listener that accepts, so
  // connect_error comes back as 0.
  ASSERT_EQ(plat::EventSelect(s, e, plat::kNetEventConnect), 0);
  rc = plat::Connect(s, listener.address().bytes, listener.length());
  if (rc != 0) {
    EXPECT_EQ(plat::NetLastError(), plat::kNetWouldBlock);
  }
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  ASSERT_EQ(plat::EnumNetworkEvents(s, e, &ne), 0);
  EXPECT_TRUE(ne.events & plat::kNetEventConnect);
  EXPECT_EQ(ne.connect_error, 0);
  // Done: the connect is no longer watched, so the wait is quiet again.
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);
  plat::CloseSocket(s);
}

// --- the socket layer ------------------------------------------------------

struct SessionDeleter {
  // Lets SessionPtr release a session through FreeSession instead of delete.
  void operator()(KoxSession* s) const { FreeSession(s); }
};
using SessionPtr = std::unique_ptr<KoxSession, SessionDeleter>;

// Fixture for the socket layer: each test gets a connected or listening session against loopback
// peers it opens itself.
class SockTest : public ::testing::Test {
 protected:
  // Session hooks and the write clock are process-wide, and several tests replace the clock, so
  // each test restores them here.
  void TearDown() override {
    ResetSessionHooks();
    SetSockWriteClockForTest(nullptr);
  }
  // Connects a new session to the listener with a time-out argument of 5 (the time-out test passes
  // 1 and waits about a second), then accepts the peer end and makes it non-blocking so tests can
  // poll it.
  SessionPtr Connected(const RawListener& listener, test::RawSocket* peer) {
    SessionPtr s(NewSessionRecord());
    EXPECT_EQ(SessionConnect(s.get(), "127.0.0.1", listener.port(), 5, false),
              0);
    *peer = listener.Accept();
    peer->MakeNonBlocking();
    return s;
  }

  test::InitialisedClient client_;
};

TEST_F(SockTest, AddressTexts) {
  struct Case {
    const char* name;
    int family;
    std::vector<uint8_t> bytes;
    const char* fallback;
  };
  const Case cases[] = {
      {"IPv4", plat::kFamilyIPv4, {10, 0, 200, 1}, "10.0.200.1"},
      {"IPv6 loopback",
       plat::kFamilyIPv6,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "::1"},
      {"IPv6 link-local",
       plat::kFamilyIPv6,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "fe80::1"},
      {"IPv6 groups with low bytes only",
       plat::kFamilyIPv6,
       {0, 1, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x0b},
       "1:1234::a0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SocketAddress address{};
    // IPv4 addresses go through the numeric resolver from dotted text built out of the bytes; IPv6
    // ones are built directly, both with port 4711.
    if (c.family == plat::kFamilyIPv4) {
      std::vector<plat::ResolvedAddress> r;
      plat::ResolveHints hints;
      hints.family = plat::kFamilyIPv4;
      hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
      std::string host =
          std::to_string(c.bytes[0]) + "." + std::to_string(c.bytes[1]) + "." +
          std::to_string(c.bytes[2]) + "." + std::to_string(c.bytes[3]);
      ASSERT_EQ(plat::Resolve(host.c_str(), "4711", hints, &r), 0);
      address = r[0].address;
    } else {
      plat::MakeIPv6Address(&address, c.bytes.data(), 4711);
    }
    char fallback[128];
    addrToTextFallback(address.bytes, fallback, sizeof fallback);
    EXPECT_STREQ(fallback, c.fallback);
    char text[kAddressTextSize];
    sockAddrToText(address.bytes, text);
    // Only the part from the first '/' is compared, so the check covers how the port is appended
    // and not the host text.
    EXPECT_EQ(std::string(text).substr(std::string(text).find('/')), "/4711");
  }
  // A zeroed address record falls back to the IPv6 all-zero text.
  plat::SocketAddress empty{};
  char text[kAddressTextSize];
  addrToTextFallback(empty.bytes, text, sizeof text);
  EXPECT_STREQ(text, "::");
}

TEST_F(SockTest, FamilyRule) {
  struct Case {
    int ip_version;
    const char* host;
    bool raw;
    int family;
  };
  const Case cases[] = {
      {1, "::1", false, plat::kFamilyIPv4},
      {0, "::1", false, plat::kFamilyIPv4},
      {2, "127.0.0.1", false, plat::kFamilyIPv6},
      {3, "::1", false, plat::kFamilyIPv6},
      {3, "127.0.0.1", false, plat::kFamilyIPv4},
      {3, "localhost", false, plat::kFamilyUnspecified},
      {1, "::1", true, plat::kFamilyIPv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " v" + std::to_string(c.ip_version));
    // The IP version is a client-wide setting, so each case sets it before asking sockFamilyFor.
    Client().ip_version = c.ip_version;
    EXPECT_EQ(sockFamilyFor(c.host, c.raw), c.family);
  }
}

TEST_F(SockTest, ConnectReadWriteAndPeerClose) {
  RawListener listener;
  test::RawSocket peer;
  SessionPtr s = Connected(listener, &peer);
  ASSERT_TRUE(peer.valid());
  EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED));
  // The target text is the numeric host, a '/' and the port, and for a direct connect the peer
  // text is the same string.
  EXPECT_EQ(s->conn.target_text(),
            "127.0.0.1/" + std::to_string(listener.port()));
  EXPECT_STREQ(s->conn.peer_text(), s->conn.target_text());
  EXPECT_STREQ(s->conn.numeric_host(), "127.0.0.1");
  EXPECT_GT(s->conn.local_port(), 0);
  EXPECT_GT(s->conn.created(), 0);

  // A zero-length write succeeds with 0 without touching the socket.
  EXPECT_EQ(::sockWrite(s.get(), "", 0), 0);
  EXPECT_EQ(::sockWrite(s.get(), "hello", 5), 5);
  EXPECT_EQ(peer.Receive(5), "hello");

  // sockRead returns 0 when no bytes have arrived, so the loop below polls up to 500 times, 2 ms
  // apart, for the peer's bytes.
  EXPECT_EQ(::sockRead(s.get()), 0);  // nothing there yet
  ASSERT_TRUE(peer.SendAll("abc"));
  long n = 0;
  for (int i = 0; i < 500 && n == 0; ++i) {
    n = ::sockRead(s.get());
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(n, 3);
  // The first read into an empty ring lands at its start and moves the write position to 3.
  EXPECT_EQ(std::string(s->rx.ring(), 3), "abc");
  EXPECT_EQ(s->rx.ring_write(), 3);

  peer.Close();
  // Once the peer closes, sockRead returns -2 for the end of the stream; the loop stops on that
  // value rather than on a non-zero one.
  for (int i = 0; i < 500 && n != -2; ++i) {
    n = ::sockRead(s.get());
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(n, -2);
}

TEST_F(SockTest, RingRoomNeverOverwritesUnreadBytes) {
  SessionPtr s(NewSessionRecord());
  // Room is what sockRead may fill in one piece: the whole ring when empty, else from the write
  // position to the ring's end, so read 100 and write 8000 leave 192.
  EXPECT_EQ((s.get()->rx.Room()), kRingSize);
  s->rx.SetPositionsForTest(100, 8000);
  EXPECT_EQ((s.get()->rx.Room()), 192);
  // Once the write position has wrapped behind the read position, room is the gap minus one byte,
  // 100 − 40 − 1 = 59, so writing never catches up with unread bytes.
  s->rx.SetPositionsForTest(100, 40);  // wrapped: only the gap before
                                       // the read position
  EXPECT_EQ((s.get()->rx.Room()), 59);
  s->rx.SetPositionsForTest(100, 99);
  EXPECT_EQ((s.get()->rx.Room()), 0);
  // With no room sockRead reads nothing and returns 1, both when the write position sits just
  // behind the read position and when it has reached the end with the read position at 0.
  EXPECT_EQ(::sockRead(s.get()), 1);
  s->rx.SetPositionsForTest(0, kRingSize);
  EXPECT_EQ(::sockRead(s.get()), 1);
}

TEST_F(SockTest, FailedConnectsLeaveNoSocket) {
  // Refused: a port nobody listens on.
  RawListener refused(test::kRefuseConnections);
  const int closed_port = refused.port();
  ASSERT_GT(closed_port, 0);
  SessionPtr s(NewSessionRecord());
  // The failure record is cleared first, so the one checked below must come from this connect.
  ForgetConnectFailure();
  EXPECT_EQ(SessionConnect(s.get(), "127.0.0.1", closed_port, 5, false), -1);
  EXPECT_EQ(s->conn.last_error(), plat::kNetConnectionRefused);
  EXPECT_EQ(s->conn.socket(), -1);
  // The thread keeps where and why in words, until it forgets it; other
  // threads have their own.
  std::optional<ConnectFailure> failure = LastConnectFailure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->host, "127.0.0.1");
  EXPECT_EQ(failure->port, closed_port);
  EXPECT_EQ(failure->reason, "connection refused");
  // A new thread sees no failure record, because each thread keeps its own.
  std::thread([] { EXPECT_FALSE(LastConnectFailure().has_value()); }).join();
  ForgetConnectFailure();
  EXPECT_FALSE(LastConnectFailure().has_value());
  // No host or a negative port.
  EXPECT_EQ(SessionConnect(s.get(), nullptr, 1, 5, false), -1);
  EXPECT_EQ(s->conn.last_error(), kSockInvalidArgument);
  EXPECT_EQ(SessionConnect(s.get(), "127.0.0.1", -1, 5, false), -1);
  // "::1" under IP version 1 resolves as IPv4 and fails.
  Client().ip_version = 1;
  EXPECT_EQ(SessionConnect(s.get(), "::1", closed_port, 5, false), -1);
  EXPECT_EQ(s->conn.socket(), -1);
}

TEST_F(SockTest, ConnectTimesOutWithLastError10060) {
  // A listener with a full accept queue drops further connection attempts,
  // so that a connect neither succeeds nor fails.
  RawListener listener(0);
  std::vector<test::RawSocket> fillers;
  // Eight filler connects are started against the listener and left unchecked, so that its queue
  // is full before the session connects.
  for (int i = 0; i < 8; ++i) {
    test::RawSocket f(plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
    auto e = plat::NetEvent::Create();
    plat::EventSelect(f.fd(), e.get(), 0);
    plat::Connect(f.fd(), listener.address().bytes, listener.length());
    fillers.push_back(std::move(f));
  }
  // The pause gives the filler attempts time to reach the listener.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SessionPtr s(NewSessionRecord());
  auto start = std::chrono::steady_clock::now();
  // A time-out argument of 1 must end the connect in no less than 900 ms and well under 30 s, with
  // kNetTimedOut and the reason "timed out".
  EXPECT_EQ(SessionConnect(s.get(), "127.0.0.1", listener.port(), 1, false),
            -1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s->conn.last_error(), plat::kNetTimedOut);
  ASSERT_TRUE(LastConnectFailure().has_value());
  EXPECT_EQ(LastConnectFailure()->reason, "timed out");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));  // did not hang
  EXPECT_EQ(s->conn.socket(), -1);
}

TEST_F(SockTest, ConnectsOverIPv6WhenTheIpVersionAllows) {
  std::vector<plat::ResolvedAddress> r;
  plat::ResolveHints hints;
  hints.family = plat::kFamilyIPv6;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  // The test is skipped, not failed, when the host has no usable ::1.
  if (plat::Resolve("::1", "0", hints, &r) != 0) GTEST_SKIP() << "no ::1";
  test::RawSocket listener(
      plat::OpenSocket(plat::kFamilyIPv6, plat::kSocketStream));
  if (plat::Bind(listener.fd(), r[0].address.bytes, r[0].length) != 0) {
    GTEST_SKIP() << "::1 cannot be bound";
  }
  // Binding port 0 lets the system choose a free port, read back with GetSockName.
  ASSERT_EQ(plat::Listen(listener.fd(), 4), 0);
  plat::SocketAddress bound;
  ASSERT_EQ(plat::GetSockName(listener.fd(), &bound, nullptr), 0);
  int port = plat::AddressPort(bound.bytes);
  // Version 3 lets the host text choose the family, so "::1" connects over IPv6 and keeps "::1" as
  // its numeric host.
  Client().ip_version = 3;
  SessionPtr s(NewSessionRecord());
  ASSERT_EQ(SessionConnect(s.get(), "::1", port, 5, false), 0);
  EXPECT_EQ(std::string(s->conn.target_text()), "::1/" + std::to_string(port));
  EXPECT_STREQ(s->conn.numeric_host(), "::1");
}

// TLS seam: a peer that does not speak TLS.
int g_tls_connects = 0;
// Stands in for the TLS connect: it counts its calls and reports a peer that answers in plain.
TlsConnect PeerWithoutTls(Connection*, int) {
  ++g_tls_connects;
  return TlsConnect::kPeerSpeaksPlain;
}
// Stands in for a handshake that fails outright.
TlsConnect HandshakeFails(Connection*, int) { return TlsConnect::kFailed; }

TEST_F(SockTest, PlainPeerOfATlsConnectIsReconnectedInPlain) {
  RawListener listener;
  // The transport's connect hook is replaced, so no real handshake runs.
  Transport().connect = PeerWithoutTls;
  g_tls_connects = 0;
  SessionPtr s(NewSessionRecord());
  s->conn.tls().SetMode(1);
  s->SetOption(5);
  ASSERT_EQ(SessionConnect(s.get(), "127.0.0.1", listener.port(), 5, false), 0);
  // One TLS attempt, then a plain reconnect: the listener sees two connections, and the session
  // ends up established without the TLS-refused flag.
  EXPECT_EQ(g_tls_connects, 1);
  EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ESTABLISHED | KOX_SESS_CONNECTED));
  EXPECT_FALSE(HasFlags(s.get(), KOX_SESS_TLS_REFUSED));
  test::RawSocket first = listener.Accept();
  test::RawSocket second = listener.Accept();
  EXPECT_TRUE(first.valid());
  EXPECT_TRUE(second.valid());

  // A handshake that fails outright ends the connect with -1 and closes the socket instead of
  // reconnecting in plain.
  Transport().connect = HandshakeFails;
  SessionPtr t(NewSessionRecord());
  t->conn.tls().SetMode(2);
  EXPECT_EQ(SessionConnect(t.get(), "127.0.0.1", listener.port(), 5, false),
            -1);
  EXPECT_EQ(t->conn.socket(), -1);
}

TEST_F(SockTest, ServerPortsAndFreePortSearch) {
  SessionPtr s(NewSessionRecord());
  // A null address with port 0 makes sockServer listen on a port of the system's choice, shown in
  // local_port and after the '/' of local_text.
  ASSERT_EQ(::sockServer(s.get(), nullptr, 0), 0);
  EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_LISTENING));
  int port = s->conn.local_port();
  ASSERT_GT(port, 0);
  std::string local = s->conn.local_text();
  EXPECT_EQ(local.substr(local.find('/') + 1), std::to_string(port));
  // The port in use.
  EXPECT_EQ(sockCheckLocalPort(plat::kFamilyIPv4, port, false), -1);
  SessionPtr busy(NewSessionRecord());
  EXPECT_EQ(::sockServer(busy.get(), nullptr, port), -1);
  EXPECT_EQ(busy->conn.last_error(), kSockInvalidArgument);
  // The search skips it.
  EXPECT_EQ(::sockGetFreePortStartingFrom(plat::kFamilyIPv4, 1000, 0), -1);
  int next = ::sockGetFreePortStartingFrom(plat::kFamilyIPv4, port, 0);
  EXPECT_GT(next, port);

  {
    // EnvGuard restores the environment when the block ends, so KOXPROBEPORT affects only the two
    // servers inside it.
    test::EnvGuard env;
    // With KOXPROBEPORT at 1023, port 0 finds no port: sockServer fails and logs "no available
    // ports" once.
    env.Set("KOXPROBEPORT", "1023");
    test::LogCapture log(9);
    SessionPtr none(NewSessionRecord());
    EXPECT_EQ(::sockServer(none.get(), nullptr, 0), -1);
    EXPECT_EQ(log.Count("sockServer: no available ports"), 1);
    // With the probe start at the busy port, the server chosen lies above it.
    env.Set("KOXPROBEPORT", std::to_string(port));
    SessionPtr probe(NewSessionRecord());
    ASSERT_EQ(::sockServer(probe.get(), nullptr, 0), 0);
    EXPECT_GT(probe->conn.local_port(), port);
  }
  // A negative port is refused with -1.
  EXPECT_EQ(::sockServer(s.get(), nullptr, -1), -1);
}

TEST_F(SockTest, AcceptKeepsOnlyTheNewestConnectionAndFreesTheOther) {
  SessionPtr listener(NewSessionRecord());
  ASSERT_EQ(::sockServer(listener.get(), "127.0.0.1", 0), 0);
  std::vector<plat::ResolvedAddress> r;
  plat::ResolveHints hints;
  hints.family = plat::kFamilyIPv4;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  ASSERT_EQ(plat::Resolve("127.0.0.1",
                          std::to_string(listener->conn.local_port()).c_str(),
                          hints, &r),
            0);
  // Connects a blocking raw socket, which on loopback completes at once, then makes it
  // non-blocking for the reads below.
  auto connect = [&] {
    test::RawSocket c(plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
    EXPECT_EQ(plat::Connect(c.fd(), r[0].address.bytes, r[0].length), 0);
    c.MakeNonBlocking();
    return c;
  };
  // Polls sockAccept for up to about a second until the listener holds a new connection.
  auto accept = [&] {
    for (int i = 0; i < 500; ++i) {
      if (sockAccept(listener.get()) == 0 &&
          listener->new_connection() != nullptr) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  test::RawSocket first = connect();
  accept();
  KoxSession* first_session = listener->new_connection();
  ASSERT_NE(first_session, nullptr);
  EXPECT_TRUE(
      HasFlags(first_session, KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED));
  // An accepted connection starts with its TLS state undecided, and its target text is the peer's.
  EXPECT_EQ(first_session->conn.tls().state(), kTlsUndecided);
  EXPECT_STREQ(first_session->conn.target_text(), first_session->conn.peer_text());

  test::RawSocket second = connect();
  // Accepting again replaces the held connection; the loop runs until the new connection is no
  // longer the first one.
  for (int i = 0; i < 500 && listener->new_connection() == first_session; ++i) {
    sockAccept(listener.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(listener->new_connection(), first_session);
  // The untaken first connection was closed: its peer got "_close" and
  // then the end of the stream.
  std::string got = first.Receive(1 << 16, 2000);
  EXPECT_NE(got.find("_close"), std::string::npos);
  // koxSessionGetNewCon hands the held connection to the caller once, who must free it; a second
  // call returns null.
  KoxSession* taken = koxSessionGetNewCon(listener.get());
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(koxSessionGetNewCon(listener.get()), nullptr);
  FreeSession(taken);
}

// The write's clock: moves on by a step at every reading.
int64_t g_fake_ms = 0;
int64_t g_fake_step = 100;
// Each reading moves the clock on by g_fake_step and returns the new value, so time on the write's
// clock passes only as the write reads it.
int64_t FakeClock() { return g_fake_ms += g_fake_step; }

TEST_F(SockTest, WriteGivesUpWhenNothingGoesOutForTheTimeout) {
  RawListener listener;
  test::RawSocket peer;  // never reads
  SessionPtr s = Connected(listener, &peer);
  s->StartRequest(1);
  // At 400 ms per reading the write's time-out passes after a few readings, however fast the real
  // machine is.
  g_fake_step = 400;
  SetSockWriteClockForTest(FakeClock);
  // 32 MiB is far more than the socket buffers hold, so with a peer that never reads the write
  // must wait for room and give up.
  std::string big(32 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::sockWrite(s.get(), big.data(), big.size()), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(s->conn.last_error(), plat::kNetTimedOut);
  EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ERROR));
  // After the failed write the session is in error, and koxISend of a header returns 2 instead of
  // sending.
  PDS* header = test::TextPds({{"mtype", "100"}});
  EXPECT_EQ(koxISend(s.get(), header, nullptr), 2);
  pdsDelete(header);
}

TEST_F(SockTest, WriteNeverCutsASlowPeerThatKeepsReading) {
  RawListener listener;
  test::RawSocket peer;
  SessionPtr s = Connected(listener, &peer);
  // Small buffers on both ends, so that the write goes in many pieces and
  // waits for room many times, however far the host would grow them.
  ASSERT_EQ(plat::SetBufferSizesForTest(s->conn.socket(), 64 << 10), 0);
  ASSERT_EQ(plat::SetBufferSizesForTest(peer.fd(), 64 << 10), 0);
  s->StartRequest(1);
  g_fake_ms = 0;
  g_fake_step = 100;
  SetSockWriteClockForTest(FakeClock);
  const std::size_t total = 12 << 20;
  // The reader drains the peer in 64 KiB reads with a 2 ms pause between them, so the writer keeps
  // waiting but always sees progress; it gives up after 20 real seconds.
  std::thread reader([&] {
    std::size_t got = 0;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < total && std::chrono::steady_clock::now() < deadline) {
      long n = plat::Recv(peer.fd(), buf, sizeof buf);
      if (n > 0) got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string big(total, 'y');
  // The write returns the full length even though the fake clock passes far beyond the time-out,
  // so the time-out covers only a stretch in which nothing goes out.
  EXPECT_EQ(::sockWrite(s.get(), big.data(), big.size()),
            static_cast<long>(total));
  reader.join();
  EXPECT_FALSE(HasFlags(s.get(), KOX_SESS_ERROR));
  // Far more than the time-out passed on the write's clock.
  EXPECT_GT(g_fake_ms, 1000);
}

// Whether a close is graceful ("_close" announced, then shut down) is the
// session's state; the caller's flags only ask for an abortive close.
TEST_F(SockTest, CloseIsGracefulByTheSessionsStateAndAbortiveOnRequest) {
  enum class Kind { kEstablished, kRaw, kInError };
  enum class End { kEof, kReset };
  struct Case {
    const char* name;
    Kind kind;
    uint32_t flags;  // the caller's
    bool announced;  // the peer receives a "_close" request
    End end;
  } cases[] = {
      {"established, no flags", Kind::kEstablished, 0, true, End::kEof},
      {"established, abortive", Kind::kEstablished, KOX_SESS_ABORTIVE, false,
       End::kReset},
      {"raw, the caller says established", Kind::kRaw, KOX_SESS_ESTABLISHED,
       false, End::kEof},
      {"in error, the caller says established", Kind::kInError,
       KOX_SESS_ESTABLISHED, false, End::kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    test::RawSocket peer;
    SessionPtr s = Connected(listener, &peer);
    ASSERT_TRUE(peer.valid());
    if (c.kind == Kind::kRaw) {
      // Setting the raw option makes the session raw, so the close does not announce itself.
      ASSERT_EQ(koxSessionSet(s.get(), KOX_SESSION_OPTION_RAW, 1), 0);
    } else if (c.kind == Kind::kInError) {
      s->conn.MarkInError("test");
    }
    // Every close, graceful or not, returns 0 and leaves the session without a socket.
    EXPECT_EQ(::sockClose(s.get(), c.flags), 0);
    EXPECT_EQ(s->conn.socket(), -1);

    std::string got;
    long n = -1;
    int error = 0;
    char buf[4096];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Drains the peer for up to 5 s: data is collected, 0 means end of stream, and any error but
    // kNetWouldBlock, such as a reset, ends the loop.
    while (std::chrono::steady_clock::now() < deadline) {
      n = plat::Recv(peer.fd(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;
      error = plat::NetLastError();
      if (error != plat::kNetWouldBlock) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got.find("_close") != std::string::npos, c.announced) << got;
    if (c.end == End::kEof) {
      EXPECT_EQ(n, 0);
    } else {
      EXPECT_EQ(error, plat::kNetConnectionReset);
    }
  }
  // A null session is refused with 3.
  EXPECT_EQ(::sockClose(nullptr, 0), 3);
}

// The write clock of the output that waits, moved on by a test.
std::atomic<int64_t> g_moved_ms{0};
// Real time plus an offset that a test moves forward; the offset is atomic because waits may read
// the clock while the test changes it.
int64_t MovedClock() { return plat::NowMs() + g_moved_ms.load(); }

// A connection the listener accepted from a raw peer of the test's own.
struct AcceptedPair {
  // Members are destroyed in reverse order, so the accepted session goes first, then the raw peer,
  // then the listener.
  SessionPtr listener;
  test::RawSocket peer;
  SessionPtr accepted;
};

// Fatal assertions in a void helper only return from it, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void Accept(AcceptedPair* pair) {
  pair->listener.reset(NewSessionRecord());
  ASSERT_EQ(::sockServer(pair->listener.get(), "127.0.0.1", 0), 0);
  pair->peer = test::RawSocket(
      plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
  // The peer connects to the address the listener actually bound, port included.
  const plat::SocketAddress& at = pair->listener->conn.local_address();
  ASSERT_EQ(plat::Connect(pair->peer.fd(), at.bytes,
                          plat::AddressLength(at.bytes)),
            0);
  pair->peer.MakeNonBlocking();
  // Polls sockAccept for up to 500 tries, sleeping 2 ms between empty tries, until the listener
  // holds the connection.
  for (int i = 0; i < 500 && pair->listener->new_connection() == nullptr;
       ++i) {
    sockAccept(pair->listener.get());
    if (pair->listener->new_connection() == nullptr) plat::SleepMs(2);
  }
  // The new connection is taken from the listener, so the pair owns it and frees it.
  pair->accepted.reset(koxSessionGetNewCon(pair->listener.get()));
  ASSERT_NE(pair->accepted, nullptr);
}

// The peer of an accepted connection ends its side of the stream while a
// reply waits to go out: the reading ends, not the writing. The end is read
// without an error, the socket at its end no longer wakes the connection's
// event (it would wake every wait at once), and the reply goes out whole
// as the peer reads; then the wait reports the end. A peer that ends its
// side and never reads is cut off by the write's time-out; with nothing
// waiting the end is reported at once, as before.
TEST_F(SockTest, AcceptedConnectionWritesOnAfterItsPeerEndsItsSide) {
  enum class Then { kReads, kNeverReads, kNothingWaits };
  struct Case {
    const char* name;
    Then then;
    std::size_t reply;  // more than the kernel holds, or less
  } cases[] = {
      {"the peer reads the reply", Then::kReads, 16 << 20},
      {"the peer never reads", Then::kNeverReads, 16 << 20},
      {"nothing waits", Then::kNothingWaits, 100},
  };
  g_moved_ms = 0;
  // One clock serves all cases; TearDown removes it.
  SetSockWriteClockForTest(MovedClock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptedPair pair;
    ASSERT_NO_FATAL_FAILURE(Accept(&pair));
    KoxSession* s = pair.accepted.get();
    const std::string reply(c.reply, 'r');
    // The write accepts the whole reply even when part of it must wait, and only then do
    // OutputDueInMs and WaitingOutputBytes show waiting output.
    ASSERT_EQ(s->conn.Write(reply.data(), reply.size(), 0),
              static_cast<long>(reply.size()));
    EXPECT_EQ(s->conn.OutputDueInMs() >= 0, c.then != Then::kNothingWaits);
    EXPECT_EQ(WaitingOutputBytes() > 0, c.then != Then::kNothingWaits);
    ASSERT_EQ(plat::Shutdown(pair.peer.fd(), plat::kShutdownSend), 0);
    KoxSession* out = nullptr;
    if (c.then == Then::kNothingWaits) {
      // With nothing waiting, the peer's end is reported at once as an error.
      EXPECT_EQ(koxSessionWait(s, 5000, &out), KOX_WAIT_ERROR);
      continue;
    }
    // The end is read, and nothing else happens.
    EXPECT_EQ(koxSessionWait(s, 300, &out), KOX_WAIT_NOTHING);
    EXPECT_FALSE(HasFlags(s, KOX_SESS_ERROR));
    // The socket still reads as readable at its end, yet the connection's event no longer wakes,
    // so waits do not spin on the end.
    ASSERT_EQ(plat::WaitReadable(s->conn.socket(), 0), 1);
    plat::NetEvent* event = s->conn.event();
    EXPECT_EQ(plat::WaitForEvents(&event, 1, 100), plat::kWaitTimeout);
    if (c.then == Then::kNeverReads) {
      // Moving the clock 61 s on makes the waiting output overdue, so the next wait reports the
      // error and drops all waiting output.
      g_moved_ms += 61000;
      EXPECT_EQ(koxSessionWait(s, 5000, &out), KOX_WAIT_ERROR);
      EXPECT_EQ(s->conn.OutputDueInMs(), -1);
      EXPECT_EQ(WaitingOutputBytes(), 0);
      continue;
    }
    std::size_t got = 0;
    bool intact = true;
    // The peer reads the reply in 64 KiB pieces and checks each byte, waiting for readability when
    // nothing comes, for up to 30 s.
    std::thread reader([&] {
      char buf[1 << 16];
      const auto end =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (got < reply.size() && std::chrono::steady_clock::now() < end) {
        const long n = plat::Recv(pair.peer.fd(), buf, sizeof buf);
        if (n <= 0) {
          plat::WaitReadable(pair.peer.fd(), 10);
          continue;
        }
        for (long i = 0; i < n; ++i) intact = intact && buf[i] == 'r';
        got += static_cast<std::size_t>(n);
      }
    });
    int rc = KOX_WAIT_NOTHING;
    // Waits in 100 ms steps until a wait reports something other than nothing; once the reply is
    // out, that report is the end.
    test::WaitUntil(
        [&] { return (rc = koxSessionWait(s, 100, &out)) != KOX_WAIT_NOTHING; },
        std::chrono::seconds(30));
    reader.join();
    EXPECT_EQ(rc, KOX_WAIT_ERROR);
    EXPECT_EQ(got, reply.size());
    EXPECT_TRUE(intact);
    EXPECT_EQ(s->conn.OutputDueInMs(), -1);
    EXPECT_EQ(WaitingOutputBytes(), 0);
    // Freeing the accepted session closes its socket, so the peer then reads the end of the
    // stream.
    pair.accepted.reset();
    EXPECT_EQ(pair.peer.Receive(1, 5000), "");  // then the end
  }
}

// The two output sizes are read from the environment the first time they
// are asked for (a child process that starts fresh); text that is not a
// size of at least 1 KiB leaves the default.
TEST(SockOutputSizesTest, FromTheEnvironment) {
  // The threadsafe style re-runs the test binary for each child, so the sizes are read for the
  // first time in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets both variables, prints the sizes it then reads, and exits 0; EXPECT_EXIT
  // matches that line on its stderr.
  auto child = [](const char* budget, const char* slow) {
    setenv("KOX_MAX_WAITING_OUTPUT_SIZE", budget, 1);
    setenv("KOX_SLOW_READER_OUTPUT_SIZE", slow, 1);
    std::fprintf(stderr, "sizes %lld %lld\n",
                 static_cast<long long>(WaitingOutputBudget()),
                 static_cast<long long>(SlowReaderOutputSize()));
    std::exit(0);
  };
  EXPECT_EXIT(child("4096", "2048"), ::testing::ExitedWithCode(0),
              "sizes 4096 2048");
  // "1023" is under 1 KiB, so the budget keeps its default, while "1M" is read as 1048576 bytes.
  EXPECT_EXIT(child("1023", "1M"), ::testing::ExitedWithCode(0),
              "sizes 67108864 1048576");
  // The setters refuse 1023 and one above 2^40 with false, leaving the defaults in place.
  EXPECT_FALSE(SetWaitingOutputBudget(1023));
  EXPECT_FALSE(SetSlowReaderOutputSize((int64_t{1} << 40) + 1));
  EXPECT_EQ(WaitingOutputBudget(), kDefaultWaitingOutputBudget);
  EXPECT_EQ(SlowReaderOutputSize(), kDefaultSlowReaderOutputSize);
}

TEST_F(SockTest, DatagramSessionsExchangeFrames) {
  Client().ip_version = 1;
  SessionPtr server(NewSessionRecord());
  // The datagram value is kept as given and read back through datagram_value.
  ASSERT_EQ(koxSessionSetDatagram(server.get(), 5), 0);
  EXPECT_EQ(server->conn.datagram_value(), 5);
  // A datagram server binds but does not listen, so it is marked connected, not listening.
  ASSERT_EQ(::sockServer(server.get(), "127.0.0.1", 0), 0);
  EXPECT_TRUE(HasFlags(server.get(), KOX_SESS_CONNECTED));
  EXPECT_FALSE(HasFlags(server.get(), KOX_SESS_LISTENING));

  SessionPtr client(NewSessionRecord());
  koxSessionSetDatagram(client.get(), 0);
  // The client's connect to the server's port marks it for broadcast.
  ASSERT_EQ(SessionConnect(client.get(), "127.0.0.1", server->conn.local_port(),
                           5, false),
            0);
  EXPECT_TRUE(HasFlags(client.get(), KOX_SESS_BROADCAST));
  std::string frame = test::RequestFrame("udp", 3);
  EXPECT_EQ(::sockWrite(client.get(), frame.data(), frame.size()),
            static_cast<long>(frame.size()));
  long n = 0;
  // Polls for up to about a second until the server has read the datagram, which arrives whole.
  for (int i = 0; i < 500 && n == 0; ++i) {
    n = ::sockRead(server.get());
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(n, static_cast<long>(frame.size()));
  // For a datagram the peer text is the sender's address, here the client's local port.
  EXPECT_EQ(std::string(server->conn.peer_text()),
            "127.0.0.1/" + std::to_string(client->conn.local_port()));
  // The one queued frame parses into one message that carries the command and the sender's text.
  ASSERT_EQ(server->ParseQueued(), 1);
  KoxMessage* m = server->TakeMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->cmd, "udp");
  EXPECT_STREQ(m->peer_text, server->conn.peer_text());
  koxMsgFree(m);
}

}  // namespace
}  // namespace kox
