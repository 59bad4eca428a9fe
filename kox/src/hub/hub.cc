/*
 * Subscribes one session to a hub queue or subject. The hub address is the caller's or, when
 * absent, the robot's hub variable. A named session is opened, a "subscribe" request built from
 * the Subscription is sent, and a granted bulk size may be required in the reply. The close and
 * command handlers are then registered, and only after that is the session handed to the list.
 */
#include "hub/hub.h"

#include <memory>

#include "dispatch/dispatch.h"
#include "init/init.h"
#include "kox/init.h"
#include "kox/log.h"
#include "kox/status.h"
#include "request/request.h"
#include "session/session.h"

namespace kox::hub {

namespace {

// Lets unique_ptr release a PDS through pdsDelete.
struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using UniquePds = std::unique_ptr<PDS, PdsDeleter>;


// The caller's PDS when given (left to the caller), else a new one.
class Arguments {
 public:
  // owned_ is declared before pds_, so it is built first and pds_ may point into it; when
  // pdsCreate fails, get() is null.
  explicit Arguments(PDS* given)
      : owned_(given == nullptr ? pdsCreate() : nullptr),
        pds_(given != nullptr ? given : owned_.get()) {}
  PDS* get() const { return pds_; }

 private:
  UniquePds owned_;
  PDS* pds_;
};

}  // namespace

int Subscribe(KoxSessionList* list, const Subscription& s) {
  const char* who = s.attach ? "koxAttach" : "koxSubscribe";
  char robot_hub[kHubAddressSize] = "";
  const char* address = s.hub;
  if (address == nullptr) {
    int rc = GetVarStr(KOX_VAR_HUB_ADDRESS, robot_hub, kHubAddressSize);
    if (rc != KOX_OK) return rc;
    address = robot_hub;
  }

  UniqueSession session(NamedSession(address));
  if (session == nullptr) {
    koxLog(0, "%s - failed to connect to %s", who, address);
    return KOX_COMM_ERROR;
  }

  Arguments args(s.request);
  // A caller's PDS receives these keys itself. Any failed put ends the call with out of resources.
  if (args.get() == nullptr ||
      pdsPut_PCH(args.get(), s.attach ? "attach" : "subject", s.name) != 0 ||
      pdsPut_PCH(args.get(), "id", s.id) != 0 ||
      (s.send_bulk_size &&
       pdsPut_INT(args.get(), "bulk_size", s.bulk_size) != 0)) {
    return KOX_OUT_OF_RESOURCES;
  }
  PDS* reply_pds = nullptr;
  int rc = SessionRequest(session.get(), "subscribe", args.get(), &reply_pds,
                          kSubscribeSeconds);
  // Wrapped at once so the reply is deleted on every return below, failed requests included.
  UniquePds reply(reply_pds);
  if (rc != KOX_OK) {
    if (s.attach) {
      koxLog(0, "koxAttach - failed to attach to queue %s", s.name);
    } else {
      koxLog(0, "koxSubscribe - failed to subscribe to %s", s.name);
    }
    return rc;
  }
  int32_t granted = 0;
  // Only the presence of an integer "bulk_size" is tested; a missing reply or key counts as a hub
  // without bulk support.
  if (s.needs_bulk_reply &&
      (reply == nullptr ||
       pdsGet_INT(reply.get(), "bulk_size", &granted) != 0)) {
    koxLog(0, "%s - hub %s does not support bulk attach", who, address);
    return KOX_NOT_FOUND;
  }

  KoxStdCallbackInfo info{"", "", "", nullptr, nullptr, s.close, 0};
  rc = dispatch::AddStdCallback(session.get(), &info, nullptr);
  if (rc != KOX_OK) return rc;
  rc = dispatch::AddCallback(session.get(), s.command, s.handler, nullptr,
                             nullptr, 0);
  if (rc != KOX_OK) return rc;
  // Ownership passes to the list only here; each earlier return leaves the session with the local
  // holder.
  ListAdd(list, session.release());
  return KOX_OK;
}

}  // namespace kox::hub
