// The ARP table cache and the peer lookups.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "netid/netid.h"
#include "platform/host_names.h"

namespace kox {
namespace {

// The cache keeps the layout the table has always had here: a count, then
// entries of 24 bytes, 2048 bytes in all (85 entries).
struct ArpCacheEntry {
  uint32_t interface_index;
  uint32_t hardware_length;
  uint8_t hardware[8];
  uint8_t ipv4[4];  // network byte order
  uint32_t type;    // 1 other, 2 invalid, 3 dynamic, 4 static
};
// The fields add up to 4 + 4 + 8 + 4 + 4 = 24 bytes, with no padding.
static_assert(sizeof(ArpCacheEntry) == 24);

constexpr std::size_t kArpCacheBytes = 2048;
// (2048 - 4) / 24 = 85 whole entries after the count; 4 + 85 * 24 = 2044 bytes.
constexpr std::size_t kArpCacheEntries =
    (kArpCacheBytes - sizeof(uint32_t)) / sizeof(ArpCacheEntry);
static_assert(kArpCacheEntries == 85);

struct ArpCache {
  uint32_t count = 0;
  ArpCacheEntry entries[kArpCacheEntries] = {};
};
static_assert(sizeof(ArpCache) <= kArpCacheBytes);

std::mutex g_arp_mu;
ArpCache g_cache;           // guarded by g_arp_mu
bool g_arp_enabled = true;  // guarded by g_arp_mu

// Dotted text of an IPv4 address.
std::string Dotted(const uint8_t* a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

const char* TypeName(uint32_t type) {
  static constexpr const char* kNames[] = {"", "other", "invalid", "dynamic",
                                           "static"};
  // Type 0 and any value above 4 print as an empty name.
  return type < std::size(kNames) ? kNames[type] : "";
}

bool LoadLocked() {
  std::vector<plat::ArpRow> rows;
  // A table larger than the cache is refused whole, and the cache is left as it was.
  if (!plat::ReadArpTable(&rows) || rows.size() > kArpCacheEntries) {
    return false;
  }
  // Sorted by address, as the table has always been handed over.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const plat::ArpRow& a, const plat::ArpRow& b) {
                     return std::memcmp(a.ipv4, b.ipv4, 4) < 0;
                   });
  // The cache is cleared only after a successful read, so a failed load never leaves it
  // half-filled.
  g_cache = ArpCache{};
  for (const plat::ArpRow& row : rows) {
    // `count` cannot pass 85 here, because rows was checked against kArpCacheEntries above.
    ArpCacheEntry& e = g_cache.entries[g_cache.count++];
    e.interface_index = row.interface_index;
    e.hardware_length = row.hardware_length;
    std::memcpy(e.hardware, row.hardware, sizeof e.hardware);
    std::memcpy(e.ipv4, row.ipv4, 4);
    e.type = static_cast<uint32_t>(row.type);
  }
  return true;
}

// The whole address must match: "10.0.0.1" never finds "10.0.0.12".
bool FindLocked(const char* ip, std::string* text) {
  if (ip == nullptr) return false;
  for (uint32_t i = 0; i < g_cache.count; ++i) {
    const ArpCacheEntry& e = g_cache.entries[i];
    // The stored bytes are rendered to dotted text and compared whole, so `ip` must be in that
    // exact dotted form.
    if (Dotted(e.ipv4) == ip) {
      *text = HardwareAddressText(e.hardware);
      return true;
    }
  }
  return false;
}

}  // namespace

bool LoadArpTable() {
  std::lock_guard lock(g_arp_mu);
  return LoadLocked();
}

bool FindCachedHardwareAddress(const char* ip, std::string* text) {
  std::lock_guard lock(g_arp_mu);
  return FindLocked(ip, text);
}

bool LookupHardwareAddress(const char* ip, std::string* text) {
  std::lock_guard lock(g_arp_mu);
  if (!g_arp_enabled) return false;
  // The first lookup loads the table; a failed load turns lookups off until ResetArpStateForTest.
  if (g_cache.count == 0) {
    g_arp_enabled = LoadLocked();
    if (!g_arp_enabled) return false;
  }
  if (FindLocked(ip, text)) return true;
  // A miss reloads once, in case the peer is new. A failed reload turns lookups off for good, even
  // though the cache still holds the old rows.
  g_arp_enabled = LoadLocked();
  return FindLocked(ip, text);
}

void ListArpTable(std::FILE* out) {
  std::lock_guard lock(g_arp_mu);
  // A failed load is ignored here: the header is still printed, followed by whatever rows the
  // cache holds.
  if (g_cache.count == 0) LoadLocked();
  std::fputs("Internet Addrss\tPhysical Address\tType\n", out);
  for (uint32_t i = 0; i < g_cache.count; ++i) {
    const ArpCacheEntry& e = g_cache.entries[i];
    std::fprintf(out, "%s\t%-20s\t%s\n", Dotted(e.ipv4).c_str(),
                 HardwareAddressText(e.hardware).c_str(), TypeName(e.type));
  }
  std::fflush(out);
}

std::string HardwareAddressText(const uint8_t* bytes) {
  // Six bytes of at most two hex digits each, plus five colons, make 17 characters and the NUL, so
  // 20 bytes is enough.
  char text[20];
  std::snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5]);
  return text;
}

void ResetArpStateForTest() {
  std::lock_guard lock(g_arp_mu);
  // Clearing the cache makes the next lookup load the table again.
  g_cache = ArpCache{};
  g_arp_enabled = true;
}

}  // namespace kox
