// The frame line of the writer and the request, post and reply headers.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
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
  // Every frame writes this line: the digits are put directly, which is
  // what the formatted form below writes whenever the line fits.
  constexpr char kPrefix[] = "quarlo/1.0 ";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  // Room for the prefix, two lengths of up to 15 digits, the blank, CRLF
  // and the terminating NUL.
  static_assert(kPrefixLength + 15 + 1 + 15 + 2 + 1 <= kFrameLineSize);
  constexpr std::size_t kDirectLimit = 999'999'999'999'999;
  if (header_length <= kDirectLimit && data_length <= kDirectLimit) {
    std::memcpy(out, kPrefix, kPrefixLength);
    char* const end = out + sizeof out;
    char* at = std::to_chars(out + kPrefixLength, end, header_length).ptr;
    *at++ = ' ';
    at = std::to_chars(at, end, data_length).ptr;
    *at++ = '\r';
    *at++ = '\n';
    *at = '\0';
    return static_cast<std::size_t>(at - out);
  }
  int n = std::snprintf(out, sizeof out, "quarlo/1.0 %lu %lu\r\n",
                        static_cast<unsigned long>(header_length),
                        static_cast<unsigned long>(data_length));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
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

bool ReplyStatus(const KoxMessage* m, int32_t* status) {
  if (m == nullptr || m->header == nullptr) return false;
  // The receiver read a reply's "status" as the number reader does when it
  // parsed the header; -1 there may also stand for no status, so that one
  // is looked up.
  if (m->mtype[0] == '2' && m->status != -1) {
    *status = m->status;
    return true;
  }
  int32_t value = 0;
  if (pdsGet_INT(m->header, "status", &value) != 0) return false;
  *status = value;
  return true;
}

}  // namespace kox
