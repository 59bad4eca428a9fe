// QoS series: handles, the data of samples and definitions, the post with
// its re-post on a fresh spooler session, and the QoS host name.
#include "qos/qos.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "charset/charset.h"
#include "ci/ci.h"
#include "client/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/net.h"
#include "platform/time.h"
#include "post/post.h"
#include "request/request.h"
#include "session/session.h"

namespace kox::qos {
namespace {

// Local host names are read into this many bytes.
constexpr std::size_t kHostNameSize = 1025;

// `text` must not be NULL. Returns a malloc'ed copy including the NUL, or NULL when allocation
// fails.
char* Dup(const char* text) {
  std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Copies at most `length` bytes of `text` and a NUL into `buffer`.
void PutCut(char* buffer, int length, const char* text) {
  // `buffer` needs `length` + 1 bytes. memmove keeps the copy correct even if `text` overlaps
  // `buffer`. For example, length 5 and "myhost01" give "myhos".
  std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(length));
  std::memmove(buffer, text, n);
  buffer[n] = '\0';
}

bool PutTexts(PDS* pds,
              std::initializer_list<std::pair<const char*, const char*>> kv) {
  // Stops at the first key that fails to go in and reports false.
  for (const auto& [key, value] : kv) {
    if (pdsPut_PCH(pds, key, value) != 0) return false;
  }
  return true;
}

// "samplemax": a whole number that fits a 32-bit integer goes as an
// integer, any other maximum as a double.
bool PutMax(PDS* pds, double max) {
  // For example, 500.0 goes as the integer 500, while 2.5 and 3e9 go as doubles. Callers reach
  // this only with a maximum above 0.
  if (max <= 2147483647.0 && max == std::trunc(max)) {
    return pdsPut_INT(pds, "samplemax", static_cast<int32_t>(max)) == 0;
  }
  return pdsPut_F(pds, "samplemax", max) == 0;
}

}  // namespace

QoSHandle* Create(const char* qos, const char* source, int sampletype,
                  int samplerate, double max) {
  // A NULL qos name is refused, and so is a periodic series (type 0) without a positive rate. An
  // asynchronous series ignores the rate.
  if (qos == nullptr || (sampletype == 0 && samplerate <= 0)) return nullptr;
  // calloc zeroes the record, so session, ci and timer start empty.
  auto* h = static_cast<QoSHandle*>(std::calloc(1, sizeof(QoSHandle)));
  if (h == nullptr) return nullptr;
  h->tag = kQoSHandleTag;
  h->qos = Dup(qos);
  if (source != nullptr && source[0] != '\0') {
    h->source = Dup(source);
  } else {
    char name[256];
    // Without a source, the QoS host name fills in, cut to 255 characters. If the lookup fails,
    // the source stays NULL and creation fails below.
    if (Hostname(name, 255) != nullptr) h->source = Dup(name);
  }
  if (h->qos == nullptr || h->source == nullptr) {
    // Free releases whatever was copied so far.
    Free(h);
    return nullptr;
  }
  h->sampletime = plat::Now();
  h->sampletype = sampletype;
  h->max = max;
  h->samplerate = sampletype == 0 ? samplerate : -1;
  return h;
}

void Free(QoSHandle* h) {
  FreeSession(h->session);
  std::free(h->qos);
  std::free(h->source);
  // The tag is changed before the memory goes, so IsHandle no longer accepts this record's tag.
  h->tag = kQoSHandleFreed;
  std::free(h);
}

PDS* BuildSample(const QoSHandle* h, const char* target, double value,
                 double stdev) {
  UniquePds d(pdsCreate());
  if (d == nullptr) return nullptr;
  // The sample time is sent narrowed to 32 bits.
  bool ok =
      PutTexts(d.get(),
               {{"qos", h->qos}, {"source", h->source}, {"target", target}}) &&
      pdsPut_INT(d.get(), "sampletime", static_cast<int32_t>(h->sampletime)) ==
          0 &&
      pdsPut_INT(d.get(), "sampletype", h->sampletype) == 0 &&
      pdsPut_F(d.get(), "samplevalue", value) == 0;
  // Only a periodic series sends a deviation and a rate.
  if (ok && h->sampletype == 0) {
    ok = pdsPut_F(d.get(), "samplestdev", stdev) == 0 &&
         pdsPut_INT(d.get(), "samplerate", h->samplerate) == 0;
  }
  if (ok && h->max > 0) ok = PutMax(d.get(), h->max);
  return ok ? d.release() : nullptr;
}

PDS* BuildOneShot(const char* qos, const char* source, const char* target,
                  int sampletime, double value, double stdev, int samplerate,
                  int max) {
  UniquePds d(pdsCreate());
  if (d == nullptr) return nullptr;
  // Unlike BuildSample, the deviation and rate are always sent, and the maximum goes as an integer
  // only when above 0.
  bool ok = PutTexts(d.get(),
                     {{"qos", qos}, {"source", source}, {"target", target}}) &&
            pdsPut_INT(d.get(), "sampletime", sampletime) == 0 &&
            pdsPut_F(d.get(), "samplevalue", value) == 0 &&
            pdsPut_F(d.get(), "samplestdev", stdev) == 0 &&
            pdsPut_INT(d.get(), "samplerate", samplerate) == 0;
  if (ok && max > 0) ok = pdsPut_INT(d.get(), "samplemax", max) == 0;
  return ok ? d.release() : nullptr;
}

PDS* BuildDefinition(const char* name, const char* group,
                     const char* description, const char* unit,
                     const char* unit_short, int hasmax, int isbool, int type,
                     int64_t flags) {
  UniquePds d(pdsCreate());
  if (d == nullptr) return nullptr;
  // A NULL group is still sent, as a text of size 0.
  bool ok = PutTexts(d.get(), {{"name", name},
                               {"group", group},
                               {"description", description},
                               {"unit", unit},
                               {"unit_short", unit_short}});
  // A negative `flags` selects the older fields "hasmax", "isbool" and "type".
  if (ok && flags < 0) {
    ok = pdsPut_INT(d.get(), "hasmax", hasmax) == 0 &&
         pdsPut_INT(d.get(), "isbool", isbool) == 0 &&
         pdsPut_INT(d.get(), "type", type) == 0;
  } else if (ok) {
    // Keeps all 32 bits of the flags word. "type" is 1 exactly when bit 0x2000 is set; for
    // example, 0x2001 gives type 1 and 0x0001 gives type 0.
    auto word = static_cast<uint32_t>(flags);
    ok = pdsPut_INT(d.get(), "flags", static_cast<int32_t>(word)) == 0 &&
         pdsPut_INT(d.get(), "type", (word & 0x2000u) != 0 ? 1 : 0) == 0;
  }
  return ok ? d.release() : nullptr;
}

int PostSample(QoSHandle* h, const char* target, double value, double stdev) {
  UniquePds data;
  int status = KOX_COMM_ERROR;
  // A failed post drops the session and goes out once more on a new one;
  // a spooler that keeps refusing does not hold the caller any longer.
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    // A session that cannot be opened ends the call at once with no second attempt.
    if (h->session == nullptr) {
      h->session = SpoolerSession();
      if (h->session == nullptr) return KOX_COMM_ERROR;
    }
    // The data is built only once, after the first session opens, and the same data is sent on the
    // retry.
    if (data == nullptr) {
      data.reset(BuildSample(h, target, value, stdev));
      if (data == nullptr) return KOX_OUT_OF_RESOURCES;
    }
    // A handle bound to a configuration item posts through the item; otherwise a plain post goes
    // out, with a warning when the process has used the CI interface.
    if (h->ci != nullptr) {
      status = ci::SessionPostMessage(h->session, h->ci, kSampleSubject, 1,
                                      nullptr, data.get(), nullptr);
    } else {
      if (Client().ci_used != 0) {
        koxLog(0,
               "koxQoSPostMessage - the CI interface has been used in this "
               "probe and should be implemented for this QoS as well!!!");
        koxLog(0, "koxQoSPostMessage - QoS=%s source=%s target=%s", h->qos,
               h->source, target);
      }
      status = kox::SessionPostMessage(h->session, kSampleSubject, 1, nullptr,
                                       data.get(), nullptr);
    }
    if (status == KOX_OK) return KOX_OK;
    // Dropped on failure so the next attempt, or the next call, opens a fresh session. After two
    // failures the last status is returned and the handle has no session.
    FreeSession(h->session);
    h->session = nullptr;
  }
  return status;
}

char* Hostname(char* buffer, int length) {
  // `buffer` must hold `length` + 1 bytes; a length of 0 gives an empty name.
  if (buffer == nullptr || length < 0) return nullptr;
  const char* forced = std::getenv("KOX_QOS_SOURCE");
  // A set KOX_QOS_SOURCE is returned cut to length, without name resolution or charset conversion.
  if (forced != nullptr && forced[0] != '\0') {
    PutCut(buffer, length, forced);
    return buffer;
  }
  char name[kHostNameSize];
  if (plat::GetHostName(name, sizeof name) != 0) return nullptr;
  // Forces termination in case the system name filled the whole array.
  name[sizeof name - 1] = '\0';
  PutCut(buffer, length, name);

  // The host-lookup lock stays held through the resolve and the charset conversion until return.
  std::scoped_lock lock(ClientLock(ClientLockId::kHostLookup));
  try {
    plat::ResolveHints hints;
    hints.family = plat::kFamilyIPv4;
    hints.socket_type = plat::kSocketStream;
    hints.flags = plat::kResolveCanonicalName;
    std::vector<plat::ResolvedAddress> results;
    // The resolve starts from the already cut name and replaces it with the first result's
    // canonical name when there is one.
    if (plat::Resolve(buffer, nullptr, hints, &results) == 0 &&
        !results.empty() && !results.front().canonical_name.empty()) {
      PutCut(buffer, length, results.front().canonical_name.c_str());
    }
  } catch (const std::bad_alloc&) {
    // Caught here, not at the boundary: without memory for the canonical
    // name the call still succeeds with the name as the system gave it.
  }
  // Replaces the name with its converted form when conversion yields one, then frees the converted
  // copy.
  char* converted = charset::AutoConvert(buffer);
  if (converted != nullptr) {
    PutCut(buffer, length, converted);
    std::free(converted);
  }
  return buffer;
}

}  // namespace kox::qos
