// Deliveries from the stand-in hub (its own process) to a subscriber that
// answers each one, the next sent once the previous one is answered:
//   - the library's subscriber (koxHubAttach / koxHubBulkAttach and
//     koxSessionDispatch), one message per "hubpost" and 100 per
//     "hubpost_bulk", the handler reading every message;
//   - a raw subscriber on a plain socket that reads each delivery frame and
//     writes the answer (the floor of this path).
// Compare with BM_RawPingPong (request_bench.cc) of the same run:
//   kox_bench --benchmark_filter='Hub|RawPingPong'
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_net.h"
#include "kox/dispatch.h"
#include "kox/hub.h"
#include "kox/init.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/session.h"
#include "kox/status.h"
#include "platform/net.h"
#include "testsupport/standin.h"

namespace {

namespace plat = kox::plat;

constexpr const char* kHubAddress = "/standin_domain/standin_hub/standin/hub";
constexpr int kBulk = 100;
// Enough deliveries that no run exhausts them.
constexpr const char* kCount = "1000000000";
// One message: a subject, a number and a text of about 200 bytes.
const std::string kMessage =
    std::string("subject=alarm n:i=7 text=") + std::string(200, 'm');

// The stand-in hub and controller, started once for every benchmark here.
kox::test::Standin& Hub() {
  static auto* standin = [] {
    kox::test::StandinOptions options;
    options.Hub().Idle(3600);
    options.record = false;
    for (const char* queue : {"single", "raw_single"})
      options.Rule(std::string("deliver ") + queue + " hubpost " + kCount +
                   " " + kMessage);
    for (const char* queue : {"bulk", "raw_bulk"})
      options.Rule(std::string("deliver ") + queue + " hubpost_bulk " + kCount +
                   " " + kMessage);
    return new kox::test::Standin(options);
  }();
  return *standin;
}

// ---- The library's subscriber -------------------------------------------

int g_messages = 0;

// Answers a delivery and stops the dispatch loop, so that one loop run is
// one delivery.
int Single(KoxCallback* record, intptr_t, intptr_t, intptr_t, intptr_t,
           intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
           intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  int32_t n = 0;
  if (pdsGet_INT(record->message->data, "n", &n) == 0) ++g_messages;
  koxCallbackReply(record, KOX_OK, nullptr);
  return 4;
}

int Bulk(KoxCallback* record, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
         intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
         intptr_t, intptr_t, intptr_t, intptr_t) {
  PDS* message = nullptr;
  for (int i = 0;; ++i) {
    if (pdsGetTable(record->message->data, PDS_CPDS, "messages", i, &message) !=
        0)
      break;
    int32_t n = 0;
    if (pdsGet_INT(message, "n", &n) == 0) ++g_messages;
  }
  pdsDelete(message);
  koxCallbackReply(record, KOX_OK, nullptr);
  return 4;
}

// A session list subscribed to `queue`, or NULL (the state skipped).
KoxSessionList* Subscribe(benchmark::State& state, bool bulk) {
  kox::test::Standin& hub = Hub();
  if (!hub.ok()) {
    state.SkipWithError(hub.error().c_str());
    return nullptr;
  }
  koxInit();
  koxSetVarStr(KOX_VAR_CONTROLLER_ADDRESS, "127.0.0.1");
  koxSetVarInt(KOX_VAR_CONTROLLER_PORT, hub.controller_port());
  KoxSessionList* list = koxSessionNewList();
  int rc = bulk ? koxHubBulkAttach(list, "bulk", "bench", kHubAddress, Bulk,
                                   nullptr, kBulk)
                : koxHubAttach(list, "single", "bench", kHubAddress, Single,
                               nullptr);
  if (rc != KOX_OK) {
    koxSessionFreeList(&list);
    state.SkipWithError(("subscription failed: " + std::to_string(rc)).c_str());
    return nullptr;
  }
  return list;
}

void LibraryLoop(benchmark::State& state, bool bulk) {
  KoxSessionList* list = Subscribe(state, bulk);
  if (list == nullptr) return;
  g_messages = 0;
  for (auto _ : state) {
    if (koxSessionDispatch(list, 1000, 0) != 4) {
      state.SkipWithError("dispatch ended without a delivery");
      break;
    }
  }
  const int per = bulk ? kBulk : 1;
  if (g_messages != static_cast<int>(state.iterations()) * per)
    state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * per);
  state.counters["deliveries"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  koxSessionFreeList(&list);
}

void BM_HubDeliveries(benchmark::State& state) { LibraryLoop(state, false); }
BENCHMARK(BM_HubDeliveries)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HubBulkDeliveries(benchmark::State& state) { LibraryLoop(state, true); }
BENCHMARK(BM_HubBulkDeliveries)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- The raw subscriber ---------------------------------------------------

using kox::bench::PutElement;
using kox::bench::ReadFrame;
using kox::bench::SendAll;

std::string Frame(const std::string& header, const std::string& data) {
  return "quarlo/1.0 " + std::to_string(header.size()) + " " +
         std::to_string(data.size()) + "\r\n" + header + data;
}

// The "seq" text of a header, or "".
std::string_view SeqText(std::string_view header) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t key_end = header.find('\0', at);
    std::size_t type_end = header.find('\0', key_end + 1);
    std::size_t size_end = header.find('\0', type_end + 1);
    if (size_end == std::string_view::npos) return {};
    std::size_t size = 0;
    std::from_chars(header.data() + type_end + 1, header.data() + size_end,
                    size);
    if (header.substr(at, key_end - at) == "seq")
      return header.substr(size_end + 1, size > 0 ? size - 1 : 0);
    at = size_end + 1 + size;
  }
  return {};
}

void RawLoop(benchmark::State& state, bool bulk) {
  kox::test::Standin& hub = Hub();
  if (!hub.ok()) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  plat::NetStartup();
  plat::Socket fd = kox::bench::ConnectLoopback(hub.hub_port());
  if (fd < 0) {
    state.SkipWithError("no connection to the hub");
    return;
  }
  std::string header, data, buffer, got;
  PutElement(&header, "mtype", PDS_PCH, "100");
  PutElement(&header, "cmd", PDS_PCH, "subscribe");
  PutElement(&header, "seq", PDS_I, "1");
  PutElement(&data, "attach", PDS_PCH, bulk ? "raw_bulk" : "raw_single");
  PutElement(&data, "id", PDS_PCH, "raw");
  PutElement(&data, "bulk_size", PDS_I, bulk ? "100" : "1");
  if (!SendAll(fd, Frame(header, data)) || !ReadFrame(fd, &buffer, &got)) {
    state.SkipWithError("subscription failed");
  } else {
    for (auto _ : state) {
      if (!ReadFrame(fd, &buffer, &got)) {
        state.SkipWithError("delivery failed");
        break;
      }
      std::string ack;
      PutElement(&ack, "mtype", PDS_PCH, "200");
      PutElement(&ack, "status", PDS_I, "0");
      PutElement(&ack, "seq", PDS_I, SeqText(got));
      if (!SendAll(fd, Frame(ack, {}))) {
        state.SkipWithError("answer failed");
        break;
      }
    }
  }
  const int per = bulk ? kBulk : 1;
  state.SetItemsProcessed(state.iterations() * per);
  state.counters["deliveries"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  plat::CloseSocket(fd);
}

void BM_RawHubDeliveries(benchmark::State& state) { RawLoop(state, false); }
BENCHMARK(BM_RawHubDeliveries)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawHubBulkDeliveries(benchmark::State& state) { RawLoop(state, true); }
BENCHMARK(BM_RawHubBulkDeliveries)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
