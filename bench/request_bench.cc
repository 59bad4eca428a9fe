// Posts on one spooler session against a minimal responder that answers
// every frame at once (a 400-byte post frame, a 120-byte answer frame), and
// a raw TCP ping-pong of the same sizes as the floor. Both ends run in this
// process; pin it to one CPU (taskset) to measure without cross-CPU
// wake-ups. scripts/bench_post.sh runs both next to the key-value store's
// SET figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A loopback listener on a port the system picks.
struct Listener {
  plat::Socket fd = plat::kNoSocket;
  int port = 0;

  bool Open() {
    std::vector<plat::ResolvedAddress> r;
    plat::ResolveHints hints;
    hints.family = plat::kFamilyIPv4;
    hints.socket_type = plat::kSocketStream;
    hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
    if (plat::Resolve("127.0.0.1", "0", hints, &r) != 0) return false;
    fd = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
    if (fd < 0 || plat::Bind(fd, r[0].address.bytes, r[0].length) != 0 ||
        plat::Listen(fd, 4) != 0) {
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

bool SendAll(plat::Socket fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    long n = plat::Send(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(plat::Socket fd, char* bytes, std::size_t count) {
  while (count > 0) {
    long n = plat::Recv(fd, bytes, count);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// One PDS element "key NUL type NUL size NUL data" with a text value.
void PutElement(std::string* out, std::string_view key, int type,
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
  s->next_seq = kFirstSeq;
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

void BM_PostOnOneSpoolerSession(benchmark::State& state) {
  Listener listener;
  if (!listener.Open()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::thread responder(Respond, listener.fd);
  koxInit();
  if (std::getenv("KOX_BENCH_LOG") != nullptr)
    koxLogSet("stdout", "bench", 9, 0);
  kox::Client().checkin_state = KOX_CHECKIN_DONE;  // no controller here
  koxSetVarInt(KOX_VAR_SPOOLER_PORT, listener.port);
  KoxSession* s = koxSessionSpooler();
  if (s == nullptr) {
    state.SkipWithError("no spooler session");
    plat::Shutdown(listener.fd, plat::kShutdownBoth);  // ends the accept
    responder.join();
    koxEnd();
    return;
  }
  PDS* data = PaddedData(s, kRequestFrameSize);
  if (data == nullptr) {
    state.SkipWithError("cannot size the post");
  } else {
    for (auto _ : state) {
      int rc =
          koxSessionPostMessage(s, "QOS_MESSAGE", 1, nullptr, data, nullptr);
      if (rc != KOX_OK) {
        state.SkipWithError("post failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  pdsDelete(data);
  koxSessionFree(s);
  responder.join();
  koxEnd();
}
BENCHMARK(BM_PostOnOneSpoolerSession)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RawPingPong(benchmark::State& state) {
  Listener listener;
  if (!listener.Open()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::thread server([fd = listener.fd] {
    plat::Socket c = plat::Accept(fd, nullptr, nullptr);
    if (c < 0) return;
    plat::SetNoDelay(c, true);
    char request[kRequestFrameSize];
    const std::string reply(kReplyFrameSize, 'r');
    while (ReceiveAll(c, request, sizeof request) &&
           SendAll(c, reply.data(), reply.size())) {
    }
    plat::CloseSocket(c);
  });
  plat::Socket fd = plat::OpenSocket(plat::kFamilyIPv4, plat::kSocketStream);
  std::vector<plat::ResolvedAddress> r;
  plat::ResolveHints hints;
  hints.family = plat::kFamilyIPv4;
  hints.socket_type = plat::kSocketStream;
  hints.flags = plat::kResolveNumericHost | plat::kResolveNumericService;
  plat::Resolve("127.0.0.1", std::to_string(listener.port).c_str(), hints, &r);
  if (plat::Connect(fd, r[0].address.bytes, r[0].length) != 0) {
    state.SkipWithError("connect failed");
  } else {
    plat::SetNoDelay(fd, true);
    const std::string request(kRequestFrameSize, 'q');
    char reply[kReplyFrameSize];
    for (auto _ : state) {
      if (!SendAll(fd, request.data(), request.size()) ||
          !ReceiveAll(fd, reply, sizeof reply)) {
        state.SkipWithError("ping-pong failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  plat::CloseSocket(fd);
  server.join();
}
BENCHMARK(BM_RawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
