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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/net.h"

namespace kox::plat {
namespace {

constexpr char kKernelArpTable[] = "/proc/net/arp";

// What tests put in place of the system's answers. Made on first use and
// never destroyed: a program that never asks pays nothing at start or exit.
struct Seams {
  std::mutex mu;
  std::optional<std::vector<std::string>> interface_texts;
  std::string arp_path = kKernelArpTable;
};

Seams& TheSeams() {
  static Seams* seams = new Seams();
  return *seams;
}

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

// Blanks as the "C" locale knows them, whatever the process locale is.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Splits `line` into its first `count` words; false when it has fewer.
bool Words(const std::string& line, std::string* words, int count) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    if (at == start) return false;
    words[i].assign(line, start, at - start);
  }
  return true;
}

// One line of the table: "IP HW-type Flags HW-address Mask Device".
bool ParseArpLine(const std::string& line, ArpRow* row) {
  std::string words[6];
  if (!Words(line, words, 6)) return false;
  const std::string& ip = words[0];
  const std::string& flags = words[2];
  const std::string& hw = words[3];
  const std::string& device = words[5];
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

// Reads the next line of `file` into *line without its line end; false at
// the end of the file or on a read error.
bool NextLine(std::FILE* file, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (c == '\n') return true;
    line->push_back(static_cast<char>(c));
  }
  return !line->empty() && !std::ferror(file);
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
    Seams& seams = TheSeams();
    std::lock_guard lock(seams.mu);
    if (seams.interface_texts) {
      for (const std::string& text : *seams.interface_texts) {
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
  Seams& seams = TheSeams();
  std::lock_guard lock(seams.mu);
  if (texts != nullptr) {
    seams.interface_texts = *texts;
  } else {
    seams.interface_texts.reset();
  }
}

bool ReadArpTable(std::vector<ArpRow>* out) {
  out->clear();
  std::string path;
  {
    Seams& seams = TheSeams();
    std::lock_guard lock(seams.mu);
    path = seams.arp_path;
  }
  std::FILE* in = std::fopen(path.c_str(), "re");
  if (in == nullptr) return false;
  std::string line;
  // The first line names the columns; a file without it (empty, or a
  // folder) is no table.
  if (!NextLine(in, &line)) {
    std::fclose(in);
    return false;
  }
  while (NextLine(in, &line)) {
    ArpRow row;
    if (ParseArpLine(line, &row)) out->push_back(row);
  }
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  return !failed;
}

void SetArpTablePathForTest(const char* path) {
  Seams& seams = TheSeams();
  std::lock_guard lock(seams.mu);
  seams.arp_path = path != nullptr ? path : kKernelArpTable;
}

}  // namespace kox::plat
