// Message traces: one line per sent or received message, and one-line PDS
// dumps with the values of secret keys masked.
#include <algorithm>
#include <cstring>

#include "client/client.h"
#include "frame/frame.h"
#include "kox/log.h"
#include "log/log.h"
#include "pds/pds.h"
#include "pdstext/pds_text.h"
#include "status/status.h"

namespace kox {
namespace {

constexpr std::size_t kDumpSize = 300;
// Nested PDSs deeper than this are masked as a whole.
constexpr int kMaxMaskDepth = 16;

// Matched in any letter case.
constexpr const char* kSecretKeys[] = {
    "sid",          "koxcprid",     "password",
    "old_password", "new_password", "crdta",  // the encrypted login data
    "magic",        "key",
    "secid",  // the controller's digest that authorises "_shutdown"
};

bool HasSecret(PDS* pds, int depth);

// The data size of an element read from `pds`, cut to the bytes the buffer
// really holds (a received PDS may claim more).
int64_t BoundedSize(const PDS* pds, const char* data, int64_t size) {
  if (data == nullptr || size <= 0) return 0;
  int64_t left = (pds->buffer + pds->used) - data;
  if (left < 0) return 0;
  return size < left ? size : left;
}

// True when the nested PDS in `data` holds a secret at any depth.
bool NestedHasSecret(char* data, int64_t size, int depth) {
  if (depth >= kMaxMaskDepth) return true;
  PDS* view = pdsMap(nullptr, data, static_cast<std::size_t>(size));
  if (view == nullptr) return true;
  bool secret = HasSecret(view, depth + 1);
  pdsDelete(view);
  return secret;
}

bool HasSecret(PDS* pds, int depth) {
  pdsRewind(pds);
  char* key;
  int32_t type;
  int64_t size;
  char* data;
  bool secret = false;
  while (!secret && pdsGetNext(pds, &key, &type, &size, &data) == 0) {
    size = BoundedSize(pds, data, size);
    secret =
        IsSecretKey(key) || (type == PDS_PDS && data != nullptr && size > 0 &&
                             NestedHasSecret(data, size, depth));
  }
  pdsRewind(pds);
  return secret;
}

// Appends one element of `size` bytes, at most what a dump line can show
// of it (a text keeps its NUL), so that a trace never holds a large
// received frame a second time.
void AppendShown(PDS* copy, const char* key, int32_t type, int64_t size,
                 const char* data) {
  if (size <= static_cast<int64_t>(kDumpSize) || data == nullptr) {
    _pdsAppend(copy, key, type, static_cast<std::size_t>(size), data);
    return;
  }
  char head[kDumpSize + 1];
  std::memcpy(head, data, kDumpSize);
  head[kDumpSize] = '\0';
  _pdsAppend(copy, key, type, type == PDS_PCH ? kDumpSize + 1 : kDumpSize,
             head);
}

// A copy of `pds` with every secret value replaced by kMaskedValue, as far
// as a dump line can show it.
PDS* MaskedCopy(PDS* pds, int depth) {
  PDS* copy = pdsCreate();
  if (copy == nullptr) return nullptr;
  pdsRewind(pds);
  char* key;
  int32_t type;
  int64_t size;
  char* data;
  while (copy->used <= kDumpSize &&
         pdsGetNext(pds, &key, &type, &size, &data) == 0) {
    if (key == nullptr || key[0] == '\0') continue;
    size = BoundedSize(pds, data, size);
    if (IsSecretKey(key)) {
      pdsPut_PCH(copy, key, kMaskedValue);
    } else if (type == PDS_PDS && data != nullptr && size > 0 &&
               NestedHasSecret(data, size, depth)) {
      PDS* nested = depth + 1 < kMaxMaskDepth
                        ? pdsMap(nullptr, data, static_cast<std::size_t>(size))
                        : nullptr;
      PDS* masked = nested != nullptr ? MaskedCopy(nested, depth + 1) : nullptr;
      if (masked != nullptr) {
        pdsPut_PDS(copy, key, masked);
      } else {
        pdsPut_PCH(copy, key, kMaskedValue);
      }
      pdsDelete(masked);
      pdsDelete(nested);
    } else {
      AppendShown(copy, key, type, size, data);
    }
  }
  pdsRewind(pds);
  return copy;
}

int TraceLevel() { return ClientState().message_trace_level; }

// What every sent and received message looks at, read at once: tracing is
// on by default, the log level that shows its lines is not.
struct TraceSettings {
  bool on;     // message tracing is on
  bool line;   // the log writes a trace line
  bool dumps;  // the traces dump headers and data
  int level;   // the level of the lines
};

TraceSettings Trace() {
  const ClientValues& v = ClientState();
  const int mode = v.message_trace_mode;
  const int level = v.message_trace_level;
  return TraceSettings{mode != 0,
                       mode != 0 && LogLevel() >= std::max(level, 0),
                       mode >= 2, level};
}

void DumpBoth(PDS* header, PDS* data) {
  if (header != nullptr) dumpPds(header, " head");
  if (data != nullptr) dumpPds(data, " data");
}

}  // namespace

bool DumpsOn() { return ClientState().message_trace_mode >= 2; }

bool IsSecretKey(const char* key) {
  if (key == nullptr) return false;
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const char* secret : kSecretKeys) {
    std::size_t i = 0;
    while (key[i] != '\0' && lower(key[i]) == secret[i]) ++i;
    if (key[i] == '\0' && secret[i] == '\0') return true;
  }
  return false;
}

void dumpPds(PDS* pds, const char* title) {
  // Nothing is copied or rendered for a line the log would not write.
  if (pds == nullptr || koxLogGetLevel() < TraceLevel()) return;
  char text[kDumpSize];
  text[0] = '\0';
  if (HasSecret(pds, 0)) {
    PDS* masked = MaskedCopy(pds, 0);
    if (masked == nullptr) return;  // never show the unmasked values
    pdstext::ToLine(masked, text, sizeof text);
    pdsDelete(masked);
  } else {
    pdstext::ToLine(pds, text, sizeof text);
  }
  if (text[0] != '\0') {
    koxLog(TraceLevel(), "%.5s  %s", title != nullptr ? title : "", text);
  }
}

void DumpMessage(KoxMessage* m) {
  if (m == nullptr) return;
  const TraceSettings t = Trace();
  if (!t.on) return;
  const int level = t.level;
  if (t.line) {
    switch (m->mtype[0]) {
      case '1':
        koxLog(level, "RREQUEST: %s <-%s  h=%d d=%d",
               m->cmd != nullptr ? m->cmd : "(null)", m->peer_text,
               static_cast<int>(m->header_length),
               static_cast<int>(m->data_length));
        break;
      case '2':
        koxLog(level, "RREPLY: status=%s(%d) <-%s  h=%d d=%d",
               StatusText(m->status), m->status, m->peer_text,
               static_cast<int>(m->header_length),
               static_cast<int>(m->data_length));
        break;
      default:
        koxLog(level, "RDATA:  <-%s ", m->peer_text);
        break;
    }
  }
  if (t.dumps) DumpBoth(m->header, m->data);
}

void dumpSentRequest(const char* target, const char* cmd, PDS* header,
                     PDS* data) {
  if (target == nullptr) return;
  const TraceSettings t = Trace();
  if (!t.on) return;
  if (t.line) {
    koxLog(t.level, "SREQUEST: %s ->%s", cmd != nullptr ? cmd : "(null)",
           target);
  }
  if (t.dumps) DumpBoth(header, data);
}

void dumpSentReply(const char* target, int status, PDS* header, PDS* data) {
  if (target == nullptr) return;
  const TraceSettings t = Trace();
  if (!t.on) return;
  if (t.line) {
    koxLog(t.level, "SREPLY: status = %d(%s) ->%s", status, StatusText(status),
           target);
  }
  if (t.dumps) DumpBoth(header, data);
}

}  // namespace kox
