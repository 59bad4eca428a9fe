// Runs one message through the stages of a pipeline.
#include "pipeline.h"

#include <cstdlib>

#include "kox/log.h"
#include "list.h"

namespace kox::pipekit {
namespace {

const char* Text(const char* text) { return text != nullptr ? text : "(null)"; }

bool Holds(PDS** list, uint64_t count, PDS* pds) {
  for (uint64_t i = 0; i < count; ++i) {
    if (list[i] == pds) return true;
  }
  return false;
}

// After a failing stage the caller gets the stage's in list back, so the
// stage's own output must go: its array, and every message in it that is
// not also in the in list (a message passed on is still the in list's).
void DropFailedOutput(PDS** in, uint64_t in_count, PDS** out,
                      uint64_t out_count) {
  if (out == nullptr || out == in) return;
  for (uint64_t i = 0; i < out_count; ++i) {
    if (out[i] != nullptr && !Holds(in, in_count, out[i])) pdsDelete(out[i]);
  }
  std::free(out);
}

// Runs the stages on the list (*list, *count), which holds the message at
// the start. 0 or 1.
KoxStatus RunStages(const pds_pipeline& pipeline, void* context, PDS*** list,
                    uint64_t* count) {
  for (uint64_t i = 0; i < pipeline.stage_count; ++i) {
    const bus_plugin_entry& row = pipeline.stages[i];
    if (bus_plugin_entry_kind(&row) != BUS_PLUGIN_MESSAGE ||
        row.handler == nullptr) {
      continue;
    }
    PDS** next = nullptr;
    uint64_t next_count = 0;
    KoxStatus rc = row.handler(*list, *count, context, &next, &next_count);
    if (rc != KOX_OK) {
      koxLog(0,
             "FATAL ERROR: plugin callback (%s) failed -> RC=(%d) "
             "Reason=(%s). Pipeline ending.",
             Text(row.name), rc, koxError2Txt(rc));
      DropFailedOutput(*list, *count, next, next_count);
      return KOX_ERROR;
    }
    // A stage that hands back no array hands back no messages.
    if (next == nullptr) next_count = 0;
    if (next != *list) std::free(*list);
    *list = next;
    *count = next_count;
  }
  return KOX_OK;
}

}  // namespace

KoxStatus RunPipeline(const pds_pipeline& pipeline, PDS* message, PDS*** out,
                      uint64_t* out_count) {
  void* context = nullptr;
  const bool hooks =
      pipeline.pre_hook != nullptr && pipeline.post_hook != nullptr;
  if (hooks) pipeline.pre_hook(message, &context);

  KoxStatus result = KOX_INVALID_ARGUMENT;
  if (pipeline.stages != nullptr && out != nullptr && out_count != nullptr) {
    bool failed = false;
    PDS** list = AllocSlots(1, &failed);
    if (failed) {
      result = KOX_OUT_OF_RESOURCES;
    } else {
      list[0] = message;
      uint64_t count = 1;
      result = RunStages(pipeline, context, &list, &count);
      *out = list;
      *out_count = count;
    }
  }

  if (context != nullptr && hooks) pipeline.post_hook(context);
  return result;
}

}  // namespace kox::pipekit
