// The login table: where the login module plugs into requests. A request
// refused for its identity is retried once after a login through this
// table; set-up and the library variables change and clear the identity
// through it.
//
// Each entry is a plain function pointer with a default that works
// without a login module. The login module installs its entries from
// koxInit, before other threads make bus calls; the table is not locked.
// Tests may install their own and put the defaults back with ResetLogin().
#ifndef KOX_SRC_REQUEST_LOGIN_H_
#define KOX_SRC_REQUEST_LOGIN_H_

namespace kox {

struct LoginTable {
  // Obtains a new session identity for a probe (the probe login); a status.
  // Default: 1, no login is available.
  int (*probe_login)();
  // Replaces the session identity with a copy of `sid` and sets its time to
  // now; NULL clears both and gives 3, else 0. Default: exactly that.
  int (*change_login)(const char* sid);
  // Frees and clears the session identity (its time stays). Default: that.
  void (*logout)();
  // Removes any verify-login callback. Default: nothing to remove.
  void (*reset_verify_login)();
};

LoginTable& Login();
void ResetLogin();

// The probe login through the table; a status.
int ProbeLogin();

// koxChangeLogin (the default `change_login`): the session identity becomes
// a copy of `sid` with the time now. NULL clears both and gives 3; 7 when
// the copy cannot be made (the identity is cleared), else 0.
int ChangeIdentity(const char* sid);

// koxLogout (the default `logout`): clears the session identity; its time
// stays.
void ClearIdentity();

// The controller's login through the hook the controller installed
// (_koxSetControllerLoginHandler): 3 without one.
int ControllerLogin();

}  // namespace kox

#endif  // KOX_SRC_REQUEST_LOGIN_H_
