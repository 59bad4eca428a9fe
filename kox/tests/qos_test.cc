// QoS series against the stand-in spooler: the exact data of samples and
// definitions, the sample time, argument rules, samples bound to a
// configuration item, the re-post on a fresh session, and the QoS host
// name.
#include "kox/qos.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ci/ci.h"
#include "client/client.h"
#include "kox/ci.h"
#include "kox/init.h"
#include "kox/status.h"
#include "platform/time.h"
#include "qos/qos.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"

namespace kox {
namespace {

namespace fs = std::filesystem;
using test::ClientProcess;
using test::Elements;
using test::ElementView;
using test::EmptyTextElement;
using test::IntElement;
using test::StandinOptions;
using test::TextElement;

// The clock SetUp pins, in milliseconds; kClock is the same instant in whole seconds (1700000000),
// the form a posted "sampletime" carries.
constexpr int64_t kClockMs = 1700000000000;
constexpr int kClock = static_cast<int>(kClockMs / 1000);

// Expected view of a double element: its text with six decimals, and a size of that text's length
// plus one for the terminator, so "0.250000" gives 9.
ElementView DoubleElement(const std::string& key, const std::string& text) {
  return {key, PDS_F, text, static_cast<long long>(text.size() + 1)};
}

// The first `n` elements of a recorded part.
std::vector<ElementView> First(const std::vector<test::StandinElement>& part,
                               std::size_t n) {
  // Only leading elements are compared, so later header elements do not break the check; a part no
  // longer than n is kept whole.
  std::vector<ElementView> all = Elements(part);
  if (all.size() > n) all.resize(n);
  return all;
}

// Fixture that starts a client process against a spooler set up by the options, then pins the
// clock; tests read back the post frames that spooler recorded. Derived fixtures pass their own
// spooler rules through the constructor.
class QoS : public ::testing::Test {
 protected:
  explicit QoS(StandinOptions options = {}) : p_(std::move(options)) {}
  void SetUp() override {
    ASSERT_TRUE(p_.ok()) << p_.error();
    // A pinned clock makes sample times and stopwatch readings fixed; tests move it by calling
    // SetFixedClock again.
    plat::SetFixedClock(kClockMs);
  }
  void TearDown() override {
    // Item state is held for the whole process, so it is cleared and ci_used reset to keep one
    // test's use of items from changing what later tests log.
    ciCleanup();
    Client().ci_used = 0;
  }
  std::vector<test::StandinFrame> Posts() {
    return p_.Frames("spooler", "post");
  }

  // env_ is declared before p_, so it is built first and destroyed last, keeping environment
  // changes in force for the client process's whole life.
  test::EnvGuard env_;
  ClientProcess p_;
};

// Each handle is freed after one sample, so each post has its own session and seq 0; expected data
// are checked in post order afterwards.
TEST_F(QoS, DataOfSamples) {
  struct Case {
    const char* name;
    bool periodic;
    double max;
    bool null_sample;
    // Periodic handles add samplestdev and samplerate; samplemax appears only for a positive max,
    // as an integer up to 2147483647 and as a double from 2147483648 or with a fraction such as
    // 99.5.
    std::vector<ElementView> tail;  // after "samplevalue"
  } cases[] = {
      {"max 100",
       true,
       100.0,
       false,
       {DoubleElement("samplestdev", "0.250000"), IntElement("samplerate", 60),
        IntElement("samplemax", 100)}},
      {"max 2^31-1",
       true,
       2147483647.0,
       false,
       {DoubleElement("samplestdev", "0.250000"), IntElement("samplerate", 60),
        IntElement("samplemax", 2147483647)}},
      {"max 2^31",
       true,
       2147483648.0,
       false,
       {DoubleElement("samplestdev", "0.250000"), IntElement("samplerate", 60),
        DoubleElement("samplemax", "2147483648.000000")}},
      {"max 99.5",
       true,
       99.5,
       false,
       {DoubleElement("samplestdev", "0.250000"), IntElement("samplerate", 60),
        DoubleElement("samplemax", "99.500000")}},
      {"max 0",
       true,
       0.0,
       false,
       {DoubleElement("samplestdev", "0.250000"),
        IntElement("samplerate", 60)}},
      {"max -1",
       true,
       -1.0,
       false,
       {DoubleElement("samplestdev", "0.250000"),
        IntElement("samplerate", 60)}},
      {"asynchronous", false, 7.0, false, {IntElement("samplemax", 7)}},
      {"null sample",
       true,
       0.0,
       true,
       {DoubleElement("samplestdev", "0.000000"),
        IntElement("samplerate", 60)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QoSHandle* h = c.periodic ? koxQoSCreate("QOS_CPU", "src", 60, c.max)
                              : koxQoSCreateAsynch("QOS_CPU", "src", c.max);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(c.null_sample ? koxQoSSendNull(h, "cpu0")
                            : koxQoSSendValueStdev(h, "cpu0", 1.5, 0.25),
              KOX_OK);
    koxQoSFree(h);
  }
  auto posts = Posts();
  // One post per case, in the same order as the cases.
  ASSERT_EQ(posts.size(), std::size(cases));
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        First(posts[i].header, 6),
        (std::vector<ElementView>{
            TextElement("mtype", "100"), TextElement("cmd", "post"),
            IntElement("seq", 0), EmptyTextElement("addr"),
            TextElement("subject", "QOS_MESSAGE"), IntElement("pri", 1)}));
    // No item is bound, so no device id goes into the header.
    EXPECT_EQ(posts[i].Header("dev_id"), nullptr);
    // A null sample posts a fixed samplevalue and, as its case shows, a zero stdev.
    std::vector<ElementView> data = {
        TextElement("qos", "QOS_CPU"),
        TextElement("source", "src"),
        TextElement("target", "cpu0"),
        IntElement("sampletime", kClock),
        IntElement("sampletype", c.periodic ? 0 : 1),
        DoubleElement("samplevalue",
                      c.null_sample ? "-987654321.000000" : "1.500000")};
    data.insert(data.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Elements(posts[i].data), data);
  }
}

// The first sample fixes the sample time: a clock a minute later still gives kClock on the second
// sample, and only koxQoSSetSampletime replaces it, here with 1234.
TEST_F(QoS, SampleTimeIsKeptUntilSet) {
  QoSHandle* h = koxQoSCreate("QOS_CPU", "src", 60, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(koxQoSSendValue(h, "t", 1), KOX_OK);
  plat::SetFixedClock(kClockMs + 60000);
  ASSERT_EQ(koxQoSSendValue(h, "t", 2), KOX_OK);
  koxQoSSetSampletime(h, 1234);
  ASSERT_EQ(koxQoSSendValue(h, "t", 3), KOX_OK);
  koxQoSFree(h);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].DataText("sampletime"), std::to_string(kClock));
  EXPECT_EQ(posts[1].DataText("sampletime"), std::to_string(kClock));
  EXPECT_EQ(posts[2].DataText("sampletime"), "1234");
  // One session for the handle's samples.
  EXPECT_EQ(posts[2].conn, posts[0].conn);
  // Third post on the handle's one session, so seq has counted 0, 1, 2.
  EXPECT_EQ(posts[2].HeaderText("seq"), "2");
}

TEST_F(QoS, ArgumentRules) {
  EXPECT_EQ(koxQoSCreate("Q", "s", 0, 0), nullptr);
  EXPECT_EQ(koxQoSCreate("Q", "s", -5, 0), nullptr);
  EXPECT_EQ(koxQoSCreate(nullptr, "s", 60, 0), nullptr);
  EXPECT_EQ(koxQoSCreateAsynch(nullptr, "s", 0), nullptr);
  QoSHandle* async = koxQoSCreateAsynch("Q", "s", 0);
  ASSERT_NE(async, nullptr);
  // An asynchronous handle has rate -1 and sampletype 1, which is why its samples above carry no
  // samplerate or samplestdev.
  EXPECT_EQ(async->samplerate, -1);
  EXPECT_EQ(async->sampletype, 1);
  koxQoSFree(async);

  // No handle: nothing happens, nothing is posted.
  koxQoSSetSampletime(nullptr, 5);
  koxQoSStart(nullptr);
  koxQoSStop(nullptr);
  koxQoSFree(nullptr);
  EXPECT_EQ(koxQoSGetSource(nullptr), nullptr);
  EXPECT_EQ(koxQoSGetTimer(nullptr), -1);
  QoSHandle* h = koxQoSCreate("Q", "s", 60, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(koxQoSGetSource(h), "s");
  // Each call runs while the array is built, before the loop; none of them posts, as the single
  // post counted below shows.
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"value", koxQoSSendValue(nullptr, "t", 1)},
      {"stdev", koxQoSSendValueStdev(h, nullptr, 1, 1)},
      {"null", koxQoSSendNull(nullptr, "t")},
      {"timer", koxQoSSendTimer(h, nullptr)},
      {"post", koxQoSPostMessage(nullptr, "t", 1, 1)},
      {"message sampletime 0", koxQoSMessage("Q", "s", "t", 0, 1, 0, 60, 0)},
      {"message samplerate 0", koxQoSMessage("Q", "s", "t", 5, 1, 0, 0, 0)},
      {"message no target", koxQoSMessage("Q", "s", nullptr, 5, 1, 0, 60, 0)},
      {"definition no unit",
       koxQoSDefinition("Q", "g", "d", nullptr, "u", 0, 0)},
      {"send definition no name",
       koxQoSSendDefinition(nullptr, "g", "d", "u", "u", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, KOX_INVALID_ARGUMENT);
  }
  // A stopwatch that reads negative is not sent.
  koxQoSStart(h);
  // Setting the clock 5 s before the start makes the stopwatch negative, and sending it is
  // refused; at 250 ms after the start it reads 250 and is posted.
  plat::SetFixedClock(kClockMs - 5000);
  EXPECT_LT(koxQoSGetTimer(h), 0);
  EXPECT_EQ(koxQoSSendTimer(h, "t"), KOX_INVALID_ARGUMENT);
  plat::SetFixedClock(kClockMs + 250);
  EXPECT_EQ(koxQoSSendTimer(h, "t"), KOX_OK);
  koxQoSFree(h);
  auto posts = Posts();
  // Only the timer sample was posted; every rejected call above sent nothing.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].DataText("samplevalue"), "250.000000");
}

TEST_F(QoS, OneShotSamplesAndDefinitions) {
  // The last argument is the max: 10 adds samplemax, 0 leaves it out, so the second post has one
  // element fewer.
  ASSERT_EQ(koxQoSMessage("Q1", "s", "t", 77, 2.0, 0.5, 300, 10), KOX_OK);
  ASSERT_EQ(koxQoSMessage("Q2", "s", "t", 77, 2.0, 0.5, 300, 0), KOX_OK);
  ASSERT_EQ(koxQoSDefinition("QD", nullptr, "desc", "Percent", "%", 1, 0),
            KOX_OK);
  ASSERT_EQ(koxQoSDefinitionAsynch("QD", "grp", "desc", "Percent", "%", 0, 1),
            KOX_OK);
  // The flags form posts the flags as given (0x2001 is 8193, 0x4000 is 16384) in place of hasmax
  // and isbool; its type follows the flags, 1 and 0 here.
  ASSERT_EQ(koxQoSSendDefinition("QD", "grp", "desc", "Percent", "%", 0x2001),
            KOX_OK);
  ASSERT_EQ(koxQoSSendDefinition("QD", "grp", "desc", "Percent", "%", 0x4000),
            KOX_OK);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 6u);
  const std::vector<ElementView> one_shot = {
      TextElement("qos", "Q1"),
      TextElement("source", "s"),
      TextElement("target", "t"),
      IntElement("sampletime", 77),
      DoubleElement("samplevalue", "2.000000"),
      DoubleElement("samplestdev", "0.500000"),
      IntElement("samplerate", 300),
      IntElement("samplemax", 10)};
  EXPECT_EQ(Elements(posts[0].data), one_shot);
  EXPECT_EQ(posts[1].data.size(), one_shot.size() - 1);
  EXPECT_EQ(posts[1].Data("samplemax"), nullptr);

  // A null group is posted as an empty "group" element, not left out.
  auto definition = [](const char* group) {
    return std::vector<ElementView>{
        group != nullptr ? TextElement("group", group)
                         : EmptyTextElement("group"),
        TextElement("description", "desc"), TextElement("unit", "Percent"),
        TextElement("unit_short", "%")};
  };
  struct Case {
    const char* group;
    std::vector<ElementView> tail;
  } cases[] = {
      {nullptr,
       {IntElement("hasmax", 1), IntElement("isbool", 0),
        IntElement("type", 0)}},
      {"grp",
       {IntElement("hasmax", 0), IntElement("isbool", 1),
        IntElement("type", 1)}},
      {"grp", {IntElement("flags", 8193), IntElement("type", 1)}},
      {"grp", {IntElement("flags", 16384), IntElement("type", 0)}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Posts 0 and 1 are the samples, so the definitions begin at index 2.
    const auto& post = posts[2 + i];
    EXPECT_EQ(post.HeaderText("subject"), "QOS_DEFINITION");
    std::vector<ElementView> data = {TextElement("name", "QD")};
    for (const auto& e : definition(cases[i].group)) data.push_back(e);
    data.insert(data.end(), cases[i].tail.begin(), cases[i].tail.end());
    EXPECT_EQ(Elements(post.data), data);
  }
}

// A sample bound to a configuration item carries its device and metric ids
// after "pri"; an unbound sample in a process that used items is logged.
TEST_F(QoS, SampleBoundToAnItem) {
  // The device id file in the cache directory supplies the "DROBOT" dev_id header of bound
  // samples.
  const fs::path store = p_.standin().root() / "ktlcache";
  fs::create_directories(store);
  std::ofstream(store / ".robot_device_id") << "DROBOT";
  // Earlier item state is cleared so the item is opened against the device id file just written.
  ciCleanup();
  test::LogCapture log;
  CiHandle* item = ciOpenLocalDevice("disk", "C:");
  ASSERT_NE(item, nullptr);
  QoSHandle* h = koxQoSCreate("QOS_DISK", "src", 60, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ciBindQoS(item, h, "usage"), KOX_OK);
  ASSERT_EQ(koxQoSSendValue(h, "C:", 42), KOX_OK);
  // Read while bound; it names both the met_id header and the .met file the store must hold.
  const std::string met_id = item->metric_id;
  ASSERT_EQ(ciUnBindQoS(h), KOX_OK);
  // After unbinding, the sample goes out on the same session (seq 1) with no item headers. Because
  // items were used in this process, the post logs the warning and a line naming QoS, source and
  // target, once each.
  ASSERT_EQ(koxQoSSendValue(h, "C:", 43), KOX_OK);
  koxQoSFree(h);
  ciClose(item);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(
      First(posts[0].header, 8),
      (std::vector<ElementView>{
          TextElement("mtype", "100"), TextElement("cmd", "post"),
          IntElement("seq", 0), EmptyTextElement("addr"),
          TextElement("subject", "QOS_MESSAGE"), IntElement("pri", 1),
          TextElement("dev_id", "DROBOT"), TextElement("met_id", met_id)}));
  EXPECT_TRUE(fs::exists(store / (met_id + ".met")));
  EXPECT_EQ(posts[1].Header("dev_id"), nullptr);
  EXPECT_EQ(posts[1].HeaderText("seq"), "1");
  EXPECT_EQ(log.Count("koxQoSPostMessage - the CI interface has been used in "
                      "this probe and should be implemented for this QoS as "
                      "well!!!"),
            1);
  EXPECT_EQ(log.Count("koxQoSPostMessage - QoS=QOS_DISK source=src target=C:"),
            1);
}

class QoSRepost : public QoS {
 protected:
  // Only the first post's connection is closed without a reply; later posts are answered normally.
  QoSRepost()
      : QoS(StandinOptions().Rule("on spooler post times=1 noreply close")) {}
};

// The spooler closes the first connection without a reply: the sample goes
// out again on a new session, which the handle keeps.
TEST_F(QoSRepost, FreshSessionAfterTheSpoolerClosed) {
  // Two samples give three posts: the first goes out on the closed connection, then again with the
  // same data on a new one, and the second sample reuses that new connection.
  QoSHandle* h = koxQoSCreate("QOS_CPU", "src", 60, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(koxQoSSendValue(h, "t", 1), KOX_OK);
  ASSERT_EQ(koxQoSSendValue(h, "t", 2), KOX_OK);
  koxQoSFree(h);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[1].conn, posts[0].conn);
  EXPECT_EQ(posts[2].conn, posts[1].conn);
  EXPECT_EQ(Elements(posts[0].data), Elements(posts[1].data));
  EXPECT_EQ(posts[2].DataText("samplevalue"), "2.000000");
}

class QoSRefused : public QoS {
 protected:
  // Every post is answered with status 6, which the send returns as KOX_PERMISSION_DENIED.
  QoSRefused() : QoS(StandinOptions().Rule("on spooler post status=6")) {}
};

// A spooler that keeps refusing gets the sample twice and its status is
// returned, through a bound item too; without a spooler the result is 2.
TEST_F(QoSRefused, BoundedRepostsThenNoSpooler) {
  QoSHandle* h = koxQoSCreate("QOS_CPU", "src", 60, 0);
  ASSERT_NE(h, nullptr);
  // A refused sample is posted exactly twice, so two sends make four posts.
  EXPECT_EQ(koxQoSSendValue(h, "t", 1), KOX_PERMISSION_DENIED);
  EXPECT_EQ(Posts().size(), 2u);

  const fs::path store = p_.standin().root() / "ktlcache";
  fs::create_directories(store);
  std::ofstream(store / ".robot_device_id") << "DROBOT";
  CiHandle* item = ciOpenLocalDevice("cpu", "0");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(ciBindQoS(item, h, "usage"), KOX_OK);
  EXPECT_EQ(koxQoSSendValue(h, "t", 1), KOX_PERMISSION_DENIED);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 4u);
  // The repost of the bound sample still carries the device header.
  EXPECT_EQ(posts[3].HeaderText("dev_id"), "DROBOT");

  // With the spooler stopped, the send fails with KOX_COMM_ERROR rather than a refusal.
  p_.standin().Stop();
  EXPECT_EQ(koxQoSSendValue(h, "t", 1), KOX_COMM_ERROR);
  ciUnBindQoS(h);
  ciClose(item);
  koxQoSFree(h);
}

TEST(QoSHostname, SourceFromTheEnvironmentOrTheHost) {
  test::EnvGuard env;
  // With KOX_QOS_SOURCE set, the host name comes from it, cut to the given length (4 gives
  // "abcd"), and an empty source on create falls back to it.
  env.Set("KOX_QOS_SOURCE", "abcdefgh");
  EXPECT_EQ(koxQoSSourceIsSet(), 1);
  char buffer[16] = "zzzzzzzzzzzzzzz";
  ASSERT_EQ(koxQoSHostname(buffer, 4), buffer);
  EXPECT_STREQ(buffer, "abcd");
  QoSHandle* h = koxQoSCreate("Q", "", 60, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(koxQoSGetSource(h), "abcdefgh");
  koxQoSFree(h);

  // Unset, the name comes from the host, and a null source takes the same name; a null buffer
  // gives NULL, and length 0 writes an empty string.
  env.Unset("KOX_QOS_SOURCE");
  EXPECT_EQ(koxQoSSourceIsSet(), 0);
  char name[256];
  ASSERT_EQ(koxQoSHostname(name, 255), name);
  EXPECT_GT(std::strlen(name), 0u);
  h = koxQoSCreateAsynch("Q", nullptr, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(koxQoSGetSource(h), name);
  koxQoSFree(h);
  EXPECT_EQ(koxQoSHostname(nullptr, 10), nullptr);
  ASSERT_EQ(koxQoSHostname(buffer, 0), buffer);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
}  // namespace kox
