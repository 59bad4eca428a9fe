/* The process-wide client record of the bus client and the values exported
 * beside it.
 *
 * One record exists per process; `koxlib` points at it for the whole life of
 * the process. koxInit fills it, the probe check-in completes the identity
 * texts and koxEnd releases them. Texts marked "owned" are heap copies
 * (malloc) that belong to the record: callers read them and never free or
 * replace them. The session identity is read and written only under the
 * library's session-identity lock. The probe check-in, which the first
 * session of the process runs on whichever thread makes it, replaces the
 * identity texts, hub port and access levels (again after a failed
 * check-in, at the next session); read those once `checkin_state` is 2.
 * The check-in may also set the TLS mode (`ssl_mode`), which the library
 * reads and writes atomically, as connects on other threads read it.
 * Every other field is written during start-up, before other threads make
 * bus calls. */
#ifndef KOX_CLIENT_H
#define KOX_CLIENT_H

#include <stdint.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

/* Roles of the process (field `role`). */
enum {
  KOX_ROLE_PROBE = 0,
  KOX_ROLE_SPOOLER = 597,
  KOX_ROLE_HUB = 598,
  KOX_ROLE_CONTROLLER = 599
};

/* Check-in states (field `checkin_state`). */
enum {
  KOX_CHECKIN_NONE = 0,
  KOX_CHECKIN_RUNNING = 1,
  KOX_CHECKIN_DONE = 2
};

/* Number of access classes (field `access_levels`). */
#define KOX_ACCESS_CLASSES 5

/* Default ports of the three local services. */
#define KOX_DEFAULT_CONTROLLER_PORT 48000
#define KOX_DEFAULT_SPOOLER_PORT 48001
#define KOX_DEFAULT_HUB_PORT 48002

/* Size of the process-wide address buffers: texts of at most 127 bytes. */
#define KOX_ADDRESS_SIZE 128

struct CiCache;

/* Hook the controller process installs to log in to its hub; returns a
 * status code. */
typedef int (*KoxControllerLoginHook)(void);

typedef struct KoxClient {
  int32_t role;        /* KOX_ROLE_*; 0 by default */
  int32_t initialised; /* 1 between koxInit and koxEnd */
  char *domain;        /* owned; from the check-in */
  char *hub_domain;    /* owned; from the check-in */
  char *hub_name;      /* owned; from the check-in */
  char *hub_ip;        /* owned; from the check-in or variable 6 */
  int32_t hub_port;    /* from the check-in */
  char *hub_robot_name; /* owned; from the check-in */
  char *robot_name;    /* owned */
  char *robot_ip;      /* owned; from the check-in */
  int32_t robot_name_fixed; /* 1 once the robot name is settled */
  char *spooler_address; /* owned copy set by variable 4 */
  char *prid;          /* owned probe id */
  int32_t checkin_state; /* KOX_CHECKIN_* */
  int32_t access_levels[KOX_ACCESS_CLASSES]; /* defaults 0, 1, 2, 3, 4 */
  char *controller_prid; /* owned copy of KOXCPRID */
  char *sid;           /* owned session identity; session-identity lock */
  int64_t sid_time;    /* seconds when the SID was obtained */
  int32_t ci_used;     /* 1 once a configuration item was opened */
  struct CiCache *ci_cache; /* the process's configuration-item id cache */
  int32_t ssl_mode_fixed;
  int32_t ssl_mode;    /* 0 off, 1 on, 2 required */
  int32_t ssl_cert_done;
  char *ssl_cipher;    /* owned cipher list text */
  void *ssl_ctx;       /* the TLS context of the transport */
  int32_t ip_version;  /* bit 1 IPv4, bit 2 IPv6; 0 reads as 1 */
  const char *charset; /* "UTF-8" (a library constant) or NULL */
  int32_t charset_validate_level; /* negative: no string validation */
  int32_t charset_log_level;      /* negative: conversion lines silenced */
  KoxControllerLoginHook controller_login_hook;
} KoxClient;

/* The process's client record; never NULL. */
extern KOX_API KoxClient *koxlib;

/* Port of the controller (48000 unless KOX_CONTROLLER_PORT or library
 * variable 3 say otherwise). */
extern KOX_API int g_contport;

KOX_EXTERN_C_END

#endif /* KOX_CLIENT_H */
