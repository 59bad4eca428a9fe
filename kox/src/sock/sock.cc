// The connection itself: its socket and event, its flags and address
// texts, and its close. The connect is in connect.cc, listening and
// accepting in listen.cc, reads and writes in io.cc.
#include "sock/sock.h"

#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "kox/log.h"
#include "sock/sock_internal.h"
#include "sock/transport.h"

namespace kox {

using sock_internal::CutScope;
using sock_internal::SocketLogLevel;

// Asks the system for the socket's own address. Only a successful call updates the port, but the
// text is rebuilt either way, so after a failure it shows whatever the record held before.
void Connection::SetLocalAddress() {
  int length = 0;
  if (plat::GetSockName(socket_, &local_address_, &length) == 0) {
    local_port_ = plat::AddressPort(local_address_.bytes);
  }
  sockAddrToText(local_address_.bytes, local_text_);
}

// With no socket this returns at once, so dropping twice does nothing. Setting the event's mask to
// 0 detaches the event from the socket before the socket is closed.
void Connection::DropSocket() {
  if (socket_ < 0) return;
  if (event_ != nullptr) plat::EventSelect(socket_, event_, 0);
  {
    // A cut on another thread shuts down this socket or none.
    std::lock_guard lock(socket_mu_);
    plat::CloseSocket(socket_);
    // Stored through atomic_ref so that socket() readers on other threads see -1 rather than a
    // closed number.
    std::atomic_ref<plat::Socket>(socket_).store(-1, std::memory_order_relaxed);
  }
  // These belong to the closed socket: its receive limit, its queued output, and its eviction and
  // end-of-input marks. A later socket starts without them.
  receive_wait_ms_ = kReceivesNeverWait;
  DropOutput();
  evicted_.store(false, std::memory_order_relaxed);
  input_ended_.store(false, std::memory_order_relaxed);
}

void Connection::CutShort(bool read, bool write) {
  if (socket_ < 0 || (!read && !write)) return;
  // For example, CutShort(true, false) shuts only the receiving half.
  const int how = !write  ? plat::kShutdownReceive
                  : !read ? plat::kShutdownSend
                          : plat::kShutdownBoth;
  plat::Shutdown(socket_, how);
}

plat::NetEvent* Connection::EnsureEvent() {
  // A failed Create leaves event_ null, so the next call tries again.
  if (event_ == nullptr) event_ = plat::NetEvent::Create().release();
  return event_;
}

int sockFamilyFor(const char* host, bool raw) {
  // When both low bits are set, either family is allowed; bit 1 alone means IPv6; any other value,
  // 0 included, means IPv4.
  int version = IpVersion();
  int preference;
  if ((version & 3) == 3) {
    preference = plat::kFamilyUnspecified;
  } else if (version & 2) {
    preference = plat::kFamilyIPv6;
  } else {
    preference = plat::kFamilyIPv4;
  }
  if (raw) preference = plat::kFamilyUnspecified;
  if (preference == plat::kFamilyUnspecified && host != nullptr) {
    if (std::strchr(host, ':') != nullptr) return plat::kFamilyIPv6;
    if (std::strchr(host, '.') != nullptr) return plat::kFamilyIPv4;
  }
  return preference;
}

void Connection::MarkInError(const char* reason) {
  SetFlags(KOX_SESS_ERROR);
  koxLog(SocketLogLevel(), "sockCloseErr: %p %s %s", static_cast<void*>(this),
         HasFlags(KOX_SESS_LISTENING) ? local_text_ : peer_text_,
         reason);
}

void addrToTextFallback(const void* address, char* out, std::size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  const auto* raw = static_cast<const unsigned char*>(address);
  int family = plat::AddressFamily(address);
  std::size_t used = 0;
  auto append = [&](const char* format, unsigned a, unsigned b) {
    if (used >= size) return;
    // snprintf returns the length it would have written. Clamping used to size - 1 keeps out
    // terminated, and later appends then write only the terminator.
    int n = std::snprintf(out + used, size - used, format, a, b);
    if (n > 0) used += static_cast<std::size_t>(n);
    if (used >= size) used = size - 1;
  };
  if (family == plat::kFamilyIPv4) {
    uint8_t b[4];
    plat::AddressIPv4Bytes(address, b);
    // One-value formats ignore the second argument.
    for (int i = 0; i < 4; ++i) append(i == 0 ? "%u" : ".%u", b[i], 0);
    return;
  }
  if (family == plat::kFamilyIPv6 || family == plat::kFamilyUnspecified) {
    uint8_t b[16] = {};
    if (!plat::AddressIPv6Bytes(address, b)) {
      // An empty record reads as the IPv6 layout.
      std::memcpy(b, raw + 8, 16);
    }
    // Each group prints its two bytes without leading zeros, and a zero group prints nothing. A
    // ':' is skipped after a zero group that follows another zero group. For ::1, groups 0 and 1
    // each give ':', groups 2 to 6 add nothing, and group 7 adds "1".
    for (int i = 0; i < 8; ++i) {
      unsigned high = b[2 * i];
      unsigned low = b[2 * i + 1];
      bool zero = high == 0 && low == 0;
      if (high != 0) {
        append("%x%02x", high, low);
      } else if (low != 0) {
        append("%x", low, 0);
      }
      if (i == 7) break;
      bool previous_zero = i >= 2 && b[2 * i - 2] == 0 && b[2 * i - 1] == 0;
      if (zero && previous_zero) continue;
      append(":", 0, 0);
    }
    return;
  }
  // Any other family prints bytes 4 to 15 of the record in hex, joined by dots.
  for (int i = 4; i < 16; ++i) append(i == 4 ? "%x" : ".%x", raw[i], 0);
}

void sockAddrToText(const void* address, char* out) {
  char host[kAddressTextSize];
  if (plat::NumericHost(address, host, sizeof host) == 0) {
    CutScope(host);
  } else {
    addrToTextFallback(address, host, sizeof host);
  }
  char text[kAddressTextSize + 16];
  std::snprintf(text, sizeof text, "%s/%d", host, plat::AddressPort(address));
  std::snprintf(out, kAddressTextSize, "%.127s", text);
}

bool Connection::ClosesGracefully(uint32_t flags) const {
  // For example, ESTABLISHED alone on an open socket is graceful, but ESTABLISHED|DATAGRAM is not.
  return socket_ >= 0 && !(flags & KOX_SESS_ABORTIVE) &&
         (flags & KOX_SESS_ESTABLISHED) &&
         !(flags & (KOX_SESS_ERROR | KOX_SESS_DATAGRAM | KOX_SESS_RAW));
}

void Connection::Close(uint32_t flags) {
  if (socket_ < 0) {
    // Even without a socket, the transport's close still runs so TLS can shut down.
    Transport().close(this);
  } else {
    koxLog(SocketLogLevel(), "%s:%p:%s", "sockClose", static_cast<void*>(this),
           local_text_);
    if (flags & KOX_SESS_ABORTIVE) {
      // A linger time of 0 makes the close abortive: unsent data is discarded instead of being
      // sent.
      if (plat::SetLinger(socket_, true, 0) != 0) {
        koxLog(1, "%s - Unable to set SO_LINGER before closing socket",
               "sockClose");
      }
    } else if (ClosesGracefully(flags)) {
      // What waits to go out goes now if the socket takes it.
      FlushOutput();
      plat::Shutdown(socket_, plat::kShutdownBoth);
    }
    // The transport closes first, while the socket is still open for it to use. socket_ is logged
    // before DropSocket sets it to -1.
    Transport().close(this);
    koxLog(6, "sockClose - closesocket %d", socket_);
    DropSocket();
  }
  // The event stays until the connection goes: a wait on another thread
  // may be using it, and it wakes that wait.
}

Connection::~Connection() {
  DropOutput();
  // The event is freed only here, since Close leaves it in place.
  delete event_;
}

void Connection::SetSocket(plat::Socket socket) {
  std::lock_guard lock(socket_mu_);
  std::atomic_ref<plat::Socket>(socket_).store(socket,
                                               std::memory_order_relaxed);
}

void Connection::CutConnect() {
  // This is the same lock that DropSocket and CutConnect hold, so a cut never reaches a replaced
  // socket number.
  std::lock_guard lock(socket_mu_);
  // The flag is stored under the lock. Either the current socket is shut down here, or any later
  // SetSocket runs after the flag is set.
  connect_cut_.store(true, std::memory_order_seq_cst);
  if (socket_ >= 0) plat::Shutdown(socket_, plat::kShutdownBoth);
}

bool Connection::Open(int trace_level) {
  // The trace level is set even when no event can be made.
  trace_level_ = trace_level;
  return EnsureEvent() != nullptr;
}

void Connection::SetDatagram(int value) {
  SetFlags(KOX_SESS_DATAGRAM);
  datagram_value_ = value;
}

void Connection::SetTarget(const void* address, const char* text) {
  // Copies a whole record, so address must point to a full one. The text is truncated to fit.
  std::memcpy(&target_address_, address, sizeof target_address_);
  std::snprintf(target_text_, sizeof target_text_, "%s", text);
}

}  // namespace kox
