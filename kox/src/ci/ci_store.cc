// Object ids and the local information store: its folder under KOX_ROOT,
// the robot's device id file and the ".dev", ".ci" and ".met" files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>

#include "ci/ci.h"
#include "crypto/md5.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/fd_file.h"
#include "status/status.h"

namespace kox::ci {
namespace {

constexpr char kRobotDeviceIdFile[] = ".robot_device_id";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool RobotIdPath(char* out, const char* dir) {
  int n = std::snprintf(out, kPathSize, "%s/%s", dir, kRobotDeviceIdFile);
  return n > 0 && static_cast<std::size_t>(n) < kPathSize;
}

// Opens a file of the store for reading. The store's files are the
// library's own: only a regular file is read, never through a link, and a
// FIFO or device is refused without waiting on it.
std::FILE* OpenStoreFile(const char* path) {
  return plat::ReadRegularStream(path, plat::AtLink::kRefuse);
}

// The whole content of a file (malloc'ed; free it), or NULL when it cannot
// be read (missing, a folder, a link, a read error) or memory runs out.
char* ReadWholeFile(const char* path, std::size_t* size) {
  *size = 0;
  FilePtr f(OpenStoreFile(path));
  if (f == nullptr) return nullptr;
  std::size_t capacity = 4096;
  std::size_t used = 0;
  auto* bytes = static_cast<char*>(std::malloc(capacity));
  if (bytes == nullptr) return nullptr;
  for (;;) {
    if (used == capacity) {
      auto* grown = static_cast<char*>(std::realloc(bytes, capacity * 2));
      if (grown == nullptr) {
        std::free(bytes);
        return nullptr;
      }
      bytes = grown;
      capacity *= 2;
    }
    std::size_t n = std::fread(bytes + used, 1, capacity - used, f.get());
    used += n;
    if (n == 0) break;
  }
  if (std::ferror(f.get())) {
    std::free(bytes);
    return nullptr;
  }
  *size = used;
  return bytes;
}

// Parses a decimal text of digits only, ended by its NUL before `end`.
// Returns the position after the NUL, or NULL.
const char* ParseNumberText(const char* p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  const char* start = p;
  while (p < end && *p >= '0' && *p <= '9') {
    if (v > (UINT64_MAX - 9) / 10) return nullptr;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  if (p == start || p >= end || *p != '\0') return nullptr;
  *value = v;
  return p + 1;
}

// Takes a text element the item does not have yet.
void TakeText(PDS* pds, const char* key, char** field) {
  if (*field != nullptr) return;
  char* text = nullptr;
  if (pdsGet_PCH(pds, key, &text) == 0) *field = text;
}

// Takes a nested PDS the item does not have yet, when its bytes are whole.
void TakePds(PDS* pds, const char* key, PDS** field) {
  if (*field != nullptr) return;
  PDS* nested = nullptr;
  if (pdsGet_PDS(pds, key, &nested) != 0 || nested == nullptr) return;
  *field = nested;
}

bool NestedWellFormed(PDS* pds, const char* key) {
  int32_t type = 0;
  int64_t size = 0;
  char* data = nullptr;
  if (_pdsSearch(pds, key, &type, &size, &data) == nullptr) return true;
  if (type != PDS_PDS) return true;  // not taken
  return IsWellFormedPds(data, static_cast<std::size_t>(size));
}

bool WriteStorePds(const char* dir, const char* id, const char* suffix,
                   const PDS* pds) {
  char path[kPathSize];
  if (!StorePath(path, dir, id, suffix)) {
    koxLog(1, "ci - store path too long: %s/%s%s", dir, id, suffix);
    return false;
  }
  return WriteStoreFile(path, pds->buffer, static_cast<std::size_t>(pds->used));
}

// Puts the texts in order; false when any put fails.
bool PutTexts(PDS* pds,
              std::initializer_list<std::pair<const char*, const char*>> kv) {
  for (const auto& [key, value] : kv) {
    if (pdsPut_PCH(pds, key, value) != 0) return false;
  }
  return true;
}

PDS* BuildDevice(const CiHandle* h) {
  UniquePds p(pdsCreate());
  if (p == nullptr) return nullptr;
  bool ok = PutTexts(p.get(), {{"__type", "D"},
                               {"__id", h->monitored_device_id},
                               {"remote_dev_ip", h->ip},
                               {"remote_dev_hostname", h->host},
                               {"remote_dev_key", h->remote_dev_key}});
  if (ok && h->probe != nullptr) {
    ok = pdsPut_PCH(p.get(), "probe_name", h->probe) == 0;
  }
  if (ok && h->devices != nullptr) {
    ok = pdsPut_PDS(p.get(), "devices", h->devices) == 0;
  }
  if (ok && h->attributes != nullptr) {
    ok = pdsPut_PDS(p.get(), "supplemental_attributes", h->attributes) == 0;
  }
  return ok ? p.release() : nullptr;
}

PDS* BuildItem(const CiHandle* h) {
  UniquePds p(pdsCreate());
  if (p == nullptr) return nullptr;
  bool ok = PutTexts(p.get(), {{"__type", "C"},
                               {"__id", h->ci_id},
                               {"dev_id", h->monitored_device_id},
                               {"ci_name", h->name},
                               {"ci_type", h->type}});
  return ok ? p.release() : nullptr;
}

PDS* BuildMetric(const CiHandle* h, const char* metric_type) {
  UniquePds p(pdsCreate());
  if (p == nullptr) return nullptr;
  bool ok = PutTexts(p.get(), {{"__type", "M"},
                               {"__id", h->metric_id},
                               {"ci_id", h->ci_id},
                               {"ci_metric_type", metric_type}});
  return ok ? p.release() : nullptr;
}

}  // namespace

const char* EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

int CreateKey(char letter, const char* first, const char* second,
              const char* third, char* out, int out_size) {
  if (out == nullptr || out_size < CI_KEY_SIZE || first == nullptr ||
      first[0] == '\0') {
    return KOX_INVALID_ARGUMENT;
  }
  KoxMD5Context md5;
  crypto::Md5Init(&md5);
  for (const char* part : {first, second, third}) {
    if (part != nullptr) crypto::Md5Update(&md5, part, std::strlen(part));
  }
  uint8_t digest[16];
  crypto::Md5Final(digest, &md5);
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = letter;
  for (int i = 0; i < 16; ++i) {
    out[1 + 2 * i] = kHex[digest[i] >> 4];
    out[2 + 2 * i] = kHex[digest[i] & 0xF];
  }
  out[33] = '\0';
  return KOX_OK;
}

int GetCachePath(char* buffer, int size) {
  const char* root = EnvValue("KOX_ROOT");
  if (root == nullptr) {
    koxLog(0, "ciGetCachePath - KOX_ROOT not set!");
    return KOX_NOT_FOUND;
  }
  if (buffer == nullptr) return KOX_INVALID_ARGUMENT;
  std::size_t need = std::strlen(root) + 10;
  if (size < 0 || static_cast<std::size_t>(size) < need) {
    return KOX_OUT_OF_RESOURCES;
  }
  std::snprintf(buffer, static_cast<std::size_t>(size), "%s/ktlcache", root);
  return KOX_OK;
}

void RobotIdentity(char* name, std::size_t name_size, char* ip,
                   std::size_t ip_size) {
  // The variables are copied as strncpy does: the last byte stays the NUL.
  std::memset(name, 0, name_size);
  std::memset(ip, 0, ip_size);
  koxGetVarStr(KOX_VAR_ROBOT_NAME, name, static_cast<int>(name_size - 1));
  koxGetVarStr(KOX_VAR_LOCAL_HOST_IP, ip, static_cast<int>(ip_size - 1));
}

int ReadRobotDeviceId(const char* dir, char* out, std::size_t size) {
  char path[kPathSize];
  if (dir == nullptr || size < 2 || !RobotIdPath(path, dir)) {
    return KOX_NOT_FOUND;
  }
  FilePtr f(OpenStoreFile(path));
  if (f == nullptr) return KOX_NOT_FOUND;
  // The first line, its line end kept: the ids made from it are stored by
  // other programs, so it is used exactly as read. It is read aside, so
  // that a file without an id leaves the id the caller holds.
  char line[kPathSize];
  const std::size_t room = std::min(size, sizeof line);
  if (std::fgets(line, static_cast<int>(room), f.get()) == nullptr ||
      line[0] == '\0') {
    koxLog(1, "ciGetRobotDeviceId - no device id in %s", path);
    return KOX_NOT_FOUND;
  }
  std::memcpy(out, line, std::strlen(line) + 1);
  return KOX_OK;
}

int InitRobotDeviceId(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return KOX_INVALID_ARGUMENT;
  char dir[kPathSize];
  char path[kPathSize];
  int rc = GetCachePath(dir, static_cast<int>(sizeof dir));
  if (rc == KOX_OK && !RobotIdPath(path, dir)) rc = KOX_OUT_OF_RESOURCES;
  if (rc != KOX_OK) {
    koxLog(0, "ciInitLocalDeviceId - could not find KTL cache path: %s",
           StatusText(rc));
    return rc;
  }
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);

  buffer[0] = '\0';
  if (size > 1 && ReadRobotDeviceId(dir, buffer,
                                    static_cast<std::size_t>(size)) == KOX_OK) {
    return KOX_OK;
  }
  char name[kPathSize];
  char ip[kPathSize];
  RobotIdentity(name, sizeof name, ip, sizeof ip);
  rc = CreateKey('D', name, ip, nullptr, buffer, size);
  if (rc != KOX_OK) {
    koxLog(0, "ciInitLocalDeviceId - could not create device id: %s",
           StatusText(rc));
    return rc;
  }
  if (!WriteStoreFile(path, buffer, std::strlen(buffer))) {
    koxLog(0, "ciInitLocalDeviceId - could not save device id to: %s", path);
    return KOX_ERROR;
  }
  return KOX_OK;
}

bool StorePath(char* out, const char* dir, const char* id, const char* suffix) {
  int n = std::snprintf(out, kPathSize, "%s/%s%s", dir, id, suffix);
  return n > 0 && static_cast<std::size_t>(n) < kPathSize;
}

bool WriteStoreFile(const char* path, const void* bytes, std::size_t size) {
  // Under a temporary name of this writer's own beside it, so that the
  // rename stays within one file system and concurrent writers do not
  // meet; the store's dead temporaries are cleared when a process first
  // opens an item (PrepareProcessCache), not on every save.
  std::string failed_temp;
  if (plat::FdWriteReplacing(path, bytes, size, 0666, plat::DeadSaves::kLeave,
                             &failed_temp))
    return true;
  int err = errno;
  if (!failed_temp.empty())
    koxLog(1, "ci - could not create %s (errno %d)", failed_temp.c_str(), err);
  else
    koxLog(1, "ci - could not write %s (errno %d)", path, err);
  return false;
}

bool IsWellFormedPds(const char* bytes, std::size_t size) {
  if (size > 0 && bytes == nullptr) return false;
  const char* p = bytes;
  const char* end = bytes + size;
  while (p < end) {
    const auto* nul = static_cast<const char*>(
        std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (nul == nullptr || nul == p) return false;  // no key, or no NUL
    uint64_t type = 0;
    uint64_t length = 0;
    p = ParseNumberText(nul + 1, end, &type);
    if (p == nullptr) return false;
    p = ParseNumberText(p, end, &length);
    if (p == nullptr || length > static_cast<uint64_t>(end - p)) return false;
    p += length;
  }
  return true;
}

int TakeDeviceFile(CiHandle* h, const char* bytes, std::size_t size) {
  if (size == 0 || !IsWellFormedPds(bytes, size)) return KOX_ERROR;
  UniquePds pds(pdsSet(bytes, size));
  if (pds == nullptr) return KOX_ERROR;
  if (!NestedWellFormed(pds.get(), "devices") ||
      !NestedWellFormed(pds.get(), "supplemental_attributes")) {
    return KOX_ERROR;
  }
  TakeText(pds.get(), "remote_dev_ip", &h->ip);
  TakeText(pds.get(), "remote_dev_hostname", &h->host);
  TakeText(pds.get(), "remote_dev_key", &h->remote_dev_key);
  TakePds(pds.get(), "devices", &h->devices);
  TakePds(pds.get(), "supplemental_attributes", &h->attributes);
  h->device_state = 0;
  return KOX_OK;
}

int ciRead(CiHandle* h) {
  if (h->remote == 0) return KOX_OK;
  koxLog(2, "ciRead - reading DEV  [%s]", h->monitored_device_id);
  char path[kPathSize];
  if (!StorePath(path, h->cache_dir, h->monitored_device_id, ".dev")) {
    return KOX_ERROR;
  }
  std::size_t size = 0;
  char* bytes = ReadWholeFile(path, &size);
  if (bytes == nullptr) return KOX_ERROR;
  int rc = TakeDeviceFile(h, bytes, size);
  std::free(bytes);
  if (rc != KOX_OK) koxLog(1, "ciRead - %s is not a device file", path);
  return rc;
}

int ciSave(CiHandle* h) {
  bool failed = false;
  if (h->remote != 0 && h->device_state == 1) {
    koxLog(2, "ciSave - saving DEV  [%s]", h->monitored_device_id);
    UniquePds dev(BuildDevice(h));
    if (dev == nullptr) {
      koxLog(0, "ciSave - pdsCreate() failed!");
      return KOX_OUT_OF_RESOURCES;
    }
    if (WriteStorePds(h->cache_dir, h->monitored_device_id, ".dev",
                      dev.get())) {
      h->device_state = 0;
    } else {
      failed = true;
    }
  }
  if (h->unsaved == 1) {
    UniquePds item(BuildItem(h));
    if (item == nullptr) {
      koxLog(0, "ciSave - pdsCreate() failed!");
      return KOX_OUT_OF_RESOURCES;
    }
    koxLog(2, "ciSave - saving CI   [%s]", h->ci_id);
    if (WriteStorePds(h->cache_dir, h->ci_id, ".ci", item.get())) {
      h->unsaved = 0;
    } else {
      failed = true;
    }
  }
  // A file that was not written is reported even when the other one was.
  return failed ? KOX_ERROR : KOX_OK;
}

int SaveMetric(CiHandle* h, const char* metric_type) {
  if (h == nullptr || metric_type == nullptr || h->metric_id[0] == '\0' ||
      h->cache_dir == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  UniquePds met(BuildMetric(h, metric_type));
  if (met == nullptr) {
    koxLog(0, "ciSaveMetric - FAILED saving MET [%s] %s", h->metric_id,
           metric_type);
    return KOX_OUT_OF_RESOURCES;
  }
  koxLog(2, "ciSaveMetric - saving MET [%s] %s", h->metric_id, metric_type);
  if (!WriteStorePds(h->cache_dir, h->metric_id, ".met", met.get())) {
    koxLog(0, "ciSaveMetric - FAILED saving MET [%s] %s", h->metric_id,
           metric_type);
    return KOX_ERROR;
  }
  return KOX_OK;
}

}  // namespace kox::ci
