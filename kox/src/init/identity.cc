// The identity of the process: the probe check-in with the controller, the
// probe and controller logins, the hub and robot look-ups, the local host
// identity and the role setters.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "client/client.h"
#include "init/init.h"
#include "kox/charset.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/net.h"
#include "request/login.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/transport.h"

namespace kox {
namespace {

// "type" of the check-in: a probe.
constexpr int kProbeType = 1;

// A text element of the reply, or NULL when absent (or not readable as a
// text).
const char* ReplyText(PDS* reply, const char* key) {
  char* text = nullptr;
  // A null reply and a failed read both give NULL, so callers test one value.
  if (reply == nullptr || pdsGet_CPCH(reply, key, &text) != 0) return nullptr;
  return text;
}

// Copies a text into one of the 128-byte address buffers; a text that does
// not fit is refused (a cut address would name another host).
void SetAddressText(char (&buffer)[kAddressSize], const char* text,
                    const char* where) {
  // When refused, the buffer keeps its old text; a text of kAddressSize characters would need one
  // byte more for its terminator.
  if (std::strlen(text) >= kAddressSize) {
    koxLog(1, "%s - address too long, ignored: %.40s...", where, text);
    return;
  }
  CopyAddress(buffer, text);
}

}  // namespace

int _probeCheckin() {
  // Several threads may make their first sessions at once: one of them
  // checks in, the others go on as with a check-in that is running.
  if (!BeginCheckin()) return KOX_OK;
  KoxClient& client = Client();
  ClientValues& values = ClientState();
  UniquePds args(pdsCreate());
  // Resetting to none lets a later session run the check-in again.
  if (args == nullptr) {
    SetCheckinState(KOX_CHECKIN_NONE);
    return KOX_OUT_OF_RESOURCES;
  }
  pdsPut_INT(args.get(), "type", kProbeType);
  // An empty KOXCPRID counts as unset, so nothing is sent or stored then.
  if (const char* cprid = EnvValue("KOXCPRID")) {
    pdsPut_PCH(args.get(), "koxcprid", cprid);
    SetOwnedText(&client.controller_prid, cprid);
  }
  {
    std::scoped_lock lock(RecordLock());
    // Cleared before the request so that setLocalHostIdentity, which returns at once while the
    // name is fixed, can run when the controller fails or names no robot.
    client.robot_name_fixed = 0;
  }

  PDS* raw_reply = nullptr;
  int rc = RequestWithAddress(nullptr, values.controller_address, ::g_contport,
                              "probe_checkin", args.get(), &raw_reply,
                              kLookupSeconds);
  UniquePds reply(raw_reply);
  if (rc != KOX_OK) {
    // On failure the host's own name and address are used for the identity.
    setLocalHostIdentity();
    SetCheckinState(KOX_CHECKIN_NONE);
    return rc;
  }
  int32_t ssl_mode = 0;
  // TLS settings change only when the reply carries "ssl_mode"; the cipher may be NULL.
  if (pdsGet_INT(reply.get(), "ssl_mode", &ssl_mode) == 0) {
    Transport().client_setup(ssl_mode, ReplyText(reply.get(), "ssl_cipher"));
  }
  const char* prid = ReplyText(reply.get(), "prid");
  const char* robot_name = ReplyText(reply.get(), "robotname");
  {
    // Readers on other threads see the old identity or the new one whole.
    std::scoped_lock lock(RecordLock());
    // The prid is kept when the reply has none. Each table entry below is written even when its
    // key is absent, receiving NULL as End passes to clear these fields.
    if (prid != nullptr) SetOwnedText(&client.prid, prid);
    const struct {
      const char* key;
      char** field;
    } texts[] = {
        {"robotname", &client.robot_name},
        {"robotip", &client.robot_ip},
        {"domain", &client.domain},
        {"hubdomain", &client.hub_domain},
        {"hubname", &client.hub_name},
        {"hubip", &client.hub_ip},
        {"hubrobotname", &client.hub_robot_name},
    };
    for (const auto& t : texts)
      SetOwnedText(t.field, ReplyText(reply.get(), t.key));
    int32_t hub_port = 0;
    if (pdsGet_INT(reply.get(), "hubport", &hub_port) == 0) {
      client.hub_port = hub_port;
    }
    for (int i = 0; i < KOX_ACCESS_CLASSES; ++i) {
      int32_t level = 0;
      // A class missing from the "access" table keeps its current level.
      if (pdsGetTable(reply.get(), PDS_I, "access", i, &level) == 0) {
        SetAccessLevel(i, level);
      }
    }
    if (robot_name != nullptr) client.robot_name_fixed = 1;
  }
  if (robot_name == nullptr) setLocalHostIdentity();
  // Without a prid the state is not marked done here.
  if (prid != nullptr) SetCheckinState(KOX_CHECKIN_DONE);
  return KOX_OK;
}

// Example: "A=1" sets A to 1 and "A=" removes A, while "=1", or "A" without '=', gives -1.
int PutEnv(const char* entry) {
  if (entry == nullptr) return -1;
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr || equals == entry) return -1;
  std::string name(entry, static_cast<std::size_t>(equals - entry));
  // An empty value removes the variable, as the system the library was
  // made for does.
  if (equals[1] == '\0') return ::unsetenv(name.c_str()) == 0 ? 0 : -1;
  return ::setenv(name.c_str(), equals + 1, 1) == 0 ? 0 : -1;
}

int getHubInfo() {
  ClientValues& values = ClientState();
  PDS* raw_reply = nullptr;
  int rc = RequestWithAddress(nullptr, values.controller_address, ::g_contport,
                              "gethub", nullptr, &raw_reply, kLookupSeconds);
  UniquePds reply(raw_reply);
  if (rc != KOX_OK) return rc;
  const char* hub_ip = ReplyText(reply.get(), "hubip");
  const char* hub_address = ReplyText(reply.get(), "hubaddr");
  const char* hub_domain = ReplyText(reply.get(), "hubdomain");
  const char* hub_name = ReplyText(reply.get(), "hubname");
  const char* hub_robot = ReplyText(reply.get(), "hubrobotname");
  int32_t hub_port = 0;
  // A reply without "hubip", or with a port of 0 or below, changes nothing and gives KOX_ERROR.
  if (hub_ip == nullptr || pdsGet_INT(reply.get(), "hubport", &hub_port) != 0 ||
      hub_port <= 0) {
    return KOX_ERROR;
  }
  static constexpr char kWhere[] = "getHubInfo";
  SetAddressText(values.hub_ip, hub_ip, kWhere);
  values.hub_port = hub_port;
  values.hub_looked_up = 1;
  if (hub_domain != nullptr)
    SetAddressText(values.hub_domain, hub_domain, kWhere);
  // Without "hubname", the hub's ip serves as its name.
  SetAddressText(values.hub_name,
                 hub_name != nullptr ? hub_name : values.hub_ip, kWhere);
  if (hub_address != nullptr) {
    SetAddressText(values.hub_address, hub_address, kWhere);
  } else {
    // With domain "d", name "n" and no "hubrobotname", this makes "/d/n/n/hub". A result of
    // kAddressSize characters or more is refused by SetAddressText, which leaves the old address.
    char made[4 * kAddressSize];
    std::snprintf(made, sizeof made, "/%s/%s/%s/hub",
                  hub_domain != nullptr ? hub_domain : "", values.hub_name,
                  hub_robot != nullptr ? hub_robot : values.hub_name);
    SetAddressText(values.hub_address, made, kWhere);
  }
  return KOX_OK;
}

// Opens and frees its own session to the controller instead of going through RequestWithAddress.
int getRobotInfo() {
  ClientValues& values = ClientState();
  KoxSession* session = SessionNew();
  if (session == nullptr) {
    koxLog(0, "koxRequest: could not create new session");
    return KOX_COMM_ERROR;
  }
  if (SessionConnect(session, values.controller_address, ::g_contport,
                     kLookupSeconds, false) != 0) {
    koxLog(2, "koxRequest: SessionConnect failed: %s %s:%d", "-",
           values.controller_address, ::g_contport);
    FreeSession(session);
    return KOX_COMM_ERROR;
  }
  PDS* raw_reply = nullptr;
  int rc =
      SessionRequest(session, "get_info", nullptr, &raw_reply, kLookupSeconds);
  UniquePds reply(raw_reply);
  FreeSession(session);
  // The robot name changes only on success with a "robotname" in the reply; robot_name_fixed is
  // left as it was.
  if (rc == KOX_OK) {
    if (const char* name = ReplyText(reply.get(), "robotname")) {
      SetOwnedText(&Client().robot_name, name);
    }
  }
  return rc;
}

int setLocalHostIdentity() {
  KoxClient& client = Client();
  {
    std::scoped_lock lock(RecordLock());
    // A fixed robot name, set from the environment, the check-in or the role setter, leaves the
    // whole identity untouched, local address included.
    if (client.robot_name_fixed != 0) return 0;
  }
  char host[256];
  if (plat::GetHostName(host, sizeof host) != 0) {
    std::snprintf(host, sizeof host, "%s", "localhost");
  }
  const int version = IpVersion();
  plat::ResolveHints hints;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveAddressConfig | plat::kResolveNumericService;
  // The IpVersion bits choose the family: 3 allows both, bit 2 without bit 1 gives IPv6, and
  // anything else gives IPv4 over TCP. For example, 1 gives IPv4 and 2 gives IPv6.
  if ((version & 3) == 3) {
    hints.family = plat::kFamilyUnspecified;
  } else if (version & 2) {
    // The stream protocol is implied; the resolver here refuses the IPv6
    // protocol number with a stream socket.
    hints.family = plat::kFamilyIPv6;
  } else {
    hints.family = plat::kFamilyIPv4;
    hints.protocol = plat::kProtocolTcp;
  }
  char ip[kAddressSize] = "";
  bool found = false;
  std::vector<plat::ResolvedAddress> results;
  if (plat::Resolve(host, "48000", hints, &results) == 0) {
    // The first address that is not link-local ("fe80:") is taken. When every one is link-local,
    // the last one stays; a failed conversion stops the loop with found false.
    for (const plat::ResolvedAddress& r : results) {
      found = plat::NumericHost(r.address.bytes, ip, sizeof ip) == 0;
      if (!found || std::strncmp(ip, "fe80:", 5) != 0) break;
    }
  }
  if (found) {
    // The zone suffix after '%' is dropped.
    if (char* percent = std::strchr(ip, '%')) *percent = '\0';
  } else {
    // When no address is usable, the loopback of the preferred family is used.
    std::snprintf(ip, sizeof ip, "%s",
                  (version & 2) ? kLoopbackV6 : kLoopbackV4);
  }

  // The name is cut at its first dot and lowercased: "Web01.Example.org" becomes "web01".
  if (char* dot = std::strchr(host, '.')) *dot = '\0';
  for (char* p = host; *p != '\0'; ++p) {
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  // The converted text is released with free below. NULL leaves the robot name and its fixed flag
  // unchanged, though the address is still stored.
  char* name = koxCharsetAutoConvert(host);
  {
    std::scoped_lock lock(RecordLock());
    CopyAddress(ClientState().local_host_ip, ip);
    if (name != nullptr) {
      SetOwnedText(&client.robot_name, name);
      client.robot_name_fixed = 1;
    }
  }
  std::free(name);
  return 0;
}

}  // namespace kox
