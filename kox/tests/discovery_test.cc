// Discovery against the stand-in hub: filters of every key and each search
// type over a scripted hub list, the three ways of receiving addresses, a
// hub list with missing or wrongly typed parts, a hub that fails, times out
// or closes in the middle of the walk, and filters that are not valid.
#include "kox/discovery.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "kox/csl.h"
#include "kox/status.h"
#include "testsupport/bus_helpers.h"
#include "testsupport/client_process.h"

namespace kox {
namespace {

using test::ClientProcess;
using test::StandinOptions;

// Hub addresses follow the /domain/hub/robot/hub pattern; hub-level results are expected in this
// declaration order.
constexpr const char* kHub1 = "/d1/hub1/r1/hub";
constexpr const char* kHub2 = "/d2/hub2/r3/hub";
constexpr const char* kHub3 = "/d1/hub3/r4/hub";

// Three hubs: hub1 with robots r1 (two probes) and r2 (one), hub2 with r3
// (no probes), hub3 with r4 (one probe).
StandinOptions Bus() {
  // Hub rules give a hub address and its fields, robot rules name their hub then their own
  // address, and probe rules name their robot; ":i" marks a field stored as an integer.
  return StandinOptions()
      .Hub()
      .Rule(
          "hub /d1/hub1/r1/hub name=hub1 domain=d1 ip=10.0.0.1 "
          "port:i=48002 version=9.1")
      .Rule(
          "hub /d2/hub2/r3/hub name=hub2 domain=d2 ip=10.0.0.2 "
          "port:i=48002 version=8.0")
      .Rule(
          "hub /d1/hub3/r4/hub name=hub3 domain=d1 ip=10.0.0.3 "
          "port:i=48002 version=9.2")
      .Rule(
          "robot /d1/hub1/r1/hub /d1/hub1/r1 name=r1 ip=10.0.0.11 "
          "port:i=48000 version=7.9 os_major=UNIX os_minor=Linux "
          "os_user1=rack1 os_user2=db")
      .Rule(
          "robot /d1/hub1/r1/hub /d1/hub1/r2 name=r2 ip=10.0.0.12 "
          "port:i=48000 version=8.1 os_major=Windows os_minor=Server "
          "os_user1=rack2 os_user2=web")
      .Rule(
          "robot /d2/hub2/r3/hub /d2/hub2/r3 name=r3 ip=10.0.0.21 "
          "port:i=48000 version=7.9 os_major=UNIX os_minor=AIX")
      .Rule(
          "robot /d1/hub3/r4/hub /d1/hub3/r4 name=r4 ip=10.0.0.31 "
          "port:i=48000 version=9.0 os_major=UNIX os_minor=Linux")
      .Rule(
          "probe /d1/hub1/r1 name=cpuprobe pkg_name=cpuprobe pkg_version=1.0 "
          "group=System active=yes")
      .Rule(
          "probe /d1/hub1/r1 name=dirprobe pkg_name=dirprobe "
          "pkg_version=2.0 group=Files active=no")
      .Rule(
          "probe /d1/hub1/r2 name=cpuprobe pkg_name=cpuprobe pkg_version=1.1 "
          "group=System active=yes")
      .Rule(
          "probe /d1/hub3/r4 name=eventprobe pkg_name=eventprobe "
          "pkg_version=3.0 group=System active=yes");
}

// The walk's callback receives each matching address and the vector passed as user data, appending
// to it in the order of the walk.
int Collect(const char* address, void* user) {
  auto* found = static_cast<std::vector<std::string>*>(user);
  found->push_back(address);
  return 1;
}

// A filter made by koxFindCreateFilter from {key, pattern} pairs.
PDS* Filter(std::initializer_list<std::pair<const char*, const char*>> set) {
  // The key order matches the positional parameters of koxFindCreateFilter. Keys not in the list
  // are ignored, slots not given stay NULL, and a repeated key keeps its last pattern.
  static constexpr const char* kKeys[16] = {
      "domain",   "hubip",       "hubname",      "hubversion",
      "robotip",  "robotname",   "robotversion", "osmajor",
      "osminor",  "osuser1",     "osuser2",      "probename",
      "pkg_name", "pkg_version", "group",        "active"};
  std::array<const char*, 16> p{};
  for (const auto& [key, pattern] : set) {
    for (int i = 0; i < 16; ++i) {
      if (std::strcmp(kKeys[i], key) == 0) p[i] = pattern;
    }
  }
  return koxFindCreateFilter(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                             p[8], p[9], p[10], p[11], p[12], p[13], p[14],
                             p[15]);
}

using Found = std::vector<std::string>;

TEST(Discovery, FiltersAndSearchTypes) {
  ClientProcess p(Bus());
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string r1 = "/d1/hub1/r1", r2 = "/d1/hub1/r2", r3 = "/d2/hub2/r3",
                    r4 = "/d1/hub3/r4";
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, const char*>> filter;
    int type;
    int result;
    Found found;
  } cases[] = {
      {"empty, hubs", {}, 0, 0, {kHub1, kHub2, kHub3}},
      {"empty, robots", {}, 1, 0, {r1, r2, r3, r4}},
      {"empty, probes",
       {},
       2,
       0,
       {r1 + "/cpuprobe", r1 + "/dirprobe", r2 + "/cpuprobe",
        r4 + "/eventprobe"}},
      {"probename, robots once", {{"probename", "*"}}, 1, 0, {r1, r2, r4}},
      {"probename cpuprobe", {{"probename", "cpuprobe"}}, 1, 0, {r1, r2}},
      {"probe group, hubs", {{"group", "System"}}, 0, 0, {kHub1, kHub3}},
      {"domain", {{"domain", "d2"}}, 1, 0, {r3}},
      {"hubname", {{"hubname", "hub?"}}, 1, 0, {r1, r2, r3, r4}},
      {"hubip", {{"hubip", "10.0.0.3"}}, 2, 0, {r4 + "/eventprobe"}},
      {"hubversion", {{"hubversion", "9*"}}, 1, 0, {r1, r2, r4}},
      {"robotip", {{"robotip", "10.0.0.2*"}}, 1, 0, {r3}},
      {"robotname", {{"robotname", "r2"}}, 2, 0, {r2 + "/cpuprobe"}},
      {"robotversion", {{"robotversion", "7.*"}}, 1, 0, {r1, r3}},
      {"osmajor", {{"osmajor", "Win*"}}, 1, 0, {r2}},
      {"osminor", {{"osminor", "Linux"}}, 0, 0, {kHub1, kHub3}},
      {"osuser1", {{"osuser1", "rack1"}}, 1, 0, {r1}},
      {"osuser2", {{"osuser2", "web"}}, 1, 0, {r2}},
      {"pkg_name", {{"pkg_name", "dir*"}}, 2, 0, {r1 + "/dirprobe"}},
      {"pkg_version",
       {{"pkg_version", "1.*"}},
       2,
       0,
       {r1 + "/cpuprobe", r2 + "/cpuprobe"}},
      {"active", {{"active", "no"}}, 1, 0, {r1}},
      {"two levels", {{"domain", "d1"}, {"group", "Files"}}, 1, 0, {r1}},
      {"nothing matches", {{"robotname", "zz*"}}, 1, 4, {}},
      {"unknown type, no match", {{"robotname", "zz*"}}, 5, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDS* filter = Filter(c.filter);
    ASSERT_NE(filter, nullptr);
    Found found;
    EXPECT_EQ(koxFindAsFunc(filter, c.type, &found, Collect), c.result);
    EXPECT_EQ(found, c.found);
    pdsDelete(filter);
  }
}

TEST(Discovery, AddressesInAPdsOrALineTable) {
  ClientProcess p(Bus());
  ASSERT_TRUE(p.ok()) << p.error();
  PDS* filter = Filter({{"pkg_name", "cpuprobe"}});
  PDS* out = nullptr;
  // Only r1 and r2 carry a cpuprobe package, so the robot search yields those two.
  ASSERT_EQ(koxFindAsPds(filter, 1, &out), KOX_OK);
  ASSERT_NE(out, nullptr);
  char** texts = nullptr;
  // The PDS holds the addresses as a text table under "addr", which the caller releases with
  // pdsFreeTable.
  ASSERT_EQ(pdsGet_PPCH(out, "addr", &texts), 0);
  ASSERT_NE(texts, nullptr);
  Found in_pds;
  for (char** t = texts; *t != nullptr; ++t) in_pds.push_back(*t);
  pdsFreeTable(PDS_PPCH, texts);
  EXPECT_EQ(in_pds, (Found{"/d1/hub1/r1", "/d1/hub1/r2"}));
  pdsDelete(out);

  // The table already has a row; matches are appended after it, not written over it.
  CslTable table = cslLineInsert(nullptr, "first", -1);
  ASSERT_EQ(koxFindAsTable(filter, 1, &table), KOX_OK);
  Found lines;
  for (char** t = table; *t != nullptr; ++t) lines.push_back(*t);
  EXPECT_EQ(lines, (Found{"first", "/d1/hub1/r1", "/d1/hub1/r2"}));
  cslTblFree(table);
  pdsDelete(filter);

  // Nothing matching: the PDS is made all the same, the table stays NULL.
  PDS* none = Filter({{"hubname", "nohub"}});
  out = nullptr;
  // With no match the status is KOX_NOT_FOUND, yet an empty PDS is still handed back and must be
  // deleted; the table form leaves its pointer NULL instead.
  EXPECT_EQ(koxFindAsPds(none, 0, &out), KOX_NOT_FOUND);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->used, 0u);
  pdsDelete(out);
  table = nullptr;
  EXPECT_EQ(koxFindAsTable(none, 0, &table), KOX_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  pdsDelete(none);

  // A NULL filter, a NULL output pointer or a NULL callback is refused before any hub is asked.
  EXPECT_EQ(koxFindAsPds(nullptr, 0, &out), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxFindAsPds(filter, 0, nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxFindAsTable(nullptr, 0, &table), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxFindAsTable(filter, 0, nullptr), KOX_INVALID_ARGUMENT);
  EXPECT_EQ(koxFindAsFunc(filter, 0, nullptr, nullptr), KOX_INVALID_ARGUMENT);
}

TEST(Discovery, UnknownSearchTypeLogsEachMatch) {
  ClientProcess p(Bus());
  ASSERT_TRUE(p.ok()) << p.error();
  test::LogCapture log(0);
  PDS* filter = Filter({{"probename", "cpuprobe"}});
  Found found;
  // Both robots with a cpuprobe match, so the unknown type is logged twice and the callback is
  // never called; the overall result is KOX_ERROR.
  EXPECT_EQ(koxFindAsFunc(filter, 5, &found, Collect), KOX_ERROR);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(log.Count("koxFindAsFunc - unknown search type (5)"), 2);
  pdsDelete(filter);
}

// A hub in the middle of the list that fails, times out or closes is
// skipped; the others are walked once each.
TEST(Discovery, AHubFailingInTheMiddleIsSkipped) {
  struct Case {
    const char* name;
    const char* rule;
  } cases[] = {
      {"refuses", "on hub getrobots if:addr=/d2/hub2/r3/hub status=5"},
      {"closes", "on hub getrobots if:addr=/d2/hub2/r3/hub noreply close"},
      {"resets", "on hub getrobots if:addr=/d2/hub2/r3/hub noreply reset"},
      {"times out", "on hub getrobots if:addr=/d2/hub2/r3/hub delay=2500"},
      {"breaks its reply", "on hub getrobots if:addr=/d2/hub2/r3/hub cut=20"},
      {"cannot be reached", "name /d2/hub2/r3/hub 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing rule is added first, then the bus's own rules from its script, then the hub.
    StandinOptions options = StandinOptions().Rule(c.rule);
    for (const std::string& line : Bus().script) options.Rule(line);
    options.Hub();
    ClientProcess p(options);
    ASSERT_TRUE(p.ok()) << p.error();
    PDS* filter = Filter({});
    // A 1-second time-out makes the "times out" case, delayed 2500 ms, fail within the walk
    // instead of holding it up.
    ASSERT_EQ(koxFindSetTimeOut(&filter, 1), KOX_OK);
    Found found;
    // The walk still reports success, and hub2's robot r3 is simply absent.
    EXPECT_EQ(koxFindAsFunc(filter, 1, &found, Collect), KOX_OK);
    EXPECT_EQ(found, (Found{"/d1/hub1/r1", "/d1/hub1/r2", "/d1/hub3/r4"}));
    pdsDelete(filter);
    auto asked = p.Frames("hub", "getrobots");
    // Hub1 and hub3 must both have been asked, so at least two frames; the first carries detail
    // "1" and the last goes to hub3.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.front().HeaderText("addr"), kHub1);
    EXPECT_EQ(asked.front().DataText("detail"), "1");
    EXPECT_EQ(asked.back().HeaderText("addr"), kHub3);
  }
}

TEST(Discovery, BrokenHubLists) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    int result;
    Found found;
    int type = 1;
    const char* hubname = nullptr;  // pattern
  } cases[] = {
      {"gethubs refused", {"on hub gethubs status=5"}, 5, {}},
      {"gethubs unanswered", {"on hub gethubs noreply close"}, 2, {}},
      {"no hubs", {}, 4, {}},
      {"hub list a text", {"set hub gethubs hublist=oops"}, 4, {}},
      {"hub list of texts", {"set hub gethubs hublist:ts=a,b"}, 4, {}},
      {"robot list of texts",
       {"hub /h/a/r/hub name=a", "set hub getrobots robotlist:ts=a,b"},
       4,
       {}},
      // Missing or wrongly typed fields read as empty texts.
      {"hub fields missing or mistyped",
       {"hub /h/a/r/hub name:i=5 port=x", "robot /h/a/r/hub /h/a/r/x",
        "hub /h/b/r/hub domain=d", "robot /h/b/r/hub /h/b/r/y name=y"},
       0,
       {"/h/a/r/x", "/h/b/r/y"}},
      {"a missing name matches only what matches empty",
       {"hub /h/a/r/hub", "robot /h/a/r/hub /h/a/r/x", "hub /h/b/r/hub name=b",
        "robot /h/b/r/hub /h/b/r/y"},
       0,
       {"/h/b/r/y"},
       1,
       "?*"},
      {"probe list of texts",
       {"hub /h/a/r/hub name=a", "robot /h/a/r/hub /h/a/r/x probelist:ts=p",
        "robot /h/a/r/hub /h/a/r/y", "probe /h/a/r/y name=p"},
       0,
       {"/h/a/r/y/p"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandinOptions options = StandinOptions().Hub();
    for (const std::string& rule : c.rules) options.Rule(rule);
    ClientProcess p(options);
    ASSERT_TRUE(p.ok()) << p.error();
    PDS* filter =
        c.hubname != nullptr ? Filter({{"hubname", c.hubname}}) : Filter({});
    // A 2-second time-out bounds each request of the walk in every case.
    ASSERT_EQ(koxFindSetTimeOut(&filter, 2), KOX_OK);
    Found found;
    EXPECT_EQ(koxFindAsFunc(filter, c.type, &found, Collect), c.result);
    EXPECT_EQ(found, c.found);
    pdsDelete(filter);
  }
}

TEST(Discovery, InvalidFiltersAskNoHub) {
  ClientProcess p(Bus());
  ASSERT_TRUE(p.ok()) << p.error();
  char one[8];
  // The regular expression for one letter shows how many bytes the conversion adds around the
  // pattern.
  cslPatternToRegExp("a", one);
  // The expression of `n` letters takes n + extra bytes and its NUL.
  const std::size_t extra = std::strlen(one) - 1;
  // `fits` converts to 1023 bytes plus its NUL, 1024 in all; `too_long` is one letter more and so
  // exceeds that bound.
  const std::string fits(1023 - extra, 'a');
  const std::string too_long(1024 - extra, 'a');

  PDS* filter = Filter({{"robotname", fits.c_str()}});
  Found found;
  // The longest valid pattern is accepted: the hub list is asked for once, and no robot matches
  // it.
  EXPECT_EQ(koxFindAsFunc(filter, 1, &found, Collect), KOX_NOT_FOUND);
  pdsDelete(filter);
  const std::size_t asked = p.Frames("hub", "gethubs").size();
  EXPECT_EQ(asked, 1u);

  struct Case {
    const char* name;
    PDS* filter;
  } cases[] = {
      {"too long", Filter({{"probename", too_long.c_str()}})},
      {"far too long", Filter({{"osuser2", std::string(5000, '*').c_str()}})},
      {"not an expression", Filter({{"hubname", "/(/"}})},
      {"not a text", pdsCreate()},
  };
  // The "not a text" filter holds a nested PDS under "hubname" instead of a pattern text.
  PDS* nested = test::TextPds({{"a", "b"}});
  pdsPut_PDS(cases[3].filter, "hubname", nested);
  pdsDelete(nested);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(koxFindAsFunc(c.filter, 1, &found, Collect),
              KOX_INVALID_ARGUMENT);
    pdsDelete(c.filter);
  }
  EXPECT_TRUE(found.empty());
  // No further hub-list request was made, so each invalid filter was refused before any hub was
  // asked.
  EXPECT_EQ(p.Frames("hub", "gethubs").size(), asked);
}

// The filter's "timeout" reaches every request of the walk; none, 0 or
// less gives 10 seconds.
TEST(Discovery, RequestTimeOut) {
  ClientProcess p(Bus());
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    const char* name;
    int timeout;  // 0: none put
    // The "tout" header carries the seconds of each request; none, 0 and negative values all fall
    // back to 10.
    const char* tout;
  } cases[] = {{"none", 0, "10"},
               {"zero", 0, "10"},
               {"negative", -3, "10"},
               {"four", 4, "4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDS* filter = Filter({{"robotname", "r4"}});
    // Cases are told apart by name, because "none" and "zero" share the value 0 but only "zero"
    // stores it.
    if (std::string(c.name) != "none") pdsPut_INT(filter, "timeout", c.timeout);
    Found found;
    EXPECT_EQ(koxFindAsFunc(filter, 1, &found, Collect), KOX_OK);
    pdsDelete(filter);
    auto hubs = p.Frames("hub", "gethubs");
    auto robots = p.Frames("hub", "getrobots");
    ASSERT_FALSE(hubs.empty());
    // Frames accumulate across cases, so back() is the latest request of this case; three hubs
    // mean at least three getrobots frames.
    ASSERT_GE(robots.size(), 3u);
    EXPECT_EQ(hubs.back().HeaderText("tout"), c.tout);
    EXPECT_EQ(robots.back().HeaderText("tout"), c.tout);
  }
}

TEST(Discovery, SetTimeOut) {
  test::LogCapture log(0);
  PDS* filter = pdsCreate();
  // A time-out of 0 is refused with one log line, and nothing is added to the filter.
  EXPECT_EQ(koxFindSetTimeOut(&filter, 0), KOX_ERROR);
  EXPECT_EQ(filter->used, 0u);
  EXPECT_EQ(log.Count("koxFindSetTimeOut - timeout (0) must be > 0"), 1);
  EXPECT_EQ(koxFindSetTimeOut(&filter, 5), KOX_OK);
  EXPECT_EQ(koxFindSetTimeOut(&filter, 7), KOX_OK);
  // A second call replaces the stored "timeout" rather than adding a second one, so the count
  // stays 1 and the value is 7.
  EXPECT_EQ(pdsCount(filter), 1);
  int32_t seconds = 0;
  EXPECT_EQ(pdsGet_INT(filter, "timeout", &seconds), 0);
  EXPECT_EQ(seconds, 7);
  pdsDelete(filter);
  PDS* none = nullptr;
  // Both a pointer to a NULL PDS and a NULL pointer are refused with the same log line, and no PDS
  // is created.
  EXPECT_EQ(koxFindSetTimeOut(&none, 5), KOX_ERROR);
  EXPECT_EQ(koxFindSetTimeOut(nullptr, 5), KOX_ERROR);
  EXPECT_EQ(log.Count("koxFindSetTimeOut - no PDS to fill"), 2);
}

}  // namespace
}  // namespace kox
