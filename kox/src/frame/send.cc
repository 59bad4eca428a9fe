// The frame line of the writer and the request, post and reply headers.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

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

namespace {

// Lays out header elements as the puts would lay them out in a new PDS,
// into a buffer of fixed size; a text that does not fit makes Done() 0.
class HeadWriter {
 public:
  // Room an element needs besides its key and data: the key's NUL, the
  // type and size texts with theirs, and some to spare.
  static constexpr std::size_t kElementOverhead = 25;

  HeadWriter(char* out, std::size_t room)
      : p_(out), start_(out), end_(out + room) {}

  // As pdsPut_PCH: NULL is an element without data.
  template <std::size_t N>
  void Text(const char (&key)[N], const char* text) {
    const std::size_t size = text != nullptr ? std::strlen(text) + 1 : 0;
    Put(key, N - 1, PDS_PCH, text, size);
  }
  // As pdsPut_INT.
  template <std::size_t N>
  void Int(const char (&key)[N], int32_t value) {
    char number[kNumberTextSize];
    Put(key, N - 1, PDS_I, number, FormatInt(value, number) + 1);
  }
  std::size_t Done() const {
    return fits_ ? static_cast<std::size_t>(p_ - start_) : 0;
  }
  // True while every element so far fitted and elements of these key
  // lengths and data sizes would fit after them.
  bool HasRoomFor(std::initializer_list<std::pair<std::size_t, std::size_t>>
                      elements) const {
    std::size_t need = 0;
    for (const auto& [key_length, size] : elements) {
      need += key_length + size + kElementOverhead;
    }
    return fits_ && static_cast<std::size_t>(end_ - p_) >= need;
  }

 private:
  void Put(const char* key, std::size_t key_length, int32_t type,
           const char* data, std::size_t size) {
    // Key, NUL, type text (two digits at most), NUL, size text, NUL, data.
    const auto left = static_cast<std::size_t>(end_ - p_);
    if (!fits_ || left < key_length + size + kElementOverhead) {
      fits_ = false;
      return;
    }
    p_ = WriteElement(p_, key, key_length, type, data, size);
  }

  char* p_;
  char* const start_;
  char* const end_;
  bool fits_ = true;
};

}  // namespace

std::size_t ReplyHeadBytes(int status, int seq, char* out, std::size_t room) {
  if (pds::HasPchValidator()) return 0;
  HeadWriter w(out, room);
  w.Text("mtype", "200");
  w.Int("status", status);
  w.Int("seq", seq);
  if (const char* charset = Client().charset) w.Text("charset", charset);
  return w.Done();
}

std::size_t RequestHeadBytes(const char* cmd, const RequestHeaderFields& f,
                             char* out, std::size_t room) {
  if (pds::HasPchValidator()) return 0;
  HeadWriter w(out, room);
  w.Text("mtype", "100");
  w.Text("cmd", cmd);
  w.Int("seq", f.seq);
  w.Int("ts", static_cast<int32_t>(plat::Now()));
  w.Text("frm", f.local_text);
  w.Int("tout", static_cast<int32_t>(f.timeout));
  w.Text("addr", f.bus_address);
  {
    std::scoped_lock lock(ClientLock(ClientLockId::kSessionIdentity));
    if (const char* sid = Client().sid) w.Text("sid", sid);
  }
  if (const char* charset = Client().charset) w.Text("charset", charset);
  return w.Done();
}

std::size_t PostHeadBytes(const PostHeaderFields& f, bool (*take_test_alarm)(),
                          char* out, std::size_t room) {
  if (pds::HasPchValidator()) return 0;
  HeadWriter w(out, room);
  w.Text("mtype", "100");
  w.Text("cmd", "post");
  w.Int("seq", f.seq);
  w.Text("addr", f.bus_address);
  w.Text("subject", f.subject);
  w.Int("pri", f.pri);
  if (f.met_id != nullptr) {
    w.Text("dev_id", f.dev_id);
    w.Text("met_id", f.met_id);
  }
  if (f.suppression != nullptr) w.Text("suppression", f.suppression);
  // The process's probe id, copied under the record lock.
  char prid[kHeadBytesSize];
  std::size_t prid_size = 0;  // with its NUL; 0: none
  const bool prid_fits =
      WithClientText(&KoxClient::prid, [&](const char* text) {
        if (text == nullptr) return true;
        const std::size_t n = std::strlen(text) + 1;
        if (n > sizeof prid) return false;
        std::memcpy(prid, text, n);
        prid_size = n;
        return true;
      });
  static constexpr char kTestAlarmProbe[] = "TestAlarmProbe";
  const char* charset = Client().charset;
  // Everything must fit, whichever "prid" it gets, before the test-alarm
  // flag is taken: a header left to the PDS takes it there.
  if (!prid_fits ||
      !w.HasRoomFor(
          {{sizeof "prid" - 1, std::max(prid_size, sizeof kTestAlarmProbe)},
           {sizeof "charset" - 1,
            charset != nullptr ? std::strlen(charset) + 1 : 0}})) {
    return 0;
  }
  if (take_test_alarm()) {
    koxLog(5, "%s - adding prid [TestAlarmProbe]",
           f.log_name != nullptr ? f.log_name : "buildPostReqHead");
    // The process's own probe id replaces it.
    if (prid_size == 0) w.Text("prid", kTestAlarmProbe);
  }
  if (prid_size != 0) w.Text("prid", prid);
  if (charset != nullptr) w.Text("charset", charset);
  return w.Done();
}

bool ReplyStatus(const KoxMessage* m, int32_t* status) {
  if (m == nullptr || m->header == nullptr) return false;
  if (m->mtype[0] == '2' && m->status != -1) {
    // The parser read a reply's "status" as this lookup would; it records
    // -1 for none as well, so only that value is looked up again.
    *status = m->status;
    return true;
  }
  int32_t value = 0;
  if (pdsGet_INT(m->header, "status", &value) != 0) {
    return false;
  }
  *status = value;
  return true;
}

}  // namespace kox
