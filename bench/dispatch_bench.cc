// Request round trips to a probe served by koxSessionDispatch, next to
//   - the floor: a raw TCP ping-pong of the same request and reply sizes,
//     with a thread answering as fast as it reads;
//   - the key-value store's GET of a 300-byte value, one client, no
//     pipelining, when KOX_BENCH_STORE_PORT names a store listening on
//     loopback (scripts/bench_dispatch.sh starts one).
// One session, one request at a time. Pin the process (and the store) to
// one CPU with taskset so that every figure pays the same wake-ups.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "kox/dispatch.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/session.h"
#include "platform/net.h"
#include "session/session.h"

namespace {

namespace plat = kox::plat;

void EnsureClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    koxInit();
    kox::Client().checkin_state = KOX_CHECKIN_DONE;
  });
}

plat::Socket Connect(int port) {
  std::vector<plat::ResolvedAddress> r;
  plat::ResolveHints hints;
  hints.family = plat::kFamilyIPv4;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  if (plat::Resolve("127.0.0.1", std::to_string(port).c_str(), hints, &r) !=
          0 ||
      r.empty()) {
    return plat::kNoSocket;
  }
  plat::Socket fd = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  if (fd < 0) return plat::kNoSocket;
  if (plat::Connect(fd, r[0].address.bytes, r[0].length) != 0) {
    plat::CloseSocket(fd);
    return plat::kNoSocket;
  }
  plat::SetNoDelay(fd, true);
  return fd;
}

bool SendAll(plat::Socket fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    long n = plat::Send(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadExactly(plat::Socket fd, char* buffer, std::size_t count) {
  while (count > 0) {
    long n = plat::Recv(fd, buffer, count);
    if (n <= 0) return false;
    buffer += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

int Ping(KoxCallback* record, PDS*) {
  koxCallbackReply(record, 0, nullptr);
  return 0;
}
int Quit(KoxCallback* record, PDS*) {
  koxCallbackReply(record, 0, nullptr);
  return 4;
}

// A probe with "ping" and "quit", served on a thread of its own.
class Probe {
 public:
  Probe() {
    listener_ = koxSessionNew();
    if (listener_ == nullptr || koxSessionServer(listener_, 0) != 0) return;
    koxSessionAddCallbackPds(listener_, "ping", Ping, nullptr, 0);
    koxSessionAddCallbackPds(listener_, "quit", Quit, nullptr, 0);
    list_ = koxSessionNewList();
    koxSessionAddList(list_, listener_);
    port_ = listener_->conn.local_port;
    thread_ = std::thread([this] { koxSessionDispatch(list_, 1000, 0); });
  }
  ~Probe() {
    if (thread_.joinable()) {
      KoxSession* s = koxSessionNew();
      if (koxSessionConnect(s, "127.0.0.1", port_, 5) == 0) {
        koxSessionRequest(s, "quit", nullptr, nullptr, 5);
      }
      koxSessionFree(s);
      thread_.join();
    }
    koxSessionFreeList(&list_);
  }
  int port() const { return port_; }

 private:
  KoxSession* listener_ = nullptr;
  KoxSessionList* list_ = nullptr;
  std::thread thread_;
  int port_ = 0;
};

void BM_DispatchRequest(benchmark::State& state) {
  EnsureClient();
  Probe probe;
  KoxSession* s = koxSessionNew();
  if (probe.port() == 0 ||
      koxSessionConnect(s, "127.0.0.1", probe.port(), 5) != 0) {
    state.SkipWithError("no probe");
    koxSessionFree(s);
    return;
  }
  PDS* args = pdsCreate();
  pdsPut_PCH(args, "text", "hello");
  for (auto _ : state) {
    if (koxSessionRequest(s, "ping", args, nullptr, 10) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  pdsDelete(args);
  koxSessionFree(s);
}
BENCHMARK(BM_DispatchRequest)->UseRealTime();

// The request and reply frames of BM_DispatchRequest are about this size
// (a request header with its time stamp, address and time-out, a data PDS
// of one text; a reply header).
constexpr std::size_t kRequestBytes = 121;
constexpr std::size_t kReplyBytes = 54;

void BM_DispatchRawFloor(benchmark::State& state) {
  plat::Socket listener =
      plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  std::vector<plat::ResolvedAddress> r;
  plat::ResolveHints hints;
  hints.family = plat::kFamilyIPv4;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  plat::Resolve("127.0.0.1", "0", hints, &r);
  plat::Bind(listener, r[0].address.bytes, r[0].length);
  plat::Listen(listener, 1);
  plat::SocketAddress address{};
  int length = 0;
  plat::GetSockName(listener, &address, &length);
  const int port = plat::AddressPort(address.bytes);
  std::thread server([listener] {
    plat::Socket fd = plat::Accept(listener, nullptr, nullptr);
    plat::SetNoDelay(fd, true);
    char in[kRequestBytes];
    const std::string out(kReplyBytes, 'r');
    while (ReadExactly(fd, in, sizeof in) &&
           SendAll(fd, out.data(), out.size())) {
    }
    plat::CloseSocket(fd);
  });
  plat::Socket fd = Connect(port);
  const std::string request(kRequestBytes, 'q');
  char reply[kReplyBytes];
  for (auto _ : state) {
    if (!SendAll(fd, request.data(), request.size()) ||
        !ReadExactly(fd, reply, sizeof reply)) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  plat::CloseSocket(fd);
  server.join();
  plat::CloseSocket(listener);
}
BENCHMARK(BM_DispatchRawFloor)->UseRealTime();

int StorePort() {
  const char* text = std::getenv("KOX_BENCH_STORE_PORT");
  int port = 0;
  if (text == nullptr ||
      std::from_chars(text, text + std::strlen(text), port).ec != std::errc()) {
    return 0;
  }
  return port > 0 && port < 65536 ? port : 0;
}

// GET of a 300-byte value from the store, written and read by hand.
void BM_DispatchStoreGet(benchmark::State& state) {
  const int port = StorePort();
  plat::Socket fd = port != 0 ? Connect(port) : plat::kNoSocket;
  if (fd < 0) {
    state.SkipWithError("KOX_BENCH_STORE_PORT names no store");
    return;
  }
  const std::string value(300, 'v');
  const std::string set =
      "*3\r\n$3\r\nSET\r\n$8\r\nkox:koxb\r\n$300\r\n" + value + "\r\n";
  char ok[5];
  if (!SendAll(fd, set.data(), set.size()) || !ReadExactly(fd, ok, 5)) {
    state.SkipWithError("SET failed");
    plat::CloseSocket(fd);
    return;
  }
  const std::string get = "*2\r\n$3\r\nGET\r\n$8\r\nkox:koxb\r\n";
  char reply[6 + 300 + 2];  // "$300\r\n", the value, "\r\n"
  for (auto _ : state) {
    if (!SendAll(fd, get.data(), get.size()) ||
        !ReadExactly(fd, reply, sizeof reply)) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  plat::CloseSocket(fd);
}
BENCHMARK(BM_DispatchStoreGet)->UseRealTime();

}  // namespace
