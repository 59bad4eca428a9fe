// koxInit and koxEnd: the process settings from the environment and
// robot.cfg, the network layer, the locks and levels; the local address and
// IP version setters; the trace-level setters.
#include "init/init.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "dispatch/dispatch.h"
#include "kox/alarm.h"
#include "kox/cfg.h"
#include "kox/charset.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/status.h"
#include "log/log.h"
#include "login/login.h"
#include "netid/netid.h"
#include "platform/fd_file.h"
#include "platform/net.h"
#include "request/login.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/transport.h"
#include "tls/tls.h"

namespace kox {
namespace {

constexpr int kInitTraceLevel = 3;
constexpr const char* kRobotCfgPaths[] = {"robot.cfg", "../robot/robot.cfg",
                                          "../../robot/robot.cfg"};

// True while koxInit's network start-up is not yet cleaned up.
bool g_net_started = false;

// The number at the start of a text as atoi reads it (blanks, sign,
// digits); 0 when there is none.
int LeadingNumber(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  const char* end = text + std::strlen(text);
  const char* digits = *text == '+' ? text + 1 : text;
  int value = 0;
  std::from_chars(digits, end, value);
  return value;
}

}  // namespace

const char* EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

namespace {

// Sets a port or flag from an environment variable when it holds a number
// above 0.
void PositiveFromEnv(const char* name, int* target) {
  if (const char* text = EnvValue(name)) {
    int value = LeadingNumber(text);
    if (value > 0) *target = value;
  }
}

// An interrupt that the process inherited as ignored is handled by default
// again; a handler the program installed stays.
void RestoreDefaultInterrupt() {
  // Asked first: the default action, as most processes start, is left as
  // it is rather than set twice.
  struct sigaction current = {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 &&
      (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    return;
  }
  void (*previous)(int) = std::signal(SIGINT, SIG_DFL);
  if (previous != SIG_IGN && previous != SIG_ERR) std::signal(SIGINT, previous);
}

// The two addresses of the peer address rule, as the library variables
// give them.
void RobotAddressVariable(char* buffer, int size) {
  GetVarStr(KOX_VAR_CONTROLLER_ADDRESS, buffer, size);
}
void LocalHostAddressVariable(char* buffer, int size) {
  GetVarStr(KOX_VAR_LOCAL_HOST_IP, buffer, size);
}

// Copies a text into an address buffer; a text that does not fit is
// refused with a log line (a cut address would name another host).
bool SetAddress(char (&buffer)[kAddressSize], const char* text,
                const char* where) {
  if (std::strlen(text) >= kAddressSize) {
    koxLog(1, "%s - address too long, ignored: %.40s...", where, text);
    return false;
  }
  CopyAddress(buffer, text);
  return true;
}

void PostLogAlarm(const char* message, int level, const char* subsystem) {
  koxAlarm(message, level, nullptr, subsystem, nullptr, nullptr);
}

}  // namespace

bool koxSetLocalAddr(const char* text) {
  static constexpr char kFn[] = "koxSetLocalAddr";
  ClientValues& values = ClientState();
  plat::ResolveHints hints;
  hints.family = sockFamilyFor(text, false);
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService |
                plat::kResolveAddressConfig;
  const std::string service = std::to_string(::g_contport);
  std::vector<plat::ResolvedAddress> results;
  bool numeric = false;
  if (plat::Resolve(text, service.c_str(), hints, &results) != 0) {
    koxLog(1, "%s - getaddrinfo failed for %s", kFn, text);
  } else {
    char host[kAddressSize];
    if (plat::NumericHost(results.front().address.bytes, host, sizeof host) !=
        0) {
      koxLog(1,
             "%s - getnameinfo failed to convert IP to readable format for "
             "host %s",
             kFn, text);
    } else {
      numeric = true;
    }
  }
  SetAddress(values.controller_address, text, kFn);
  CopyAddress(values.spooler_address, values.controller_address);
  return numeric;
}

void checkremotecfg() {
  ClientValues& values = ClientState();
  const char* path = nullptr;
  for (const char* candidate : kRobotCfgPaths) {
    if (plat::KindAt(candidate, plat::AtLink::kFollow) !=
        plat::FileKind::kNothing) {
      path = candidate;
      break;
    }
  }
  if (path == nullptr) return;
  CfgHandle* cfg = cfgOpen(path, 1);
  if (cfg == nullptr) {
    koxLog(2, "checkremotecfg: failed to open config %s", path);
    return;
  }
  if (char* contip = cfgKeyRead(cfg, "remote", "contip")) {
    if (*contip != '\0') {
      SetAddress(values.controller_address, contip, "checkremotecfg");
    }
    CopyAddress(values.spooler_address, values.controller_address);
    std::free(contip);
  }
  cfgClose(cfg);
}

int Init() {
  KoxClient& client = Client();
  ClientValues& values = ClientState();
  if (client.initialised != 0) {
    koxLog(1, "koxInit - already called");
    return KOX_OK;
  }
  client.initialised = 1;
  SessionHooks().probe_checkin = &_probeCheckin;
  tls::InstallTransport();
  dispatch::InstallHooks();
  SetLogAlarmHook(&PostLogAlarm);

  const char* ip_version = std::getenv("KOX_IP_VER");
  client.ip_version = ip_version != nullptr ? LeadingNumber(ip_version) : 1;
  if (client.ip_version & 2) {
    CopyAddress(values.controller_address, kLoopbackV6);
    CopyAddress(values.spooler_address, kLoopbackV6);
  }
  if (const char* local = EnvValue("QUARLO_LOCAL_IP")) koxSetLocalAddr(local);
  PositiveFromEnv("KOX_CONTROLLER_PORT", &::g_contport);
  PositiveFromEnv("KOX_SPOOLER_PORT", &values.spooler_port);
  PositiveFromEnv("KOX_STRICT_BINDING", &values.strict_binding);
  if (const char* name = EnvValue("KOX_ROBOT_NAME")) {
    SetOwnedText(&client.robot_name, name);
    client.robot_name_fixed = 1;
  }
  RestoreDefaultInterrupt();

  int net = plat::NetStartup();
  if (net != 0) return net == 2 ? 2 : 1;
  g_net_started = true;

  CreateClientLocks();
  values.message_trace_mode = 1;
  for (int i = 0; i < KOX_ACCESS_CLASSES; ++i) SetAccessLevel(i, i);
  values.message_trace_level = kInitTraceLevel;
  ApplyTlsLogLevels();
  checkremotecfg();
  login::InstallLogin();
  PeerAddresses() = {&RobotAddressVariable, &LocalHostAddressVariable};
  Login().reset_verify_login();
  Transport().init();
  koxCharsetInit();
  client.controller_login_hook = nullptr;
  return KOX_OK;
}

int End() {
  KoxClient& client = Client();
  koxLog(5, "koxEnd");
  if (client.initialised == 0) return KOX_OK;
  client.initialised = 0;
  InvalidateNameCache();
  Transport().end();
  Login().logout();
  koxLogClose();
  for (char** field :
       {&client.robot_name, &client.domain, &client.robot_ip, &client.hub_name,
        &client.hub_domain, &client.hub_ip, &client.hub_robot_name}) {
    SetOwnedText(field, nullptr);
  }
  DeleteClientLocks();
  if (g_net_started) {
    g_net_started = false;
    plat::NetCleanup();
  }
  return KOX_OK;
}

}  // namespace kox
