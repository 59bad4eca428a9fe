// Platform stand-in: network start-up, sockets, socket events and the wait
// on many events.
//
// The library reports socket failures with the error numbers of its native
// platform (10035 would block, 10054 reset by the peer, 10060 timed out,
// 10061 refused, ...): every call here that fails leaves such a number as
// the calling thread's NetLastError(), and address families are numbered
// the same way (2 IPv4, 23 IPv6). Socket addresses travel as 128-byte
// records (SocketAddress) whose content only this layer interprets.
//
// Events: a NetEvent is a manual-reset event that any thread may set or
// reset, and that can be bound to one socket with a set of notifications
// (read, write, accept, connect, close). A bound event becomes signalled
// when the socket has a notification for it: read, accept and close while
// the socket has input, an incoming connection or a closed peer; connect
// when a pending connect finishes; write only after a send would have
// blocked (one notification is owed), so an idle connection never keeps a
// wait busy. WaitForEvents waits on up to 64 events at once.
#ifndef KOX_PLATFORM_NET_H_
#define KOX_PLATFORM_NET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kox::plat {

// --- start-up ----------------------------------------------------------

// Starts the network layer for the process (counted: every successful call
// needs one NetCleanup). 0 started; 1 the layer could not start; 2 the
// layer does not offer the version the library needs (nothing to clean up
// after 1 or 2).
int NetStartup();
void NetCleanup();
// True while at least one NetStartup is not yet cleaned up.
bool NetStarted();

// Test hook: the next NetStartup calls return `result` (1 or 2) instead of
// starting; 0 puts the normal behaviour back.
void SetNetStartupResultForTest(int result);

// --- error numbers -----------------------------------------------------

inline constexpr int kNetInterrupted = 10004;
inline constexpr int kNetBadHandle = 10009;
inline constexpr int kNetAccessDenied = 10013;
inline constexpr int kNetFault = 10014;
inline constexpr int kNetInvalid = 10022;
inline constexpr int kNetTooManySockets = 10024;
inline constexpr int kNetWouldBlock = 10035;
inline constexpr int kNetInProgress = 10036;
inline constexpr int kNetAlready = 10037;
inline constexpr int kNetNotSocket = 10038;
inline constexpr int kNetMessageSize = 10040;
inline constexpr int kNetProtocolNotSupported = 10043;
inline constexpr int kNetFamilyNotSupported = 10047;
inline constexpr int kNetAddressInUse = 10048;
inline constexpr int kNetAddressNotAvailable = 10049;
inline constexpr int kNetDown = 10050;
inline constexpr int kNetUnreachable = 10051;
inline constexpr int kNetConnectionAborted = 10053;
inline constexpr int kNetConnectionReset = 10054;
inline constexpr int kNetNoBuffers = 10055;
inline constexpr int kNetIsConnected = 10056;
inline constexpr int kNetNotConnected = 10057;
inline constexpr int kNetShutdown = 10058;
inline constexpr int kNetTimedOut = 10060;
inline constexpr int kNetConnectionRefused = 10061;
inline constexpr int kNetHostUnreachable = 10065;
inline constexpr int kNetHostNotFound = 11001;
inline constexpr int kNetTryAgain = 11002;
inline constexpr int kNetNoRecovery = 11003;

// The error number of the calling thread's last failed call here.
int NetLastError();
void SetNetLastError(int error);
// The error number for a system errno value (unknown values pass through).
int NetErrorFromErrno(int err);
// The error number in a few words ("connection refused", "timed out"),
// for messages meant for people; "error <n>" for a number without words.
std::string NetErrorText(int error);

// --- addresses ---------------------------------------------------------

inline constexpr int kFamilyUnspecified = 0;
inline constexpr int kFamilyIPv4 = 2;
inline constexpr int kFamilyIPv6 = 23;

inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;

inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolUdp = 17;
inline constexpr int kProtocolIPv6 = 41;

inline constexpr std::size_t kSocketAddressSize = 128;

// One socket address of any family (the layout of the host system).
struct alignas(8) SocketAddress {
  unsigned char bytes[kSocketAddressSize];
};
static_assert(sizeof(SocketAddress) == kSocketAddressSize);

// Family of an address (kFamilyIPv4, kFamilyIPv6, kFamilyUnspecified for an
// empty record, or a family number of its own for any other).
int AddressFamily(const void* address);
// Port in host order for IPv4 and IPv6, 0 otherwise.
int AddressPort(const void* address);
// Length to pass with the address: 16 IPv4, 28 IPv6, 128 otherwise.
int AddressLength(const void* address);
// The four bytes of an IPv4 address / sixteen of an IPv6 address; false
// for another family.
bool AddressIPv4Bytes(const void* address, uint8_t out[4]);
bool AddressIPv6Bytes(const void* address, uint8_t out[16]);
// The numeric host text of an address (scope suffix kept); 0 done, else a
// resolver error number.
int NumericHost(const void* address, char* out, std::size_t size);
// Fills an IPv6 address record from its sixteen bytes and a port.
void MakeIPv6Address(SocketAddress* out, const uint8_t bytes[16], int port);

// Resolution (getaddrinfo).
inline constexpr int kResolvePassive = 0x1;
inline constexpr int kResolveNumericHost = 0x2;
inline constexpr int kResolveNumericService = 0x4;
inline constexpr int kResolveAddressConfig = 0x8;
inline constexpr int kResolveCanonicalName = 0x10;

struct ResolveHints {
  int family = kFamilyUnspecified;
  int socket_type = 0;
  int protocol = 0;
  int flags = 0;
};

struct ResolvedAddress {
  int family = 0;
  int socket_type = 0;
  int protocol = 0;
  int length = 0;
  SocketAddress address{};
  std::string canonical_name;
};

// Resolves host (NULL: any or loopback address) and service (NULL: none).
// 0 with at least one result, else a non-zero resolver error number.
int Resolve(const char* host, const char* service, const ResolveHints& hints,
            std::vector<ResolvedAddress>* out);

// The local host name into `out`; 0 done, -1 failed.
int GetHostName(char* out, std::size_t size);

// Test hook: GetHostName gives `name` (cut to the caller's size) instead of
// the system's host name; nullptr puts the system's name back.
void SetHostNameForTest(const char* name);

// --- sockets -----------------------------------------------------------

using Socket = int;
inline constexpr Socket kNoSocket = -1;

inline constexpr int kShutdownReceive = 0;
inline constexpr int kShutdownSend = 1;
inline constexpr int kShutdownBoth = 2;

// The longest listen queue the system allows.
int MaxListenBacklog();

// Each call returns -1 (kNoSocket for OpenSocket/Accept) on failure and
// leaves the error number in NetLastError(). Sockets are blocking until an
// event is bound to them (EventSelect), then non-blocking; OpenSocket makes
// a non-blocking one at once when asked (for an event bound before its
// connect).
Socket OpenSocket(int family, int socket_type, bool non_blocking = false);
int CloseSocket(Socket socket);
// A non-blocking connect that cannot finish at once fails with
// kNetWouldBlock; the connect notification then tells its outcome. A
// stream socket that is connected already fails with kNetIsConnected;
// `fresh` says the socket was just opened and cannot be, which saves the
// two calls of that check.
int Connect(Socket socket, const void* address, int length,
            bool fresh = false);
int Bind(Socket socket, const void* address, int length);
int Listen(Socket socket, int backlog);
Socket Accept(Socket socket, SocketAddress* address, int* length);
long Send(Socket socket, const void* bytes, std::size_t count);
// Sends as much as the socket takes now, even on a socket whose receives
// block: the count sent, or -1 (kNetWouldBlock when it has no room).
long SendNoWait(Socket socket, const void* bytes, std::size_t count);
// Sends the pieces in order with one system call (as much as the socket
// takes at once, never waiting for room): the count sent, or -1. At most
// kMaxSendPieces pieces.
struct SendPiece {
  const void* bytes;
  std::size_t count;
};
inline constexpr int kMaxSendPieces = 8;
long SendPieces(Socket socket, const SendPiece* pieces, int count);
long Recv(Socket socket, void* bytes, std::size_t count);
// Receives what the socket has now, even on a socket whose receives block:
// the count, 0 when the peer closed, or -1 (kNetWouldBlock when nothing is
// there).
long RecvNoWait(Socket socket, void* bytes, std::size_t count);
// Makes receives without a "no wait" on the socket block, each at most
// `milliseconds` (0 or less: a moment), so that one system call both waits
// and reads; sends and the other receives must then say "no wait". 0, or
// -1 (receives still never block).
int SetReceiveWait(Socket socket, int milliseconds);
// A receive that waits as SetReceiveWait set it: the count, 0 when the
// peer closed, or -1 (kNetWouldBlock when the time ran out or a signal
// came first).
long RecvWaiting(Socket socket, void* bytes, std::size_t count);
long Peek(Socket socket, void* bytes, std::size_t count);
long SendTo(Socket socket, const void* bytes, std::size_t count,
            const void* address, int length);
long RecvFrom(Socket socket, void* bytes, std::size_t count,
              SocketAddress* address, int* length);
// Shuts down the receiving half, the sending half or both (kShutdown*). A
// thread blocked in a receive on the socket wakes and sees the end of the
// stream; one waiting for room to send wakes and its send fails. 0 or -1.
int Shutdown(Socket socket, int how);
int GetSockName(Socket socket, SocketAddress* address, int* length);

int SetNoDelay(Socket socket, bool on);
int SetReuseAddress(Socket socket, bool on);
int SetLinger(Socket socket, bool on, int seconds);
// Caps the kernel's send and receive buffers of the socket (tests that
// need a peer to fill them quickly, whatever the host's autotuning).
int SetBufferSizesForTest(Socket socket, int bytes);
int SetBroadcast(Socket socket, bool on);
int SetMulticastHops(Socket socket, int family, int hops);
int SetMulticastLoop(Socket socket, bool on);
int JoinMulticastGroupIPv6(Socket socket, const void* group_address);
// Keeps an unreachable port reported by the network from failing the next
// receive of a datagram socket (the host system never reports it there).
int KeepDatagramReceivesAfterUnreachable(Socket socket);

// Waits at most `milliseconds` until a send on the socket can make
// progress; true when it can (or the socket failed: the send tells).
bool WaitWritable(Socket socket, int milliseconds);

// Waits at most `milliseconds` until a receive on the socket can make
// progress (bytes, the peer's close or an error): 1 it can, 0 the time ran
// out, -1 the wait failed.
int WaitReadable(Socket socket, int milliseconds);

// Waits at most `milliseconds` for the connect under way on the
// non-blocking socket to finish: 1 it finished (its outcome, 0 or an error
// number, in *connect_error), 0 the time ran out, -1 the wait failed.
int WaitConnectDone(Socket socket, int milliseconds, int* connect_error);

// --- events ------------------------------------------------------------

// Notifications a socket can bind to an event.
inline constexpr unsigned kNetEventRead = 0x01;
inline constexpr unsigned kNetEventWrite = 0x02;
inline constexpr unsigned kNetEventAccept = 0x08;
inline constexpr unsigned kNetEventConnect = 0x10;
inline constexpr unsigned kNetEventClose = 0x20;

class NetEvent {
 public:
  // A new unsignalled event, or nullptr when the system has none to give.
  static std::unique_ptr<NetEvent> Create();
  ~NetEvent();
  NetEvent(const NetEvent&) = delete;
  NetEvent& operator=(const NetEvent&) = delete;

  // Thread-safe.
  void Set();
  void Reset();
  bool IsSet() const;

 private:
  friend int EventSelect(Socket, NetEvent*, unsigned, bool);
  friend struct EventAccess;
  explicit NetEvent(int fd) : fd_(fd) {}

  const int fd_;
  mutable std::mutex mu_;
  // Changed under mu_; atomic so that a wait can look without it.
  std::atomic<bool> set_{false};
  // The event's descriptor holds a count (Set). An event the waiting thread
  // signals for its own socket's notification is set without one: the wait
  // returns it at once, and the next wait that sees it set returns it too,
  // so the two system calls of posting and draining the count are saved.
  std::atomic<bool> posted_{false};
  std::atomic<Socket> socket_{kNoSocket};
  std::atomic<unsigned> mask_{0};
  std::atomic<bool> connect_pending_{false};
  std::atomic<bool> write_owed_{false};
};

// Binds the event to the socket's notifications in `mask` (0 unbinds) and
// makes the socket non-blocking (a socket is unbound before it is closed:
// one still bound to the event is taken as non-blocking already, and so is
// one the caller says OpenSocket made non-blocking). A mask with
// kNetEventConnect watches a connect that is about to start or is pending.
// 0 done, -1 failed.
int EventSelect(Socket socket, NetEvent* event, unsigned mask,
                bool opened_non_blocking = false);

// Marks that a send on the socket bound to `event` would have blocked, so
// the event's next write notification is owed. Thread-safe.
void OweWriteNotification(NetEvent* event);

struct NetworkEvents {
  unsigned events = 0;    // kNetEvent* bits that occurred
  int connect_error = 0;  // outcome of a connect notification
};

// Reads the notifications the socket has for the event at this moment and
// resets the event. 0 done, -1 failed.
int EnumNetworkEvents(Socket socket, NetEvent* event, NetworkEvents* out);

inline constexpr int kMaxWaitEvents = 64;
inline constexpr int kWaitTimeout = 258;
inline constexpr int kWaitFailed = -1;

// Waits at most `milliseconds` (negative: no limit) until one of `count`
// (1..64) events is signalled. Returns the lowest index of a signalled
// event, kWaitTimeout, or kWaitFailed (NetLastError() tells why). When
// `signalled` is given, it receives for every event whether it was
// signalled at the moment the wait returned. When `alone` is given, an
// event whose entry is true is waited on without its bound socket's
// notifications.
int WaitForEvents(NetEvent* const* events, int count, int milliseconds,
                  bool* signalled = nullptr, const bool* alone = nullptr);

}  // namespace kox::plat

#endif  // KOX_PLATFORM_NET_H_
