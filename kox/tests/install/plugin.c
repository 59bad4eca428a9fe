/* A bus plug-in built against an installed pipekit, as a plug-in author
 * builds one: one message row whose basic function runs a message through
 * a one-stage pipeline. plughost loads it, configures it and runs the
 * basic function, which returns 0 when the message came through. */
#include <pipekit/bus_plugin.h>
#include <pipekit/pipekit.h>

static KoxStatus PassOn(PDS **in, uint64_t count, void *context, PDS ***out,
                        uint64_t *out_count) {
  (void)context;
  *out = in;
  *out_count = count;
  return KOX_OK;
}

static KoxStatus Basic(void);

static bus_plugin_entry rows[1] = {
    {"pass_on", BUS_PLUGIN_MESSAGE, Basic, 0, 0, PassOn}};

static KoxStatus Basic(void) {
  pds_pipeline pipeline = {rows, 1, NULL, NULL};
  PDS **list = NULL;
  uint64_t count = 0;
  PDS *message = pdsCreate();
  if (message == NULL) return KOX_OUT_OF_RESOURCES;
  KoxStatus rc = run_pds_through_pipeline(&pipeline, message, &list, &count);
  if (rc == KOX_OK && count != 1) rc = KOX_ERROR;
  pds_list_free(list, count);
  return rc;
}

KOX_API KoxStatus configureEx(bus_plugin *host, const char *config,
                              const char *section,
                              message_constructor constructor,
                              bus_plugin_entry **out_rows,
                              uint64_t *row_count) {
  (void)host;
  (void)config;
  (void)section;
  (void)constructor;
  *out_rows = rows;
  *row_count = 1;
  return KOX_OK;
}

KOX_API KoxStatus unload(void) { return KOX_OK; }
