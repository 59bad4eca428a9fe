// The frame-line check and the receive-ring parser.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "kox/log.h"
#include "sock/sock.h"

namespace kox {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// First allocation of a frame part that is not empty: the part itself
// when it is smaller.
constexpr uint64_t kFirstChunk = 1024;

// An empty PDS to receive a frame part of `total` bytes. Its buffer is
// allocated as bytes arrive (AppendFramePart), so a line that claims more
// than a peer sends costs nothing. An empty part gets the usual empty PDS.
PDS* NewFramePart(uint64_t total) {
  if (total == 0) return pdsICreate(0);
  return pdsCreateSize(0);
}

// Appends `count` received bytes to a frame part of `total` bytes. The
// buffer at most doubles per growth and never passes `total`. One NUL byte
// beyond the capacity always follows the received bytes, so that a key
// without its NUL can never lead a text read past the buffer.
bool AppendFramePart(PDS* pds, uint64_t total, const char* bytes,
                     std::size_t count) {
  uint64_t need = pds->used + count;
  if (need > pds->capacity || pds->buffer == nullptr) {
    uint64_t capacity = std::max({need, pds->capacity * 2, kFirstChunk});
    capacity = std::max(need, std::min(capacity, total));
    void* grown = std::realloc(pds->buffer, capacity + 1);
    if (grown == nullptr) return false;
    pds->buffer = static_cast<char*>(grown);
    pds->capacity = capacity;
    pds->flags |= PDS_FLAG_OWNED;
    pds->cursor = pds->buffer;
  }
  std::memcpy(pds->buffer + pds->used, bytes, count);
  pds->used += count;
  pds->buffer[pds->used] = '\0';
  pds->write_end = pds->buffer + pds->used;
  return true;
}

void MarkIllegalLine(KoxSession* s) {
  koxLog(0, "sockParse: illegal phead received");
  sockCloseErr(s, "illegal phead");
}

void ReadHeaderFields(KoxMessage* m) {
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

// Hands the finished message to the session's queue.
int CompleteMessage(KoxSession* s) {
  KoxMessage* m = s->in_progress;
  bool locked = sessLock(s, kLockReader);
  s->expected = 0;
  s->parse_state = kParseLine;
  if (s->ring_read == s->ring_write) s->ring_read = s->ring_write = 0;
  if (s->ring_read >= s->ring_size) s->ring_read = 0;
  m->session = s;
  if (HasFlags(s, KOX_SESS_RAW)) {
    s->parse_state = kParseRaw;
    std::free(m->cmd);
    m->cmd = nullptr;
    std::strcpy(m->mtype, "3");
  } else {
    ReadHeaderFields(m);
  }
  KoxMessage** tail = &s->queue;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = m;
  s->in_progress = nullptr;
  sessUnlock(s, locked);
  return 1;
}

}  // namespace

long checkphead(const char* bytes, long available, int64_t* header_length,
                int64_t* data_length) {
  if (available < static_cast<long>(kFrameTokenLength)) return 0;
  if (std::memcmp(bytes, kFrameToken, kFrameTokenLength) != 0) {
    koxLog(3, "checkphead: header not ok: %.10s", bytes);
    return -1;
  }
  long i = static_cast<long>(kFrameTokenLength);
  auto examinable = [&] { return i + 1 < available; };
  int64_t lengths[2] = {0, 0};
  for (int64_t& length : lengths) {
    while (examinable() && IsBlank(bytes[i])) ++i;
    while (examinable() && IsDigit(bytes[i])) {
      length = length * 10 + (bytes[i] - '0');
      if (length > INT32_MAX) {
        koxLog(3, "checkphead: length too large");
        return -1;
      }
      ++i;
    }
  }
  for (; examinable(); ++i) {
    char c = bytes[i];
    if (c == '\n') {
      *header_length = lengths[0];
      *data_length = lengths[1];
      return i + 1;
    }
    if (!IsAlnum(c) && c != '\r') {
      koxLog(3, "checkphead: illegal character found: '%c' (0x%02x)", c,
             static_cast<unsigned char>(c));
      return -1;
    }
  }
  return 0;
}

std::size_t FeedRing(KoxSession* s, const void* bytes, std::size_t count) {
  int room = RingRoom(s);
  if (room <= 0) return 0;
  std::size_t take = std::min(count, static_cast<std::size_t>(room));
  std::memcpy(s->ring_ptr + s->ring_write, bytes, take);
  s->ring_write += static_cast<int32_t>(take);
  if (s->ring_write >= s->ring_size && s->ring_read != 0) s->ring_write = 0;
  return take;
}

int sockParseMsg(KoxSession* s) {
  int32_t& r = s->ring_read;
  int32_t& w = s->ring_write;
  const int32_t size = s->ring_size;
  if (r == 0 && w == 0) return 0;
  if (s->in_progress == nullptr) {
    KoxMessage* m = koxMsgNew();
    if (m == nullptr) {
      sockCloseErr(s, "resource err");
      return -1;
    }
    std::memcpy(m->peer_address, s->peer_address.bytes, sizeof m->peer_address);
    std::memcpy(m->peer_text, s->peer_text, sizeof m->peer_text);
    s->in_progress = m;
  }
  KoxMessage* m = s->in_progress;
  for (;;) {
    if (r >= size && w < size) r = 0;
    long available = r > w ? size - r : w - r;
    if (available == 0) {
      if (r == w) r = w = 0;
      return 0;
    }
    const char* at = s->ring_ptr + r;
    switch (s->parse_state) {
      case kParseLine: {
        int64_t header_length = 0;
        int64_t data_length = 0;
        long n = checkphead(at, available, &header_length, &data_length);
        if (n < 0) {
          MarkIllegalLine(s);
          return -1;
        }
        if (n == 0) {
          if (r != 0 && r > w && w > 0) {
            // The line continues at the ring's start (bytes fed without a
            // parse in between): put it in one piece and look again.
            std::rotate(s->ring_ptr, s->ring_ptr + r, s->ring_ptr + size);
            w = (size - r) + w;
            r = 0;
            continue;
          }
          if (r != 0 && (w == 0 || w >= size)) {
            std::memmove(s->ring_ptr, at, static_cast<std::size_t>(available));
            r = 0;
            w = static_cast<int32_t>(available);
            return 0;
          }
          if (available >= size) {
            // A line that fills the whole ring can never complete.
            MarkIllegalLine(s);
            return -1;
          }
          return 0;
        }
        r += static_cast<int32_t>(n);
        pdsDelete(m->header);
        pdsDelete(m->data);
        m->header = NewFramePart(static_cast<uint64_t>(header_length));
        m->data = NewFramePart(static_cast<uint64_t>(data_length));
        if (m->header == nullptr || m->data == nullptr) {
          sockCloseErr(s, "resource err");
          return -1;
        }
        m->header_length = static_cast<uint64_t>(header_length);
        m->data_length = static_cast<uint64_t>(data_length);
        s->expected = m->header_length;
        if (s->expected != 0) {
          s->parse_state = kParseHeader;
        } else {
          s->expected = m->data_length;
          if (s->expected == 0) return CompleteMessage(s);
          s->parse_state = kParseData;
        }
        break;
      }
      case kParseHeader:
      case kParseData: {
        const bool header = s->parse_state == kParseHeader;
        PDS* part = header ? m->header : m->data;
        uint64_t total = header ? m->header_length : m->data_length;
        if (part == nullptr) {
          sockCloseErr(s, "resource err");
          return -1;
        }
        std::size_t take = static_cast<std::size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(available), s->expected));
        if (!AppendFramePart(part, total, at, take)) {
          sockCloseErr(s, "resource err");
          return -1;
        }
        s->expected -= take;
        r += static_cast<int32_t>(take);
        if (s->expected == 0) {
          if (header && m->data_length != 0) {
            s->expected = m->data_length;
            s->parse_state = kParseData;
          } else {
            return CompleteMessage(s);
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
          sockCloseErr(s, "resource err");
          return -1;
        }
        r += static_cast<int32_t>(available);
        return CompleteMessage(s);
      }
      default:
        koxLog(0, "sockParse: illegal state");
        s->expected = 0;
        s->parse_state = kParseLine;
        break;
    }
  }
}

}  // namespace kox
