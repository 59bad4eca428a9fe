// The exported functions of the dispatcher family (kox/dispatch.h).
#include "dispatch/dispatch.h"
#include "kox/dispatch.h"
#include "kox/internal/c_boundary.h"
#include "kox/status.h"

namespace d = kox::dispatch;

extern "C" {

// A null handler is refused before the boundary, so AddCallback always receives exactly one
// handler: this one as the values handler, with no body handler.
int koxSessionAddCallback(KoxSession* session, const char* name,
                          KoxCommandHandler handler, const char* params,
                          int access) {
  if (handler == nullptr) return KOX_ERROR;
  return kox::CBoundary<int>(
      "koxSessionAddCallback", KOX_ERROR, KOX_ERROR, [&] {
        return d::AddCallback(session, name, handler, nullptr, params, access);
      });
}

// Same as koxSessionAddCallback, except that the handler goes in as the body handler and the
// values handler is null.
int koxSessionAddCallbackPds(KoxSession* session, const char* name,
                             KoxCommandBodyHandler handler, const char* params,
                             int access) {
  if (handler == nullptr) return KOX_ERROR;
  return kox::CBoundary<int>(
      "koxSessionAddCallbackPds", KOX_ERROR, KOX_ERROR, [&] {
        return d::AddCallback(session, name, nullptr, handler, params, access);
      });
}

int koxSessionAddStdCallback(KoxSession* session,
                             const KoxStdCallbackInfo* info, void* data) {
  // Unlike the two registration calls above, the result is passed through StatusBoundary rather
  // than CBoundary with fixed fallback values.
  return kox::StatusBoundary("koxSessionAddStdCallback", [&] {
    return d::AddStdCallback(session, info, data);
  });
}

// This call and the next four pass straight to the dispatcher without any boundary wrapper.
int koxSessionAddSessionCallback(KoxSession* session,
                                 KoxSessionEventCallback callback) {
  return d::SetEventCallback(session, callback);
}

void koxSessionAttachCallback(KoxSession* session, KoxCallback* record) {
  d::AttachCallback(session, record);
}

KoxCallback* koxSessionDetachCallback(KoxSession* session, const char* name) {
  return d::DetachCallback(session, name);
}

int koxSessionCallbackData(KoxSession* session, const char* name, void* data) {
  return d::SetCallbackData(session, name, data);
}

int koxSessionClearCallback(KoxSession* session) {
  return d::ClearCallbacks(session);
}

int koxCallbackReply(KoxCallback* record, int status, PDS* data) {
  // Its boundary is given KOX_INVALID_ARGUMENT for both fallback results, where the registration
  // calls give KOX_ERROR.
  return kox::CBoundary<int>(
      "koxCallbackReply", KOX_INVALID_ARGUMENT, KOX_INVALID_ARGUMENT,
      [&] { return d::CallbackReply(record, status, data); });
}

int koxSessionDispatch(KoxSessionList* list, int milliseconds, int bounded) {
  return kox::StatusBoundary("koxSessionDispatch", [&] {
    // Any nonzero bounded counts as true.
    return d::Dispatch(list, milliseconds, bounded != 0);
  });
}

int koxVerifyLogin(KoxMessage* message, int access) {
  return kox::StatusBoundary("koxVerifyLogin",
                             [&] { return d::VerifyLogin(message, access); });
}

// Stores the hook and mode process-wide for every later access check, with no boundary around it.
void koxSetVerifyLoginCB(KoxVerifyLoginCallback callback, int mode) {
  d::SetVerifyLoginCallback(callback, mode);
}

}  // extern "C"
