// The seams of the client set-up towards the login, access-check and TLS
// modules, with their plain defaults.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/client.h"
#include "init/init.h"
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
int NothingToSetUp() { return 0; }
void NoTlsLog(int, int, int) {}

constexpr SetupSeams kDefaults = {
    /*probe_login=*/NoProbeLogin,
    /*change_login=*/StoreSid,
    /*logout=*/ClearSid,
    /*reset_verify_login=*/Nothing,
    /*tls_init=*/NothingToSetUp,
    /*tls_end=*/Nothing,
    /*tls_set_log=*/NoTlsLog,
    /*tls_server_setup=*/Nothing,
};

SetupSeams g_seams = kDefaults;

}  // namespace

SetupSeams& Seams() { return g_seams; }

void ResetSetupSeams() { g_seams = kDefaults; }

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

}  // namespace kox
