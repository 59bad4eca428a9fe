/* pipekit: message lists and pipelines for bus plug-ins.
 *
 * A message list (pds_list) is always passed as two values: an array of
 * PDS pointers and an unsigned 64-bit count. The array comes from malloc
 * (so that any module of the process can grow or free it) and belongs to
 * whoever holds the list; the PDSs in it are owned separately, as each
 * call below says. An empty list may be (NULL, 0), and an empty list is an
 * empty result, never an error. Slots may be NULL; calls that delete PDSs
 * skip them.
 *
 * Results are KoxStatus codes: 0 done, 3 a required pointer argument is
 * NULL (or a list's array is NULL while its count is not 0): nothing
 * happened; 8 memory was not available: the caller's lists are as they
 * were and no out argument was written.
 *
 * Threads: the library keeps no state. Calls on different lists may run on
 * any threads; a list must not be changed by two threads at once. The
 * pipeline runner calls the hooks and stages on the caller's thread.
 *
 * The library logs through the process's kox_shared log. */
#ifndef PIPEKIT_PIPEKIT_H
#define PIPEKIT_PIPEKIT_H

#include <stddef.h>
#include <stdint.h>

#include "kox/export.h"
#include "kox/pds.h"
#include "kox/status.h"
#include "pipekit/bus_plugin.h"

KOX_EXTERN_C_BEGIN

/* A pipeline: stages run in order on one message. Only rows of kind
 * BUS_PLUGIN_MESSAGE with a handler are run. When both hooks are set, the
 * pre-hook makes a per-message context (handed to every stage) and the
 * post-hook releases it; with only one of them set neither runs. The hooks'
 * results are not looked at. The record and its rows belong to whoever
 * built them. */
typedef struct pds_pipeline {
  bus_plugin_entry *stages;
  uint64_t stage_count;
  KoxStatus (*pre_hook)(PDS *message, void **context);
  KoxStatus (*post_hook)(void *context);
} pds_pipeline;

/* Visitor of pds_list_apply_func; its result is not looked at. */
typedef int (*pds_list_func)(PDS *pds, void *user);
/* Predicate of the filters: 0 keeps the PDS, 2 puts it in neither output,
 * anything else sends it to the rest. */
typedef int (*pds_list_predicate)(PDS *pds, void *a, void *b);

/* *out = a new list of n slots, NULL or (with_pds non-zero) each holding a
 * new empty PDS; n of 0 gives (NULL, 0). 3 for a NULL out; 8 when the
 * array or a PDS cannot be made (nothing is left behind). */
KOX_API KoxStatus pds_list_create(PDS ***out, uint64_t n, int with_pds);

/* Grows the list (*list, *count) by one slot holding `pds`, which the list
 * now holds. 3 when list, count or pds is NULL. */
KOX_API KoxStatus pds_list_add(PDS ***list, uint64_t *count, PDS *pds);

/* Moves the PDS pointers of (other, other_count) behind those of
 * (*list, count), in order, sets the other list's slots to NULL (its array
 * stays the caller's) and writes the joined count to *new_count. Joining a
 * list with no slots (other_count 0) changes nothing but *new_count. 3 when
 * list, other or new_count is NULL. */
KOX_API KoxStatus pds_list_join(PDS ***list, uint64_t count, PDS **other,
                                uint64_t other_count, uint64_t *new_count);

/* *out = a new array holding the same PDS pointers (the PDSs are shared,
 * not copied); (NULL) for a count of 0. 3 when out or list is NULL. */
KOX_API KoxStatus pds_list_copy(PDS ***out, PDS **list, uint64_t count);

/* Deletes every PDS of the list and frees the array. 3 for a NULL list. */
KOX_API KoxStatus pds_list_free(PDS **list, uint64_t count);

/* Calls fn(slot, user) for each slot in order (empty slots included). 3
 * when list or fn is NULL. */
KOX_API KoxStatus pds_list_apply_func(PDS **list, uint64_t count,
                                      pds_list_func fn, void *user);

/* (*out, *out_count) = the PDSs for which predicate(pds, a, b) is 0, in
 * order. The input list and the PDSs stay as they are; an output that gets
 * nothing is (NULL, 0). 3 when list, predicate or an out argument is
 * NULL. */
KOX_API KoxStatus pds_list_filter_by_func(PDS **list, uint64_t count,
                                          pds_list_predicate predicate,
                                          void *a, void *b, PDS ***out,
                                          uint64_t *out_count);

/* As pds_list_filter_by_func, also giving the rest: predicate 0 kept, 2 in
 * neither output (the caller's to delete), anything else the rest. */
KOX_API KoxStatus pds_list_filter_by_func_with_remainder(
    PDS **list, uint64_t count, pds_list_predicate predicate, void *a,
    void *b, PDS ***kept, uint64_t *kept_count, PDS ***rest,
    uint64_t *rest_count);

/* Keeps the PDSs whose top-level text "subject" equals one of the
 * subjects byte for byte. */
KOX_API KoxStatus pds_list_filter_by_subject(PDS **list, uint64_t count,
                                             const char *const *subjects,
                                             uint64_t subject_count,
                                             PDS ***out, uint64_t *out_count);

/* As pds_list_filter_by_subject, also giving the rest: PDSs with another
 * subject (every PDS with a subject when subject_count is 0) go to the
 * rest; PDSs without a "subject", and every PDS when subjects is NULL, go
 * to neither output. */
KOX_API KoxStatus pds_list_filter_by_subject_with_remainder(
    PDS **list, uint64_t count, const char *const *subjects,
    uint64_t subject_count, PDS ***kept, uint64_t *kept_count, PDS ***rest,
    uint64_t *rest_count);

/* Runs `message` through the stages of `pipeline`, starting from the
 * one-message list (message, 1); each stage's output list is the next
 * one's input. Writes the final list to (*out, *out_count): the caller owns
 * the array and the PDSs in it (a message a stage drops is deleted by that
 * stage).
 *
 * 0 done. 1 a stage failed: it is logged at level 0, no further stage
 * runs, and the out list is the failing stage's in list as it stood: a
 * failing stage must delete none of its in list's messages; what it left
 * in its own out list is deleted unless it is one of those messages, and
 * its array is freed. 3 a NULL pipeline or message (nothing happens), or a
 * pipeline without stages or a NULL out argument (the hooks still run). 8
 * no memory for the start list. On 3 and 8 the message stays the
 * caller's and no out argument is written. */
KOX_API KoxStatus run_pds_through_pipeline(pds_pipeline *pipeline,
                                           PDS *message, PDS ***out,
                                           uint64_t *out_count);

KOX_EXTERN_C_END

#endif /* PIPEKIT_PIPEKIT_H */
