// Client set-up and identity for the library's own modules: the probe
// check-in, the hub and robot look-ups, the local host identity and the
// trace levels. The login module plugs in through the login table
// (request/login.h), the TLS transport through the transport table
// (sock/transport.h).
#ifndef KOX_SRC_INIT_INIT_H_
#define KOX_SRC_INIT_INIT_H_

#include "kox/session.h"

namespace kox {

// The probe check-in with the controller, run by the first session of a
// process; a status. Installed as the sessions' check-in seam by koxInit.
int _probeCheckin();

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

// koxInit and koxEnd; a status.
int Init();
int End();

// The library variables (koxGetVarInt and friends); a status.
int GetVarInt(int id, int* value);
int SetVarInt(int id, int value);
int GetVarStr(int id, char* buffer, int size);
int SetVarStr(int id, const char* text);

// An environment variable's value; NULL when unset or empty (an empty
// variable counts as unset).
const char* EnvValue(const char* name);

// Sets an environment entry "NAME=value"; "NAME=" removes the variable.
// 0 done, -1 failed.
int PutEnv(const char* entry);

}  // namespace kox

#endif  // KOX_SRC_INIT_INIT_H_
