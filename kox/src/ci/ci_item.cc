// Configuration items: opening (device identification, host lookup),
// attributes, relationships, the dump and closing.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ci/ci.h"
#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "platform/host_names.h"
#include "platform/net.h"
#include "status/status.h"

namespace kox::ci {
namespace {

// Longest remote-device key: the host, or host '.' probe.
constexpr std::size_t kDeviceKeySize = 258;
// Buffer of a reverse lookup.
constexpr std::size_t kHostNameSize = 1025;

// Returns a malloc'ed copy of the text with its NUL, or null both for a null text and when memory
// runs out; SetText tells the two apart by looking at the input.
char* Dup(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Replaces *field with a copy of `text`; false when memory runs out.
bool SetText(char** field, const char* text) {
  char* copy = Dup(text);
  // A null copy of a non-null text means allocation failed; the field keeps its old text in that
  // case. A null text frees the field and leaves it null.
  if (copy == nullptr && text != nullptr) return false;
  std::free(*field);
  *field = copy;
  return true;
}

// snprintf cuts an id longer than kCiIdSize - 1 characters and always writes the NUL.
void CopyId(char (&out)[kCiIdSize], const char* id) {
  std::snprintf(out, sizeof out, "%s", id);
}

// Works on a half-filled handle because ciOpen gets it from calloc, so every field it has not set
// yet is still null.
void FreeHandle(CiHandle* h) {
  if (h == nullptr) return;
  std::free(h->type);
  std::free(h->name);
  std::free(h->remote_dev_key);
  std::free(h->host);
  std::free(h->ip);
  std::free(h->probe);
  std::free(h->cache_dir);
  pdsDelete(h->attributes);
  pdsDelete(h->devices);
  h->tag = kCiHandleFreed;
  std::free(h);
}

// Accepts ASCII letters, digits, '-', '.' and '_'. For example "network.tcp.http" passes, while
// "net tcp" fails at the space.
bool IsTypeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An empty type passes because the loop never runs.
bool IsValidType(const char* type) {
  for (const char* p = type; *p != '\0'; ++p) {
    if (!IsTypeCharacter(*p)) return false;
  }
  return true;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Sets h->host and h->ip from the first resolver result. When KOX_CI_NOLOOKUP is set to a
// non-empty value, both fields take the given text as it is.
int ciHostLookup(CiHandle* h, const char* host) {
  if (host == nullptr) return KOX_INVALID_ARGUMENT;
  if (EnvValue("KOX_CI_NOLOOKUP") != nullptr) {
    return SetText(&h->host, host) && SetText(&h->ip, host)
               ? KOX_OK
               : KOX_OUT_OF_RESOURCES;
  }
  plat::ResolveHints hints;
  // IpVersion gives 1 when no version is set. Bit 0 asks for IPv4 and bit 1 for IPv6, so 3
  // resolves either family, 2 gives IPv6 only, and 1 or 0 gives IPv4 only.
  int version = IpVersion();
  if ((version & 3) == 3) {
    hints.family = plat::kFamilyUnspecified;
  } else if ((version & 2) != 0) {
    hints.family = plat::kFamilyIPv6;
  } else {
    hints.family = plat::kFamilyIPv4;
  }
  hints.socket_type = plat::kSocketStream;
  hints.protocol = 0;  // any: the resolver refuses a stream of protocol 41
  hints.flags = plat::kResolveCanonicalName;
  // Memory running out is this look-up's status, like its other failures,
  // so that the open that asked releases its half-made handle.
  try {
    std::vector<plat::ResolvedAddress> results;
    int rc = plat::Resolve(host, nullptr, hints, &results);
    // Any resolver error is reported as an invalid argument, not as a communication failure.
    if (rc != 0) {
      koxLog(0, "ciHostLookup - failed for %s (%d)", host, rc);
      return KOX_INVALID_ARGUMENT;
    }
    if (results.empty()) return KOX_ERROR;
    const plat::ResolvedAddress& first = results.front();
    const char* canonical = first.canonical_name.c_str();
    char text[kHostNameSize];
    bool ok;
    // The resolver does not mark numeric results, so the given text
    // decides: a numeric address is named by a reverse lookup.
    if (plat::IsNumericAddress(host)) {
      // The results are combined with ok so that the second field is still set after the first one
      // fails.
      ok = SetText(&h->ip, canonical);
      const char* name =
          plat::NameOfAddress(first.address.bytes, text, sizeof text) == 0
              ? text
              : canonical;
      ok = SetText(&h->host, name) && ok;
    } else {
      ok = SetText(&h->host, canonical);
      const char* ip = canonical;
      // For a name, the IP is the numeric form of the first address with any "%scope" suffix cut
      // off: "fe80::1%eth0" becomes "fe80::1". If that conversion fails, the canonical name is
      // used.
      if (plat::NumericHost(first.address.bytes, text, sizeof text) == 0) {
        char* scope = std::strchr(text, '%');
        if (scope != nullptr) *scope = '\0';
        ip = text;
      }
      ok = SetText(&h->ip, ip) && ok;
    }
    return ok ? KOX_OK : KOX_OUT_OF_RESOURCES;
  } catch (const std::bad_alloc&) {
    return KOX_OUT_OF_RESOURCES;
  }
}

// The source id comes from KOX_DEVICE_ID or from the robot id file in cache_dir. Without a host,
// the monitored device is the source itself. Otherwise a key such as "srv1" or "srv1.ping" (host
// '.' probe) is looked up in the id cache. A hit reuses the stored id; a miss resolves the host,
// makes a 'D' key and caches it.
int ciGetDeviceIdentifiers(CiHandle* h, const char* host, const char* ip,
                           const char* probe) {
  const char* forced = EnvValue("KOX_DEVICE_ID");
  if (forced != nullptr) {
    CopyId(h->source_device_id, forced);
  } else {
    // A handle without a cache folder cannot read the robot id and fails as an invalid argument.
    int rc = h->cache_dir == nullptr
                 ? KOX_INVALID_ARGUMENT
                 : ReadRobotDeviceId(h->cache_dir, h->source_device_id,
                                     sizeof h->source_device_id);
    if (rc != KOX_OK) {
      koxLog(2, "ciGetDeviceIdentifiers - failed to find Robot DEVICE ID!");
      return rc;
    }
  }
  if (host == nullptr) {
    CopyId(h->monitored_device_id, h->source_device_id);
    return KOX_OK;
  }

  // snprintf cuts a key longer than 257 characters, so two long hosts that differ only after that
  // point share one key.
  char key[kDeviceKeySize];
  if (probe != nullptr) {
    std::snprintf(key, sizeof key, "%s.%s", host, probe);
  } else {
    std::snprintf(key, sizeof key, "%s", host);
  }
  char known[kCiIdSize];
  // A cached empty id counts as a miss.
  if (CacheLookup(key, known, sizeof known, nullptr) && known[0] != '\0') {
    CopyId(h->monitored_device_id, known);
    h->remote = 1;
    // On this path ip may be null; it is stored as an empty text.
    bool ok = SetText(&h->host, host) && SetText(&h->ip, OrEmpty(ip));
    if (ok && h->remote_dev_key == nullptr) {
      ok = SetText(&h->remote_dev_key, host);
    }
    if (!ok) return KOX_OUT_OF_RESOURCES;
    koxLog(3, "ciGetDeviceIdentifiers - %s found (remote device) [%s]", host,
           h->monitored_device_id);
    return KOX_OK;
  }

  // A given IP skips the lookup, and the host is kept exactly as the caller wrote it.
  if (ip != nullptr) {
    if (!SetText(&h->host, host) || !SetText(&h->ip, ip)) {
      return KOX_OUT_OF_RESOURCES;
    }
  } else {
    int rc = ciHostLookup(h, host);
    if (rc != KOX_OK) return rc;
  }
  // The monitored id is hashed from the source id, the IP and the probe, so the same IP and probe
  // always give the same id.
  if (CreateKey('D', h->source_device_id, h->ip, probe, h->monitored_device_id,
                static_cast<int>(sizeof h->monitored_device_id)) != KOX_OK) {
    return KOX_ERROR;
  }
  h->remote = 1;
  if (!SetText(&h->remote_dev_key, host)) return KOX_OUT_OF_RESOURCES;
  koxLog(1, "ciGetDeviceIdentifiers - host=%s ip=%s probe=%s [%s]",
         OrEmpty(h->host), OrEmpty(h->ip), OrEmpty(probe),
         h->monitored_device_id);
  // The next open with this key takes the cache-hit path above, and that path leaves device_state
  // as it is.
  CacheAddProcess(key, h->monitored_device_id);
  // Marks the ".dev" file for writing at the next ciSave.
  h->device_state = 1;
  return KOX_OK;
}

// Runs these steps in order: cache folder, process cache, type check, device ids, the 'C' key, the
// optional read, the text copies, registration and the save. Every failure frees the handle and
// returns null.
CiHandle* ciOpen(const char* type, const char* name, const char* host,
                 const char* ip, const char* probe, int read_device) {
  if (type == nullptr || name == nullptr) {
    koxLog(0, "ciOpen - missing CI %s", type == nullptr ? "type" : "name");
    return nullptr;
  }
  auto* h = static_cast<CiHandle*>(std::calloc(1, sizeof(CiHandle)));
  if (h == nullptr) return nullptr;
  h->tag = kCiHandleTag;

  char dir[kPathSize];
  int rc = GetCachePath(dir, static_cast<int>(sizeof dir));
  if (rc != KOX_OK) {
    koxLog(0, "ciOpen - failed to find ktl cache path: %s", StatusText(rc));
    FreeHandle(h);
    return nullptr;
  }
  if (!SetText(&h->cache_dir, dir)) {
    FreeHandle(h);
    return nullptr;
  }
  koxLog(5, "ciOpen - cache path: %s", dir);
  if (PrepareProcessCache(dir) != KOX_OK) {
    FreeHandle(h);
    return nullptr;
  }
  // The type is checked before the device is identified: a refused open
  // must not leave a device in the id cache whose file was never written.
  if (!IsValidType(type)) {
    koxLog(0,
           "ciOpen - invalid character used in CI type '%s'; e.g. on valid "
           "format is 'network.tcp.http'",
           type);
    FreeHandle(h);
    return nullptr;
  }
  rc = ciGetDeviceIdentifiers(h, host, ip, probe);
  if (rc != KOX_OK) {
    if (rc == KOX_NOT_FOUND) {
      koxLog(2, "ciOpen - looks like this Robot does not support KTL");
    } else {
      koxLog(0, "ciOpen - failed to get device identifer for %s (%d)",
             host != nullptr ? host : "<NULL>", rc);
    }
    FreeHandle(h);
    return nullptr;
  }
  // The item id is hashed from the monitored device id, the type and the name, so reopening the
  // same item gives the same id.
  if (CreateKey('C', h->monitored_device_id, type, name, h->ci_id,
                static_cast<int>(sizeof h->ci_id)) != KOX_OK) {
    koxLog(0, "ciOpen - could not create the CI id");
    FreeHandle(h);
    return nullptr;
  }
  // Its result is ignored: a missing or bad ".dev" file leaves the handle as it is. It fills only
  // fields that are still null, so the host and IP already set are kept.
  if (read_device != 0) ciRead(h);
  if (!SetText(&h->type, type) || !SetText(&h->name, name) ||
      !SetText(&h->probe, probe)) {
    FreeHandle(h);
    return nullptr;
  }
  {
    // The lookup and the add run under one lock so that two threads cannot both treat the id as
    // new. Without a ci_cache nothing is registered, and unsaved stays 0.
    std::scoped_lock lock(CacheMutex());
    if (Client().ci_cache != nullptr &&
        !CacheLookup(h->ci_id, nullptr, 0, nullptr)) {
      CacheAddProcess(h->ci_id, h->ci_id);
      if (read_device == 0) h->unsaved = 1;
    }
  }
  // The open succeeds even when this save fails.
  ciSave(h);
  return h;
}

// Returns the status of the save; the handle is freed whatever that status is and must not be used
// afterwards.
int Close(CiHandle* h) {
  koxLog(4, "ciClose - [%s]", h->ci_id);
  int rc = ciSave(h);
  FreeHandle(h);
  return rc;
}

int SetAttributeValue(CiHandle* h, const char* name, const char* value) {
  if (h->attributes == nullptr) {
    h->attributes = pdsCreate();
    if (h->attributes == nullptr) return KOX_TEMP_OUT_OF_RESOURCES;
  }
  char* current = nullptr;
  // Setting a value equal to the stored one returns early, so an unchanged attribute does not mark
  // the device for rewriting.
  if (pdsGet_CPCH(h->attributes, name, &current) == 0 && current != nullptr &&
      std::strcmp(current, value) == 0) {
    return KOX_OK;
  }
  h->device_state = 1;
  return pdsPut_PCH(h->attributes, name, value);
}

int SetAttributeNumber(CiHandle* h, const char* name, double value) {
  // "%f" for a number with a fraction, "%.0f" for a whole one, without the
  // process locale.
  char text[512];
  // For example 3.0 gives "3" and 2.5 gives "2.500000". to_chars ignores the locale, and stopping
  // one byte short leaves room for the NUL.
  int precision = value != std::trunc(value) ? 6 : 0;
  auto r = std::to_chars(text, text + sizeof text - 1, value,
                         std::chars_format::fixed, precision);
  // The only failure is a text that does not fit into 511 bytes.
  if (r.ec != std::errc()) return KOX_INVALID_ARGUMENT;
  *r.ptr = '\0';
  return SetAttributeValue(h, name, text);
}

// *value is null on every failure. No attribute set gives an invalid argument, and an unknown name
// gives KOX_ERROR.
int GetAttributeString(CiHandle* h, const char* name, char** value) {
  *value = nullptr;
  if (h->attributes == nullptr) return KOX_INVALID_ARGUMENT;
  return pdsGet_PCH(h->attributes, name, value) == 0 ? KOX_OK : KOX_ERROR;
}

int RemoveAttribute(CiHandle* h, const char* name) {
  if (h->attributes == nullptr) return KOX_INVALID_ARGUMENT;
  // The device is marked changed even when the name was not present.
  h->device_state = 1;
  return pdsRemove(h->attributes, name);
}

int DeviceRelationship(CiHandle* h, CiHandle* other) {
  if (h->devices == nullptr) {
    h->devices = pdsCreate();
    if (h->devices == nullptr) return KOX_OUT_OF_RESOURCES;
  }
  // Adds the other handle's monitored id as a row of the device relationship table.
  return pdsPutTable(h->devices, PDS_PCH, "device_relationship_table",
                     other->monitored_device_id);
}

// Only copies the id into the second handle; nothing is saved.
int Relationship(CiHandle* first, CiHandle* second) {
  CopyId(second->related_device_id, first->monitored_device_id);
  return KOX_OK;
}

void Dump(CiHandle* h) {
  koxLog(0, "CI --> type=%s name=%s <--", OrEmpty(h->type), OrEmpty(h->name));
  if (h->remote != 0) {
    koxLog(0, "Remote: %s (%s)", OrEmpty(h->host), OrEmpty(h->ip));
  }
  koxLog(0, "SRC DEV: %s", h->source_device_id);
  koxLog(0, "MON DEV: %s", h->monitored_device_id);
  koxLog(0, "CI ID  : %s", h->ci_id);
  koxLog(0, "MET ID : %s", h->metric_id);
  koxLog(0, "Probe  : %s", h->probe != nullptr ? h->probe : "<NULL>");
  koxLogPds(h->attributes, "ATTRIBUTES", 0, 0);
}

}  // namespace kox::ci
