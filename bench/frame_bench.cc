// Frames through the receive-ring parser (next to a minimal hand-written
// parser of the same stream, the floor) and through the frame writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "platform/net.h"
#include "session/session.h"
#include "sock/sock.h"

namespace {

// A typical QoS post: its header and data PDSs (about 300 bytes framed).
void PostPds(PDS** header, PDS** data) {
  *header = pdsCreate();
  pdsPut_PCH(*header, "mtype", "100");
  pdsPut_PCH(*header, "cmd", "post");
  pdsPut_INT(*header, "seq", 4711);
  pdsPut_PCH(*header, "addr", "");
  pdsPut_PCH(*header, "subject", "QOS_MESSAGE");
  pdsPut_INT(*header, "pri", 1);
  pdsPut_PCH(*header, "prid", "cpuprobe");
  pdsPut_PCH(*header, "charset", "UTF-8");
  *data = pdsCreate();
  pdsPut_PCH(*data, "qos", "QOS_CPU_USAGE");
  pdsPut_PCH(*data, "source", "server01.example.com");
  pdsPut_PCH(*data, "target", "Total CPU");
  pdsPut_INT(*data, "sampletime", 1700000000);
  pdsPut_INT(*data, "sampletype", 1);
  pdsPut_F(*data, "samplevalue", 42.5);
  pdsPut_F(*data, "samplestdev", 0.0);
  pdsPut_INT(*data, "samplerate", 300);
}

std::string PostFrame() {
  PDS* header;
  PDS* data;
  PostPds(&header, &data);
  std::string h(header->buffer, header->used);
  std::string d(data->buffer, data->used);
  pdsDelete(header);
  pdsDelete(data);
  return "quarlo/1.0 " + std::to_string(h.size()) + " " +
         std::to_string(d.size()) + "\r\n" + h + d;
}

// The figures of a parse benchmark; skipped when a frame was lost.
void ReportParse(benchmark::State& state, int64_t parsed, std::size_t frames,
                 const std::string& stream, const std::string& frame) {
  if (parsed != static_cast<int64_t>(frames * state.iterations())) {
    state.SkipWithError("frames lost");
  }
  state.SetItemsProcessed(parsed);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) *
                          state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_ParseFramesIn8192ByteReads(benchmark::State& state) {
  const std::string frame = PostFrame();
  std::string stream;
  while (stream.size() < (1u << 20)) stream += frame;
  const std::size_t frames = stream.size() / frame.size();
  KoxSession* s = kox::NewSessionRecord();
  int64_t parsed = 0;
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < stream.size()) {
      std::size_t n = std::min<std::size_t>(8192, stream.size() - done);
      done += (s)->rx.Feed(stream.data() + done, n);
      while (s->ParseQueued() == 1) {
      }
      while (KoxMessage* m = s->TakeMessage()) {
        koxMsgFree(m);
        ++parsed;
      }
    }
  }
  ReportParse(state, parsed, frames, stream, frame);
  koxSessionFree(s);
}
BENCHMARK(BM_ParseFramesIn8192ByteReads);

// The floor of the parse: the same stream in the same reads, each frame's
// line read, its header and data copied into one allocation of their own
// (what a message holds), the header's elements walked once, and the copy
// released.
class HandWrittenParser {
 public:
  // Takes up to `n` bytes; returns how many were taken.
  std::size_t Feed(const char* bytes, std::size_t n) {
    if (start_ > 0 && start_ == end_) start_ = end_ = 0;
    if (end_ + n > sizeof(ring_)) {
      std::memmove(ring_, ring_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    n = std::min(n, sizeof(ring_) - end_);
    std::memcpy(ring_ + end_, bytes, n);
    end_ += n;
    return n;
  }
  // Parses the next whole frame; false when none is complete.
  bool Next() {
    const char* p = ring_ + start_;
    const char* end = ring_ + end_;
    const char* eol = static_cast<const char*>(
        std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (eol == nullptr) return false;
    constexpr std::size_t kPrefix = sizeof("quarlo/1.0 ") - 1;
    std::size_t header = 0;
    std::size_t data = 0;
    const char* q = std::from_chars(p + kPrefix, eol, header).ptr;
    std::from_chars(q + 1, eol, data);
    const char* body = eol + 1;
    if (static_cast<std::size_t>(end - body) < header + data) return false;
    char* message = static_cast<char*>(std::malloc(header + data));
    std::memcpy(message, body, header + data);
    // One walk over the header's elements, as a reader of its fields does.
    for (char *e = message, *e_end = message + header; e < e_end;) {
      e += std::strlen(e) + 1;  // key
      e += std::strlen(e) + 1;  // type text
      std::size_t size = 0;
      const char* s = e;
      e += std::strlen(e) + 1;
      std::from_chars(s, e, size);
      e += size;
    }
    benchmark::DoNotOptimize(message);
    std::free(message);
    start_ = static_cast<std::size_t>(body + header + data - ring_);
    return true;
  }

 private:
  char ring_[65536];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

void BM_ParseFramesHandWritten(benchmark::State& state) {
  const std::string frame = PostFrame();
  std::string stream;
  while (stream.size() < (1u << 20)) stream += frame;
  const std::size_t frames = stream.size() / frame.size();
  auto parser = std::make_unique<HandWrittenParser>();
  int64_t parsed = 0;
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < stream.size()) {
      std::size_t n = std::min<std::size_t>(8192, stream.size() - done);
      done += parser->Feed(stream.data() + done, n);
      while (parser->Next()) ++parsed;
    }
  }
  ReportParse(state, parsed, frames, stream, frame);
}
BENCHMARK(BM_ParseFramesHandWritten);

void BM_ISendOnLoopback(benchmark::State& state) {
  namespace plat = kox::plat;
  // A loopback peer that reads and drops everything.
  kox::bench::Listener listener;
  if (!listener.Open()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  KoxSession* s = kox::NewSessionRecord();
  if (kox::SessionConnect(s, "127.0.0.1", listener.port, 5, false) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  plat::Socket peer = plat::Accept(listener.fd, nullptr, nullptr);
  std::thread drain([&] {
    char buf[1 << 16];
    while (plat::Recv(peer, buf, sizeof buf) > 0) {
    }
  });
  PDS* header;
  PDS* data;
  PostPds(&header, &data);
  int64_t sent = 0;
  for (auto _ : state) {
    if (koxISend(s, header, data) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  state.SetItemsProcessed(sent);
  pdsDelete(header);
  pdsDelete(data);
  kox::FreeSession(s);  // closes the connection: the drain ends
  drain.join();
  plat::CloseSocket(peer);
}
BENCHMARK(BM_ISendOnLoopback);

}  // namespace
