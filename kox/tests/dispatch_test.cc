// The command dispatcher: a probe in the test process serves its own
// commands and the standard ones to raw clients on loopback; the access
// check against the stand-in controller on an injected clock.
#include "kox/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "kox/frame.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/request.h"
#include "kox/status.h"
#include "netid/netid.h"
#include "pds/pds.h"
#include "platform/host_names.h"
#include "session/session.h"
#include "sock/sock.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::RawSocket;
using test::StandinOptions;

// A raw client of the probe, reading whole reply frames.
class Peer {
 public:
  explicit Peer(int port) {
    std::vector<plat::ResolvedAddress> r;
    plat::ResolveHints hints;
    hints.family = plat::kFamilyIPv4;
    hints.socket_type = plat::kSocketStream;
    hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
    if (plat::Resolve("127.0.0.1", std::to_string(port).c_str(), hints, &r) !=
        0) {
      return;
    }
    socket_ =
        RawSocket(plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream));
    if (plat::Connect(socket_.fd(), r[0].address.bytes, r[0].length) != 0) {
      socket_.Close();
      return;
    }
    socket_.MakeNonBlocking();  // every read below is bounded
  }
  bool ok() const { return socket_.valid(); }
  RawSocket& socket() { return socket_; }

  bool Send(const std::string& bytes) { return socket_.SendAll(bytes); }

  // A request "100" with cmd, seq and data (NULL: none).
  bool Request(const char* cmd, int seq, PDS* data = nullptr) {
    UniquePds h(test::TextPds({{"mtype", "100"}, {"cmd", cmd}}));
    pdsPut_INT(h.get(), "seq", seq);
    return Send(test::FrameBytes(h.get(), data));
  }

  // The next whole frame ("" when none came in time): line, header, data.
  std::string Frame(int ms = 10000) {
    std::size_t line_end;
    while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill(ms)) return "";
    }
    long h = 0, d = 0;
    if (std::sscanf(buffer_.c_str(), "quarlo/1.0 %ld %ld", &h, &d) != 2) {
      return "";
    }
    const std::size_t total = line_end + 2 + h + d;
    while (buffer_.size() < total) {
      if (!Fill(ms)) return "";
    }
    std::string frame = buffer_.substr(0, total);
    buffer_.erase(0, total);
    header_ = frame.substr(line_end + 2, h);
    data_ = frame.substr(line_end + 2 + h);
    return frame;
  }
  // Header and data of the last frame as PDSs.
  UniquePds Header() const { return Map(header_); }
  UniquePds Data() const { return Map(data_); }
  int Status() const {
    int32_t status = -1;
    pdsGet_INT(Header().get(), "status", &status);
    return status;
  }

  // How the connection ended: "reset", "closed", or "open" (still open
  // after `ms`).
  std::string Ending(int ms = 10000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      long n = plat::Recv(socket_.fd(), buf, sizeof buf);
      if (n == 0) return "closed";
      if (n < 0) {
        if (plat::NetLastError() == plat::kNetConnectionReset) return "reset";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return "open";
  }

 private:
  static UniquePds Map(const std::string& bytes) {
    PDS* copy = pdsICreate(bytes.size());
    if (copy != nullptr && !bytes.empty()) {
      std::memcpy(copy->buffer, bytes.data(), bytes.size());
    }
    return UniquePds(copy);
  }
  bool Fill(int ms) {
    std::string more = socket_.Receive(1, ms);
    if (more.empty()) return false;
    buffer_ += more;
    return true;
  }

  RawSocket socket_;
  std::string buffer_;
  std::string header_;
  std::string data_;
};

// What the "args" command's handler saw last.
struct Seen {
  intptr_t values[16];
  int calls = 0;
};
Seen g_seen;

int ArgsCommand(KoxCallback* record, intptr_t v1, intptr_t v2, intptr_t v3,
                intptr_t v4, intptr_t v5, intptr_t v6, intptr_t v7, intptr_t v8,
                intptr_t v9, intptr_t v10, intptr_t v11, intptr_t v12,
                intptr_t v13, intptr_t v14, intptr_t v15, intptr_t v16) {
  const intptr_t all[16] = {v1, v2,  v3,  v4,  v5,  v6,  v7,  v8,
                            v9, v10, v11, v12, v13, v14, v15, v16};
  std::memcpy(g_seen.values, all, sizeof all);
  ++g_seen.calls;
  UniquePds out(pdsCreate());
  // The text slot points into the request, which lives until the handler
  // returns.
  if (v1 != 0) pdsPut_PCH(out.get(), "name", reinterpret_cast<char*>(v1));
  koxCallbackReply(record, 0, out.get());
  return 0;
}

std::atomic<int> g_echoes{0};

int EchoCommand(KoxCallback* record, PDS* body) {
  ++g_echoes;
  char* text = nullptr;
  UniquePds out(pdsCreate());
  if (pdsGet_CPCH(body, "text", &text) == 0) {
    pdsPut_PCH(out.get(), "echo", text);
  }
  koxCallbackReply(record, 0, out.get());
  return 0;
}

constexpr char kArgsParams[] = "name%s,raw%b raw%3b,raw%L,raw%T,ratio%f";

// A probe: a listening session with "echo", "args" and the standard
// commands, served by koxSessionDispatch on its own thread (at most
// `serve_ms`, 30 s unless a test needs more).
class Probe {
 public:
  // `more` registers further commands on the listener before it serves.
  explicit Probe(int option = 0, const KoxStdCallbackInfo* info = nullptr,
                 void (*more)(KoxSession*) = nullptr, int serve_ms = 30000) {
    listener_ = koxSessionNew();
    if (listener_ == nullptr || koxSessionServer(listener_, 0) != 0) return;
    koxSessionSetOption(listener_, option);
    koxSessionAddCallbackPds(listener_, "echo", EchoCommand, nullptr, 0);
    koxSessionAddCallback(listener_, "args", ArgsCommand, kArgsParams, 0);
    if (more != nullptr) more(listener_);
    const KoxStdCallbackInfo plain = {"probe", "1.2",   "company", nullptr,
                                      nullptr, nullptr, 0};
    koxSessionAddStdCallback(listener_, info != nullptr ? info : &plain,
                             nullptr);
    list_ = koxSessionNewList();
    koxSessionAddList(list_, listener_);
    thread_ = std::thread([this, serve_ms] {
      result_ = koxSessionDispatch(list_, serve_ms, 1);
      done_ = true;
    });
  }
  ~Probe() {
    Join();
    koxSessionFreeList(&list_);
  }
  bool ok() const { return list_ != nullptr; }
  int port() const { return listener_->conn.local_port(); }
  KoxSession* listener() const { return listener_; }
  KoxSessionList* list() const { return list_; }
  int Join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool done() const { return done_; }

 private:
  KoxSession* listener_ = nullptr;
  KoxSessionList* list_ = nullptr;
  std::thread thread_;
  std::atomic<int> result_{-100};
  std::atomic<bool> done_{false};
};

// The reply header of status 11 ("command not found") for sequence 7.
// Each element is its key, type code and size as texts, then the data.
const std::string kNotFoundHeader(
    "mtype\0"
    "7\0"
    "4\0"
    "200\0"
    "status\0"
    "1\0"
    "3\0"
    "11\0"
    "seq\0"
    "1\0"
    "2\0"
    "7\0",
    38);

std::vector<std::string> Keys(PDS* pds) {
  std::vector<std::string> keys;
  char* key = nullptr;
  pdsRewind(pds);
  while (pdsGetNext(pds, &key, nullptr, nullptr, nullptr) == 0) {
    keys.emplace_back(key);
  }
  return keys;
}

std::string TextOf(PDS* pds, const char* key) {
  char* text = nullptr;
  if (pdsGet_CPCH(pds, key, &text) != 0 || text == nullptr) return "(none)";
  return text;
}

int IntOf(PDS* pds, const char* key) {
  int32_t v = -999;
  pdsGet_INT(pds, key, &v);
  return v;
}

// Stops a probe that is still serving and checks how its loop ended.
void StopProbe(Probe& probe) {
  Peer peer(probe.port());
  ASSERT_TRUE(peer.Request("_stop", 1));
  peer.Frame();
  EXPECT_EQ(probe.Join(), 4);
}

// A probe served in this client process and one raw peer connected to it.
// Each test ends with StopProbe, which checks how the loop ended.
class DispatchProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(process_.ok()) << process_.error();
    probe_.emplace();
    ASSERT_TRUE(probe_->ok());
    peer_.emplace(probe_->port());
  }

  Probe& probe() { return *probe_; }
  Peer& peer() { return *peer_; }

 private:
  ClientProcess process_;
  // Made once the process is up; the peer goes before the probe.
  std::optional<Probe> probe_;
  std::optional<Peer> peer_;
};

TEST(Dispatch, UnknownCommandAndBrokenRequestsLeaveTheLoopServing) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Probe probe;
  ASSERT_TRUE(probe.ok());
  UniquePds no_cmd(test::TextPds({{"mtype", "100"}}));
  struct Case {
    const char* name;
    std::string bytes;
    const char* then;  // "reset", "close", "keep" (open during the check)
    bool probe_closes;
  } cases[] = {
      {"no cmd", test::FrameBytes(no_cmd.get(), nullptr), "keep", false},
      {"frame that never ends", "quarlo/1.0 100 100\r\n\x05mty", "keep", false},
      {"frame cut by a reset", "quarlo/1.0 38 0\r\n\x05mtype\x01", "reset",
       false},
      {"half a frame line", "quarlo/1.0 1", "close", false},
      {"bad frame line", "hello there\r\n", "keep", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer bad(probe.port());
    ASSERT_TRUE(bad.Send(c.bytes));
    if (std::string(c.then) == "reset") bad.socket().Reset();
    if (std::string(c.then) == "close") bad.socket().Close();
    // A stream that cannot be a frame is closed by the probe.
    if (c.probe_closes) {
      EXPECT_NE(bad.Ending(), "open");
    }
    // The loop goes on: an unknown command gets exactly its status 11.
    Peer peer(probe.port());
    ASSERT_TRUE(peer.Request("quarlo", 7));
    EXPECT_EQ(peer.Frame(), "quarlo/1.0 38 0\r\n" + kNotFoundHeader);
  }
  EXPECT_FALSE(probe.done());
  StopProbe(probe);
}

TEST_F(DispatchProbe, StatusWithDetailReportsKeysInOrderAndCallCounts) {
  UniquePds args(pdsCreate());
  pdsPut_INT(args.get(), "detail", 1);
  ASSERT_TRUE(peer().Request("echo", 1));
  peer().Frame();
  ASSERT_TRUE(peer().Request("_status", 2, args.get()));
  ASSERT_NE(peer().Frame(), "");
  EXPECT_EQ(peer().Status(), 0);
  UniquePds data = peer().Data();
  EXPECT_EQ(Keys(data.get()),
            (std::vector<std::string>{"name", "company", "version", "started",
                                      "restarted", "connections", "messages",
                                      "libversion", "libdate", "ssl_mode",
                                      "ssl_cipher", "ssl_version", "stats"}));
  EXPECT_EQ(TextOf(data.get(), "name"), "probe");
  EXPECT_EQ(TextOf(data.get(), "company"), "company");
  EXPECT_EQ(TextOf(data.get(), "version"), "1.2");
  EXPECT_EQ(TextOf(data.get(), "libversion"), "6.01 (64bit)");
  EXPECT_EQ(TextOf(data.get(), "libdate"), "Oct 18 2018");
  EXPECT_EQ(IntOf(data.get(), "connections"), 1);
  EXPECT_EQ(IntOf(data.get(), "messages"), 2);
  EXPECT_GT(IntOf(data.get(), "started"), 0);
  const std::vector<std::pair<std::string, int>> expected = {
      {"echo", 1},   {"args", 0},  {"_status", 1}, {"_command", 0},
      {"_debug", 0}, {"_stop", 0}, {"_restart", 0}};
  for (int i = 0; i < static_cast<int>(expected.size()); ++i) {
    PDS* row = nullptr;
    ASSERT_EQ(pdsGetTable(data.get(), PDS_PDS, "stats", i, &row), 0) << i;
    UniquePds owned(row);
    EXPECT_EQ(TextOf(row, "command"), expected[i].first);
    EXPECT_EQ(IntOf(row, "calls"), expected[i].second) << expected[i].first;
  }
  PDS* extra = nullptr;
  EXPECT_NE(pdsGetTable(data.get(), PDS_PDS, "stats", 7, &extra), 0);
  pdsDelete(extra);
  StopProbe(probe());
}

TEST_F(DispatchProbe, CommandListWithFormatsAndAccessLevels) {
  UniquePds args(pdsCreate());
  pdsPut_INT(args.get(), "detail", 2);
  ASSERT_TRUE(peer().Request("_command", 3, args.get()));
  ASSERT_NE(peer().Frame(), "");
  EXPECT_EQ(peer().Status(), 0);
  UniquePds data = peer().Data();
  struct Row {
    const char* command;
    const char* format;  // NULL: an element of size 0
    int access;
  } rows[] = {
      {"echo", nullptr, 0},
      {"args", kArgsParams, 0},
      {"_status", "detail%d", 0},
      {"_command", "detail%d", 0},
      {"_debug", "level%d,trunc_size%d,trunc_time%d,now%d", 1},
      {"_stop", nullptr, 3},
      {"_restart", nullptr, 3},
  };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(rows[i].command);
    PDS* row = nullptr;
    ASSERT_EQ(pdsGetTable(data.get(), PDS_PDS, "commands", i, &row), 0);
    UniquePds owned(row);
    EXPECT_EQ(Keys(row),
              (std::vector<std::string>{"command", "format", "access"}));
    EXPECT_EQ(TextOf(row, "command"), rows[i].command);
    int32_t type = 0;
    int64_t size = -1;
    char* key = nullptr;
    pdsRewind(row);
    pdsGetNext(row, &key, nullptr, nullptr, nullptr);
    pdsGetNext(row, &key, &type, &size, nullptr);
    EXPECT_EQ(type, PDS_PCH);
    if (rows[i].format == nullptr) {
      EXPECT_EQ(size, 0);
    } else {
      EXPECT_EQ(TextOf(row, "format"), rows[i].format);
    }
    EXPECT_EQ(IntOf(row, "access"), rows[i].access);
  }
  // One command by name; an unknown one gives 4.
  UniquePds one(test::TextPds({{"command", "_debug"}}));
  ASSERT_TRUE(peer().Request("_command", 4, one.get()));
  peer().Frame();
  EXPECT_EQ(peer().Status(), 0);
  EXPECT_EQ(Keys(peer().Data().get()),
            (std::vector<std::string>{"command", "format", "access"}));
  UniquePds none(test::TextPds({{"command", "nope"}}));
  ASSERT_TRUE(peer().Request("_command", 5, none.get()));
  peer().Frame();
  EXPECT_EQ(peer().Status(), 4);
  EXPECT_FALSE(probe().done());  // the probe goes on serving
  StopProbe(probe());
}

TEST(Dispatch, DebugSetsLogAndTraceLevels) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(2);
  Probe probe;
  ASSERT_TRUE(probe.ok());
  Peer peer(probe.port());
  UniquePds args(pdsCreate());
  pdsPut_INT(args.get(), "level", 5);
  ASSERT_TRUE(peer.Request("_debug", 1, args.get()));
  peer.Frame();
  EXPECT_EQ(peer.Status(), 0);
  EXPECT_EQ(koxLogGetLevel(), 5);
  EXPECT_EQ(ClientState().message_trace_mode, 2);
  EXPECT_EQ(ClientState().message_trace_level, 0);
  EXPECT_EQ(ClientState().socket_log_level, 0);
  // "_debug" needs access level 1: one check with the controller.
  EXPECT_EQ(p.Frames("controller", "verify_login").size(), 1u);
  StopProbe(probe);
}

// Values handed to a handler are bounded by their one-word slot, whatever
// the request holds; missing or wrongly typed ones are 0.
TEST_F(DispatchProbe, ArgumentListsFillOneWordSlots) {
  g_seen = Seen{};  // other tests in this binary call "args" too
  const std::string big(100, 'x');
  UniquePds full(test::TextPds({{"name", "disk"}}));
  pdsPut_VOID(full.get(), "raw", big.data(), big.size());
  pdsPut_F(full.get(), "ratio", 0.5);
  ASSERT_TRUE(peer().Request("args", 1, full.get()));
  peer().Frame();
  EXPECT_EQ(peer().Status(), 0);
  EXPECT_EQ(TextOf(peer().Data().get(), "name"), "disk");
  intptr_t eight = 0;
  std::memcpy(&eight, big.data(), sizeof eight);
  intptr_t three = 0;
  std::memcpy(&three, big.data(), 3);
  double half = 0;
  std::memcpy(&half, &g_seen.values[5], sizeof half);
  EXPECT_EQ(g_seen.values[1], eight);
  EXPECT_EQ(g_seen.values[2], three);
  EXPECT_EQ(g_seen.values[3], 100);
  EXPECT_EQ(g_seen.values[4], PDS_VOID);
  EXPECT_EQ(half, 0.5);
  for (int i = 6; i < 16; ++i) EXPECT_EQ(g_seen.values[i], 0) << i;

  UniquePds nested(pdsCreate());
  UniquePds wrong(pdsCreate());
  pdsPut_PDS(wrong.get(), "name", nested.get());
  for (PDS* data : {static_cast<PDS*>(nullptr), wrong.get()}) {
    ASSERT_TRUE(peer().Request("args", 2, data));
    peer().Frame();
    EXPECT_EQ(peer().Status(), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g_seen.values[i], 0) << i;
  }
  EXPECT_EQ(g_seen.calls, 3);
  StopProbe(probe());
}

int Stops(KoxCallback*) { return 11; }

TEST(Dispatch, StopAndRestartEndTheLoop) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    const char* cmd;
    int shutdown;  // -1: no "shutdown" in the request
    int option;
    bool stop_handler;
    int status;
    int result;
  } cases[] = {
      {"_stop", -1, 0, false, 0, 4}, {"_stop", 1, 0, false, 0, 4},
      {"_stop", 1, 1, false, 7, 11}, {"_stop", 0, 1, false, 0, 4},
      {"_stop", -1, 0, true, 0, 11}, {"_restart", -1, 0, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) +
                 " shutdown=" + std::to_string(c.shutdown) +
                 " option=" + std::to_string(c.option));
    const KoxStdCallbackInfo info = {
        "probe", "1",     "co", c.stop_handler ? Stops : nullptr,
        nullptr, nullptr, 0};
    Probe probe(c.option, &info);
    ASSERT_TRUE(probe.ok());
    Peer peer(probe.port());
    UniquePds args(pdsCreate());
    if (c.shutdown >= 0) pdsPut_INT(args.get(), "shutdown", c.shutdown);
    ASSERT_TRUE(peer.Request(c.cmd, 1, args.get()));
    ASSERT_NE(peer.Frame(), "");
    EXPECT_EQ(peer.Status(), c.status);
    EXPECT_EQ(probe.Join(), c.result);
  }
}

TEST(Dispatch, CloseResetsTheConnectionAndTheListenerKeepsItsCommands) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Probe probe;
  ASSERT_TRUE(probe.ok());
  {
    Peer first(probe.port());
    UniquePds text(test::TextPds({{"text", "one"}}));
    ASSERT_TRUE(first.Request("echo", 1, text.get()));
    first.Frame();
    EXPECT_EQ(TextOf(first.Data().get(), "echo"), "one");
    ASSERT_TRUE(first.Request("_close", 2));
    EXPECT_EQ(first.Ending(), "reset");
  }
  {
    // A connection that closes in order is freed too.
    Peer second(probe.port());
    ASSERT_TRUE(second.Request("echo", 1));
    second.Frame();
    second.socket().Close();
  }
  // The next connection still has both commands of the listener.
  Peer third(probe.port());
  UniquePds text(test::TextPds({{"text", "three"}}));
  ASSERT_TRUE(third.Request("echo", 1, text.get()));
  third.Frame();
  EXPECT_EQ(TextOf(third.Data().get(), "echo"), "three");
  UniquePds name(test::TextPds({{"name", "n"}}));
  ASSERT_TRUE(third.Request("args", 2, name.get()));
  third.Frame();
  EXPECT_EQ(TextOf(third.Data().get(), "name"), "n");
  ASSERT_TRUE(third.Request("_stop", 3));
  third.Frame();
  EXPECT_EQ(probe.Join(), 4);
  int records = 0;
  for (KoxCallback* r = probe.listener()->dispatch.callbacks(); r != nullptr;
       r = r->next) {
    ++records;
  }
  EXPECT_EQ(records, 7);
  EXPECT_EQ(probe.listener()->dispatch.connections(), 3);
}

// The request the "keep" command's handler kept last, and the connections
// the probe closed.
std::atomic<KoxMessage*> g_kept{nullptr};
std::atomic<int> g_closed{0};

int KeepCommand(KoxCallback* record, PDS*) {
  g_kept = record->message;
  record->message = nullptr;
  return 0;
}

int CountClose(KoxSession*, int) {
  ++g_closed;
  return 0;
}

// A handler keeps its request and a worker thread answers it later: to its
// client while that is connected; after the client left and the dispatcher
// freed its session, the reply fails with 2 and touches nothing freed
// (the sanitizer build would see it), nor reaches the connection that took
// the freed one's place.
TEST(Dispatch, KeptRequestIsAnsweredLaterOrFailsOnceItsClientLeft) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  const KoxStdCallbackInfo info = {"probe", "1",        "co", nullptr,
                                   nullptr, CountClose, 0};
  Probe probe(0, &info, [](KoxSession* listener) {
    koxSessionAddCallbackPds(listener, "keep", KeepCommand, nullptr, 0);
  });
  ASSERT_TRUE(probe.ok());
  for (const bool client_leaves : {false, true}) {
    SCOPED_TRACE(client_leaves ? "client left" : "client waits");
    g_kept = nullptr;
    const int closed = g_closed;
    std::optional<Peer> client(std::in_place, probe.port());
    ASSERT_TRUE(client->Request("keep", 5));
    ASSERT_TRUE(test::WaitUntil([] { return g_kept.load() != nullptr; },
                                std::chrono::seconds(30)));
    std::optional<Peer> other;
    if (client_leaves) {
      // It resets: a client that only ended its side would still be owed
      // its reply.
      plat::SetLinger(client->socket().fd(), true, 0);
      client.reset();
      ASSERT_TRUE(test::WaitUntil([&] { return g_closed > closed; },
                                  std::chrono::seconds(30)));
      // A request served after the close shows the loop is past the free.
      other.emplace(probe.port());
      ASSERT_TRUE(other->Request("quarlo", 7));
      ASSERT_EQ(other->Frame(), "quarlo/1.0 38 0\r\n" + kNotFoundHeader);
    }
    int rc = -100;
    std::thread worker([&] {
      UniquePds out(test::TextPds({{"late", "yes"}}));
      KoxMessage* kept = g_kept.exchange(nullptr);
      rc = koxSendReply(kept, 0, out.get());
      koxMsgFree(kept);
    });
    worker.join();
    if (client_leaves) {
      EXPECT_EQ(rc, KOX_COMM_ERROR);
      EXPECT_EQ(other->Frame(300), "");
    } else {
      EXPECT_EQ(rc, 0);
      ASSERT_NE(client->Frame(), "");
      EXPECT_EQ(IntOf(client->Header().get(), "seq"), 5);
      EXPECT_EQ(TextOf(client->Data().get(), "late"), "yes");
    }
  }
  StopProbe(probe);
}

// --- A busy probe: clients that misbehave beside clients that must be served

// The data of the "echo" reply to `m`.
UniquePds EchoData(const KoxMessage* m) {
  char* text = nullptr;
  UniquePds out(pdsCreate());
  if (pdsGet_CPCH(m->data, "text", &text) == 0) {
    pdsPut_PCH(out.get(), "echo", text);
  }
  return out;
}

// Requests a handler keeps and hands to this thread, which answers each
// with the data `answer` makes for it, `delay` after it came, in the order
// they came.
class Worker {
 public:
  using Answer = UniquePds (*)(const KoxMessage*);
  explicit Worker(Answer answer, std::chrono::milliseconds delay =
                                     std::chrono::milliseconds(0))
      : answer_(answer), delay_(delay), thread_([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ready_.notify_all();
    thread_.join();
    for (const Kept& k : queue_) koxMsgFree(k.request);
  }
  void Hand(KoxMessage* m) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({m, std::chrono::steady_clock::now() + delay_});
    }
    ready_.notify_one();
  }

 private:
  struct Kept {
    KoxMessage* request;
    std::chrono::steady_clock::time_point due;
  };
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const Kept k = queue_.front();
      if (ready_.wait_until(lock, k.due, [&] { return stop_; })) return;
      queue_.pop_front();
      lock.unlock();
      koxSendReply(k.request, 0, answer_(k.request).get());
      koxMsgFree(k.request);
      lock.lock();
    }
  }

  const Answer answer_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Kept> queue_;
  bool stop_ = false;
  std::thread thread_;
};
Worker* g_worker = nullptr;

// A handler that keeps its request (counted in `count`) for `worker`.
int HandOn(KoxCallback* record, Worker* worker, std::atomic<int>* count) {
  ++*count;
  KoxMessage* m = record->message;
  record->message = nullptr;
  worker->Hand(m);
  return 0;
}

int WorkCommand(KoxCallback* record, PDS*) {
  return HandOn(record, g_worker, &g_echoes);
}

void AddWork(KoxSession* listener) {
  koxSessionAddCallbackPds(listener, "work", WorkCommand, nullptr, 0);
}

// A request of `cmd` whose "text" is `bytes` long, as its frame.
std::string BigRequest(const char* cmd, int seq, std::size_t bytes) {
  UniquePds h(test::TextPds({{"mtype", "100"}, {"cmd", cmd}}));
  pdsPut_INT(h.get(), "seq", seq);
  const std::string text(bytes, 'x');
  UniquePds data(test::TextPds({{"text", text.c_str()}}));
  return test::FrameBytes(h.get(), data.get());
}

// How sending on a peer's non-blocking socket ended.
enum class Sent { kAll, kTimedOut, kRefused };

// Sends all of `bytes` on `peer`, waiting for room as long as the probe
// reads them, until `give_up`. kRefused when the probe closed the
// connection first.
Sent SendWaiting(Peer& peer, const std::string& bytes,
                 std::chrono::steady_clock::time_point give_up) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = plat::Send(peer.socket().fd(), bytes.data() + done,
                              bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && plat::NetLastError() == plat::kNetWouldBlock) {
      if (std::chrono::steady_clock::now() >= give_up) return Sent::kTimedOut;
      plat::WaitWritable(peer.socket().fd(), 100);
    } else {
      return Sent::kRefused;
    }
  }
  return Sent::kAll;
}

// Sends `count` requests on `peer` (kUntilClosed: as many as go), waiting
// for room as long as the probe reads them, until one cannot go out: true
// when the probe closed the connection first, false when all went or it
// took none for a minute. (How many go in before a probe closes a client
// whose replies pile up depends on how fast it reads beside them, which a
// worker writes on a thread of its own.)
constexpr int kUntilClosed = -1;
bool Flood(Peer& peer, const char* cmd, int count = kUntilClosed) {
  const std::string request = BigRequest(cmd, 1, 60 << 10);
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; count == kUntilClosed || i < count; ++i) {
    const Sent sent = SendWaiting(peer, request, give_up);
    if (sent != Sent::kAll) return sent == Sent::kRefused;
  }
  return false;
}

// One client that never reads its replies, one that reads a little now
// and then, one that closes in the middle of a request and one that stays
// idle: the probe, answering on its own thread ("echo") or from a worker
// ("work"), serves the well-behaved clients beside them in time and closes
// those whose replies pile up.
TEST(DispatchBusy, ClientsThatDoNotReadHoldUpOnlyThemselves) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Worker worker(EchoData);
  g_worker = &worker;
  for (const char* cmd : {"echo", "work"}) {
    SCOPED_TRACE(cmd);
    Probe probe(0, nullptr, AddWork);
    ASSERT_TRUE(probe.ok());
    struct Misbehaving {
      explicit Misbehaving(const char* n) : name(n) {}
      const char* name;
      std::optional<Peer> peer;
      std::thread thread;
      std::atomic<bool> closed_by_probe{false};
    } bad[4] = {Misbehaving("never reads"), Misbehaving("trickles"),
                Misbehaving("closes mid-request"), Misbehaving("idle")};
    const int before = g_echoes;
    for (Misbehaving& b : bad) {
      b.peer.emplace(probe.port());
      ASSERT_TRUE(b.peer->ok());
      // Little room in the kernel on its side: its replies wait at the
      // probe.
      plat::SetBufferSizesForTest(b.peer->socket().fd(), 64 << 10);
    }
    bad[0].thread = std::thread(
        [&b = bad[0], cmd] { b.closed_by_probe = Flood(*b.peer, cmd); });
    std::atomic<bool> flooding{true};
    bad[1].thread = std::thread([&b = bad[1], cmd, &flooding] {
      std::thread reader([&] {
        char buf[64 << 10];
        while (flooding) {
          plat::Recv(b.peer->socket().fd(), buf, sizeof buf);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      b.closed_by_probe = Flood(*b.peer, cmd);
      flooding = false;
      reader.join();
    });
    {
      const std::string request = BigRequest(cmd, 1, 60 << 10);
      EXPECT_TRUE(bad[2].peer->Send(request.substr(0, request.size() / 2)));
      bad[2].peer->socket().Close();
    }
    // Three well-behaved clients, three requests each, once the replies
    // of the flooding ones fill what the kernel holds for them.
    EXPECT_TRUE(test::WaitUntil([&] { return g_echoes - before >= 150; },
                                std::chrono::seconds(30)));
    std::vector<std::thread> good;
    std::atomic<int> answered{0};
    for (int c = 0; c < 3; ++c) {
      good.emplace_back([&, c] {
        Peer peer(probe.port());
        for (int r = 0; r < 3; ++r) {
          const std::size_t size = (60 << 10) + c * 100 + r;
          if (!peer.Send(BigRequest(cmd, r, size))) return;
          if (peer.Frame(30000).empty()) return;
          char* echo = nullptr;
          if (pdsGet_CPCH(peer.Data().get(), "echo", &echo) == 0 &&
              std::string(echo) == std::string(size, 'x')) {
            ++answered;
          }
        }
      });
    }
    for (std::thread& t : good) t.join();
    EXPECT_EQ(answered, 9);
    // Those whose replies piled up past the bound were closed.
    for (int i : {0, 1}) {
      bad[i].thread.join();
      EXPECT_TRUE(bad[i].closed_by_probe) << bad[i].name;
    }
    EXPECT_EQ(bad[3].peer->Ending(100), "open");
    StopProbe(probe);
  }
  g_worker = nullptr;
}

// The write clock of the connections, moved on by the test.
std::atomic<int64_t> g_write_clock_offset{0};
int64_t MovedWriteClock() {
  return plat::NowMs() + g_write_clock_offset.load();
}

// Replies that wait at the probe while the client takes none of them for
// the write's give-up time: the probe closes that connection.
TEST(DispatchBusy, ReplyOutputNobodyTakesForTheWriteTimeOutClosesIt) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  g_write_clock_offset = 0;
  SetSockWriteClockForTest(MovedWriteClock);
  {
    const KoxStdCallbackInfo info = {"probe", "1",        "co", nullptr,
                                     nullptr, CountClose, 0};
    Probe probe(0, &info);
    ASSERT_TRUE(probe.ok());
    Peer stalled(probe.port());
    ASSERT_TRUE(stalled.ok());
    plat::SetBufferSizesForTest(stalled.socket().fd(), 16 << 10);
    const int before = g_echoes;
    // More than the kernel holds, less than the probe's bound.
    constexpr int kRequests = 100;
    ASSERT_FALSE(Flood(stalled, "echo", kRequests));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return g_echoes - before == kRequests; },
        std::chrono::seconds(30)));
    // The others are served meanwhile.
    Peer other(probe.port());
    ASSERT_TRUE(other.Request("quarlo", 7));
    EXPECT_EQ(other.Frame(30000), "quarlo/1.0 38 0\r\n" + kNotFoundHeader);
    // Closed without the client reading anything.
    const int closed = g_closed;
    g_write_clock_offset = 61000;
    EXPECT_TRUE(test::WaitUntil([&] { return g_closed > closed; },
                                std::chrono::seconds(30)));
    EXPECT_NE(stalled.Ending(30000), "open");
    StopProbe(probe);
  }
  SetSockWriteClockForTest(nullptr);
}

// --- Queued replies: clients that end their side, the output budget, and
// --- kept requests in their thousands

// "blob": answers with "blob", "size" letters of the request's sequence
// number, so that a client tells each reply's bytes and their order.
char BlobLetter(int seq) { return static_cast<char>('a' + seq % 26); }

// The data of the reply to "blob" `seq` whose request asks for `body`'s
// "size".
UniquePds BlobData(int seq, PDS* body) {
  int32_t size = 0;
  pdsGet_INT(body, "size", &size);
  const std::string blob(static_cast<std::size_t>(std::max(size, 0)),
                         BlobLetter(seq));
  UniquePds out(pdsCreate());
  pdsPut_PCH(out.get(), "blob", blob.c_str());
  return out;
}

std::atomic<int> g_blobs{0};

int BlobCommand(KoxCallback* record, PDS* body) {
  ++g_blobs;
  koxCallbackReply(record, 0, BlobData(record->message->seq, body).get());
  return 0;
}

// Kept "blob" requests ("keepblob") go to a worker that answers as "blob"
// does.
UniquePds BlobAnswer(const KoxMessage* m) { return BlobData(m->seq, m->data); }
Worker* g_answerer = nullptr;

int KeepBlobCommand(KoxCallback* record, PDS*) {
  return HandOn(record, g_answerer, &g_blobs);
}

void AddBlob(KoxSession* listener) {
  koxSessionAddCallbackPds(listener, "blob", BlobCommand, nullptr, 0);
  koxSessionAddCallbackPds(listener, "keepblob", KeepBlobCommand, nullptr, 0);
}

// The request `cmd` ("blob" or "keepblob") `seq` asking for `size`
// letters, with `pad` bytes more of data.
std::string BlobRequest(int seq, int size, const char* cmd = "blob",
                        std::size_t pad = 0) {
  UniquePds h(test::TextPds({{"mtype", "100"}, {"cmd", cmd}}));
  pdsPut_INT(h.get(), "seq", seq);
  UniquePds data(pdsCreate());
  pdsPut_INT(data.get(), "size", size);
  if (pad > 0) pdsPut_PCH(data.get(), "pad", std::string(pad, 'p').c_str());
  return test::FrameBytes(h.get(), data.get());
}

// True when the peer's next frame is the whole reply to "blob" `seq` of
// `size`.
bool BlobReplyCame(Peer& peer, int seq, int size) {
  if (peer.Frame(30000).empty() || peer.Status() != 0 ||
      IntOf(peer.Header().get(), "seq") != seq) {
    return false;
  }
  return TextOf(peer.Data().get(), "blob") ==
         std::string(static_cast<std::size_t>(size), BlobLetter(seq));
}

// Requests "blob" 1..`count` of `size`, sent at once, then the end of the
// client's side of the stream (after half a request more with
// `cut_request`). True when all of it went out.
bool SendBlobsAndEnd(Peer& peer, int count, int size, bool cut_request) {
  std::string bytes;
  for (int seq = 1; seq <= count; ++seq) bytes += BlobRequest(seq, size);
  if (cut_request) {
    const std::string last = BlobRequest(count + 1, size);
    bytes += last.substr(0, last.size() / 2);
  }
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  return SendWaiting(peer, bytes, give_up) == Sent::kAll &&
         plat::Shutdown(peer.socket().fd(), plat::kShutdownSend) == 0;
}

// Clients that send their requests at once and end their side of the
// stream before they read: each gets every reply to the requests that
// arrived whole, in order and byte for byte, then the end of the stream
// (a request cut short by the end is dropped). Two clients of each kind
// at once; the slow ones take their replies long after they ended their
// side.
TEST(DispatchBusy, ClientsThatEndTheirSideGetEveryReplyThenTheEnd) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Probe probe(0, nullptr, AddBlob);
  ASSERT_TRUE(probe.ok());
  struct Case {
    const char* name;
    int replies;
    int size;
    int pause_ms;  // before each reply is read
    bool cut_request;
  } cases[] = {
      {"three of 4 MB", 3, 4 << 20, 0, false},
      {"twenty of 200 KB", 20, 200 << 10, 0, false},
      {"six of 1 MB, read slowly", 6, 1 << 20, 200, false},
      {"two of 1 MB and a request cut short", 2, 1 << 20, 0, true},
  };
  struct Outcome {
    bool sent = false;
    int whole_replies = 0;
    std::string ending;
  };
  constexpr int kEach = 2;
  Outcome outcomes[std::size(cases)][kEach];
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    for (int i = 0; i < kEach; ++i) {
      clients.emplace_back([&, c, i] {
        const Case& k = cases[c];
        Outcome& out = outcomes[c][i];
        Peer peer(probe.port());
        if (!peer.ok()) return;
        if (k.pause_ms > 0) {
          // Little room on its side: the replies wait at the probe.
          plat::SetBufferSizesForTest(peer.socket().fd(), 16 << 10);
        }
        out.sent = SendBlobsAndEnd(peer, k.replies, k.size, k.cut_request);
        for (int seq = 1; seq <= k.replies; ++seq) {
          std::this_thread::sleep_for(std::chrono::milliseconds(k.pause_ms));
          if (!BlobReplyCame(peer, seq, k.size)) break;
          ++out.whole_replies;
        }
        out.ending = peer.Ending(30000);
      });
    }
  }
  for (std::thread& t : clients) t.join();
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    for (const Outcome& out : outcomes[c]) {
      EXPECT_TRUE(out.sent);
      EXPECT_EQ(out.whole_replies, cases[c].replies);
      EXPECT_EQ(out.ending, "closed");
    }
  }
  // Nothing of theirs waits at the probe any more.
  EXPECT_TRUE(test::WaitUntil([] { return WaitingOutputBytes() == 0; },
                              std::chrono::seconds(30)));
  StopProbe(probe);
}

// Clients that send requests a handler keeps and a worker answers 30 ms
// later, and end their side of the stream at once: each gets every reply,
// in order and byte for byte, then the end, with the requests and the end
// arriving across the probe's receive buffer (sizes around it and its
// double) and replies the socket takes at once or not. A request kept and
// never answered holds the connection for its own time-out, else the
// write's give-up time, from the end (on the write's clock), no longer; a
// client that resets after its requests is closed at once.
TEST(DispatchBusy, ClientsThatEndTheirSideGetTheRepliesWorkersMakeLater) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Worker answerer(BlobAnswer, std::chrono::milliseconds(30));
  g_answerer = &answerer;
  g_write_clock_offset = 0;
  SetSockWriteClockForTest(MovedWriteClock);
  {
    const KoxStdCallbackInfo info = {"probe", "1",        "co", nullptr,
                                     nullptr, CountClose, 0};
    Probe probe(0, &info, [](KoxSession* listener) {
      AddBlob(listener);
      koxSessionAddCallbackPds(listener, "keep", KeepCommand, nullptr, 0);
    });
    ASSERT_TRUE(probe.ok());
    // The three requests' bytes, `ring` the probe's receive buffer.
    constexpr std::size_t kRing = 8192;
    const auto padded = [](std::size_t total, int size) {
      const std::size_t bare = 3 * BlobRequest(1, size, "keepblob").size();
      return total > bare ? (total - bare) / 3 : 0;
    };
    struct Case {
      std::size_t requests_bytes;  // about
      int reply;
    };
    std::vector<Case> cases;
    for (const std::size_t bytes :
         {std::size_t{0}, kRing - 1, kRing, kRing + 1, 2 * kRing - 1,
          2 * kRing, 2 * kRing + 1, 5 * kRing}) {
      for (const int reply : {100, 1 << 20}) cases.push_back({bytes, reply});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.requests_bytes) + " bytes of requests, " +
                   std::to_string(c.reply) + " bytes each reply");
      Peer peer(probe.port());
      ASSERT_TRUE(peer.ok());
      const std::size_t pad = padded(c.requests_bytes, c.reply);
      std::string requests;
      for (int seq = 1; seq <= 3; ++seq) {
        requests += BlobRequest(seq, c.reply, "keepblob", pad);
      }
      // One send, the end right after it.
      ASSERT_EQ(SendWaiting(peer, requests, std::chrono::steady_clock::now() +
                                                std::chrono::seconds(30)),
                Sent::kAll);
      ASSERT_EQ(plat::Shutdown(peer.socket().fd(), plat::kShutdownSend), 0);
      for (int seq = 1; seq <= 3; ++seq) {
        EXPECT_TRUE(BlobReplyCame(peer, seq, c.reply)) << seq;
      }
      EXPECT_EQ(peer.Ending(30000), "closed");
    }
    // A kept request never answered: the connection waits for its reply
    // as long as the request's own time-out says, else the write's
    // give-up time, counted from the client's end; no longer.
    struct Unanswered {
      int tout;  // 0: none
      int wait_ms;
    } unanswered[] = {{0, 60000}, {5, 5000}, {120, 120000}};
    for (const Unanswered& u : unanswered) {
      SCOPED_TRACE("never answered, time-out " + std::to_string(u.tout));
      g_kept = nullptr;
      const int closed = g_closed;
      Peer peer(probe.port());
      UniquePds h(test::TextPds({{"mtype", "100"}, {"cmd", "keep"}}));
      pdsPut_INT(h.get(), "seq", 5);
      if (u.tout > 0) pdsPut_INT(h.get(), "tout", u.tout);
      ASSERT_TRUE(peer.Send(test::FrameBytes(h.get(), nullptr)));
      ASSERT_TRUE(test::WaitUntil([] { return g_kept.load() != nullptr; },
                                  std::chrono::seconds(30)));
      ASSERT_EQ(plat::Shutdown(peer.socket().fd(), plat::kShutdownSend), 0);
      EXPECT_EQ(peer.Ending(300), "open");
      g_write_clock_offset += u.wait_ms - 2000;
      EXPECT_EQ(peer.Ending(300), "open");
      EXPECT_EQ(g_closed, closed);
      g_write_clock_offset += 2000;
      EXPECT_EQ(peer.Ending(30000), "closed");
      KoxMessage* kept = g_kept.exchange(nullptr);
      EXPECT_TRUE(test::WaitUntil([&] { return g_closed > closed; },
                                  std::chrono::seconds(30)));
      EXPECT_EQ(koxSendReply(kept, 0, nullptr), KOX_COMM_ERROR);
      koxMsgFree(kept);
    }
    {
      SCOPED_TRACE("a client that resets after its requests");
      const int closed = g_closed;
      Peer peer(probe.port());
      ASSERT_TRUE(peer.Request("keep", 6));
      ASSERT_TRUE(test::WaitUntil([] { return g_kept.load() != nullptr; },
                                  std::chrono::seconds(30)));
      plat::SetLinger(peer.socket().fd(), true, 0);
      peer.socket().Close();
      EXPECT_TRUE(test::WaitUntil([&] { return g_closed > closed; },
                                  std::chrono::seconds(30)));
      KoxMessage* kept = g_kept.exchange(nullptr);
      EXPECT_EQ(koxSendReply(kept, 0, nullptr), KOX_COMM_ERROR);
      koxMsgFree(kept);
    }
    StopProbe(probe);
  }
  SetSockWriteClockForTest(nullptr);
  g_answerer = nullptr;
}

// The output waiting at a probe for all its clients and the slow-reader
// size, set small for a test through their library variables; the
// defaults again afterwards.
class OutputLimits {
 public:
  OutputLimits(int budget, int slow) {
    ok_ = koxSetVarInt(KOX_VAR_MAX_WAITING_OUTPUT_SIZE, budget) == KOX_OK &&
          koxSetVarInt(KOX_VAR_SLOW_READER_OUTPUT_SIZE, slow) == KOX_OK;
  }
  ~OutputLimits() {
    SetWaitingOutputBudget(kDefaultWaitingOutputBudget);
    SetSlowReaderOutputSize(kDefaultSlowReaderOutputSize);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The most output that waited at once, sampled while it lives.
class PeakOutput {
 public:
  PeakOutput()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max<int64_t>(peak_, WaitingOutputBytes());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~PeakOutput() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

// The "host/port" text the probe gives a peer.
std::string PeerText(Peer& peer) {
  plat::SocketAddress local{};
  int length = 0;
  plat::GetSockName(peer.socket().fd(), &local, &length);
  char text[kAddressTextSize];
  sockAddrToText(local.bytes, text);
  return text;
}

// A table of clients, each run while those before it that are still
// connected stay so, against a probe whose output budget is 4 MiB and
// slow-reader size 512 KiB: one that ends its side after pipelined
// requests and one that reads at once are served whole; one that never
// reads is cut off (one log line naming it) once its replies take the
// output past the budget, which it never passes by more than one reply;
// one that keeps reading a little is cut off once its output stayed above
// the slow-reader size for the write's time-out (on the write's clock),
// not before; one that never reads a reply that the kernel and the budget
// hold together keeps what the kernel does not take of it waiting while a client with nothing waiting is still served, until the
// time-out; one that never reads a reply larger than the whole budget is
// cut off at once (every queued byte counts, the first reply's too). The
// output is counted in queued bytes.
TEST(DispatchBusy, SlowConsumersAreCutOffWithinTheOutputBudget) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  constexpr int kBudget = 4 << 20;
  constexpr int kSlow = 512 << 10;
  OutputLimits limits(kBudget, kSlow);
  ASSERT_TRUE(limits.ok());
  g_write_clock_offset = 0;
  SetSockWriteClockForTest(MovedWriteClock);
  {
    const KoxStdCallbackInfo info = {"probe", "1",        "co", nullptr,
                                     nullptr, CountClose, 0};
    Probe probe(0, &info, AddBlob, 120000);
    ASSERT_TRUE(probe.ok());
    enum class Kind {
      kEndsItsSide,
      kFast,
      kNeverReads,
      kTrickles,
      kHolds,
      kPassesAlone
    };
    struct Client {
      const char* name;
      Kind kind;
      int requests;
      int size;
    } clients[] = {
        {"ends its side after pipelined requests", Kind::kEndsItsSide, 6,
         256 << 10},
        {"reads at once", Kind::kFast, 20, 1000},
        {"never reads", Kind::kNeverReads, 64, 256 << 10},
        {"trickles", Kind::kTrickles, 8, 768 << 10},
        {"never reads one reply of what the kernel and the budget hold",
         Kind::kHolds, 1, kBudget + (2 << 20)},
        {"never reads one reply larger than the budget", Kind::kPassesAlone,
         1, kBudget + (6 << 20)},
    };
    // True once the probe closed more than `before` connections in all.
    const auto closes = [](int before) {
      return test::WaitUntil([&] { return g_closed > before; },
                             std::chrono::seconds(30));
    };
    const auto output_drops_to = [](int64_t bytes) {
      return test::WaitUntil([&] { return WaitingOutputBytes() <= bytes; },
                             std::chrono::seconds(30));
    };
    const auto give_up = [] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(30);
    };
    for (const Client& c : clients) {
      SCOPED_TRACE(c.name);
      // Each row starts once the probe closed every connection of those
      // before it.
      const int closed = g_closed;
      Peer peer(probe.port());
      ASSERT_TRUE(peer.ok());
      switch (c.kind) {
        case Kind::kEndsItsSide: {
          ASSERT_TRUE(SendBlobsAndEnd(peer, c.requests, c.size, false));
          for (int seq = 1; seq <= c.requests; ++seq) {
            ASSERT_TRUE(BlobReplyCame(peer, seq, c.size)) << seq;
          }
          EXPECT_EQ(peer.Ending(30000), "closed");
          EXPECT_TRUE(closes(closed));
          EXPECT_TRUE(output_drops_to(0));
          break;
        }
        case Kind::kFast:
          for (int seq = 1; seq <= c.requests; ++seq) {
            ASSERT_EQ(SendWaiting(peer, BlobRequest(seq, c.size), give_up()),
                      Sent::kAll);
            ASSERT_TRUE(BlobReplyCame(peer, seq, c.size)) << seq;
          }
          peer.socket().Close();
          EXPECT_TRUE(closes(closed));
          break;
        case Kind::kNeverReads: {
          plat::SetBufferSizesForTest(peer.socket().fd(), 16 << 10);
          test::LogCapture log;
          PeakOutput peak;
          for (int seq = 1; seq <= c.requests; ++seq) {
            if (SendWaiting(peer, BlobRequest(seq, c.size), give_up()) !=
                Sent::kAll) {
              break;
            }
          }
          EXPECT_TRUE(closes(closed));
          const int64_t most = peak.Stop();
          EXPECT_LE(most, kBudget + c.size);
          EXPECT_GT(most, kBudget / 2);
          EXPECT_NE(peer.Ending(30000), "open");
          EXPECT_TRUE(output_drops_to(0));
          const std::string text = log.Text();
          EXPECT_EQ(log.Count("the peer reads too slowly"), 1) << text;
          EXPECT_EQ(log.Count(PeerText(peer) + ": "), 1) << text;
          break;
        }
        case Kind::kTrickles: {
          plat::SetBufferSizesForTest(peer.socket().fd(), 16 << 10);
          test::LogCapture log;
          std::atomic<bool> reading{true};
          std::thread reader([&] {
            char buf[4096];
            while (reading) {
              plat::Recv(peer.socket().fd(), buf, sizeof buf);
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          });
          std::string requests;
          for (int seq = 1; seq <= c.requests; ++seq) {
            requests += BlobRequest(seq, c.size);
          }
          EXPECT_EQ(SendWaiting(peer, requests, give_up()), Sent::kAll);
          EXPECT_TRUE(test::WaitUntil(
              [&] { return WaitingOutputBytes() > kSlow; },
              std::chrono::seconds(30)));
          // It takes some all the time: not cut off before its time.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          EXPECT_EQ(g_closed, closed);
          g_write_clock_offset += 61000;
          EXPECT_TRUE(closes(closed));
          reading = false;
          reader.join();
          EXPECT_TRUE(output_drops_to(0));
          EXPECT_EQ(log.Count("bytes waited to go out for"), 1) << log.Text();
          break;
        }
        case Kind::kHolds: {
          plat::SetBufferSizesForTest(peer.socket().fd(), 16 << 10);
          ASSERT_EQ(SendWaiting(peer, BlobRequest(1, c.size), give_up()),
                    Sent::kAll);
          ASSERT_TRUE(test::WaitUntil(
              [&] { return WaitingOutputBytes() > kBudget / 4; },
              std::chrono::seconds(30)));
          // Beside it, a client with nothing waiting is served.
          {
            Peer other(probe.port());
            for (int seq = 1; seq <= 3; ++seq) {
              ASSERT_EQ(
                  SendWaiting(other, BlobRequest(seq, 1000), give_up()),
                  Sent::kAll);
              ASSERT_TRUE(BlobReplyCame(other, seq, 1000)) << seq;
            }
          }
          EXPECT_TRUE(closes(closed));  // the other client left
          EXPECT_EQ(g_closed, closed + 1);
          g_write_clock_offset += 61000;
          EXPECT_TRUE(closes(closed + 1));
          EXPECT_NE(peer.Ending(30000), "open");
          EXPECT_TRUE(output_drops_to(0));
          break;
        }
        case Kind::kPassesAlone: {
          plat::SetBufferSizesForTest(peer.socket().fd(), 16 << 10);
          test::LogCapture log;
          ASSERT_EQ(SendWaiting(peer, BlobRequest(1, c.size), give_up()),
                    Sent::kAll);
          // Without the write's clock moving.
          EXPECT_TRUE(closes(closed));
          EXPECT_NE(peer.Ending(30000), "open");
          EXPECT_TRUE(output_drops_to(0));
          EXPECT_EQ(log.Count(PeerText(peer) + ": "), 1) << log.Text();
          break;
        }
      }
    }
    StopProbe(probe);
  }
  SetSockWriteClockForTest(nullptr);
}

// A table of probes, each with its output budget set small (what the fast
// readers below may hold at once fits in it) and three kinds of clients: non-readers that each ask for one reply larger than the
// kernel holds for them and never read; then, while those are connected,
// fast readers that pipeline requests and read at full speed, and clients
// that end their side after requests a worker answers later, both at
// once. The budget falls on the non-readers: every fast reader and every
// client that ended its side gets all its replies whole; non-readers are
// cut off until what the others hold is within the budget; the output
// waiting (in queued bytes) never passes the budget by more than what the
// fast readers and the clients that ended their side hold, and one reply.
TEST(DispatchBusy, TheBudgetFallsOnClientsThatLetOutputPileUp) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Worker answerer(BlobAnswer, std::chrono::milliseconds(30));
  g_answerer = &answerer;
  struct Case {
    const char* name;
    int budget;
    int non_readers;
    int non_reader_requests;  // pipelined
    int non_reader_reply;
    int fast;
    int rounds;
    int pipelined;
    int fast_reply;
    const char* fast_cmd;  // answered on the dispatching thread or later
    int enders;            // clients that end their side, 3 requests each
    int ender_reply;
  } cases[] = {
      {"one large reply each, answered at once", 16 << 20, 20, 1, 6 << 20, 3,
       5, 2, 4 << 20, "blob", 2, 300 << 10},
      {"pipelined replies, answered later", 4 << 20, 20, 4, 1 << 20, 2, 3, 2,
       2 << 20, "keepblob", 2, 300 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputLimits limits(c.budget, c.budget);
    ASSERT_TRUE(limits.ok());
    {
      const KoxStdCallbackInfo info = {"probe", "1",        "co", nullptr,
                                       nullptr, CountClose, 0};
      Probe probe(0, &info, AddBlob, 120000);
      ASSERT_TRUE(probe.ok());
      const auto give_up = [] {
        return std::chrono::steady_clock::now() + std::chrono::seconds(30);
      };
      test::LogCapture log(1);
      PeakOutput peak;
      const int blobs = g_blobs;
      std::vector<std::unique_ptr<Peer>> non_readers;
      for (int i = 0; i < c.non_readers; ++i) {
        non_readers.push_back(std::make_unique<Peer>(probe.port()));
        Peer& peer = *non_readers.back();
        ASSERT_TRUE(peer.ok());
        plat::SetBufferSizesForTest(peer.socket().fd(), 16 << 10);
        std::string requests;
        for (int seq = 1; seq <= c.non_reader_requests; ++seq) {
          requests += BlobRequest(seq, c.non_reader_reply);
        }
        // The probe may cut it off before it read them all.
        SendWaiting(peer, requests, give_up());
      }
      ASSERT_TRUE(test::WaitUntil(
          [&] {
            return g_blobs - blobs >= c.non_readers &&
                   WaitingOutputBytes() > c.budget / 2;
          },
          std::chrono::seconds(30)));
      std::atomic<int> fast_done{0};
      std::atomic<int> enders_done{0};
      std::vector<std::thread> clients;
      for (int i = 0; i < c.fast; ++i) {
        clients.emplace_back([&] {
          Peer peer(probe.port());
          for (int r = 0; r < c.rounds; ++r) {
            std::string requests;
            for (int k = 1; k <= c.pipelined; ++k) {
              requests +=
                  BlobRequest(r * c.pipelined + k, c.fast_reply, c.fast_cmd);
            }
            if (SendWaiting(peer, requests, give_up()) != Sent::kAll) return;
            for (int k = 1; k <= c.pipelined; ++k) {
              if (!BlobReplyCame(peer, r * c.pipelined + k, c.fast_reply)) {
                return;
              }
            }
          }
          ++fast_done;
        });
      }
      for (int i = 0; i < c.enders; ++i) {
        clients.emplace_back([&] {
          Peer peer(probe.port());
          std::string requests;
          for (int seq = 1; seq <= 3; ++seq) {
            requests += BlobRequest(seq, c.ender_reply, "keepblob");
          }
          if (SendWaiting(peer, requests, give_up()) != Sent::kAll ||
              plat::Shutdown(peer.socket().fd(), plat::kShutdownSend) != 0) {
            return;
          }
          for (int seq = 1; seq <= 3; ++seq) {
            if (!BlobReplyCame(peer, seq, c.ender_reply)) return;
          }
          if (peer.Ending(30000) == "closed") ++enders_done;
        });
      }
      for (std::thread& t : clients) t.join();
      const int64_t most = peak.Stop();
      EXPECT_EQ(fast_done, c.fast);
      EXPECT_EQ(enders_done, c.enders);
      const int64_t others =
          int64_t{c.fast} * c.pipelined * c.fast_reply +
          int64_t{c.enders} * 3 * c.ender_reply;
      EXPECT_LE(most, c.budget + others +
                          std::max(c.non_reader_reply, c.fast_reply));
      // What the non-readers still connected hold is within the budget.
      EXPECT_LE(WaitingOutputBytes(), c.budget);
      // Cut off with a line naming the client.
      const std::string text = log.Text();
      int cut = 0;
      for (auto& peer : non_readers) {
        cut += text.find(PeerText(*peer) + ": ") != std::string::npos;
      }
      EXPECT_GT(cut, 0);
      std::printf("%s: %d of %d non-readers cut off, at most %lld bytes "
                  "waiting (budget %d)\n",
                  c.name, cut, c.non_readers, static_cast<long long>(most),
                  c.budget);
      non_readers.clear();
      EXPECT_TRUE(test::WaitUntil([] { return WaitingOutputBytes() == 0; },
                                  std::chrono::seconds(30)));
      StopProbe(probe);
    }
  }
  g_answerer = nullptr;
}

// Requests the "keepall" handler keeps, in the order they came.
std::mutex g_kept_all_mu;
std::vector<KoxMessage*> g_kept_all;

int KeepAllCommand(KoxCallback* record, PDS*) {
  std::lock_guard lock(g_kept_all_mu);
  g_kept_all.push_back(record->message);
  record->message = nullptr;
  return 0;
}

void AddKeepAll(KoxSession* listener) {
  koxSessionAddCallbackPds(listener, "keepall", KeepAllCommand, nullptr, 0);
}

std::size_t KeptCount() {
  std::lock_guard lock(g_kept_all_mu);
  return g_kept_all.size();
}

// A worker answers kept requests, oldest first and newest first, while
// 2,000 and while 50,000 are kept: a reply costs about the same in every
// case (a search through the kept requests would make the oldest ones cost
// 25 times more with 25 times as many kept). The client has left, so each
// reply fails with 2 once its route is found and costs little besides:
// the finding is what is timed. Times are compared with each other only,
// with room for a loaded machine.
TEST(DispatchBusy, KeptRequestsAreFoundAtOnceWhateverTheirNumberAndOrder) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  const KoxStdCallbackInfo info = {"probe", "1",        "co", nullptr,
                                   nullptr, CountClose, 0};
  Probe probe(0, &info, AddKeepAll, 300000);
  ASSERT_TRUE(probe.ok());
  struct Cost {
    double oldest_first_ns;
    double newest_first_ns;
  };
  std::map<int, Cost> costs;
  for (const int kept : {2000, 50000}) {
    SCOPED_TRACE(kept);
    {
      std::lock_guard lock(g_kept_all_mu);
      g_kept_all.clear();
    }
    const int closed = g_closed;
    {
      Peer peer(probe.port());
      ASSERT_TRUE(peer.ok());
      std::string requests;
      for (int seq = 0; seq < kept; ++seq) {
        requests += test::RequestFrame("keepall", seq);
      }
      ASSERT_EQ(SendWaiting(peer, requests,
                            std::chrono::steady_clock::now() +
                                std::chrono::seconds(120)),
                Sent::kAll);
      ASSERT_TRUE(test::WaitUntil(
          [&] { return KeptCount() == static_cast<std::size_t>(kept); },
          std::chrono::seconds(120)));
      // It resets: a client that only ended its side would still be owed
      // its replies.
      plat::SetLinger(peer.socket().fd(), true, 0);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return g_closed > closed; },
                                std::chrono::seconds(30)));
    std::vector<KoxMessage*> all;
    {
      std::lock_guard lock(g_kept_all_mu);
      all.swap(g_kept_all);
    }
    // The older half oldest first, then the newer half newest first.
    const int half = kept / 2;
    const auto answer = [&](int from, int to, int step) {
      int failed = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int i = from; i != to; i += step) {
        failed += koxSendReply(all[i], 0, nullptr) == KOX_COMM_ERROR ? 1 : 0;
        koxMsgFree(all[i]);
      }
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      EXPECT_EQ(failed, half);
      return took.count() / half;
    };
    costs[kept].oldest_first_ns = answer(0, half, 1);
    costs[kept].newest_first_ns = answer(kept - 1, half - 1, -1);
  }
  const Cost& few = costs[2000];
  const Cost& many = costs[50000];
  std::printf("per reply: %.0f / %.0f ns with 2,000 kept, %.0f / %.0f ns "
              "with 50,000 (oldest / newest first)\n",
              few.oldest_first_ns, few.newest_first_ns, many.oldest_first_ns,
              many.newest_first_ns);
  constexpr double kRoom = 8.0;
  EXPECT_LT(many.oldest_first_ns, kRoom * few.oldest_first_ns);
  EXPECT_LT(many.newest_first_ns, kRoom * few.newest_first_ns);
  EXPECT_LT(many.oldest_first_ns, kRoom * many.newest_first_ns);
  StopProbe(probe);
}

// A probe may add client sessions of its own to the list it serves, from
// another thread, while the dispatcher waits on it: each is served from
// the dispatcher's next wait on (the thread sanitizer sees the two threads
// meet at the list's head).
TEST(Dispatch, SessionsAddedFromAnotherThreadWhileItWaitsAreServed) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  Probe probe;
  ASSERT_TRUE(probe.ok());
  test::RawListener far;
  constexpr int kAdded = 6;
  std::thread adder([&] {
    for (int i = 0; i < kAdded; ++i) {
      KoxSession* s = koxSessionNew();
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(SessionConnect(s, "127.0.0.1", far.port(), 5, false), 0);
      koxSessionAddList(probe.list(), s);
    }
  });
  std::vector<RawSocket> peers;
  for (int i = 0; i < kAdded; ++i) peers.push_back(far.Accept());
  adder.join();
  // Every added session answers a request its peer sends: an unknown
  // command, status 11.
  for (RawSocket& raw : peers) {
    ASSERT_TRUE(raw.valid());
    UniquePds h(test::TextPds({{"mtype", "100"}, {"cmd", "quarlo"}}));
    pdsPut_INT(h.get(), "seq", 7);
    ASSERT_TRUE(raw.SendAll(test::FrameBytes(h.get(), nullptr)));
  }
  const std::string reply = "quarlo/1.0 38 0\r\n" + kNotFoundHeader;
  for (RawSocket& raw : peers) {
    EXPECT_EQ(raw.Receive(reply.size(), 30000), reply);
  }
  StopProbe(probe);
}

TEST(Dispatch, RegistrationCallsAndTheBoundedLoop) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionNew();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(koxSessionAddCallbackPds(nullptr, "x", EchoCommand, nullptr, 0), 1);
  EXPECT_EQ(koxSessionAddCallbackPds(s, nullptr, EchoCommand, nullptr, 0), 1);
  EXPECT_EQ(koxSessionAddCallback(s, "x", nullptr, nullptr, 0), 1);
  EXPECT_EQ(koxSessionAddStdCallback(s, nullptr, nullptr), 1);
  const KoxStdCallbackInfo info = {nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 0};
  int marker = 0;
  EXPECT_EQ(koxSessionAddStdCallback(s, &info, &marker), 0);
  EXPECT_EQ(koxSessionAddStdCallback(s, &info, nullptr), 0);  // twice
  EXPECT_STREQ(s->dispatch.std_info()->name, "");
  EXPECT_EQ(s->dispatch.callbacks()->user_data, nullptr);  // "_status"
  KoxCallback* stop = koxSessionDetachCallback(s, "_stop");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->user_data, &marker);
  koxSessionAttachCallback(s, stop);
  EXPECT_EQ(s->dispatch.callbacks(), stop);
  EXPECT_EQ(koxSessionCallbackData(s, "nope", nullptr), 1);
  EXPECT_EQ(koxSessionCallbackData(nullptr, "x", nullptr), 3);
  EXPECT_EQ(koxSessionClearCallback(nullptr), 1);
  EXPECT_EQ(koxCallbackReply(nullptr, 0, nullptr), 3);
  EXPECT_EQ(koxSessionAddSessionCallback(s, nullptr), 1);

  // Bounded with 0 ms: one pass that waits 0 ms.
  KoxSessionList* list = koxSessionNewList();
  koxSessionAddList(list, s);
  EXPECT_EQ(koxSessionDispatch(list, 0, 1), 0);
  koxSessionFreeList(&list);  // frees the records too (leak-checked)
}

TEST(DispatchDeathTest, IntegerParameterOfAValueHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KoxSession* s = NewSessionRecord();
  ASSERT_NE(s, nullptr);
  EXPECT_EXIT(koxSessionAddCallback(s, "n", ArgsCommand, "n%d", 0),
              testing::ExitedWithCode(42), "");
  FreeSession(s);
}

// --- The access check ------------------------------------------------------

constexpr int64_t kClockMs = 1700000000000;

// A request as the dispatcher hands it to the check: from 127.0.0.1 on a
// session, with a body and a header.
struct Incoming {
  KoxSession* session;
  KoxMessage* m;

  explicit Incoming(KoxSession* s, const char* magic = nullptr) : session(s) {
    m = koxMsgNew();
    m->session = s;
    m->cmd = strdup("work");
    m->header = test::TextPds({{"mtype", "100"}, {"cmd", "work"}});
    pdsPut_PCH(m->header, "sid", "SID-9");
    m->data = pdsCreate();
    if (magic != nullptr) pdsPut_PCH(m->data, "magic", magic);
    std::vector<plat::ResolvedAddress> r;
    plat::ResolveHints hints;
    hints.family = plat::kFamilyIPv4;
    hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
    plat::Resolve("127.0.0.1", "5555", hints, &r);
    std::memcpy(m->peer_address, r[0].address.bytes, r[0].length);
    std::strcpy(m->peer_text, "127.0.0.1/5555");
  }
  ~Incoming() { koxMsgFree(m); }
};

int Echoes(PDS* request, PDS** reply) {
  int32_t ident = 0;
  pdsGet_INT(request, "ident", &ident);
  *reply = pdsCreate();
  pdsPut_INT(*reply, "ident", ident);
  return 0;
}

int AnswersWrong(PDS* request, PDS** reply) {
  int32_t ident = 0;
  pdsGet_INT(request, "ident", &ident);
  *reply = pdsCreate();
  pdsPut_INT(*reply, "ident", ident + 1);
  return 0;
}

int AnswersNothing(PDS*, PDS**) { return 0; }

TEST(VerifyLogin, OneRequestPerWindowAndLevel) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionNew();
  ASSERT_NE(s, nullptr);
  auto requests = [&] { return p.Frames("controller", "verify_login").size(); };
  struct Step {
    int64_t at;  // seconds after the start
    int access;
    int result;
    std::size_t requests;
  } steps[] = {
      {0, 5, 3, 0},   {0, -1, 3, 0},  {0, 0, 0, 0},   {0, 3, 0, 1},
      {10, 3, 0, 1},  {20, 1, 0, 1},  {300, 3, 0, 1}, {301, 3, 0, 2},
      {302, 4, 0, 3}, {303, 4, 0, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at) + " access " +
                 std::to_string(step.access));
    plat::SetFixedClock(kClockMs + step.at * 1000);
    Incoming in(s);
    EXPECT_EQ(koxVerifyLogin(in.m, step.access), step.result);
    EXPECT_EQ(requests(), step.requests);
  }
  // What the controller was asked.
  auto frames = p.Frames("controller", "verify_login");
  ASSERT_FALSE(frames.empty());
  std::vector<std::string> keys;
  for (const auto& e : frames[0].data) keys.push_back(e.key);
  std::vector<std::string> expected = {"time", "cmd"};
  if (Client().prid != nullptr) expected.push_back("prid");
  for (const char* k : {"access", "ip", "ether", "ident", "sid"}) {
    expected.push_back(k);
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(frames[0].DataText("cmd"), "work");
  EXPECT_EQ(frames[0].DataText("access"), "3");
  EXPECT_EQ(frames[0].DataText("ip"), "127.0.0.1");
  EXPECT_EQ(frames[0].DataText("ether"), "");
  EXPECT_EQ(frames[0].DataText("sid"), "SID-9");
  EXPECT_EQ(frames[0].DataText("time"), std::to_string(kClockMs / 1000));
  koxSessionFree(s);
}

// The hub's callback sees who sent the command: a loopback sender is
// reported with the robot's address and that address's hardware address.
PDS* g_sender_check = nullptr;
int Records(PDS* request, PDS** reply) {
  g_sender_check = pdsCopy(request, nullptr);
  return Echoes(request, reply);
}

TEST(VerifyLogin, ReportsTheSendersAddressAndHardwareAddress) {
  test::TempDir dir;
  const std::string arp = dir.File("arp");
  test::WriteFile(arp,
                  "IP address       HW type     Flags       HW address"
                  "            Mask     Device\n"
                  "192.0.2.40       0x1         0x2         00:1a:2b:3c:4d:5e"
                  "     *        eth0\n"
                  "192.0.2.4        0x1         0x2         02:00:00:00:00:04"
                  "     *        eth0\n");
  ResetArpStateForTest();
  plat::SetArpTablePathForTest(arp.c_str());
  PeerAddresses().robot_address = [](char* buffer, int size) {
    std::snprintf(buffer, size, "%s", "192.0.2.4");
  };
  koxSetVerifyLoginCB(&Records, KOX_VERIFY_HUB);
  KoxSession* s = koxSessionNew();
  {
    Incoming in(s);
    EXPECT_EQ(koxVerifyLogin(in.m, 3), 0);
  }
  ASSERT_NE(g_sender_check, nullptr);
  char* ip = nullptr;
  char* ether = nullptr;
  EXPECT_EQ(pdsGet_PCH(g_sender_check, "ip", &ip), 0);
  EXPECT_EQ(pdsGet_PCH(g_sender_check, "ether", &ether), 0);
  EXPECT_STREQ(ip, "192.0.2.4");
  EXPECT_STREQ(ether, "2:0:0:0:0:4");
  std::free(ip);
  std::free(ether);
  pdsDelete(g_sender_check);
  g_sender_check = nullptr;
  koxSessionFree(s);
  koxSetVerifyLoginCB(nullptr, 0);
  ResetPeerAddresses();
  plat::SetArpTablePathForTest(nullptr);
  ResetArpStateForTest();
}

TEST(VerifyLogin, MagicAnswersAndModes) {
  ClientProcess p(StandinOptions()
                      .Rule("on controller verify_login -ident times=1")
                      .Rule("on controller verify_login +ident:i=99999 times=1")
                      .Rule("on controller verify_login status=13 times=1"));
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(9);
  auto requests = [&] { return p.Frames("controller", "verify_login").size(); };
  struct Case {
    const char* name;
    const char* cprid;  // the process's KOXCPRID value (NULL: none)
    const char* magic;  // the body's "magic" (NULL: none)
    int mode;
    KoxVerifyLoginCallback callback;
    int result;
    std::size_t requests;  // after the case
  } cases[] = {
      {"answer without ident", nullptr, nullptr, 0, nullptr, 6, 1},
      {"answer with another ident", nullptr, nullptr, 0, nullptr, 6, 2},
      {"refused", nullptr, nullptr, 0, nullptr, 13, 3},
      {"magic accepted", "cp-secret", "cp-secret", 0, nullptr, 0, 3},
      {"magic refused", "cp-secret", "cp-secreT", 0, nullptr, 0, 4},
      {"magic longer", "cp-secret", "cp-secret2", 0, nullptr, 0, 5},
      {"empty magic and id", "", "", 0, nullptr, 0, 6},
      {"hub without callback", nullptr, nullptr, 1, nullptr, 6, 6},
      {"hub echoing", nullptr, nullptr, 1, Echoes, 0, 6},
      {"robot with another ident", nullptr, nullptr, 2, AnswersWrong, 6, 6},
      {"robot answering nothing", nullptr, nullptr, 2, AnswersNothing, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOwnedText(&Client().controller_prid, c.cprid);
    koxSetVerifyLoginCB(c.callback, c.mode);
    KoxSession* s = koxSessionNew();  // never verified
    ASSERT_NE(s, nullptr);
    {
      Incoming in(s, c.magic);
      EXPECT_EQ(koxVerifyLogin(in.m, 3), c.result);
    }
    EXPECT_EQ(requests(), c.requests);
    koxSessionFree(s);
  }
  koxSetVerifyLoginCB(nullptr, 0);
  {
    // A controller that cannot be reached denies with the request's status.
    SetOwnedText(&Client().controller_prid, nullptr);
    test::RefusedPort refused;
    const int saved = ::g_contport;
    ::g_contport = refused.port();
    KoxSession* s = koxSessionNew();
    Incoming in(s);
    EXPECT_EQ(koxVerifyLogin(in.m, 3), KOX_COMM_ERROR);
    ::g_contport = saved;
    koxSessionFree(s);
    EXPECT_EQ(log.Count("koxVerifyLogin request verify_login failed "
                        "127.0.0.1/" +
                        std::to_string(refused.port())),
              1);
  }
  EXPECT_EQ(log.Count("verify login - random ident in reply does not match!"),
            4);
  EXPECT_EQ(log.Count("magic authorization accepted. cmd=work "
                      "frm=127.0.0.1/5555"),
            1);
  EXPECT_EQ(log.Count("koxVerifyLogin hub"), 2);
  EXPECT_EQ(log.Count("cp-secret"), 0);  // the token is never logged
}

}  // namespace
}  // namespace kox
