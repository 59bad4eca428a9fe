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

KoxMessage* ReplyInNameOf(const MessageOrigin& origin, int seq, int status) {
  KoxMessage* m = NewMessageRecord(&origin);
  if (m == nullptr) return nullptr;
  m->header = buildReplyHead(status, seq);
  if (m->header == nullptr) {
    koxLog(0, "reply in the name of request %d: out of memory", seq);
    koxMsgFree(m);
    return nullptr;
  }
  std::memcpy(m->mtype, "200", 4);
  m->status = status;
  m->seq = seq;
  m->header_length = static_cast<uint64_t>(m->header->used);
  return m;
}

namespace {

// Lays out header elements as the puts would lay them out in a new PDS,
// into a buffer of fixed size; a text that does not fit makes Done() 0.
// Every frame sent writes a header: the keys and type codes are known when
// this is compiled, so each element's start is a few fixed-size moves and
// a number's digits are written in place.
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
    if (!Fits(N + size)) return;
    char* p = Start<N, PDS_PCH>(key);
    if (size < 100) {
      p = WriteBelow100(p, DigitsBelow100(size), size);
    } else {
      p = WriteDecimal(p, DecimalDigits(size), size);
    }
    *p++ = '\0';
    if (size != 0) std::memcpy(p, text, size);
    p_ = p + size;
  }
  // As pdsPut_PCH of a text known when this is compiled.
  template <std::size_t N, std::size_t M>
  void Literal(const char (&key)[N], const char (&text)[M]) {
    static_assert(M < 10);
    if (!Fits(N + M)) return;
    char* p = Start<N, PDS_PCH>(key);
    *p++ = static_cast<char>('0' + M);
    *p++ = '\0';
    std::memcpy(p, text, M);
    p_ = p + M;
  }
  // As pdsPut_INT: the text of "%d" and its NUL.
  template <std::size_t N>
  void Int(const char (&key)[N], int32_t value) {
    if (!Fits(N + 12)) return;
    const uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value)
                  : static_cast<uint32_t>(value);
    const std::size_t digits = DecimalDigits(magnitude);
    const std::size_t size = digits + (value < 0 ? 1 : 0) + 1;  // below 13
    char* p = Start<N, PDS_I>(key);
    p = WriteBelow100(p, DigitsBelow100(size), size);
    *p++ = '\0';
    if (value < 0) *p++ = '-';
    p = WriteDecimal(p, digits, magnitude);
    *p++ = '\0';
    p_ = p;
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
  // True when an element of `bytes` key and data bytes fits; once one did
  // not, none does.
  bool Fits(std::size_t bytes) {
    if (fits_ && static_cast<std::size_t>(end_ - p_) >= bytes + kElementOverhead)
      return true;
    fits_ = false;
    return false;
  }
  // The key with its NUL and the one-digit type code with its NUL; the end.
  template <std::size_t N, int32_t kType>
  char* Start(const char (&key)[N]) {
    static_assert(kType >= 0 && kType < 10);
    std::memcpy(p_, key, N);
    p_[N] = static_cast<char>('0' + kType);
    p_[N + 1] = '\0';
    return p_ + N + 2;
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
  w.Literal("mtype", "200");
  w.Int("status", status);
  w.Int("seq", seq);
  if (const char* charset = Client().charset) w.Text("charset", charset);
  return w.Done();
}

std::size_t RequestHeadBytes(const char* cmd, const RequestHeaderFields& f,
                             char* out, std::size_t room) {
  if (pds::HasPchValidator()) return 0;
  HeadWriter w(out, room);
  w.Literal("mtype", "100");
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
  w.Literal("mtype", "100");
  w.Literal("cmd", "post");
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
