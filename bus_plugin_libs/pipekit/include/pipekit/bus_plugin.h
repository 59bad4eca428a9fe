/* The contract between a bus plug-in and the process that hosts it.
 *
 * A plug-in is a shared library that a host loads by path. It exports, in
 * plain C names:
 *
 *   configureEx           reads its configuration section and hands the
 *                         host its table of rows (bus_plugin_configure_ex)
 *   configure             the older form without host record and message
 *                         constructor, used only when configureEx is
 *                         missing (bus_plugin_configure)
 *   register_callbacks    adds its bus commands to the host's session
 *   unregister_callbacks  the reverse, before unloading
 *   unload                releases everything the plug-in holds
 *
 * Call order of a host: load; configureEx (else configure), and a non-zero
 * status ends the plug-in's life; take the row table (it stays valid and
 * unchanged until unload); register_callbacks when the host serves bus
 * commands; run the rows; unregister_callbacks with the same session;
 * unload; release the library. Rows, the table and every function pointer
 * taken from the plug-in are invalid from then on.
 *
 * Messages: each message a plug-in receives or returns is one PDS with
 * the bus header keys ("subject", "prid", "met_id", "dev_id", "origin",
 * "supp_key", ...) at the top level and the sender's data as the nested PDS
 * "udata".
 *
 * Ownership across a handler call: the in list's array stays the caller's;
 * each message of the in list passes to the handler, which either places
 * that same PDS in its out list or deletes it. The out list's array and
 * every PDS in it are the caller's after the call. A handler that fails
 * returns non-zero and still leaves in its out list the messages it made.
 *
 * Threads: the host chooses the threads; a plug-in accepts row calls and
 * bus command callbacks from different threads at once. */
#ifndef PIPEKIT_BUS_PLUGIN_H
#define PIPEKIT_BUS_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "kox/status.h"

KOX_EXTERN_C_BEGIN

/* Row kinds (the low 32 bits of the kind slot). */
enum {
  BUS_PLUGIN_INTERVAL = 2, /* an interval task, run on the host's timer */
  BUS_PLUGIN_MESSAGE = 3   /* a message stage, run on batches of messages */
};

/* A row's handler: (in list, in count, context, out list, out count).
 * Lists are pds_list pairs of a malloc'ed array of PDS pointers and a
 * count; an empty list may be (NULL, 0). A message stage appends its
 * output behind what the out list already holds (allocating the array when
 * it is (NULL, 0)); an interval task is given an empty out list and its
 * first three arguments are not used. */
typedef KoxStatus (*bus_plugin_handler)(PDS **in_list, uint64_t in_count,
                                        void *context, PDS ***out_list,
                                        uint64_t *out_count);

/* A row's basic function: run once per row by plughost. */
typedef KoxStatus (*bus_plugin_basic)(void);

/* One row of a plug-in's table. The table is an array of rows read by
 * separately built modules, so the layout is fixed: six 8-byte slots, 48
 * bytes a row, rows contiguous. `kind` holds the row kind in its low four
 * bytes: readers compare only those (bus_plugin_entry_kind), writers may
 * store the value as 64 bits. */
typedef struct bus_plugin_entry {
  const char *name;         /* the row's name (plug-in owned, constant) */
  int64_t kind;             /* BUS_PLUGIN_MESSAGE or BUS_PLUGIN_INTERVAL */
  bus_plugin_basic basic;   /* or NULL */
  int64_t interval;         /* period in the host's timer unit; 0 for a
                               message stage */
  int64_t reserved;         /* 0 */
  bus_plugin_handler handler; /* or NULL */
} bus_plugin_entry;

#ifdef __cplusplus
#define BUS_PLUGIN_LAYOUT(check) static_assert(check, "bus_plugin_entry layout")
#else
#define BUS_PLUGIN_LAYOUT(check) _Static_assert(check, "bus_plugin_entry layout")
#endif
BUS_PLUGIN_LAYOUT(sizeof(bus_plugin_entry) == 48);
BUS_PLUGIN_LAYOUT(offsetof(bus_plugin_entry, kind) == 8);
BUS_PLUGIN_LAYOUT(offsetof(bus_plugin_entry, basic) == 16);
BUS_PLUGIN_LAYOUT(offsetof(bus_plugin_entry, interval) == 24);
BUS_PLUGIN_LAYOUT(offsetof(bus_plugin_entry, reserved) == 32);
BUS_PLUGIN_LAYOUT(offsetof(bus_plugin_entry, handler) == 40);
#undef BUS_PLUGIN_LAYOUT

/* The row kind: the low 32 bits of the kind slot, whatever the upper half
 * holds. */
static inline int32_t bus_plugin_entry_kind(const bus_plugin_entry *entry) {
  return (int32_t)(uint32_t)((uint64_t)entry->kind & 0xFFFFFFFFu);
}

/* Made by the host: a new message PDS (the caller's) carrying `subject`
 * and, when given, `prid` in the host's header keys, built after `source`
 * (a message or NULL) and holding a copy of `udata` (or NULL) as "udata";
 * NULL when none can be made. */
typedef PDS *(*message_constructor)(PDS *source, PDS *udata, const char *prid,
                                    const char *subject);

/* The host's record of one loaded plug-in; opaque to the plug-in. */
typedef struct bus_plugin bus_plugin;

/* The exports, as a host looks them up. */
typedef KoxStatus (*bus_plugin_configure_ex)(bus_plugin *host,
                                             const char *config,
                                             const char *section,
                                             message_constructor constructor,
                                             bus_plugin_entry **rows,
                                             uint64_t *row_count);
typedef KoxStatus (*bus_plugin_configure)(const char *config,
                                          const char *section,
                                          bus_plugin_entry **rows,
                                          uint64_t *row_count);
typedef KoxStatus (*bus_plugin_session_call)(KoxSession *session);
typedef KoxStatus (*bus_plugin_unload)(void);

KOX_EXTERN_C_END

#endif /* PIPEKIT_BUS_PLUGIN_H */
