// The status poll and the shutdown request against the stand-in
// controller: the exact request, the "::1" retry, garbage or no answer,
// long reply texts, and the poll thread on an injected wait.
#include "controller.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kox/init.h"
#include "kox/login.h"
#include "kox/status.h"
#include "testsupport/client_process.h"

namespace kox::boss {
namespace {

using kox::test::ClientProcess;
using kox::test::StandinOptions;

// The library's link with the address, port and robot name a test sets.
class TestLink : public KoxControllerLink {
 public:
  // Overrides the address, port and robot name, and records every timeout the code under test
  // passes to Request.
  TestLink(std::string address, int port, std::string name = "robot-a")
      : address_(std::move(address)), port_(port), name_(std::move(name)) {}
  std::string Address() override { return address_; }
  int Port() override { return port_; }
  std::string RobotName() override { return name_; }
  // Requests wait at most this long (the core asks for 30 seconds).
  int Request(const std::string& host, int port, const char* cmd, PDS* args,
              PDS** reply, int timeout) override {
    // The timeout is recorded before the cap, so tests see what the core asked for, while the
    // request itself waits at most max_timeout seconds (e.g. 2 against a silent controller).
    timeouts.push_back(timeout);
    return KoxControllerLink::Request(host, port, cmd, args, reply,
                                      std::min(timeout, max_timeout));
  }
  int max_timeout = 30;
  std::vector<int> timeouts;

 private:
  std::string address_;
  int port_;
  std::string name_;
};

// The controller requests of this core, in order (the library's own
// check-in and close frames left out).
std::vector<kox::test::StandinFrame> Requests(ClientProcess& p,
                                              std::size_t count) {
  std::vector<kox::test::StandinFrame> out;
  // Rereads the controller's received frames up to 500 times, 10 ms apart (about 5 seconds),
  // rebuilding the list each pass; returns as soon as `count` requests have arrived, else with
  // fewer.
  for (int i = 0; i < 500 && out.size() < count; ++i) {
    out.clear();
    for (auto& f : p.standin().FramesOf("controller")) {
      if (f.Cmd() != "probe_checkin" && f.Cmd() != "_close")
        out.push_back(std::move(f));
    }
    if (out.size() < count)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// Just the command names of those requests, in arrival order.
std::vector<std::string> Commands(ClientProcess& p, std::size_t count) {
  std::vector<std::string> out;
  for (const auto& f : Requests(p, count)) out.push_back(f.Cmd());
  return out;
}

TEST(ControllerTest, PollReadsStatusAndHub) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  KoxControllerLink library;
  // The library's default link must find the port on which the test process's controller listens.
  EXPECT_EQ(library.Port(), p.standin().controller_port());
  TestLink link("127.0.0.1", p.standin().controller_port());
  // One poll makes two requests, "_status" then "gethub", and fills the status from both replies.
  ControllerStatus s = PollOnce(link);
  EXPECT_TRUE(s.known);
  EXPECT_EQ(s.version, "standin 1.0");
  EXPECT_EQ(s.hub_name, "standin_hub");
  EXPECT_EQ(s.domain, "standin_domain");
  EXPECT_EQ(s.robot_name, "standin");
  EXPECT_EQ(s.shutdown_start, 0);  // no "shutdown_started": none under way
  EXPECT_FALSE(s.shutdown_done);
  EXPECT_EQ(Commands(p, 2), (std::vector<std::string>{"_status", "gethub"}));
}

TEST(ControllerTest, UnreachableIpv6LoopbackRetriesOnIpv4) {
  ClientProcess p;  // listens on 127.0.0.1 only
  ASSERT_TRUE(p.ok()) << p.error();
  TestLink link("::1", p.standin().controller_port());
  ControllerStatus s = PollOnce(link);
  EXPECT_TRUE(s.known);
  EXPECT_EQ(s.hub_name, "standin_hub");

  StatusRecord record;
  Auth auth(AuthKeys::Defaults());
  std::vector<std::string> shown;
  // The shutdown request retries the same way and returns 0; the show callback is not called on
  // success.
  EXPECT_EQ(RequestShutdown(link, auth, record, 1000,
                            [&](const std::string&, const std::string& t) {
                              shown.push_back(t);
                            }),
            0);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(Commands(p, 3),
            (std::vector<std::string>{"_status", "gethub", "_shutdown"}));
}

TEST(ControllerTest, ShutdownRequestCarriesIdAndSecid) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  TestLink link("127.0.0.1", p.standin().controller_port(), "robot-a");
  AuthKeys keys = AuthKeys::Defaults();
  Auth auth(keys);
  StatusRecord record;
  // The time passed in (1700000000) becomes the shutdown's start in the record, with done still
  // false.
  ASSERT_EQ(RequestShutdown(link, auth, record, 1700000000, nullptr), 0);
  ControllerStatus after = record.Get();
  EXPECT_TRUE(after.known);
  EXPECT_EQ(after.shutdown_start, 1700000000);
  EXPECT_FALSE(after.shutdown_done);

  auto frames = Requests(p, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Cmd(), "_shutdown");
  // The data holds exactly two elements, in order: "id" with the link's robot name and "secid", a
  // 16-byte VOID digest.
  ASSERT_EQ(frames[0].data.size(), 2u);
  EXPECT_EQ(frames[0].data[0].key, "id");
  EXPECT_EQ(frames[0].data[0].Text(), "robot-a");
  const auto& secid = frames[0].data[1];
  EXPECT_EQ(secid.key, "secid");
  EXPECT_EQ(secid.type, PDS_VOID);
  ASSERT_EQ(secid.data.size(), 16u);
  // HMAC-MD5 of the name under the library's 256-byte key for the seed.
  std::vector<unsigned char> key(256);
  koxScramble(key.data(), key.size(), keys.digest_seed);
  ASSERT_NE(key, std::vector<unsigned char>(256, 0));
  unsigned char want[16];
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>("robot-a"), 7, want,
            sizeof want, &length);
  EXPECT_EQ(secid.data, std::string(reinterpret_cast<char*>(want), 16));

  // The next poll and progress refresh see the controller's shutdown.
  ControllerStatus polled = PollOnce(link);
  EXPECT_NE(polled.shutdown_start, 0);
  EXPECT_TRUE(polled.shutdown_done);  // the stand-in reports it done
  // RefreshShutdown copies the controller's shutdown start and done flag into the record.
  RefreshShutdown(link, record);
  EXPECT_EQ(record.Get().shutdown_start, polled.shutdown_start);
  EXPECT_TRUE(record.Get().shutdown_done);
}

TEST(ControllerTest, RefusedShutdownIsShownAndChangesNothing) {
  // The rule makes the controller answer "_shutdown" with status 12.
  ClientProcess p(StandinOptions().Rule("on controller _shutdown status=12"));
  ASSERT_TRUE(p.ok()) << p.error();
  TestLink link("127.0.0.1", p.standin().controller_port());
  Auth auth(AuthKeys::Defaults());
  StatusRecord record;
  std::vector<std::pair<std::string, std::string>> shown;
  EXPECT_EQ(RequestShutdown(link, auth, record, 5,
                            [&](const std::string& c, const std::string& t) {
                              shown.emplace_back(c, t);
                            }),
            12);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Send shutdown command to controller");
  EXPECT_EQ(shown[0].second, koxError2Txt(12));
  EXPECT_FALSE(record.Get().known);
  EXPECT_EQ(record.Get().shutdown_start, 0);
}

TEST(ControllerTest, GarbageOrSilenceLeavesTheControllerUnknown) {
  // Each rule makes the controller answer with something unusable or not at all; only the last one
  // fails "gethub" alone while "_status" still answers.
  const char* rules[] = {
      "on controller * badline",       "on controller * raw=00ff00ff0d0a close",
      "on controller * nostatus",      "on controller * cut=5 close",
      "on controller * noreply close", "on controller gethub status=4",
  };
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    ClientProcess p(StandinOptions().Rule(rule));
    ASSERT_TRUE(p.ok()) << p.error();
    TestLink link("127.0.0.1", p.standin().controller_port());
    // A 2-second cap keeps the silent cases short; the loop below checks that the core still asked
    // for kRequestTimeout every time.
    link.max_timeout = 2;
    ControllerStatus s = PollOnce(link);
    for (int t : link.timeouts) EXPECT_EQ(t, kRequestTimeout);
    bool hub_failed = std::string(rule).find("gethub") != std::string::npos;
    // Only the failed "gethub" leaves the controller known, and even then the hub name and the
    // shutdown start stay empty.
    EXPECT_EQ(s.known, hub_failed);
    EXPECT_EQ(s.hub_name, "");
    EXPECT_EQ(s.shutdown_start, 0);
  }
  // Nothing listening at all.
  TestLink nobody("127.0.0.1", 1);
  EXPECT_FALSE(PollOnce(nobody).known);
}

TEST(ControllerTest, LongReplyTextsAreCutAtACharacter) {
  // 126 ASCII bytes, then a two-byte character that would end at 128.
  std::string robot = std::string(126, 'r') + "\xc3\xa9" + "tail";
  std::string hub(200, 'h');
  ClientProcess p(StandinOptions()
                      .Rule("set controller gethub robotname=\"" + robot +
                            "\" hubname=" + hub)
                      .Rule("set * _status version=" + std::string(80, 'v')));
  ASSERT_TRUE(p.ok()) << p.error();
  TestLink link("127.0.0.1", p.standin().controller_port());
  // The 200-byte hub name and 80-byte version both come back as 63 bytes; the robot name keeps its
  // 126 'r's and drops the two-byte character, whose last byte would be the 128th.
  ControllerStatus s = PollOnce(link);
  ASSERT_TRUE(s.known);
  EXPECT_EQ(s.robot_name, std::string(126, 'r'));
  EXPECT_EQ(s.hub_name, std::string(63, 'h'));
  EXPECT_EQ(s.version, std::string(63, 'v'));
  // CutText keeps whole characters within the byte limit: the three-byte character after "ab"
  // needs 5 bytes, so a limit of 4 drops it.
  EXPECT_EQ(CutText("ab\xe2\x82\xac", 4), "ab");  // never half a character
  EXPECT_EQ(CutText("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

TEST(ControllerTest, LongIpv6AddressIsKeptWhole) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  const char* address = "fd12:3456:789a:bcde:f012:3456:789a:bcde";
  // The address is longer than 31 characters; after koxSetVarStr sets it, the link must return it
  // whole.
  ASSERT_GT(std::string(address).size(), 31u);
  ASSERT_EQ(koxSetVarStr(KOX_VAR_CONTROLLER_ADDRESS, address), 0);
  EXPECT_EQ(KoxControllerLink().Address(), address);
}

TEST(ControllerTest, PollThreadRunsCyclesOnTheInjectedWait) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  TestLink link("127.0.0.1", p.standin().controller_port());
  StatusRecord record;
  std::atomic<int> waits{0};
  std::vector<int> asked;
  // The injected wait records each pause it is asked for and returns false on its third call,
  // which ends the loop; so three cycles run, each asking for 30 seconds.
  StatusPoller poller(link, record, [&](int seconds) {
    asked.push_back(seconds);
    return ++waits < 3;
  });
  poller.Start();
  // Allows up to 1000 × 10 ms for the third wait to happen.
  for (int i = 0; i < 1000 && waits < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  poller.Stop();
  EXPECT_EQ(poller.cycles(), 3);
  EXPECT_EQ(asked, (std::vector<int>{30, 30, 30}));
  EXPECT_TRUE(record.Get().known);
  EXPECT_EQ(record.Get().domain, "standin_domain");
}

TEST(ControllerTest, PollThreadStopsWhileWaiting) {
  TestLink link("127.0.0.1", 1);  // nothing answers
  StatusRecord record;
  // With no injected wait the poller uses its own 30-second wait, which Stop must wake early.
  StatusPoller poller(link, record);
  poller.Start();
  auto start = std::chrono::steady_clock::now();
  // Waits up to 10 seconds for the first cycle, which fails against a port with no listener.
  while (poller.cycles() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  poller.Stop();  // ends the 30-second wait at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Exactly one cycle: the stop ended the wait before a second poll began.
  EXPECT_EQ(poller.cycles(), 1);
  EXPECT_FALSE(record.Get().known);
}

}  // namespace
}  // namespace kox::boss
