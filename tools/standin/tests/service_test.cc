// Each role of kox_standin answering hand-built frames, and its record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec.h"
#include "raw_client.h"
#include "testsupport/standin.h"

namespace kox::standin {
namespace {

using namespace std::string_literals;
using test::RawClient;
using test::Reply;
using test::Request;

// Builds a request payload holding one text element.
std::string TextData(std::string_view key, std::string_view text) {
  std::string pds;
  AppendText(&pds, key, text);
  return pds;
}

// Builds a request payload holding one integer element.
std::string IntData(std::string_view key, long long value) {
  std::string pds;
  AppendInt(&pds, key, value);
  return pds;
}

// All cases run in order on a single connection, and some depend on earlier ones: "myprobe"
// resolves only between its port_register and port_unregister, and status 4 comes back once it is
// gone.
TEST(StandinService, ControllerAnswersItsRequests) {
  kox::test::Standin standin(kox::test::StandinOptions().Hub());
  ASSERT_TRUE(standin.ok()) << standin.error();
  const std::string controller = std::to_string(standin.controller_port());
  const std::string hub = std::to_string(standin.hub_port());
  const std::string full = "/standin_domain/standin_hub/standin/controller";

  struct Case {
    const char* cmd;
    std::string data;
    // The status expected in the reply header.
    long long status;
    std::vector<std::pair<std::string, std::string>> values;  // "" = any
  };
  const Case cases[] = {
      {"probe_checkin",
       IntData("type", 1),
       0,
       {{"robotname", "standin"},
        {"robotip", "127.0.0.1"},
        {"domain", "standin_domain"},
        {"hubdomain", "standin_domain"},
        {"hubname", "standin_hub"},
        {"hubip", "127.0.0.1"},
        {"hubport", hub},
        {"hubrobotname", "standin"}}},
      {"gethub",
       "",
       0,
       {{"hubip", "127.0.0.1"},
        {"hubaddr", "/standin_domain/standin_hub/standin/hub"},
        {"hubport", hub},
        {"hubname", "standin_hub"},
        {"robotname", "standin"},
        {"domain", "standin_domain"}}},
      {"get_info",
       "",
       0,
       {{"robotname", "standin"}, {"workdir", standin.root().string()}}},
      {"nametoip",
       TextData("name", "controller"),
       0,
       {{"ip", "127.0.0.1"}, {"port", controller}}},
      {"nametoip", TextData("name", full), 0, {{"port", controller}}},
      {"nametoip", TextData("name", "nobody"), 4, {}},
      {"nametoip", "", 3, {}},
      {"iptoname",
       TextData("ip", "127.0.0.1") + IntData("port", std::stoi(hub)),
       0,
       {{"name", "/standin_domain/standin_hub/standin/hub"}}},
      {"port_register",
       TextData("name", "myprobe") + IntData("port", 40001),
       0,
       {}},
      {"nametoip", TextData("name", "myprobe"), 0, {{"port", "40001"}}},
      {"port_unregister", TextData("name", "myprobe"), 0, {}},
      {"nametoip", TextData("name", "myprobe"), 4, {}},
      // A login or password change whose payload does not decipher fails.
      {"login", IntData("mode", 0), 12, {}},
      {"change_password", "", 12, {}},
      {"verify_login", IntData("ident", 12345), 0, {{"ident", "12345"}}},
      {"protect_file", TextData("owner", "o") + TextData("path", "p"), 0, {}},
      {"protect_file", TextData("owner", "o"), 3, {}},
      {"unprotect_file", TextData("owner", "o") + TextData("path", "p"), 0,
       {}},
      {"verify_file", TextData("path", "p"), 3, {}},
      {"verify_files", TextData("owner", "o"), 0, {}},
      {"verify_files", "", 3, {}},
      {"_status", "", 0, {{"version", ""}}},
      {"no_such_command", "", 11, {}},
  };
  RawClient client(standin.controller_port());
  ASSERT_TRUE(client.ok());
  // Each request gets the next seq, and the reply must echo it.
  long long seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_TRUE(client.Send(Request(c.cmd, ++seq, c.data)));
    Reply reply = client.ReadReply();
    ASSERT_EQ(reply.kind, Reply::Kind::kFrame);
    // Requests go out with mtype 100, and every reply must carry mtype 200.
    EXPECT_EQ(reply.HeaderText("mtype"), "200");
    EXPECT_EQ(reply.HeaderInt("status"), c.status);
    EXPECT_EQ(reply.HeaderInt("seq"), seq);
    // Each listed key must be present in the reply data; an empty expected value only requires
    // that the value is not empty.
    for (const auto& [key, want] : c.values) {
      SCOPED_TRACE(key);
      auto got = reply.DataText(key);
      ASSERT_TRUE(got.has_value());
      if (want.empty())
        EXPECT_FALSE(got->empty());
      else
        EXPECT_EQ(*got, want);
    }
  }
}

// gethub carries no shutdown_started until _shutdown has been answered; after that it carries a
// positive shutdown_started and shutdown_ok "1".
TEST(StandinService, ShutdownShowsInGethub) {
  kox::test::Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient client(standin.controller_port());
  ASSERT_TRUE(client.Send(Request("gethub", 1)));
  EXPECT_FALSE(client.ReadReply().DataText("shutdown_started").has_value());
  ASSERT_TRUE(client.Send(Request("_shutdown", 2)));
  EXPECT_EQ(client.ReadReply().HeaderInt("status"), 0);
  ASSERT_TRUE(client.Send(Request("gethub", 3)));
  Reply reply = client.ReadReply();
  ASSERT_TRUE(reply.DataText("shutdown_started").has_value());
  EXPECT_GT(std::stoll(*reply.DataText("shutdown_started")), 0);
  EXPECT_EQ(reply.DataText("shutdown_ok"), "1");
}

TEST(StandinService, SpoolerAndHubAnswer) {
  // The rule adds a "hubs" text-table element to the hub's gethubs reply, after the default
  // "hublist".
  kox::test::Standin standin(
      kox::test::StandinOptions().Hub().Rule("on hub gethubs +hubs:ts=a,b"));
  ASSERT_TRUE(standin.ok()) << standin.error();

  RawClient spooler(standin.spooler_port());
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    // Each post is answered with a koxid, and two posts must get different, non-empty ids.
    ASSERT_TRUE(spooler.Send(Request("post", i + 1, TextData("qos", "q"))));
    Reply reply = spooler.ReadReply();
    EXPECT_EQ(reply.HeaderInt("status"), 0);
    ASSERT_TRUE(reply.DataText("koxid").has_value());
    ids[i] = *reply.DataText("koxid");
  }
  EXPECT_FALSE(ids[0].empty());
  EXPECT_NE(ids[0], ids[1]);
  ASSERT_TRUE(spooler.Send(Request("_status", 3)));
  EXPECT_EQ(spooler.ReadReply().HeaderInt("status"), 0);

  RawClient hub(standin.hub_port());
  ASSERT_TRUE(hub.Send(Request("_status", 1)));
  EXPECT_EQ(hub.ReadReply().HeaderInt("status"), 0);
  ASSERT_TRUE(hub.Send(Request("getprobes", 2)));
  // The hub answers getprobes with 11, the same status the controller gives an unknown command.
  EXPECT_EQ(hub.ReadReply().HeaderInt("status"), 11);
  ASSERT_TRUE(hub.Send(Request("gethubs", 3)));
  Reply reply = hub.ReadReply();
  EXPECT_EQ(reply.HeaderInt("status"), 0);
  std::vector<Element> data = reply.Data();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].key, "hublist");  // no hub scripted: an empty table
  EXPECT_EQ(data[0].type, kTypePdsTable);
  EXPECT_EQ(data[0].size, 0);
  EXPECT_EQ(data[1].key, "hubs");
  EXPECT_EQ(data[1].type, kTypeTextTable);
  EXPECT_EQ(data[1].size_text, "000000016");
}

// A reply frame as a subscriber sends it for delivery `seq`.
std::string Ack(long long seq) {
  // A reply that echoes the delivery's seq with status 0 and no data.
  std::string header;
  AppendText(&header, "mtype", "200");
  AppendInt(&header, "status", 0);
  AppendInt(&header, "seq", seq);
  return EncodeFrame(header, {});
}

// The q rules queue two hubpost deliveries, three bulk messages with n=2 and one with n=3. With
// bulk_size 2 these are cut into batches (2,2) and (2,3), so both bulk deliveries start with n=2.
// The "other" rule must reach no one here.
TEST(StandinService, HubDeliversToASubscriberOneRequestAtATime) {
  kox::test::Standin standin(
      kox::test::StandinOptions()
          .Hub()
          .Rule("deliver q hubpost 2 n:i=1 t=x")
          .Rule("deliver q hubpost_bulk 3 n:i=2")
          .Rule("deliver q hubpost_bulk 1 n:i=3")
          .Rule("deliver other hubpost 1 n:i=9"));
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient hub(standin.hub_port());
  std::string args;
  AppendText(&args, "attach", "q");
  AppendText(&args, "id", "me");
  AppendInt(&args, "bulk_size", 2);
  // Subscribes to q as "me" with batches of 2, and the reply echoes the bulk size.
  ASSERT_TRUE(hub.Send(Request("subscribe", 1, args)));
  Reply reply = hub.ReadReply();
  EXPECT_EQ(reply.HeaderInt("status"), 0);
  EXPECT_EQ(reply.DataText("bulk_size"), "2");

  // cmd, number of messages, "n" of the first.
  const struct {
    const char* cmd;
    std::size_t messages;
    const char* n;
  } expected[] = {{"hubpost", 1, "1"},
                  {"hubpost", 1, "1"},
                  {"hubpost_bulk", 2, "2"},
                  {"hubpost_bulk", 2, "2"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    Reply delivery = hub.ReadReply();
    ASSERT_EQ(delivery.kind, Reply::Kind::kFrame);
    EXPECT_EQ(delivery.HeaderText("mtype"), "100");
    EXPECT_EQ(delivery.HeaderText("cmd"), expected[i].cmd);
    // Deliveries are numbered 1, 2, ... on this connection, independent of the seq the client used
    // to subscribe.
    EXPECT_EQ(delivery.HeaderInt("seq"), static_cast<long long>(i + 1));
    std::vector<Element> data = delivery.Data();
    // A hubpost carries the rule's values as plain data elements. A hubpost_bulk carries a single
    // "messages" table whose entries are each a PDS of one message.
    if (std::string_view(expected[i].cmd) == "hubpost") {
      EXPECT_EQ(delivery.DataText("n"), expected[i].n);
      EXPECT_EQ(delivery.DataText("t"), "x");
    } else {
      ASSERT_EQ(data.size(), 1u);
      EXPECT_EQ(data[0].key, "messages");
      EXPECT_EQ(data[0].type, kTypePdsTable);
      std::vector<Element> entries;
      std::string error;
      ASSERT_TRUE(ParsePds(data[0].data, &entries, &error)) << error;
      ASSERT_EQ(entries.size(), expected[i].messages);
      std::vector<Element> first;
      ASSERT_TRUE(ParsePds(entries[0].data, &first, &error)) << error;
      ASSERT_EQ(first.size(), 1u);
      EXPECT_EQ(DataText(first[0]), expected[i].n);
    }
    // Nothing more until this one is answered.
    EXPECT_EQ(hub.ReadReply(std::chrono::milliseconds(50)).kind,
              Reply::Kind::kTimeout);
    // The next delivery is released only by the ack that echoes this one's seq; the short wait
    // before it shows that nothing else is in flight.
    ASSERT_TRUE(hub.Send(Ack(static_cast<long long>(i + 1))));
  }
  // After four deliveries the queue for q is empty; the "other" rule was not delivered to this
  // subscriber.
  EXPECT_EQ(hub.ReadReply(std::chrono::milliseconds(100)).kind,
            Reply::Kind::kTimeout);

  // A refused subscription delivers nothing.
  RawClient refused(standin.hub_port());
  // Without attach and id the subscription is refused with status 3, and the "other" rule is not
  // delivered on that connection.
  std::string no_id;
  AppendText(&no_id, "subject", "other");
  ASSERT_TRUE(refused.Send(Request("subscribe", 1, no_id)));
  EXPECT_EQ(refused.ReadReply().HeaderInt("status"), 3);
  EXPECT_EQ(refused.ReadReply(std::chrono::milliseconds(100)).kind,
            Reply::Kind::kTimeout);
}

// set adds or replaces reply values, ":n" gives a value-less element, unset removes one, "*"
// matches every role, and "name" makes a name resolvable by nametoip.
TEST(StandinService, ScriptValuesChangeReplies) {
  kox::test::Standin standin(
      kox::test::StandinOptions()
          .Rule("set controller get_info robotname=demo workdir:n")
          .Rule("unset controller get_info domain")
          .Rule("set * _status version:i=7")
          .Rule("set spooler custom a=b")
          .Rule("name /x/y/z/probe 41000 192.0.2.1"));
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient controller(standin.controller_port());
  ASSERT_TRUE(controller.Send(Request("get_info", 1)));
  Reply reply = controller.ReadReply();
  EXPECT_EQ(reply.DataText("robotname"), "demo");
  EXPECT_FALSE(reply.DataText("domain").has_value());
  std::vector<Element> data = reply.Data();
  // With domain unset, three elements remain; workdir, set to no value, is the third and has size
  // 0.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2].key, "workdir");
  EXPECT_EQ(data[2].size, 0);

  ASSERT_TRUE(controller.Send(Request("_status", 2)));
  data = controller.ReadReply().Data();
  ASSERT_EQ(data.size(), 1u);
  // ":i" makes _status's version an integer element instead of text.
  EXPECT_EQ(data[0].type, kTypeInt);

  ASSERT_TRUE(controller.Send(
      Request("nametoip", 3, TextData("name", "/x/y/z/probe"))));
  reply = controller.ReadReply();
  EXPECT_EQ(reply.DataText("ip"), "192.0.2.1");
  EXPECT_EQ(reply.DataText("port"), "41000");

  RawClient spooler(standin.spooler_port());
  // "custom" is answered with status 0 and the value its set rule gives.
  ASSERT_TRUE(spooler.Send(Request("custom", 1)));
  reply = spooler.ReadReply();
  EXPECT_EQ(reply.HeaderInt("status"), 0);
  EXPECT_EQ(reply.DataText("a"), "b");
}

TEST(StandinService, RecordsEveryFrameExactly) {
  kox::test::Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();

  std::string data;
  // An element appended with no value has size 0, while AppendText with "" stores a single NUL of
  // size 1, as checked on the recorded frame below.
  AppendElement(&data, "none", kTypeText, "");
  AppendText(&data, "empty", "");
  AppendElement(&data, "bin", kTypeVoid, "\x00\x01"s);
  std::string nested;
  AppendInt(&nested, "inner", 5);
  AppendElement(&data, "sub", kTypePds, nested);

  RawClient first(standin.spooler_port());
  ASSERT_TRUE(first.Send(Request("post", 1, data)));
  ASSERT_EQ(first.ReadReply().kind, Reply::Kind::kFrame);
  // A reply sent to the stand-in is recorded but not answered.
  std::string reply_header;
  AppendText(&reply_header, "mtype", "200");
  AppendInt(&reply_header, "status", 0);
  AppendInt(&reply_header, "seq", 9);
  // The reply frame goes to the spooler connection; it is recorded but never answered, so nothing
  // is read back.
  ASSERT_TRUE(first.Send(EncodeFrame(reply_header, "")));
  RawClient second(standin.controller_port());
  ASSERT_TRUE(second.Send(Request("_status", 1)));
  ASSERT_EQ(second.ReadReply().kind, Reply::Kind::kFrame);

  // Three frames are expected: the post, the reply frame and the second connection's _status.
  std::vector<kox::test::StandinFrame> frames = standin.WaitFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  const kox::test::StandinFrame& post = frames[0];
  // Connections are numbered in order of acceptance, from 1, and n counts frames within a
  // connection.
  EXPECT_EQ(post.conn, 1);
  EXPECT_EQ(post.role, "spooler");
  EXPECT_EQ(post.n, 1);
  EXPECT_EQ(post.Cmd(), "post");
  // The addr element that RequestHeader writes has no value, so it is recorded with size 0.
  EXPECT_EQ(post.Header("addr")->size, 0);
  ASSERT_EQ(post.data.size(), 4u);
  EXPECT_EQ(post.Data("none")->size, 0);
  EXPECT_EQ(post.Data("empty")->size, 1);
  EXPECT_EQ(post.Data("empty")->data, "\0"s);
  EXPECT_EQ(post.Data("bin")->data, "\x00\x01"s);
  ASSERT_EQ(post.Data("sub")->nested.size(), 1u);
  EXPECT_EQ(post.Data("sub")->nested[0].key, "inner");

  // The reply frame lands after the post on its connection; the second
  // connection's request may be recorded before or after it.
  std::vector<kox::test::StandinFrame> spooled = standin.FramesOf("spooler");
  ASSERT_EQ(spooled.size(), 2u);
  // The reply frame is the second frame on the spooler connection.
  EXPECT_EQ(spooled[1].n, 2);
  EXPECT_EQ(spooled[1].HeaderText("mtype"), "200");
  std::vector<kox::test::StandinFrame> controlled =
      standin.FramesOf("controller");
  ASSERT_EQ(controlled.size(), 1u);
  EXPECT_EQ(controlled[0].conn, 2);
  EXPECT_EQ(controlled[0].Cmd(), "_status");
}

TEST(StandinService, PointsTheEnvironmentAtItself) {
  const char* before = std::getenv("KOX_ROOT");
  std::string saved = before != nullptr ? before : "";
  {
    kox::test::Standin standin;
    ASSERT_TRUE(standin.ok()) << standin.error();
    EXPECT_EQ(std::getenv("KOX_CONTROLLER_PORT"),
              std::to_string(standin.controller_port()));
    EXPECT_EQ(std::getenv("KOX_SPOOLER_PORT"),
              std::to_string(standin.spooler_port()));
    EXPECT_EQ(std::getenv("KOX_ROOT"), standin.root().string());
    EXPECT_TRUE(std::filesystem::is_directory(standin.root()));
    EXPECT_EQ(standin.hub_port(), 0);
    EXPECT_EQ(standin.Stop(), 0);  // a clean stop on SIGTERM
  }
  const char* after = std::getenv("KOX_ROOT");
  EXPECT_EQ(after != nullptr ? after : "", saved);
}

TEST(StandinService, KeepsNoneOfTheTestsFilesOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable on purpose
  kox::test::Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.error();
  ::close(fds[1]);
  // The read end sees the end at once only when no process holds the write
  // end any more.
  pollfd pfd{fds[0], POLLIN, 0};
  // poll reports the read end ready, and read returns 0 for end of file.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
}

// With Ipv6() the controller answers on ::1 and reports ::1 from nametoip. The test is skipped
// where ::1 cannot be reached, and an IPv4 client must still connect.
TEST(StandinService, ListensOnIpv6LoopbackWhenAsked) {
  kox::test::Standin standin(kox::test::StandinOptions().Ipv6());
  ASSERT_TRUE(standin.ok()) << standin.error();
  RawClient client(standin.controller_port(), /*ipv6=*/true);
  if (!client.ok()) GTEST_SKIP() << "no ::1 on this machine";
  ASSERT_TRUE(
      client.Send(Request("nametoip", 1, TextData("name", "controller"))));
  Reply reply = client.ReadReply();
  EXPECT_EQ(reply.DataText("ip"), "::1");
  EXPECT_EQ(reply.DataText("port"), std::to_string(standin.controller_port()));
  RawClient v4(standin.controller_port());
  ASSERT_TRUE(v4.ok());
}

}  // namespace
}  // namespace kox::standin
