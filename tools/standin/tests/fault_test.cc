// The scripted faults of kox_standin, its bad-input handling and its stops.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "codec.h"
#include "raw_client.h"
#include "testsupport/standin.h"

namespace kox::standin {
namespace {

using namespace std::string_literals;
using test::RawClient;
using test::Reply;
using test::Request;

TEST(StandinFaults, ChangeTheReplyHeader) {
  struct Case {
    const char* rule;
    std::optional<std::string> mtype;
    std::optional<long long> status;
    std::optional<long long> seq;  // the request's seq is 5
  };
  const Case cases[] = {
      {"on controller get_info status=4", "200", 4, 5},
      {"on * get_info seq=77", "200", 0, 77},
      {"on controller * nomtype", std::nullopt, 0, 5},
      {"on controller get_info nostatus", "200", std::nullopt, 5},
      {"on controller get_info noseq", "200", 0, std::nullopt},
      {"on controller get_info mtype=100", "100", 0, 5},
      {"on controller get_info if:cmd=get_info status=13", "200", 13, 5},
      {"on controller get_info if:cmd=other status=13", "200", 0, 5},
      {"on spooler get_info status=13", "200", 0, 5},
      {"on controller get_info n=2 status=13", "200", 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    kox::test::Standin standin(
        kox::test::StandinOptions().Spooler(false).Rule(c.rule));
    ASSERT_TRUE(standin.ok()) << standin.error();
    RawClient client(standin.controller_port());
    ASSERT_TRUE(client.Send(Request("get_info", 5)));
    Reply reply = client.ReadReply();
    ASSERT_EQ(reply.kind, Reply::Kind::kFrame);
    EXPECT_EQ(reply.HeaderText("mtype"), c.mtype);
    EXPECT_EQ(reply.HeaderInt("status"), c.status);
    EXPECT_EQ(reply.HeaderInt("seq"), c.seq);
  }
}

// The first rule applies only to the first two posts: status 7, "why" added, "koxid" removed. The
// third post matches neither rule (uses spent, no subject), so it gets the plain reply with
// "koxid". The fourth carries subject=alarm and gets the second rule's status 4.
TEST(StandinFaults, RulesCountTheirUsesAndChangeData) {
  kox::test::Standin standin(
      kox::test::StandinOptions()
          .Rule("on spooler post times=2 status=7 -koxid +why=busy")
          .Rule("on spooler post if:subject=alarm status=4"));
  ASSERT_TRUE(standin.ok()) << standin.error();
  // The alarm request is built by hand so it can carry a "subject" element; its seq is 0.
  std::string alarm_header = test::RequestHeader("post", 0);
  AppendText(&alarm_header, "subject", "alarm");

  RawClient client(standin.spooler_port());
  for (long long seq = 1; seq <= 4; ++seq) {
    SCOPED_TRACE(seq);
    ASSERT_TRUE(client.Send(seq == 4 ? EncodeFrame(alarm_header, "")
                                     : Request("post", seq)));
    Reply reply = client.ReadReply();
    if (seq <= 2) {
      EXPECT_EQ(reply.HeaderInt("status"), 7);
      EXPECT_EQ(reply.DataText("why"), "busy");
      EXPECT_FALSE(reply.DataText("koxid").has_value());
    } else if (seq == 3) {
      EXPECT_EQ(reply.HeaderInt("status"), 0);
      EXPECT_TRUE(reply.DataText("koxid").has_value());
    } else {
      EXPECT_EQ(reply.HeaderInt("status"), 4);
    }
  }
}

// times=1 drops only the first _status. conn=1 delays get_info only on the first connection
// accepted, `client`, so `other` is answered at once.
TEST(StandinFaults, NoReplyAndDelay) {
  kox::test::Standin standin(
      kox::test::StandinOptions()
          .Rule("on controller _status times=1 noreply")
          .Rule("on controller get_info conn=1 delay=3000"));
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient client(standin.controller_port());
  // The first request goes unanswered: the next reply is the second's.
  ASSERT_TRUE(client.Send(Request("_status", 1)));
  ASSERT_TRUE(client.Send(Request("_status", 2)));
  EXPECT_EQ(client.ReadReply().HeaderInt("seq"), 2);

  // A delayed reply holds up neither the loop nor other connections: the
  // other connection is answered long before the delay is over (it is
  // long, so that a loaded machine still answers well within it).
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send(Request("get_info", 3)));
  RawClient other(standin.controller_port());
  ASSERT_TRUE(other.Send(Request("get_info", 1)));
  EXPECT_EQ(other.ReadReply().HeaderInt("status"), 0);
  // The undelayed answer on `other` must come well inside the 3000 ms delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(3000));
  Reply late = client.ReadReply();
  EXPECT_EQ(late.HeaderInt("seq"), 3);
  // The delayed reply must come no sooner than its delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(3000));
}

TEST(StandinFaults, AnswersAPeerThatEndedItsSide) {
  kox::test::Standin standin(
      kox::test::StandinOptions().Rule("on controller get_info delay=50"));
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient client(standin.controller_port());
  ASSERT_TRUE(client.Send(Request("get_info", 1)));
  // The server now sees the peer's end while the 50 ms reply is still queued. The reply must still
  // be sent.
  client.ShutdownWrite();
  EXPECT_EQ(client.ReadReply().HeaderInt("seq"), 1);
  std::string rest;
  // After that reply the server ends the connection in order, giving a plain EOF rather than a
  // reset.
  EXPECT_EQ(client.ReadToEnd(&rest), Reply::Kind::kEof);
}

// Two requests are sent together, and the rule decides what leaves the server. cut=20 sends only
// the first 20 bytes of a reply. Without close, both replies are cut (40 bytes) and the connection
// stays open, so reading ends in a timeout. badline sends a 17-byte frame line with a blank before
// CR. raw=0d0a sends exactly CR LF.
TEST(StandinFaults, CloseCutAndBadBytes) {
  struct Case {
    const char* rule;
    int replies;       // whole replies before the end
    Reply::Kind end;   // how the connection ends
    std::string tail;  // the bytes after them start with this
    std::size_t tail_size;
  };
  const Case cases[] = {
      {"on * * n=2 close", 2, Reply::Kind::kEof, "", 0},
      {"on * * n=2 noreply close", 1, Reply::Kind::kEof, "", 0},
      {"on * * n=2 noreply reset", 1, Reply::Kind::kReset, "", 0},
      {"on * * n=1 cut=20 close", 0, Reply::Kind::kEof, "quarlo/1.0 ", 20},
      // Without a close the connection goes on: both replies are cut.
      {"on * * cut=20", 0, Reply::Kind::kTimeout, "quarlo/1.0 ", 40},
      {"on * * n=1 badline close", 0, Reply::Kind::kEof, "quarlo/1.0 0 0 \r\n",
       17},
      {"on * * n=1 raw=0d0a close", 0, Reply::Kind::kEof, "\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    kox::test::Standin standin(
        kox::test::StandinOptions().Spooler(false).Rule(c.rule));
    ASSERT_TRUE(standin.ok()) << standin.error();
    RawClient client(standin.controller_port());
    // Both requests are on their way before anything is read.
    ASSERT_TRUE(client.Send(Request("_status", 1) + Request("_status", 2)));
    for (int i = 0; i < c.replies; ++i) {
      Reply reply = client.ReadReply();
      ASSERT_EQ(reply.kind, Reply::Kind::kFrame);
      EXPECT_EQ(reply.HeaderInt("seq"), i + 1);
    }
    std::string tail;
    // Only the case expected to stay open waits just 200 ms; the others wait the client's full
    // kWait.
    auto wait = c.end == Reply::Kind::kTimeout ? std::chrono::milliseconds(200)
                                               : RawClient::kWait;
    EXPECT_EQ(client.ReadToEnd(&tail, wait), c.end);
    EXPECT_EQ(tail.size(), c.tail_size);
    EXPECT_EQ(tail.rfind(c.tail, 0), 0u) << tail;
  }
}

TEST(StandinFaults, RefusesBadInput) {
  kox::test::Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();

  // Request data that does not parse: status 3, and the record says why.
  RawClient client(standin.controller_port());
  ASSERT_TRUE(client.Send(
      Request("get_info", 1, "k\0007\0009\000ab"s /* size 9, 2 bytes */)));
  EXPECT_EQ(client.ReadReply().HeaderInt("status"), 3);

  // A bad frame line is recorded and the connection closed.
  ASSERT_TRUE(client.Send("quarlo/1.0 12 0 \r\n"));
  std::string rest;
  EXPECT_EQ(client.ReadToEnd(&rest), Reply::Kind::kEof);
  EXPECT_TRUE(rest.empty());

  // So is a frame too large to take.
  RawClient big(standin.spooler_port());
  ASSERT_TRUE(big.Send("quarlo/1.0 2000000000 0\r\n"));
  EXPECT_EQ(big.ReadToEnd(&rest), Reply::Kind::kEof);

  // Three records come in send order. The bad line is the second frame of the first connection,
  // hence n == 2.
  std::vector<kox::test::StandinFrame> frames = standin.WaitFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_NE(frames[0].error.find("runs past the end"), std::string::npos);
  EXPECT_NE(frames[1].error.find("CR LF expected"), std::string::npos);
  EXPECT_EQ(frames[1].n, 2);
  EXPECT_EQ(frames[2].error, "frame too large");

  // The stand-in still serves.
  RawClient after(standin.controller_port());
  ASSERT_TRUE(after.Send(Request("_status", 1)));
  EXPECT_EQ(after.ReadReply().HeaderInt("status"), 0);
}

TEST(StandinFaults, StopsWhenIdleAndRefusesBadOptions) {
  // With 0.2 s idle time and no traffic, the process must exit with 0 on its own.
  kox::test::Standin idle(kox::test::StandinOptions().Idle(0.2));
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(idle.WaitExit(std::chrono::seconds(10)), 0);

  const std::pair<const char*, const char*> bad_options[] = {
      {"--rule", "on controller x wobble"},
      {"--rule", "set nobody x a=b"},
      {"--tls-mode", "3"},
  };
  for (const auto& [option, bad] : bad_options) {
    SCOPED_TRACE(bad);
    kox::test::Standin broken(kox::test::StandinOptions().Arg(option).Arg(bad));
    EXPECT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("exited with 1"), std::string::npos)
        << broken.error();
  }
}

}  // namespace
}  // namespace kox::standin
