// Feeds arbitrary bytes through the receive-ring parser of a session, in
// chunks whose sizes the input chooses, and reads every message that comes
// out (header fields, raw chunks, traces with their masking).
//
// Input: byte 0 selects raw mode (bit 0) and traces (bit 1); byte 1 seeds
// the chunk sizes; the rest is what the peer sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/frame.h"
#include "kox/log.h"
#include "session/session.h"

namespace {

void Drain(KoxSession* s) {
  while (KoxMessage* m = s->TakeMessage()) {
    kox::DumpMessage(m);
    void* raw = nullptr;
    size_t length = 0;
    if (koxMsgGetRaw(m, &raw, &length) == 0) std::free(raw);
    koxMsgFree(m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool log_ready = [] {
    koxLogSet("/dev/null", "fuzz", 9, KOX_LOG_NO_TRUNCATE);
    return true;
  }();
  (void)log_ready;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  uint32_t seed = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;

  kox::ClientState().message_trace_mode = (mode & 2) ? 2 : 0;
  KoxSession* s = kox::NewSessionRecord();
  if (s == nullptr) return 0;
  if (mode & 1) koxSessionSet(s, KOX_SESSION_OPTION_RAW, 1);

  size_t done = 0;
  int stalls = 0;
  while (done < size && stalls < 4) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 8) % 9000;
    if (chunk > size - done) chunk = size - done;
    size_t taken = (s)->rx.Feed(data + done, chunk);
    done += taken;
    stalls = taken == 0 ? stalls + 1 : 0;
    int rc;
    while ((rc = s->ParseQueued()) == 1) {
    }
    Drain(s);
    if (rc < 0) break;
  }
  koxSessionFree(s);
  return 0;
}
