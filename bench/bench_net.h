// Loopback sockets and bus set-up the benchmark files share: the raw floors
// they measure against speak plain TCP to a peer on this machine.
#ifndef KOX_BENCH_BENCH_NET_H_
#define KOX_BENCH_BENCH_NET_H_

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"
#include "kox/alarm.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/session.h"
#include "kox/status.h"
#include "platform/net.h"

namespace kox::bench {

// koxInit once per process, with no controller to check in with.
inline void EnsureBusClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    koxInit();
    kox::Client().checkin_state = KOX_CHECKIN_DONE;
  });
}

// Posts `data` as a "QOS_MESSAGE" on `s`, one at a time, until the state
// stops; a failed post ends the benchmark with an error.
inline void PostUntilStopped(benchmark::State& state, KoxSession* s,
                             PDS* data) {
  for (auto _ : state) {
    if (koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, data, nullptr) !=
        KOX_OK) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The numeric IPv4 stream address of 127.0.0.1 and `port` ("0": a port the
// system picks); false when it cannot be resolved.
inline bool ResolveLoopback(const std::string& port,
                            std::vector<plat::ResolvedAddress>* r) {
  plat::ResolveHints hints;
  hints.family = plat::kFamilyIPv4;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  return plat::Resolve("127.0.0.1", port.c_str(), hints, r) == 0 && !r->empty();
}

// A connection to `port` on loopback with Nagle off, or kNoSocket.
inline plat::Socket ConnectLoopback(int port) {
  std::vector<plat::ResolvedAddress> r;
  if (!ResolveLoopback(std::to_string(port), &r)) return plat::kNoSocket;
  plat::Socket fd = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  if (fd < 0) return plat::kNoSocket;
  if (plat::Connect(fd, r[0].address.bytes, r[0].length) != 0) {
    plat::CloseSocket(fd);
    return plat::kNoSocket;
  }
  plat::SetNoDelay(fd, true);
  return fd;
}

// A loopback listener on a port the system picks.
struct Listener {
  plat::Socket fd = plat::kNoSocket;
  int port = 0;

  bool Open(int backlog = 4) {
    std::vector<plat::ResolvedAddress> r;
    if (!ResolveLoopback("0", &r)) return false;
    fd = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
    if (fd < 0 || plat::Bind(fd, r[0].address.bytes, r[0].length) != 0 ||
        plat::Listen(fd, backlog) != 0) {
      return false;
    }
    plat::SocketAddress address{};
    int length = 0;
    plat::GetSockName(fd, &address, &length);
    port = plat::AddressPort(address.bytes);
    return true;
  }
  ~Listener() {
    if (fd >= 0) plat::CloseSocket(fd);
  }
};

inline bool SendAll(plat::Socket fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    long n = plat::Send(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool SendAll(plat::Socket fd, const std::string& bytes) {
  return SendAll(fd, bytes.data(), bytes.size());
}

// Reads exactly `count` bytes; false when the peer closes first.
inline bool ReceiveAll(plat::Socket fd, char* bytes, std::size_t count) {
  while (count > 0) {
    long n = plat::Recv(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// One PDS element "key NUL type NUL size NUL data" with a text value.
inline void PutElement(std::string* out, std::string_view key, int type,
                       std::string_view text) {
  out->append(key);
  out->push_back('\0');
  out->append(std::to_string(type));
  out->push_back('\0');
  out->append(std::to_string(text.size() + 1));
  out->push_back('\0');
  out->append(text);
  out->push_back('\0');
}

// Reads one frame from `fd` into *buffer and takes it out again (bytes of
// the next frame that came with it stay there); its header into *header
// when that is not null. false when the peer closes or sends no frame line.
inline bool ReadFrame(plat::Socket fd, std::string* buffer,
                      std::string* header = nullptr) {
  char chunk[65536];
  std::size_t line = 0, total = 0, header_length = 0;
  for (;;) {
    if (total == 0) {
      std::size_t eol = buffer->find("\r\n");
      if (eol != std::string::npos) {
        unsigned long h = 0, d = 0;
        if (std::sscanf(buffer->c_str(), "quarlo/1.0 %lu %lu", &h, &d) != 2)
          return false;
        line = eol + 2;
        header_length = h;
        total = line + h + d;
      } else if (buffer->size() > 64) {
        return false;
      }
    }
    if (total != 0 && buffer->size() >= total) {
      if (header != nullptr) header->assign(*buffer, line, header_length);
      buffer->erase(0, total);
      return true;
    }
    long n = plat::Recv(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<std::size_t>(n));
  }
}

// The floor of a request path: a raw TCP ping-pong on loopback of
// `request_bytes` out and `reply_bytes` back, with a thread answering as
// fast as it reads.
inline void RawPingPong(benchmark::State& state, std::size_t request_bytes,
                        std::size_t reply_bytes) {
  Listener listener;
  if (!listener.Open()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::thread server([fd = listener.fd, request_bytes, reply_bytes] {
    plat::Socket c = plat::Accept(fd, nullptr, nullptr);
    if (c < 0) return;
    plat::SetNoDelay(c, true);
    std::string request(request_bytes, '\0');
    const std::string reply(reply_bytes, 'r');
    while (ReceiveAll(c, request.data(), request.size()) && SendAll(c, reply)) {
    }
    plat::CloseSocket(c);
  });
  plat::Socket fd = ConnectLoopback(listener.port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
  } else {
    const std::string request(request_bytes, 'q');
    std::string reply(reply_bytes, '\0');
    for (auto _ : state) {
      if (!SendAll(fd, request) ||
          !ReceiveAll(fd, reply.data(), reply.size())) {
        state.SkipWithError("ping-pong failed");
        break;
      }
    }
    plat::CloseSocket(fd);
  }
  state.SetItemsProcessed(state.iterations());
  // A failed connect leaves the server in its accept: end it.
  if (fd < 0) plat::Shutdown(listener.fd, plat::kShutdownBoth);
  server.join();
}

}  // namespace kox::bench

#endif  // KOX_BENCH_BENCH_NET_H_
