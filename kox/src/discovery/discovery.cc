/*
 * Finds hubs, robots or probes whose fields match a filter of wildcard patterns, and reports the
 * address of each one that matches. Find compiles each pattern present in the filter into a
 * regular expression, asks the configured hub for its "hublist", and hands each hub entry to a
 * Walk. The Walk asks each hub that passes the hub filters for its "robotlist", then checks the
 * probe list of each robot that passes the robot filters. The search type picks what is reported:
 * 0 reports the hub address and skips the rest of that hub, 1 reports the robot address and skips
 * the rest of that robot, and 2 reports "robot-address/probe-name" for each matching probe. The
 * result stays KOX_NOT_FOUND until something is reported.
 */
#include "discovery/discovery.h"

#include <pcre.h>

#include <string>

#include "csl/regexp.h"
#include "init/init.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/status.h"
#include "request/request.h"

namespace kox::discovery {

// The order matches the FilterKey enum, because Compile and koxFindCreateFilter use the same index
// k into this array and into FindFilter::re.
const char* const kFilterKeys[kFilterKeyCount] = {
    "domain",   "hubip",       "hubname",      "hubversion",
    "robotip",  "robotname",   "robotversion", "osmajor",
    "osminor",  "osuser1",     "osuser2",      "probename",
    "pkg_name", "pkg_version", "group",        "active"};

namespace {

// Lets a UniquePds release the reply and entry objects with pdsDelete on every return path.
struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;

// Bytes of the robot's hub address buffer.
constexpr int kHubIpSize = 256;

// A text field of a reply entry; "" when it is missing or not a text.
const char* Field(PDS* entry, const char* key) {
  char* text = nullptr;
  // Returns "" rather than null, so the filters and the log formats always get a valid string.
  if (pdsGet_CPCH(entry, key, &text) != 0 || text == nullptr) return "";
  return text;
}

// A missing or non-integer field reads as 0.
int IntField(PDS* entry, const char* key) {
  int32_t value = 0;
  if (pdsGet_INT(entry, key, &value) != 0) return 0;
  return value;
}

// Reads entry `index` of the table `key` into *view. True when there is
// one; *more is false once the table has no entry at that index (a
// malformed or wrongly typed entry is skipped, the walk goes on).
bool Entry(PDS* reply, const char* key, int index, UniquePds* view,
           bool* more) {
  *more = true;
  if (reply == nullptr) {
    *more = false;
    return false;
  }
  // pdsGetTable is given the object the view already holds. When it hands back a different one,
  // reset frees the old one and the view owns the new one, so one UniquePds can serve every index
  // of a loop.
  PDS* mapped = view->get();
  int rc = pdsGetTable(reply, PDS_CPDS, key, index, &mapped);
  if (mapped != view->get()) view->reset(mapped);
  // Only "not found" and an argument error end the walk. Any other failure skips only this index,
  // and the caller tries index + 1.
  if (rc == PDS_ERR_NOT_FOUND || rc == PDS_ERR_ARG) *more = false;
  return rc == 0;
}

// A filter on one text field of a hub or robot entry; `word` names it in
// the log.
struct FieldFilter {
  FilterKey key;
  const char* field;
  const char* word;
};

// What the walk reports and where it stands.
class Walk {
 public:
  // Keeps references to the filter and the report function, so the Walk must not outlive either of
  // them. Find declares both before its Walk. The timeout applies to each getrobots request.
  Walk(const FindFilter& filter, int type, int timeout,
       const std::function<void(const char*)>& report)
      : f_(filter), type_(type), timeout_(timeout), report_(report) {}

  int result() const { return result_; }

  // Checks the hub filters first. A hub that fails them is only logged, and none of its robots is
  // requested.
  void Hub(PDS* hub) {
    const char* name = Field(hub, "name");
    const char* domain = Field(hub, "domain");
    const char* ip = Field(hub, "ip");
    int port = IntField(hub, "port");
    koxLog(3, "koxFindHubs - hub %s@%s %s/%d", name, domain, ip, port);
    static constexpr FieldFilter kFilters[] = {
        {kDomain, "domain", "domain"},
        {kHubName, "name", "hubname"},
        {kHubIp, "ip", "hubip"},
        {kHubVersion, "version", "hubversion"}};
    if (const char* word = FirstMiss(kFilters, hub)) {
      koxLog(4, "koxFindHubs - hub %s does not match %s filter", name, word);
      return;
    }
    koxLog(3, "koxFindHubs - hub %s@%s %s/%d matches filters", name, domain, ip,
           port);
    // Kept for the whole robot loop, because type 0 reports the hub by this address.
    hub_addr_ = Field(hub, "addr");
    UniquePds args(pdsCreate());
    if (args == nullptr || pdsPut_INT(args.get(), "detail", 1) != 0) {
      koxLog(3, "koxFindRobots - getrobots failed for %s: %s", ip,
             koxError2Txt(KOX_OUT_OF_RESOURCES));
      return;
    }
    PDS* reply = nullptr;
    int rc = NamedRequest(hub_addr_.c_str(), "getrobots", args.get(), &reply,
                          timeout_);
    UniquePds robots(reply);
    if (rc != KOX_OK) {
      koxLog(3, "koxFindRobots - getrobots failed for %s: %s", ip,
             koxError2Txt(rc));
      return;
    }
    // Reset for each hub. A type 0 report sets it and ends this hub's robot loop, and the probe
    // loop of the current robot as well.
    hub_done_ = false;
    UniquePds robot;
    bool more = true;
    for (int i = 0; more && !hub_done_; ++i) {
      if (Entry(robots.get(), "robotlist", i, &robot, &more))
        Robot(robot.get());
    }
  }

 private:
  // Applies the robot filters in kFilters order. Only the word of the first filter that fails is
  // logged.
  void Robot(PDS* robot) {
    const char* name = Field(robot, "name");
    const char* addr = Field(robot, "addr");
    koxLog(3, "koxFindRobots - robot %s/%s:%d (%s)", name, Field(robot, "ip"),
           IntField(robot, "port"), addr);
    static constexpr FieldFilter kFilters[] = {
        {kRobotName, "name", "name"},
        {kRobotIp, "ip", "IP"},
        {kRobotVersion, "version", "version"},
        {kOsMajor, "os_major", "osmajor"},
        {kOsMinor, "os_minor", "osminor"},
        {kOsUser1, "os_user1", "osuser1"},
        {kOsUser2, "os_user2", "osuser2"}};
    if (const char* word = FirstMiss(kFilters, robot)) {
      koxLog(4, "koxFindRobots - robot %s does not match %s filter", name,
             word);
      return;
    }
    koxLog(4, "koxFindRobots - robot %s matches filters", name);

    // Reset for each robot. A type 1 report sets it, so each robot is reported at most once.
    robot_done_ = false;
    bool any_probe = false;
    UniquePds probe;
    bool more = true;
    for (int i = 0; more && !robot_done_ && !hub_done_; ++i) {
      if (!Entry(robot, "probelist", i, &probe, &more)) continue;
      any_probe = true;
      Probe(addr, probe.get());
    }
    // A robot with no probe entries is still reported, but only when no probe-level key has a
    // pattern. With type 2 it reports nothing, since there is no probe name to append.
    if (any_probe || !NoProbePatterns()) return;
    // A robot without probes passes when no probe pattern is set.
    switch (type_) {
      case 0:
        Report(hub_addr_.c_str());
        hub_done_ = true;
        break;
      case 1:
        Report(addr);
        break;
      case 2:
        break;
      default:
        Unknown();
    }
  }

  void Probe(const char* robot_addr, PDS* probe) {
    const char* name = Field(probe, "name");
    // Built before the filters run, for use by type 2. For example, robot "/d/h/r" with probe
    // "cdm" gives "/d/h/r/cdm".
    std::string text = std::string(robot_addr) + '/' + name;
    koxLog(4, "find probe - probe %s (%s/%s)", name, Field(probe, "pkg_name"),
           Field(probe, "pkg_version"));
    // All five probe-level patterns must match; a probe field that is missing is tested as "". The
    // log line says "name filter" whichever of them failed.
    if (!f_.Matches(kProbeName, name) ||
        !f_.Matches(kPkgName, Field(probe, "pkg_name")) ||
        !f_.Matches(kPkgVersion, Field(probe, "pkg_version")) ||
        !f_.Matches(kGroup, Field(probe, "group")) ||
        !f_.Matches(kActive, Field(probe, "active"))) {
      koxLog(4, "koxFindRobots - probe %s does not match name filter", name);
      return;
    }
    koxLog(4, "koxFindRobots - probe %s matches filters", name);
    switch (type_) {
      case 0:
        Report(hub_addr_.c_str());
        hub_done_ = true;
        break;
      case 1:
        Report(robot_addr);
        robot_done_ = true;
        break;
      case 2:
        Report(text.c_str());
        break;
      default:
        Unknown();
    }
  }

  // The word of the first filter that the text field of `entry` does not
  // match, or nullptr when it matches them all.
  template <std::size_t N>
  const char* FirstMiss(const FieldFilter (&filters)[N], PDS* entry) const {
    for (const FieldFilter& t : filters) {
      if (!f_.Matches(t.key, Field(entry, t.field))) return t.word;
    }
    return nullptr;
  }

  // True when none of the five probe-level keys was compiled. This decides whether a robot without
  // probes can still match.
  bool NoProbePatterns() const {
    for (FilterKey k : {kProbeName, kPkgName, kPkgVersion, kGroup, kActive}) {
      if (f_.re[k] != nullptr) return false;
    }
    return true;
  }

  // Any report sets the result to KOX_OK.
  void Report(const char* address) {
    report_(address);
    result_ = KOX_OK;
  }

  // Logged once for each entry that passes the filters. The walk goes on, so the error can be
  // logged many times.
  void Unknown() {
    koxLog(0, "koxFindAsFunc - unknown search type (%d)", type_);
    result_ = KOX_ERROR;
  }

  const FindFilter& f_;
  int type_;
  int timeout_;
  const std::function<void(const char*)>& report_;
  // Stays KOX_NOT_FOUND when nothing was reported.
  int result_ = KOX_NOT_FOUND;
  std::string hub_addr_;
  bool hub_done_ = false;
  bool robot_done_ = false;
};

}  // namespace

void RegExpFree::operator()(CslRegExp* re) const { pcre_free(re); }

// A key without a pattern matches any subject, including the "" that Field returns for a missing
// field.
bool FindFilter::Matches(FilterKey key, const char* subject) const {
  return re[key] == nullptr || csl::Matches(subject, re[key].get());
}

// Stops at the first bad key with KOX_INVALID_ARGUMENT. Expressions already compiled stay in *out
// and are released with it. A key that is absent from the filter is skipped and matches
// everything.
int Compile(PDS* filter, FindFilter* out) {
  for (int k = 0; k < kFilterKeyCount; ++k) {
    char* pattern = nullptr;
    if (pdsGet_CPCH(filter, kFilterKeys[k], &pattern) != 0) {
      // last_error tells an absent key, which is allowed, apart from a key of the wrong type,
      // which is rejected.
      if (filter->last_error == PDS_ERR_NOT_FOUND) continue;
      koxLog(0, "koxFindAsFunc - filter %s is not a text", kFilterKeys[k]);
      return KOX_INVALID_ARGUMENT;
    }
    if (pattern == nullptr) continue;  // a text of no value: no pattern
    std::string expression = csl::PatternToRegExp(pattern);
    // The limit counts the NUL. An expression of 1023 characters fits, and one of 1024 is
    // rejected.
    if (expression.size() >= kExpressionBuffer) {
      koxLog(0, "koxFindAsFunc - filter %s is too long", kFilterKeys[k]);
      return KOX_INVALID_ARGUMENT;
    }
    out->re[k].reset(csl::Compile(expression.c_str()));
    if (out->re[k] == nullptr) {
      koxLog(0, "koxFindAsFunc - filter %s is not a valid pattern",
             kFilterKeys[k]);
      return KOX_INVALID_ARGUMENT;
    }
  }
  return KOX_OK;
}

int Find(PDS* filter, int type,
         const std::function<void(const char* address)>& report) {
  FindFilter compiled;
  int rc = Compile(filter, &compiled);
  if (rc != KOX_OK) return rc;
  int32_t timeout = 0;
  // A missing, non-integer, zero or negative "timeout" falls back to kDefaultTimeout seconds.
  if (pdsGet_INT(filter, "timeout", &timeout) != 0 || timeout <= 0)
    timeout = kDefaultTimeout;

  char hub_ip[kHubIpSize] = "";
  int hub_port = 0;
  rc = GetVarStr(KOX_VAR_HUB_IP, hub_ip, kHubIpSize);
  // The port is read only if the IP was read. A failure in either is logged with whatever hub_ip
  // holds at that point.
  if (rc == KOX_OK) rc = GetVarInt(KOX_VAR_HUB_PORT, &hub_port);
  if (rc != KOX_OK) {
    koxLog(0, "koxFindAsFunc - gethubs failed on %s: %s", hub_ip,
           koxError2Txt(rc));
    return rc;
  }
  PDS* reply = nullptr;
  rc = RequestWithAddress(nullptr, hub_ip, hub_port, "gethubs", nullptr, &reply,
                          timeout);
  UniquePds hubs(reply);
  if (rc != KOX_OK) {
    koxLog(0, "koxFindAsFunc - gethubs failed on %s: %s", hub_ip,
           koxError2Txt(rc));
    return rc;
  }
  Walk walk(compiled, type, timeout, report);
  UniquePds hub;
  bool more = true;
  // Walks hub indexes from 0 until the hub list reports no entry at i. Entries that are unreadable
  // along the way are skipped.
  for (int i = 0; more; ++i) {
    if (Entry(hubs.get(), "hublist", i, &hub, &more)) walk.Hub(hub.get());
  }
  return walk.result();
}

}  // namespace kox::discovery
