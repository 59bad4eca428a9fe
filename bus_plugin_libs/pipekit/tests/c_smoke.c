/* The public headers of pipekit compile as C, and a C program links. */
#include <stdio.h>

#include "pipekit/bus_plugin.h"
#include "pipekit/pipekit.h"

/* Stage hands its input array straight back, so the runner keeps that array as the result and
   passes the single message through unchanged. */
static KoxStatus Stage(PDS **in, uint64_t n, void *context, PDS ***out,
                       uint64_t *out_n) {
  (void)context;
  *out = in;
  *out_n = n;
  return KOX_OK;
}

int main(void) {
  bus_plugin_entry rows[] = {{"stage", BUS_PLUGIN_MESSAGE, NULL, 0, 0, Stage}};
  pds_pipeline pipeline = {rows, 1, NULL, NULL};
  PDS **list = NULL;
  uint64_t count = 0;
  /* Two slots, each holding an empty message, are made and then released, array and messages
     together. */
  if (pds_list_create(&list, 2, 1) != KOX_OK) return 1;
  if (pds_list_free(list, 2) != KOX_OK) return 1;
  list = NULL;
  /* The one pass-through stage leaves exactly the one message put in. */
  if (run_pds_through_pipeline(&pipeline, pdsCreate(), &list, &count) !=
          KOX_OK ||
      count != 1) {
    return 1;
  }
  pds_list_free(list, count);
  puts("ok");
  return 0;
}
