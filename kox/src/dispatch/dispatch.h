// The command dispatcher for the library's own modules and tests: command
// records, the standard commands, the dispatch step and loop, and the
// access check. The exported calls are in kox/dispatch.h, with the results
// documented there.
//
// This module owns a session's `dispatch` part (kox::DispatchState in
// session/session.h); other modules read it and change it only through
// the functions here.
#ifndef KOX_SRC_DISPATCH_DISPATCH_H_
#define KOX_SRC_DISPATCH_DISPATCH_H_

#include <cstdint>

#include "kox/dispatch.h"
#include "kox/frame.h"
#include "kox/pds.h"
#include "kox/session.h"

namespace kox::dispatch {

// Results of the dispatch step besides a handler's own.
inline constexpr int kNothingDispatched = 1;
inline constexpr int kPeerClosed = 10;  // the peer sent "_close"

// Handler results that end the dispatch loop.
inline constexpr int kStop = 4;
inline constexpr int kRestart = 5;
inline constexpr int kShutdown = 11;

// Seconds a passed access check covers further checks of the session.
inline constexpr int64_t kVerifiedSeconds = 300;
// Seconds a "verify_login" request to the controller may take.
inline constexpr int kVerifySeconds = 180;

// Registration (koxSessionAddCallback / koxSessionAddCallbackPds): exactly
// one of the handlers is set.
int AddCallback(KoxSession* session, const char* name, KoxCommandHandler values,
                KoxCommandBodyHandler body, const char* params, int access);
int AddStdCallback(KoxSession* session, const KoxStdCallbackInfo* info,
                   void* data);
int SetEventCallback(KoxSession* session, KoxSessionEventCallback callback);
void AttachCallback(KoxSession* session, KoxCallback* record);
KoxCallback* DetachCallback(KoxSession* session, const char* name);
int SetCallbackData(KoxSession* session, const char* name, void* data);
// koxSessionClearCallback; installed as the session core's release hook.
int ClearCallbacks(KoxSession* session);
// Frees a command record (its name, its parameter text and itself).
void FreeRecord(KoxCallback* record);
int CallbackReply(KoxCallback* record, int status, PDS* data);

// The dispatch step for one message already taken from `session` (the
// step owns and releases it): 1, 10, or the handler's or event callback's
// result.
int DispatchOne(KoxSession* session, KoxMessage* message);
// The dispatch step: takes the session's oldest message and dispatches it;
// 1 when there is none.
int DispatchStep(KoxSession* session);
// koxSessionDispatch.
int Dispatch(KoxSessionList* list, int milliseconds, bool bounded);

// The access check (koxVerifyLogin) and its process-wide hook.
int VerifyLogin(KoxMessage* message, int access);
void SetVerifyLoginCallback(KoxVerifyLoginCallback callback, int mode);
void ResetVerifyLogin();

// The sender's address for an access check: "ip" (numeric host) and
// "ether" (hardware address text, or empty) into buffers of `size` bytes.
void PeerIdentity(const KoxMessage* message, char* ip, char* ether,
                  std::size_t size);

// Installs this module's entries in the session core's hooks and the login
// table; koxInit calls it.
void InstallHooks();

}  // namespace kox::dispatch

#endif  // KOX_SRC_DISPATCH_DISPATCH_H_
