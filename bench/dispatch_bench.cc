// Request round trips to a probe served by koxSessionDispatch, next to
//   - the floor: a raw TCP ping-pong of the same request and reply sizes,
//     with a thread answering as fast as it reads;
//   - the key-value store's GET of a 300-byte value, one client, no
//     pipelining, when KOX_BENCH_STORE_PORT names a store listening on
//     loopback (scripts/bench_dispatch.sh starts one).
// One session, one request at a time. Pin the process (and the store) to
// one CPU with taskset so that every figure pays the same wake-ups.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "bench_helpers.h"
#include "bench_net.h"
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

using kox::bench::ConnectLoopback;
using kox::bench::EnsureBusClient;
using kox::bench::ReceiveAll;
using kox::bench::SendAll;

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
    port_ = listener_->conn.local_port();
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
  EnsureBusClient();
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
  kox::bench::RawPingPong(state, kRequestBytes, kReplyBytes);
}
BENCHMARK(BM_DispatchRawFloor)->UseRealTime();

// GET of a 300-byte value from the store, written and read by hand.
void BM_DispatchStoreGet(benchmark::State& state) {
  const int port = kox::bench::PortFromEnv("KOX_BENCH_STORE_PORT");
  plat::Socket fd = port != 0 ? ConnectLoopback(port) : plat::kNoSocket;
  if (fd < 0) {
    state.SkipWithError("KOX_BENCH_STORE_PORT names no store");
    return;
  }
  const std::string value(300, 'v');
  const std::string set =
      "*3\r\n$3\r\nSET\r\n$8\r\nkox:koxb\r\n$300\r\n" + value + "\r\n";
  char ok[5];
  if (!SendAll(fd, set.data(), set.size()) || !ReceiveAll(fd, ok, 5)) {
    state.SkipWithError("SET failed");
    plat::CloseSocket(fd);
    return;
  }
  const std::string get = "*2\r\n$3\r\nGET\r\n$8\r\nkox:koxb\r\n";
  char reply[6 + 300 + 2];  // "$300\r\n", the value, "\r\n"
  for (auto _ : state) {
    if (!SendAll(fd, get.data(), get.size()) ||
        !ReceiveAll(fd, reply, sizeof reply)) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  plat::CloseSocket(fd);
}
BENCHMARK(BM_DispatchStoreGet)->UseRealTime();

}  // namespace
