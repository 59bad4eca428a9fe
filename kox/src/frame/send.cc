// The frame writer and the request, post and reply headers.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "sock/sock.h"

namespace kox {
namespace {

// Puts "sid" under the session-identity lock when the process holds one.
bool PutSid(PDS* header) {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  const char* sid = Client().sid;
  return sid == nullptr || pdsPut_PCH(header, "sid", sid) == 0;
}

bool PutCharset(PDS* header) {
  const char* charset = Client().charset;
  return charset == nullptr || pdsPut_PCH(header, "charset", charset) == 0;
}

// Takes the session's next sequence number for a header just built.
int TakeSequence(KoxSession* s) {
  int seq = s->next_seq;
  s->last_seq = seq;
  s->next_seq = seq + 1;
  return seq;
}

PDS* Fail(PDS* header) {
  pdsDelete(header);
  return nullptr;
}

}  // namespace

PDS* buildReqHead(KoxSession* s, const char* cmd, int* seq) {
  if (s == nullptr) return nullptr;
  PDS* h = pdsCreate();
  if (h == nullptr) return nullptr;
  const int number = s->next_seq;
  bool ok = pdsPut_PCH(h, "mtype", "100") == 0 &&
            pdsPut_PCH(h, "cmd", cmd) == 0 &&
            pdsPut_INT(h, "seq", number) == 0 &&
            pdsPut_INT(h, "ts", static_cast<int32_t>(plat::Now())) == 0 &&
            pdsPut_PCH(h, "frm", s->local_text) == 0 &&
            pdsPut_INT(h, "tout", static_cast<int32_t>(s->timeout)) == 0 &&
            pdsPut_PCH(h, "addr", s->bus_address) == 0;
  if (!ok || !PutSid(h)) return Fail(h);
  TakeSequence(s);
  if (seq != nullptr) *seq = number;
  return h;
}

PDS* buildPostReqHead(KoxSession* s, const char* subject, int pri,
                      const char* suppression, int* seq) {
  if (s == nullptr) return nullptr;
  PDS* h = pdsCreate();
  if (h == nullptr) return nullptr;
  const int number = s->next_seq;
  bool ok =
      pdsPut_PCH(h, "mtype", "100") == 0 && pdsPut_PCH(h, "cmd", "post") == 0 &&
      pdsPut_INT(h, "seq", number) == 0 &&
      pdsPut_PCH(h, "addr", s->bus_address) == 0 &&
      pdsPut_PCH(h, "subject", subject) == 0 && pdsPut_INT(h, "pri", pri) == 0;
  if (ok && suppression != nullptr) {
    ok = pdsPut_PCH(h, "suppression", suppression) == 0;
  }
  if (!ok) return Fail(h);
  TakeSequence(s);
  ClientValues& values = ClientState();
  if (values.post_test_alarm != 0) {
    koxLog(5, "buildPostReqHead - adding prid [TestAlarmProbe]");
    pdsPut_PCH(h, "prid", "TestAlarmProbe");
    values.post_test_alarm = 0;
  }
  if (Client().prid != nullptr) pdsPut_PCH(h, "prid", Client().prid);
  PutCharset(h);
  if (seq != nullptr) *seq = number;
  return h;
}

PDS* buildReplyHead(KoxSession*, int status, int seq) {
  PDS* h = pdsCreate();
  if (h == nullptr) return nullptr;
  bool ok = pdsPut_PCH(h, "mtype", "200") == 0 &&
            pdsPut_INT(h, "status", status) == 0 &&
            pdsPut_INT(h, "seq", seq) == 0 && PutCharset(h);
  return ok ? h : Fail(h);
}

int SendFrame(KoxSession* s, PDS* header, PDS* data) {
  if (s == nullptr || header == nullptr) return KOX_COMM_ERROR;
  if (ClientState().show_routing != 0) {
    char key[16];
    for (int n = 0; n < 100; ++n) {
      std::snprintf(key, sizeof key, "routing-%d", n);
      if (_pdsSearch(header, key, nullptr, nullptr, nullptr) == nullptr) {
        break;
      }
    }
    pdsPut_PCH(header, key, s->local_text);
  }
  if (s->last_error != 0) {
    koxLog(2, "koxISend: session has error flag set");
    return KOX_COMM_ERROR;
  }
  const std::size_t header_length = header->used;
  const std::size_t data_length = data != nullptr ? data->used : 0;
  char stage[kSendBufferSize];
  int line = std::snprintf(stage, sizeof stage, "quarlo/1.0 %ld %ld\r\n",
                           static_cast<long>(header_length),
                           static_cast<long>(data_length));
  const std::size_t line_length = static_cast<std::size_t>(line);

  auto write = [s](const void* bytes, std::size_t count, const char* format) {
    long rc = SockWrite(s, bytes, count);
    if (rc != static_cast<long>(count)) {
      koxLog(2, format, static_cast<long>(count), rc);
      return false;
    }
    return true;
  };

  bool ok;
  if (line_length + header_length > kSendBufferSize) {
    ok = write(stage, line_length,
               "koxISend: failed to write %ld bytes (rc=%ld) [large header "
               "framing]") &&
         write(header->buffer, header_length,
               "koxISend: failed to write %ld bytes (rc=%ld) [large header]") &&
         (data_length == 0 ||
          write(data->buffer, data_length,
                "koxISend: failed to write %ld bytes (rc=%ld) [data alone]"));
  } else {
    std::size_t used = line_length;
    if (header_length != 0) {
      std::memcpy(stage + used, header->buffer, header_length);
      used += header_length;
    }
    if (used + data_length > kSendBufferSize) {
      std::size_t first = kSendBufferSize - used;
      if (first != 0) std::memcpy(stage + used, data->buffer, first);
      ok = write(stage, kSendBufferSize,
                 "koxISend: failed to write %ld bytes (rc=%ld) [full "
                 "buffer]") &&
           write(data->buffer + first, data_length - first,
                 "koxISend: failed to write %ld bytes (rc=%ld) [remaining "
                 "data]");
    } else {
      if (data_length != 0) {
        std::memcpy(stage + used, data->buffer, data_length);
        used += data_length;
      }
      ok = write(stage, used,
                 "koxISend: failed to write %ld bytes (rc=%ld) [single "
                 "buffer]");
    }
  }
  return ok ? KOX_OK : KOX_COMM_ERROR;
}

int SendRequest(KoxSession* s, const char* cmd, PDS* args) {
  if (s == nullptr) return KOX_ERROR;
  PDS* header = buildReqHead(s, cmd, nullptr);
  if (header == nullptr) return KOX_OUT_OF_RESOURCES;
  PutCharset(header);
  int rc;
  {
    SessionLock lock(s, kLockWriter);
    rc = SendFrame(s, header, args);
    dumpSentRequest(s, cmd, header, args);
  }
  pdsDelete(header);
  return rc;
}

}  // namespace kox
