// The frame-line check and the receive-ring parser.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/size_setting.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "pds/number_text.h"
#include "pds/pds.h"

namespace kox {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when the ten bytes at `p` are the frame token: two loads, no call.
bool IsFrameToken(const char* p) {
  static_assert(kFrameTokenLength == 10);
  uint64_t head;
  uint64_t token_head;
  uint16_t tail;
  uint16_t token_tail;
  std::memcpy(&head, p, 8);
  std::memcpy(&token_head, kFrameToken, 8);
  std::memcpy(&tail, p + 8, 2);
  std::memcpy(&token_tail, kFrameToken + 8, 2);
  return head == token_head && tail == token_tail;
}

// First allocation of a frame part that is not empty: the part itself
// when it is smaller.
constexpr uint64_t kFirstChunk = 1024;
// A part up to this size that is all in the ring gets its exact size.
constexpr uint64_t kWholePartSize = kFirstChunk * 64;

// Bytes held by the parts of every frame still arriving, process-wide.
std::atomic<int64_t> g_incomplete_bytes{0};

// The header fields a message record carries, read through the PDS calls
// (a header that is missing or empty).
void ReadHeaderFieldsByLookup(KoxMessage* m) {
  char mtype[sizeof m->mtype];
  if (m->header != nullptr &&
      pdsGet_RGCH(m->header, "mtype", mtype, sizeof mtype) == 0) {
    std::memcpy(m->mtype, mtype, sizeof mtype);
  } else {
    std::strcpy(m->mtype, "???");
  }
  int32_t value;
  m->seq = m->header != nullptr && pdsGet_INT(m->header, "seq", &value) == 0
               ? value
               : -1;
  if (m->mtype[0] == '1') {
    char* cmd = nullptr;
    if (pdsGet_PCH(m->header, "cmd", &cmd) == 0) m->cmd = cmd;
  } else if (m->mtype[0] == '2') {
    m->status = pdsGet_INT(m->header, "status", &value) == 0 ? value : -1;
  } else {
    koxLog(2, "sockParse: unknown mtype %s", m->mtype);
  }
}

// The length of the key at `p` (`left` bytes up to the end, at least 1),
// or `left` when no NUL ends it there. Keys are short: the first eight
// bytes are looked at as one word when there are that many.
inline std::size_t KeyLength(const char* p, std::size_t left) {
  // The word's lowest byte is the first in memory. The library is built
  // for little-endian machines only; a port to another order needs a scan
  // of its own here, with its own tests on such a machine.
  static_assert(std::endian::native == std::endian::little,
                "the key scan reads its word in little-endian order");
  if (left >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // The lowest byte that is zero sets the lowest flag bit (a flag above
    // it may be wrong, never one below): the first NUL in memory.
    const uint64_t zero =
        (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
    if (zero != 0) return static_cast<std::size_t>(std::countr_zero(zero) / 8);
  }
  const void* nul = std::memchr(p, 0, left);
  return nul == nullptr
             ? left
             : static_cast<std::size_t>(static_cast<const char*>(nul) - p);
}

// True when the key at `p` is `name` with its NUL.
template <std::size_t N>
bool KeyIs(const char* p, const char (&name)[N]) {
  return std::memcmp(p, name, N) == 0;
}

// The first element of a header with each key the record needs, found in
// one walk over the elements (a lookup by key finds the first one too).
// The walk ends once every key still needed is found: "cmd" is needed only
// for a request, "status" only for a reply.
struct HeaderElements {
  enum Key { kMtype, kSeq, kCmd, kStatus, kKeys };
  // What the record needs of an element: its type and data bytes.
  struct Found {
    const char* data;
    int64_t size;
    int32_t type;
  };
  Found at[kKeys];
  bool found[kKeys] = {};

  explicit HeaderElements(PDS* header) {
    if (!Quick(header)) Walk(header);
  }

  // The headers this library writes start "mtype", "cmd", "seq" (a
  // request) or "mtype", "status", "seq" (a reply), each with a one-digit
  // type code and a size of one or two digits: such a start is read in
  // place, as the walk would read it. False, with nothing found, for any
  // other start.
  bool Quick(PDS* header) {
    const char* p = header->buffer;
    const char* const end = header->write_end;
    Found mtype;
    if (!QuickElement(&p, end, "mtype", &mtype) || mtype.size == 0 ||
        mtype.type == PDS_PDS || mtype.type == PDS_VOID) {
      return false;
    }
    Found second;
    Found seq;
    Key second_key;
    if (mtype.data[0] == '1') {
      if (!QuickElement(&p, end, "cmd", &second)) return false;
      second_key = kCmd;
    } else if (mtype.data[0] == '2') {
      if (!QuickElement(&p, end, "status", &second)) return false;
      second_key = kStatus;
    } else {
      return false;
    }
    if (!QuickElement(&p, end, "seq", &seq)) return false;
    at[kMtype] = mtype;
    at[second_key] = second;
    at[kSeq] = seq;
    found[kMtype] = found[second_key] = found[kSeq] = true;
    return true;
  }

  // The element at *p when its key is `key` and it has the form above;
  // *p moves past it.
  template <std::size_t N>
  static bool QuickElement(const char** p, const char* end,
                           const char (&key)[N], Found* out) {
    const char* q = *p;
    // Key and NUL, type digit and NUL, one size digit and what follows it.
    if (end - q < static_cast<std::ptrdiff_t>(N + 4) ||
        std::memcmp(q, key, N) != 0) {
      return false;
    }
    q += N;
    const unsigned type = static_cast<unsigned char>(q[0]) - '0';
    const unsigned d0 = static_cast<unsigned char>(q[2]) - '0';
    if (type > 9 || q[1] != '\0' || d0 > 9) return false;
    q += 3;
    int64_t size = d0;
    if (q[0] != '\0') {
      const unsigned d1 = static_cast<unsigned char>(q[0]) - '0';
      if (d1 > 9 || end - q < 2 || q[1] != '\0') return false;
      size = size * 10 + d1;
      ++q;
    }
    ++q;  // the size text's NUL
    if (size > end - q) return false;
    *out = Found{size != 0 ? q : nullptr, size, static_cast<int32_t>(type)};
    *p = q + size;
    return true;
  }

  void Walk(PDS* header) {
    char* const end = header->write_end;
    bool need[kKeys] = {true, true, true, true};
    int missing = kKeys;
    for (char* p = header->buffer; p < end && missing > 0;) {
      const std::size_t left = static_cast<std::size_t>(end - p);
      const std::size_t key_length = KeyLength(p, left);
      // A key without its NUL runs to the end: it is none of these, and
      // no element follows it.
      if (key_length == left) break;
      int k = kKeys;
      switch (key_length) {
        case 3:
          if (KeyIs(p, "seq")) {
            k = kSeq;
          } else if (KeyIs(p, "cmd")) {
            k = kCmd;
          }
          break;
        case 5:
          if (KeyIs(p, "mtype")) k = kMtype;
          break;
        case 6:
          if (KeyIs(p, "status")) k = kStatus;
          break;
        default:
          break;
      }
      PdsElement e;
      ParseElementAfterKey(p, key_length, end, &e);
      if (k != kKeys && need[k]) {
        at[k] = Found{e.data, e.size, e.type};
        found[k] = true;
        need[k] = false;
        --missing;
        if (k == kMtype) {
          // The first letter of what pdsGet_RGCH reads; '?' when it fails.
          const char lead =
              e.type == PDS_PDS || e.type == PDS_VOID || e.size == 0
                  ? '?'
                  : e.data[0];
          if (need[kCmd] && lead != '1') {
            need[kCmd] = false;
            --missing;
          }
          if (need[kStatus] && lead != '2') {
            need[kStatus] = false;
            --missing;
          }
        }
      }
      p = e.next;
    }
  }

  // What pdsGet_INT gives for the key: 0 with the value, or the error.
  int Int(Key k, int32_t* value) const {
    if (!found[k] || at[k].size == 0) return PDS_ERR_NOT_FOUND;
    if (at[k].type != PDS_I) return PDS_ERR_TYPE;
    *value = ReadInt(at[k].data, at[k].size);
    return PDS_ERR_NONE;
  }

  // ParseInt32 of [data, data + size), with the text the writers store (up
  // to nine digits and the NUL) read on the spot.
  static int32_t ReadInt(const char* data, int64_t size) {
    if (size >= 2 && size <= 10 && data[size - 1] == '\0') {
      int32_t value = 0;
      int64_t i = 0;
      for (; i < size - 1 && IsDigit(data[i]); ++i) {
        value = value * 10 + (data[i] - '0');
      }
      if (i == size - 1) return value;
    }
    return ParseInt32(data, data + size);
  }
};

// Reads the header fields of a message record: "mtype" as pdsGet_RGCH,
// "seq" and "status" as pdsGet_INT and "cmd" as pdsGet_PCH read them, the
// header's last error left as the last of those reads leaves it, without
// the index a lookup by key builds.
void ReadHeaderFields(KoxMessage* m) {
  PDS* header = m->header;
  if (header == nullptr || header->used == 0 || header->buffer == nullptr) {
    ReadHeaderFieldsByLookup(m);
    return;
  }
  const HeaderElements h(header);
  int error = PDS_ERR_NONE;
  const HeaderElements::Found& mtype = h.at[HeaderElements::kMtype];
  if (!h.found[HeaderElements::kMtype]) {
    error = PDS_ERR_NOT_FOUND;
  } else if (mtype.type == PDS_PDS || mtype.type == PDS_VOID) {
    error = PDS_ERR_TYPE;
  } else if (mtype.size == 0) {
    error = PDS_ERR_NOT_FOUND;
  }
  if (error == PDS_ERR_NONE) {
    // At most eight bytes, written one by one into the record (zeroed when
    // it was made): a word read back from bytes just stored one by one
    // would wait for them.
    char* const text = m->mtype;
    const std::size_t n =
        std::min(static_cast<std::size_t>(mtype.size), sizeof m->mtype);
    for (std::size_t i = 0; i < n; ++i) text[i] = mtype.data[i];
    if (n < sizeof m->mtype) text[n] = '\0';
    text[sizeof m->mtype - 1] = '\0';
  } else {
    std::strcpy(m->mtype, "???");
  }
  int32_t value = 0;
  error = h.Int(HeaderElements::kSeq, &value);
  m->seq = error == PDS_ERR_NONE ? value : -1;
  if (m->mtype[0] == '1') {
    const HeaderElements::Found& cmd = h.at[HeaderElements::kCmd];
    if (!h.found[HeaderElements::kCmd] || cmd.size == 0) {
      error = PDS_ERR_NOT_FOUND;
    } else {
      error = PDS_ERR_NONE;
      m->cmd = CopyText(cmd.data, cmd.size);
    }
  } else if (m->mtype[0] == '2') {
    error = h.Int(HeaderElements::kStatus, &value);
    m->status = error == PDS_ERR_NONE ? value : -1;
  } else {
    koxLog(2, "sockParse: unknown mtype %s", m->mtype);
  }
  header->last_error = error;
}

int Broken(const char** reason, const char* why) {
  if (reason != nullptr) *reason = why;
  return -1;
}

int IllegalLine(const char** reason) {
  koxLog(0, "sockParse: illegal phead received");
  return Broken(reason, "illegal phead");
}

// A frame that would take the bytes held by incomplete frames past the
// budget is an illegal frame: the stream is closed.
int OverBudget(const MessageOrigin& origin, const char** reason) {
  koxLog(0,
         "sockParse: illegal frame from %s: incomplete frames would hold more "
         "than %lld bytes",
         origin.text, static_cast<long long>(IncompleteFramesBudget()));
  return Broken(reason, "illegal phead");
}

int PartFailed(bool over_budget, const MessageOrigin& origin,
               const char** reason) {
  return over_budget ? OverBudget(origin, reason)
                     : Broken(reason, "resource err");
}

static_assert(kMinMaxFrameSize == SizeSetting::kMinSizeSetting);
SizeSetting g_max_frame_size("KOX_MAX_FRAME_SIZE", kDefaultMaxFrameSize);
SizeSetting g_incomplete_frames_budget("KOX_MAX_INCOMPLETE_FRAMES_SIZE",
                                       kDefaultIncompleteFramesBudget);

}  // namespace

namespace {

// Up to nine digits at *p (at least one), read on; false when there are
// none or ten.
bool QuickLength(const char** p, const char* end, int64_t* value) {
  const char* q = *p;
  const char* const stop = q + std::min<std::ptrdiff_t>(end - q, 10);
  uint64_t v = 0;
  unsigned digit;
  while (q < stop && (digit = static_cast<unsigned char>(*q) - '0') <= 9) {
    v = v * 10 + digit;
    ++q;
  }
  if (q == *p || q - *p > 9) return false;
  *value = static_cast<int64_t>(v);
  *p = q;
  return true;
}

// The frame line as the writers send it, "quarlo/1.0 <header> <data>\r\n"
// with a byte after it, read in one pass: its length, as checkphead gives
// it. 0 for any other line, which the general reading then takes.
long QuickFrameLine(const char* bytes, long available, int64_t* header_length,
                    int64_t* data_length) {
  if (available < static_cast<long>(kFrameTokenLength) + 6 ||
      !IsFrameToken(bytes) || bytes[kFrameTokenLength] != ' ') {
    return 0;
  }
  const char* const end = bytes + available;
  const char* p = bytes + kFrameTokenLength + 1;
  int64_t h = 0;
  int64_t d = 0;
  if (!QuickLength(&p, end, &h) || p >= end || *p++ != ' ' ||
      !QuickLength(&p, end, &d) || end - p < 3 || p[0] != '\r' ||
      p[1] != '\n' || h + d > MaxFrameSize()) {
    return 0;
  }
  *header_length = h;
  *data_length = d;
  return p + 2 - bytes;
}

}  // namespace

long checkphead(const char* bytes, long available, int64_t* header_length,
                int64_t* data_length) {
  if (const long n =
          QuickFrameLine(bytes, available, header_length, data_length);
      n > 0) {
    return n;
  }
  if (available < static_cast<long>(kFrameTokenLength)) return 0;
  if (!IsFrameToken(bytes)) {
    koxLog(3, "checkphead: header not ok: %.10s", bytes);
    return -1;
  }
  // A byte is examined only while another one follows it.
  const char* const last = bytes + available - 1;
  const char* p = bytes + kFrameTokenLength;
  int64_t lengths[2] = {0, 0};
  for (int64_t& length : lengths) {
    while (p < last && IsBlank(*p)) ++p;
    // Nine digits never pass the largest length: only longer numbers are
    // checked digit by digit.
    uint64_t value = 0;
    const char* const unchecked = p + std::min<long>(last - p, 9);
    unsigned digit;
    while (p < unchecked &&
           (digit = static_cast<unsigned char>(*p) - '0') <= 9) {
      value = value * 10 + digit;
      ++p;
    }
    if (p == unchecked) {
      while (p < last && (digit = static_cast<unsigned char>(*p) - '0') <= 9) {
        value = value * 10 + digit;
        if (value > INT32_MAX) {
          koxLog(3, "checkphead: length too large");
          return -1;
        }
        ++p;
      }
    }
    length = static_cast<int64_t>(value);
  }
  for (; p < last; ++p) {
    const char c = *p;
    if (c == '\n') {
      const int64_t frame = lengths[0] + lengths[1];
      if (frame > MaxFrameSize()) {
        koxLog(3, "checkphead: frame of %lld bytes is over the limit of %lld",
               static_cast<long long>(frame),
               static_cast<long long>(MaxFrameSize()));
        return -1;
      }
      *header_length = lengths[0];
      *data_length = lengths[1];
      return p + 1 - bytes;
    }
    if (!IsAlnum(c) && c != '\r') {
      koxLog(3, "checkphead: illegal character found: '%c' (0x%02x)", c,
             static_cast<unsigned char>(c));
      return -1;
    }
  }
  return 0;
}

int64_t MaxFrameSize() { return g_max_frame_size.Get(); }

bool SetMaxFrameSize(int64_t bytes) { return g_max_frame_size.Set(bytes); }

int64_t IncompleteFramesBudget() { return g_incomplete_frames_budget.Get(); }

bool SetIncompleteFramesBudget(int64_t bytes) {
  return g_incomplete_frames_budget.Set(bytes);
}

int64_t IncompleteFrameBytes() {
  return g_incomplete_bytes.load(std::memory_order_relaxed);
}

// --- the receiver --------------------------------------------------------

void MessageQueue::Push(KoxMessage* m) {
  m->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = m;
  } else {
    head_ = m;
  }
  tail_ = m;
}

KoxMessage* MessageQueue::Pop() {
  KoxMessage* m = head_;
  if (m != nullptr) Unlink(nullptr, m);
  return m;
}

void MessageQueue::Unlink(KoxMessage* previous, KoxMessage* m) {
  if (previous != nullptr) {
    previous->next = m->next;
  } else {
    head_ = m->next;
  }
  if (tail_ == m) tail_ = previous;
  m->next = nullptr;
}

void MessageQueue::Clear() {
  while (KoxMessage* m = Pop()) koxMsgFree(m);
}

Receiver::~Receiver() {
  ReleaseCharge();
  koxMsgFree(in_progress_);
  queue_.Clear();
}

bool Receiver::Charge(uint64_t bytes) {
  const int64_t budget = IncompleteFramesBudget();
  int64_t held = g_incomplete_bytes.load(std::memory_order_relaxed);
  do {
    if (static_cast<uint64_t>(budget - held) < bytes) return false;
  } while (!g_incomplete_bytes.compare_exchange_weak(
      held, held + static_cast<int64_t>(bytes), std::memory_order_relaxed));
  charged_ += bytes;
  return true;
}

bool Receiver::FitsBudget(uint64_t bytes) const {
  const int64_t held = g_incomplete_bytes.load(std::memory_order_relaxed);
  return static_cast<uint64_t>(IncompleteFramesBudget() - held) >= bytes;
}

void Receiver::ReleaseCharge() {
  if (charged_ == 0) return;
  g_incomplete_bytes.fetch_sub(static_cast<int64_t>(charged_),
                               std::memory_order_relaxed);
  charged_ = 0;
}

// Starts the PDS that receives a frame part of `total` bytes when
// `available` of them are in the ring now. A part that is all there gets
// one allocation of its exact size (with the handle, for small parts); one
// that is still arriving starts empty and grows as bytes arrive
// (AppendPart), so a line that claims more than a peer sends costs
// nothing. An empty part gets the usual empty PDS.
Receiver::PartResult Receiver::NewPart(uint64_t total, uint64_t available,
                                       PDS** out) {
  if (total == 0) {
    *out = pdsCreate();
  } else if (available >= total && total < kWholePartSize) {
    if (!Charge(total + 1)) return PartResult::kOverBudget;
    // The received bytes fill it: no zero fill first.
    *out = pds::CreateToFill(static_cast<std::size_t>(total) + 1);
  } else {
    *out = pdsCreateSize(0);
  }
  return *out != nullptr ? PartResult::kDone : PartResult::kNoMemory;
}

// Appends `count` received bytes to a frame part of `total` bytes. The
// buffer at most doubles per growth and never passes `total`; when such a
// growth does not fit the incomplete-frames budget, the buffer grows by
// the bytes that arrived only. One NUL byte beyond the capacity always
// follows the received bytes, so that a key without its NUL can never lead
// a text read past the buffer.
Receiver::PartResult Receiver::AppendPart(PDS* pds, uint64_t total,
                                          const char* bytes,
                                          std::size_t count) {
  uint64_t need = pds->used + count;
  if (need > pds->capacity || pds->buffer == nullptr) {
    uint64_t capacity = std::max({need, pds->capacity * 2, kFirstChunk});
    capacity = std::max(need, std::min(capacity, total));
    if (!Charge(capacity - pds->capacity)) {
      capacity = need;
      if (!Charge(capacity - pds->capacity)) return PartResult::kOverBudget;
    }
    void* grown = std::realloc(pds->buffer, capacity + 1);
    if (grown == nullptr) return PartResult::kNoMemory;
    pds->buffer = static_cast<char*>(grown);
    pds->capacity = capacity;
    pds->flags |= PDS_FLAG_OWNED;
    pds->cursor = pds->buffer;
  }
  std::memcpy(pds->buffer + pds->used, bytes, count);
  pds->used += count;
  pds->buffer[pds->used] = '\0';
  pds->write_end = pds->buffer + pds->used;
  return PartResult::kDone;
}

namespace {

// A part of `size` bytes (not 0) received whole: one allocation of its
// exact size, as NewPart and AppendPart make it for such a part.
PDS* WholePart(const char* bytes, uint64_t size) {
  PDS* pds = pds::CreateToFill(static_cast<std::size_t>(size) + 1);
  if (pds == nullptr) return nullptr;
  std::memcpy(pds->buffer, bytes, static_cast<std::size_t>(size));
  pds->used = size;
  pds->buffer[size] = '\0';
  pds->write_end = pds->buffer + size;
  return pds;
}

}  // namespace

// Completes the message in progress, whose frame line is read, from its
// parts all at `bytes`. A failure leaves the receiver as the part-by-part
// path would.
int Receiver::CompleteWhole(const MessageOrigin& origin, bool raw,
                            const char* bytes, KoxMessage** out,
                            const char** reason) {
  KoxMessage* m = in_progress_;
  const uint64_t h = m->header_length;
  const uint64_t d = m->data_length;
  const auto wait_for_parts = [&] {
    if (h == 0 && d == 0) return;
    expected_ = h != 0 ? h : d;
    parse_state_ = h != 0 ? kParseHeader : kParseData;
  };
  // Each part that is not empty holds its bytes and a NUL. The frame is
  // complete before this call returns: it must fit the budget but holds
  // none of it, so that receivers on many threads do not all write the one
  // count for every frame.
  if (!FitsBudget((h != 0 ? h + 1 : 0) + (d != 0 ? d + 1 : 0))) {
    wait_for_parts();
    return OverBudget(origin, reason);
  }
  m->header = h != 0 ? WholePart(bytes, h) : pdsICreate(0);
  m->data = d != 0 ? WholePart(bytes + h, d) : pdsICreate(0);
  if (m->header == nullptr || m->data == nullptr) {
    pdsDelete(m->header);
    pdsDelete(m->data);
    m->header = nullptr;
    m->data = nullptr;
    wait_for_parts();
    return Broken(reason, "resource err");
  }
  ring_read_ += static_cast<int32_t>(h + d);
  return Complete(raw, out);
}

// Hands the finished message out and readies the receiver for the next.
int Receiver::Complete(bool raw, KoxMessage** out) {
  KoxMessage* m = in_progress_;
  ReleaseCharge();
  expected_ = 0;
  parse_state_ = kParseLine;
  if (ring_read_ == ring_write_) ring_read_ = ring_write_ = 0;
  if (ring_read_ >= ring_size_) ring_read_ = 0;
  if (raw) {
    parse_state_ = kParseRaw;
    std::free(m->cmd);
    m->cmd = nullptr;
    std::strcpy(m->mtype, "3");
  } else {
    ReadHeaderFields(m);
  }
  in_progress_ = nullptr;
  *out = m;
  return 1;
}

int Receiver::Room() const {
  if (ring_read_ > ring_write_) return ring_read_ - ring_write_ - 1;
  return ring_size_ - ring_write_;
}

void Receiver::Commit(long count) {
  ring_write_ += static_cast<int32_t>(count);
  if (ring_write_ >= ring_size_ && ring_read_ != 0) ring_write_ = 0;
}

std::size_t Receiver::Feed(const void* bytes, std::size_t count) {
  int room = Room();
  if (room <= 0) return 0;
  std::size_t take = std::min(count, static_cast<std::size_t>(room));
  std::memcpy(WriteAt(), bytes, take);
  Commit(static_cast<long>(take));
  return take;
}

void Receiver::Reset(bool raw) {
  ResetStream(raw);
  queue_.Clear();
}

void Receiver::ResetStream(bool raw) {
  ReleaseCharge();
  koxMsgFree(in_progress_);
  in_progress_ = nullptr;
  ring_read_ = ring_write_ = 0;
  expected_ = 0;
  parse_state_ = raw ? kParseRaw : kParseLine;
}

void Receiver::SetRaw(bool raw) {
  parse_state_ = raw ? kParseRaw : kParseLine;
}

int Receiver::Parse(const MessageOrigin& origin, bool raw, KoxMessage** out,
                    const char** reason) {
  *out = nullptr;
  int32_t& r = ring_read_;
  int32_t& w = ring_write_;
  const int32_t size = ring_size_;
  char* const ring = ring_;
  if (r == 0 && w == 0) return 0;
  if (in_progress_ == nullptr) {
    KoxMessage* m = NewMessageRecord(&origin);
    if (m == nullptr) return Broken(reason, "resource err");
    in_progress_ = m;
  }
  KoxMessage* m = in_progress_;
  for (;;) {
    if (r >= size && w < size) r = 0;
    long available = r > w ? size - r : w - r;
    if (available == 0) {
      if (r == w) r = w = 0;
      return 0;
    }
    const char* at = ring + r;
    switch (parse_state_) {
      case kParseLine: {
        int64_t header_length = 0;
        int64_t data_length = 0;
        long n = checkphead(at, available, &header_length, &data_length);
        if (n < 0) return IllegalLine(reason);
        if (n == 0) {
          if (r != 0 && r > w && w > 0) {
            // The line continues at the ring's start (bytes fed without a
            // parse in between): put it in one piece and look again.
            std::rotate(ring, ring + r, ring + size);
            w = (size - r) + w;
            r = 0;
            continue;
          }
          if (r != 0 && (w == 0 || w >= size)) {
            std::memmove(ring, at, static_cast<std::size_t>(available));
            r = 0;
            w = static_cast<int32_t>(available);
            return 0;
          }
          // A line that fills the whole ring can never complete.
          if (available >= size) return IllegalLine(reason);
          return 0;
        }
        r += static_cast<int32_t>(n);
        if (m->header != nullptr || m->data != nullptr) {
          pdsDelete(m->header);
          pdsDelete(m->data);
          m->header = nullptr;
          m->data = nullptr;
        }
        ReleaseCharge();
        m->header_length = static_cast<uint64_t>(header_length);
        m->data_length = static_cast<uint64_t>(data_length);
        // Most frames are in the ring whole: both parts are made at once.
        static_assert(kRingSize < kWholePartSize);
        if (m->header_length + m->data_length <=
            static_cast<uint64_t>(available - n)) {
          return CompleteWhole(origin, raw, at + n, out, reason);
        }
        expected_ = m->header_length;
        if (expected_ != 0) {
          parse_state_ = kParseHeader;
        } else {
          m->header = pdsICreate(0);
          if (m->header == nullptr) return Broken(reason, "resource err");
          expected_ = m->data_length;
          if (expected_ == 0) {
            m->data = pdsICreate(0);
            if (m->header == nullptr || m->data == nullptr) {
              return Broken(reason, "resource err");
            }
            return Complete(raw, out);
          }
          parse_state_ = kParseData;
        }
        break;
      }
      case kParseHeader:
      case kParseData: {
        const bool header = parse_state_ == kParseHeader;
        PDS*& part = header ? m->header : m->data;
        uint64_t total = header ? m->header_length : m->data_length;
        if (part == nullptr) {
          const PartResult started =
              NewPart(total, static_cast<uint64_t>(available), &part);
          if (started != PartResult::kDone) {
            return PartFailed(started == PartResult::kOverBudget, origin,
                              reason);
          }
        }
        std::size_t take = static_cast<std::size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(available), expected_));
        const PartResult appended = AppendPart(part, total, at, take);
        if (appended != PartResult::kDone) {
          return PartFailed(appended == PartResult::kOverBudget, origin,
                            reason);
        }
        expected_ -= take;
        r += static_cast<int32_t>(take);
        if (expected_ == 0) {
          if (header && m->data_length != 0) {
            expected_ = m->data_length;
            parse_state_ = kParseData;
          } else {
            if (m->data == nullptr) m->data = pdsICreate(0);
            if (m->data == nullptr) return Broken(reason, "resource err");
            return Complete(raw, out);
          }
        }
        break;
      }
      case kParseRaw: {
        pdsDelete(m->data);
        m->data = pdsCreate();
        if (m->data == nullptr ||
            pdsPut_VOID(m->data, "raw", at,
                        static_cast<std::size_t>(available)) != 0) {
          return Broken(reason, "resource err");
        }
        r += static_cast<int32_t>(available);
        return Complete(raw, out);
      }
      default:
        koxLog(0, "sockParse: illegal state");
        expected_ = 0;
        parse_state_ = kParseLine;
        break;
    }
  }
}

}  // namespace kox
