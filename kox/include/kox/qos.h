/* QoS samples and definitions posted to the spooler.
 *
 * A QoSHandle carries one series (a QoS name on a source) across many
 * samples: its sample time, periodic or asynchronous type, maximum, sample
 * rate, stopwatch and the spooler session its samples go out on (opened by
 * the first post, kept open, closed by koxQoSFree). A sample is posted with
 * subject "QOS_MESSAGE"; a definition with "QOS_DEFINITION".
 *
 * Results are status codes (0 posted, 2 no spooler session, 3 invalid
 * argument, 8 no memory for the message, else the post's status).
 *
 * Threads: a handle has no lock; one thread uses a handle at a time. */
#ifndef KOX_QOS_H
#define KOX_QOS_H

#include <stdint.h>

#include "kox/export.h"

KOX_EXTERN_C_BEGIN

typedef struct QoSHandle QoSHandle;

/* The "samplevalue" that stands for "no value". */
#define KOX_QOS_NULL_VALUE (-987654321.0)

/* New periodic series (sample type 0). The source is copied; NULL or ""
 * takes the QoS host name (koxQoSHostname). The sample time is now. NULL
 * when the name is NULL, samplerate is 0 or less, memory runs out or no
 * host name can be found. `max` above 0 is sent as "samplemax". */
KOX_API QoSHandle *koxQoSCreate(const char *qos, const char *source,
                                int samplerate, double max);
/* New asynchronous series (sample type 1, samplerate -1); NULL as above. */
KOX_API QoSHandle *koxQoSCreateAsynch(const char *qos, const char *source,
                                      double max);
/* Closes the handle's spooler session and frees the handle. A bound
 * configuration item is left alone. NULL does nothing. */
KOX_API void koxQoSFree(QoSHandle *handle);

/* Replaces the sample time (seconds since 1970) sent with every later
 * sample; it is not refreshed per sample. NULL does nothing. */
KOX_API void koxQoSSetSampletime(QoSHandle *handle, int64_t seconds);
/* Stopwatch of the handle; NULL does nothing. */
KOX_API void koxQoSStart(QoSHandle *handle);
KOX_API void koxQoSStop(QoSHandle *handle);
/* Elapsed milliseconds of the stopwatch; -1 for NULL. */
KOX_API int koxQoSGetTimer(QoSHandle *handle);
/* The handle's source (owned by the handle), or NULL for NULL. */
KOX_API const char *koxQoSGetSource(QoSHandle *handle);

/* Posts one sample about `target` (see koxQoSPostMessage); 3 when the
 * handle or the target is NULL. */
KOX_API int koxQoSSendValue(QoSHandle *handle, const char *target, int value);
KOX_API int koxQoSSendValueStdev(QoSHandle *handle, const char *target,
                                 double value, double stdev);
/* Posts the NULL value -987654321.0. */
KOX_API int koxQoSSendNull(QoSHandle *handle, const char *target);
/* Posts the stopwatch's elapsed milliseconds; 3 also when that is
 * negative. */
KOX_API int koxQoSSendTimer(QoSHandle *handle, const char *target);
/* Posts one sample on the handle's spooler session (opened when it has
 * none), through the bound configuration item when there is one. A failed
 * post closes the session and is posted once more on a new one; the status
 * of that last post is returned. 0 posted; 2 no spooler session; 3 NULL
 * handle or target; 8 no memory for the message. */
KOX_API int koxQoSPostMessage(QoSHandle *handle, const char *target,
                              double value, double stdev);

/* One sample without a handle, on its own spooler session. 3 when qos or
 * target is NULL, sampletime or samplerate is 0, or source is NULL and no
 * host name can be found; else the post's status. */
KOX_API int koxQoSMessage(const char *qos, const char *source,
                          const char *target, int sampletime, double value,
                          double stdev, int samplerate, int max);

/* Posts a QoS definition ("type" 0 periodic, 1 asynchronous). `group` may
 * be NULL; 3 when name, description, unit or unit_short is NULL. */
KOX_API int koxQoSDefinition(const char *name, const char *group,
                             const char *description, const char *unit,
                             const char *unit_short, int hasmax, int isbool);
KOX_API int koxQoSDefinitionAsynch(const char *name, const char *group,
                                   const char *description, const char *unit,
                                   const char *unit_short, int hasmax,
                                   int isbool);
/* As koxQoSDefinition with a flags word (0x1 boolean, 0x2 has a maximum,
 * 0x2000 asynchronous, 0x4000 redefine) sent as "flags". */
KOX_API int koxQoSSendDefinition(const char *name, const char *group,
                                 const char *description, const char *unit,
                                 const char *unit_short, unsigned int flags);

/* The name samples report when no source is given: KOX_QOS_SOURCE when
 * set, else the local host name resolved to its canonical form. At most
 * `length` bytes and a NUL are written (the buffer holds length + 1).
 * Returns the buffer, or NULL when there is no host name (or no buffer). */
KOX_API char *koxQoSHostname(char *buffer, int length);
/* 1 when KOX_QOS_SOURCE is set, else 0. */
KOX_API int koxQoSSourceIsSet(void);

KOX_EXTERN_C_END

#endif /* KOX_QOS_H */
