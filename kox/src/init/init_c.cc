// The exported calls of the client set-up (kox/init.h) and the hub
// session opener, which asks the controller for the hub first.
#include <cstdio>
#include <string>

#include "client/client.h"
#include "init/init.h"
#include "kox/init.h"
#include "kox/internal/c_boundary.h"
#include "kox/request.h"
#include "kox/status.h"
#include "request/login.h"
#include "request/request.h"
#include "session/session.h"
#include "sock/transport.h"

extern "C" {

int _koxSetIamController(int role, const int* access_levels,
                         const char* robot_name) {
  return kox::StatusBoundary("_koxSetIamController", [&]() -> int {
    KoxClient& client = kox::Client();
    // Any other role is ignored and still reported as KOX_OK.
    if (role != KOX_ROLE_HUB && role != KOX_ROLE_CONTROLLER) return KOX_OK;
    client.role = role;
    // When given, access_levels must hold KOX_ACCESS_CLASSES entries.
    if (access_levels != nullptr) {
      for (int i = 0; i < KOX_ACCESS_CLASSES; ++i) {
        kox::SetAccessLevel(i, access_levels[i]);
      }
    }
    // A hub only takes the prid "hub"; its check-in state and robot name are left alone.
    if (role == KOX_ROLE_HUB) {
      kox::SetOwnedText(&client.prid, "hub");
      return KOX_OK;
    }
    // The controller never checks in with itself.
    kox::SetCheckinState(KOX_CHECKIN_DONE);
    kox::SetOwnedText(&client.prid, "controller");
    if (robot_name != nullptr) {
      kox::SetOwnedText(&client.robot_name, robot_name);
      client.robot_name_fixed = 1;
    } else {
      // The flag is cleared first because setLocalHostIdentity returns at once while the name is
      // fixed.
      client.robot_name_fixed = 0;
      kox::setLocalHostIdentity();
    }
    // An unset or empty KOXCPRID leaves the controller prid as it was.
    if (const char* cprid = kox::EnvValue("KOXCPRID")) {
      kox::SetOwnedText(&client.controller_prid, cprid);
    }
    return KOX_OK;
  });
}

int _koxSetIamSpooler(void) {
  kox::Client().role = KOX_ROLE_SPOOLER;
  return KOX_OK;
}

KoxClient* _koxSetControllerLoginHandler(KoxControllerLoginHook hook) {
  kox::Client().controller_login_hook = hook;
  // Returns the shared client record, the same one the other calls here change.
  return &kox::Client();
}

int _controllerLogin(void) {
  return kox::StatusBoundary("_controllerLogin",
                             [] { return kox::ControllerLogin(); });
}

int koxInit(void) {
  return kox::StatusBoundary("koxInit", []() -> int { return kox::Init(); });
}

int koxEnd(void) {
  return kox::StatusBoundary("koxEnd", []() -> int { return kox::End(); });
}

int koxGetIpVersion(void) { return kox::IpVersion(); }

int koxSetIpVersion(int version) {
  kox::Client().ip_version = version;
  char entry[32];
  // Versions below 2 write "KOX_IP_VER=", which PutEnv turns into removing the variable, so
  // koxInit falls back to 1. A version of 3 writes "KOX_IP_VER=3".
  if (version < 2) {
    std::snprintf(entry, sizeof entry, "KOX_IP_VER=");
  } else {
    std::snprintf(entry, sizeof entry, "KOX_IP_VER=%d", version);
  }
  return kox::StatusBoundary("koxSetIpVersion", [&] {
    // PutEnv's result is not passed on; the call reports KOX_OK.
    kox::PutEnv(entry);
    return KOX_OK;
  });
}

int koxSetLocalIp(const char* address) {
  if (address == nullptr) return -1;
  return kox::StatusBoundary("koxSetLocalIp", [address]() -> int {
    // The address is stored even when it is not numeric. QUARLO_LOCAL_IP then gets an empty value,
    // which removes it, so a later koxInit does not read it back. The result is PutEnv's 0 or -1.
    bool numeric = kox::koxSetLocalAddr(address);
    std::string entry = "QUARLO_LOCAL_IP=";
    if (numeric) entry += address;
    return kox::PutEnv(entry.c_str());
  });
}

int koxTraceLevel(int kind, int flags, int level) {
  // Only kind 1 is known.
  if (kind != 1) return KOX_INVALID_ARGUMENT;
  kox::SetTraceLevels(flags, level);
  return KOX_OK;
}

int koxSessTraceLevel(KoxSession* session, int level) {
  kox::ClientValues& v = kox::ClientState();
  // A given session gets its own level. NULL sets the process-wide message level, with the socket
  // log level one above it.
  if (session != nullptr) {
    session->conn.SetTraceLevel(level);
  } else {
    v.message_trace_mode = 1;
    v.message_trace_level = level;
    v.socket_log_level = level + 1;
  }
  kox::ApplyTlsLogLevels();
  return KOX_OK;
}

// The session is ignored because the TLS error level is process-wide.
int koxSessErrorLevel(KoxSession*, int level) {
  kox::ClientState().ssl_error_log_level = level;
  kox::ApplyTlsLogLevels();
  return KOX_OK;
}

void koxSessShowRouting(int on) { kox::ClientState().show_routing = on; }

// Accepted and ignored.
int koxSessResponseTimeout(KoxSession*, int) { return KOX_OK; }

// Pairs with koxUnlockLDAP on the same client lock; each lock must be matched by one unlock.
void koxLockLDAP(void) { kox::ClientLock(kox::ClientLockId::kLdap).lock(); }

void koxUnlockLDAP(void) { kox::ClientLock(kox::ClientLockId::kLdap).unlock(); }

int koxGetVarInt(int id, int* value) {
  if (value == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary(
      "koxGetVarInt", [&]() -> int { return kox::GetVarInt(id, value); });
}

int koxSetVarInt(int id, int value) {
  return kox::StatusBoundary(
      "koxSetVarInt", [&]() -> int { return kox::SetVarInt(id, value); });
}

int koxGetVarStr(int id, char* buffer, int size) {
  if (buffer == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("koxGetVarStr", [&]() -> int {
    return kox::GetVarStr(id, buffer, size);
  });
}

int koxSetVarStr(int id, const char* text) {
  if (text == nullptr) return KOX_INVALID_ARGUMENT;
  return kox::StatusBoundary("koxSetVarStr",
                             [&]() -> int { return kox::SetVarStr(id, text); });
}

// Only id 1 is accepted.
int koxGetVarStruct(int id) { return id == 1 ? KOX_OK : KOX_INVALID_ARGUMENT; }

KoxSession* koxSessionHub(const char* address) {
  return kox::PointerBoundary<KoxSession>(
      "koxSessionHub", [&]() -> KoxSession* {
        char hub_address[1000];
        // The stored hub address is used whether or not the look-up succeeded.
        if (address == nullptr) {
          kox::getHubInfo();
          std::snprintf(hub_address, sizeof hub_address, "%s",
                        kox::ClientState().hub_address);
          address = hub_address;
        }
        char ip[300];
        int port = 0;
        // A name that does not resolve gives NULL instead of a session.
        if (kox::GetNameToIp(address, ip, sizeof ip, &port) != KOX_OK) {
          return nullptr;
        }
        return kox::ServiceSession(ip, port);
      });
}

}  // extern "C"
