// The numbered library variables.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "init/init.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/status.h"
#include "request/login.h"
#include "request/request.h"
#include "sock/sock.h"

namespace kox {
namespace {

// Copies `text` as strncpy does: the buffer is filled up to `size` bytes
// and not terminated when the text fills it.
void CopyOut(char* buffer, int size, const char* text) {
  // Nothing is written when size is zero or negative. A shorter text is padded with NULs up to
  // size. For example, size 4 and "abcdef" give "abcd" with no terminator.
  if (size > 0) std::strncpy(buffer, text, static_cast<std::size_t>(size));
}

// Copies into an address buffer, refusing a text that does not fit.
bool SetAddress(char (&buffer)[kAddressSize], const char* text) {
  // The text needs room for its NUL, so a length equal to kAddressSize is refused. A refused text
  // leaves the buffer's previous text in place, and the log shows at most its first 40 characters.
  if (std::strlen(text) >= kAddressSize) {
    koxLog(1, "koxSetVarStr - address too long, ignored: %.40s...", text);
    return false;
  }
  CopyAddress(buffer, text);
  return true;
}

// Lets a null client text reach CopyOut as an empty string.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The lock is released on return, so a caller can run getRobotInfo or take RecordLock afterwards
// without holding it.
bool RobotNameFixed() {
  std::scoped_lock lock(RecordLock());
  return Client().robot_name_fixed != 0;
}

}  // namespace

// *value must be valid and is written only for a known id. An unknown id leaves it untouched and
// returns KOX_INVALID_ARGUMENT.
int GetVarInt(int id, int* value) {
  ClientValues& v = ClientState();
  switch (id) {
    case KOX_VAR_CONTROLLER_PORT:
      *value = ::g_contport;
      return KOX_OK;
    case KOX_VAR_SPOOLER_PORT:
      *value = v.spooler_port;
      return KOX_OK;
    case KOX_VAR_HUB_PORT:
      // The hub lookup runs only while hub_looked_up is 0, so later reads return the stored port
      // without a lookup.
      if (v.hub_looked_up == 0) getHubInfo();
      *value = v.hub_port;
      return KOX_OK;
    case KOX_VAR_DEFAULT_HUB_PORT:
      *value = KOX_DEFAULT_HUB_PORT;
      return KOX_OK;
    case KOX_VAR_DEFAULT_CONTROLLER_PORT:
      *value = KOX_DEFAULT_CONTROLLER_PORT;
      return KOX_OK;
    case KOX_VAR_DEFAULT_SPOOLER_PORT:
      *value = KOX_DEFAULT_SPOOLER_PORT;
      return KOX_OK;
    case KOX_VAR_STRICT_BINDING:
      *value = v.strict_binding;
      return KOX_OK;
    case KOX_VAR_MAX_FRAME_SIZE:
      *value = static_cast<int>(std::min<int64_t>(MaxFrameSize(), INT32_MAX));
      return KOX_OK;
    case KOX_VAR_MAX_INCOMPLETE_FRAMES_SIZE:
      *value = static_cast<int>(
          std::min<int64_t>(IncompleteFramesBudget(), INT32_MAX));
      return KOX_OK;
    case KOX_VAR_MAX_WAITING_OUTPUT_SIZE:
      *value = static_cast<int>(
          std::min<int64_t>(WaitingOutputBudget(), INT32_MAX));
      return KOX_OK;
    case KOX_VAR_SLOW_READER_OUTPUT_SIZE:
      *value = static_cast<int>(
          std::min<int64_t>(SlowReaderOutputSize(), INT32_MAX));
      return KOX_OK;
    default:
      return KOX_INVALID_ARGUMENT;
  }
}

// Ports and strict binding are stored as given. The four size limits go through their setters, and
// a setter's refusal becomes KOX_INVALID_ARGUMENT.
int SetVarInt(int id, int value) {
  ClientValues& v = ClientState();
  switch (id) {
    case KOX_VAR_CONTROLLER_PORT:
      ::g_contport = value;
      return KOX_OK;
    case KOX_VAR_SPOOLER_PORT:
      v.spooler_port = value;
      return KOX_OK;
    case KOX_VAR_HUB_PORT:
      // A pending hub lookup runs before the assignment, so the port given here is written after
      // it.
      if (v.hub_looked_up == 0) getHubInfo();
      v.hub_port = value;
      return KOX_OK;
    case KOX_VAR_STRICT_BINDING:
      v.strict_binding = value;
      return KOX_OK;
    case KOX_VAR_MAX_FRAME_SIZE:
      return SetMaxFrameSize(value) ? KOX_OK : KOX_INVALID_ARGUMENT;
    case KOX_VAR_MAX_INCOMPLETE_FRAMES_SIZE:
      return SetIncompleteFramesBudget(value) ? KOX_OK : KOX_INVALID_ARGUMENT;
    case KOX_VAR_MAX_WAITING_OUTPUT_SIZE:
      return SetWaitingOutputBudget(value) ? KOX_OK : KOX_INVALID_ARGUMENT;
    case KOX_VAR_SLOW_READER_OUTPUT_SIZE:
      return SetSlowReaderOutputSize(value) ? KOX_OK : KOX_INVALID_ARGUMENT;
    default:
      return KOX_INVALID_ARGUMENT;
  }
}

// The record lock is deferred and taken only by the cases that read client record texts, after any
// lookup they run; it is released on return. The session identity uses its own lock instead. An
// unknown id leaves the buffer untouched.
int GetVarStr(int id, char* buffer, int size) {
  KoxClient& c = Client();
  ClientValues& v = ClientState();
  // The check-in may replace the identity texts meanwhile.
  std::unique_lock record(RecordLock(), std::defer_lock);
  switch (id) {
    case KOX_VAR_CONTROLLER_ADDRESS:
      CopyOut(buffer, size, RobotAddress().c_str());
      return KOX_OK;
    case KOX_VAR_SPOOLER_ADDRESS:
      CopyOut(buffer, size, v.spooler_address);
      return KOX_OK;
    case KOX_VAR_HUB_IP:
      getHubInfo();
      CopyOut(buffer, size, v.hub_ip);
      return KOX_OK;
    case KOX_VAR_ROBOT_NAME:
      // The check and the lookup come before record.lock because RobotNameFixed takes RecordLock
      // itself.
      if (!RobotNameFixed()) getRobotInfo();
      record.lock();
      CopyOut(buffer, size, OrEmpty(c.robot_name));
      return KOX_OK;
    case KOX_VAR_HUB_ADDRESS:
      getHubInfo();
      CopyOut(buffer, size, v.hub_address);
      return KOX_OK;
    case KOX_VAR_HUB_DOMAIN:
      getHubInfo();
      CopyOut(buffer, size, v.hub_domain);
      return KOX_OK;
    case KOX_VAR_SESSION_IDENTITY: {
      std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
      CopyOut(buffer, size, OrEmpty(c.sid));
      return KOX_OK;
    }
    case KOX_VAR_LOCAL_HOST_IP: {
      setLocalHostIdentity();
      record.lock();
      const char* ip = v.local_host_ip;
      // The fallback order is local host IP, then controller address, then kLoopbackV4. For
      // example, with both buffers empty the caller gets kLoopbackV4.
      if (*ip == '\0') ip = v.controller_address;
      if (*ip == '\0') ip = kLoopbackV4;
      CopyOut(buffer, size, ip);
      return KOX_OK;
    }
    case KOX_VAR_HUB_NAME:
      getHubInfo();
      record.lock();
      CopyOut(buffer, size, OrEmpty(c.hub_name));
      return KOX_OK;
    case KOX_VAR_PROBE_ID:
      record.lock();
      // A null probe id leaves the buffer as it was, yet still returns KOX_OK.
      if (c.prid != nullptr) CopyOut(buffer, size, c.prid);
      return KOX_OK;
    default:
      return KOX_INVALID_ARGUMENT;
  }
}

// text must not be null, since strcmp and strlen read it. A known id returns KOX_OK even when
// SetAddress refuses the text.
int SetVarStr(int id, const char* text) {
  KoxClient& c = Client();
  ClientValues& v = ClientState();
  switch (id) {
    case KOX_VAR_CONTROLLER_ADDRESS:
      // Only an address that differs and fits resets the check-in state and reruns the hub lookup;
      // setting the same address changes nothing.
      if (std::strcmp(text, v.controller_address) != 0 &&
          SetAddress(v.controller_address, text)) {
        SetCheckinState(KOX_CHECKIN_NONE);
        getHubInfo();
      }
      return KOX_OK;
    case KOX_VAR_SPOOLER_ADDRESS:
      if (SetAddress(v.spooler_address, text)) {
        // The client's copy is taken from the stored buffer, and only after it was accepted, so
        // both hold the same text.
        SetOwnedText(&c.spooler_address, v.spooler_address);
      }
      return KOX_OK;
    case KOX_VAR_HUB_IP:
      if (SetAddress(v.hub_ip, text)) SetOwnedText(&c.hub_ip, v.hub_ip);
      return KOX_OK;
    case KOX_VAR_ROBOT_NAME:
      SetOwnedText(&c.robot_name, text);
      return KOX_OK;
    case KOX_VAR_SESSION_IDENTITY:
      // The identity is not stored here; it goes through Login().change_login.
      Login().change_login(text);
      return KOX_OK;
    case KOX_VAR_LOCAL_HOST_IP:
      // Unlike the spooler address and hub IP, this one has no client copy, and a refused text is
      // dropped.
      SetAddress(v.local_host_ip, text);
      return KOX_OK;
    case KOX_VAR_PROBE_ID:
      SetOwnedText(&c.prid, text);
      return KOX_OK;
    default:
      return KOX_INVALID_ARGUMENT;
  }
}

}  // namespace kox
