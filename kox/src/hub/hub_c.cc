// The exported functions of the hub family.
#include "hub/hub.h"
#include "kox/hub.h"
#include "kox/internal/c_boundary.h"
#include "kox/status.h"

namespace {

namespace h = kox::hub;

// A null list, name, id or handler is refused before the boundary; a null hub means the robot's
// hub. StatusBoundary runs Subscribe under the given function name.
int Run(const char* function, KoxSessionList* list,
        const h::Subscription& s) noexcept {
  if (list == nullptr || s.name == nullptr || s.id == nullptr ||
      s.handler == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  return kox::StatusBoundary(function, [&] { return h::Subscribe(list, s); });
}

// Fills only the fields every call sets. The rest keep their defaults: no bulk size sent or
// required, command "hubpost", no caller request.
h::Subscription Of(bool attach, const char* name, const char* id,
                   const char* hub, KoxCommandHandler handler,
                   KoxHubCloseHandler close) {
  h::Subscription s;
  s.attach = attach;
  s.name = name;
  s.id = id;
  s.hub = hub;
  s.handler = handler;
  s.close = close;
  return s;
}

// Shared by both bulk attach calls. A bulk size of 0 or below is refused, the size is sent, the
// hub must answer with its own "bulk_size", and messages arrive as "hubpost_bulk".
int BulkAttach(const char* function, KoxSessionList* list, const char* queue,
               const char* id, const char* hub, KoxCommandHandler handler,
               KoxHubCloseHandler close, int bulk_size, PDS* request) {
  if (bulk_size <= 0) return KOX_INVALID_ARGUMENT;
  h::Subscription s = Of(true, queue, id, hub, handler, close);
  s.send_bulk_size = true;
  s.bulk_size = bulk_size;
  s.needs_bulk_reply = true;
  s.command = "hubpost_bulk";
  s.request = request;
  return Run(function, list, s);
}

}  // namespace

extern "C" {

// Sends a bulk size of 1 without requiring the hub to answer with one, so a hub that grants no
// bulk size is still accepted; the command stays "hubpost".
int koxHubAttach(KoxSessionList* list, const char* queue, const char* id,
                 const char* hub, KoxCommandHandler handler,
                 KoxHubCloseHandler close) {
  h::Subscription s = Of(true, queue, id, hub, handler, close);
  s.send_bulk_size = true;
  s.bulk_size = 1;
  return Run("koxHubAttach", list, s);
}

int koxHubBulkAttach(KoxSessionList* list, const char* queue, const char* id,
                     const char* hub, KoxCommandHandler handler,
                     KoxHubCloseHandler close, int bulk_size) {
  return BulkAttach("koxHubBulkAttach", list, queue, id, hub, handler, close,
                    bulk_size, nullptr);
}

int koxHubBulkAttachEx(KoxSessionList* list, const char* queue, const char* id,
                       const char* hub, KoxCommandHandler handler,
                       KoxHubCloseHandler close, int bulk_size, PDS* request) {
  return BulkAttach("koxHubBulkAttachEx", list, queue, id, hub, handler, close,
                    bulk_size, request);
}

// The bulk size is sent as given and the hub must answer with one, but the command stays
// "hubpost".
int koxHubBulkSubscribe(KoxSessionList* list, const char* subject,
                        const char* id, const char* hub,
                        KoxCommandHandler handler, KoxHubCloseHandler close,
                        int bulk_size) {
  h::Subscription s = Of(false, subject, id, hub, handler, close);
  s.send_bulk_size = true;
  s.bulk_size = bulk_size;
  s.needs_bulk_reply = true;
  return Run("koxHubBulkSubscribe", list, s);
}

// Sends no bulk size and requires none.
int koxHubSubscribe(KoxSessionList* list, const char* subject, const char* id,
                    const char* hub, KoxCommandHandler handler,
                    KoxHubCloseHandler close) {
  return Run("koxHubSubscribe", list,
             Of(false, subject, id, hub, handler, close));
}

}  // extern "C"
