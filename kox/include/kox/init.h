/* Set-up of the bus client: koxInit and koxEnd, the numbered library
 * variables, the IP version and local address, the trace levels and the
 * role setters of the controller, hub and spooler processes.
 *
 * koxInit runs once per process, before any other bus call, on one thread;
 * koxEnd runs at the end while no other bus call is active. The variable
 * setters and the role setters are meant for start-up, before other threads
 * make bus calls. Texts are copied in and out; the library keeps no caller
 * pointer. */
#ifndef KOX_INIT_H
#define KOX_INIT_H

#include "kox/client.h"
#include "kox/export.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

/* The numbered library variables: the `id` of koxGetVarInt, koxSetVarInt,
 * koxGetVarStr and koxSetVarStr (any other number gives 3). */
typedef enum KoxVarId {
  KOX_VAR_CONTROLLER_ADDRESS = 2,      /* text */
  KOX_VAR_CONTROLLER_PORT = 3,         /* int */
  KOX_VAR_SPOOLER_ADDRESS = 4,         /* text */
  KOX_VAR_SPOOLER_PORT = 5,            /* int */
  KOX_VAR_HUB_IP = 6,                  /* text; asks the controller */
  KOX_VAR_HUB_PORT = 7,                /* int; asks the controller once */
  KOX_VAR_ROBOT_NAME = 8,              /* text */
  KOX_VAR_DEFAULT_HUB_PORT = 9,        /* int, read only: 48002 */
  KOX_VAR_HUB_ADDRESS = 10,            /* text, read only */
  KOX_VAR_HUB_DOMAIN = 11,             /* text, read only */
  KOX_VAR_DEFAULT_CONTROLLER_PORT = 12, /* int, read only: 48000 */
  KOX_VAR_DEFAULT_SPOOLER_PORT = 13,   /* int, read only: 48001 */
  KOX_VAR_SESSION_IDENTITY = 14,       /* text */
  KOX_VAR_LOCAL_HOST_IP = 15,          /* text */
  KOX_VAR_HUB_NAME = 16,               /* text, read only */
  KOX_VAR_PROBE_ID = 17,               /* text */
  KOX_VAR_STRICT_BINDING = 18,         /* int */
  /* int: the largest frame (header plus data, bytes) a peer may announce;
   * 268435456 unless KOX_MAX_FRAME_SIZE says otherwise; at least 1024 (a
   * smaller value gives 3 and changes nothing) */
  KOX_VAR_MAX_FRAME_SIZE = 19,
  /* int: the bytes that frames still arriving may hold, all connections of
   * the process together; a connection whose frame would take them past it
   * is closed as sending an illegal frame. 1073741824 unless
   * KOX_MAX_INCOMPLETE_FRAMES_SIZE says otherwise; at least 1024 (a smaller
   * value gives 3 and changes nothing) */
  KOX_VAR_MAX_INCOMPLETE_FRAMES_SIZE = 20,
  /* int: the bytes of output that may wait to go out to slow peers of a
   * server, all connections of the process together; past it, connections
   * are closed, those whose output waited unread the longest first, until
   * it is back under.
   * 67108864 unless KOX_MAX_WAITING_OUTPUT_SIZE says otherwise; at least
   * 1024 (a smaller value gives 3 and changes nothing) */
  KOX_VAR_MAX_WAITING_OUTPUT_SIZE = 21,
  /* int: a connection whose output waiting to go out stays above this many
   * bytes for longer than the write's time-out is closed, however little
   * its peer reads meanwhile. 1048576 unless KOX_SLOW_READER_OUTPUT_SIZE
   * says otherwise; at least 1024 (a smaller value gives 3 and changes
   * nothing) */
  KOX_VAR_SLOW_READER_OUTPUT_SIZE = 22
} KoxVarId;

/* Sets up the process: environment (KOX_IP_VER, QUARLO_LOCAL_IP,
 * KOX_CONTROLLER_PORT, KOX_SPOOLER_PORT, KOX_STRICT_BINDING,
 * KOX_ROBOT_NAME), the network layer, the process-wide locks, the trace
 * levels, the controller address of robot.cfg (".", "../robot" or
 * "../../robot"), TLS and the character-set layer. 0 done (or done
 * before), 1 the network layer could not start, 2 it has the wrong
 * version. The process counts as set up even after 1 or 2. */
KOX_API int koxInit(void);

/* Tears down what koxInit made; 0. */
KOX_API int koxEnd(void);

/* Reads an int variable into *value: 0, or 3 for an id without an int
 * form or a NULL value. A size in force above 2147483647 (19 to 22, taken
 * from the environment, which allows up to 1099511627776) reads as
 * 2147483647. */
KOX_API int koxGetVarInt(int id, int *value);
/* Sets an int variable: 0, or 3 for an id without a settable int. */
KOX_API int koxSetVarInt(int id, int value);
/* Copies a text variable into buffer as strncpy does (the copy is not
 * terminated when it fills `size` bytes): 0, or 3 for an id without a text
 * form or a NULL buffer. Without a probe id, variable 17 gives 0 and leaves
 * the buffer as it was. */
KOX_API int koxGetVarStr(int id, char *buffer, int size);
/* Sets a text variable from a copy of text: 0, or 3 for an id without a
 * settable text or a NULL text. */
KOX_API int koxSetVarStr(int id, const char *text);
/* 0 for id 1, 3 otherwise; writes nothing. */
KOX_API int koxGetVarStruct(int id);

/* The IP version (bit 1 IPv4, bit 2 IPv6), 1 when none is set. */
KOX_API int koxGetIpVersion(void);
/* Sets the IP version and the KOX_IP_VER environment entry (removed for
 * versions below 2); 0. */
KOX_API int koxSetIpVersion(int version);
/* Makes `address` the controller and spooler address and sets the
 * QUARLO_LOCAL_IP environment entry (removed when the address is not a
 * numeric host): 0 done, -1 the environment could not be changed or the
 * address is NULL. */
KOX_API int koxSetLocalIp(const char *address);

/* Trace levels. kind must be 1 (else 3). Flag 1: message trace mode 1 and
 * message trace level `level` (mode 0 for a negative level); flag 2 the
 * same with mode 2 (wins over flag 1); flag 4: socket log level `level`
 * (10000 for a negative level). 0. */
KOX_API int koxTraceLevel(int kind, int flags, int level);
/* With a session: its socket trace level. Without: message trace mode 1,
 * message trace level `level`, socket log level level + 1. 0. */
KOX_API int koxSessTraceLevel(KoxSession *session, int level);
/* The TLS error log level (the session is not used); 0. */
KOX_API int koxSessErrorLevel(KoxSession *session, int level);
/* Adds "routing-N" entries with the local address to every frame sent
 * while on. */
KOX_API void koxSessShowRouting(int on);
/* Kept for callers; does nothing and returns 0. */
KOX_API int koxSessResponseTimeout(KoxSession *session, int seconds);

/* Enter and leave the LDAP lock (the library itself never takes it). */
KOX_API void koxLockLDAP(void);
KOX_API void koxUnlockLDAP(void);

/* Role setters of the services' own processes. Roles 598 (hub) and 599
 * (controller) take the five access levels and a probe id of "hub" or
 * "controller"; the controller also counts as checked in and takes the
 * robot name (NULL: the local host's). Other roles change nothing. 0. */
KOX_API int _koxSetIamController(int role, const int *access_levels,
                                 const char *robot_name);
/* Role 597 (spooler); 0. */
KOX_API int _koxSetIamSpooler(void);
/* Sets the hook a controller process logs in to its hub with (set it after
 * koxInit, which clears it); returns the client record. */
KOX_API KoxClient *_koxSetControllerLoginHandler(KoxControllerLoginHook hook);
/* Clears the session identity and runs the controller-login hook: its
 * status, or 3 when no hook is set. */
KOX_API int _controllerLogin(void);

KOX_EXTERN_C_END

#endif /* KOX_INIT_H */
