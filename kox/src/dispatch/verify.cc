// The access check of incoming commands (koxVerifyLogin) and its
// process-wide hook.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/client.h"
#include "dispatch/dispatch.h"
#include "kox/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "netid/netid.h"
#include "platform/net.h"
#include "platform/time.h"
#include "request/request.h"
#include "session/session.h"
#include "status/status.h"

namespace kox::dispatch {
namespace {

// The process's verify-login hook; set at start-up, read unlocked.
KoxVerifyLoginCallback g_callback = nullptr;
int g_mode = 0;

// Compares the presented token with the secret in time that depends only
// on their lengths, so that the comparison tells nothing of how much of
// the token was right.
bool SameSecret(std::string_view presented, std::string_view secret) {
  const std::size_t n = std::max(presented.size(), secret.size());
  unsigned diff = presented.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a =
        static_cast<unsigned char>(i < presented.size() ? presented[i] : 0);
    const auto b =
        static_cast<unsigned char>(i < secret.size() ? secret[i] : 0);
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// True when the body presents the process's controller-probe id as
// "magic". An empty id (or none) never matches.
bool MagicAccepted(PDS* data) {
  char* magic = nullptr;
  if (data == nullptr || pdsGet_CPCH(data, "magic", &magic) != 0 ||
      magic == nullptr) {
    return false;
  }
  auto matches = [magic](const char* secret) {
    return secret != nullptr && *secret != '\0' && SameSecret(magic, secret);
  };
  return WithClientText(&KoxClient::controller_prid, matches);
}

const char* HeaderText(PDS* header, const char* key) {
  char* text = nullptr;
  if (header == nullptr || pdsGet_CPCH(header, key, &text) != 0) return nullptr;
  return text;
}

// The request "verify_login" carries.
PDS* BuildRequest(const KoxMessage* m, int64_t now, int32_t level,
                  int32_t ident, const char* sid) {
  PDS* r = pdsCreate();
  if (r == nullptr) return nullptr;
  char ip[kAddressSize];
  char ether[kAddressSize];
  PeerIdentity(m, ip, ether, sizeof ip);
  pdsPut_INT(r, "time", static_cast<int32_t>(now));
  pdsPut_PCH(r, "cmd", m->cmd != nullptr ? m->cmd : "");
  WithClientText(&KoxClient::prid, [r](const char* prid) {
    if (prid != nullptr) pdsPut_PCH(r, "prid", prid);
  });
  pdsPut_INT(r, "access", level);
  pdsPut_PCH(r, "ip", ip);
  pdsPut_PCH(r, "ether", ether);
  pdsPut_INT(r, "ident", ident);
  if (sid != nullptr) pdsPut_PCH(r, "sid", sid);
  return r;
}

// Asks the hook or the controller; a status, with the answer in *reply.
int Ask(PDS* request, PDS** reply) {
  if (g_mode == KOX_VERIFY_HUB || g_mode == KOX_VERIFY_ROBOT) {
    koxLog(2, g_mode == KOX_VERIFY_HUB ? "koxVerifyLogin hub"
                                       : "koxVerifyLogin robot");
    if (g_callback == nullptr) return KOX_PERMISSION_DENIED;
    return g_callback(request, reply);
  }
  const ClientValues& v = ClientState();
  const int rc =
      RequestWithAddress(nullptr, v.controller_address, ::g_contport,
                         "verify_login", request, reply, kVerifySeconds);
  if (rc != 0) {
    koxLog(0, "koxVerifyLogin request %s failed %s/%d (%s)", "verify_login",
           v.controller_address, ::g_contport, StatusText(rc));
  }
  return rc;
}

// An answer passes only when it carries the ident that was sent.
int CheckAnswer(int rc, PDS* reply, int32_t ident) {
  if (rc != 0) return rc;
  int32_t answered = 0;
  if (reply == nullptr || pdsGet_INT(reply, "ident", &answered) != 0 ||
      answered != ident) {
    koxLog(0, "verify login - random ident in reply does not match!");
    return KOX_PERMISSION_DENIED;
  }
  return KOX_OK;
}

}  // namespace

void PeerIdentity(const KoxMessage* m, char* ip, char* ether,
                  std::size_t size) {
  ip[0] = '\0';
  ether[0] = '\0';
  if (size == 0) return;
  const kox::PeerIdentity who = IdentifyPeer(m->peer_address);
  std::snprintf(ip, size, "%s", who.ip.c_str());
  std::snprintf(ether, size, "%s", who.ether.c_str());
}

int VerifyLogin(KoxMessage* m, int access) {
  if (m == nullptr) return KOX_INVALID_ARGUMENT;
  if (access < 0 || access >= KOX_ACCESS_CLASSES) return KOX_INVALID_ARGUMENT;
  const int32_t level = AccessLevel(access);
  // Most commands need no access: the clock is read for those that do.
  if (level == 0) return KOX_OK;
  const int64_t now = plat::Now();
  KoxSession* s = m->session;
  if (s != nullptr && s->dispatch.verified_at() + kVerifiedSeconds >= now &&
      s->dispatch.verified_level() >= level) {
    return KOX_OK;
  }
  const char* cmd = m->cmd != nullptr ? m->cmd : "";
  const char* sid = HeaderText(m->header, "sid");
  if (MagicAccepted(m->data)) {
    koxLog(4, "verify login - magic authorization accepted. cmd=%s frm=%s", cmd,
           m->peer_text);
    return KOX_OK;
  }
  // The ident comes from the shared generator seeded with the time of the
  // check; only a check that asks draws one, so that checks answered from
  // the session's verified state leave the generator alone.
  std::srand(static_cast<unsigned>(now));
  const auto ident = static_cast<int32_t>(std::rand() % 32768);
  PDS* request = BuildRequest(m, now, level, ident, sid);
  if (request == nullptr) {
    koxLog(0, "koxVerifyLogin pdsCreate failed");
    return KOX_OUT_OF_RESOURCES;
  }
  PDS* reply = nullptr;
  int rc = Ask(request, &reply);
  rc = CheckAnswer(rc, reply, ident);
  pdsDelete(reply);
  pdsDelete(request);
  if (rc != 0) {
    koxLog(1, "(koxVerifyLogin) cmd=%s frm=%s failed", cmd, m->peer_text);
  } else if (s != nullptr) {
    s->dispatch.NoteVerified(level, now);
  }
  return rc;
}

void SetVerifyLoginCallback(KoxVerifyLoginCallback callback, int mode) {
  g_callback = callback;
  g_mode = mode;
}

void ResetVerifyLogin() {
  g_callback = nullptr;
  g_mode = 0;
}

}  // namespace kox::dispatch
