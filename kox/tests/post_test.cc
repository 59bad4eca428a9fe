// Posts and alarms against the stand-in spooler: the post and alarm frames,
// test alarms, suppression keys, spooler answers that must not pass for a
// post, a spooler that refuses, closes or never answers, and the log's
// alarm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kox/alarm.h"
#include "kox/charset.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/request.h"
#include "kox/status.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/wait.h"
#include "pds/pds.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::Elements;
using test::ElementView;
using test::EmptyTextElement;
using test::IntElement;
using test::StandinOptions;
using test::TextElement;

constexpr int64_t kClockMs = 1700000000000;

std::vector<test::StandinFrame> Posts(ClientProcess& p) {
  return p.Frames("spooler", "post");
}

TEST(Post, HeaderAndDataAsTheSpoolerReceivesThem) {
  ClientProcess p(
      StandinOptions().Rule("set controller probe_checkin prid=probe-7"));
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  UniquePds data(test::TextPds({{"qos", "QOS_CPU"}}));
  pdsPut_INT(data.get(), "samplevalue", 42);
  char* id = nullptr;
  ASSERT_EQ(
      koxSessionPostMessage(s, "QOS_MESSAGE", 1, "supp-1", data.get(), &id),
      KOX_OK);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::string(id).rfind("KX", 0), 0u) << id;
  koxFree(id);
  // A second post on the session, without suppression, with a charset.
  CharsetSettings utf8{"UTF-8", -1, 0};
  ASSERT_EQ(koxCharsetSet(&utf8), 0);
  EXPECT_EQ(
      koxSessionPostMessage(s, "QOS_DEFINITION", 2, nullptr, nullptr, nullptr),
      KOX_OK);
  koxCharsetSet(nullptr);
  koxSessionFree(s);

  auto posts = Posts(p);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Elements(posts[0].header),
            (std::vector<ElementView>{
                TextElement("mtype", "100"), TextElement("cmd", "post"),
                IntElement("seq", 0), EmptyTextElement("addr"),
                TextElement("subject", "QOS_MESSAGE"), IntElement("pri", 1),
                TextElement("suppression", "supp-1"),
                TextElement("prid", "probe-7")}));
  EXPECT_EQ(Elements(posts[0].data),
            (std::vector<ElementView>{TextElement("qos", "QOS_CPU"),
                                      IntElement("samplevalue", 42)}));
  EXPECT_EQ(
      Elements(posts[1].header),
      (std::vector<ElementView>{
          TextElement("mtype", "100"), TextElement("cmd", "post"),
          IntElement("seq", 1), EmptyTextElement("addr"),
          TextElement("subject", "QOS_DEFINITION"), IntElement("pri", 2),
          TextElement("prid", "probe-7"), TextElement("charset", "UTF-8")}));
  EXPECT_TRUE(posts[1].data.empty());
  EXPECT_EQ(posts[0].conn, posts[1].conn);
}

TEST(Alarm, DataElementsAndHeader) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  char* id = nullptr;
  ASSERT_EQ(koxAlarmEx("disk full", 4, "abc", "1.2.3", "host-a", "c1", nullptr,
                       "", "c4", nullptr, &id),
            KOX_OK);
  EXPECT_NE(id, nullptr);
  koxFree(id);
  auto posts = Posts(p);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Elements(posts[0].header),
            (std::vector<ElementView>{
                TextElement("mtype", "100"), TextElement("cmd", "post"),
                IntElement("seq", 0), EmptyTextElement("addr"),
                TextElement("subject", "alarm"), IntElement("pri", 4),
                TextElement("suppression", "y+000000000#abc")}));
  EXPECT_EQ(
      Elements(posts[0].data),
      (std::vector<ElementView>{
          IntElement("level", 4), TextElement("source", "host-a"),
          TextElement("subsys", "1.2.3"), TextElement("message", "disk full"),
          TextElement("custom_1", "c1"), TextElement("custom_4", "c4")}));
}

// Levels 100 to 106 are test alarms: level - 100, and the probe id
// "TestAlarmProbe" unless the process has its own.
TEST(Alarm, TestAlarmLevels) {
  struct Case {
    int level;
    const char* prid;  // the process's probe id, or NULL
    int posted_level;
    const char* posted_prid;  // "" for no "prid"
  } cases[] = {
      {103, nullptr, 3, "TestAlarmProbe"},
      {103, "probe-1", 3, "probe-1"},
      {100, nullptr, 0, "TestAlarmProbe"},
      {106, nullptr, 6, "TestAlarmProbe"},
      {107, nullptr, 107, ""},
      {99, nullptr, 99, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ClientProcess p;
    ASSERT_TRUE(p.ok()) << p.error();
    if (c.prid != nullptr) koxSetVarStr(KOX_VAR_PROBE_ID, c.prid);
    ASSERT_EQ(koxAlarm("m", c.level, nullptr, "s", nullptr, nullptr), KOX_OK);
    // The flag lasts for one post header only.
    ASSERT_EQ(koxPostMessage("other", 1, nullptr, nullptr, nullptr), KOX_OK);
    auto posts = Posts(p);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].HeaderText("pri"), std::to_string(c.posted_level));
    EXPECT_EQ(posts[0].DataText("level"), std::to_string(c.posted_level));
    EXPECT_EQ(posts[0].HeaderText("prid"), c.posted_prid);
    int prids = 0;
    for (const auto& e : posts[0].header) prids += e.key == "prid";
    EXPECT_EQ(prids, *c.posted_prid != '\0' ? 1 : 0);
    EXPECT_EQ(posts[1].HeaderText("prid"), c.prid != nullptr ? c.prid : "");
  }
}

TEST(Alarm, SuppressionKeys) {
  const std::string long_text(3000, 'k');
  struct Case {
    const char* given;  // NULL: none
    bool on_session;
    const char* posted;  // NULL: no "suppression" element
  } cases[] = {
      {nullptr, false, nullptr},
      {nullptr, true, nullptr},
      {"", false, ""},
      {"", true, "y+000000000#"},
      {"abc", false, "y+000000000#abc"},
      {"abc", true, "y+000000000#abc"},
      {"y-001200345#x", false, "y-001200345#x"},
      {"y+anything", true, "y+anything"},
      {"yes", true, "y+000000000#yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.given != nullptr ? c.given : "(null)") +
                 (c.on_session ? " on a session" : ""));
    ClientProcess p;
    ASSERT_TRUE(p.ok()) << p.error();
    if (c.on_session) {
      KoxSession* s = koxSessionSpooler();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(koxSessionAlarm(s, "m", 2, c.given, "1", "src", nullptr),
                KOX_OK);
      koxSessionFree(s);
    } else {
      EXPECT_EQ(koxAlarm("m", 2, c.given, "1", "src", nullptr), KOX_OK);
    }
    auto posts = Posts(p);
    ASSERT_EQ(posts.size(), 1u);
    const test::StandinElement* e = posts[0].Header("suppression");
    if (c.posted == nullptr) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Text(), c.posted);
    }
  }
  // A long text keeps all of it, so unrelated alarms never share a key.
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(koxAlarm("m", 2, long_text.c_str(), "1", "src", nullptr), KOX_OK);
  EXPECT_EQ(
      koxSessionAlarmEx(s, "m", 2, (long_text + "2").c_str(), "1", "src",
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      KOX_OK);
  koxSessionFree(s);
  auto posts = Posts(p);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].HeaderText("suppression"), "y+000000000#" + long_text);
  EXPECT_EQ(posts[1].HeaderText("suppression"),
            "y+000000000#" + long_text + "2");
}

TEST(Alarm, SuppToStr) {
  struct Case {
    std::size_t size;
    int negative, first, second;
    const char* text;
    const char* expected;  // NULL: the call gives NULL
  } cases[] = {
      {11, 0, 0, 0, "abc", nullptr},
      {12, 0, 0, 0, nullptr, "y+000000000"},
      {16, 0, 0, 0, "abc", "y+000000000#abc"},
      {15, 0, 0, 0, "abc", "y+000000000"},
      {64, 1, 12, 345, "", "y-001200345#"},
      {64, 0, 7, 99999, "t", "y+000799999#t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[64] = "untouched";
    char* r =
        koxSuppToStr(buffer, c.size, c.negative, c.first, c.second, c.text);
    if (c.expected == nullptr) {
      EXPECT_EQ(r, nullptr);
      EXPECT_STREQ(buffer, "untouched");
    } else {
      EXPECT_EQ(r, buffer);
      EXPECT_STREQ(buffer, c.expected);
    }
  }
}

// Spooler answers that confirm nothing give 1 and no id; a refusal gives
// its status; the session stays usable for nothing wrong to be matched.
// A rule answering the first post of a session with a reply whose "status"
// is put by `put_status` instead of as a whole number.
std::string RawReplyRule(void (*put_status)(PDS*)) {
  PDS* h = test::TextPds({{"mtype", "200"}});
  put_status(h);
  pdsPut_INT(h, "seq", 0);
  const std::string bytes = test::FrameBytes(h, nullptr);
  pdsDelete(h);
  std::string rule = "raw=";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    rule += kDigits[c >> 4];
    rule += kDigits[c & 15];
  }
  return rule;
}

TEST(Post, SpoolerAnswersThatAreNoConfirmation) {
  struct Case {
    std::string rule;
    int expected;
    bool has_id;
  } cases[] = {
      // A status that is not a whole number is a failed post on every path.
      {RawReplyRule([](PDS* h) { pdsPut_PCH(h, "status", "0"); }), KOX_ERROR,
       false},
      {RawReplyRule([](PDS* h) { pdsPut_PCH(h, "status", "abc"); }),
       KOX_ERROR, false},
      {RawReplyRule([](PDS* h) { pdsPut_F(h, "status", 0.0); }), KOX_ERROR,
       false},
      {"status=5", KOX_ALREADY_DEFINED, false},
      {"-koxid", KOX_OK, false},
      {"seq=9", KOX_ERROR, false},
      {"noseq", KOX_ERROR, false},
      {"nomtype", KOX_ERROR, false},
      {"mtype=100", KOX_ERROR, false},
      {"nostatus", KOX_ERROR, false},
      {"status=40", 40, false},
      {"noreply close", KOX_ERROR, false},
      {"noreply reset", KOX_ERROR, false},
      {"cut=25 close", KOX_ERROR, false},
      {"badline", KOX_ERROR, false},
      {"delay=20", KOX_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ClientProcess p(
        StandinOptions().Rule("on spooler post times=1 " + c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    test::LogCapture log(2);
    char* id = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(koxPostMessage("QOS_MESSAGE", 1, nullptr, nullptr, &id),
              c.expected);
    EXPECT_EQ(id != nullptr, c.has_id);
    koxFree(id);
    if (c.rule == "-koxid") {
      EXPECT_EQ(log.Count("koxSessionPostMessage: no koxid in reply"), 1);
    }
    // The next post is answered properly.
    EXPECT_EQ(koxPostMessage("QOS_MESSAGE", 1, nullptr, nullptr, nullptr),
              KOX_OK);
  }
}

TEST(Post, SpoolerThatRefusesOrIsMissing) {
  test::RefusedPort refused;
  const int dead_port = refused.port();
  ASSERT_NE(dead_port, 0);
  ClientProcess p(StandinOptions().Spooler(false));
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(koxSetVarInt(KOX_VAR_SPOOLER_PORT, dead_port), KOX_OK);
  char* id = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(koxPostMessage("QOS_MESSAGE", 1, nullptr, nullptr, &id),
            KOX_COMM_ERROR);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(koxAlarm("m", 103, nullptr, "1", nullptr, &id), KOX_COMM_ERROR);
  EXPECT_EQ(koxSessionSpooler(), nullptr);
  EXPECT_EQ(koxSessionPostMessage(nullptr, "x", 1, nullptr, nullptr, &id),
            KOX_ERROR);
  EXPECT_EQ(koxSessionAlarm(nullptr, "m", 1, nullptr, "1", nullptr, &id),
            KOX_INVALID_ARGUMENT);
  // The failed alarm left the test-alarm flag for the next post header.
  EXPECT_EQ(ClientState().post_test_alarm, 1);
}

TEST(Post, SilentSpoolerTimesOutAfterSixtySeconds) {
  // A spooler that answers just after 59 seconds still counts; one that
  // never answers is given up once the clock passes 60 seconds.
  struct Case {
    const char* rule;
    int64_t clock_step_ms;
    int expected;
  } cases[] = {
      {"on spooler post delay=2300", 59000, KOX_OK},
      {"on spooler post noreply", 60001, KOX_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ClientProcess p(StandinOptions().Rule(c.rule));
    ASSERT_TRUE(p.ok()) << p.error();
    KoxSession* s = koxSessionSpooler();
    ASSERT_NE(s, nullptr);
    plat::SetFixedClock(kClockMs);
    std::atomic<int> result{-100};
    std::thread poster([&] {
      result =
          koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(test::WaitUntil([&] { return Posts(p).size() == 1; }));
    plat::SetFixedClock(kClockMs + c.clock_step_ms);
    poster.join();
    EXPECT_EQ(result.load(), c.expected);
    koxSessionFree(s);
  }
}

// Threads that post on one session at once each get their own reply: one
// of them reads for all while the others wait to be woken. The replies come
// 30 ms late, so the others do wait, and none may wait for a wake-up that
// never comes (each such wait lasts the two-second look again: five rounds
// of them pass the bound below).
TEST(Post, ThreadsPostingOnOneSessionEachGetTheirReply) {
  ClientProcess p(StandinOptions().Rule("on spooler post delay=30"));
  ASSERT_TRUE(p.ok()) << p.error();
  KoxSession* s = koxSessionSpooler();
  ASSERT_NE(s, nullptr);
  constexpr int kThreads = 6;
  constexpr int kPosts = 5;
  std::atomic<int> ok{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPosts; ++n) {
        char* id = nullptr;
        if (koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, nullptr,
                                  &id) == KOX_OK &&
            id != nullptr) {
          ++ok;
        }
        koxFree(id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  koxSessionFree(s);
  EXPECT_EQ(ok.load(), kThreads * kPosts);
  std::vector<std::string> seqs;
  for (const auto& post : Posts(p)) seqs.push_back(post.HeaderText("seq"));
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kPosts));
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(std::unique(seqs.begin(), seqs.end()), seqs.end());
}

// When the log cannot be reopened after a truncation, the library posts an
// alarm to the spooler.
TEST(Alarm, LogReopenFailurePostsAnAlarm) {
  ClientProcess p;
  ASSERT_TRUE(p.ok()) << p.error();
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  const std::string path = dir.File("sub/app.log");
  koxLogSet(path.c_str(), "m", 1, 0);
  koxLog(1, "before");
  std::filesystem::remove_all(dir.path() / "sub");
  koxLogTruncateNow();
  koxLogClose();
  auto posts = Posts(p);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].HeaderText("subject"), "alarm");
  EXPECT_EQ(posts[0].HeaderText("pri"), "4");
  EXPECT_EQ(posts[0].Header("suppression"), nullptr);
  EXPECT_EQ(posts[0].DataText("level"), "4");
  EXPECT_EQ(posts[0].DataText("subsys"), "1.1");
  EXPECT_EQ(posts[0].Data("source"), nullptr);
  EXPECT_EQ(
      posts[0].DataText("message").rfind("Failed to re-open log file ", 0), 0u);
}

}  // namespace
}  // namespace kox
