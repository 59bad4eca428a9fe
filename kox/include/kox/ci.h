/* Configuration items: object ids of devices, configuration items and
 * metrics, the local information store "ktlcache" under KOX_ROOT, the
 * process-wide id cache, and posts and alarms bound to an item.
 *
 * Object ids are one letter ('D' device, 'C' configuration item, 'M'
 * metric) and the MD5 digest of their inputs as 32 upper-case hexadecimal
 * digits (33 characters and a NUL).
 *
 * The store holds ".robot_device_id" (the robot's device id as text) and
 * one file per id named "<id>.dev", "<id>.ci" or "<id>.met", each the byte
 * encoding of one PDS. Other programs read these files: their names and
 * bytes are an external format. A file is replaced whole (written to a
 * temporary file first), so a reader sees the old or the new content.
 *
 * Ownership: a CiHandle is made by one of the ciOpen... calls and released
 * by ciClose. Texts handed out (ciGetAttributeString, message ids) are
 * malloc'ed and freed by the caller (free or koxFree).
 *
 * Threads: a CiHandle has no lock; one thread uses a handle at a time. The
 * id cache has one process-wide lock and may be used from any thread. */
#ifndef KOX_CI_H
#define KOX_CI_H

#include <stdint.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/qos.h"
#include "kox/session.h"

KOX_EXTERN_C_BEGIN

typedef struct CiHandle CiHandle;
struct CiCache; /* the id cache; koxlib->ci_cache points at the process's */

/* Size of an object id with its NUL; the buffers of ids hold 40 bytes. */
#define CI_KEY_SIZE 34
/* Seconds after which a cached id is confirmed again (23 hours). */
#define CI_CACHE_REFRESH_SECONDS 82800

/* ---- Id cache ------------------------------------------------------------*/

/* Adds a copy of key and value, stamped now (no check for an existing key).
 * 0; 3 when an argument is NULL; 8 when memory runs out (the entries
 * already there stay). */
KOX_API int CacheAdd(struct CiCache *cache, const char *key,
                     const char *value);

/* The value of `key` (owned by the cache; valid until ciCleanup) or NULL
 * when the cache is NULL or the key is absent. *stamp (when given) receives
 * the entry's stamp as it was; an entry 82800 seconds old or more is
 * stamped now. */
KOX_API const char *CacheFind(struct CiCache *cache, const char *key,
                              int64_t *stamp);

/* Empties and frees the process's id cache; 0. Handles stay usable; the
 * next open makes a new cache. */
KOX_API int ciCleanup(void);

/* ---- Ids and the store ---------------------------------------------------*/

/* Writes the id `letter` + MD5(first + second + third) into `out`
 * (second and third may be NULL). 0; 3 when `out` is NULL, out_size is
 * below 34, or first is NULL or empty. */
KOX_API int ciCreateKey(char letter, const char *first, const char *second,
                        const char *third, char *out, int out_size);

/* Writes "<KOX_ROOT>/ktlcache" into the buffer. 0; 4 when KOX_ROOT is not
 * set (logged); 8 when size is below the length of KOX_ROOT + 10; 3 for a
 * NULL buffer. */
KOX_API int ciGetCachePath(char *buffer, int size);

/* Reads the robot's device id from ".robot_device_id" (its first line, line
 * end included, at most size - 1 characters), or creates the store and the
 * file from the robot name and the local host IP. 0 when the id is in the
 * buffer; 4 or 8 when the store's path cannot be made; 1 when the file
 * could not be written; 3 for a NULL buffer or a size below 1. */
KOX_API int ciInitRobotDeviceId(char *buffer, int size);

/* Reads ".robot_device_id" of the item's store as its source device id.
 * 0; 3 without handle; 4 when the file cannot be read. */
KOX_API int ciGetRobotDeviceId(CiHandle *handle);

/* Writes the ".met" file of the item's current metric id with the metric
 * type. 0 written; 1 not written; 3 without handle, type or metric id;
 * 8 when the file's content cannot be made. */
KOX_API int ciSaveMetric(CiHandle *handle, const char *metric_type);

/* ---- Items ---------------------------------------------------------------*/

/* Opens an item of the local device, or of a remote device (host; the ip
 * resolved from the host when NULL). NULL when an argument is missing, the
 * store or the robot's device id is not found, the host does not resolve,
 * the type holds a character other than an ASCII letter or digit, '-', '.'
 * or '_', or memory runs out (each logged). */
KOX_API CiHandle *ciOpenLocalDevice(const char *type, const char *name);
KOX_API CiHandle *ciOpenLocalDeviceEx(const char *type, const char *name,
                                      const char *probe);
/* Reads the device's ".dev" file; never writes the item's ".ci" file. */
KOX_API CiHandle *ciOpenRemoteDevice(const char *type, const char *name,
                                     const char *host, const char *ip,
                                     const char *probe);
KOX_API CiHandle *ciOpenRemoteDeviceEx(const char *type, const char *name,
                                       const char *host, const char *probe);
/* As ciOpenRemoteDevice when `read_device` is non-zero, else as
 * ciOpenRemoteDeviceNoLookupEx. */
KOX_API CiHandle *ciOpenRemoteDeviceForceSave(const char *type,
                                              const char *name,
                                              const char *host,
                                              const char *ip,
                                              const char *probe,
                                              int read_device);
KOX_API CiHandle *ciOpenRemoteDeviceNoLookup(const char *type,
                                             const char *name,
                                             const char *host,
                                             const char *ip);
KOX_API CiHandle *ciOpenRemoteDeviceNoLookupEx(const char *type,
                                               const char *name,
                                               const char *host,
                                               const char *ip,
                                               const char *probe);

/* Writes what is due ("<device>.dev", "<item>.ci") and frees the handle.
 * 0 nothing due or written; 1 a file could not be written; 8 no memory
 * for a file's content; 3 for NULL. */
KOX_API int ciClose(CiHandle *handle);

/* Supplemental attributes of the item's device (kept in its ".dev" file;
 * in memory only for a local item). Setting: 0 (also when the text is
 * already the same; the device is not marked for writing then), 3 for a
 * NULL argument, 7 when the attributes cannot be made, else the PDS
 * result (0 or 1). */
KOX_API int ciSetAttributeValue(CiHandle *handle, const char *name,
                                const char *value);
KOX_API int ciSetAttributeString(CiHandle *handle, const char *name,
                                 const char *value);
/* The number as text: "%f" with a fractional part, else "%.0f". */
KOX_API int ciSetAttributeNumber(CiHandle *handle, const char *name,
                                 double value);
/* 0 with a malloc'ed copy in *value; 1 absent; 3 when handle, attributes,
 * name or value is missing. */
KOX_API int ciGetAttributeString(CiHandle *handle, const char *name,
                                 char **value);
/* 3 when handle, attributes or name is missing; else the PDS removal
 * result (0 removed, 1 absent); the device is marked for writing. */
KOX_API int ciRemoveAttribute(CiHandle *handle, const char *name);

/* Appends the other item's device id to the device's relationship table
 * "device_relationship_table". 3 for NULL; 8 when the table cannot be
 * made; else the PDS error code. */
KOX_API int ciDeviceRelationship(CiHandle *handle, CiHandle *other);
/* Copies the first item's device id as the second's related device id.
 * 0; 3 for NULL. */
KOX_API int ciRelationship(CiHandle *first, CiHandle *second);

/* Writes the item into the log at level 0. */
KOX_API void ciDump(CiHandle *handle);

/* ---- Posts and alarms ----------------------------------------------------*/

/* Posts `data` (NULL: none) with `subject` on the session; with an item the
 * header also carries "dev_id" and "met_id". *message_id (when given) is
 * set to NULL, then to a malloc'ed copy of the spooler's "koxid". 0
 * posted; 2 no session or the frame could not be written; 8 no memory for
 * the header; 1 no, a wrong or an out-of-sequence reply; else the
 * spooler's status. */
KOX_API int ciSessionPostMessage(KoxSession *session, CiHandle *item,
                                 const char *subject, int priority,
                                 const char *suppression, PDS *data,
                                 char **message_id);
/* As ciSessionPostMessage on a new session to the spooler, closed after. */
KOX_API int ciPostMessage(CiHandle *item, const char *subject, int priority,
                          const char *suppression, PDS *data,
                          char **message_id);

/* Alarm (subject "alarm", priority = level 0..5, else 3 and nothing is
 * posted) about an item's metric (the metric is set first, as
 * ciSetMetric). A suppression key not beginning "y+" or "y-" is sent as
 * "y+000000000#" followed by the key. Text arguments may be NULL; empty
 * ones are left out. */
KOX_API int ciAlarmEx(CiHandle *item, const char *metric_type,
                      const char *message, int level,
                      const char *suppression, const char *subsystem,
                      const char *source, const char *token, PDS *values,
                      const char *custom_1, const char *custom_2,
                      const char *custom_3, const char *custom_4,
                      const char *custom_5, char **message_id);
KOX_API int ciAlarm(CiHandle *item, const char *metric_type,
                    const char *message, int level, const char *suppression,
                    const char *subsystem, const char *source,
                    char **message_id);
/* The same on the caller's session. */
KOX_API int ciSessionAlarmEx(KoxSession *session, CiHandle *item,
                             const char *metric_type, const char *message,
                             int level, const char *suppression,
                             const char *subsystem, const char *source,
                             const char *token, PDS *values,
                             const char *custom_1, const char *custom_2,
                             const char *custom_3, const char *custom_4,
                             const char *custom_5, char **message_id);
KOX_API int ciSessionAlarm(KoxSession *session, CiHandle *item,
                           const char *metric_type, const char *message,
                           int level, const char *suppression,
                           const char *subsystem, const char *source,
                           char **message_id);

/* Sets the item's metric id from the metric type and writes its ".met"
 * file when the id is new to the process or was last confirmed 82800
 * seconds ago or more. Nothing for NULL arguments. */
KOX_API void ciSetMetric(CiHandle *item, const char *metric_type);

/* Sets the metric as ciSetMetric and binds the item to the QoS series:
 * its samples then go out through ciSessionPostMessage with the item. The
 * item is borrowed: unbind before closing it. 0; 3 for a NULL argument. */
KOX_API int ciBindQoS(CiHandle *item, QoSHandle *qos, const char *metric_type);
/* Unbinds the series' item; 0; 3 for NULL. */
KOX_API int ciUnBindQoS(QoSHandle *qos);

KOX_EXTERN_C_END

#endif /* KOX_CI_H */
