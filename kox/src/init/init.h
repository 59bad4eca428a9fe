// Client set-up and identity for the library's own modules: the seams
// towards the login, access-check and TLS modules, the probe check-in, the
// hub and robot look-ups, the local host identity and the trace levels.
//
// Seams: each entry is a plain function pointer with a plain default that
// works without the module behind it. The owning module installs its entry
// at start-up, before other threads make bus calls; the table is not
// locked. Tests may install their own and put the defaults back with
// ResetSetupSeams().
#ifndef KOX_SRC_INIT_INIT_H_
#define KOX_SRC_INIT_INIT_H_

#include "kox/session.h"

namespace kox {

struct SetupSeams {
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
  // TLS transport set-up and end of the process; 0. Default: nothing.
  int (*tls_init)();
  void (*tls_end)();
  // The TLS layer's log levels (errors, traces, socket lines). Default:
  // nothing.
  void (*tls_set_log)(int error_level, int trace_level, int socket_level);
  // Prepares TLS for a listening session. Default: nothing.
  void (*tls_server_setup)();
};

SetupSeams& Seams();
void ResetSetupSeams();

// The probe check-in with the controller, run by the first session of a
// process; a status. Installed as the sessions' check-in seam by koxInit.
int _probeCheckin();

// The probe login through the seam; a status.
int ProbeLogin();

// The controller's login through its hook: 3 without a hook.
int ControllerLogin();

// The gethub look-up: 0 when the controller named a hub, else its status
// (1 when the reply holds no usable hub).
int getHubInfo();

// The robot look-up ("get_info"); a status.
int getRobotInfo();

// Host name and address of the local host while the robot name is not
// fixed; 0.
int setLocalHostIdentity();

// Makes `text` the controller and spooler address. True when it is a
// numeric host that renders back as text.
bool koxSetLocalAddr(const char* text);

// Reads the controller address of the first robot.cfg found.
void checkremotecfg();

// Hands the current log levels to the TLS layer.
void ApplyTlsLogLevels();

// Sets an environment entry "NAME=value"; "NAME=" removes the variable.
// 0 done, -1 failed.
int PutEnv(const char* entry);

}  // namespace kox

#endif  // KOX_SRC_INIT_INIT_H_
