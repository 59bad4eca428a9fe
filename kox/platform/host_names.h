// Platform stand-in: the host-name and address questions that the resolver
// of net.h does not answer: the numeric address test and reverse lookup of
// the configuration-item layer, the host's interface addresses and the
// kernel's ARP table.
#ifndef KOX_PLATFORM_HOST_NAMES_H_
#define KOX_PLATFORM_HOST_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace kox::plat {

// True when `text` is a numeric IPv4 or IPv6 address (dotted quad or the
// IPv6 text form, no scope suffix). The resolver does not mark its results
// as numeric, so callers ask this of the text they resolved.
bool IsNumericAddress(const char* text);

// The host name registered for a socket address (a reverse lookup that
// must find a name: a numeric text is not an answer). 0 with the name in
// `out` (cut to `size`), else non-zero with `out` empty.
int NameOfAddress(const void* address, char* out, std::size_t size);

// The IPv4 and IPv6 addresses of the host's interfaces that are up, in the
// system's order (loopback ones included). False when the system cannot
// list them.
bool InterfaceAddresses(std::vector<SocketAddress>* out);

// Test hook: InterfaceAddresses gives these numeric addresses instead
// (texts that are not numeric addresses are left out); nullptr puts the
// system's list back.
void SetInterfaceAddressesForTest(const std::vector<std::string>* texts);

// One row of the host's ARP table (IPv4 neighbours).
inline constexpr int kArpOther = 1;    // a published (proxy) entry
inline constexpr int kArpInvalid = 2;  // resolution not complete
inline constexpr int kArpDynamic = 3;  // learnt, may expire
inline constexpr int kArpStatic = 4;   // set by hand, permanent

inline constexpr std::size_t kMaxHardwareAddress = 8;

struct ArpRow {
  uint32_t interface_index = 0;  // 0 when the device is not known here
  uint32_t hardware_length = 0;  // bytes in hardware (at most 8)
  uint8_t hardware[kMaxHardwareAddress] = {};
  uint8_t ipv4[4] = {};
  int type = kArpInvalid;
};

// The rows of the kernel's ARP table, in the table's order; rows that do
// not read as an IPv4 neighbour are left out. False when the table cannot
// be read (no table, or not a table).
bool ReadArpTable(std::vector<ArpRow>* out);

// Test hook: ReadArpTable reads the file at `path` (same format as the
// kernel's table) instead; nullptr puts the kernel's table back.
void SetArpTablePathForTest(const char* path);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_HOST_NAMES_H_
