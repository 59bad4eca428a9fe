// Tests of the network stand-in and the socket layer, against loopback
// peers the tests open themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace kox {
namespace {

namespace plat = kox::plat;

// A listening IPv4 loopback socket on a port the system chooses.
struct RawListener {
  plat::Socket fd = plat::kNoSocket;
  int port = 0;
  plat::SocketAddress address{};
  int length = 0;

  RawListener() {
    std::vector<plat::ResolvedAddress> r;
    plat::ResolveHints hints;
    hints.family = plat::kFamilyIPv4;
    hints.socket_type = plat::kSocketStream;
    hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
    EXPECT_EQ(plat::Resolve("127.0.0.1", "0", hints, &r), 0);
    fd = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
    EXPECT_EQ(plat::Bind(fd, r[0].address.bytes, r[0].length), 0);
    EXPECT_EQ(plat::Listen(fd, 16), 0);
    EXPECT_EQ(plat::GetSockName(fd, &address, &length), 0);
    port = plat::AddressPort(address.bytes);
  }
  ~RawListener() {
    if (fd >= 0) plat::CloseSocket(fd);
  }
};

TEST(NetTest, StartupResultsCanBeInjected) {
  for (int injected : {1, 2}) {
    SCOPED_TRACE(injected);
    plat::SetNetStartupResultForTest(injected);
    EXPECT_EQ(plat::NetStartup(), injected);
  }
  plat::SetNetStartupResultForTest(0);
  bool before = plat::NetStarted();
  ASSERT_EQ(plat::NetStartup(), 0);
  EXPECT_TRUE(plat::NetStarted());
  plat::NetCleanup();
  EXPECT_EQ(plat::NetStarted(), before);
}

TEST(NetTest, EventSetByAnotherThreadEndsTheWait) {
  std::vector<std::unique_ptr<plat::NetEvent>> owned;
  std::vector<plat::NetEvent*> events;
  for (int i = 0; i < plat::kMaxWaitEvents; ++i) {
    owned.push_back(plat::NetEvent::Create());
    events.push_back(owned.back().get());
  }
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 0), plat::kWaitTimeout);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events[41]->Set();
  });
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 5000), 41);
  setter.join();
  // Manual reset: stays signalled until reset.
  events[63]->Set();
  bool signalled[64];
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 0, signalled), 41);
  EXPECT_TRUE(signalled[63]);
  EXPECT_FALSE(signalled[0]);
  events[41]->Reset();
  EXPECT_EQ(plat::WaitForEvents(events.data(), 64, 0), 63);
  // More than 64 events is refused.
  events.push_back(events[0]);
  EXPECT_EQ(plat::WaitForEvents(events.data(), 65, 0), plat::kWaitFailed);
  EXPECT_EQ(plat::NetLastError(), plat::kNetInvalid);
}

TEST(NetTest, BoundSocketSignalsReadAcceptAndOwedWritesOnly) {
  RawListener listener;
  auto listen_event = plat::NetEvent::Create();
  ASSERT_EQ(plat::EventSelect(listener.fd, listen_event.get(),
                              plat::kNetEventAccept),
            0);
  plat::NetEvent* le = listen_event.get();
  EXPECT_EQ(plat::WaitForEvents(&le, 1, 0), plat::kWaitTimeout);

  plat::Socket client = plat::OpenSocket(plat::kFamilyIPv4,
                                         plat::kSocketStream);
  ASSERT_EQ(plat::Connect(client, listener.address.bytes, listener.length), 0);
  EXPECT_EQ(plat::WaitForEvents(&le, 1, 5000), 0);
  plat::SocketAddress peer;
  int peer_len = 0;
  plat::Socket server = plat::Accept(listener.fd, &peer, &peer_len);
  ASSERT_GE(server, 0);
  EXPECT_EQ(plat::AddressFamily(peer.bytes), plat::kFamilyIPv4);

  auto event = plat::NetEvent::Create();
  plat::NetEvent* e = event.get();
  ASSERT_EQ(plat::EventSelect(server, e,
                              plat::kNetEventRead | plat::kNetEventWrite |
                                  plat::kNetEventClose),
            0);
  // A writable, idle connection does not signal: no write is owed.
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);
  plat::OweWriteNotification(e);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 1000), 0);
  e->Reset();
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);

  ASSERT_EQ(plat::Send(client, "abc", 3), 3);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  char buf[8];
  EXPECT_EQ(plat::Peek(server, buf, sizeof buf), 3);
  EXPECT_EQ(plat::Recv(server, buf, sizeof buf), 3);
  e->Reset();
  EXPECT_EQ(plat::Recv(server, buf, sizeof buf), -1);
  EXPECT_EQ(plat::NetLastError(), plat::kNetWouldBlock);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 50), plat::kWaitTimeout);

  // The peer closing signals too, and reads then give 0.
  plat::CloseSocket(client);
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  EXPECT_EQ(plat::Recv(server, buf, sizeof buf), 0);
  plat::CloseSocket(server);
}

TEST(NetTest, ConnectNotificationCarriesTheOutcome) {
  plat::SocketAddress address;
  int length;
  {
    RawListener probe;  // take a free port, then close it
    address = probe.address;
    length = probe.length;
  }
  plat::Socket s = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  auto event = plat::NetEvent::Create();
  plat::NetEvent* e = event.get();
  ASSERT_EQ(plat::EventSelect(s, e, plat::kNetEventConnect), 0);
  int rc = plat::Connect(s, address.bytes, length);
  if (rc != 0) {
    EXPECT_EQ(plat::NetLastError(), plat::kNetWouldBlock);
  }
  EXPECT_EQ(plat::WaitForEvents(&e, 1, 5000), 0);
  plat::NetworkEvents ne;
  ASSERT_EQ(plat::EnumNetworkEvents(s, e, &ne), 0);
  EXPECT_TRUE(ne.events & plat::kNetEventConnect);
  EXPECT_EQ(ne.connect_error, plat::kNetConnectionRefused);
  EXPECT_FALSE(e->IsSet());
  plat::CloseSocket(s);

  RawListener listener;
  s = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  ASSERT_EQ(plat::EventSelect(s, e, plat::kNetEventConnect), 0);
  rc = plat::Connect(s, listener.address.bytes, listener.length);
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

}  // namespace
}  // namespace kox
