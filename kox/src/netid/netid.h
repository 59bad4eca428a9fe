// Network identity for the library's own modules: the ARP table cache and
// the peer lookups, the host's address list, the peer address rule, and the
// console control trap. The exported calls of kox/netid.h are thin shims
// over these.
#ifndef KOX_SRC_NETID_NETID_H_
#define KOX_SRC_NETID_NETID_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace kox {

// --- ARP table -------------------------------------------------------------
// One process-wide cache of the host's ARP table (at most kArpCacheEntries
// entries), empty at start, and the flag that turns the peer lookups off
// after a failed load. Both are guarded: safe from any thread.

// Loads the table into the cache; false (cache unchanged) when the table
// cannot be read or holds more entries than the cache.
bool LoadArpTable();

// The hardware-address text of the cached entry whose address is exactly
// `ip` (dotted IPv4 text); false when none is (the cache is not loaded).
bool FindCachedHardwareAddress(const char* ip, std::string* text);

// The peer lookup (koxIP2Ether and the access check): off after a failed
// load; loads the cache when it is empty, and once more when `ip` is not in
// it. The hardware-address text, or false.
bool LookupHardwareAddress(const char* ip, std::string* text);

// Writes the cached table to `out` (loading it first when it is empty).
void ListArpTable(std::FILE* out);

// "%x:%x:%x:%x:%x:%x" of the first six bytes.
std::string HardwareAddressText(const uint8_t* bytes);

// Empties the cache and turns the peer lookups back on (as at start).
void ResetArpStateForTest();

// --- addresses -------------------------------------------------------------

// Where the loopback rule finds the robot address (library variable 2) and
// the local host address (variable 15). The defaults read the client
// record as it stands; koxInit installs the library variables' own
// look-ups (variable 15 first settles the local host identity). Not locked:
// set at start-up.
struct PeerAddressSources {
  void (*robot_address)(char* buffer, int size);
  void (*local_host_address)(char* buffer, int size);
};
PeerAddressSources& PeerAddresses();
void ResetPeerAddresses();

// koxGetIpList: 0 with the list in the buffer, 1 failed.
int GetIpList(char* buffer, uint64_t size);

// The numeric text of a peer's socket address (IPv4 or IPv6) after the
// loopback rule: a loopback address becomes the robot address, or the
// local host address when that is loopback too. False (and logged) when
// the address does not render.
bool PeerAddressText(const void* address, std::string* text);

// What the access check sends about the sender of a request: "ip", the
// peer's address after the loopback rule (empty when it does not render),
// and "ether", the hardware address of that address from the ARP table
// (through LookupHardwareAddress: the cache, one reload when the address is
// not in it; empty when the table cannot be had or holds no entry for it).
struct PeerIdentity {
  std::string ip;
  std::string ether;
};
PeerIdentity IdentifyPeer(const void* peer_address);

// --- console control -------------------------------------------------------

// koxSetTrapHandler: interrupt, break and close events go to `fn` (on the
// platform's control thread); others take the signal's default course.
// nullptr does nothing.
void SetTrapHandler(void (*fn)(int control));

}  // namespace kox

#endif  // KOX_SRC_NETID_NETID_H_
