// The exported calls of network identity and the console trap
// (kox/netid.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "kox/internal/c_boundary.h"
#include "kox/netid.h"
#include "netid/netid.h"

using kox::CBoundary;

namespace {

// The process-wide hardware-address text of ARP_find and ARP_list (and of
// ether_ntoa where the C library has none).
char g_ether_text[20];

// Puts `text` into the shared text and copies it out as ARP_find always
// has: at most `size` characters, not terminated when it fills them.
void CopyHardwareText(const std::string& text, char* out, int size) {
  std::snprintf(g_ether_text, sizeof g_ether_text, "%s", text.c_str());
  if (out != nullptr && size > 0) {
    std::strncpy(out, g_ether_text, static_cast<std::size_t>(size));
  }
}

}  // namespace

extern "C" {

int ARP_get(void) {
  return CBoundary<int>("ARP_get", 0, 0,
                        [] { return kox::LoadArpTable() ? 1 : 0; });
}

int ARP_find(const char* ip, char* out, int size) {
  return CBoundary<int>("ARP_find", 0, 0, [&] {
    std::string text;
    if (!kox::FindCachedHardwareAddress(ip, &text)) return 0;
    CopyHardwareText(text, out, size);
    return 1;
  });
}

void ARP_list(void) {
  kox::VoidBoundary("ARP_list", [] { kox::ListArpTable(stdout); });
}

#if !defined(__linux__)
// On Linux the C library's ether_ntoa writes this very text; a second
// definition here would replace it in every program linked to the library.
char* ether_ntoa(const unsigned char* bytes) {
  if (bytes == nullptr) {
    g_ether_text[0] = '\0';
  } else {
    std::snprintf(g_ether_text, sizeof g_ether_text, "%x:%x:%x:%x:%x:%x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
  }
  return g_ether_text;
}
#endif

int koxIP2Ether(const char* ip, char* out, int size) {
  return CBoundary<int>("koxIP2Ether", 1, 1, [&] {
    std::string text;
    if (!kox::LookupHardwareAddress(ip, &text)) return 1;
    CopyHardwareText(text, out, size);
    return 0;
  });
}

int koxGetIpList(char* buffer, uint64_t size) {
  return CBoundary<int>("koxGetIpList", 1, 1,
                        [&] { return kox::GetIpList(buffer, size); });
}

int koxSockaddr2Ip(const void* address, char* out, int size) {
  return CBoundary<int>("koxSockaddr2Ip", 0, 0, [&] {
    std::string text;
    if (kox::PeerAddressText(address, &text) && out != nullptr && size > 0) {
      std::snprintf(out, static_cast<std::size_t>(size), "%s", text.c_str());
    }
    return 0;
  });
}

void koxSetTrapHandler(void (*fn)(int control)) {
  kox::VoidBoundary("koxSetTrapHandler", [&] { kox::SetTrapHandler(fn); });
}

}  // extern "C"
