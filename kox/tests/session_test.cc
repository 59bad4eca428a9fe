// Tests of the session core: creation and release, lists, the event wait
// over loopback sessions, the message waits and the per-session lock.
#include "kox/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/sock.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "post/post.h"
#include "request/login.h"
#include "session/deadlines.h"
#include "session/exchange.h"
#include "session/session.h"
#include "sock/sock.h"
#include "sock/transport.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/standin.h"
#include "testsupport/wait.h"

namespace kox {
namespace {

using Clock = std::chrono::steady_clock;
using test::RawListener;
using test::RawSocket;

struct SessionDeleter {
  void operator()(KoxSession* s) const { koxSessionFree(s); }
};
using SessionPtr = std::unique_ptr<KoxSession, SessionDeleter>;

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetSessionHooks();
    ResetTransport();
  }

  // A client session connected to a raw listener, and the raw peer.
  SessionPtr ConnectedTo(const RawListener& listener, RawSocket* peer) {
    SessionPtr s(koxSessionNew());
    EXPECT_EQ(SessionConnect(s.get(), "127.0.0.1", listener.port(), 5, false),
              0);
    *peer = listener.Accept();
    peer->MakeNonBlocking();
    return s;
  }

  // Puts `count` client sessions connected to `listener` at the head of
  // `list`, and their peers, in the order they were made, into `peers`.
  // The first made, which ends the chain, is returned.
  static KoxSession* AddConnected(KoxSessionList* list,
                                  const RawListener& listener, int count,
                                  std::vector<RawSocket>* peers) {
    KoxSession* first = nullptr;
    for (int i = 0; i < count; ++i) {
      KoxSession* s = koxSessionNew();
      EXPECT_EQ(SessionConnect(s, "127.0.0.1", listener.port(), 5, false), 0);
      koxSessionAddList(list, s);
      if (i == 0) first = s;
      peers->push_back(listener.Accept());
    }
    return first;
  }

  // Waits (bounded) until the wait reports something other than 0.
  static int WaitFor(KoxSession* chain, KoxSession** out, int ms = 5000) {
    int rc = 0;
    test::WaitUntil([&] { return (rc = koxSessionWait(chain, 100, out)) != 0; },
                    std::chrono::milliseconds(ms));
    return rc;
  }

  test::InitialisedClient client_;
};

// Sends `bytes` from the peer, the beginning of a frame line that
// completes no message, and waits (bounded) until the session has read
// them: true once a wait on it is under way and has taken them.
bool ReadByTheSession(const RawSocket& peer, KoxSession* s,
                      const char* bytes) {
  s->conn.NoteActivity(0);  // a read sets it to the clock's seconds again
  return peer.SendAll(bytes) &&
         test::WaitUntil([&] { return s->conn.last_activity() != 0; },
                         std::chrono::seconds(30));
}

int g_checkins = 0;
int g_checkin_results[2] = {0, 0};
int FakeCheckin() { return g_checkin_results[g_checkins++ % 2]; }

TEST_F(SessionTest, NewSessionNeedsInitAndRunsTheCheckIn) {
  test::LogCapture log;
  Client().initialised = 0;
  EXPECT_EQ(koxSessionNew(), nullptr);
  EXPECT_EQ(log.Count("koxInit() not called"), 1);
  Client().initialised = 1;

  SessionHooks().probe_checkin = FakeCheckin;
  g_checkins = 0;
  g_checkin_results[0] = KOX_SSL_REQUIRED;  // TLS required, then failure
  g_checkin_results[1] = KOX_COMM_ERROR;
  SessionPtr a(koxSessionNew());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(g_checkins, 2);
  EXPECT_EQ(Client().ssl_mode, 2);
  EXPECT_EQ(log.Count("koxSessionNew - _probeCheckin failed - "
                      "communication error"),
            1);
  EXPECT_EQ(a->conn.socket(), -1);
  EXPECT_EQ(a->rx.parse_state(), kParseLine);
  EXPECT_EQ(a->rx.ring_size(), kRingSize);
  EXPECT_EQ(a->conn.trace_level(), ClientState().socket_log_level);
  // Checked in: no more check-ins; sessions are numbered in order.
  Client().checkin_state = KOX_CHECKIN_DONE;
  SessionPtr b(koxSessionNew());
  EXPECT_EQ(g_checkins, 2);
  EXPECT_EQ(b->number(), a->number() + 1);
}

TEST_F(SessionTest, ListsAddRemoveAndFree) {
  KoxSessionList* list = koxSessionNewList();
  ASSERT_NE(list, nullptr);
  KoxSession* s[3];
  for (KoxSession*& x : s) {
    x = koxSessionNew();
    koxSessionAddList(list, x);
  }
  EXPECT_EQ(list->head, s[2]);
  KoxSession* outside = koxSessionNew();
  EXPECT_EQ(koxSessionRemoveList(list, outside), 4);
  EXPECT_EQ(koxSessionRemoveList(list, nullptr), 3);
  EXPECT_EQ(koxSessionRemoveList(nullptr, outside), 3);
  EXPECT_EQ(list->head, s[2]);
  EXPECT_EQ(koxSessionRemoveList(list, s[1]), 0);
  EXPECT_EQ(s[1]->next(), nullptr);
  EXPECT_EQ(list->head->next(), s[0]);
  koxSessionFree(s[1]);
  koxSessionFree(outside);
  koxSessionFreeList(&list);
  EXPECT_EQ(list, nullptr);
  koxSessionFreeList(&list);
  koxSessionFreeList(nullptr);
}

TEST_F(SessionTest, WaitOnNothingSleepsAndReportsBrokenSessions) {
  auto start = Clock::now();
  EXPECT_EQ(koxSessionWait(nullptr, 50, nullptr), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

  SessionPtr idle(koxSessionNew());  // no socket
  KoxSession* out = nullptr;
  EXPECT_EQ(koxSessionWait(idle.get(), 10, &out), KOX_WAIT_ERROR);
  EXPECT_EQ(out, idle.get());
}

TEST_F(SessionTest, RequestAndReplyBetweenTwoSessions) {
  SessionPtr listener(koxSessionNew());
  ASSERT_EQ(::sockServer(listener.get(), "127.0.0.1", 0), 0);
  SessionPtr client(koxSessionNew());
  ASSERT_EQ(SessionConnect(client.get(), "127.0.0.1", listener->conn.local_port(),
                           5, false),
            0);
  KoxSession* out = nullptr;
  ASSERT_EQ(WaitFor(listener.get(), &out), KOX_WAIT_NEW_CONNECTION);
  EXPECT_EQ(out, listener.get());
  SessionPtr server(koxSessionGetNewCon(listener.get()));
  ASSERT_NE(server, nullptr);

  PDS* args = test::TextPds({{"name", "value"}});
  ASSERT_EQ(SendRequest(client.get(), "get_info", args), 0);
  KoxMessage* request = nullptr;
  ASSERT_EQ(koxSessionWaitMsg(server.get(), 5, &request), KOX_WAIT_MESSAGE);
  EXPECT_STREQ(request->cmd, "get_info");
  EXPECT_EQ(request->seq, 0);
  EXPECT_EQ(std::string(request->peer_text), client->conn.local_text());

  PDS* header = buildReplyHead(5, request->seq);
  PDS* reply_data = test::TextPds({{"answer", "42"}});
  ASSERT_EQ(koxISend(server.get(), header, reply_data), 0);
  int status = -1;
  PDS* data = nullptr;
  ASSERT_EQ(koxSessionWaitReply(client.get(), 5000, &status, &data),
            KOX_WAIT_MESSAGE);
  EXPECT_EQ(status, 5);
  char* answer = nullptr;
  ASSERT_EQ(pdsGet_PCH(data, "answer", &answer), 0);
  EXPECT_STREQ(answer, "42");
  std::free(answer);

  // A request where a reply is expected.
  ASSERT_EQ(SendRequest(server.get(), "not_a_reply", nullptr), 0);
  EXPECT_EQ(koxSessionWaitReply(client.get(), 5000, &status, &data),
            KOX_WAIT_ERROR);
  for (PDS* p : {args, header, reply_data, data}) pdsDelete(p);
  koxMsgFree(request);
}

// The descriptor limit of the process lowered for a scope to what is open
// now (and `spare` more): the next socket or event the process asks for
// (after the spare ones) fails.
class NoDescriptorsLeft {
 public:
  // `spare`: descriptors the process may still open.
  explicit NoDescriptorsLeft(int spare = 0) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // Every descriptor below the lowest free one is in use.
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    ok_ = lowest_free > 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoDescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Connections wait in the listener's queue while the process has no
// descriptor left for them: the listener stops being watched for a while
// (one log line) instead of waking every wait at once, the connection
// already open is still served, and the waiting ones are accepted once
// descriptors are free again.
TEST_F(SessionTest, ListenerWithoutDescriptorsLeftPausesAndServesTheOthers) {
  SessionPtr listener(koxSessionNew());
  ASSERT_EQ(::sockServer(listener.get(), "127.0.0.1", 0), 0);
  RawListener far;
  RawSocket peer;
  SessionPtr open = ConnectedTo(far, &peer);
  listener->SetNext(open.get());
  std::vector<SessionPtr> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back(koxSessionNew());
    ASSERT_EQ(SessionConnect(waiting.back().get(), "127.0.0.1",
                             listener->conn.local_port(), 5, false),
              0);
  }
  test::LogCapture log;
  KoxSession* out = nullptr;
  {
    NoDescriptorsLeft limit;
    ASSERT_TRUE(limit.ok());
    // A second of waits: a wait that returned at once each time would be
    // run thousands of times; paused, each lasts until the pause is up.
    int waits = 0;
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until && waits < 1000) {
      out = nullptr;
      EXPECT_EQ(koxSessionWait(listener.get(), 500, &out), KOX_WAIT_NOTHING);
      ++waits;
    }
    EXPECT_LT(waits, 50);
    // The open connection is served meanwhile.
    UniquePds h(test::TextPds({{"mtype", "100"}, {"cmd", "ping"}}));
    ASSERT_TRUE(peer.SendAll(test::FrameBytes(h.get(), nullptr)));
    EXPECT_EQ(WaitFor(listener.get(), &out, 30000), KOX_WAIT_MESSAGE);
    EXPECT_EQ(out, open.get());
    koxMsgFree(koxSessionGetMsg(open.get()));
  }
  EXPECT_EQ(log.Count("no descriptors left for new connections"), 1);
  // With descriptors again, the waiting connections are taken.
  EXPECT_EQ(WaitFor(listener.get(), &out, 30000), KOX_WAIT_NEW_CONNECTION);
  EXPECT_EQ(out, listener.get());
  SessionPtr taken(koxSessionGetNewCon(listener.get()));
  EXPECT_NE(taken, nullptr);
  listener->SetNext(nullptr);
}

// The shortage line says what failed, with the error met there: the accept
// itself, or the new session's event once the accept took the last
// descriptor.
TEST_F(SessionTest, DescriptorShortageLineSaysWhatFailedAndItsError) {
  struct Case {
    const char* name;
    int spare;
    const char* line;
  } cases[] = {
      {"the accept", 0,
       "sockAccept: no descriptors left for new connections (error 10024); "
       "accepting again every 200 ms until there are"},
      {"the new session", 1,
       "sockAccept: no descriptors left for new connections (koxSessionNew "
       "failed, error 10024: too many open sockets); accepting again every "
       "200 ms until there are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr listener(koxSessionNew());
    ASSERT_EQ(::sockServer(listener.get(), "127.0.0.1", 0), 0);
    SessionPtr waiting(koxSessionNew());
    ASSERT_EQ(SessionConnect(waiting.get(), "127.0.0.1",
                             listener->conn.local_port(), 5, false),
              0);
    ASSERT_EQ(plat::WaitReadable(listener->conn.socket(), 5000), 1);
    test::LogCapture log;
    {
      NoDescriptorsLeft limit(c.spare);
      ASSERT_TRUE(limit.ok());
      EXPECT_EQ(sockAccept(listener.get()), -1);
    }
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    EXPECT_EQ(log.Count("(error 0)"), 0);
    EXPECT_EQ(listener->new_connection(), nullptr);
  }
}

TEST_F(SessionTest, FramesAround8192BytesArriveIntact) {
  SessionPtr listener(koxSessionNew());
  ASSERT_EQ(::sockServer(listener.get(), "127.0.0.1", 0), 0);
  SessionPtr client(koxSessionNew());
  ASSERT_EQ(SessionConnect(client.get(), "127.0.0.1", listener->conn.local_port(),
                           5, false),
            0);
  ASSERT_EQ(WaitFor(listener.get(), nullptr), KOX_WAIT_NEW_CONNECTION);
  SessionPtr server(koxSessionGetNewCon(listener.get()));
  // Header and data sizes around the staging buffer of the writer.
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {8150, 0}, {8150, 1}, {8170, 30}, {100, 20000}, {9000, 0}, {9000, 9000}};
  for (auto [h, d] : sizes) {
    SCOPED_TRACE(std::to_string(h) + "+" + std::to_string(d));
    PDS* header = test::TextPds({{"mtype", "100"}, {"cmd", "big"}});
    pdsPut_VOID(header, "pad", std::string(h, 'h').data(), h);
    PDS* data = d != 0 ? pdsCreate() : nullptr;
    if (data != nullptr)
      pdsPut_VOID(data, "pad", std::string(d, 'd').data(), d);
    ASSERT_EQ(koxISend(client.get(), header, data), 0);
    KoxMessage* m = nullptr;
    ASSERT_EQ(koxSessionWaitMsg(server.get(), 5, &m), KOX_WAIT_MESSAGE);
    EXPECT_EQ(test::PdsBytes(m->header), test::PdsBytes(header));
    EXPECT_EQ(test::PdsBytes(m->data), test::PdsBytes(data));
    koxMsgFree(m);
    pdsDelete(header);
    pdsDelete(data);
  }
}

TEST_F(SessionTest, PeerCloseResetAndCutFramesMarkTheSessionInError) {
  struct Case {
    const char* name;
    std::string bytes;  // sent before the peer goes away
    bool reset;
    int last_error;
    int messages;
  };
  const std::string frame = test::RequestFrame("c", 1);
  const Case cases[] = {
      {"orderly close", "", false, 0, 0},
      {"reset", "", true, plat::kNetConnectionReset, 0},
      {"close in the middle of a frame", frame.substr(0, frame.size() - 3),
       false, 0, 0},
      {"close in the middle of the line", "quarlo/1.0 12", false, 0, 0},
      {"a frame, then the close", frame, false, 0, 1},
      {"garbage", "\x16\x03\x01\x02\x00 hello", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    RawSocket peer;
    SessionPtr s = ConnectedTo(listener, &peer);
    ASSERT_TRUE(peer.SendAll(c.bytes));
    if (c.reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    int messages = 0;
    KoxSession* out = nullptr;
    int rc;
    while ((rc = WaitFor(s.get(), &out)) == KOX_WAIT_MESSAGE) {
      koxMsgFree(koxSessionGetMsg(out));
      ++messages;
    }
    EXPECT_EQ(rc, KOX_WAIT_ERROR);
    EXPECT_EQ(out, s.get());
    EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ERROR));
    EXPECT_EQ(messages, c.messages);
    if (c.last_error != 0) {
      EXPECT_EQ(s->conn.last_error(), c.last_error);
    }
    // Stays reported.
    EXPECT_EQ(koxSessionWait(s.get(), 0, &out), KOX_WAIT_ERROR);
  }
}

// Frames still arriving on all connections share the process's budget: the
// connection whose frame would pass it is closed as sending an illegal
// frame, with one log line, and the others go on.
TEST_F(SessionTest, ConnectionOverTheIncompleteFramesBudgetIsClosed) {
  test::LogCapture log;
  const int64_t base = IncompleteFrameBytes();
  ASSERT_TRUE(SetIncompleteFramesBudget(65536));
  const std::string big =
      test::RequestFrame("big", 1, std::string(50000, 'v').c_str());
  RawListener listener;
  RawSocket first_peer;
  RawSocket second_peer;
  SessionPtr first = ConnectedTo(listener, &first_peer);
  SessionPtr second = ConnectedTo(listener, &second_peer);
  ASSERT_TRUE(first_peer.SendAll(big.substr(0, 40000)));
  for (int i = 0; i < 100 && IncompleteFrameBytes() - base < 40000; ++i) {
    koxSessionWait(first.get(), 50, nullptr);
  }
  ASSERT_GE(IncompleteFrameBytes() - base, 40000);
  ASSERT_TRUE(second_peer.SendAll(big.substr(0, 40000)));
  KoxSession* out = nullptr;
  EXPECT_EQ(WaitFor(second.get(), &out), KOX_WAIT_ERROR);
  EXPECT_EQ(out, second.get());
  EXPECT_EQ(log.Count("illegal frame from"), 1);
  EXPECT_FALSE(HasFlags(first.get(), KOX_SESS_ERROR));
  second.reset();
  ASSERT_TRUE(first_peer.SendAll(big.substr(40000)));
  KoxMessage* m = nullptr;
  ASSERT_EQ(koxSessionWaitMsg(first.get(), 5, &m), KOX_WAIT_MESSAGE);
  EXPECT_STREQ(m->cmd, "big");
  koxMsgFree(m);
  EXPECT_EQ(IncompleteFrameBytes(), base);
  ASSERT_TRUE(SetIncompleteFramesBudget(kDefaultIncompleteFramesBudget));
}

TEST_F(SessionTest, WaitCoversMoreThan64SessionsInBatches) {
  RawListener listener(256);
  KoxSessionList* list = koxSessionNewList();
  std::vector<RawSocket> peers;
  std::vector<KoxSession*> chain_order;
  AddConnected(list, listener, 130, &peers);
  for (KoxSession* s = list->head; s != nullptr; s = s->next()) {
    chain_order.push_back(s);
  }
  // Nothing to do: the time is shared by the three batches, and the wait
  // lasts it (the real clock only says it ended).
  auto start = Clock::now();
  EXPECT_EQ(koxSessionWait(list->head, 300, nullptr), 0);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::seconds(30));

  // A message on a session of every batch is found.
  for (int index : {3, 70, 129}) {
    SCOPED_TRACE(index);
    KoxSession* target = chain_order[static_cast<std::size_t>(index)];
    // Peers were accepted in connect order; the chain is the reverse.
    RawSocket& peer = peers[peers.size() - 1 - static_cast<std::size_t>(index)];
    ASSERT_TRUE(peer.SendAll(test::RequestFrame("hit", index)));
    KoxSession* out = nullptr;
    ASSERT_EQ(WaitFor(list->head, &out, 10000), KOX_WAIT_MESSAGE);
    EXPECT_EQ(out, target);
    KoxMessage* m = koxSessionGetMsg(out);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, index);
    koxMsgFree(m);
  }
  koxSessionFreeList(&list);
}

// The event wait over chains of idle sessions. A wait of 300 ms lasts its
// time, shared by the batches that are formed (64 sessions make one batch,
// 128 two); a wait without a limit does not return until something
// happens, also when batches take turns. A listener after its close has
// nothing that could wake a wait: it is reported in error, as a connection
// without a socket is, rather than waited on (which, without a limit,
// would never end or would spin).
TEST_F(SessionTest, WaitsOnIdleChainsLastTheirTimeAndNeverSpin) {
  struct Case {
    const char* name;
    int sessions;          // idle connected sessions
    bool closed_listener;  // a listener closed with sockClose, last
  } cases[] = {
      {"a closed listener", 0, true},
      {"a closed listener behind 70 sessions", 70, true},
      {"10 sessions", 10, false},
      {"64 sessions", 64, false},
      {"70 sessions", 70, false},
      {"128 sessions", 128, false},
  };
  // Returns of a wait without a limit that count as spinning.
  constexpr int kSpinning = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener peers_listener(256);
    KoxSessionList* list = koxSessionNewList();
    KoxSession* closed = nullptr;
    if (c.closed_listener) {
      closed = koxSessionNew();
      ASSERT_EQ(::sockServer(closed, "127.0.0.1", 0), 0);
      ASSERT_EQ(::sockClose(closed, 0), 0);
      koxSessionAddList(list, closed);
    }
    std::vector<RawSocket> peers;
    // In the last batch.
    KoxSession* last = AddConnected(list, peers_listener, c.sessions, &peers);
    for (int ms : {300, -1}) {
      SCOPED_TRACE(ms);
      KoxSession* out = nullptr;
      if (closed != nullptr) {
        EXPECT_EQ(koxSessionWait(list->head, ms, &out), KOX_WAIT_ERROR);
        EXPECT_EQ(out, closed);
      } else if (ms >= 0) {
        const auto start = Clock::now();
        EXPECT_EQ(koxSessionWait(list->head, ms, &out), KOX_WAIT_NOTHING);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms - 5));
      } else {
        // No return in half a second; then a message on the last batch
        // ends the wait.
        std::atomic<int> quiet_returns{0};
        std::atomic<int> result{-100};
        std::thread waiter([&] {
          int rc;
          while ((rc = koxSessionWait(list->head, -1, &out)) ==
                     KOX_WAIT_NOTHING &&
                 ++quiet_returns < kSpinning) {
          }
          result = rc;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(quiet_returns.load(), 0);
        EXPECT_EQ(result.load(), -100);
        EXPECT_TRUE(peers[0].SendAll(test::RequestFrame("wake", 1)));
        waiter.join();
        EXPECT_EQ(quiet_returns.load(), 0);
        EXPECT_EQ(result.load(), KOX_WAIT_MESSAGE);
        EXPECT_EQ(out, last);
        koxMsgFree(koxSessionGetMsg(last));
      }
    }
    koxSessionFreeList(&list);
  }
}

// The batches take turns: what a session of the last batch has to do is
// found at once, not after the idle earlier batches used their shares of
// the time (a minute each here), whether it came before the wait began or
// while it waits; a listener there takes a backlog as fast. The bounds
// only say that no share was waited out.
TEST_F(SessionTest, IdleEarlierBatchesHoldUpNoLaterOne) {
  RawListener peers_listener(256);
  KoxSessionList* list = koxSessionNewList();
  // The first added is the last of the chain.
  KoxSession* listener = koxSessionNew();
  ASSERT_EQ(::sockServer(listener, "127.0.0.1", 0), 0);
  koxSessionAddList(list, listener);
  std::vector<RawSocket> peers;
  KoxSession* last_client = AddConnected(list, peers_listener, 130, &peers);
  constexpr int kWaitMs = 180000;
  constexpr auto kNoShareWaited = std::chrono::seconds(30);

  for (int during : {0, 1}) {
    SCOPED_TRACE(during);
    const auto start = Clock::now();
    std::jthread sender([&] {
      // A moment for the wait to begin its turns.
      if (during != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      peers[0].SendAll(test::RequestFrame("hit", during));
    });
    KoxSession* out = nullptr;
    EXPECT_EQ(koxSessionWait(list->head, kWaitMs, &out), KOX_WAIT_MESSAGE);
    EXPECT_LT(Clock::now() - start, kNoShareWaited);
    EXPECT_EQ(out, last_client);
    KoxMessage* m = koxSessionGetMsg(last_client);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->seq, during);
    koxMsgFree(m);
  }

  constexpr int kBacklog = 20;
  std::vector<SessionPtr> clients;
  for (int i = 0; i < kBacklog; ++i) {
    clients.emplace_back(koxSessionNew());
    ASSERT_EQ(SessionConnect(clients.back().get(), "127.0.0.1",
                             listener->conn.local_port(), 5, false),
              0);
  }
  const auto start = Clock::now();
  for (int i = 0; i < kBacklog; ++i) {
    KoxSession* out = nullptr;
    ASSERT_EQ(koxSessionWait(list->head, kWaitMs, &out),
              KOX_WAIT_NEW_CONNECTION);
    EXPECT_EQ(out, listener);
    koxSessionFree(koxSessionGetNewCon(listener));
  }
  EXPECT_LT(Clock::now() - start, kNoShareWaited);
  koxSessionFreeList(&list);
}

// The reply deadlines' table against a plain list doing the same: requests
// armed and re-armed under numbers that collide, deadlines without a
// number, replies that remove one, threads that disarm their own, a
// reconnect that answers some in their name and leaves the others without
// their numbers. After every step both agree on the earliest deadline and
// on how many are armed.
TEST(ReplyDeadlines, TheTableAgreesWithAPlainList) {
  struct Plain {
    int64_t at_ms;
    uint32_t thread;
    int32_t seq;
    bool numbered;
  };
  std::vector<Plain> plain;
  DeadlineTable table;
  uint64_t random = 88172645463325252ull;
  const auto next = [&](uint32_t below) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return static_cast<uint32_t>(random % below);
  };
  for (int step = 0; step < 50000; ++step) {
    const uint32_t thread = 1 + next(4);
    // Numbers from the whole range, few enough to meet again.
    const int32_t seq = static_cast<int32_t>(next(5000) * 7919u - 2000000u);
    const int64_t at = next(100000);
    const uint32_t what = next(64);
    if (what == 0 && next(16) == 0) {
      table.DropThread(thread);
      std::erase_if(plain, [&](const Plain& p) { return p.thread == thread; });
    } else if (what == 1 && next(8) == 0) {
      std::vector<int32_t> answered;
      table.TakeRequests([&](int32_t number) {
        const bool answer = next(3) != 0;
        if (answer) answered.push_back(number);
        return answer;
      });
      for (Plain& p : plain) {
        if (!p.numbered) continue;
        if (std::find(answered.begin(), answered.end(), p.seq) !=
            answered.end()) {
          p.at_ms = -1;  // removed below
        } else {
          p.numbered = false;
        }
      }
      std::erase_if(plain, [](const Plain& p) { return p.at_ms < 0; });
    } else if (what < 4) {
      table.ArmUnnumbered(thread, at);
      std::erase_if(plain, [&](const Plain& p) {
        return p.thread == thread && !p.numbered;
      });
      plain.push_back({at, thread, 0, false});
    } else if (what < 28) {
      const auto it = std::find_if(
          plain.begin(), plain.end(),
          [&](const Plain& p) { return p.numbered && p.seq == seq; });
      EXPECT_EQ(table.DropRequest(seq), it != plain.end());
      if (it != plain.end()) plain.erase(it);
    } else {
      table.ArmRequest(seq, thread, at);
      std::erase_if(plain,
                    [&](const Plain& p) { return p.numbered && p.seq == seq; });
      plain.push_back({at, thread, seq, true});
    }
    int64_t earliest = DeadlineTable::kNone;
    for (const Plain& p : plain) earliest = std::min(earliest, p.at_ms);
    ASSERT_EQ(table.earliest(), earliest) << "step " << step;
    ASSERT_EQ(table.size(), plain.size()) << "step " << step;
  }
}

TEST_F(SessionTest, OverdueReplyIsReportedUntilAMessageIsTaken) {
  RawListener listener;
  RawSocket peer;
  SessionPtr s = ConnectedTo(listener, &peer);
  s->ArmReplyDeadline(1, 1);  // long past
  KoxSession* out = nullptr;
  EXPECT_EQ(koxSessionWait(s.get(), 0, &out), KOX_WAIT_DEADLINE);
  EXPECT_EQ(out, s.get());
  EXPECT_EQ(koxSessionWait(s.get(), 0, &out), KOX_WAIT_DEADLINE);
  // With a message queued, the message is reported first; taking it
  // disarms the deadline.
  s->DisarmThreadReplyDeadlines();
  ASSERT_TRUE(peer.SendAll(test::ReplyFrame(0, 1)));
  ASSERT_EQ(WaitFor(s.get(), &out), KOX_WAIT_MESSAGE);
  s->ArmReplyDeadline(1, 1);
  EXPECT_EQ(koxSessionWait(s.get(), 0, &out), KOX_WAIT_MESSAGE);
  koxMsgFree(koxSessionGetMsg(s.get()));
  EXPECT_FALSE(s->reply_deadline_armed());
  EXPECT_EQ(koxSessionWait(s.get(), 0, &out), KOX_WAIT_NOTHING);
}

int UseTlsOn() { return 0; }
TlsConnect PlainPeer(Connection*, int) {
  return TlsConnect::kPeerSpeaksPlain;
}

TEST_F(SessionTest, AsynchronousConnects) {
  RawListener listener;
  SessionPtr s(koxSessionNew());
  ASSERT_EQ(SessionConnect(s.get(), "127.0.0.1", listener.port(), 5, true), 0);
  KoxSession* out = nullptr;
  EXPECT_EQ(WaitFor(s.get(), &out), KOX_WAIT_CONNECTED);
  EXPECT_FALSE(HasFlags(s.get(), KOX_SESS_CONNECTING));
  EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ESTABLISHED | KOX_SESS_CONNECTED));

  // Refused.
  RawListener refusing(test::kRefuseConnections);
  const int closed_port = refusing.port();
  ASSERT_GT(closed_port, 0);
  SessionPtr refused(koxSessionNew());
  ASSERT_EQ(SessionConnect(refused.get(), "127.0.0.1", closed_port, 5, true),
            0);
  EXPECT_EQ(WaitFor(refused.get(), &out), KOX_WAIT_ERROR);
  EXPECT_EQ(refused->conn.last_error(), plat::kNetConnectionRefused);

  // TLS on for the process and a peer without it: connected again in plain.
  Transport().use_tls = UseTlsOn;
  Transport().connect = PlainPeer;
  SessionPtr tls(koxSessionNew());
  ASSERT_EQ(SessionConnect(tls.get(), "127.0.0.1", listener.port(), 5, true),
            0);
  ASSERT_TRUE(HasFlags(tls.get(), KOX_SESS_CONNECTING));
  EXPECT_EQ(WaitFor(tls.get(), &out), KOX_WAIT_CONNECTED);
  EXPECT_TRUE(HasFlags(tls.get(), KOX_SESS_TLS_REFUSED));
  EXPECT_TRUE(HasFlags(tls.get(), KOX_SESS_ESTABLISHED));
}

// The one connect path, driven by the caller's thread (a blocking connect)
// and by the event wait (an asynchronous one): for each result of the TLS
// handshake, what the connect gives, what the connection keeps, how many
// connections the peer sees and the line that says so. A raw connection
// never tries TLS, whichever drives it.
int g_handshakes = 0;
TlsConnect g_handshake = TlsConnect::kUp;
TlsConnect ScriptedHandshake(Connection*, int) {
  ++g_handshakes;
  return g_handshake;
}

TEST_F(SessionTest, OneConnectPathForTheCallerAndTheEventWait) {
  struct Case {
    TlsConnect handshake;
    bool async;
    bool raw;
    bool connected;
    bool refused_mark;  // KOX_SESS_TLS_REFUSED afterwards
    int peer_connections;
    const char* line;  // followed by the peer's port and `tail`
    const char* tail;
  } cases[] = {
      {TlsConnect::kUp, false, false, true, false, 1, nullptr, nullptr},
      {TlsConnect::kUp, true, false, true, false, 1,
       "sessRun - connected to 127.0.0.1/", " using SSL"},
      {TlsConnect::kFailed, false, false, false, false, 1,
       "sockConnect - SSL connect to 127.0.0.1/", " failed (2)"},
      {TlsConnect::kFailed, true, false, false, false, 1,
       "sessRun - SSL connect to 127.0.0.1/", " failed (2)"},
      {TlsConnect::kNoResources, false, false, false, false, 1,
       "sockConnect - SSL connect to 127.0.0.1/", " failed (3)"},
      {TlsConnect::kNoResources, true, false, false, false, 1,
       "sessRun - SSL connect to 127.0.0.1/", " failed (3)"},
      {TlsConnect::kPeerSpeaksPlain, false, false, true, false, 2,
       "CONNECT: SSL is most likely not supported by peer 127.0.0.1/",
       ". Trying again with QuaRLO."},
      {TlsConnect::kPeerSpeaksPlain, true, false, true, true, 2,
       "sessRun - connected to 127.0.0.1/", " using QuaRLO"},
      {TlsConnect::kFailed, false, true, true, false, 1, nullptr, nullptr},
      {TlsConnect::kFailed, true, true, true, false, 1, nullptr, nullptr},
  };
  Transport().use_tls = UseTlsOn;
  Transport().connect = ScriptedHandshake;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.handshake)) +
                 (c.async ? " event wait" : " caller") +
                 (c.raw ? " raw" : ""));
    test::LogCapture log(9);
    RawListener listener;
    g_handshake = c.handshake;
    g_handshakes = 0;
    SessionPtr s(koxSessionNew());
    if (c.raw) {
      ASSERT_EQ(koxSessionSet(s.get(), KOX_SESSION_OPTION_RAW, 1), 0);
    }
    const int rc =
        SessionConnect(s.get(), "127.0.0.1", listener.port(), 5, c.async);
    if (c.async) {
      ASSERT_EQ(rc, 0);
      KoxSession* out = nullptr;
      EXPECT_EQ(WaitFor(s.get(), &out),
                c.connected ? KOX_WAIT_CONNECTED : KOX_WAIT_ERROR);
      EXPECT_EQ(HasFlags(s.get(), KOX_SESS_ERROR), !c.connected);
    } else {
      EXPECT_EQ(rc, c.connected ? 0 : -1);
      // A failed connect leaves no socket and the flags it began with.
      EXPECT_EQ(s->conn.socket() >= 0, c.connected);
      EXPECT_EQ(HasAnyFlag(s.get(), KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED),
                c.connected);
    }
    EXPECT_EQ(g_handshakes, c.raw ? 0 : 1);
    EXPECT_EQ(HasFlags(s.get(), KOX_SESS_TLS_REFUSED), c.refused_mark);
    if (c.connected) {
      EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ESTABLISHED | KOX_SESS_CONNECTED));
    }
    for (int i = 0; i < c.peer_connections; ++i) {
      EXPECT_TRUE(listener.Accept().valid());
    }
    if (c.line != nullptr) {
      EXPECT_EQ(log.Count(c.line + std::to_string(listener.port()) + c.tail),
                1)
          << log.Text();
    }
  }
}

TEST_F(SessionTest, SenderAndWaiterThreadsShareOneSession) {
  test::LogCapture log(9);
  RawListener listener;
  RawSocket peer;
  SessionPtr s = ConnectedTo(listener, &peer);
  constexpr int kRequests = 200;

  // The peer answers every request frame it receives, in order.
  std::atomic<int> frames_seen{0};
  std::atomic<bool> frames_ok{true};
  std::thread peer_thread([&] {
    std::string buffer;
    char chunk[65536];
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (frames_seen < kRequests && Clock::now() < deadline) {
      long n = plat::Recv(peer.fd(), chunk, sizeof chunk);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        int32_t seq = -1;
        const int taken = test::TakeFrame(&buffer, &seq);
        if (taken < 0) frames_ok = false;
        if (taken <= 0) break;
        if (seq != frames_seen) frames_ok = false;
        peer.SendAll(test::ReplyFrame(0, seq));
        ++frames_seen;
      }
    }
  });

  std::atomic<int> replies{0};
  std::thread waiter([&] {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (replies < kRequests && Clock::now() < deadline) {
      KoxSession* out = nullptr;
      if (koxSessionWait(s.get(), 100, &out) == KOX_WAIT_MESSAGE) {
        while (KoxMessage* m = koxSessionGetMsg(s.get())) {
          koxMsgFree(m);
          ++replies;
        }
      }
    }
  });
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      PDS* args = test::TextPds({{"n", "x"}});
      EXPECT_EQ(SendRequest(s.get(), "ping", args), 0);
      pdsDelete(args);
    }
  });
  sender.join();
  waiter.join();
  peer_thread.join();
  EXPECT_TRUE(frames_ok);
  EXPECT_EQ(replies, kRequests);
  EXPECT_EQ(log.Count("needs cross-thread locking"), 1);
  EXPECT_TRUE(s->cross_thread());
}

// A request's reply wait reads with one call that waits: a reply that
// comes in pieces, some after the wait began, is still put together, and
// a peer that goes away mid-reply still fails the request.
TEST_F(SessionTest, RepliesInPiecesWhileARequestWaits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // the reply is sent up to each, in turn
    bool close;                     // then the peer closes instead of ending
    bool replied;
  };
  const Case cases[] = {
      {"whole", {}, false, true},
      {"line, then the rest", {5}, false, true},
      {"three pieces", {14, 40}, false, true},
      {"half, then the close", {30}, true, false},
      {"nothing, then the close", {0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    RawSocket peer;
    SessionPtr s = ConnectedTo(listener, &peer);
    std::thread peer_thread([&] {
      std::string request;
      int64_t h = 0;
      int64_t d = 0;
      long line = 0;
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < deadline) {
        request += peer.Receive(1, 100);
        line = checkphead(request.data(), static_cast<long>(request.size()),
                          &h, &d);
        if (line > 0 && request.size() >= static_cast<std::size_t>(line + h))
          break;
      }
      PDS* header = pdsSet(request.data() + line, static_cast<std::size_t>(h));
      int32_t seq = -1;
      pdsGet_INT(header, "seq", &seq);
      pdsDelete(header);
      const std::string reply = test::ReplyFrame(0, seq, "pieces");
      std::size_t sent = 0;
      for (std::size_t cut : c.cuts) {
        peer.SendAll(reply.substr(sent, cut - sent));
        sent = cut;
        // The requester is waiting in its read by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      if (c.close) {
        peer.Close();
      } else {
        peer.SendAll(reply.substr(sent));
      }
    });
    static const WrongReplyTexts kTexts = {{"type %s", ReplyFacts::kType},
                                           {"seq %d", ReplyFacts::kSequence},
                                           {"status", ReplyFacts::kType}};
    Exchange x;
    x.texts = &kTexts;
    x.cmd = "ping";
    x.seconds = 5;
    const ExchangeResult result = RunExchange(
        s.get(), &x,
        [](const void*, KoxSession*, int seq) {
          PDS* h = test::TextPds({{"mtype", "100"}, {"cmd", "ping"}});
          pdsPut_INT(h, "seq", seq);
          return h;
        },
        nullptr, nullptr);
    peer_thread.join();
    EXPECT_EQ(result, c.replied ? ExchangeResult::kReplied
                                : ExchangeResult::kNoReply);
    if (c.replied) {
      char* value = nullptr;
      ASSERT_NE(x.reply, nullptr);
      ASSERT_EQ(pdsGet_PCH(x.reply->data, "v", &value), 0);
      EXPECT_STREQ(value, "pieces");
      std::free(value);
    } else {
      EXPECT_TRUE(HasFlags(s.get(), KOX_SESS_ERROR));
    }
    koxMsgFree(x.reply);
  }
}

// The message waits end when their time is up, counted in milliseconds on
// the process clock: a wait is still on in its last millisecond and over
// once the clock has passed it; a time of 0 or less polls once.
TEST_F(SessionTest, MessageWaitsEndWhenTheirTimeIsUp) {
  constexpr int64_t kClockMs = 1700000000000;
  struct Case {
    const char* name;
    bool reply;  // koxSessionWaitReply, else koxSessionWaitMsg
    int time;    // its seconds or milliseconds
    int ms;      // the same in milliseconds
  } cases[] = {
      {"message, 1 s", false, 1, 1000},
      {"message, 0 s", false, 0, 0},
      {"reply, 500 ms", true, 500, 500},
      {"reply, 0 ms", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener listener;
    RawSocket peer;  // sends no more than the beginning of a frame line
    SessionPtr s = ConnectedTo(listener, &peer);
    plat::SetFixedClock(kClockMs);
    std::atomic<int> rc{-100};
    KoxMessage* m = nullptr;
    PDS* data = nullptr;
    std::thread waiter([&] {
      int status = -1;
      rc = c.reply ? koxSessionWaitReply(s.get(), c.time, &status, &data)
                   : koxSessionWaitMsg(s.get(), c.time, &m);
    });
    if (c.ms > 0) {
      // Under way, counting from kClockMs.
      EXPECT_TRUE(ReadByTheSession(peer, s.get(), "q"));
      // In its last millisecond it reads on: a byte read after the clock
      // moved, and one more after it looked at the clock again.
      plat::SetFixedClock(kClockMs + c.ms);
      EXPECT_TRUE(ReadByTheSession(peer, s.get(), "u"));
      EXPECT_TRUE(ReadByTheSession(peer, s.get(), "a"));
      EXPECT_EQ(rc.load(), -100);
      plat::SetFixedClock(kClockMs + c.ms + 1);
    }
    // Over (the real clock only says that it did not hang).
    EXPECT_TRUE(test::WaitUntil([&] { return rc.load() != -100; },
                                std::chrono::seconds(30)));
    plat::SetFixedClock(kClockMs + 100 * c.ms + 100000);  // ends it anyway
    waiter.join();
    plat::ClearFixedClock();
    EXPECT_EQ(rc.load(), KOX_WAIT_NOTHING);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(data, nullptr);
  }
}

TEST_F(SessionTest, AccessorsAndGracefulClose) {
  SessionPtr s(koxSessionNew());
  int data = 0;
  EXPECT_EQ(koxSessionSetData(s.get(), &data), 0);
  EXPECT_EQ(koxSessionGetData(s.get()), &data);
  koxSessionSetOption(s.get(), 9);
  EXPECT_EQ(koxSessionGetOption(s.get()), 9);
  EXPECT_EQ(koxSessionIsConnected(s.get()), 0);
  EXPECT_EQ(koxSessionGetLastError(nullptr), 0);
  EXPECT_EQ(koxSessionGetData(nullptr), nullptr);
  EXPECT_EQ(koxSessionGetNewCon(nullptr), nullptr);
  EXPECT_EQ(koxSessionGetMsg(nullptr), nullptr);
  koxSessionFree(nullptr);

  RawListener listener;
  RawSocket peer;
  KoxSession* closing = ConnectedTo(listener, &peer).release();
  EXPECT_EQ(koxSessionIsConnected(closing), 1);
  // The peer reads until the end of the stream, then closes.
  std::thread peer_thread([&] {
    std::string got = peer.Receive(1 << 20, 10000);
    peer.Close();
  });
  koxSessionGraceClose(closing);
  peer_thread.join();
}

// Against the stand-in services (their own frame codec): a post and its
// reply, and replies the stand-in spoils on purpose.
TEST_F(SessionTest, PostsToTheStandinSpoolerAndSurvivesItsFaults) {
  struct Case {
    const char* rule;  // applied to the second post
    int wait;          // what waiting for that reply gives
  };
  const Case cases[] = {
      {"on spooler post n=2 status=7", KOX_WAIT_MESSAGE},
      {"on spooler post n=2 badline", KOX_WAIT_ERROR},
      {"on spooler post n=2 cut=20 close", KOX_WAIT_ERROR},
      {"on spooler post n=2 noreply reset", KOX_WAIT_ERROR},
      {"on spooler post n=2 "
       "raw=717561726c6f2f312e3020393939393939393939393939393920300d0a41",
       KOX_WAIT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    test::Standin standin(
        test::StandinOptions().Controller(false).Rule(c.rule));
    ASSERT_TRUE(standin.ok()) << standin.error();
    SessionPtr s(koxSessionNew());
    ASSERT_EQ(
        SessionConnect(s.get(), "127.0.0.1", standin.spooler_port(), 5, false),
        0);
    for (int n = 1; n <= 2; ++n) {
      int seq = -1;
      PDS* header =
          PostHeader(s.get(), PostOf("QOS_MESSAGE", 1, nullptr), &seq);
      PDS* data = test::TextPds({{"qos", "QOS_CPU"}, {"source", "host1"}});
      ASSERT_EQ(koxISend(s.get(), header, data), 0);
      KoxMessage* m = nullptr;
      int rc = koxSessionWaitMsg(s.get(), 5, &m);
      if (n == 1) {
        ASSERT_EQ(rc, KOX_WAIT_MESSAGE);
        EXPECT_STREQ(m->mtype, "200");
        EXPECT_EQ(m->seq, seq);
        EXPECT_EQ(m->status, 0);
        char* id = nullptr;
        EXPECT_EQ(pdsGet_PCH(m->data, "koxid", &id), 0);
        std::free(id);
      } else {
        EXPECT_EQ(rc, c.wait);
        if (rc == KOX_WAIT_MESSAGE) {
          EXPECT_EQ(m->status, 7);
        }
      }
      koxMsgFree(m);
      pdsDelete(header);
      pdsDelete(data);
    }
    auto frames = standin.WaitFrames(2);
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].Cmd(), "post");
    EXPECT_EQ(frames[0].HeaderText("subject"), "QOS_MESSAGE");
    EXPECT_EQ(frames[0].DataText("source"), "host1");
  }
}

}  // namespace
}  // namespace kox
