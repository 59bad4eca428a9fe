// The login table's defaults and the two logins a refused request runs.
#include "request/login.h"

#include <mutex>

#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "platform/time.h"

namespace kox {
namespace {

int NoProbeLogin() { return KOX_ERROR; }

int StoreSid(const char* sid) {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  KoxClient& client = Client();
  client.sid_time = 0;
  if (sid == nullptr) {
    SetOwnedText(&client.sid, nullptr);
    return KOX_INVALID_ARGUMENT;
  }
  if (!SetOwnedText(&client.sid, sid)) return KOX_OUT_OF_RESOURCES;
  client.sid_time = plat::Now();
  return KOX_OK;
}

void ClearSid() {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  SetOwnedText(&Client().sid, nullptr);
}

void Nothing() {}

constexpr LoginTable kDefaults = {
    /*probe_login=*/NoProbeLogin,
    /*change_login=*/StoreSid,
    /*logout=*/ClearSid,
    /*reset_verify_login=*/Nothing,
};

LoginTable g_login = kDefaults;

}  // namespace

LoginTable& Login() { return g_login; }

void ResetLogin() { g_login = kDefaults; }

int ProbeLogin() { return g_login.probe_login(); }

int ControllerLogin() {
  KoxControllerLoginHook hook = Client().controller_login_hook;
  if (hook == nullptr) {
    koxLog(0,
           "koxSessionRequest - controller login to hub - failed to login, "
           "controller login handler was not initialized as it should have "
           "been on controller startup");
    return KOX_INVALID_ARGUMENT;
  }
  g_login.change_login("");
  return hook();
}

}  // namespace kox
