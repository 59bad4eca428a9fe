// Platform stand-in: network start-up, sockets, socket events and the wait
// on many events, over BSD sockets, eventfd and poll.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace kox::plat {
namespace {

// Guards the three start-up values below. NetStartup, NetCleanup, NetStarted and the test setter
// all take it.
std::mutex g_startup_mu;
// Number of NetStartup calls not yet matched by NetCleanup. NetStarted reports true while it is
// above zero, and NetCleanup never takes it below zero.
int g_startup_count = 0;
// When non-zero, NetStartup returns this value at once and does not count. Zero restores normal
// counting.
int g_startup_injected = 0;

// Per-thread error number read by NetLastError. Fail, the resolver paths and SetNetLastError write
// it, and nothing here clears it on success.
thread_local int t_last_error = 0;

// The host name tests give in place of the system's. Made on first use
// and never destroyed: a program that never asks pays nothing at start or
// exit.
struct InjectedHostName {
  std::mutex mu;
  // Kept apart from `name` so that an injected empty name still replaces the system's.
  bool injected = false;
  std::string name;
};

// The first caller creates the object, and a function-local static makes that creation
// thread-safe. Leaking it keeps it usable while other statics are destroyed.
InjectedHostName& TheInjectedHostName() {
  static InjectedHostName* host = new InjectedHostName();
  return *host;
}

// Records `error` for NetLastError and returns -1, so callers can write `return Fail(...)` in
// functions that report failure as -1.
int Fail(int error) {
  t_last_error = error;
  return -1;
}

// errno must still hold the failing call's value, so nothing that may change errno can run between
// that call and this one.
int FailErrno() { return Fail(NetErrorFromErrno(errno)); }

// Maps library family numbers to AF_ values. An unknown number passes through unchanged, so the
// system judges it.
int ToSystemFamily(int family) {
  switch (family) {
    case kFamilyIPv4:
      return AF_INET;
    case kFamilyIPv6:
      return AF_INET6;
    case kFamilyUnspecified:
      return AF_UNSPEC;
    default:
      return family;
  }
}

// The reverse mapping. Any other system family is offset by 1000, so it cannot be confused with
// the library's own numbers; e.g. system family 17 becomes 1017.
int FromSystemFamily(int family) {
  switch (family) {
    case AF_INET:
      return kFamilyIPv4;
    case AF_INET6:
      return kFamilyIPv6;
    case AF_UNSPEC:
      return kFamilyUnspecified;
    default:
      // Keep other families apart from the ones above.
      return 1000 + family;
  }
}

// Unknown library types become 0, which in resolver hints means any socket type.
int ToSystemType(int type) {
  return type == kSocketDatagram ? SOCK_DGRAM
                                 : (type == kSocketStream ? SOCK_STREAM : 0);
}

// Unknown system types pass through as they are.
int FromSystemType(int type) {
  return type == SOCK_DGRAM ? kSocketDatagram
                            : (type == SOCK_STREAM ? kSocketStream : type);
}

// Takes getaddrinfo return codes, not errno values. Only EAI_SYSTEM reads errno, which must still
// be the resolver's. EAI_NONAME, EAI_NODATA and any unlisted code become host not found.
int ResolverError(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return kNetTryAgain;
    case EAI_FAIL:
      return kNetNoRecovery;
    case EAI_FAMILY:
    case EAI_ADDRFAMILY:
      return kNetFamilyNotSupported;
    case EAI_MEMORY:
      return kNetNoBuffers;
    case EAI_SYSTEM:
      return NetErrorFromErrno(errno);
    case EAI_NONAME:
    case EAI_NODATA:
    default:
      return kNetHostNotFound;
  }
}

// setsockopt with an int value. Returns 0, or -1 with the error recorded.
int SetIntOption(Socket socket, int level, int name, int value) {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    return FailErrno();
  }
  return 0;
}

// Milliseconds from now to `deadline`, cut toward zero and clamped at 0, so poll never gets a
// negative value, which would mean no limit. E.g. 2.7 ms left gives 2, and a passed deadline gives
// 0.
int PollTimeoutLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// --- start-up ----------------------------------------------------------

int NetStartup() {
  std::lock_guard lock(g_startup_mu);
  // An injected result returns before counting, so a failed start-up needs no matching NetCleanup.
  if (g_startup_injected != 0) return g_startup_injected;
  ++g_startup_count;
  return 0;
}

void NetCleanup() {
  std::lock_guard lock(g_startup_mu);
  // Extra cleanups are ignored rather than driving the count negative.
  if (g_startup_count > 0) --g_startup_count;
}

bool NetStarted() {
  std::lock_guard lock(g_startup_mu);
  return g_startup_count > 0;
}

// Zero clears the injected result. Any other value makes every later NetStartup fail with it.
void SetNetStartupResultForTest(int result) {
  std::lock_guard lock(g_startup_mu);
  g_startup_injected = result;
}

// --- error numbers -----------------------------------------------------

int NetLastError() { return t_last_error; }
void SetNetLastError(int error) { t_last_error = error; }

// Known errno values become library numbers, and any other value is returned as it is. EINPROGRESS
// folds into would-block, so a non-blocking connect in progress reads like any other would-block.
int NetErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return kNetInterrupted;
    case EBADF:
      return kNetBadHandle;
    case EACCES:
    case EPERM:
      return kNetAccessDenied;
    case EFAULT:
      return kNetFault;
    case EINVAL:
      return kNetInvalid;
    case EMFILE:
    case ENFILE:
      return kNetTooManySockets;
#if EAGAIN != EWOULDBLOCK
    // Listed only where EAGAIN and EWOULDBLOCK differ, because two equal case labels would not
    // compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK:
    case EINPROGRESS:
      return kNetWouldBlock;
    case EALREADY:
      return kNetAlready;
    case ENOTSOCK:
      return kNetNotSocket;
    case EMSGSIZE:
      return kNetMessageSize;
    case EPROTONOSUPPORT:
      return kNetProtocolNotSupported;
    case EAFNOSUPPORT:
      return kNetFamilyNotSupported;
    case EADDRINUSE:
      return kNetAddressInUse;
    case EADDRNOTAVAIL:
      return kNetAddressNotAvailable;
    case ENETDOWN:
      return kNetDown;
    case ENETUNREACH:
      return kNetUnreachable;
    case ECONNABORTED:
      return kNetConnectionAborted;
    case ECONNRESET:
    case EPIPE:
      return kNetConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return kNetNoBuffers;
    case EISCONN:
      return kNetIsConnected;
    case ENOTCONN:
      return kNetNotConnected;
    case ESHUTDOWN:
      return kNetShutdown;
    case ETIMEDOUT:
      return kNetTimedOut;
    case ECONNREFUSED:
      return kNetConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kNetHostUnreachable;
    default:
      return err;
  }
}

// Linear search of the table. Numbers not in it, including raw errno values passed through by
// NetErrorFromErrno, come back as "error N", e.g. "error 42".
std::string NetErrorText(int error) {
  static constexpr struct {
    int error;
    const char* text;
  } kTexts[] = {
      {kNetInterrupted, "interrupted"},
      {kNetBadHandle, "bad socket handle"},
      {kNetAccessDenied, "permission denied"},
      {kNetFault, "bad address"},
      {kNetInvalid, "invalid argument"},
      {kNetTooManySockets, "too many open sockets"},
      {kNetWouldBlock, "operation would block"},
      {kNetInProgress, "operation in progress"},
      {kNetAlready, "operation already in progress"},
      {kNetNotSocket, "not a socket"},
      {kNetMessageSize, "message too long"},
      {kNetProtocolNotSupported, "protocol not supported"},
      {kNetFamilyNotSupported, "address family not supported"},
      {kNetAddressInUse, "address already in use"},
      {kNetAddressNotAvailable, "address not available"},
      {kNetDown, "network is down"},
      {kNetUnreachable, "network unreachable"},
      {kNetConnectionAborted, "connection aborted"},
      {kNetConnectionReset, "connection reset by peer"},
      {kNetNoBuffers, "no buffer space available"},
      {kNetIsConnected, "already connected"},
      {kNetNotConnected, "not connected"},
      {kNetShutdown, "connection shut down"},
      {kNetTimedOut, "timed out"},
      {kNetConnectionRefused, "connection refused"},
      {kNetHostUnreachable, "host unreachable"},
      {kNetHostNotFound, "host not found"},
      {kNetTryAgain, "temporary failure in name resolution"},
      {kNetNoRecovery, "name resolution failed"},
  };
  for (const auto& t : kTexts) {
    if (t.error == error) return t.text;
  }
  return "error " + std::to_string(error);
}

// --- addresses ---------------------------------------------------------

int AddressFamily(const void* address) {
  // Copies the family field out instead of reading through a cast, so `address` needs no sockaddr
  // alignment. The field sits at the start of both sockaddr_in and sockaddr_in6.
  sa_family_t family;
  std::memcpy(&family, address, sizeof family);
  return FromSystemFamily(family);
}

// Returns the port in host byte order, or 0 for families that carry no port.
int AddressPort(const void* address) {
  switch (AddressFamily(address)) {
    case kFamilyIPv4: {
      sockaddr_in in;
      std::memcpy(&in, address, sizeof in);
      return ntohs(in.sin_port);
    }
    case kFamilyIPv6: {
      sockaddr_in6 in6;
      std::memcpy(&in6, address, sizeof in6);
      return ntohs(in6.sin6_port);
    }
    default:
      return 0;
  }
}

// Unknown families report the full SocketAddress size, so callers hand every byte to the system.
int AddressLength(const void* address) {
  switch (AddressFamily(address)) {
    case kFamilyIPv4:
      return sizeof(sockaddr_in);
    case kFamilyIPv6:
      return sizeof(sockaddr_in6);
    default:
      return static_cast<int>(kSocketAddressSize);
  }
}

// Copies the four address bytes in network order. Returns false without touching `out` for a
// non-IPv4 address.
bool AddressIPv4Bytes(const void* address, uint8_t out[4]) {
  if (AddressFamily(address) != kFamilyIPv4) return false;
  sockaddr_in in;
  std::memcpy(&in, address, sizeof in);
  std::memcpy(out, &in.sin_addr, 4);
  return true;
}

bool AddressIPv6Bytes(const void* address, uint8_t out[16]) {
  if (AddressFamily(address) != kFamilyIPv6) return false;
  sockaddr_in6 in6;
  std::memcpy(&in6, address, sizeof in6);
  std::memcpy(out, &in6.sin6_addr, 16);
  return true;
}

// Copies a whole sockaddr_storage from `address`, so at least that many bytes must be readable
// there. Returns 0 or a library error number, but leaves the thread's last error unchanged.
int NumericHost(const void* address, char* out, std::size_t size) {
  sockaddr_storage storage;
  std::memcpy(&storage, address, sizeof storage);
  int rc = ::getnameinfo(
      reinterpret_cast<const sockaddr*>(&storage), AddressLength(address), out,
      static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
  return rc == 0 ? 0 : ResolverError(rc);
}

// Gives an IPv6 address with flow info and scope zero. `out` is zeroed first, so bytes past the
// sockaddr_in6 are zero too.
void MakeIPv6Address(SocketAddress* out, const uint8_t bytes[16], int port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&in6.sin6_addr, bytes, 16);
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->bytes, &in6, sizeof in6);
}

// Fills `out` with each usable getaddrinfo result, in the resolver's order. Returns 0, or an error
// number that is also stored as the thread's last error.
int Resolve(const char* host, const char* service, const ResolveHints& hints,
            std::vector<ResolvedAddress>* out) {
  addrinfo h{};
  h.ai_family = ToSystemFamily(hints.family);
  h.ai_socktype = ToSystemType(hints.socket_type);
  h.ai_protocol = hints.protocol;
  if (hints.flags & kResolvePassive) h.ai_flags |= AI_PASSIVE;
  if (hints.flags & kResolveNumericHost) h.ai_flags |= AI_NUMERICHOST;
  if (hints.flags & kResolveNumericService) h.ai_flags |= AI_NUMERICSERV;
  if (hints.flags & kResolveAddressConfig) h.ai_flags |= AI_ADDRCONFIG;
  if (hints.flags & kResolveCanonicalName) h.ai_flags |= AI_CANONNAME;
  // A numeric address needs no look-up: skip the query of the configured
  // interfaces that the address-config flag would otherwise make (it costs
  // more than the rest of a short-lived sender's connect).
  if (host != nullptr && (h.ai_flags & AI_ADDRCONFIG) != 0) {
    // Large enough for either form: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    unsigned char probe[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host, probe) == 1 ||
        ::inet_pton(AF_INET6, host, probe) == 1) {
      h.ai_flags &= ~AI_ADDRCONFIG;
      h.ai_flags |= AI_NUMERICHOST;
    }
  }
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(host, service, &h, &result);
  if (rc != 0) {
    int error = ResolverError(rc);
    t_last_error = error;
    return error;
  }
  // Cleared only after getaddrinfo succeeds, so a failed lookup leaves the caller's earlier
  // results in place.
  out->clear();
  // The socket layer runs under the library's C calls (a session wait may
  // reconnect): memory running out is a resolver failure, never an
  // exception.
  try {
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      // Skips results whose address does not fit a SocketAddress. If every result is skipped, the
      // call ends below as host not found.
      if (ai->ai_addrlen > kSocketAddressSize) continue;
      ResolvedAddress r;
      r.family = FromSystemFamily(ai->ai_family);
      r.socket_type = FromSystemType(ai->ai_socktype);
      r.protocol = ai->ai_protocol;
      r.length = static_cast<int>(ai->ai_addrlen);
      std::memcpy(r.address.bytes, ai->ai_addr, ai->ai_addrlen);
      if (ai->ai_canonname != nullptr) r.canonical_name = ai->ai_canonname;
      out->push_back(std::move(r));
    }
  } catch (const std::bad_alloc&) {
    ::freeaddrinfo(result);
    // Partial results are dropped, so failure always leaves `out` empty here.
    out->clear();
    t_last_error = kNetNoBuffers;
    return kNetNoBuffers;
  }
  ::freeaddrinfo(result);
  // Reached only when every result was skipped by the size check.
  if (out->empty()) {
    t_last_error = kNetHostNotFound;
    return kNetHostNotFound;
  }
  return 0;
}

// Writes the injected name when a test set one, else the system's. The result is always terminated
// within `size` and cut if longer. Size 0 fails with kNetFault, since not even the terminator
// fits.
int GetHostName(char* out, std::size_t size) {
  if (size == 0) return Fail(kNetFault);
  {
    InjectedHostName& host = TheInjectedHostName();
    std::lock_guard lock(host.mu);
    if (host.injected) {
      // snprintf cuts and terminates, e.g. a 10-character name into size 8 yields 7 characters and
      // a zero byte.
      std::snprintf(out, size, "%s", host.name.c_str());
      return 0;
    }
  }
  if (::gethostname(out, size) != 0) return FailErrno();
  // gethostname need not terminate a name it cut, so the last byte is forced to zero.
  out[size - 1] = '\0';
  return 0;
}

// nullptr withdraws the injected name, and GetHostName asks the system again.
void SetHostNameForTest(const char* name) {
  InjectedHostName& host = TheInjectedHostName();
  std::lock_guard lock(host.mu);
  host.injected = name != nullptr;
  host.name = name != nullptr ? name : "";
}

// --- sockets -----------------------------------------------------------

int MaxListenBacklog() { return SOMAXCONN; }

Socket OpenSocket(int family, int socket_type, bool non_blocking) {
  // Close-on-exec is always set, and non-blocking only on request. Setting both at creation leaves
  // no moment when an exec on another thread could inherit the descriptor.
  const int flags = SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(ToSystemFamily(family), ToSystemType(socket_type) | flags,
                    0);
  if (fd < 0) {
    FailErrno();
    return kNoSocket;
  }
  return fd;
}

int CloseSocket(Socket socket) {
  if (::close(socket) != 0) return FailErrno();
  return 0;
}

// `fresh` says the socket was just opened. That skips the two queries below, which can only matter
// for a socket used before.
int Connect(Socket socket, const void* address, int length, bool fresh) {
  // A stream socket that is connected already refuses another connect.
  // The system here would instead report the success of an earlier
  // asynchronous connect once more, and the socket would stay with its
  // old peer.
  int type = 0;
  socklen_t type_length = sizeof type;
  sockaddr_storage peer;
  socklen_t peer_length = sizeof peer;
  // getpeername succeeds only once a stream socket is connected. A socket whose earlier connect is
  // still running or failed goes on to connect.
  if (!fresh &&
      ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
      type == SOCK_STREAM &&
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer),
                    &peer_length) == 0) {
    return Fail(kNetIsConnected);
  }
  // Copied into sockaddr_storage for alignment. `address` must have that many readable bytes,
  // while `length` says how many the system uses.
  sockaddr_storage storage;
  std::memcpy(&storage, address, sizeof storage);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage),
                static_cast<socklen_t>(length)) != 0) {
    return FailErrno();
  }
  return 0;
}

int Bind(Socket socket, const void* address, int length) {
  sockaddr_storage storage;
  std::memcpy(&storage, address, sizeof storage);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&storage),
             static_cast<socklen_t>(length)) != 0) {
    return FailErrno();
  }
  return 0;
}

int Listen(Socket socket, int backlog) {
  if (::listen(socket, backlog) != 0) return FailErrno();
  return 0;
}

// The accepted socket gets close-on-exec, and no SOCK_NONBLOCK is passed for it. Returns kNoSocket
// with the error recorded on failure.
Socket Accept(Socket socket, SocketAddress* address, int* length) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&storage), &len,
                     SOCK_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return kNoSocket;
  }
  // The full storage is copied, so `address` receives sizeof(sockaddr_storage) bytes, while
  // `length` gets the real address size.
  if (address != nullptr) std::memcpy(address->bytes, &storage, sizeof storage);
  if (length != nullptr) *length = static_cast<int>(len);
  return fd;
}

namespace {

// Retries while a signal interrupts. MSG_NOSIGNAL makes a send on a closed connection fail with
// EPIPE, mapped to connection reset, instead of raising SIGPIPE.
long SendWithFlags(Socket socket, const void* bytes, std::size_t count,
                   int flags) {
  ssize_t n;
  do {
    n = ::send(socket, bytes, count, MSG_NOSIGNAL | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<long>(n);
}

// Retries while a signal interrupts. Returns the bytes received (0 at end of stream) or -1.
long RecvWithFlags(Socket socket, void* bytes, std::size_t count, int flags) {
  ssize_t n;
  do {
    n = ::recv(socket, bytes, count, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<long>(n);
}

}  // namespace

long Send(Socket socket, const void* bytes, std::size_t count) {
  return SendWithFlags(socket, bytes, count, 0);
}

// MSG_DONTWAIT makes only this call non-blocking, leaving the socket's mode alone.
long SendNoWait(Socket socket, const void* bytes, std::size_t count) {
  return SendWithFlags(socket, bytes, count, MSG_DONTWAIT);
}

// Gathers up to kMaxSendPieces buffers into one sendmsg that never waits. Returns the bytes sent,
// possibly fewer than the sum, or -1; count 0 calls sendmsg with no data.
long SendPieces(Socket socket, const SendPiece* pieces, int count) {
  if (count < 0 || count > kMaxSendPieces) return Fail(kNetInvalid);
  iovec iov[kMaxSendPieces];
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(pieces[i].bytes);
    iov[i].iov_len = pieces[i].count;
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<long>(n);
}

long Recv(Socket socket, void* bytes, std::size_t count) {
  return RecvWithFlags(socket, bytes, count, 0);
}

long RecvNoWait(Socket socket, void* bytes, std::size_t count) {
  return RecvWithFlags(socket, bytes, count, MSG_DONTWAIT);
}

// Puts the socket in blocking mode with a receive time limit for RecvWaiting. E.g. 2500 ms becomes
// 2 s plus 500000 us; 0 or less gives the shortest limit, one microsecond.
int SetReceiveWait(Socket socket, int milliseconds) {
  // The limit first: a socket must never block without one.
  timeval limit{};
  if (milliseconds > 0) {
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
  } else {
    limit.tv_usec = 1;  // zero would mean no limit
  }
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) !=
      0) {
    return FailErrno();
  }
  int off = 0;
  // FIONBIO with 0 clears non-blocking mode. It comes after the limit, so the socket is never
  // blocking without one.
  if (::ioctl(socket, FIONBIO, &off) != 0) return FailErrno();
  return 0;
}

// One recv, bounded by SetReceiveWait's limit and not retried. A limit that runs out gives EAGAIN,
// which maps to would-block.
long RecvWaiting(Socket socket, void* bytes, std::size_t count) {
  ssize_t n = ::recv(socket, bytes, count, 0);
  if (n >= 0) return static_cast<long>(n);
  // A signal ends the wait early, as the time running out does.
  return Fail(errno == EINTR ? kNetWouldBlock : NetErrorFromErrno(errno));
}

// Leaves the data queued for the next receive.
long Peek(Socket socket, void* bytes, std::size_t count) {
  return RecvWithFlags(socket, bytes, count, MSG_PEEK);
}

long SendTo(Socket socket, const void* bytes, std::size_t count,
            const void* address, int length) {
  sockaddr_storage storage;
  std::memcpy(&storage, address, sizeof storage);
  ssize_t n;
  do {
    n = ::sendto(socket, bytes, count, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&storage),
                 static_cast<socklen_t>(length));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  return static_cast<long>(n);
}

// On entry, a positive `*length` smaller than the storage caps how many address bytes the system
// may write; otherwise the whole storage is offered. On return it holds the sender address's
// length.
long RecvFrom(Socket socket, void* bytes, std::size_t count,
              SocketAddress* address, int* length) {
  sockaddr_storage storage{};
  socklen_t len = length != nullptr && *length > 0 &&
                          *length < static_cast<int>(sizeof storage)
                      ? static_cast<socklen_t>(*length)
                      : static_cast<socklen_t>(sizeof storage);
  ssize_t n;
  do {
    n = ::recvfrom(socket, bytes, count, 0,
                   reinterpret_cast<sockaddr*>(&storage), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailErrno();
  // As in Accept, the whole storage is copied into `address`.
  if (address != nullptr) std::memcpy(address->bytes, &storage, sizeof storage);
  if (length != nullptr) *length = static_cast<int>(len);
  return static_cast<long>(n);
}

// Any `how` other than receive or send shuts both directions.
int Shutdown(Socket socket, int how) {
  const int system_how = how == kShutdownReceive ? SHUT_RD
                         : how == kShutdownSend  ? SHUT_WR
                                                 : SHUT_RDWR;
  if (::shutdown(socket, system_how) != 0) {
    return FailErrno();
  }
  return 0;
}

// Unlike Accept and RecvFrom, `address` must not be null here.
int GetSockName(Socket socket, SocketAddress* address, int* length) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return FailErrno();
  }
  std::memcpy(address->bytes, &storage, sizeof storage);
  if (length != nullptr) *length = static_cast<int>(len);
  return 0;
}

int SetNoDelay(Socket socket, bool on) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int SetReuseAddress(Socket socket, bool on) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

// With `on` set, a close waits up to `seconds` for unsent data.
int SetLinger(Socket socket, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  if (::setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
    return FailErrno();
  }
  return 0;
}

// Gives send and receive buffers the same size and stops at the first failure.
int SetBufferSizesForTest(Socket socket, int bytes) {
  if (SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes) != 0) return -1;
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SetBroadcast(Socket socket, bool on) {
  return SetIntOption(socket, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// Any family other than IPv6 sets the IPv4 time-to-live instead.
int SetMulticastHops(Socket socket, int family, int hops) {
  if (family == kFamilyIPv6) {
    return SetIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
  }
  return SetIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, hops);
}

int SetMulticastLoop(Socket socket, bool on) {
  return SetIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

// Reads only the group address from a sockaddr_in6. Interface 0 lets the system choose the
// interface.
int JoinMulticastGroupIPv6(Socket socket, const void* group_address) {
  sockaddr_in6 in6;
  std::memcpy(&in6, group_address, sizeof in6);
  ipv6_mreq mreq{};
  mreq.ipv6mr_multiaddr = in6.sin6_addr;
  mreq.ipv6mr_interface = 0;
  if (::setsockopt(socket, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq,
                   sizeof mreq) != 0) {
    return FailErrno();
  }
  return 0;
}

// Has nothing to do here and always returns 0.
int KeepDatagramReceivesAfterUnreachable(Socket) { return 0; }

namespace {

// Polls one descriptor at most `milliseconds`: 1 ready (its revents set),
// 0 the time ran out, -1 the poll failed (errno set).
int PollOne(pollfd* p, int milliseconds) {
  // A negative time counts as 0, so PollOne never waits without limit. The deadline lets a poll
  // cut short by a signal resume with the time left, not the whole time again.
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    int rc = ::poll(p, 1, PollTimeoutLeft(deadline));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// True when ready or when poll failed. False only when the time ran out.
bool WaitWritable(Socket socket, int milliseconds) {
  // A failed poll lets the send tell what is wrong.
  pollfd p{socket, POLLOUT, 0};
  return PollOne(&p, milliseconds) != 0;
}

// Returns 1 when readable (poll also reports error or hang-up without being asked), 0 on timeout,
// or -1 with the error recorded.
int WaitReadable(Socket socket, int milliseconds) {
  pollfd p{socket, POLLIN, 0};
  int rc = PollOne(&p, milliseconds);
  return rc < 0 ? FailErrno() : rc;
}

// Returns 1 when the connect has ended, with its result in `*connect_error` (0 when connected), 0
// when time ran out, or -1 when poll failed.
int WaitConnectDone(Socket socket, int milliseconds, int* connect_error) {
  pollfd p{socket, POLLOUT, 0};
  const int rc = PollOne(&p, milliseconds);
  if (rc < 0) return FailErrno();
  if (rc == 0) return 0;
  // Writable with neither error nor hang-up: connected. Only a connect that
  // failed (or a connection the peer reset at once) has an error to fetch.
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
    *connect_error = 0;
    return 1;
  }
  int error = 0;
  socklen_t len = sizeof error;
  // If SO_ERROR itself cannot be read, that failure is reported as the connect error.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    error = errno;
  }
  *connect_error = NetErrorFromErrno(error);
  return 1;
}

// --- events ------------------------------------------------------------

std::unique_ptr<NetEvent> NetEvent::Create() {
  // Non-blocking, so Reset's read never blocks. The counter starts at 0, so the descriptor is not
  // readable until a Set.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  return std::unique_ptr<NetEvent>(new NetEvent(fd));
}

NetEvent::~NetEvent() { ::close(fd_); }

// Writes at most once per set. With posted_ true it returns early, so the counter stays 1 and
// Reset's single read drains it.
void NetEvent::Set() {
  std::lock_guard lock(mu_);
  if (posted_) return;
  // Posted even when set quietly: a wait on another thread may be blocked
  // on the descriptor.
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
  set_ = true;
  posted_ = true;
}

// The lock-free check keeps the common unset case off the mutex. It repeats under the lock because
// another thread may have reset the event in between.
void NetEvent::Reset() {
  // Every read resets its connection's event, which is mostly not set: a
  // Set racing with this look is as if it came after the reset.
  if (!set_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (!set_) return;
  // Only a posted event has a count to drain. A quietly set one never wrote, and reading its empty
  // non-blocking descriptor would just fail.
  if (posted_) {
    uint64_t value;
    ssize_t n = ::read(fd_, &value, sizeof value);
    (void)n;
  }
  set_ = false;
  posted_ = false;
}

bool NetEvent::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

// Gathers in one place the access that the wait and notification functions below need to
// NetEvent's private state.
struct EventAccess {
  static int Fd(const NetEvent* e) { return e->fd_; }
  static Socket BoundSocket(const NetEvent* e) {
    return e->socket_.load(std::memory_order_acquire);
  }

  // The poll events to watch on the bound socket (0: none).
  static short SocketInterest(const NetEvent* e) {
    unsigned mask = e->mask_.load(std::memory_order_acquire);
    short interest = 0;
    // Read, accept and close all show as POLLIN; a closed peer reads as end of stream.
    if (mask & (kNetEventRead | kNetEventAccept | kNetEventClose)) {
      interest |= POLLIN;
    }
    // POLLOUT is watched only while a connect is pending or a write notification is owed.
    // Otherwise a writable socket would end every wait at once.
    if (((mask & kNetEventConnect) &&
         e->connect_pending_.load(std::memory_order_acquire)) ||
        ((mask & kNetEventWrite) &&
         e->write_owed_.load(std::memory_order_acquire))) {
      interest |= POLLOUT;
    }
    return interest;
  }

  // The socket reported `revents` to the wait, which returns the event as
  // signalled: it becomes set as the notification would make it, without
  // posting its descriptor (see NetEvent::posted_).
  static void Notify(NetEvent* e, short revents) {
    // Clears write_owed_, so a write notification is given once until OweWriteNotification asks
    // for another.
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
      e->write_owed_.store(false, std::memory_order_release);
    }
    std::lock_guard lock(e->mu_);
    e->set_ = true;
  }

  // Set without a posted count: its descriptor does not show it. Read
  // without the lock: a Set or Reset racing with the wait is seen by the
  // poll or by the next wait.
  static bool SetQuietly(const NetEvent* e) {
    return e->set_.load(std::memory_order_acquire) &&
           !e->posted_.load(std::memory_order_acquire);
  }

  static void ClearConnectPending(NetEvent* e) {
    e->connect_pending_.store(false, std::memory_order_release);
  }
  static bool ConnectPending(const NetEvent* e) {
    return e->connect_pending_.load(std::memory_order_acquire);
  }
  static unsigned Mask(const NetEvent* e) {
    return e->mask_.load(std::memory_order_acquire);
  }
  static void OweWrite(NetEvent* e) {
    e->write_owed_.store(true, std::memory_order_release);
  }
};

// Binds `event` to `socket` for the notifications in `mask`, or unbinds it when `mask` is 0.
// Clears any owed write, and marks a connect pending when the mask asks for connect.
int EventSelect(Socket socket, NetEvent* event, unsigned mask,
                bool opened_non_blocking) {
  if (event == nullptr) return Fail(kNetInvalid);
  // A socket this event is bound to was made non-blocking when it was
  // bound (a socket is unbound before it is closed): no flag calls again
  // when its notifications change or it is unbound.
  if (socket >= 0 && !opened_non_blocking &&
      event->socket_.load(std::memory_order_acquire) != socket) {
    // A socket bound before is non-blocking already.
    int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || (!(flags & O_NONBLOCK) &&
                      ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)) {
      return FailErrno();
    }
  }
  // The mask is cleared before the other fields change and stored after them. A reader that sees
  // the new mask with acquire also sees the flags stored here.
  event->mask_.store(0, std::memory_order_release);
  event->write_owed_.store(false, std::memory_order_release);
  event->connect_pending_.store((mask & kNetEventConnect) != 0,
                                std::memory_order_release);
  // With a zero mask no socket is kept, so waits poll only the event's descriptor.
  event->socket_.store(mask != 0 ? socket : kNoSocket,
                       std::memory_order_release);
  event->mask_.store(mask, std::memory_order_release);
  return 0;
}

// Asks for one more write notification, so the next wait watches POLLOUT again.
void OweWriteNotification(NetEvent* event) {
  if (event != nullptr) EventAccess::OweWrite(event);
}

// Reports which bound notifications have happened, by a zero-time poll on the socket, and resets
// the event. A finished connect is reported alone with its result; otherwise read or accept, write
// and close may combine.
int EnumNetworkEvents(Socket socket, NetEvent* event, NetworkEvents* out) {
  if (event == nullptr || out == nullptr) return Fail(kNetInvalid);
  *out = NetworkEvents{};
  unsigned mask = EventAccess::Mask(event);
  short interest = EventAccess::SocketInterest(event);
  if (EventAccess::ConnectPending(event)) interest |= POLLOUT;
  pollfd p{socket, interest, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // Reset comes after the poll but before the results are read. A Set from then on leaves the
  // event set for the next wait.
  event->Reset();
  if (rc < 0) return FailErrno();
  // POLLNVAL means the descriptor is not open, reported as not a socket.
  if (p.revents & POLLNVAL) return Fail(kNetNotSocket);
  if (rc == 0) return 0;
  // A connect end shows as writable, error or hang-up. SO_ERROR gives 0 on success, and e.g.
  // ECONNREFUSED becomes kNetConnectionRefused.
  if (EventAccess::ConnectPending(event) &&
      (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      error = errno;
    }
    out->events |= kNetEventConnect;
    out->connect_error = NetErrorFromErrno(error);
    EventAccess::ClearConnectPending(event);
    return 0;
  }
  if (p.revents & POLLIN) {
    // The mask decides the name for readable: a socket bound for accept gets the accept
    // notification, others read.
    out->events |= (mask & kNetEventAccept) ? kNetEventAccept : kNetEventRead;
  }
  if (p.revents & POLLOUT) out->events |= kNetEventWrite;
  // Hang-up or error reads as close. When POLLIN is also set, the caller gets both read and close.
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
    out->events |= kNetEventClose;
  }
  return 0;
}

// Waits until one of up to kMaxWaitEvents events is signalled or time runs out. Returns the first
// signalled index, kWaitTimeout or -1. `signalled` gets a flag per event from the last poll;
// `alone[i]` true polls only event i's descriptor, not its socket.
int WaitForEvents(NetEvent* const* events, int count, int milliseconds,
                  bool* signalled, const bool* alone) {
  if (events == nullptr || count < 1 || count > kMaxWaitEvents) {
    return Fail(kNetInvalid);
  }
  // Two descriptors per event: the event itself and its bound socket.
  pollfd fds[2 * kMaxWaitEvents];
  // Events set quietly are signalled whatever the poll says; the poll then
  // only looks (see NetEvent::posted_).
  bool quiet[kMaxWaitEvents];
  bool any_quiet = false;
  for (int i = 0; i < count; ++i) {
    // A null entry fails the whole call before anything is polled.
    if (events[i] == nullptr) return Fail(kNetInvalid);
    fds[2 * i] = pollfd{EventAccess::Fd(events[i]), POLLIN, 0};
    Socket s = alone != nullptr && alone[i] ? kNoSocket
                                            : EventAccess::BoundSocket(events[i]);
    short interest = s >= 0 ? EventAccess::SocketInterest(events[i]) : 0;
    // fd -1 makes poll skip the slot and leave its revents at 0.
    fds[2 * i + 1] = pollfd{interest != 0 ? s : -1, interest, 0};
    quiet[i] = EventAccess::SetQuietly(events[i]);
    any_quiet = any_quiet || quiet[i];
  }
  // A negative time waits forever, unless an event is already set quietly; then the poll only
  // looks, with time 0.
  const bool forever = milliseconds < 0 && !any_quiet;
  // E.g. 500 ms with no quiet event waits 500 first, and -1 with a quiet event waits 0.
  const int first_wait = forever ? -1 : any_quiet ? 0 : milliseconds;
  // The clock is read for a wait that may have to go on after a signal or
  // a closed socket; the first poll waits the whole time it was given.
  const auto deadline =
      first_wait > 0 ? std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(first_wait)
                     : std::chrono::steady_clock::time_point{};
  // Time for a repeated poll: -1 when forever, the rest to the deadline for a positive first wait,
  // else 0.
  const auto time_left = [&] {
    return forever ? -1 : first_wait > 0 ? PollTimeoutLeft(deadline) : 0;
  };
  for (int wait = first_wait;; wait = time_left()) {
    int rc = ::poll(fds, static_cast<nfds_t>(2 * count), wait);
    if (rc < 0) {
      // A signal repeats the poll with the time left.
      if (errno == EINTR) continue;
      return FailErrno();
    }
    int first = -1;
    for (int i = 0; i < count; ++i) {
      // A socket closed while still bound reports POLLNVAL: that is no
      // notification.
      short socket_events = fds[2 * i + 1].revents & ~POLLNVAL;
      // Marks the event set without writing to its descriptor, so IsSet and EnumNetworkEvents see
      // it.
      if (socket_events != 0) EventAccess::Notify(events[i], socket_events);
      bool on = quiet[i] || (fds[2 * i].revents & POLLIN) ||
                socket_events != 0;
      if (signalled != nullptr) signalled[i] = on;
      if (on && first < 0) first = i;
    }
    // The lowest signalled index wins. E.g. with events 1 and 3 signalled it returns 1, and both
    // are flagged in `signalled`.
    if (first >= 0) return first;
    // rc above 0 with nothing signalled means only POLLNVAL slots reported.
    if (rc > 0) {
      // Only closed sockets reported: keep waiting without them.
      for (int i = 0; i < count; ++i) {
        // Turns off closed sockets' slots so the next poll does not return at once.
        if (fds[2 * i + 1].revents & POLLNVAL) fds[2 * i + 1].fd = -1;
      }
      // A timed wait goes on only while time remains. A zero-time look ends here as a timeout.
      if (!forever && PollTimeoutLeft(deadline) > 0) continue;
      if (forever) continue;
    }
    return kWaitTimeout;
  }
}

}  // namespace kox::plat
