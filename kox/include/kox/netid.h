/* Network identity: who this host is (its address list) and who is at the
 * other end of a connection (the peer's numeric address, and the hardware
 * address of an IPv4 peer from the host's ARP table); and the console
 * control trap of probe processes.
 *
 * The ARP table is cached process-wide: ARP_get loads it (from the kernel's
 * table), ARP_find and ARP_list read the cache, koxIP2Ether loads it when it
 * is empty and once more when an address is not found. A table of more than
 * 85 entries does not load. Once a load made by koxIP2Ether (or by the
 * access check of the dispatcher) has failed, those lookups stop trying for
 * the rest of the process. Hardware addresses are written as
 * "%x:%x:%x:%x:%x:%x" (lower-case hexadecimal without leading zeros).
 *
 * Thread safety: the cache is guarded, but ARP_find and ARP_list format
 * into one process-wide text (and ether_ntoa into one of its own);
 * koxGetIpList and koxSockaddr2Ip keep their state on the caller's side. */
#ifndef KOX_NETID_H
#define KOX_NETID_H

#include <stdint.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

/* Loads the host's ARP table into the cache: 1 loaded, 0 not (no table, or
 * more than 85 entries; the cache keeps what it held). */
KOX_API int ARP_get(void);

/* Looks `ip` (dotted IPv4 text, matched as a whole) up in the cached table,
 * without loading it. 1 and the hardware-address text copied into `out`
 * (at most `size` characters; not terminated when the text fills them) when
 * an entry matches, else 0. */
KOX_API int ARP_find(const char *ip, char *out, int size);

/* Prints the cached table on standard output, loading it first when the
 * cache is empty: a title line, then one line per entry with the address,
 * the hardware address and the type ("other", "invalid", "dynamic",
 * "static"). */
KOX_API void ARP_list(void);

#if defined(__linux__)
/* The hardware-address text for six bytes, in a process-wide text that the
 * next call overwrites. On Linux this is the C library's own function,
 * declared here as <netinet/ether.h> declares it (so that both headers may
 * be included), which writes the same text; the library does not define
 * another. Pass the six bytes as (const struct ether_addr *). */
struct ether_addr;
#if defined(__THROW)
char *ether_ntoa(const struct ether_addr *addr) __THROW;
#else
char *ether_ntoa(const struct ether_addr *addr);
#endif
#else
/* The process-wide hardware-address text for six bytes (overwritten by the
 * next call here, by ARP_find and by ARP_list). */
KOX_API char *ether_ntoa(const unsigned char *bytes);
#endif

/* The hardware address of `ip` into `out` as ARP_find writes it, loading
 * the table when the cache is empty and once more when the address is not
 * in it. 0 found; 1 not found, or no table to be had. */
KOX_API int koxIP2Ether(const char *ip, char *out, int size);

/* The host's own addresses as "|addr|addr|...|" into `buffer` (zero-filled
 * first): the addresses the host name resolves to, or, when those are only
 * loopback addresses or the name does not resolve, the addresses of the
 * host's interfaces that are up (neither loopback nor IPv6 link-local), in
 * the families the IP version selects (koxSetIpVersion). Addresses that do
 * not fit are left off (and logged). 0 with at least one address listed;
 * 1 none, no buffer or size 0. */
KOX_API int koxGetIpList(char *buffer, uint64_t size);

/* The numeric address of a socket address (IPv4 or IPv6, as in
 * KoxMessage.peer_address) into `out` (cut to `size`, terminated). A
 * loopback address (127.x or ::1) is replaced by the robot address
 * (variable KOX_VAR_CONTROLLER_ADDRESS), or by the local host address
 * (KOX_VAR_LOCAL_HOST_IP) when that is loopback too. An address that does
 * not render leaves `out` as it was. Always 0. */
KOX_API int koxSockaddr2Ip(const void *address, char *out, int size);

/* Console control: `fn` receives the process's console control events,
 * on a thread of the library's own (never inside a signal handler):
 * 0 interrupt (SIGINT, Ctrl+C), 1 break (SIGQUIT, Ctrl+\), 2 close (SIGHUP,
 * the terminal went away). A shutdown (SIGTERM) is left to the system's
 * default: the process ends. NULL does nothing; a second call replaces the
 * function. */
KOX_API void koxSetTrapHandler(void (*fn)(int control));

KOX_EXTERN_C_END

#endif /* KOX_NETID_H */
