// The test spooler's message constructor.
#include "message_constructor.h"

#include <ctime>
#include <mutex>

namespace kox::spoolhost {
namespace {

// Guards host_origin, written by SetOrigin and read by MakeMessage from whatever thread the
// plug-in calls it on.
std::mutex origin_mu;
std::string host_origin = "spoolhost";

}  // namespace

void SetOrigin(const std::string& origin) {
  std::scoped_lock lock(origin_mu);
  host_origin = origin;
}

bool PutUdata(PDS* message, PDS* udata) {
  // Every message gets a "udata" entry: the given PDS, or a fresh empty one that is deleted after
  // the put.
  if (udata != nullptr) return pdsPut_PDS(message, "udata", udata) == 0;
  PDS* empty = pdsCreate();
  bool ok = empty != nullptr && pdsPut_PDS(message, "udata", empty) == 0;
  pdsDelete(empty);
  return ok;
}

PDS* MakeMessage(PDS* source, PDS* udata, const char* prid,
                 const char* subject) {
  // A null subject or failed create gives null; "origin" comes from the source message when it has
  // one, otherwise from the host's origin copied under the lock, and "koxts" is the current time
  // in seconds cut to 32 bits.
  if (subject == nullptr) return nullptr;
  PDS* message = pdsCreate();
  if (message == nullptr) return nullptr;
  char* origin = nullptr;
  if (source == nullptr || pdsGet_CPCH(source, "origin", &origin) != 0 ||
      origin == nullptr) {
    origin = nullptr;
  }
  std::string own_origin;
  {
    std::scoped_lock lock(origin_mu);
    own_origin = host_origin;
  }
  bool ok = pdsPut_PCH(message, "subject", subject) == 0 &&
            (prid == nullptr || pdsPut_PCH(message, "prid", prid) == 0) &&
            pdsPut_PCH(message, "origin",
                       origin != nullptr ? origin : own_origin.c_str()) == 0 &&
            pdsPut_INT(message, "koxts",
                       static_cast<int32_t>(std::time(nullptr))) == 0;
  if (!ok || !PutUdata(message, udata)) {
    pdsDelete(message);
    return nullptr;
  }
  return message;
}

}  // namespace kox::spoolhost
