// Logins: the user logins, the password change, the probe login and the
// session identity kept in the client record.
#include "login/login.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "crypto/cipher.h"
#include "crypto/encoding.h"
#include "crypto/payload.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/status.h"
#include "login/keys.h"
#include "netid/netid.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "request/login.h"
#include "request/request.h"
#include "session/session.h"
#include "status/status.h"

namespace kox::login {
namespace {

// Runs the logins and the password change against the controller. Each builds a payload PDS
// holding secrets, then either wraps it as Base64 text or encrypts it with a key from the key walk
// or from KOX_PROBE_KEY. It adds plain mode and type fields and sends a request; SecretPds wipes
// every PDS that held a secret when it goes. UserLogin and ProbeLogin read the reply's sid and
// store it as the session identity in the client record, which is read back under the
// session-identity lock. InstallLogin loads the key settings and registers ProbeLogin in the
// request module's login table.
constexpr int kLoginSeconds = 180;
// Seconds allowed for the probe login request; the lines around it give the user login and
// password change limits.
constexpr int kProbeLoginSeconds = 15;
constexpr int kChangePasswordSeconds = 10;
// Values of "type" in both the payload and the outer PDS.
constexpr int kUserLogin = 0;
constexpr int kProbeLoginType = 1;
// The buffer the host's address list is asked for with.
constexpr std::size_t kIpListSize = 40960;

// Wipes a PDS's bytes (it held a password or other login data) and frees it.
struct WipingPdsDeleter {
  // Wipes capacity bytes, covering buffer space beyond used as well.
  void operator()(PDS* pds) const {
    if (pds->buffer != nullptr) crypto::Wipe(pds->buffer, pds->capacity);
    pdsDelete(pds);
  }
};
using SecretPds = std::unique_ptr<PDS, WipingPdsDeleter>;


// Unset and empty variables both read as null.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// How the reply's "sid" reads.
enum class SidReply { kAbsent, kText, kWrongType };

// kText needs a PCH of positive size with a NUL inside it, so the returned text ends within the
// element. *sid stays null for the other two outcomes.
SidReply ReadSid(PDS* reply, const char** sid) {
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  *sid = nullptr;
  if (reply == nullptr ||
      _pdsSearch(reply, "sid", &type, &size, &data) == nullptr) {
    return SidReply::kAbsent;
  }
  if (type != PDS_PCH || size <= 0 || data == nullptr ||
      std::memchr(data, '\0', static_cast<std::size_t>(size)) == nullptr) {
    return SidReply::kWrongType;
  }
  *sid = data;
  return SidReply::kText;
}

// The payload PDS common to every login: "time", "type", "id", for a user
// "password", and "ip_list" when the host's address list can be had. NULL
// when it cannot be made.
PDS* LoginPayload(int type, const char* id, const char* password) {
  // On any failure SecretPds wipes and frees the payload and null is returned; on success the
  // caller owns it.
  SecretPds payload(pdsCreate());
  if (!payload) return nullptr;
  bool ok = pdsPut_INT(payload.get(), "time",
                       static_cast<int32_t>(plat::Now())) == 0 &&
            pdsPut_INT(payload.get(), "type", type) == 0 &&
            (id == nullptr || pdsPut_PCH(payload.get(), "id", id) == 0) &&
            (password == nullptr ||
             pdsPut_PCH(payload.get(), "password", password) == 0);
  if (!ok) return nullptr;
  std::vector<char> list(kIpListSize);
  // A list that cannot be had only omits ip_list, but a list that cannot be added fails the whole
  // payload.
  if (GetIpList(list.data(), list.size()) == 0 &&
      pdsPut_PCH(payload.get(), "ip_list", list.data()) != 0) {
    return nullptr;
  }
  return payload.release();
}

// The outer PDS of mode 2: the payload's bytes as Base64 text.
PDS* Base64Pds(const PDS* payload) {
  // Encodes the used bytes; crlen carries their count beside the text.
  char* text = crypto::Base64EncodeAlloc(payload->buffer, payload->used);
  if (text == nullptr) return nullptr;
  PDS* out = pdsCreate();
  if (out != nullptr &&
      (pdsPut_PCH(out, "crdta", text) != 0 ||
       pdsPut_INT(out, "crlen", static_cast<int32_t>(payload->used)) != 0)) {
    WipingPdsDeleter()(out);
    out = nullptr;
  }
  // The encoded text is wiped before it is freed, on success and failure alike.
  crypto::Wipe(text, std::strlen(text));
  std::free(text);
  return out;
}

}  // namespace

int UserLogin(const char* user, const char* password, char** sid_out,
              PayloadMode mode) {
  if (user == nullptr || password == nullptr) return KOX_INVALID_ARGUMENT;
  if (sid_out != nullptr) *sid_out = nullptr;
  // Runs before any step that can fail, so it happens even when the login then returns an error.
  ClearIdentity();

  SecretPds payload(LoginPayload(kUserLogin, user, password));
  if (!payload) {
    koxLog(0, "koxLogin pdsCreate failed");
    return KOX_OUT_OF_RESOURCES;
  }
  SecretPds args;
  // Any mode other than kBase64 encrypts with the login-seed key.
  if (mode == PayloadMode::kBase64) {
    args.reset(Base64Pds(payload.get()));
    if (!args) {
      koxLog(0, "koxLogin encrypt PDS failed");
      return KOX_OUT_OF_RESOURCES;
    }
  } else {
    WipedKey key;
    Scramble(key.data(), key.size(), LoginSeed());
    // When the keys are unusable no encryption is tried, and the login ends with
    // KOX_OUT_OF_RESOURCES.
    if (KeysUsable())
      args.reset(crypto::EncryptPds(key.data(), key.size(), payload.get()));
    if (!args) {
      koxLog(0, "koxLogin encrypt PDS failed");
      return KOX_OUT_OF_RESOURCES;
    }
  }
  // The plaintext payload is wiped and freed before any network step.
  payload.reset();
  // mode and type go in the outer PDS unencrypted, beside the wrapped payload.
  if (pdsPut_INT(args.get(), "mode", static_cast<int32_t>(mode)) != 0 ||
      pdsPut_INT(args.get(), "type", kUserLogin) != 0) {
    koxLog(0, "koxLogin pdsCreate failed");
    return KOX_OUT_OF_RESOURCES;
  }

  UniqueSession session(SessionNew());
  if (!session) return KOX_OUT_OF_RESOURCES;
  // Logins go where library variable 2 points.
  const std::string host = RobotAddress();
  // Connects to RobotAddress on g_contport with the login timeout; UniqueSession releases the
  // session on every return.
  if (SessionConnect(session.get(), host.c_str(), ::g_contport, kLoginSeconds,
                     false) != 0) {
    return KOX_COMM_ERROR;
  }
  PDS* raw = nullptr;
  const int status =
      SessionRequest(session.get(), "login", args.get(), &raw, kLoginSeconds);
  // The reply is owned from here, whatever the status.
  UniquePds reply(raw);
  if (status != KOX_OK) {
    koxLog(0, "koxLogin request %s failed %s/%d (%s)", "login", host.c_str(),
           ::g_contport, StatusText(status));
    return status;
  }
  const char* sid = nullptr;
  // A missing sid is not an error: the call succeeds and stores nothing.
  if (ReadSid(reply.get(), &sid) == SidReply::kWrongType) {
    koxLog(0, "koxLogin: the reply's sid is not a text");
    return KOX_ILLEGAL_SID;
  }
  if (sid != nullptr) StoreSessionIdentity(sid, SidTime::kKeep);
  // The copy is whatever the client record holds, made under the lock and allocated with malloc,
  // so the caller frees it with free. *sid_out stays null when the record holds none.
  if (sid_out != nullptr) {
    std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
    const char* held = Client().sid;
    if (held != nullptr) {
      *sid_out = static_cast<char*>(std::malloc(std::strlen(held) + 1));
      if (*sid_out != nullptr) std::strcpy(*sid_out, held);
    }
  }
  return KOX_OK;
}

int ChangePassword(const char* user, const char* old_password,
                   const char* new_password) {
  WipedKey key;
  // The key is drawn before the arguments are checked; WipedKey clears it on every return.
  const bool key_ok = ChangePasswordKey(key.data());
  if (user == nullptr || old_password == nullptr || new_password == nullptr)
    return KOX_INVALID_ARGUMENT;
  SecretPds payload(pdsCreate());
  if (!payload ||
      pdsPut_INT(payload.get(), "time", static_cast<int32_t>(plat::Now())) !=
          0 ||
      pdsPut_PCH(payload.get(), "name", user) != 0 ||
      pdsPut_PCH(payload.get(), "old_password", old_password) != 0 ||
      pdsPut_PCH(payload.get(), "new_password", new_password) != 0) {
    koxLog(0, "koxChangePassword pdsCreate failed");
    return KOX_OUT_OF_RESOURCES;
  }
  SecretPds args;
  // An unusable key leaves args null, so the call fails with KOX_OUT_OF_RESOURCES.
  if (key_ok)
    args.reset(crypto::EncryptPds(key.data(), key.size(), payload.get()));
  payload.reset();
  if (!args) {
    koxLog(0, "koxLogin encrypt PDS failed");
    return KOX_OUT_OF_RESOURCES;
  }
  const std::string host = RobotAddress();
  // No reply is asked for; only the status matters.
  const int status =
      RequestWithAddress(nullptr, host.c_str(), ::g_contport, "change_password",
                         args.get(), nullptr, kChangePasswordSeconds);
  if (status != KOX_OK) {
    koxLog(0, "koxChangePassword request %s failed %s/%d (%s)",
           "change_password", host.c_str(), ::g_contport, StatusText(status));
  } else {
    koxLog(1, "koxChangePassword succseeded for %s", user);
  }
  return status;
}

const char* CurrentSid() {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  return Client().sid;
}

int ProbeLogin() {
  // A copy: a check-in on another thread may replace the probe id.
  std::string prid_copy;
  // Copies prid inside WithClientText so the text outlives any replacement; has_prid is false when
  // the record has none.
  const bool has_prid = WithClientText(&KoxClient::prid, [&](const char* t) {
    if (t != nullptr) prid_copy = t;
    return t != nullptr;
  });
  const char* prid = has_prid ? prid_copy.c_str() : nullptr;
  SecretPds payload(LoginPayload(kProbeLoginType, prid, nullptr));
  if (!payload) {
    koxLog(0, "_ProbeLogin pdsCreate failed");
    return KOX_OUT_OF_RESOURCES;
  }
  SecretPds args;
  PayloadMode mode = PayloadMode::kTwofish;
  // When KOX_PROBE_KEY is set, its text bytes are the key and the mode becomes kProbeKey.
  // Otherwise the probe-seed key is used with mode kTwofish.
  if (const char* probe_key = Env("KOX_PROBE_KEY")) {
    mode = PayloadMode::kProbeKey;
    args.reset(
        crypto::EncryptPds(probe_key, std::strlen(probe_key), payload.get()));
  } else {
    WipedKey key;
    Scramble(key.data(), key.size(), ProbeSeed());
    if (KeysUsable())
      args.reset(crypto::EncryptPds(key.data(), key.size(), payload.get()));
  }
  payload.reset();
  if (!args) {
    koxLog(0, "koxLogin encrypt PDS failed");
    return KOX_OUT_OF_RESOURCES;
  }
  // koxcprid and prid are added to the outer PDS unencrypted when present; prid also went into the
  // payload as id.
  const char* cprid = Env("KOXCPRID");
  if (pdsPut_INT(args.get(), "mode", static_cast<int32_t>(mode)) != 0 ||
      pdsPut_INT(args.get(), "type", kProbeLoginType) != 0 ||
      (cprid != nullptr && pdsPut_PCH(args.get(), "koxcprid", cprid) != 0) ||
      (prid != nullptr && pdsPut_PCH(args.get(), "prid", prid) != 0)) {
    koxLog(0, "_ProbeLogin pdsCreate failed");
    return KOX_OUT_OF_RESOURCES;
  }
  // The probe login goes to the controller address in the client state, not to RobotAddress.
  const char* host = ClientState().controller_address;
  PDS* raw = nullptr;
  const int status = RequestWithAddress(nullptr, host, ::g_contport, "login",
                                        args.get(), &raw, kProbeLoginSeconds);
  UniquePds reply(raw);
  if (status != KOX_OK) {
    koxLog(0, "_ProbeLogin request %s failed %s/%d (%s)", "login", host,
           ::g_contport, StatusText(status));
    return status;
  }
  const char* sid = nullptr;
  const SidReply read = ReadSid(reply.get(), &sid);
  // Stores what ReadSid gave, with SidTime::kNow, before the type is checked; that is null when
  // the sid was absent or not text.
  StoreSessionIdentity(sid, SidTime::kNow);
  if (read == SidReply::kWrongType) {
    koxLog(0, "_ProbeLogin: the reply's sid is not a text");
    return KOX_ILLEGAL_SID;
  }
  return KOX_OK;
}

void InstallLogin() {
  // The result is not checked: a failed load leaves the keys unusable, so key-encrypted logins
  // fail later.
  LoadKeySettings();
  LoginTable& table = kox::Login();
  table.probe_login = &ProbeLogin;
}

}  // namespace kox::login
