// The host's address list and the peer address rule.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "kox/log.h"
#include "netid/netid.h"
#include "platform/host_names.h"
#include "platform/net.h"

namespace kox {
namespace {

constexpr std::size_t kHostNameSize = 512;
constexpr std::size_t kRenderSize = 1025;  // 1024 characters and the NUL

int FamilyForVersion(int version) {
  // Bit 1 and bit 2 of the version pick the family: both set (3) leaves it unspecified, so either
  // family is resolved; 2 alone gives IPv6; 1 or 0 gives IPv4.
  if ((version & 3) == 3) return plat::kFamilyUnspecified;
  return (version & 2) ? plat::kFamilyIPv6 : plat::kFamilyIPv4;
}

bool IsLoopback(const plat::SocketAddress& address) {
  uint8_t v4[4];
  if (plat::AddressIPv4Bytes(address.bytes, v4)) return v4[0] == 127;
  uint8_t v6[16];
  // An address that is neither IPv4 nor IPv6 is never taken for loopback.
  if (!plat::AddressIPv6Bytes(address.bytes, v6)) return false;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0,    0,
                                                0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kLoopback6, 16) == 0 ||
         (std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127);
}

// fe80::/10: the same on every link, meaningless without its scope.
bool IsLinkLocalIPv6(const plat::SocketAddress& address) {
  uint8_t v6[16];
  // The top ten bits are 1111111010: for 0xfe80 the second byte gives 0x80 & 0xc0 = 0x80 and
  // matches, while 0xfec0 gives 0xc0 and does not.
  return plat::AddressIPv6Bytes(address.bytes, v6) && v6[0] == 0xfe &&
         (v6[1] & 0xc0) == 0x80;
}

bool HasFamily(const plat::SocketAddress& address, int family) {
  const int f = plat::AddressFamily(address.bytes);
  // An unspecified family accepts IPv4 and IPv6 alike but still rejects any other family.
  return family == plat::kFamilyUnspecified
             ? (f == plat::kFamilyIPv4 || f == plat::kFamilyIPv6)
             : f == family;
}

// The addresses of the host's interfaces that tell a peer who this host
// is: of the wanted family, neither loopback nor IPv6 link-local.
std::vector<plat::SocketAddress> UsefulInterfaceAddresses(int family) {
  std::vector<plat::SocketAddress> all;
  std::vector<plat::SocketAddress> out;
  // A failed interface query gives an empty list, which the caller treats the same as having no
  // useful address.
  if (!plat::InterfaceAddresses(&all)) return out;
  for (const plat::SocketAddress& a : all) {
    if (HasFamily(a, family) && !IsLoopback(a) && !IsLinkLocalIPv6(a)) {
      out.push_back(a);
    }
  }
  return out;
}

bool IsLoopbackText(const char* text) {
  // Only the first four characters of kLoopbackV4 are compared, so any text sharing that prefix
  // counts as loopback; the IPv6 text must match whole.
  return std::strncmp(text, kLoopbackV4, 4) == 0 ||
         std::strcmp(text, kLoopbackV6) == 0;
}

}  // namespace

// The list names the addresses the host name resolves to, as a peer would
// find this host. Where the name resolves only to loopback addresses (the
// usual entry of /etc/hosts) or not at all, the interface list says more:
// its addresses stand in. When it has none either, the resolver's answer
// (or its failure) stands.
int GetIpList(char* buffer, uint64_t size) {
  char host[kHostNameSize];
  // The host name is read before the buffer is checked, so a failed gethostname returns 1 even
  // when no buffer is given.
  if (plat::GetHostName(host, sizeof host) != 0) {
    koxLog(0, "koxGetIpList - gethostname failed");
    return 1;
  }
  if (buffer == nullptr || size == 0) {
    koxLog(0, "koxGetIpList - error: no buffer provided");
    return 1;
  }
  koxLog(3, "koxGetIpList called with buffer size %llu",
         static_cast<unsigned long long>(size));
  // Zeroing the whole buffer leaves a NUL after whatever the loop writes, because the loop itself
  // never writes one.
  std::memset(buffer, 0, size);
  // A one-byte buffer keeps its terminator: nothing fits in it anyway.
  if (size > 1) buffer[0] = '|';

  const int family = FamilyForVersion(IpVersion());
  plat::ResolveHints hints;
  hints.family = family;
  hints.socket_type = plat::kSocketStream;
  hints.protocol = plat::kProtocolTcp;
  std::vector<plat::ResolvedAddress> resolved;
  // A failed resolve leaves `resolved` empty, so the list below falls back to the interface
  // addresses.
  const int rc = plat::Resolve(host, nullptr, hints, &resolved);
  if (rc != 0) {
    koxLog(0, "koxGetIpList - getaddrinfo(%s) failed with error code %d", host,
           rc);
  }
  std::vector<plat::SocketAddress> addresses;
  bool useful = false;
  for (const plat::ResolvedAddress& r : resolved) {
    addresses.push_back(r.address);
    // A single non-loopback answer is enough to keep the whole resolver list, loopback entries
    // included.
    useful = useful || !IsLoopback(r.address);
  }
  if (!useful) {
    std::vector<plat::SocketAddress> own = UsefulInterfaceAddresses(family);
    if (!own.empty()) {
      koxLog(3,
             "koxGetIpList - %s gives no address but loopback, listing "
             "the interface addresses",
             host);
      addresses = std::move(own);
    } else if (rc != 0) {
      return 1;
    }
  }

  // Writing starts after the leading '|'; for a one-byte buffer `used` stays 0, and the first
  // entry then stops the loop.
  std::size_t used = size > 1 ? 1 : 0;
  bool listed = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    char text[kRenderSize];
    const int error = plat::NumericHost(addresses[i].bytes, text, sizeof text);
    if (error != 0) {
      koxLog(0, "koxGetIpList - getnameinfo(%s) failed with error code %d",
             host, error);
      continue;
    }
    // A zone suffix such as "%eth0" on a scoped IPv6 address is cut off, so only the address
    // itself is listed.
    if (char* percent = std::strchr(text, '%')) *percent = '\0';
    const std::size_t length = std::strlen(text);
    if (used == 0 || used + length + 1 >= size) {
      koxLog(0, "koxGetIpList - error: buffer too small (at entry %d)",
             static_cast<int>(i + 1));
      break;
    }
    std::memcpy(buffer + used, text, length);
    buffer[used + length] = '|';
    used += length + 1;
    listed = true;
  }
  // Returns 1 when no entry rendered, or when even the first entry did not fit.
  if (!listed) {
    koxLog(0, "koxGetIpList - no addresses found");
    return 1;
  }
  koxLog(3, "koxGetIpList - found %s", buffer);
  return 0;
}

namespace {

void CopyTo(char* buffer, int size, const char* text) {
  if (size <= 0) return;
  // Text longer than size - 1 characters is cut short, and the last byte is always set to NUL.
  std::strncpy(buffer, text, static_cast<std::size_t>(size) - 1);
  buffer[size - 1] = '\0';
}

void RecordRobotAddress(char* buffer, int size) {
  CopyTo(buffer, size, RobotAddress().c_str());
}

void RecordLocalHostAddress(char* buffer, int size) {
  // The client record is read under its lock, so the three fields are seen together.
  std::scoped_lock lock(RecordLock());
  const ClientValues& v = ClientState();
  const char* ip = v.local_host_ip;
  // Falls back in order: local host IP, then controller address, then IPv4 loopback text.
  if (*ip == '\0') ip = v.controller_address;
  if (*ip == '\0') ip = kLoopbackV4;
  CopyTo(buffer, size, ip);
}

constexpr PeerAddressSources kDefaultSources = {&RecordRobotAddress,
                                                &RecordLocalHostAddress};
PeerAddressSources g_sources = kDefaultSources;

}  // namespace

PeerAddressSources& PeerAddresses() { return g_sources; }

// Reinstalls the client-record look-ups, undoing whatever koxInit installed.
void ResetPeerAddresses() { g_sources = kDefaultSources; }

bool PeerAddressText(const void* address, std::string* text) {
  // Copy no more than the family's own record: callers may hand a bare
  // IPv4 or IPv6 socket address.
  plat::SocketAddress copy{};
  // A null address gets the unspecified family, so it fails below as an unrenderable address.
  const int family = address != nullptr ? plat::AddressFamily(address)
                                        : plat::kFamilyUnspecified;
  char rendered[kRenderSize];
  bool ok = family == plat::kFamilyIPv4 || family == plat::kFamilyIPv6;
  if (ok) {
    // Only AddressLength bytes are read from the caller, into a zeroed full-size record that
    // NumericHost can take.
    std::memcpy(copy.bytes, address,
                static_cast<std::size_t>(plat::AddressLength(address)));
    ok = plat::NumericHost(copy.bytes, rendered, sizeof rendered) == 0;
  }
  if (!ok) {
    koxLog(1, "koxSockaddr2Ip - getnameinfo error");
    return false;
  }
  if (char* percent = std::strchr(rendered, '%')) *percent = '\0';
  if (IsLoopbackText(rendered)) {
    // `v4` only chooses the log message; the replacement below is the same for both families.
    const bool v4 = std::strncmp(rendered, kLoopbackV4, 4) == 0;
    char robot[kAddressSize] = "";
    g_sources.robot_address(robot, sizeof robot);
    // A robot address that is itself loopback would tell the peer nothing, so the local host
    // address replaces it.
    if (IsLoopbackText(robot)) {
      g_sources.local_host_address(robot, sizeof robot);
    }
    koxLog(2,
           v4 ? "koxSockaddr2Ip - got 127.0.0.1, using robotip = %s"
              : "koxSockaddr2Ip - got ::1, using robotip = %s",
           robot);
    *text = robot;
  } else {
    *text = rendered;
  }
  koxLog(3, "koxSockaddr2Ip - found %s", text->c_str());
  return true;
}

PeerIdentity IdentifyPeer(const void* peer_address) {
  PeerIdentity who;
  // The hardware address is looked up only when the IP rendered; otherwise both fields stay empty.
  if (PeerAddressText(peer_address, &who.ip)) {
    LookupHardwareAddress(who.ip.c_str(), &who.ether);
  }
  return who;
}

}  // namespace kox
