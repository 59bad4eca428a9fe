// Request round trips to a probe served by koxSessionDispatch, next to
//   - the floor: the same frames to a server that answers each request with
//     a reply of the probe's layout and size, doing nothing else
//     (floor_server.c);
//   - the key-value store's GET of a 300-byte value, one client, no
//     pipelining.
// Each server is a process of its own, started by scripts/bench_dispatch.sh,
// which names its port in the environment (KOX_BENCH_PROBE_PORT,
// KOX_BENCH_FLOOR_PORT, KOX_BENCH_STORE_PORT) and pins every process to one
// CPU, so that every figure pays the same wake-ups. The probe answers "get"
// with a 300-byte value, the size of the store's GET; the requests carry
// the store's key. One session, one request at a time.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_helpers.h"
#include "bench_net.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/session.h"
#include "platform/net.h"

namespace {

namespace plat = kox::plat;

using kox::bench::ConnectLoopback;
using kox::bench::EnsureBusClient;
using kox::bench::PutElement;
using kox::bench::ReadFrame;
using kox::bench::ReceiveAll;
using kox::bench::SendAll;

constexpr char kKey[] = "kox:koxb";
constexpr std::size_t kValueBytes = 300;

void BM_DispatchRequest(benchmark::State& state) {
  const int port = kox::bench::PortFromEnv("KOX_BENCH_PROBE_PORT");
  if (port == 0) {
    state.SkipWithError("KOX_BENCH_PROBE_PORT names no probe");
    return;
  }
  EnsureBusClient();
  KoxSession* s = koxSessionNew();
  if (koxSessionConnect(s, "127.0.0.1", port, 5) != 0) {
    state.SkipWithError("no probe");
    koxSessionFree(s);
    return;
  }
  PDS* args = pdsCreate();
  pdsPut_PCH(args, "key", kKey);
  for (auto _ : state) {
    PDS* reply = nullptr;
    if (koxSessionRequest(s, "get", args, &reply, 10) != 0 ||
        reply == nullptr) {
      state.SkipWithError("request failed");
      break;
    }
    pdsDelete(reply);
  }
  state.SetItemsProcessed(state.iterations());
  pdsDelete(args);
  koxSessionFree(s);
}
BENCHMARK(BM_DispatchRequest)->UseRealTime();

// The request frame of BM_DispatchRequest, written by hand with the same
// elements and sizes (a six-digit sequence number, as a long run has).
std::string FloorRequest(int local_port) {
  std::string header, data;
  PutElement(&header, "mtype", 7, "100");
  PutElement(&header, "cmd", 7, "get");
  PutElement(&header, "seq", 1, "100000");
  PutElement(&header, "ts", 1, "1700000000");
  PutElement(&header, "frm", 7, "127.0.0.1/" + std::to_string(local_port));
  PutElement(&header, "tout", 1, "10");
  header.append("addr\0" "7\0" "0\0", 9);
  PutElement(&data, "key", 7, kKey);
  return "quarlo/1.0 " + std::to_string(header.size()) + " " +
         std::to_string(data.size()) + "\r\n" + header + data;
}

void BM_DispatchRawFloor(benchmark::State& state) {
  const int port = kox::bench::PortFromEnv("KOX_BENCH_FLOOR_PORT");
  plat::Socket fd = port != 0 ? ConnectLoopback(port) : plat::kNoSocket;
  if (fd < 0) {
    state.SkipWithError("KOX_BENCH_FLOOR_PORT names no floor server");
    return;
  }
  plat::SocketAddress local{};
  int length = 0;
  plat::GetSockName(fd, &local, &length);
  const std::string request = FloorRequest(plat::AddressPort(local.bytes));
  std::string buffer;
  for (auto _ : state) {
    if (!SendAll(fd, request) || !ReadFrame(fd, &buffer)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  plat::CloseSocket(fd);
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
  const std::string value(kValueBytes, 'v');
  const std::string set =
      "*3\r\n$3\r\nSET\r\n$8\r\nkox:koxb\r\n$300\r\n" + value + "\r\n";
  char ok[5];
  if (!SendAll(fd, set.data(), set.size()) || !ReceiveAll(fd, ok, 5)) {
    state.SkipWithError("SET failed");
    plat::CloseSocket(fd);
    return;
  }
  const std::string get = "*2\r\n$3\r\nGET\r\n$8\r\nkox:koxb\r\n";
  char reply[6 + kValueBytes + 2];  // "$300\r\n", the value, "\r\n"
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
