// Hub attach and subscribe for the library's own modules. The exported
// calls are in kox/hub.h, with the results documented there.
#ifndef KOX_SRC_HUB_HUB_H_
#define KOX_SRC_HUB_HUB_H_

#include "kox/hub.h"

namespace kox::hub {

// Seconds the hub may take to answer "subscribe".
inline constexpr int kSubscribeSeconds = 20;
// Bytes of the robot's hub address buffer.
inline constexpr int kHubAddressSize = 256;

// What one call asks for.
struct Subscription {
  bool attach = true;  // a queue ("attach") or a subject ("subject")
  const char* name = nullptr;
  const char* id = nullptr;
  const char* hub = nullptr;  // NULL: the robot's hub
  KoxCommandHandler handler = nullptr;
  KoxHubCloseHandler close = nullptr;
  bool send_bulk_size = false;
  int bulk_size = 0;
  bool needs_bulk_reply = false;  // the hub must answer with "bulk_size"
  const char* command = "hubpost";
  PDS* request = nullptr;  // the caller's arguments, or NULL
};

// Opens the session, subscribes, registers the commands and adds the
// session to `list`; arguments already checked.
int Subscribe(KoxSessionList* list, const Subscription& s);

}  // namespace kox::hub

#endif  // KOX_SRC_HUB_HUB_H_
