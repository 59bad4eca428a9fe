// The login table's defaults and the two logins a refused request runs.
#include "request/login.h"

#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"

namespace kox {
namespace {

// The default probe login always fails with KOX_ERROR, so without a login module a refused request
// gets no new identity.
int NoProbeLogin() { return KOX_ERROR; }

void Nothing() {}

constexpr LoginTable kDefaults = {
    /*probe_login=*/NoProbeLogin,
    /*change_login=*/ChangeIdentity,
    /*logout=*/ClearIdentity,
    /*reset_verify_login=*/Nothing,
};

// Starts as the defaults; installed entries replace them in place.
LoginTable g_login = kDefaults;

}  // namespace

LoginTable& Login() { return g_login; }

// Copies every entry back from kDefaults, undoing any installed function.
void ResetLogin() { g_login = kDefaults; }

int ProbeLogin() { return g_login.probe_login(); }

int ChangeIdentity(const char* sid) {
  // A null sid still clears the stored identity before the error is returned.
  if (sid == nullptr) {
    StoreSessionIdentity(nullptr, SidTime::kNow);
    return KOX_INVALID_ARGUMENT;
  }
  return StoreSessionIdentity(sid, SidTime::kNow) ? KOX_OK
                                                  : KOX_OUT_OF_RESOURCES;
}

// kKeep leaves the identity's time unchanged, unlike the kNow used by ChangeIdentity.
void ClearIdentity() { StoreSessionIdentity(nullptr, SidTime::kKeep); }

int ControllerLogin() {
  KoxControllerLoginHook hook = Client().controller_login_hook;
  if (hook == nullptr) {
    koxLog(0,
           "koxSessionRequest - controller login to hub - failed to login, "
           "controller login handler was not initialized as it should have "
           "been on controller startup");
    return KOX_INVALID_ARGUMENT;
  }
  // Goes through the table's entry rather than calling ChangeIdentity directly, so an installed
  // change_login runs here before the hook.
  g_login.change_login("");
  return hook();
}

}  // namespace kox
