// Requests and replies against the stand-in services: the request frame,
// the single retry after a TLS reconnect or a new login, replies that must
// not pass for an answer, time-outs on an injected clock, the name cache,
// the controller's services, replies of command handlers and the
// utilities.
#include "kox/request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kox/alarm.h"
#include "kox/charset.h"
#include "kox/frame.h"
#include "kox/init.h"
#include "kox/sock.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "session/session.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"
#include "testsupport/file_kinds.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::Elements;
using test::EmptyTextElement;
using test::IntElement;
using test::StandinOptions;
using test::TextElement;

constexpr int64_t kClockMs = 1700000000000;  // a fixed "now" for tests

int ControllerPort(ClientProcess& p) { return p.standin().controller_port(); }

// get_info to the stand-in's controller on a session of its own.
int GetInfo(ClientProcess& p, PDS** out = nullptr, int timeout = 15) {
  return koxRequest("127.0.0.1", ControllerPort(p), "get_info", nullptr, out,
                    timeout);
}

// The first connection `listener` takes, non-blocking; none when `stop`
// is set or `deadline` passes first.
test::RawSocket AcceptUntil(const test::RawListener& listener,
                            std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>& stop) {
  while (plat::WaitReadable(listener.fd(), 20) != 1) {
    if (stop || std::chrono::steady_clock::now() > deadline) return {};
  }
  test::RawSocket conn = listener.Accept();
  conn.MakeNonBlocking();
  return conn;
}

// A peer of the test's own: it accepts one connection on a loopback port
// and hands each request frame it reads to `answer`, with the frame's
// "seq", its number on the connection (from 0) and its "cmd"; `answer`
// writes what goes back. Each read that finds nothing new goes to `idle`
// (when given), about once a millisecond. It gives up after 30 seconds.
class ScriptedPeer {
 public:
  using Answer = std::function<void(const test::RawSocket& conn, int32_t seq,
                                    int n, const std::string& cmd)>;
  using Idle = std::function<void(const test::RawSocket& conn)>;
  explicit ScriptedPeer(Answer answer, Idle idle = nullptr)
      : answer_(std::move(answer)),
        idle_(std::move(idle)),
        thread_([this] { Run(); }) {}
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return listener_.port(); }
  // Request frames read so far.
  int frames() const { return frames_.load(); }
  // The "tout" of the request being answered (for the answer only).
  int32_t tout() const { return tout_; }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    test::RawSocket conn = AcceptUntil(listener_, deadline, stop_);
    if (!conn.valid()) return;
    std::string buffer;
    char chunk[65536];
    while (!stop_ && Clock::now() < deadline) {
      const long n = plat::Recv(conn.fd(), chunk, sizeof chunk);
      if (n == 0) return;
      if (n < 0) {
        if (idle_) idle_(conn);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      int32_t seq = -1;
      std::string cmd;
      while (test::TakeFrame(&buffer, &seq, &cmd, &tout_) == 1) {
        const int number = frames_++;
        answer_(conn, seq, number, cmd);
      }
    }
  }

  test::RawListener listener_;
  Answer answer_;
  Idle idle_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  int32_t tout_ = -1;  // the peer thread's only
  std::thread thread_;
};

// A session connected to `port` on the loopback address; NULL when the
// connect fails.
KoxSession* SessionTo(int port) {
  KoxSession* s = koxSessionNew();
  if (s != nullptr && koxSessionConnect(s, "127.0.0.1", port, 5) != KOX_OK) {
    koxSessionFree(s);
    return nullptr;
  }
  return s;
}

TEST(RequestFrame, HeaderAndDataAsTheControllerReceivesThem) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  plat::SetFixedClock(kClockMs);
  UniquePds args(test::TextPds({{"a", "b"}}));
  pdsPut_INT(args.get(), "n", -5);
  PDS* out = nullptr;
  ASSERT_EQ(koxRequest("127.0.0.1", ControllerPort(p), "get_info", args.get(),
                       &out, 15),
            KOX_OK);
  UniquePds reply(out);
  char* name = nullptr;
  ASSERT_EQ(pdsGet_CPCH(reply.get(), "robotname", &name), 0);
  EXPECT_STREQ(name, "standin");

  // With a session identity and a process charset, "sid" and "charset"
  // follow "addr".
  ASSERT_EQ(koxSetVarStr(KOX_VAR_SESSION_IDENTITY, "SID-1"), 0);
  CharsetSettings utf8{"UTF-8", -1, 0};
  ASSERT_EQ(koxCharsetSet(&utf8), 0);
  ASSERT_EQ(
      koxRequestWithAddress("/d/h/r/probe", "127.0.0.1", ControllerPort(p),
                            "get_info", nullptr, nullptr, 7),
      KOX_OK);
  koxCharsetSet(nullptr);

  auto frames = p.Frames("controller", "get_info");
  ASSERT_EQ(frames.size(), 2u);
  const std::string ts = std::to_string(kClockMs / 1000);
  const std::string frm = frames[0].HeaderText("frm");
  EXPECT_EQ(frm.rfind("127.0.0.1/", 0), 0u) << frm;
  EXPECT_EQ(Elements(frames[0].header),
            (std::vector<test::ElementView>{
                TextElement("mtype", "100"), TextElement("cmd", "get_info"),
                IntElement("seq", 0), IntElement("ts", kClockMs / 1000),
                TextElement("frm", frm), IntElement("tout", 15),
                EmptyTextElement("addr")}));
  EXPECT_EQ(Elements(frames[0].data),
            (std::vector<test::ElementView>{TextElement("a", "b"),
                                            IntElement("n", -5)}));
  const std::string frm2 = frames[1].HeaderText("frm");
  EXPECT_EQ(Elements(frames[1].header),
            (std::vector<test::ElementView>{
                TextElement("mtype", "100"), TextElement("cmd", "get_info"),
                IntElement("seq", 0), IntElement("ts", kClockMs / 1000),
                TextElement("frm", frm2), IntElement("tout", 7),
                TextElement("addr", "/d/h/r/probe"),
                TextElement("sid", "SID-1"), TextElement("charset", "UTF-8")}));
  EXPECT_TRUE(frames[1].data.empty());
}

// Replies that answer nothing: the call gives 2, hands out no data and
// never crashes; the next request on a fresh session works.
TEST(RequestReplies, BrokenRepliesAreNeverTakenForAnAnswer) {
  struct Case {
    const char* rule;
    int expected;
  } cases[] = {
      {"on controller get_info seq=7", KOX_COMM_ERROR},
      {"on controller get_info noseq", KOX_COMM_ERROR},
      {"on controller get_info nomtype", KOX_COMM_ERROR},
      {"on controller get_info mtype=100", KOX_COMM_ERROR},
      {"on controller get_info mtype=300", KOX_COMM_ERROR},
      {"on controller get_info nostatus", KOX_COMM_ERROR},
      {"on controller get_info noreply close", KOX_COMM_ERROR},
      {"on controller get_info noreply reset", KOX_COMM_ERROR},
      {"on controller get_info cut=30 close", KOX_COMM_ERROR},
      {"on controller get_info badline", KOX_COMM_ERROR},
      {"on controller get_info status=5", KOX_ALREADY_DEFINED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ClientProcess p(StandinOptions().Rule(std::string(c.rule) + " times=1"));
    ASSERT_TRUE(p.ok()) << p.error();
    PDS* out = reinterpret_cast<PDS*>(0x1);
    EXPECT_EQ(GetInfo(p, &out), c.expected);
    if (c.expected == KOX_COMM_ERROR) {
      EXPECT_EQ(out, nullptr);
    }
    pdsDelete(out);
    EXPECT_EQ(GetInfo(p), KOX_OK);
  }
}

TEST(RequestReplies, AReplyOverTheFrameLimitFailsTheRequest) {
  ClientProcess p(StandinOptions().Rule("on controller get_info +pad=" +
                                        std::string(2000, 'x')));
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(koxSetVarInt(KOX_VAR_MAX_FRAME_SIZE, 1024), KOX_OK);
  EXPECT_EQ(GetInfo(p), KOX_COMM_ERROR);
  ASSERT_EQ(koxSetVarInt(KOX_VAR_MAX_FRAME_SIZE, 268435456), KOX_OK);
  EXPECT_EQ(GetInfo(p), KOX_OK);
}

TEST(RequestReplies, AReplyOfAnotherSequenceDoesNotCompleteTheRequest) {
  ClientProcess p(StandinOptions().Rule("on controller get_info n=2 seq=0"));
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSession("127.0.0.1", ControllerPort(p));
  ASSERT_NE(s, nullptr);
  test::LogCapture log(2);
  EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
  // The second request's answer claims to answer the first: it is dropped,
  // and the request waits out its time for an answer of its own.
  EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 1),
            KOX_COMM_ERROR);
  EXPECT_EQ(log.Count("koxSessionRequest: received wrong sequence got:0 , "
                      "expected:1"),
            1);
  EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5), KOX_OK);
  koxSessionFree(s);
}

// The reply wait runs on the process clock: a controller that never
// answers ends the request once the clock passes the time-out.
TEST(RequestReplies, SilentControllerTimesOutOnTheClock) {
  ClientProcess p(StandinOptions().Rule("on controller get_info noreply"));
  ASSERT_TRUE(p.ok()) << p.error();
  plat::SetFixedClock(kClockMs);
  std::atomic<int> result{-100};
  std::thread caller([&] { result = GetInfo(p, nullptr, 60); });
  ASSERT_TRUE(test::WaitUntil(
      [&] { return p.Frames("controller", "get_info").size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -100);  // still waiting
  plat::SetFixedClock(kClockMs + 60001);
  caller.join();
  EXPECT_EQ(result.load(), KOX_COMM_ERROR);
}

TEST(RequestReplies, AsyncRequestReportsTheOverdueReply) {
  ClientProcess p(StandinOptions().Rule("on controller get_info noreply"));
  ASSERT_TRUE(p.ok()) << p.error();
  plat::SetFixedClock(kClockMs);
  KoxSession* s = koxSession("127.0.0.1", ControllerPort(p));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(koxSessionARequest(s, "get_info", nullptr, 5), KOX_OK);
  KoxSession* got = nullptr;
  EXPECT_EQ(koxSessionWait(s, 10, &got), KOX_WAIT_NOTHING);
  plat::SetFixedClock(kClockMs + 6000);
  EXPECT_EQ(koxSessionWait(s, 10, &got), KOX_WAIT_DEADLINE);
  EXPECT_EQ(got, s);
  koxSessionFree(s);
}

// One thread makes an asynchronous request and then requests that wait
// for their replies, before it ever waits on the session. The asynchronous
// reply comes behind the first request's, so the second request finds it
// queued: it is kept for the wait that follows, not dropped as a late one.
TEST(RequestReplies, AnAsynchronousReplyOutlivesLaterRequestsOnOneThread) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(2);
  std::atomic<int32_t> held{-1};
  ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int,
                        const std::string& cmd) {
    if (cmd == "hold") {
      held = seq;
      return;
    }
    std::string bytes = test::ReplyFrame(0, seq);
    if (const int32_t h = held.exchange(-1); h >= 0) {
      bytes += test::ReplyFrame(0, h);
    }
    conn.SendAll(bytes);
  });
  KoxSession* s = SessionTo(peer.port());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(koxSessionARequest(s, "hold", nullptr, 5), KOX_OK);
  const int32_t async_seq = s->last_seq();
  EXPECT_EQ(koxSessionRequest(s, "ping", nullptr, nullptr, 5), KOX_OK);
  EXPECT_EQ(koxSessionRequest(s, "ping", nullptr, nullptr, 5), KOX_OK);
  KoxSession* got = nullptr;
  ASSERT_EQ(koxSessionWait(s, 30000, &got), KOX_WAIT_MESSAGE);
  EXPECT_EQ(got, s);
  KoxMessage* m = koxSessionGetMsg(s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->seq, async_seq);
  koxMsgFree(m);
  EXPECT_EQ(log.Count("received wrong sequence"), 0) << log.Text();
  koxSessionFree(s);
}

// A late or repeated answer to an earlier request is no answer to the one
// waiting: it is logged as a wrong sequence and dropped, and the request
// waits on for its own. A peer that answers every request twice, or whose
// first answer comes after its request gave up, leaves the session working
// for requests and posts alike.
TEST(RequestReplies, LateAndRepeatedAnswersLeaveTheSessionWorking) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    const char* name;
    int copies;  // of each answer
    bool first_late;
    int32_t first_seq;  // the session's first sequence number
  } cases[] = {
      {"every answer twice", 2, false, 0},
      // The numbers wrap from the largest to the smallest, and the last
      // ones before the wrap stay earlier than the first ones after it.
      {"every answer twice, across the wrap", 2, false, INT32_MAX - 8},
      {"the first answer after its time-out", 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log(2);
    std::atomic<bool> release{!c.first_late};
    ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int,
                          const std::string&) {
      test::WaitUntil([&] { return release.load(); });
      for (int i = 0; i < c.copies; ++i) conn.SendAll(test::ReplyFrame(0, seq));
    });
    KoxSession* s = SessionTo(peer.port());
    ASSERT_NE(s, nullptr);
    s->SetNextSequenceForTest(c.first_seq);
    if (c.first_late) {
      // Given up on the injected clock; its answer comes afterwards.
      plat::SetFixedClock(kClockMs);
      std::atomic<int> first{-100};
      std::thread caller([&] {
        first = koxSessionRequest(s, "ping", nullptr, nullptr, 1);
      });
      EXPECT_TRUE(test::WaitUntil([&] { return peer.frames() == 1; }));
      plat::SetFixedClock(kClockMs + 1001);
      if (!test::WaitUntil([&] { return first.load() != -100; },
                           std::chrono::seconds(5))) {
        plat::SetFixedClock(kClockMs + 2000);  // ends the wait in any case
      }
      caller.join();
      EXPECT_EQ(first.load(), KOX_COMM_ERROR);
      plat::ClearFixedClock();
      release = true;
    }
    UniquePds data(test::TextPds({{"qos", "QOS_CPU"}}));
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(koxSessionRequest(s, "ping", nullptr, nullptr, 5), KOX_OK);
      EXPECT_EQ(koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, data.get(),
                                      nullptr),
                KOX_OK);
    }
    const int dropped =
        log.Count("koxSessionRequest: received wrong sequence got:") +
        log.Count("koxSessionPostMessage: received wrong message type or "
                  "sequence 200");
    if (c.first_late) {
      EXPECT_EQ(log.Count("koxSessionRequest: received wrong sequence got:0 "
                          ", expected:1"),
                1);
      EXPECT_EQ(dropped, 1);
    } else {
      EXPECT_GE(dropped, 19) << log.Text();
    }
    koxSessionFree(s);
  }
}

// Threads with long and short time-outs make requests on one session at
// once, and the peer answers out of order (every fourth answer once no
// request has come for a few milliseconds), answers every third request
// twice, and answers a short request only once it has given up (when its
// thread's next request comes), twice. Each thread takes only its own
// reply: every request whose reply comes in time gives 0, whatever the
// answers nobody awaits any more that come before it, above or below its
// own number (they are logged as wrong sequences and dropped); every short
// request waits its whole time and gives 2.
TEST(RequestReplies, ThreadsWithLongAndShortTimeOutsTakeOnlyTheirOwnReplies) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(2);
  constexpr int kLongThreads = 14;
  constexpr int kLongRequests = 40;  // at least, each
  constexpr int kShortThreads = 2;
  constexpr int kShortRequests = 3;
  // The peer's state, on its own thread only.
  std::vector<int32_t> held;  // answered once requests stop coming
  std::vector<std::pair<std::string, int32_t>> late;  // a short thread's last
  int idle = 0;
  ScriptedPeer peer(
      [&](const test::RawSocket& conn, int32_t seq, int n,
          const std::string& cmd) {
        idle = 0;
        if (cmd != "ping") {
          // This thread's previous request gave up before this one came.
          auto it = std::find_if(late.begin(), late.end(),
                                 [&](const auto& e) { return e.first == cmd; });
          if (it == late.end()) {
            late.emplace_back(cmd, seq);
            return;
          }
          const std::string answer = test::ReplyFrame(0, it->second);
          conn.SendAll(answer);
          conn.SendAll(answer);
          it->second = seq;
          return;
        }
        if (n % 4 == 1) {
          held.push_back(seq);
          return;
        }
        const std::string answer = test::ReplyFrame(0, seq);
        conn.SendAll(answer);
        if (n % 3 == 0) conn.SendAll(answer);
      },
      [&](const test::RawSocket& conn) {
        // Nothing more came for a few milliseconds.
        if (++idle < 5) return;
        for (int32_t seq : held) conn.SendAll(test::ReplyFrame(0, seq));
        held.clear();
      });
  KoxSession* s = SessionTo(peer.port());
  ASSERT_NE(s, nullptr);
  std::atomic<int> shorts_left{kShortThreads};
  std::atomic<int> long_ok{0};
  std::atomic<int> long_failed{0};
  std::atomic<int> short_timed_out{0};  // after their whole time
  std::atomic<int> short_other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLongThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLongRequests || shorts_left.load() > 0; ++i) {
        if (koxSessionRequest(s, "ping", nullptr, nullptr, 30) == KOX_OK) {
          ++long_ok;
        } else {
          ++long_failed;
        }
      }
    });
  }
  for (int t = 0; t < kShortThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string cmd = "late-" + std::to_string(t);
      for (int i = 0; i < kShortRequests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (koxSessionRequest(s, cmd.c_str(), nullptr, nullptr, 1) ==
                KOX_COMM_ERROR &&
            std::chrono::steady_clock::now() - start >=
                std::chrono::seconds(1)) {
          ++short_timed_out;
        } else {
          ++short_other;
        }
      }
      --shorts_left;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(long_failed.load(), 0);
  EXPECT_GE(long_ok.load(), kLongThreads * kLongRequests);
  EXPECT_EQ(short_timed_out.load(), kShortThreads * kShortRequests);
  EXPECT_EQ(short_other.load(), 0);
  EXPECT_GT(log.Count("koxSessionRequest: received wrong sequence got:"), 0);
  EXPECT_EQ(log.Count("koxSessionRequest: received wrong message type"), 0);
  koxSessionFree(s);
}

// Threads that make requests on one session with time-outs of their own:
// each request carries its own time-out as "tout", whichever thread set the
// session's last.
TEST(RequestReplies, EachRequestCarriesItsOwnTimeOut) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  constexpr int kThreads = 4;
  constexpr int kRequests = 100;  // per thread
  std::atomic<ScriptedPeer*> self{nullptr};
  ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int,
                        const std::string& cmd) {
    // The command names the time-out its thread asks for.
    const bool own = std::to_string(self.load()->tout()) == cmd.substr(1);
    conn.SendAll(test::ReplyFrame(own ? 0 : KOX_INVALID_ARGUMENT, seq));
  });
  self = &peer;
  KoxSession* s = SessionTo(peer.port());
  ASSERT_NE(s, nullptr);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const int timeout = 20 + t;
      const std::string cmd = "t" + std::to_string(timeout);
      for (int i = 0; i < kRequests; ++i) {
        if (koxSessionRequest(s, cmd.c_str(), nullptr, nullptr, timeout) ==
            KOX_OK) {
          ++ok;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kRequests);
  koxSessionFree(s);
}

// A dispatcher waits on its sessions while other threads make asynchronous
// requests on them: the wait reads each session's reply deadline while
// those threads arm it and taking a reply disarms it (the thread sanitizer
// build checks these accesses). Every reply is taken, none is overdue.
TEST(RequestReplies, EventWaitBesideThreadsMakingAsynchronousRequests) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  constexpr int kSessions = 4;
  constexpr int kThreadsPerSession = 2;
  constexpr int kRequests = 50;  // per thread
  constexpr int kReplies = kSessions * kThreadsPerSession * kRequests;
  const auto answer = [](const test::RawSocket& conn, int32_t seq, int,
                         const std::string&) {
    conn.SendAll(test::ReplyFrame(0, seq));
  };
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  KoxSessionList* list = koxSessionNewList();
  std::vector<KoxSession*> sessions;
  for (int i = 0; i < kSessions; ++i) {
    peers.push_back(std::make_unique<ScriptedPeer>(answer));
    KoxSession* s = SessionTo(peers.back()->port());
    ASSERT_NE(s, nullptr);
    koxSessionAddList(list, s);
    sessions.push_back(s);
  }
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (KoxSession* s : sessions) {
    for (int t = 0; t < kThreadsPerSession; ++t) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kRequests; ++i) {
          if (koxSessionARequest(s, "ping", nullptr, 60) == KOX_OK) ++sent;
        }
      });
    }
  }
  int replies = 0;
  int overdue = 0;
  int other = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (replies < kReplies && std::chrono::steady_clock::now() < deadline) {
    KoxSession* out = nullptr;
    switch (koxSessionWait(list->head, 100, &out)) {
      case KOX_WAIT_NOTHING:
        break;
      case KOX_WAIT_MESSAGE:
        while (KoxMessage* m = koxSessionGetMsg(out)) {
          koxMsgFree(m);
          ++replies;
        }
        break;
      case KOX_WAIT_DEADLINE:
        ++overdue;
        break;
      default:
        ++other;
        break;
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sent.load(), kReplies);
  EXPECT_EQ(replies, kReplies);
  EXPECT_EQ(overdue, 0);
  EXPECT_EQ(other, 0);
  // Every reply was taken, so no deadline is left armed: not even one a
  // request armed while the wait was taking its reply already.
  plat::SetFixedClock(plat::NowMs() + 3600 * 1000);
  KoxSession* out = nullptr;
  EXPECT_EQ(koxSessionWait(list->head, 0, &out), KOX_WAIT_NOTHING);
  plat::ClearFixedClock();
  koxSessionFreeList(&list);
}

// A peer of the test's own that answers each request after the delay its
// command names ("async" and "sync" each have theirs), with the command as
// the reply's data "v", so that whoever takes a reply can tell what it
// answers. The delays pace the peer on the real clock; nothing is timed
// by them.
class DelayedPeer {
 public:
  DelayedPeer(int async_delay_ms, int sync_delay_ms)
      : async_ms_(async_delay_ms),
        sync_ms_(sync_delay_ms),
        peer_(
            [this](const test::RawSocket& conn, int32_t seq, int,
                   const std::string& cmd) {
              const int delay = cmd == "async" ? async_ms_ : sync_ms_;
              due_.push_back({Clock::now() + std::chrono::milliseconds(delay),
                              seq, cmd});
              SendDue(conn);
            },
            [this](const test::RawSocket& conn) { SendDue(conn); }) {}
  int port() const { return peer_.port(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Due {
    Clock::time_point at;
    int32_t seq;
    std::string cmd;
  };
  void SendDue(const test::RawSocket& conn) {
    const auto now = Clock::now();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      conn.SendAll(test::ReplyFrame(0, it->seq, it->cmd.c_str()));
      it = due_.erase(it);
    }
  }

  std::vector<Due> due_;  // the peer thread's only
  const int async_ms_;
  const int sync_ms_;
  // Last: its thread starts once the rest is made.
  ScriptedPeer peer_;
};

// The CPU time the calling thread used so far.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One session shared by threads in every role: a waiting thread that
// takes messages (koxSessionWait, koxSessionGetMsg), an asynchronous
// sender, synchronous requesters, a refusal of plain requests that makes
// the session connect again under TLS, and a close from another thread
// while the wait sleeps. Every reply lands where it belongs: each
// synchronous request gets its own, the waiting thread every asynchronous
// reply and nothing else; a wait without a limit never ends with nothing
// and sleeps while another thread reads; a close ends the wait with an
// error at once.
TEST(SharedSession, EveryReplyLandsWithTheThreadThatAwaitsIt) {
  constexpr int kNoWaiter = -2;
  struct Case {
    const char* name;
    bool tls_retry;  // plain requests are refused with 22 (the stand-in)
    int wait_ms;     // the waiting thread's limit per wait, or kNoWaiter
    int async_requests;
    int async_delay_ms;
    int sync_threads;
    int sync_requests;  // each
    int sync_delay_ms;
    bool close;  // the session is closed under the wait at the end
  } cases[] = {
      {"asynchronous replies beside a synchronous requester", false, 200, 60,
       20, 1, 40, 30, false},
      {"synchronous replies beside a wait without a limit", false, -1, 0, 0,
       2, 40, 30, true},
      {"replies far apart while the wait sleeps", false, -1, 0, 0, 2, 5, 300,
       true},
      {"every role at once", false, -1, 30, 20, 4, 20, 10, true},
      {"a TLS retry serves two threads", true, kNoWaiter, 0, 0, 2, 5, 0,
       false},
      {"a TLS retry serves eight threads beside a wait", true, 200, 0, 0, 8, 5,
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    if (c.tls_retry) env.Set("KOX_SSL_MODE", "0");
    ClientProcess p(c.tls_retry ? StandinOptions().Arg("--tls-mode").Arg("2")
                                : StandinOptions());
    ASSERT_TRUE(p.ok()) << p.error();
    // The check-in would move the process to TLS before the first request.
    Client().checkin_state = KOX_CHECKIN_DONE;
    std::unique_ptr<DelayedPeer> peer;
    if (!c.tls_retry) {
      peer = std::make_unique<DelayedPeer>(c.async_delay_ms, c.sync_delay_ms);
    }
    KoxSession* s = SessionTo(c.tls_retry ? ControllerPort(p) : peer->port());
    ASSERT_NE(s, nullptr);
    const char* sync_cmd = c.tls_retry ? "_status" : "sync";

    std::atomic<bool> requesters_done{false};
    std::atomic<int> async_taken{0};
    std::atomic<int> others_taken{0};  // anything else the wait took
    std::atomic<int> empty_waits{0};   // ended with nothing
    std::atomic<int> last_result{-100};
    std::chrono::nanoseconds waiter_cpu{0};
    std::chrono::steady_clock::duration waiter_ran{0};
    std::thread waiter;
    std::atomic<bool> waiter_ready{c.wait_ms == kNoWaiter};
    if (c.wait_ms != kNoWaiter) {
      waiter = std::thread([&] {
        // From now on the session has a thread that takes its queue.
        EXPECT_EQ(koxSessionGetMsg(s), nullptr);
        waiter_ready = true;
        const auto started = std::chrono::steady_clock::now();
        const auto cpu = ThreadCpuTime();
        const auto give_up = started + std::chrono::seconds(60);
        for (;;) {
          // A wait that the close ends goes on until then.
          if (c.wait_ms >= 0 && !c.close && requesters_done &&
              async_taken == c.async_requests) {
            break;
          }
          if (std::chrono::steady_clock::now() > give_up) break;
          KoxSession* out = nullptr;
          const int rc = koxSessionWait(s, c.wait_ms, &out);
          if (rc == KOX_WAIT_NOTHING) {
            ++empty_waits;
            continue;
          }
          if (rc != KOX_WAIT_MESSAGE) {
            last_result = rc;
            break;
          }
          while (KoxMessage* m = koxSessionGetMsg(s)) {
            char* v = nullptr;
            if (m->data != nullptr &&
                pdsGet_CPCH(m->data, "v", &v) == 0 && v != nullptr &&
                std::strcmp(v, "async") == 0) {
              ++async_taken;
            } else {
              ++others_taken;
            }
            koxMsgFree(m);
          }
        }
        waiter_cpu = ThreadCpuTime() - cpu;
        waiter_ran = std::chrono::steady_clock::now() - started;
      });
    }
    EXPECT_TRUE(test::WaitUntil([&] { return waiter_ready.load(); }));
    std::atomic<int> async_sent{0};
    std::atomic<int> sync_ok{0};
    std::vector<std::thread> requesters;
    if (c.async_requests > 0) {
      requesters.emplace_back([&] {
        for (int i = 0; i < c.async_requests; ++i) {
          if (koxSessionARequest(s, "async", nullptr, 30) == KOX_OK) {
            ++async_sent;
          }
        }
      });
    }
    for (int t = 0; t < c.sync_threads; ++t) {
      requesters.emplace_back([&] {
        for (int i = 0; i < c.sync_requests; ++i) {
          if (koxSessionRequest(s, sync_cmd, nullptr, nullptr, 30) == KOX_OK) {
            ++sync_ok;
          }
        }
      });
    }
    for (std::thread& t : requesters) t.join();
    requesters_done = true;
    EXPECT_EQ(async_sent.load(), c.async_requests);
    EXPECT_EQ(sync_ok.load(), c.sync_threads * c.sync_requests);
    // The session is as usable as before.
    EXPECT_EQ(koxSessionRequest(s, sync_cmd, nullptr, nullptr, 30), KOX_OK);
    if (c.wait_ms != kNoWaiter) {
      EXPECT_TRUE(test::WaitUntil(
          [&] { return async_taken.load() >= c.async_requests; },
          std::chrono::seconds(30)));
    }
    if (c.close) {
      // The wait sleeps; the close wakes it with an error (the real clock
      // only says that it did not hang).
      sockClose(s, 0);
      EXPECT_TRUE(test::WaitUntil([&] { return last_result.load() != -100; },
                                  std::chrono::seconds(30)));
      EXPECT_EQ(last_result.load(), KOX_WAIT_ERROR);
    }
    if (waiter.joinable()) waiter.join();
    EXPECT_EQ(async_taken.load(), c.async_requests);
    EXPECT_EQ(others_taken.load(), 0);
    if (c.wait_ms < 0 && c.wait_ms != kNoWaiter) {
      EXPECT_EQ(empty_waits.load(), 0);
      // It slept while other threads read: a wait that spun would use
      // about as much CPU time as it ran.
      EXPECT_LT(waiter_cpu * 4, waiter_ran);
    }
    koxSessionFree(s);
  }
}

// The write's clock for the test below: moves on by 400 ms at every
// reading.
std::atomic<int64_t> g_write_ms{0};
int64_t SteppingWriteClock() { return g_write_ms += 400; }

// A send is bounded by its own call's time-out, not by the one another
// thread's request set on the session last: a post that waits long for
// room goes out whole though a request started with 1 second since. The
// peer reads only once the write's (injected) clock has passed 5 seconds.
TEST(SharedSession, EachSendIsBoundedByItsOwnTimeOut) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::RawListener listener;
  KoxSession* s = SessionTo(listener.port());
  ASSERT_NE(s, nullptr);
  test::RawSocket conn = listener.Accept();
  conn.MakeNonBlocking();
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (!stop && g_write_ms.load() < 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string buffer;
    char chunk[65536];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
      const long n = plat::Recv(conn.fd(), chunk, sizeof chunk);
      if (n == 0) return;
      if (n < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      int32_t seq = -1;
      while (test::TakeFrame(&buffer, &seq) == 1) {
        conn.SendAll(test::ReplyFrame(0, seq));
      }
    }
  });
  ASSERT_EQ(plat::SetBufferSizesForTest(s->conn.socket(), 64 << 10), 0);
  // Another thread's request with 1 second began last.
  s->StartRequest(1);
  SetSockWriteClockForTest(SteppingWriteClock);
  UniquePds data(test::TextPds({{"qos", std::string(8 << 20, 'x').c_str()}}));
  EXPECT_EQ(koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, data.get(),
                                  nullptr),
            KOX_OK);
  EXPECT_GT(g_write_ms.load(), 5000);
  SetSockWriteClockForTest(nullptr);
  stop = true;
  peer.join();
  koxSessionFree(s);
}

// A call on a thread of its own, and its result once it returned.
class Background {
 public:
  explicit Background(std::function<int()> call)
      : call_(std::move(call)), thread_([this] {
          result_ = call_();
          done_ = true;
        }) {}
  ~Background() { thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool done() const { return done_.load(); }
  int result() const { return result_.load(); }
  // True when the call returned within `limit` (it did not hang).
  bool Ends(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return test::WaitUntil([&] { return done(); }, limit);
  }

 private:
  std::function<int()> call_;
  std::atomic<int> result_{-100};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once the rest is made
};

// A session connected to `listener`, whose accepted end, non-blocking, is
// `*conn`; NULL when the connect fails.
KoxSession* SessionWithRawPeer(const test::RawListener& listener,
                               test::RawSocket* conn) {
  KoxSession* s = SessionTo(listener.port());
  if (s == nullptr) return nullptr;
  *conn = listener.Accept();
  conn->MakeNonBlocking();
  return s;
}

// Waits on `s` without a limit, taking every message, until the wait
// reports anything else: that result.
int WaitForAnEnd(KoxSession* s) {
  for (;;) {
    KoxSession* out = nullptr;
    const int rc = koxSessionWait(s, -1, &out);
    if (rc == KOX_WAIT_NOTHING) return rc;  // never, without a limit
    if (rc != KOX_WAIT_MESSAGE) return rc;
    while (KoxMessage* m = koxSessionGetMsg(s)) koxMsgFree(m);
  }
}

// WaitForAnEnd on a session that another thread closes: the wait does not
// end before `closing` is set.
int WaitForTheClose(KoxSession* s, const std::atomic<bool>& closing) {
  const int rc = WaitForAnEnd(s);
  EXPECT_TRUE(closing.load()) << "the wait ended before the close";
  return rc;
}

// A status 22 that answers an asynchronous call marks nothing: a later
// request that only times out is not taken for one a reconnect replaced,
// and goes out once.
void AnAsynchronousTwentyTwoSendsNothingTwice() {
  test::EnvGuard env;
  env.Set("KOX_SSL_MODE", "0");
  ClientProcess p(StandinOptions()
                      .Hub()
                      .Arg("--tls-mode")
                      .Arg("1")
                      .Rule("on hub cmdA status=22")
                      .Rule("on hub cmdB noreply"));
  ASSERT_TRUE(p.ok()) << p.error();
  Client().checkin_state = KOX_CHECKIN_DONE;
  KoxSession* s = SessionTo(p.standin().hub_port());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(koxSessionSend(s, "cmdA", nullptr), KOX_OK);
  int status = -1;
  ASSERT_EQ(koxSessionWaitReply(s, 30000, &status, nullptr), KOX_WAIT_MESSAGE);
  EXPECT_EQ(status, KOX_SSL_REQUIRED);
  plat::SetFixedClock(kClockMs);
  {
    Background request(
        [&] { return koxSessionRequest(s, "cmdB", nullptr, nullptr, 1); });
    ASSERT_TRUE(test::WaitUntil(
        [&] { return p.Frames("hub", "cmdB").size() == 1; }));
    plat::SetFixedClock(kClockMs + 1001);  // its second has passed
    const bool ended = request.Ends();
    EXPECT_TRUE(ended);
    if (!ended) plat::SetFixedClock(kClockMs + 3600000);
    EXPECT_EQ(request.result(), KOX_COMM_ERROR);
  }
  EXPECT_EQ(p.Frames("hub", "cmdB").size(), 1u);
  koxSessionFree(s);
}

// A close from another thread ends at once whatever other threads await:
// requests that would never end on their own (the clock stands still and
// the peer, which keeps the connection open, never answers) end with an
// error, and the wait without a limit with KOX_WAIT_ERROR.
void ACloseEndsRequestsInFlightAndTheWait() {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::RawListener listener;
  test::RawSocket conn;
  KoxSession* s = SessionWithRawPeer(listener, &conn);
  ASSERT_NE(s, nullptr);
  // Request frames the peer has received so far.
  std::string received;
  int frames = 0;
  const auto count_frames = [&] {
    char chunk[4096];
    long n;
    while ((n = plat::Recv(conn.fd(), chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
    }
    int32_t seq = -1;
    while (test::TakeFrame(&received, &seq) == 1) ++frames;
    return frames;
  };
  plat::SetFixedClock(kClockMs);
  std::atomic<bool> closing{false};
  {
    std::atomic<bool> waiting{false};
    Background waiter([&] {
      waiting = true;
      const int rc = WaitForAnEnd(s);
      EXPECT_TRUE(closing.load()) << "the wait ended before the close";
      return rc;
    });
    std::vector<std::unique_ptr<Background>> requests;
    for (int i = 0; i < 3; ++i) {
      requests.push_back(std::make_unique<Background>(
          [&] { return koxSessionRequest(s, "slow", nullptr, nullptr, 10); }));
    }
    ASSERT_TRUE(
        test::WaitUntil([&] { return count_frames() == 3 && waiting.load(); }));
    closing = true;
    Background close([&] { return sockClose(s, 0); });
    bool ended = close.Ends() && waiter.Ends();
    for (const auto& r : requests) ended = r->Ends() && ended;
    EXPECT_TRUE(ended);
    // Otherwise the peer's close ends them.
    if (!ended) conn.Close();
    EXPECT_EQ(close.result(), 0);
    EXPECT_EQ(waiter.result(), KOX_WAIT_ERROR);
    for (const auto& r : requests) EXPECT_EQ(r->result(), KOX_COMM_ERROR);
  }
  koxSessionFree(s);
}

// A request answered 22 connects again under TLS beside another thread's
// request that is never answered (the clock stands still): the reconnect
// takes the connection from it at once, the request in flight goes out
// again on the new connection, and the wait without a limit sleeps through
// the reconnect, which succeeds, rather than report an error.
void AReconnectBesideARequestThatIsNeverAnswered() {
  test::EnvGuard env;
  env.Set("KOX_SSL_MODE", "0");
  ClientProcess p(StandinOptions()
                      .Arg("--tls-mode")
                      .Arg("1")
                      .Rule("on controller get_info times=1 status=22")
                      .Rule("on controller slow noreply"));
  ASSERT_TRUE(p.ok()) << p.error();
  Client().checkin_state = KOX_CHECKIN_DONE;
  KoxSession* s = SessionTo(ControllerPort(p));
  ASSERT_NE(s, nullptr);
  plat::SetFixedClock(kClockMs);
  std::atomic<bool> closing{false};
  {
    Background waiter([&] { return WaitForTheClose(s, closing); });
    Background slow(
        [&] { return koxSessionRequest(s, "slow", nullptr, nullptr, 10); });
    ASSERT_TRUE(test::WaitUntil(
        [&] { return p.Frames("controller", "slow").size() == 1; }));
    Background refused(
        [&] { return koxSessionRequest(s, "get_info", nullptr, nullptr, 10); });
    bool ended = refused.Ends();
    EXPECT_TRUE(ended);
    EXPECT_EQ(refused.result(), KOX_OK);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return p.Frames("controller", "slow").size() == 2; }));
    EXPECT_FALSE(slow.done());
    EXPECT_FALSE(waiter.done());
    EXPECT_EQ(koxSessionIsConnected(s), 1);
    closing = true;
    Background close([&] { return sockClose(s, 0); });
    ended = close.Ends() && slow.Ends() && waiter.Ends() && ended;
    EXPECT_TRUE(ended);
    if (!ended) plat::SetFixedClock(kClockMs + 3600000);
    EXPECT_EQ(slow.result(), KOX_COMM_ERROR);
    EXPECT_EQ(waiter.result(), KOX_WAIT_ERROR);
  }
  koxSessionFree(s);
}

// An asynchronous request's deadline stays armed while another thread
// makes synchronous requests, and the wait reports it once it has passed;
// the thread that armed it still disarms it with a synchronous request of
// its own, as a session used by one thread always did.
void ADeadlineBesideOtherThreadsRequests() {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int,
                        const std::string& cmd) {
    if (cmd == "sync") conn.SendAll(test::ReplyFrame(0, seq));
  });
  KoxSession* s = SessionTo(peer.port());
  ASSERT_NE(s, nullptr);
  plat::SetFixedClock(kClockMs);
  {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    Background waiter([&] { return WaitForAnEnd(s); });
    ASSERT_EQ(koxSessionARequest(s, "async", nullptr, 1), KOX_OK);
    Background requester([&] {
      while (!stop) {
        if (koxSessionRequest(s, "sync", nullptr, nullptr, 30) == KOX_OK) {
          ++answered;
        }
      }
      return 0;
    });
    EXPECT_TRUE(test::WaitUntil([&] { return answered.load() >= 20; }));
    plat::SetFixedClock(kClockMs + 1001);  // the deadline has passed
    const bool ended = waiter.Ends();
    EXPECT_TRUE(ended);
    stop = true;
    if (!ended) sockClose(s, 0);
    EXPECT_EQ(waiter.result(), KOX_WAIT_DEADLINE);
  }
  ASSERT_EQ(koxSessionARequest(s, "async", nullptr, 1), KOX_OK);
  EXPECT_EQ(koxSessionRequest(s, "sync", nullptr, nullptr, 30), KOX_OK);
  plat::SetFixedClock(kClockMs + 60000);
  KoxSession* out = nullptr;
  EXPECT_EQ(koxSessionWait(s, 0, &out), KOX_WAIT_NOTHING);
  koxSessionFree(s);
}

// Asynchronous requests in flight when a refusal of plain requests makes
// the session connect again under TLS each end for the waiting thread:
// answered by the peer, or in their name with 22 when their connection
// went first. The wait sleeps through the reconnect. The peer refuses the
// first request it reads, a synchronous one here, which connects again.
void AsynchronousRequestsAcrossAReconnect() {
  test::EnvGuard env;
  env.Set("KOX_SSL_MODE", "0");
  ClientProcess p(StandinOptions().Arg("--tls-mode").Arg("2"));
  ASSERT_TRUE(p.ok()) << p.error();
  Client().checkin_state = KOX_CHECKIN_DONE;
  KoxSession* s = SessionTo(ControllerPort(p));
  ASSERT_NE(s, nullptr);
  constexpr int kAsync = 20;
  constexpr int kSyncThreads = 4;
  constexpr int kSyncEach = 5;
  std::atomic<int> replies{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> ready{false};
  Background waiter([&] {
    EXPECT_EQ(koxSessionGetMsg(s), nullptr);  // a thread takes the queue
    ready = true;
    for (;;) {
      KoxSession* out = nullptr;
      const int rc = koxSessionWait(s, -1, &out);
      if (rc != KOX_WAIT_MESSAGE) {
        EXPECT_TRUE(closing.load()) << "the wait ended with " << rc;
        return rc;
      }
      while (KoxMessage* m = koxSessionGetMsg(s)) {
        if (m->mtype[0] == '2') ++replies;
        koxMsgFree(m);
      }
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return ready.load(); }));
  std::atomic<int> sent{0};
  std::atomic<int> sync_ok{0};
  {
    std::vector<std::unique_ptr<Background>> threads;
    const auto sync_requests = [&] {
      for (int i = 0; i < kSyncEach; ++i) {
        if (koxSessionRequest(s, "_status", nullptr, nullptr, 30) == KOX_OK) {
          ++sync_ok;
        }
      }
      return 0;
    };
    threads.push_back(std::make_unique<Background>(sync_requests));
    ASSERT_TRUE(test::WaitUntil([&] {
      SessionLock lock(s, kLockExisting);
      return s->next_seq() > 0;
    }));
    threads.push_back(std::make_unique<Background>([&] {
      for (int i = 0; i < kAsync; ++i) {
        if (koxSessionARequest(s, "_status", nullptr, 60) == KOX_OK) ++sent;
      }
      return 0;
    }));
    for (int t = 1; t < kSyncThreads; ++t) {
      threads.push_back(std::make_unique<Background>(sync_requests));
    }
    for (const auto& t : threads) EXPECT_TRUE(t->Ends());
  }
  EXPECT_EQ(sync_ok.load(), kSyncThreads * kSyncEach);
  EXPECT_GT(sent.load(), 0);
  // Every asynchronous request that went out has its answer.
  EXPECT_TRUE(test::WaitUntil([&] { return replies.load() >= sent.load(); },
                              std::chrono::seconds(60)));
  EXPECT_EQ(replies.load(), sent.load());
  EXPECT_FALSE(waiter.done());
  closing = true;
  sockClose(s, 0);
  EXPECT_TRUE(waiter.Ends());
  EXPECT_EQ(waiter.result(), KOX_WAIT_ERROR);
  koxSessionFree(s);
}

// The write's clock of the test below stands still: the long send never
// gives up on its own.
int64_t StillWriteClock() { return kClockMs; }

// A short request beside another thread's long send to a peer that does
// not read gives up after its own time-out, its wait for the turn to write
// included, and taking a queued message does not wait for the write.
void AShortRequestBesideALongSend() {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::RawListener listener;
  test::RawSocket conn;
  KoxSession* s = SessionWithRawPeer(listener, &conn);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(plat::SetBufferSizesForTest(s->conn.socket(), 64 << 10), 0);
  SetSockWriteClockForTest(StillWriteClock);
  plat::SetFixedClock(kClockMs);
  UniquePds big(test::TextPds({{"v", std::string(8 << 20, 'x').c_str()}}));
  {
    Background long_send(
        [&] { return koxSessionRequest(s, "long", big.get(), nullptr, 30); });
    // The long send is under way once its first bytes arrived.
    ASSERT_EQ(plat::WaitReadable(conn.fd(), 30000), 1);
    Background take([&] {
      koxMsgFree(koxSessionGetMsg(s));
      return 0;
    });
    EXPECT_TRUE(take.Ends());
    Background short_request(
        [&] { return koxSessionRequest(s, "short", nullptr, nullptr, 1); });
    // Its second passes on the injected clock, in steps, whenever its wait
    // began.
    int64_t now = kClockMs;
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!short_request.done() && std::chrono::steady_clock::now() < give_up) {
      now += 500;
      plat::SetFixedClock(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(short_request.done());
    EXPECT_EQ(short_request.result(), KOX_COMM_ERROR);
    EXPECT_FALSE(long_send.done());
    // The peer reads now and answers the long request.
    std::string buffer;
    char chunk[65536];
    const auto read_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!long_send.done() && std::chrono::steady_clock::now() < read_up) {
      const long n = plat::Recv(conn.fd(), chunk, sizeof chunk);
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      int32_t seq = -1;
      std::string cmd;
      while (test::TakeFrame(&buffer, &seq, &cmd) == 1) {
        EXPECT_EQ(cmd, "long");
        conn.SendAll(test::ReplyFrame(0, seq));
      }
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(long_send.Ends());
    EXPECT_EQ(long_send.result(), KOX_OK);
    // Whatever is still waiting gives up.
    plat::SetFixedClock(now + 3600000);
  }
  SetSockWriteClockForTest(nullptr);
  koxSessionFree(s);
}

// On a session nobody waits on, a reply that comes more numbers late than
// the session marks is dropped, not kept until the session goes.
void AVeryLateReplyOnASessionNobodyWaitsOn() {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  std::atomic<int32_t> held{-1};
  ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int,
                        const std::string& cmd) {
    if (cmd == "hold") {
      held = seq;
      return;
    }
    std::string bytes;
    if (cmd == "release") bytes = test::ReplyFrame(0, held.exchange(-1));
    conn.SendAll(bytes + test::ReplyFrame(0, seq));
  });
  KoxSession* s = SessionTo(peer.port());
  ASSERT_NE(s, nullptr);
  // Gives up at once (a time-out of 0 polls once).
  EXPECT_EQ(koxSessionRequest(s, "hold", nullptr, nullptr, 0), KOX_COMM_ERROR);
  ASSERT_TRUE(test::WaitUntil([&] { return held.load() >= 0; }));
  // More numbers go by than the session marks.
  for (int i = 0; i < 4100; ++i) pdsDelete(koxSessionSendCreateHeader(s, "n"));
  EXPECT_EQ(koxSessionRequest(s, "release", nullptr, nullptr, 30), KOX_OK);
  EXPECT_EQ(koxSessionRequest(s, "ping", nullptr, nullptr, 30), KOX_OK);
  EXPECT_EQ(s->queued(), 0);
  koxSessionFree(s);
}

// A close from another thread cuts short a reconnect's TLS handshake that
// would not end on its own: the peer answers the first plain request with
// 22, closes, then accepts the TLS connection and never answers its
// handshake, and the clock stands still (a connect time-out of 0 has no
// limit at all). The close, the reconnecting request (with an error, as
// every request a close ends) and the wait without a limit all end, and
// the cut handshake is not taken for a peer that speaks plain: no plain
// connect follows.
void ACloseCutsAReconnectsHandshakeShort(int connect_seconds) {
  test::EnvGuard env;
  env.Set("KOX_SSL_MODE", "0");
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::RawListener listener;
  KoxSession* s = koxSessionNew();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(koxSessionConnect(s, "127.0.0.1", listener.port(), connect_seconds),
            KOX_OK);
  test::RawSocket plain = listener.Accept();
  plat::SetFixedClock(kClockMs);
  std::atomic<bool> closing{false};
  {
    Background waiter([&] { return WaitForTheClose(s, closing); });
    Background request(
        [&] { return koxSessionRequest(s, "cmd", nullptr, nullptr, 10); });
    std::string received;
    int32_t seq = -1;
    while (test::TakeFrame(&received, &seq) != 1) {
      ASSERT_EQ(plat::WaitReadable(plain.fd(), 30000), 1);
      char chunk[4096];
      const long n = plat::Recv(plain.fd(), chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      received.append(chunk, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(plain.SendAll(test::ReplyFrame(KOX_SSL_REQUIRED, seq)));
    plain.Close();
    // The handshake is under way once its first bytes came.
    ASSERT_EQ(plat::WaitReadable(listener.fd(), 30000), 1);
    test::RawSocket tls = listener.Accept();
    ASSERT_EQ(plat::WaitReadable(tls.fd(), 30000), 1);
    EXPECT_FALSE(request.done());
    closing = true;
    Background close([&] { return sockClose(s, 0); });
    const bool ended = close.Ends() && request.Ends() && waiter.Ends();
    EXPECT_TRUE(ended);
    if (!ended) {
      // The handshake's time-out passes, or its peer goes.
      plat::SetFixedClock(kClockMs + 3600000);
      tls.Close();
    }
    EXPECT_EQ(close.result(), 0);
    EXPECT_EQ(request.result(), KOX_COMM_ERROR);
    EXPECT_EQ(waiter.result(), KOX_WAIT_ERROR);
    EXPECT_EQ(plat::WaitReadable(listener.fd(), 0), 0);  // nobody came
  }
  koxSessionFree(s);
}

// The edges of one session shared by threads: a close and a reconnect
// beside requests in flight, a status 22 that belongs to another request,
// a deadline beside synchronous requests, asynchronous requests across a
// reconnect, a long send beside a short request, a very late reply, and a
// close during a reconnect's handshake.
// Durations run on the injected clock; the real clock only says that
// nothing hung.
TEST(SharedSession, EdgesOfCloseReconnectDeadlinesAndSends) {
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {
      {"a 22 to an asynchronous call sends no later request twice",
       &AnAsynchronousTwentyTwoSendsNothingTwice},
      {"a close ends the requests in flight and the wait at once",
       &ACloseEndsRequestsInFlightAndTheWait},
      {"a reconnect beside a request that is never answered",
       &AReconnectBesideARequestThatIsNeverAnswered},
      {"a deadline beside another thread's synchronous requests",
       &ADeadlineBesideOtherThreadsRequests},
      {"asynchronous requests across a reconnect",
       &AsynchronousRequestsAcrossAReconnect},
      {"a short request beside a long send", &AShortRequestBesideALongSend},
      {"a very late reply on a session nobody waits on",
       &AVeryLateReplyOnASessionNobodyWaitsOn},
      {"a close cuts a reconnect's handshake short, no connect time-out",
       [] { ACloseCutsAReconnectsHandshakeShort(0); }},
      {"a close cuts a reconnect's handshake short, a 15 s connect time-out",
       [] { ACloseCutsAReconnectsHandshakeShort(15); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    plat::ClearFixedClock();
  }
}

// A peer of the test's own that reads whatever comes and answers nothing
// until Release, then answers the requests numbered `first` on, `count` of
// them, as fast as the session takes the answers. It gives up after 120
// seconds.
class HoldingPeer {
 public:
  HoldingPeer() : thread_([this] { Run(); }) {}
  ~HoldingPeer() {
    stop_ = true;
    thread_.join();
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  int port() const { return listener_.port(); }
  void Release(int32_t first, int count) {
    first_ = first;
    count_ = count;
    release_ = true;
  }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    test::RawSocket conn = AcceptUntil(listener_, deadline, stop_);
    if (!conn.valid()) return;
    std::string answers;
    std::size_t sent = 0;
    int answered = 0;
    char chunk[65536];
    while (!stop_ && Clock::now() < deadline) {
      const long n = plat::Recv(conn.fd(), chunk, sizeof chunk);
      if (n == 0) return;
      bool moved = n > 0;
      if (release_ && sent == answers.size() && answered < count_) {
        answers.clear();
        sent = 0;
        for (int i = 0; i < 256 && answered < count_; ++i, ++answered) {
          answers += test::ReplyFrame(0, first_ + answered);
        }
      }
      if (sent < answers.size()) {
        const long w =
            plat::Send(conn.fd(), answers.data() + sent, answers.size() - sent);
        if (w > 0) {
          sent += static_cast<std::size_t>(w);
          moved = true;
        }
      }
      if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  test::RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_{false};
  int32_t first_ = 0;  // written before release_
  int count_ = 0;
  std::thread thread_;  // last: it starts once the rest is made
};

// The client's CPU time per asynchronous request (its send, and the
// routing and taking of its reply on a second thread) with `outstanding`
// requests in flight at once.
std::chrono::nanoseconds CostPerAsynchronousRequest(int outstanding) {
  HoldingPeer peer;
  KoxSession* s = SessionTo(peer.port());
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {};
  const int32_t first = s->next_seq();
  const auto send_start = ThreadCpuTime();
  int sent = 0;
  for (int i = 0; i < outstanding; ++i) {
    if (koxSessionARequest(s, "async", nullptr, 3600) == KOX_OK) ++sent;
  }
  const auto send_cpu = ThreadCpuTime() - send_start;
  EXPECT_EQ(sent, outstanding);
  std::chrono::nanoseconds take_cpu{};
  Background taker([&] {
    const auto start = ThreadCpuTime();
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int taken = 0;
    while (taken < sent && std::chrono::steady_clock::now() < give_up) {
      KoxSession* out = nullptr;
      koxSessionWait(s, 100, &out);
      while (KoxMessage* m = koxSessionGetMsg(s)) {
        if (m->mtype[0] == '2') ++taken;
        koxMsgFree(m);
      }
    }
    take_cpu = ThreadCpuTime() - start;
    return taken;
  });
  peer.Release(first, sent);
  EXPECT_TRUE(taker.Ends(std::chrono::seconds(150)));
  EXPECT_EQ(taker.result(), sent);
  EXPECT_FALSE(s->reply_deadline_armed());
  koxSessionFree(s);
  return (send_cpu + take_cpu) / std::max(outstanding, 1);
}

// Each asynchronous request with a time-out keeps a reply deadline of its
// own until its reply comes: with ten times as many requests in flight,
// each costs about the same (arming, finding the earliest and removing a
// deadline do not walk the others). The client's CPU time per request at
// 100,000 in flight stays within a generous bound of that at 10,000, so
// that a loaded machine does not fail it; a cost that grows with the
// number in flight comes out ten times as high.
TEST(SharedSession, AsynchronousRequestsCostTheSameHoweverManyWait) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  const auto small = CostPerAsynchronousRequest(10000);
  const auto large = CostPerAsynchronousRequest(100000);
  std::printf(
      "CPU per asynchronous request: %.2f us at 10,000 in flight, "
      "%.2f us at 100,000 (%.2fx)\n",
      small.count() / 1e3, large.count() / 1e3,
      static_cast<double>(large.count()) / small.count());
  EXPECT_GT(small.count(), 0);
  EXPECT_LT(large, small * 3);
}

// The reply wait counts in milliseconds from the moment the request went
// out: a reply that comes in pieces is taken up to the time-out's last
// millisecond, and a request gives up once the time-out has passed.
TEST(RequestReplies, TheTimeOutCountsInMillisecondsFromTheSend) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  // Late in a second, so that a wait in whole seconds would end early.
  constexpr int64_t kSentMs = kClockMs + 900;
  struct Piece {
    int64_t at_ms;      // the clock, after the send
    std::size_t up_to;  // the reply is sent up to this byte
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    int expected;
  } cases[] = {
      {"the last piece in the last millisecond",
       {{150, 14}, {600, 40}, {1000, std::string::npos}},
       KOX_OK},
      {"a piece once the time has passed", {{150, 14}, {1001, 40}},
       KOX_COMM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SetFixedClock(kSentMs);
    ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int n,
                          const std::string&) {
      if (n != 0) return;
      const std::string reply = test::ReplyFrame(0, seq);
      // The request waits for its reply by then, and has read each piece
      // before the clock moves on.
      std::size_t sent = 0;
      for (const Piece& piece : c.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        plat::SetFixedClock(kSentMs + piece.at_ms);
        const std::size_t end = std::min(piece.up_to, reply.size());
        conn.SendAll(reply.substr(sent, end - sent));
        sent = end;
      }
    });
    KoxSession* s = SessionTo(peer.port());
    ASSERT_NE(s, nullptr);
    std::atomic<int> result{-100};
    std::thread caller(
        [&] { result = koxSessionRequest(s, "ping", nullptr, nullptr, 1); });
    if (!test::WaitUntil([&] { return result.load() != -100; },
                         std::chrono::seconds(5))) {
      plat::SetFixedClock(kSentMs + 10000);  // ends the wait in any case
    }
    caller.join();
    EXPECT_EQ(result.load(), c.expected);
    koxSessionFree(s);
    plat::ClearFixedClock();
  }
}

// Replies that trickle in over most of the time-out are taken, and a peer
// that never answers, but keeps sending late answers to the request
// before, is given up once the time-out has passed: not before, and
// however many late answers still come. The time-outs run on the injected
// clock, which the peer moves as its pieces go out.
TEST(RequestReplies, TricklingRepliesAreTakenAndSilenceEndsOnTime) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(2);
  plat::SetFixedClock(kClockMs);
  constexpr int kTrickled = 3;
  std::atomic<bool> stop{false};
  ScriptedPeer peer([&](const test::RawSocket& conn, int32_t seq, int n,
                        const std::string&) {
    if (n > kTrickled) return;
    if (n == kTrickled) {
      const std::string stale = test::ReplyFrame(0, seq - 1);
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop && std::chrono::steady_clock::now() < until &&
             conn.SendAll(stale)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return;
    }
    // The clock stands still but for this peer: it reads the send's time.
    const int64_t sent = plat::MonotonicMs();
    const std::string reply = test::ReplyFrame(0, seq);
    conn.SendAll(reply.substr(0, 14));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plat::SetFixedClock(sent + 350);
    conn.SendAll(reply.substr(14, 26));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plat::SetFixedClock(sent + 700);
    conn.SendAll(reply.substr(40));
  });
  KoxSession* s = SessionTo(peer.port());
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < kTrickled; ++i) {
    EXPECT_EQ(koxSessionRequest(s, "ping", nullptr, nullptr, 1), KOX_OK) << i;
  }
  const int64_t sent = plat::MonotonicMs();
  std::atomic<int> result{-100};
  std::thread caller(
      [&] { result = koxSessionRequest(s, "ping", nullptr, nullptr, 1); });
  const auto dropped = [&] {
    return log.Count("koxSessionRequest: received wrong sequence got:");
  };
  // The request waits, dropping late answers; in its last millisecond it
  // drops more and waits on.
  EXPECT_TRUE(test::WaitUntil([&] { return dropped() >= 5; }));
  plat::SetFixedClock(sent + 1000);
  const int before = dropped();
  EXPECT_TRUE(test::WaitUntil([&] { return dropped() >= before + 5; }));
  EXPECT_EQ(result.load(), -100);
  plat::SetFixedClock(sent + 1001);
  // Over though late answers keep coming (the real clock only says that it
  // did not hang).
  EXPECT_TRUE(test::WaitUntil([&] { return result.load() != -100; },
                              std::chrono::seconds(30)));
  stop = true;
  plat::SetFixedClock(sent + 100000);  // ends the wait in any case
  caller.join();
  EXPECT_EQ(result.load(), KOX_COMM_ERROR);
  koxSessionFree(s);
  plat::ClearFixedClock();
}

// An asynchronous call's reply deadline passes in milliseconds from the
// send, and the event wait reports it when it passes rather than at the
// end of a longer wait.
TEST(RequestReplies, AsyncReplyDeadlinePassesInMilliseconds) {
  ClientProcess p(StandinOptions().Rule("on controller get_info noreply"));
  ASSERT_TRUE(p.ok()) << p.error();
  constexpr int64_t kSentMs = kClockMs + 900;
  plat::SetFixedClock(kSentMs);
  KoxSession* s = koxSession("127.0.0.1", ControllerPort(p));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(koxSessionARequest(s, "get_info", nullptr, 1), KOX_OK);
  KoxSession* got = nullptr;
  for (int64_t after : {0, 999, 1000}) {
    SCOPED_TRACE(after);
    plat::SetFixedClock(kSentMs + after);
    EXPECT_EQ(koxSessionWait(s, 10, &got), KOX_WAIT_NOTHING);
  }
  plat::SetFixedClock(kSentMs + 1001);
  EXPECT_EQ(koxSessionWait(s, 10, &got), KOX_WAIT_DEADLINE);
  EXPECT_EQ(got, s);

  // A wait of a minute that begins before the deadline: the deadline
  // passes while it waits (or, should it begin late, before), and it is
  // reported then, not a minute later. So is a deadline that another
  // thread arms while the wait sleeps: arming wakes the wait, which then
  // waits no longer than the deadline.
  for (const bool armed_while_waiting : {false, true}) {
    SCOPED_TRACE(armed_while_waiting ? "armed while the wait sleeps"
                                     : "armed before the wait");
    s->DisarmThreadReplyDeadlines();
    const int64_t again_ms = kSentMs + (armed_while_waiting ? 10000 : 5000);
    plat::SetFixedClock(again_ms);
    if (!armed_while_waiting) {
      ASSERT_EQ(koxSessionARequest(s, "get_info", nullptr, 1), KOX_OK);
    }
    got = nullptr;
    std::atomic<bool> started{false};
    std::atomic<int> result{-100};
    std::thread waiter([&] {
      started = true;
      result = koxSessionWait(s, 60000, &got);
    });
    EXPECT_TRUE(test::WaitUntil([&] { return started.load(); }));
    if (armed_while_waiting) {
      // Time for the wait to fall asleep (the result is the same if not).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(koxSessionARequest(s, "get_info", nullptr, 1), KOX_OK);
    }
    plat::SetFixedClock(again_ms + 1001);
    EXPECT_TRUE(test::WaitUntil([&] { return result.load() != -100; },
                                std::chrono::seconds(30)));
    waiter.join();
    EXPECT_EQ(result.load(), KOX_WAIT_DEADLINE);
    EXPECT_EQ(got, s);
  }
  koxSessionFree(s);
  plat::ClearFixedClock();
}

// Counts the TLS handshakes the session layer asks for.
std::atomic<int> g_tls_connects{0};
TlsConnect CountTlsConnect(Connection*, int) {
  ++g_tls_connects;
  return TlsConnect::kUp;
}

TEST(RequestRetry, TlsDemandReconnectsOnceAndRestartsTheSequence) {
  struct Case {
    const char* rule;
    int process_tls_mode;
    int expected;
    std::size_t frames;
    int tls_connects;
  } cases[] = {
      {"on controller get_info times=1 status=22", 0, KOX_OK, 2, 1},
      {"on controller get_info times=1 status=22", 1, KOX_OK, 2, 1},
      {"on controller get_info status=22", 0, KOX_SSL_REQUIRED, 2, 1},
      {"on controller get_info times=1 status=22", 2, KOX_SSL_REQUIRED, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " mode " +
                 std::to_string(c.process_tls_mode));
    ClientProcess p(StandinOptions().Rule(c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    KoxSession* s = koxSession("127.0.0.1", ControllerPort(p));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(koxSessionRequest(s, "_status", nullptr, nullptr, 5), KOX_OK);
    Client().ssl_mode = c.process_tls_mode;
    g_tls_connects = 0;
    Transport().connect = &CountTlsConnect;
    EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5),
              c.expected);
    auto frames = p.Frames("controller", "get_info");
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(frames[0].HeaderText("seq"), "1");
    if (c.frames == 2) {
      EXPECT_NE(frames[1].conn, frames[0].conn);
      EXPECT_EQ(frames[1].HeaderText("seq"), "0");
    }
    EXPECT_EQ(g_tls_connects.load(), c.tls_connects);
    koxSessionFree(s);
  }
}

// A login seam that hands out a new identity and counts its calls.
std::atomic<int> g_logins{0};
int FakeProbeLogin() {
  ++g_logins;
  return Login().change_login("SID-new");
}
int FakeControllerLogin() {
  ++g_logins;
  // The library clears the identity before the hook runs.
  EXPECT_NE(Client().sid, nullptr);
  EXPECT_STREQ(Client().sid, "");
  return Login().change_login("SID-ctl");
}
int FailingProbeLogin() {
  ++g_logins;
  return KOX_LOGIN_FAILED;
}

TEST(RequestRetry, RefusedIdentityLogsInOnceAndResends) {
  enum Sid { kNone, kHeld, kFresh };
  struct Case {
    const char* name;
    const char* rule;
    Sid sid;
    int role;
    int (*login)();
    int expected;
    std::size_t frames;
    int logins;
  } cases[] = {
      {"6 without identity", "times=1 status=6", kNone, KOX_ROLE_PROBE,
       FakeProbeLogin, KOX_OK, 2, 1},
      {"6 with identity", "times=1 status=6", kHeld, KOX_ROLE_PROBE,
       FakeProbeLogin, KOX_PERMISSION_DENIED, 1, 0},
      {"13 with an old identity", "times=1 status=13", kHeld, KOX_ROLE_PROBE,
       FakeProbeLogin, KOX_OK, 2, 1},
      {"13 with a fresh identity", "times=1 status=13", kFresh, KOX_ROLE_PROBE,
       FakeProbeLogin, KOX_OK, 2, 0},
      {"13 twice", "status=13", kFresh, KOX_ROLE_PROBE, FakeProbeLogin,
       KOX_SID_EXPIRED, 2, 0},
      {"16 always logs in", "times=1 status=16", kFresh, KOX_ROLE_PROBE,
       FakeProbeLogin, KOX_OK, 2, 1},
      {"16 with a failing login", "times=1 status=16", kNone, KOX_ROLE_PROBE,
       FailingProbeLogin, KOX_INVALID_SESSION_IDENTITY, 1, 1},
      {"16 with the default login", "times=1 status=16", kNone, KOX_ROLE_PROBE,
       nullptr, KOX_INVALID_SESSION_IDENTITY, 1, 0},
      {"16 in the controller", "times=1 status=16", kHeld, KOX_ROLE_CONTROLLER,
       nullptr, KOX_OK, 2, 1},
      {"16 in the spooler", "times=1 status=16", kNone, KOX_ROLE_SPOOLER,
       FakeProbeLogin, KOX_INVALID_SESSION_IDENTITY, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check-in gives a probe id, so the process counts as checked in.
    ClientProcess p(StandinOptions()
                        .Rule("set controller probe_checkin prid=probe-1")
                        .Rule(std::string("on controller get_info ") + c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    KoxSession* s = koxSession("127.0.0.1", ControllerPort(p));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Client().checkin_state, KOX_CHECKIN_DONE);
    if (c.sid != kNone) {
      Login().change_login("SID-old");
      if (c.sid == kHeld) Client().sid_time -= 60;
    }
    Client().role = c.role;
    g_logins = 0;
    // No login module: the table's own default (koxInit installs the
    // library's login, tested in login_test).
    if (c.login == nullptr) ResetLogin();
    if (c.login != nullptr) Login().probe_login = c.login;
    if (c.role == KOX_ROLE_CONTROLLER) {
      _koxSetControllerLoginHandler(&FakeControllerLogin);
    }
    EXPECT_EQ(koxSessionRequest(s, "get_info", nullptr, nullptr, 5),
              c.expected);
    auto frames = p.Frames("controller", "get_info");
    EXPECT_EQ(frames.size(), c.frames);
    EXPECT_EQ(g_logins.load(), c.logins);
    if (c.frames == 2 && c.logins == 1) {
      EXPECT_EQ(frames[1].HeaderText("sid"),
                c.role == KOX_ROLE_CONTROLLER ? "SID-ctl" : "SID-new");
    }
    koxSessionFree(s);
  }
}

// Threads whose identity expired log in once between them: the later ones
// find the new identity and only resend.
TEST(RequestRetry, ConcurrentExpiredIdentitiesLogInOnce) {
  ClientProcess p(StandinOptions()
                      .Rule("set controller probe_checkin prid=probe-1")
                      .Rule("on controller get_info if:sid=SID-old status=13"));
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* first = koxSession("127.0.0.1", ControllerPort(p));
  ASSERT_NE(first, nullptr);
  Login().change_login("SID-old");
  Client().sid_time -= 60;
  g_logins = 0;
  Login().probe_login = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return FakeProbeLogin();
  };
  constexpr int kThreads = 4;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      KoxSession* s =
          i == 0 ? first : koxSession("127.0.0.1", ControllerPort(p));
      if (s != nullptr &&
          koxSessionRequest(s, "get_info", nullptr, nullptr, 5) == KOX_OK) {
        ++ok;
      }
      koxSessionFree(s);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(g_logins.load(), 1);
}

// Threads that make their first sessions at the same moment: one check-in
// between them, whose identity every later request and post carries whole.
TEST(CheckIn, ThreadsMakingTheirFirstSessionsCheckInOnce) {
  ClientProcess p(
      StandinOptions().Rule("set controller probe_checkin prid=probe-1"));
  ASSERT_TRUE(p.ok()) << p.error();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const int rc =
          i % 2 == 0 ? GetInfo(p)
                     : koxPostMessage("first", 1, nullptr, nullptr, nullptr);
      if (rc == KOX_OK) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(p.Frames("controller", "probe_checkin").size(), 1u);
  EXPECT_EQ(Client().checkin_state, KOX_CHECKIN_DONE);
  ASSERT_NE(Client().prid, nullptr);
  EXPECT_STREQ(Client().prid, "probe-1");
  ASSERT_NE(Client().robot_name, nullptr);
  EXPECT_STREQ(Client().robot_name, "standin");
  // A post sent while the check-in was still running has no probe id yet.
  for (const test::StandinFrame& f : p.Frames("spooler", "post")) {
    const test::StandinElement* prid = f.Header("prid");
    if (prid != nullptr) {
      EXPECT_EQ(prid->Text(), "probe-1");
    }
  }
}

TEST(NamedRequest, NameCacheHoldsFiveSecondsAndForgetsFailedConnects) {
  test::RefusedPort refused;
  const int dead_port = refused.port();
  ASSERT_NE(dead_port, 0);
  ClientProcess p(StandinOptions().Rule(
      "name /d/h/r/gone " + std::to_string(dead_port) + " 127.0.0.1"));
  ASSERT_TRUE(p.ok()) << p.error();
  plat::SetFixedClock(kClockMs);
  const char* spooler = "/standin_domain/standin_hub/standin/spooler";
  auto lookups = [&] { return p.Frames("controller", "nametoip").size(); };

  EXPECT_EQ(koxNamedRequest(spooler, "_status", nullptr, nullptr, 5), KOX_OK);
  plat::SetFixedClock(kClockMs + 5000);
  EXPECT_EQ(koxNamedRequest(spooler, "_status", nullptr, nullptr, 5), KOX_OK);
  EXPECT_EQ(lookups(), 1u);
  plat::SetFixedClock(kClockMs + 6000);
  EXPECT_EQ(koxNamedRequest(spooler, "_status", nullptr, nullptr, 5), KOX_OK);
  EXPECT_EQ(lookups(), 2u);
  EXPECT_EQ(p.Frames("spooler", "_status").size(), 3u);
  EXPECT_EQ(p.Frames("spooler", "_status")[0].HeaderText("addr"), spooler);

  // Another name, then one that cannot be reached: each asks again, and
  // the failed connect forgets the entry.
  EXPECT_EQ(koxNamedRequest("/d/h/r/gone", "_status", nullptr, nullptr, 5),
            KOX_COMM_ERROR);
  EXPECT_EQ(koxNamedRequest("/d/h/r/gone", "_status", nullptr, nullptr, 5),
            KOX_COMM_ERROR);
  EXPECT_EQ(lookups(), 4u);
  EXPECT_EQ(koxNamedRequest("/d/h/r/unknown", "_status", nullptr, nullptr, 5),
            KOX_COMM_ERROR);
  EXPECT_EQ(koxNamedRequest(nullptr, "_status", nullptr, nullptr, 5),
            KOX_COMM_ERROR);
  KoxSession* s = koxNamedSession(spooler);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(koxSessionIsConnected(s), 1);
  koxSessionFree(s);
}

TEST(ControllerServices, NameLookupRefusesAnswersThatNameNoAddress) {
  struct Case {
    const char* rule;
    int expected;
  } cases[] = {
      {"on controller nametoip +ip:i=5", KOX_ERROR},
      {"on controller nametoip -ip", KOX_ERROR},
      {"on controller nametoip +ip=", KOX_ERROR},
      {"on controller nametoip +ip:n", KOX_ERROR},
      {"on controller nametoip -port", KOX_ERROR},
      {"on controller nametoip +port:i=0", KOX_ERROR},
      {"on controller nametoip +port:i=65536", KOX_ERROR},
      {"on controller nametoip +port:i=-3", KOX_ERROR},
      {"on controller nametoip +port:i=65535", KOX_OK},
      {"on controller nametoip status=4", KOX_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ClientProcess p(StandinOptions().Rule(c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    char ip[64] = "unchanged";
    int port = -1;
    EXPECT_EQ(koxGetNameToIp("spooler", ip, sizeof ip, &port), c.expected);
    if (c.expected == KOX_OK) {
      EXPECT_STREQ(ip, "127.0.0.1");
      EXPECT_EQ(port, 65535);
    } else {
      EXPECT_STREQ(ip, "unchanged");
      EXPECT_EQ(port, -1);
    }
    // A named request through such an answer reaches nobody.
    if (c.expected != KOX_OK) {
      EXPECT_EQ(koxNamedRequest("spooler", "_status", nullptr, nullptr, 5),
                KOX_COMM_ERROR);
    }
  }
}

TEST(ControllerServices, RegisterLookUpAndUnregisterAProbe) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(koxRegisterProbe("myprobe", 4321), KOX_OK);
  char ip[64];
  int port = 0;
  ASSERT_EQ(koxGetNameToIp("myprobe", ip, sizeof ip, &port), KOX_OK);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 4321);
  char small[4];
  ASSERT_EQ(koxGetNameToIp("myprobe", small, sizeof small, &port), KOX_OK);
  EXPECT_STREQ(small, "127");
  char name[64];
  ASSERT_EQ(koxGetIpToName("127.0.0.1", 4321, name, sizeof name), KOX_OK);
  EXPECT_STREQ(name, "/standin_domain/standin_hub/standin/myprobe");
  EXPECT_EQ(koxUnRegisterProbe("myprobe"), KOX_OK);
  EXPECT_EQ(koxGetNameToIp("myprobe", ip, sizeof ip, &port), KOX_NOT_FOUND);

  auto registers = p.Frames("controller", "port_register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(Elements(registers[0].data),
            (std::vector<test::ElementView>{TextElement("name", "myprobe"),
                                            IntElement("port", 4321)}));
  EXPECT_EQ(registers[0].HeaderText("tout"), "20");
  auto iptoname = p.Frames("controller", "iptoname");
  ASSERT_EQ(iptoname.size(), 1u);
  EXPECT_EQ(Elements(iptoname[0].data),
            (std::vector<test::ElementView>{TextElement("ip", "127.0.0.1"),
                                            IntElement("port", 4321)}));

  EXPECT_EQ(koxRegisterProbe(nullptr, 1), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxUnRegisterProbe(nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxGetNameToIp(nullptr, ip, sizeof ip, &port),
            KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxGetIpToName("127.0.0.1", 1, nullptr, 5), KOX_INVALID_ARGUMENT);
}

TEST(SessionOpeners, ServiceSessionsAndTheTlsProof) {
  ClientProcess p(StandinOptions().Rule("on controller _status status=6"));
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* spooler = koxSessionSpooler();
  ASSERT_NE(spooler, nullptr);
  EXPECT_EQ(koxSessionRequest(spooler, "_status", nullptr, nullptr, 5), KOX_OK);
  koxSessionFree(spooler);
  KoxSession* controller = koxSessionController();
  ASSERT_NE(controller, nullptr);
  koxSessionFree(controller);
  // Under TLS a controller that does not answer "_status" with 0 is no use.
  Client().ssl_mode = 1;
  EXPECT_EQ(koxSessionController(), nullptr);
  Client().ssl_mode = 0;

  // A hub through the controller's gethub and nametoip (no hub is served:
  // its name is unknown).
  EXPECT_EQ(koxSessionHub(nullptr), nullptr);
  KoxSession* hub = koxSessionHub("spooler");
  ASSERT_NE(hub, nullptr);
  koxSessionFree(hub);

  // Listening sessions.
  KoxSession* server = koxSession(nullptr, 0);
  ASSERT_NE(server, nullptr);
  KoxSession* other = koxSessionNew();
  EXPECT_EQ(koxSessionServerStrict(other, "127.0.0.1", 0), KOX_OK);
  EXPECT_EQ(koxSessionServer(nullptr, 0), KOX_ERROR);
  koxSessionFree(other);
  koxSessionFree(server);
  test::RefusedPort refused;
  EXPECT_EQ(koxSession("127.0.0.1", refused.port()), nullptr);
}

// A session that is connected already, or whose connect is under way, is
// not connected anywhere else: the connect fails, as the socket refuses
// it, and ends the old connection; later connects work again. A connect
// that fails arms no deadline.
TEST(SessionOpeners, ConnectOnAConnectedSessionFails) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    bool first_async;
    bool second_async;
  } cases[] = {{false, false}, {false, true}, {true, false}};
  auto connect = [](KoxSession* s, bool async, int port) {
    return async ? koxSessionAConnect(s, "127.0.0.1", port, 5)
                 : koxSessionConnect(s, "127.0.0.1", port, 5);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_async ? "asynchronous" : "blocking") +
                 " connect, then " +
                 (c.second_async ? "asynchronous" : "blocking"));
    test::RawListener first;
    test::RawListener second;
    KoxSession* s = koxSessionNew();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(connect(s, c.first_async, first.port()), KOX_OK);
    ASSERT_EQ(plat::WaitReadable(first.fd(), 5000), 1);
    test::RawSocket old_peer = first.Accept();
    ASSERT_TRUE(old_peer.valid());
    s->DisarmThreadReplyDeadlines();
    EXPECT_EQ(connect(s, c.second_async, second.port()), KOX_ERROR);
    EXPECT_EQ(koxSessionGetLastError(s), plat::kNetIsConnected);
    EXPECT_EQ(koxSessionIsConnected(s), 0);
    EXPECT_FALSE(HasAnyFlag(s, KOX_SESS_CONNECTED | KOX_SESS_ESTABLISHED |
                                   KOX_SESS_CONNECTING));
    EXPECT_EQ(s->conn.socket(), -1);
    EXPECT_FALSE(s->reply_deadline_armed());
    EXPECT_EQ(plat::WaitReadable(second.fd(), 0), 0);  // nobody came
    EXPECT_EQ(old_peer.Receive(1, 2000), "");          // closed
    // Sends go nowhere rather than to the old peer.
    EXPECT_NE(koxSessionSend(s, "ping", nullptr), KOX_OK);
    EXPECT_EQ(koxSessionConnect(s, "127.0.0.1", second.port(), 5), KOX_OK);
    ASSERT_EQ(plat::WaitReadable(second.fd(), 5000), 1);
    EXPECT_TRUE(second.Accept().valid());
    koxSessionFree(s);
  }
}

// A port number outside 0..65535 names no port (the resolver would take
// it modulo 65536): every call that takes one refuses it as it refuses a
// connect or listen that fails.
TEST(SessionOpeners, PortsOutOfRangeAreRefused) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(1);
  for (int port : {65536, 70000, -1}) {
    SCOPED_TRACE(port);
    KoxSession* s = koxSessionNew();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(koxSessionConnect(s, "127.0.0.1", port, 2), KOX_ERROR);
    EXPECT_EQ(koxSessionAConnect(s, "127.0.0.1", port, 2), KOX_ERROR);
    EXPECT_EQ(koxSessionGetLastError(s), kSockInvalidArgument);
    EXPECT_EQ(s->conn.socket(), -1);
    EXPECT_FALSE(s->reply_deadline_armed());
    EXPECT_EQ(koxSessionServer(s, port), KOX_ERROR);
    EXPECT_EQ(koxSessionServerStrict(s, "127.0.0.1", port), KOX_ERROR);
    EXPECT_EQ(sockServer(s, nullptr, port), -1);
    EXPECT_EQ(s->conn.socket(), -1);
    koxSessionFree(s);
    EXPECT_EQ(koxSession("127.0.0.1", port), nullptr);
    EXPECT_EQ(koxSession(nullptr, port), nullptr);
    if (port > 0) {
      EXPECT_EQ(koxRequest("127.0.0.1", port, "get_info", nullptr, nullptr, 2),
                KOX_COMM_ERROR);
    }
  }
  EXPECT_EQ(log.Count("sockServer: invalid port 70000"), 4);
}

// The process's TLS mode changes (as a check-in reply carrying "ssl_mode"
// changes it) while other threads open service sessions, which read it to
// decide on the TLS proof: every session opens, and the mode is never torn
// (the sanitizer run checks the accesses).
TEST(SessionOpeners, TlsModeChangesWhileOtherThreadsOpenSessions) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  // Plain connects: only the proof depends on the mode.
  ResetTransport();
  constexpr int kThreads = 4;
  constexpr int kSessions = 10;
  std::atomic<int> opened{0};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int mode = 0; !done.load(); mode ^= 1) {
      Transport().client_setup(mode, nullptr);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> openers;
  for (int t = 0; t < kThreads; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < kSessions; ++i) {
        if (KoxSession* s = koxSessionController()) {
          ++opened;
          koxSessionFree(s);
        }
      }
    });
  }
  for (std::thread& t : openers) t.join();
  done = true;
  setter.join();
  EXPECT_EQ(opened.load(), kThreads * kSessions);
  EXPECT_TRUE(SslMode() == 0 || SslMode() == 1);
}

// A command handler's side: a request arrives on an accepted connection
// (or a datagram session) and is answered with its own sequence number.
TEST(Replies, HandlersAnswerOnStreamAndDatagramSessions) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  for (bool datagram : {false, true}) {
    SCOPED_TRACE(datagram ? "datagram" : "stream");
    KoxSession* server = koxSessionNew();
    ASSERT_NE(server, nullptr);
    if (datagram) koxSessionSetDatagram(server, 0);
    ASSERT_EQ(
        datagram ? sockServer(server, nullptr, 0) : koxSessionServer(server, 0),
        0);
    KoxSession* client = koxSessionNew();
    if (datagram) koxSessionSetDatagram(client, 0);
    ASSERT_EQ(
        koxSessionConnect(client, "127.0.0.1", server->conn.local_port(), 5),
        KOX_OK);
    KoxSession* conn = server;
    if (!datagram) {
      KoxSession* got = nullptr;
      ASSERT_EQ(koxSessionWait(server, 5000, &got), KOX_WAIT_NEW_CONNECTION);
      conn = koxSessionGetNewCon(server);
      ASSERT_NE(conn, nullptr);
    }
    // One request through the header writer, one as raw bytes.
    UniquePds args(test::TextPds({{"a", "b"}}));
    ASSERT_EQ(koxSessionSend(client, "ping", args.get()), KOX_OK);
    std::string raw = test::RequestFrame("raw", 9);
    ASSERT_EQ(koxSessionSendRaw(client, raw.data(), raw.size()), KOX_OK);
    for (int expected_seq : {0, 9}) {
      KoxMessage* m = nullptr;
      ASSERT_EQ(koxSessionWaitMsg(conn, 5, &m), KOX_WAIT_MESSAGE);
      EXPECT_EQ(m->seq, expected_seq);
      UniquePds data(test::TextPds({{"pong", m->cmd}}));
      EXPECT_EQ(koxSendReply(m, expected_seq == 0 ? 0 : 5, data.get()), 0);
      koxMsgFree(m);
      int status = -1;
      PDS* reply = nullptr;
      ASSERT_EQ(koxSessionWaitReply(client, 5000, &status, &reply),
                KOX_WAIT_MESSAGE);
      UniquePds owned(reply);
      EXPECT_EQ(status, expected_seq == 0 ? 0 : 5);
      char* pong = nullptr;
      ASSERT_EQ(pdsGet_CPCH(reply, "pong", &pong), 0);
      EXPECT_STREQ(pong, expected_seq == 0 ? "ping" : "raw");
    }
    if (!datagram) {
      EXPECT_EQ(koxSendReply2(conn, 7, nullptr), 0);
      KoxMessage* m = nullptr;
      ASSERT_EQ(koxSessionWaitMsg(client, 5, &m), KOX_WAIT_MESSAGE);
      EXPECT_EQ(m->seq, 0);
      EXPECT_EQ(m->status, 7);
      koxMsgFree(m);
      koxSessionFree(conn);
    }
    koxSessionFree(client);
    koxSessionFree(server);
  }
  KoxMessage orphan{};
  EXPECT_EQ(koxSendReply(nullptr, 0, nullptr), -1);
  EXPECT_EQ(koxSendReply(&orphan, 0, nullptr), -1);
  EXPECT_EQ(koxSendReply2(nullptr, 0, nullptr), -1);
  EXPECT_EQ(koxSessionSendWithHeader(nullptr, "x", nullptr, nullptr),
            KOX_ERROR);
  EXPECT_EQ(koxSessionSend(nullptr, "x", nullptr), KOX_ERROR);
}

TEST(Utilities, SessionDumpWritesTheWholeRing) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionNew();
  ASSERT_NE(s, nullptr);
  // A frame line, then unread bytes of an earlier fill up to a 'Z'.
  std::string bytes = "quarlo/1.0 12 0\r\n";
  bytes.resize(100, '\0');
  bytes += 'Z';
  ASSERT_EQ(s->rx.Feed(bytes.data(), bytes.size()), bytes.size());
  s->rx.SetPositionsForTest(0, 17);
  test::TempDir dir;
  const std::string path = dir.File("dump.txt");
  koxLogSession(s, path.c_str());
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u + 102u);
  EXPECT_EQ(lines[0].size(), 6u + 24u) << lines[0];
  EXPECT_EQ(lines[1], "From:  ");
  EXPECT_EQ(lines[2], "Last error: OK (0)");
  EXPECT_EQ(lines[3], "State: 2 Rest: 0");
  EXPECT_EQ(lines[4], "Data buffer: rpos=0 wpos=17");
  EXPECT_EQ(lines[5].substr(0, 20), "quarlo/1.0 12 0.....");
  for (std::size_t i = 5; i < 106; ++i) EXPECT_EQ(lines[i].size(), 81u);
  EXPECT_EQ(lines[106].size(), 11u);
  EXPECT_EQ(lines[6][100 - 81], 'Z');
  {
    // Without a path the dump goes to the open log.
    test::LogCapture log(0);
    koxLogSession(s, nullptr);
    EXPECT_EQ(log.Count("Data buffer: rpos=0 wpos=17"), 1);
    EXPECT_EQ(log.Count(std::string(81, '.')), 99);
  }
  koxSessionFree(s);
}

// The dump file is made anew at its name, as every file the library
// writes: a link there is removed, never followed (its target would be
// emptied), a FIFO is removed rather than waited on, a second name of a
// file elsewhere leaves that file as it was, and a folder is left with
// nothing written.
TEST(Utilities, SessionDumpIsMadeAnewAtItsName) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionNew();
  ASSERT_NE(s, nullptr);
  test::TempDir dir;
  test::Outside outside(dir.path() / "outside");
  const auto before = outside.Snapshot();
  auto dumped = [](const std::string& path) {
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    return first.rfind("When: ", 0) == 0;
  };
  int n = 0;
  for (test::Planted kind : test::kAllPlanted) {
    SCOPED_TRACE(test::PlantedName(kind));
    const std::string path = dir.File("dump" + std::to_string(++n) + ".txt");
    outside.Plant(kind, path);
    // A reader on the FIFO, so that a writer opening it would not wait but
    // leave its bytes there.
    int fifo = kind == test::Planted::kFifo
                   ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                   : -1;
    koxLogSession(s, path.c_str());
    if (kind == test::Planted::kFolder) {
      EXPECT_TRUE(
          std::filesystem::is_directory(std::filesystem::symlink_status(path)));
    } else {
      EXPECT_TRUE(std::filesystem::is_regular_file(
          std::filesystem::symlink_status(path)));
      EXPECT_TRUE(dumped(path));
    }
    if (fifo >= 0) {
      char byte;
      EXPECT_EQ(::read(fifo, &byte, 1), -1);
      ::close(fifo);
    }
    EXPECT_EQ(outside.Snapshot(), before);
  }
  const std::string linked = dir.File("linked.txt");
  std::filesystem::create_hard_link(outside.dir() / "target", linked);
  koxLogSession(s, linked.c_str());
  EXPECT_TRUE(dumped(linked));
  EXPECT_EQ(outside.Snapshot(), before);
  koxSessionFree(s);
}

TEST(Utilities, AddressComparisons) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  struct Equal {
    const char* a;
    const char* b;
    int expected;
  } equal[] = {
      {"127.0.0.1", "127.0.0.1", 1},
      {"localhost", "127.0.0.1", 1},
      {"127.0.0.1", "localhost", 1},
      {"127.0.0.1", "127.0.0.2", 0},
      {"no.such.host.invalid", "127.0.0.1", 0},
      {"no.such.host.invalid", "no.such.host.invalid", 1},
  };
  for (const Equal& c : equal) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(koxIpEqual(c.a, c.b), c.expected);
  }
  EXPECT_EQ(koxIpEqual(nullptr, "x"), 0);

  char out[64];
  EXPECT_EQ(koxIp2Numeric("127.000.000.001", out, sizeof out), KOX_OK);
  EXPECT_STREQ(out, "127.0.0.1");
  EXPECT_EQ(koxIp2Numeric("localhost", out, sizeof out), KOX_ERROR);
  EXPECT_EQ(koxIp2Numeric("::1", out, sizeof out), KOX_ERROR);  // IPv4 only
  koxSetIpVersion(3);
  EXPECT_EQ(koxIp2Numeric("::1", out, sizeof out), KOX_OK);
  EXPECT_STREQ(out, "::1");
  koxSetIpVersion(1);
  EXPECT_EQ(koxIp2Numeric(nullptr, out, sizeof out), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxIp2Numeric("127.0.0.1", out, 0), KOX_INVALID_ARGUMENT);
  koxFree(nullptr);
  koxFree(std::malloc(4));
}

}  // namespace
}  // namespace kox
