// Platform stand-in: numeric address test, reverse lookup by name, the
// interface addresses (getifaddrs) and the ARP table (the proc file system's
// net/arp).
#include "platform/host_names.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/net.h"

namespace kox::plat {
namespace {

constexpr char kKernelArpTable[] = "/proc/net/arp";

std::mutex g_seam_mu;
std::optional<std::vector<std::string>> g_interface_texts;
std::string g_arp_path = kKernelArpTable;

// A numeric IPv4 or IPv6 text as a socket address; false when it is none.
bool NumericAddress(const std::string& text, SocketAddress* out) {
  std::memset(out, 0, sizeof *out);
  sockaddr_in in{};
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    std::memcpy(out->bytes, &in, sizeof in);
    return true;
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    std::memcpy(out->bytes, &in6, sizeof in6);
    return true;
  }
  return false;
}

// "02:fc:0:0:0:5" into bytes (at most kMaxHardwareAddress kept); the count
// of bytes the text holds, 0 when it is not such a text.
uint32_t ParseHardwareAddress(const std::string& text, uint8_t* out) {
  uint32_t count = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    const std::size_t digits = end - at;
    if (digits == 0 || digits > 2) return 0;
    unsigned value = 0;
    for (std::size_t i = at; i < end; ++i) {
      const char c = text[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return 0;
      value = value * 16 + static_cast<unsigned>(d);
    }
    if (count < kMaxHardwareAddress) out[count] = static_cast<uint8_t>(value);
    ++count;
    at = end + 1;
  }
  return count;
}

// The entry type for the flags column of the kernel's table. A published
// entry (the host answers for that address as a proxy) is no neighbour of
// its own: "other". Otherwise a permanent entry (set by hand) is static, a
// complete one (learnt, expires) dynamic, and an entry whose resolution has
// not completed or has failed (no flag) invalid.
int ArpTypeOfFlags(unsigned long flags) {
  if (flags & ATF_PUBL) return kArpOther;
  if (flags & ATF_PERM) return kArpStatic;
  if (flags & ATF_COM) return kArpDynamic;
  return kArpInvalid;
}

// One line of the table: "IP HW-type Flags HW-address Mask Device".
bool ParseArpLine(const std::string& line, ArpRow* row) {
  std::istringstream in(line);
  std::string ip, hw_type, flags, hw, mask, device;
  if (!(in >> ip >> hw_type >> flags >> hw >> mask >> device)) return false;
  in_addr addr;
  if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
  char* end = nullptr;
  const unsigned long flag_bits = std::strtoul(flags.c_str(), &end, 16);
  if (end == flags.c_str() || *end != '\0') return false;
  *row = ArpRow{};
  std::memcpy(row->ipv4, &addr, 4);
  const uint32_t length = ParseHardwareAddress(hw, row->hardware);
  row->hardware_length = std::min<uint32_t>(length, kMaxHardwareAddress);
  row->type = ArpTypeOfFlags(flag_bits);
  row->interface_index = ::if_nametoindex(device.c_str());
  return true;
}

}  // namespace

bool IsNumericAddress(const char* text) {
  if (text == nullptr) return false;
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text, bytes) == 1 ||
         ::inet_pton(AF_INET6, text, bytes) == 1;
}

int NameOfAddress(const void* address, char* out, std::size_t size) {
  if (address == nullptr || out == nullptr || size == 0) return EAI_FAIL;
  sockaddr_storage storage;
  std::memcpy(&storage, address, sizeof storage);
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage),
                         static_cast<socklen_t>(AddressLength(address)), out,
                         static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD);
  if (rc != 0) out[0] = '\0';
  return rc;
}

bool InterfaceAddresses(std::vector<SocketAddress>* out) {
  out->clear();
  {
    std::lock_guard lock(g_seam_mu);
    if (g_interface_texts) {
      for (const std::string& text : *g_interface_texts) {
        SocketAddress address;
        if (NumericAddress(text, &address)) out->push_back(address);
      }
      return true;
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0) continue;
    std::size_t length = 0;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      length = sizeof(sockaddr_in);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    SocketAddress address{};
    std::memcpy(address.bytes, ifa->ifa_addr, length);
    out->push_back(address);
  }
  ::freeifaddrs(list);
  return true;
}

void SetInterfaceAddressesForTest(const std::vector<std::string>* texts) {
  std::lock_guard lock(g_seam_mu);
  if (texts != nullptr) {
    g_interface_texts = *texts;
  } else {
    g_interface_texts.reset();
  }
}

bool ReadArpTable(std::vector<ArpRow>* out) {
  out->clear();
  std::string path;
  {
    std::lock_guard lock(g_seam_mu);
    path = g_arp_path;
  }
  std::ifstream in(path);
  std::string line;
  // The first line names the columns; a file without it (empty, or a
  // folder) is no table.
  if (!in || !std::getline(in, line)) return false;
  while (std::getline(in, line)) {
    ArpRow row;
    if (ParseArpLine(line, &row)) out->push_back(row);
  }
  return !in.bad();
}

void SetArpTablePathForTest(const char* path) {
  std::lock_guard lock(g_seam_mu);
  g_arp_path = path != nullptr ? path : kKernelArpTable;
}

}  // namespace kox::plat
