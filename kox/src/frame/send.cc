// The frame line of the writer and the request, post and reply headers.
#include <cstring>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "pds/number_text.h"
#include "pds/pds.h"
#include "platform/time.h"

namespace kox {
namespace {

// Puts "sid" under the session-identity lock when the process holds one.
bool PutSid(PDS* header) {
  std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
  const char* sid = Client().sid;
  return sid == nullptr || pdsPut_PCH(header, "sid", sid) == 0;
}

PDS* Fail(PDS* header) {
  pdsDelete(header);
  return nullptr;
}

}  // namespace

bool PutCharset(PDS* header) {
  const char* charset = Client().charset;
  return charset == nullptr || pdsPut_PCH(header, "charset", charset) == 0;
}

std::size_t FrameLine(char (&out)[kFrameLineSize], std::size_t header_length,
                      std::size_t data_length) {
  // Every frame sent writes this line: digits by hand, not a formatted
  // print. 11 + 2 * 20 + 1 + 2 + NUL bytes at most.
  static constexpr char kStart[] = "quarlo/1.0 ";
  char* p = out;
  std::memcpy(p, kStart, sizeof kStart - 1);
  p += sizeof kStart - 1;
  p = WriteDecimal(p, DecimalDigits(header_length), header_length);
  *p++ = ' ';
  p = WriteDecimal(p, DecimalDigits(data_length), data_length);
  *p++ = '\r';
  *p++ = '\n';
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

PDS* buildReqHead(const char* cmd, const RequestHeaderFields& f) {
  PDS* h = pdsCreate();
  if (h == nullptr) return nullptr;
  bool ok = pdsPut_PCH(h, "mtype", "100") == 0 &&
            pdsPut_PCH(h, "cmd", cmd) == 0 &&
            pdsPut_INT(h, "seq", f.seq) == 0 &&
            pdsPut_INT(h, "ts", static_cast<int32_t>(plat::Now())) == 0 &&
            pdsPut_PCH(h, "frm", f.local_text) == 0 &&
            pdsPut_INT(h, "tout", static_cast<int32_t>(f.timeout)) == 0 &&
            pdsPut_PCH(h, "addr", f.bus_address) == 0;
  if (!ok || !PutSid(h)) return Fail(h);
  return h;
}

PDS* buildPostReqHead(const PostHeaderFields& f) {
  PDS* h = pdsCreate();
  if (h == nullptr) return nullptr;
  bool ok = pdsPut_PCH(h, "mtype", "100") == 0 &&
            pdsPut_PCH(h, "cmd", "post") == 0 &&
            pdsPut_INT(h, "seq", f.seq) == 0 &&
            pdsPut_PCH(h, "addr", f.bus_address) == 0 &&
            pdsPut_PCH(h, "subject", f.subject) == 0 &&
            pdsPut_INT(h, "pri", f.pri) == 0;
  if (ok && f.met_id != nullptr) {
    ok = pdsPut_PCH(h, "dev_id", f.dev_id) == 0 &&
         pdsPut_PCH(h, "met_id", f.met_id) == 0;
  }
  if (ok && f.suppression != nullptr) {
    ok = pdsPut_PCH(h, "suppression", f.suppression) == 0;
  }
  const char* name = f.log_name != nullptr ? f.log_name : "buildPostReqHead";
  if (ok && f.test_alarm) {
    koxLog(5, "%s - adding prid [TestAlarmProbe]", name);
    ok = pdsPut_PCH(h, "prid", "TestAlarmProbe") == 0;
  }
  if (ok) {
    ok = WithClientText(&KoxClient::prid, [h](const char* prid) {
      return prid == nullptr || pdsPut_PCH(h, "prid", prid) == 0;
    });
  }
  if (ok) ok = PutCharset(h);
  return ok ? h : Fail(h);
}

PDS* buildReplyHead(int status, int seq) {
  PDS* h = pdsCreate();
  if (h == nullptr) return nullptr;
  bool ok = pdsPut_PCH(h, "mtype", "200") == 0 &&
            pdsPut_INT(h, "status", status) == 0 &&
            pdsPut_INT(h, "seq", seq) == 0 && PutCharset(h);
  return ok ? h : Fail(h);
}

std::size_t ReplyHeadBytes(int status, int seq, char (&out)[kReplyHeadSize]) {
  if (pds::HasPchValidator()) return 0;
  const char* charset = Client().charset;
  const std::size_t charset_length =
      charset != nullptr ? std::strlen(charset) : 0;
  // Each element: key, 2 + 1 type and size texts (at most 12 size digits
  // here), data.
  if (charset_length > kReplyHeadSize - 96) return 0;
  char number[kNumberTextSize];
  char* p = WriteElement(out, "mtype", 5, PDS_PCH, "200", 4);
  p = WriteElement(p, "status", 6, PDS_I, number,
                   FormatInt(status, number) + 1);
  p = WriteElement(p, "seq", 3, PDS_I, number, FormatInt(seq, number) + 1);
  if (charset != nullptr) {
    p = WriteElement(p, "charset", 7, PDS_PCH, charset, charset_length + 1);
  }
  return static_cast<std::size_t>(p - out);
}

bool ReplyStatus(const KoxMessage* m, int32_t* status) {
  int32_t value = 0;
  if (m == nullptr || m->header == nullptr ||
      pdsGet_INT(m->header, "status", &value) != 0) {
    return false;
  }
  *status = value;
  return true;
}

}  // namespace kox
