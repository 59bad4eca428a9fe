// Posts against a responder that answers every frame at once, next to a raw
// client sending the same bytes over plain sockets (the floor):
//   - one spooler session, a 400-byte post frame (and a raw TCP ping-pong of
//     400/120 bytes, the older floor);
//   - payloads of 100 B to 1 MB, one post at a time;
//   - 1, 8, 64 and 256 sessions posting at once, one thread each.
// The responder is the stand-in spooler in a process of its own when
// KOX_BENCH_RESPONDER_PORT names its loopback port (scripts/bench_post.sh
// starts it), otherwise a thread of this process (one connection at a time:
// the benchmarks with several sessions then skip). Pin both ends
// (taskset) to measure without cross-CPU wake-ups.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_helpers.h"
#include "bench_net.h"
#include "client/client.h"
#include "frame/frame.h"
#include "kox/alarm.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/request.h"
#include "kox/status.h"
#include "platform/net.h"
#include "post/post.h"
#include "session/session.h"

namespace {

namespace plat = kox::plat;

constexpr std::size_t kRequestFrameSize = 400;
constexpr std::size_t kReplyFrameSize = 120;
// Sequence numbers of six digits keep the post frame at one size.
constexpr int kFirstSeq = 100000;

using kox::bench::ConnectLoopback;
using kox::bench::Listener;
using kox::bench::PutElement;
using kox::bench::ReadFrame;
using kox::bench::ReceiveAll;
using kox::bench::SendAll;

// The value of the header's "seq" element, or -1.
int FindSeq(std::string_view header) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t key_end = header.find('\0', at);
    std::size_t type_end = header.find('\0', key_end + 1);
    std::size_t size_end = header.find('\0', type_end + 1);
    if (size_end == std::string_view::npos) return -1;
    long size = 0;
    std::from_chars(header.data() + type_end + 1, header.data() + size_end,
                    size);
    std::string_view key = header.substr(at, key_end - at);
    std::size_t data = size_end + 1;
    if (key == "seq") {
      int seq = -1;
      std::from_chars(header.data() + data, header.data() + header.size(), seq);
      return seq;
    }
    at = data + static_cast<std::size_t>(size);
  }
  return -1;
}

// The answer frame for `seq`: status 0 and a message id, padded to 120
// bytes.
std::string ReplyFrame(int seq) {
  std::string header;
  PutElement(&header, "mtype", PDS_PCH, "200");
  PutElement(&header, "status", PDS_I, "0");
  PutElement(&header, "seq", PDS_I, std::to_string(seq));
  std::string data;
  std::string id = "KX00000000-00001";
  for (;;) {
    data.clear();
    PutElement(&data, "koxid", PDS_PCH, id);
    std::string line = "quarlo/1.0 " + std::to_string(header.size()) + " " +
                       std::to_string(data.size()) + "\r\n";
    std::size_t total = line.size() + header.size() + data.size();
    if (total >= kReplyFrameSize) return line + header + data;
    id.push_back('0');
  }
}

// Answers every frame on the first accepted connection at once, until the
// peer closes. The answer is a prepared frame whose sequence number is
// written in place.
void Respond(plat::Socket listener) {
  plat::Socket fd = plat::Accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  plat::SetNoDelay(fd, true);
  const std::string seq_text = std::to_string(kFirstSeq);
  std::string prepared = ReplyFrame(kFirstSeq);
  std::string seq_element;
  PutElement(&seq_element, "seq", PDS_I, seq_text);
  const std::size_t seq_at =
      prepared.find(seq_element) + seq_element.size() - seq_text.size() - 1;
  std::string buffer;
  char chunk[16384];
  for (;;) {
    long n = plat::Recv(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (;;) {
      std::size_t eol = buffer.find("\r\n", at);
      if (eol == std::string::npos) break;
      long header_length = 0;
      long data_length = 0;
      if (std::sscanf(buffer.c_str() + at, "quarlo/1.0 %ld %ld", &header_length,
                      &data_length) != 2) {
        plat::CloseSocket(fd);
        return;
      }
      std::size_t end = eol + 2 + static_cast<std::size_t>(header_length) +
                        static_cast<std::size_t>(data_length);
      if (buffer.size() < end) break;
      const int seq = FindSeq(std::string_view(buffer).substr(
          eol + 2, static_cast<std::size_t>(header_length)));
      at = end;
      char digits[16];
      auto [digits_end, ec] =
          std::to_chars(digits, digits + sizeof digits, seq);
      const std::string* reply = &prepared;
      std::string other;
      if (ec == std::errc() &&
          static_cast<std::size_t>(digits_end - digits) == seq_text.size()) {
        std::memcpy(prepared.data() + seq_at, digits, seq_text.size());
      } else {
        other = ReplyFrame(seq);
        reply = &other;
      }
      if (!SendAll(fd, reply->data(), reply->size())) break;
    }
    buffer.erase(0, at);
  }
  plat::CloseSocket(fd);
}

// The data PDS that makes the post frame exactly `size` bytes for a
// six-digit sequence number.
PDS* PaddedData(KoxSession* s, std::size_t size) {
  PDS* header =
      kox::PostHeader(s, kox::PostOf("QOS_MESSAGE", 1, nullptr), nullptr);
  const std::size_t header_length = header->used;
  pdsDelete(header);
  s->SetNextSequenceForTest(kFirstSeq);
  for (std::size_t pad = 0; pad < size; ++pad) {
    PDS* data = pdsCreate();
    pdsPut_PCH(data, "qos", "QOS_CPU_USAGE");
    pdsPut_PCH(data, "source", "server01.example.com");
    pdsPut_INT(data, "sampletime", 1700000000);
    pdsPut_PCH(data, "pad", std::string(pad, 'p').c_str());
    std::string line = "quarlo/1.0 " + std::to_string(header_length) + " " +
                       std::to_string(data->used) + "\r\n";
    if (line.size() + header_length + data->used == size) return data;
    pdsDelete(data);
  }
  return nullptr;
}

// Port of the responder in a process of its own, or 0.
int ExternalResponderPort() {
  return kox::bench::PortFromEnv("KOX_BENCH_RESPONDER_PORT");
}

// The responder of one benchmark: the external one, or a thread answering
// the first connection to a listener of its own.
class Responder {
 public:
  Responder() {
    port_ = ExternalResponderPort();
    if (port_ != 0) return;
    if (!listener_.Open()) return;
    port_ = listener_.port;
    thread_ = std::thread(Respond, listener_.fd);
  }
  ~Responder() {
    if (thread_.joinable()) {
      plat::Shutdown(listener_.fd, plat::kShutdownBoth);  // ends the accept
      thread_.join();
    }
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  int port() const { return port_; }  // 0: none

 private:
  Listener listener_;
  std::thread thread_;
  int port_ = 0;
};

// Sets the bus client up once per process, with no controller to check in
// with.
void EnsureBus() {
  static std::mutex mutex;
  static bool ready = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (ready) return;
  koxInit();
  if (std::getenv("KOX_BENCH_LOG") != nullptr)
    koxLogSet("stdout", "bench", 9, 0);
  kox::Client().checkin_state = KOX_CHECKIN_DONE;
  ready = true;
}

// A data PDS of `size` bytes: a QoS name and a padding text.
PDS* PayloadData(std::size_t size) {
  PDS* data = pdsCreate();
  std::size_t pad = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    pdsReset(data);
    pdsPut_PCH(data, "qos", "QOS_CPU_USAGE");
    pdsPut_PCH(data, "pad", std::string(pad, 'p').c_str());
    if (data->used == size) return data;
    if (data->used > size && pad == 0) break;
    pad = pad + size - data->used;  // the size text may grow by a digit
  }
  pdsDelete(data);
  return nullptr;
}

// The bytes of a post frame of `data` as the library writes it (the header
// of a post from a fresh session).
std::string PostFrameBytes(PDS* data) {
  KoxSession* s = kox::NewSessionRecord();
  s->SetNextSequenceForTest(kFirstSeq);
  PDS* header =
      kox::PostHeader(s, kox::PostOf("QOS_MESSAGE", 1, nullptr), nullptr);
  std::string frame = "quarlo/1.0 " + std::to_string(header->used) + " " +
                      std::to_string(data->used) + "\r\n";
  frame.append(header->buffer, header->used);
  frame.append(data->buffer, data->used);
  pdsDelete(header);
  koxSessionFree(s);
  return frame;
}

// Posts `data` on a new session to the responder until the state stops.
void PostLoop(benchmark::State& state, int port, PDS* data, bool spooler) {
  EnsureBus();
  KoxSession* s = nullptr;
  if (spooler) {
    koxSetVarInt(KOX_VAR_SPOOLER_PORT, port);
    s = koxSessionSpooler();
  } else {
    s = koxSession("127.0.0.1", port);
  }
  if (s == nullptr) {
    state.SkipWithError("no session to the responder");
    return;
  }
  kox::bench::PostUntilStopped(state, s, data);
  koxSessionFree(s);
}

// Sends `frame` and reads the answer frame, over a plain socket, until the
// state stops.
void RawLoop(benchmark::State& state, int port, const std::string& frame) {
  plat::Socket fd = ConnectLoopback(port);
  if (fd < 0) {
    state.SkipWithError("no connection to the responder");
    return;
  }
  std::string buffer;
  for (auto _ : state) {
    if (!SendAll(fd, frame.data(), frame.size()) || !ReadFrame(fd, &buffer)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  plat::CloseSocket(fd);
}

// The data PDS that makes the post frame kRequestFrameSize bytes, measured
// against a session's own header; NULL (the benchmark skipped) when it
// cannot be made.
PDS* RequestSizedData(benchmark::State& state) {
  KoxSession* sizing = kox::NewSessionRecord();
  PDS* data = PaddedData(sizing, kRequestFrameSize);
  koxSessionFree(sizing);
  if (data == nullptr) state.SkipWithError("cannot size the post");
  return data;
}

void BM_PostOnOneSpoolerSession(benchmark::State& state) {
  Responder responder;
  if (responder.port() == 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  EnsureBus();
  PDS* data = RequestSizedData(state);
  if (data == nullptr) return;
  PostLoop(state, responder.port(), data, true);
  pdsDelete(data);
}
BENCHMARK(BM_PostOnOneSpoolerSession)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same post frame from a raw client.
void BM_RawPostSameBytes(benchmark::State& state) {
  Responder responder;
  if (responder.port() == 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  PDS* data = RequestSizedData(state);
  if (data == nullptr) return;
  RawLoop(state, responder.port(), PostFrameBytes(data));
  pdsDelete(data);
}
BENCHMARK(BM_RawPostSameBytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Posts with a data PDS of state.range(0) bytes.
void BM_PostPayload(benchmark::State& state) {
  Responder responder;
  PDS* data = PayloadData(static_cast<std::size_t>(state.range(0)));
  if (responder.port() == 0 || data == nullptr) {
    state.SkipWithError("no listener or no payload");
  } else {
    PostLoop(state, responder.port(), data, false);
  }
  pdsDelete(data);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same frames from a raw client.
void BM_RawPayload(benchmark::State& state) {
  Responder responder;
  PDS* data = PayloadData(static_cast<std::size_t>(state.range(0)));
  if (responder.port() == 0 || data == nullptr) {
    state.SkipWithError("no listener or no payload");
  } else {
    RawLoop(state, responder.port(), PostFrameBytes(data));
  }
  pdsDelete(data);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void PayloadSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 1000, 10000, 100000, 1000000}) b->Arg(size);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_PostPayload)->Apply(PayloadSizes);
BENCHMARK(BM_RawPayload)->Apply(PayloadSizes);

// Sessions posting at once, one per thread, each on a connection of its
// own: needs the external responder, which serves many connections.
void BM_PostSessions(benchmark::State& state) {
  int port = ExternalResponderPort();
  PDS* data = PayloadData(300);
  if (port == 0 || data == nullptr) {
    state.SkipWithError("needs KOX_BENCH_RESPONDER_PORT");
  } else {
    PostLoop(state, port, data, false);
  }
  pdsDelete(data);
}

void BM_RawSessions(benchmark::State& state) {
  int port = ExternalResponderPort();
  PDS* data = PayloadData(300);
  if (port == 0 || data == nullptr) {
    state.SkipWithError("needs KOX_BENCH_RESPONDER_PORT");
  } else {
    RawLoop(state, port, PostFrameBytes(data));
  }
  pdsDelete(data);
}

void SessionCounts(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(8)->Threads(64)->Threads(256);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_PostSessions)->Apply(SessionCounts);
BENCHMARK(BM_RawSessions)->Apply(SessionCounts);

void BM_RawPingPong(benchmark::State& state) {
  kox::bench::RawPingPong(state, kRequestFrameSize, kReplyFrameSize);
}
BENCHMARK(BM_RawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
