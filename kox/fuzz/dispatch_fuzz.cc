// Feeds arbitrary request data through the command dispatcher: a request
// whose body is the input, for one of the registered commands (the
// standard ones, a command whose values are scanned into one-word slots
// by every conversion, a command that takes the body), an unknown command,
// "_close", a request without "cmd", a reply or a raw chunk. The session
// has no socket, so every reply fails to be written and nothing waits.
//
// Input: byte 0 selects the command (low 4 bits), the session's option
// bit 0 (bit 4) and message traces with dumps (bit 5); the rest is the data
// PDS as the peer sent it, held as the frame parser holds a received part
// (the bytes, then one NUL). Trace settings a command changes are put back
// after each input, so that an input replayed alone runs as it did.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "client/client.h"
#include "dispatch/dispatch.h"
#include "kox/dispatch.h"
#include "kox/frame.h"
#include "kox/log.h"
#include "platform/time.h"
#include "session/session.h"

namespace {

int Values(KoxCallback* record, intptr_t v1, intptr_t, intptr_t, intptr_t,
           intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
           intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  // The text slot is a pointer into the request: read it whole.
  const char* text = reinterpret_cast<const char*>(v1);
  volatile std::size_t n = text != nullptr ? std::strlen(text) : 0;
  (void)n;
  koxCallbackReply(record, 0, nullptr);
  return 0;
}

int Body(KoxCallback* record, PDS* body) {
  char* text = nullptr;
  pdsGet_CPCH(body, "text", &text);
  koxCallbackReply(record, 0, body);
  return 0;
}

int Echo(PDS* request, PDS** reply) {
  int32_t ident = 0;
  pdsGet_INT(request, "ident", &ident);
  *reply = pdsCreate();
  if (*reply != nullptr) pdsPut_INT(*reply, "ident", ident);
  return 0;
}

constexpr const char* kCommands[] = {
    "_status", "_command", "_debug", "_stop", "_restart",
    "_close",  "values",   "body",   "nope",  nullptr,
};

KoxSession* Probe() {
  static KoxSession* session = [] {
    // Every input sees the same time: what a command does never depends on
    // when it ran.
    kox::plat::SetFixedClock(1700000000000);
    const std::string dir =
        (std::filesystem::temp_directory_path() /
         ("kox_dispatch_fuzz_" + std::to_string(kox::plat::CurrentProcessId())))
            .string();
    std::filesystem::create_directories(dir);
    koxLogSet((dir + "/fuzz.log").c_str(), "fuzz", 9, 0);
    kox::Client().initialised = 1;
    kox::dispatch::SetVerifyLoginCallback(Echo, KOX_VERIFY_HUB);
    KoxSession* s = kox::NewSessionRecord();
    kox::dispatch::AddCallback(
        s, "values", Values, nullptr,
        "name%s,b%b,c%3b,d%20b,e%L,f%T,g%f,h,i%x,j%99999999999b", 0);
    kox::dispatch::AddCallback(s, "body", nullptr, Body, "text%s", 2);
    const KoxStdCallbackInfo info = {"fuzz",  "1",     "co", nullptr,
                                     nullptr, nullptr, 0};
    kox::dispatch::AddStdCallback(s, &info, nullptr);
    return s;
  }();
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KoxSession* s = Probe();
  const uint8_t select = data[0];
  s->SetOption((select >> 4) & 1);
  const std::size_t which =
      (select & 0x0f) % (sizeof kCommands / sizeof *kCommands + 2);
  KoxMessage* m = koxMsgNew();
  if (m == nullptr) return 0;
  m->session = s;
  std::strcpy(m->mtype, which == 10 ? "200" : which == 11 ? "3" : "100");
  m->header = pdsCreate();
  if (which < 10 && kCommands[which] != nullptr) {
    m->cmd = strdup(kCommands[which]);
    pdsPut_PCH(m->header, "cmd", kCommands[which]);
  }
  const std::size_t n = size - 1;
  m->data = n == 0 ? pdsICreate(0) : pdsCreateSize(n + 1);
  if (m->data != nullptr && n > 0) {
    std::memcpy(m->data->buffer, data + 1, n);
    m->data->buffer[n] = '\0';
    m->data->used = n;
    m->data->write_end = m->data->buffer + n;
  }
  kox::ClientValues& trace = kox::ClientState();
  trace.message_trace_mode = (select & 0x20) != 0 ? 2 : 0;
  trace.message_trace_level = 1;
  koxLogSetLevel((select & 0x20) != 0 ? 1 : 0);
  kox::dispatch::DispatchOne(s, m);
  // Keep the log small whatever "_debug" asked for.
  koxLogSetLevel(0);
  trace.message_trace_mode = 0;
  return 0;
}
