// TLS on bus connections, against a TLS responder in a process of its own
// (the stand-in spooler with --tls-mode 1; KOX_BENCH_TLS_RESPONDER_PORT
// names its loopback port, scripts/bench_tls.sh starts it):
//   - posts of a 400-byte frame on one session under TLS, one at a time
//     (next to the key-value store's SET over TLS, one client);
//   - full handshakes per second: connect, handshake, close (next to
//     `openssl s_time -new` against the same responder).
// Without the port both skip. Pin both ends (taskset).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_helpers.h"
#include "bench_net.h"
#include "client/client.h"
#include "kox/alarm.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"
#include "session/session.h"

namespace {

int TlsResponderPort() {
  return kox::bench::PortFromEnv("KOX_BENCH_TLS_RESPONDER_PORT");
}

// A session connected under TLS (this connection only insists on it, the
// process's mode is left as it is); nullptr when TLS did not come up.
KoxSession* TlsSession(int port) {
  KoxSession* s = kox::NewSessionRecord();
  if (s == nullptr) return nullptr;
  s->conn.tls().SetMode(2);
  if (kox::SessionConnect(s, "127.0.0.1", port, 5, false) != 0 ||
      s->conn.tls().state() != kox::kTlsUp) {
    koxSessionFree(s);
    return nullptr;
  }
  return s;
}

// A data PDS that makes a post frame of about 400 bytes.
PDS* PostData() {
  PDS* data = pdsCreate();
  pdsPut_PCH(data, "qos", "QOS_CPU_USAGE");
  pdsPut_PCH(data, "pad", std::string(240, 'p').c_str());
  return data;
}

void BM_TlsPostOnOneSession(benchmark::State& state) {
  const int port = TlsResponderPort();
  if (port == 0) {
    state.SkipWithError("needs KOX_BENCH_TLS_RESPONDER_PORT");
    return;
  }
  kox::bench::EnsureBusClient();
  KoxSession* s = TlsSession(port);
  if (s == nullptr) {
    state.SkipWithError("no TLS session to the responder");
    return;
  }
  PDS* data = PostData();
  kox::bench::PostUntilStopped(state, s, data);
  pdsDelete(data);
  koxSessionFree(s);
}
BENCHMARK(BM_TlsPostOnOneSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlsHandshake(benchmark::State& state) {
  const int port = TlsResponderPort();
  if (port == 0) {
    state.SkipWithError("needs KOX_BENCH_TLS_RESPONDER_PORT");
    return;
  }
  kox::bench::EnsureBusClient();
  for (auto _ : state) {
    KoxSession* s = TlsSession(port);
    if (s == nullptr) {
      state.SkipWithError("handshake failed");
      break;
    }
    koxSessionFree(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
