/*
 * Runs a metrics post-processing plug-in on the message bus. plugin_configure reads the settings
 * file, builds a three-stage pds_pipeline (store the sample, evaluate alarms, filter QoS messages)
 * and hands the host four entry rows: one message handler and three interval handlers.
 * on_message_process_message sorts each batch and sends every usable QOS_MESSAGE through the
 * pipeline one at a time, then passes the other messages on after them. One plugin_state, reached
 * through state(), holds the settings, pipeline, counters and a mutex that the message and
 * interval handlers and every command take before touching the shared maps. plugin_unload persists
 * the contexts, cleans up and only then drops the settings.
 */
#include "plugin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "alarm_templates.h"
#include "alarms.h"
#include "buckets.h"
#include "counter.h"
#include "kox/cfg.h"
#include "kox/dispatch.h"
#include "kox/log.h"
#include "matching.h"
#include "metric_context.h"
#include "pipekit/pipekit.h"
#include "probe_config.h"
#include "qos_definitions.h"

namespace metricbase {
namespace {

constexpr char kVersion[] = "7.96";
constexpr char kBuildNumber[] = "7.96.3413";
constexpr char kBuildDate[] = "Oct 18 2018";
constexpr int kAccessCommands = 3;  // like "_stop"

// Values from the "setup" section of the configuration file; each keeps its default here when that
// file cannot be opened.
struct plugin_settings {
  std::string config_path;
  int32_t send_baselines = 1;
  int32_t baseline_wait_period = 0;
  int32_t log_messages = 0;
};

// The stages and pipeline are built once and reused by later plugin_configure calls until
// plugin_cleanup frees them; the counters are created the same way and are destroyed there too.
struct plugin_state {
  std::mutex lock;
  std::unique_ptr<plugin_settings> settings;  // kept until the library goes
  message_constructor constructor = nullptr;
  bus_plugin_entry* stages = nullptr;
  pds_pipeline* pipeline = nullptr;
  counter* processed = nullptr;
  counter* filtered = nullptr;
  bool configured = false;
};

// A function-local static, so there is a single state per loaded library and it is built on first
// use.
plugin_state& state() {
  static plugin_state s;
  return s;
}

const char* const kQosSubjects[] = {"QOS_MESSAGE"};

// plugin_configure reports exactly 4 rows from this table, so the table and that count must change
// together.
bus_plugin_entry entry_table[] = {
    {"on_message_process_message", BUS_PLUGIN_MESSAGE, nullptr, 0, 0,
     on_message_process_message},
    {"on_interval_produce_baselines", BUS_PLUGIN_INTERVAL, nullptr, 60, 0,
     on_interval_produce_baselines},
    {"on_interval_persist", BUS_PLUGIN_INTERVAL, nullptr, 60, 0,
     on_interval_persist},
    {"on_interval_housekeeping", BUS_PLUGIN_INTERVAL, nullptr, 5, 0,
     on_interval_housekeeping},
};

// Uses the clock hook in baselines_state when one is set, otherwise wall-clock seconds.
int64_t now_seconds() {
  baseline_clock clock = baselines_state().now;
  return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

const char* text_or(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

// Silent (returns 0) unless settings exist, log_messages is on and the log level is at least 5;
// only then are a null label, a null list or an empty list reported, as 3. Null entries are
// skipped without a line.
int dump_message_list(const char* label, PDS** list, uint64_t count) {
  plugin_settings* settings = state().settings.get();
  if (settings == nullptr || settings->log_messages == 0 ||
      koxLogGetLevel() < 5) {
    return 0;
  }
  if (label == nullptr || list == nullptr || count == 0) return 3;
  koxLog(5,
         "===============PLUGIN PIPELINE %s (%d messages)=============", label,
         static_cast<int>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (list[i] == nullptr) continue;
    std::string title = "PDS[" + std::to_string(i) + "]";
    koxLogPds(list[i], title.c_str(), 5, 0);
  }
  koxLog(5, "=============================================================");
  return 0;
}

// Moves the messages of (list, n) behind the out list and empties their
// slots; the array stays the caller's. When the out list cannot grow the
// messages are deleted.
void pass_on(PDS*** out, uint64_t* out_count, PDS** list, uint64_t n) {
  if (list == nullptr || n == 0) return;
  uint64_t joined = 0;
  // On success the joined count replaces *out_count, so later calls append behind these messages.
  if (pds_list_join(out, *out_count, list, n, &joined) == KOX_OK) {
    *out_count = joined;
    return;
  }
  koxLog(0, "(Metric Plugin): out of memory, %d messages lost",
         static_cast<int>(n));
  // The caller frees only the array, so deleting here is what keeps the lost messages from
  // leaking.
  for (uint64_t i = 0; i < n; ++i) {
    pdsDelete(list[i]);
    list[i] = nullptr;
  }
}

// A QoS message of a configured probe must carry a udata with a finite
// "samplevalue" (a NaN or an infinity would spoil every later baseline of
// its hours) and a "sampletime"; others are passed on untouched. How old or
// new the time is does not matter: every time has its week slot and hour
// of week, so a backlog or a robot with a wrong clock keeps its samples.
bool sample_is_usable(PDS* message) {
  char* prid = nullptr;
  // A missing prid becomes null, and null is what is_configured_probe is asked about.
  if (pdsGet_CPCH(message, "prid", &prid) != 0) prid = nullptr;
  // Returning true here lets the message into the pipeline without its udata being checked.
  if (is_configured_probe(prid) == 0 && probe_wildcard() == 0) return true;
  PDS* udata = nullptr;
  if (pdsGet_CPDS(message, "udata", &udata) != 0 || udata == nullptr) {
    return false;
  }
  int64_t time = 0;
  double value = 0.0;
  char* qos = nullptr;
  // All four reads must succeed, the value must be finite and qos must be non-empty; one failure
  // makes the sample unusable.
  bool ok = pdsGet_TIME(udata, "sampletime", &time) == 0 &&
            pdsGet_F(udata, "samplevalue", &value) == 0 &&
            std::isfinite(value) && pdsGet_CPCH(udata, "qos", &qos) == 0 &&
            qos != nullptr && qos[0] != '\0';
  // The udata is released on both outcomes, after every field has been read from it.
  pdsDelete(udata);
  return ok;
}

// The message's "subject" ("" when it has none).
const char* subject_of(PDS* message) {
  char* text = nullptr;
  // Returning "" rather than null lets the callers pass the result straight to strcmp.
  if (pdsGet_CPCH(message, "subject", &text) != 0 || text == nullptr) return "";
  return text;
}

// ---- Stages ---------------------------------------------------------------

int store_sample_visitor(PDS* message, void* record) {
  // Called for each message of the list, with the stage context as the record that store_sample
  // fills.
  return guarded(__func__, [&] { return store_sample(message, record); });
}

// Stores the samples but hands the same input array on as its output; with no context nothing is
// stored and the list still passes through.
KoxStatus baseline_stage(PDS** in, uint64_t n, void* context, PDS*** out,
                         uint64_t* out_n) {
  return guarded(__func__, [&]() -> KoxStatus {
    if (context != nullptr) {
      pds_list_apply_func(in, n, store_sample_visitor, context);
    }
    *out = in;
    *out_n = n;
    return KOX_OK;
  });
}

// The output is a fresh copy of the input list, and alarms are evaluated from the first message
// only, possibly adding to that output. With a context and n of 0 the output is null and empty,
// and KOX_INVALID_ARGUMENT is returned.
KoxStatus evaluate_alarms_stage(PDS** in, uint64_t n, void* context, PDS*** out,
                                uint64_t* out_n) {
  return guarded(__func__, [&]() -> KoxStatus {
    PDS** copy = nullptr;
    if (n != 0 && pds_list_copy(&copy, in, n) != KOX_OK) {
      return KOX_OUT_OF_RESOURCES;
    }
    *out = copy;
    *out_n = n;
    if (context == nullptr) return KOX_OK;
    if (n == 0) return KOX_INVALID_ARGUMENT;
    auto* record = static_cast<message_context*>(context);
    if (record->matches != nullptr) {
      evaluate_message_alarms(in[0], record, out, out_n);
    }
    return KOX_OK;
  });
}

// Keeps a message (returns 0) only when it has matches and list_publishes_qos says so; with no
// matches keep stays 0 and the message is deleted and counted as filtered. The log name is the
// metric's name, or else the message's met_id.
int filter_qos_message(PDS* message, void* context, void*) {
  if (context == nullptr) return 0;
  auto* record = static_cast<message_context*>(context);
  const char* name = nullptr;
  int keep = 0;
  if (record->matches != nullptr && record->matches->count > 0) {
    keep = list_publishes_qos(record->matches);
    if (record->metric != nullptr) name = record->metric->name();
  }
  if (name == nullptr) {
    char* met_id = nullptr;
    if (pdsGet_CPCH(message, "met_id", &met_id) == 0) name = met_id;
  }
  koxLog(4, "(Metric Plugin): %s %s", text_or(name, "(null)"),
         keep ? "publishing" : "filtering");
  if (keep) return 0;
  pdsDelete(message);
  counter_add(state().filtered, 1);
  return 2;  // in neither output: deleted here
}

// Splits the list by subject: QOS_MESSAGE entries go through filter_qos_message, and every other
// message is appended after those kept. The qos and rest arrays are freed with free once their
// messages have moved; if the join fails, the remaining messages are deleted.
KoxStatus filter_stage(PDS** in, uint64_t n, void* context, PDS*** out,
                       uint64_t* out_n) {
  return guarded(__func__, [&]() -> KoxStatus {
    if (context == nullptr) {
      *out = in;
      *out_n = n;
      return KOX_OK;
    }
    PDS** qos = nullptr;
    uint64_t qos_n = 0;
    PDS** rest = nullptr;
    uint64_t rest_n = 0;
    KoxStatus rc = pds_list_filter_by_subject_with_remainder(
        in, n, kQosSubjects, 1, &qos, &qos_n, &rest, &rest_n);
    if (rc != KOX_OK) return rc;
    PDS** kept = nullptr;
    uint64_t kept_n = 0;
    if (qos_n != 0) {
      rc = pds_list_filter_by_func(qos, qos_n, filter_qos_message, context,
                                   nullptr, &kept, &kept_n);
      if (rc != KOX_OK) {
        std::free(qos);
        std::free(rest);
        return rc;
      }
    }
    std::free(qos);
    if (rest_n != 0) {
      uint64_t joined = 0;
      if (pds_list_join(&kept, kept_n, rest, rest_n, &joined) == KOX_OK) {
        kept_n = joined;
      } else {
        for (uint64_t i = 0; i < rest_n; ++i) pdsDelete(rest[i]);
      }
    }
    std::free(rest);
    *out = kept;
    *out_n = kept_n;
    return KOX_OK;
  });
}

// Installed as the pipeline's hooks in plugin_configure; prepare_message_context fills the context
// pointer and release_message_context is given it back.
KoxStatus pre_hook(PDS* message, void** context) {
  return guarded(__func__,
                 [&] { return prepare_message_context(message, context); });
}
KoxStatus post_hook(void* context) {
  return guarded(__func__, [&] { return release_message_context(context); });
}

// ---- Commands -------------------------------------------------------------

const char* request_text(PDS* body, const char* key) {
  // Null when there is no body or the key cannot be read.
  char* text = nullptr;
  if (body == nullptr || pdsGet_CPCH(body, key, &text) != 0) return nullptr;
  return text;
}

// A missing or empty probe is refused with KOX_INVALID_ARGUMENT. Otherwise the probe's alarms are
// cleared and it is reconfigured under one lock, and the reply carries reconfigure_probe's code.
int reconfig_plugin(KoxCallback* record, PDS* body) {
  return guarded(__func__, [&]() -> int {
    const char* probe = request_text(body, "probe");
    koxLog(5, "%s - reconfig probe '%s'", "reconfig_plugin",
           text_or(probe, "(null)"));
    if (probe == nullptr || probe[0] == '\0') {
      koxCallbackReply(record, KOX_INVALID_ARGUMENT, nullptr);
      return 0;
    }
    int rc = 0;
    {
      std::scoped_lock lock(state().lock);
      clear_probe_alarms(probe);
      rc = reconfigure_probe(probe);
    }
    koxCallbackReply(record, rc, nullptr);
    return 0;
  });
}

// Only raises force_baselines under the lock; the reply goes out before any baseline is produced.
int produce_baselines_command(KoxCallback* record, PDS*) {
  return guarded(__func__, [&]() -> int {
    std::scoped_lock lock(state().lock);
    koxLog(1, "Baselines will be queued for output");
    baselines_state().force_baselines = 1;
    koxCallbackReply(record, KOX_OK, nullptr);
    return 0;
  });
}

// The probe may be null when the body lacks it. A non-zero code discards any partial reply, so the
// caller then gets the code with no body.
int get_config(KoxCallback* record, PDS* body) {
  return guarded(__func__, [&]() -> int {
    PDS* reply = nullptr;
    int rc = 0;
    {
      std::scoped_lock lock(state().lock);
      rc = probe_map_to_PDS(request_text(body, "probe"), &reply);
    }
    if (rc != 0) {
      pdsDelete(reply);
      reply = nullptr;
    }
    koxCallbackReply(record, rc, reply);
    pdsDelete(reply);
    return 0;
  });
}

// Every count is read under one lock, so they describe a single moment; a map that does not exist
// reports 0. current_hour comes from now_seconds cut to int32_t.
int plugin_info(KoxCallback* record, PDS*) {
  return guarded(__func__, [&]() -> int {
    PDS* reply = pdsCreate();
    if (reply == nullptr) {
      koxCallbackReply(record, KOX_ERROR, nullptr);
      return 0;
    }
    {
      std::scoped_lock lock(state().lock);
      plugin_state& s = state();
      string_map* open = open_alarms();
      string_map* tracked = matched_definitions();
      string_map* stored = qos_map();
      pdsPut_PCH(reply, "version", kVersion);
      pdsPut_PCH(reply, "build_number", kBuildNumber);
      pdsPut_PCH(reply, "build_date", kBuildDate);
      pdsPut_INT(reply, "alarms_sent", counter_get(alarms_sent_counter()));
      pdsPut_INT(
          reply, "currently_open_alarms",
          open != nullptr ? static_cast<int32_t>(string_map_size(open)) : 0);
      pdsPut_INT(reply, "qos_msgs_processed", counter_get(s.processed));
      pdsPut_INT(reply, "qos_msgs_filtered", counter_get(s.filtered));
      pdsPut_INT(reply, "tracked_metrics",
                 tracked != nullptr
                     ? static_cast<int32_t>(string_map_size(tracked))
                     : 0);
      pdsPut_INT(reply, "stored_metrics",
                 stored != nullptr
                     ? static_cast<int32_t>(string_map_size(stored))
                     : 0);
      pdsPut_INT(
          reply, "current_hour",
          get_hour_of_week_from_long(static_cast<int32_t>(now_seconds())));
    }
    koxCallbackReply(record, KOX_OK, reply);
    pdsDelete(reply);
    return 0;
  });
}

// Writes every context in the QoS map under the lock and always replies KOX_OK.
int persist_command(KoxCallback* record, PDS*) {
  return guarded(__func__, [&]() -> int {
    {
      std::scoped_lock lock(state().lock);
      persist_contexts(qos_map());
    }
    koxCallbackReply(record, KOX_OK, nullptr);
    return 0;
  });
}

// An unknown or missing metid still replies KOX_OK, but with no body.
int metricbase_info(KoxCallback* record, PDS* body) {
  return guarded(__func__, [&]() -> int {
    PDS* reply = nullptr;
    {
      std::scoped_lock lock(state().lock);
      const char* met_id = request_text(body, "metid");
      metric_context* context =
          met_id != nullptr ? find_metric_context(met_id) : nullptr;
      if (context != nullptr) reply = context_to_pds(context);
    }
    koxCallbackReply(record, KOX_OK, reply);
    pdsDelete(reply);
    return 0;
  });
}

// Same empty-probe check as reconfig_plugin, but only clears alarms without reconfiguring.
int clear_alarms_command(KoxCallback* record, PDS* body) {
  return guarded(__func__, [&]() -> int {
    const char* probe = request_text(body, "probe");
    if (probe == nullptr || probe[0] == '\0') {
      koxCallbackReply(record, KOX_INVALID_ARGUMENT, nullptr);
      return 0;
    }
    {
      std::scoped_lock lock(state().lock);
      clear_probe_alarms(probe);
    }
    koxCallbackReply(record, KOX_OK, nullptr);
    return 0;
  });
}

// Writes one level-1 log line per stored context (key, qos, source, target) while holding the
// lock; the reply carries no data.
int get_metrics_command(KoxCallback* record, PDS*) {
  return guarded(__func__, [&]() -> int {
    {
      std::scoped_lock lock(state().lock);
      string_map_iter* it =
          qos_map() != nullptr ? string_map_iter_new(qos_map()) : nullptr;
      const char* key = nullptr;
      void* value = nullptr;
      while (it != nullptr && string_map_iter_next(it, &key, &value) == 1) {
        auto* context = static_cast<metric_context*>(value);
        koxLog(1, "(Metric Plugin): %s  %s\t%s\t%s", key, context->qos.c_str(),
               context->source.c_str(), context->target.c_str());
      }
      string_map_iter_free(it);
    }
    koxCallbackReply(record, KOX_OK, nullptr);
    return 0;
  });
}

struct command_row {
  const char* name;
  KoxCommandBodyHandler handler;
  const char* params;
  int access;
};

// Rows that change state (reconfig, produce baselines, persist, clear alarms) get kAccessCommands,
// and the read-only ones get 0.
const command_row kCommands[] = {
    {"reconfig_plugin", reconfig_plugin, "probe,cfg_path", kAccessCommands},
    {"metric_plugin_produce_baselines", produce_baselines_command, "",
     kAccessCommands},
    {"metric_plugin_get_config", get_config, "probe", 0},
    {"metric_plugin_info", plugin_info, "", 0},
    {"metric_plugin_persist", persist_command, "", kAccessCommands},
    {"metric_metricbase_info", metricbase_info, "metid", 0},
    {"metric_plugin_clear_alarms", clear_alarms_command, "probe",
     kAccessCommands},
    {"metric_plugin_get_metrics", get_metrics_command, "", 0},
};

// If the file cannot be opened, the default alarms and probes are not read either, and the
// settings keep their defaults.
void read_settings(plugin_settings* settings, const char* path) {
  CfgHandle* cfg = cfgOpen(path, 1);
  if (cfg == nullptr) {
    koxLog(0, "(Metric Plugin): Unable to read %s. Alarms may be mallformed!!",
           path);
    return;
  }
  settings->log_messages = cfgKeyReadYesNo(cfg, "setup", "log_messages", 0);
  settings->send_baselines = cfgKeyReadYesNo(cfg, "setup", "send_baselines", 1);
  settings->baseline_wait_period =
      cfgKeyReadInt(cfg, "setup", "baseline_wait_period", 0);
  cfgClose(cfg);
  read_default_alarms(path);
  read_probes_from_metric_cfg(path, nullptr);
}

}  // namespace

// The settings are created before the argument checks, so they exist even when the call is
// refused. mkdir's result is not checked. Settings are read only when both config and section are
// non-null, and section is used for nothing else. send_baselines is copied after the read, so
// without a file it is 1.
KoxStatus plugin_configure(const char* config, const char* section,
                           message_constructor constructor,
                           bus_plugin_entry** rows, uint64_t* row_count) {
  plugin_state& s = state();
  if (s.settings == nullptr) s.settings = std::make_unique<plugin_settings>();
  ::mkdir("./../metrics/", 0755);
  if (constructor == nullptr) return KOX_INVALID_ARGUMENT;
  if (rows == nullptr || row_count == nullptr) return KOX_INVALID_ARGUMENT;
  // Held to the end, so no handler or command sees a half-configured state.
  std::scoped_lock lock(s.lock);
  s.constructor = constructor;
  create_probe_map();
  initialize_qos_map();
  install_matched_definitions_reset();
  install_alarm_hooks();
  // This guard lets a second configure call reuse the stages and pipeline instead of building them
  // again.
  if (s.stages == nullptr) {
    s.stages = new bus_plugin_entry[3]{
        {"baseline", BUS_PLUGIN_MESSAGE, nullptr, 0, 0, baseline_stage},
        {"evaluate_alarms", BUS_PLUGIN_MESSAGE, nullptr, 0, 0,
         evaluate_alarms_stage},
        {"filter", BUS_PLUGIN_MESSAGE, nullptr, 0, 0, filter_stage}};
    s.pipeline = new pds_pipeline{s.stages, 3, pre_hook, post_hook};
  }
  *rows = entry_table;
  *row_count = 4;
  if (s.processed == nullptr) s.processed = counter_create();
  if (s.filtered == nullptr) s.filtered = counter_create();
  prepare_templates();
  baseline_state& b = baselines_state();
  b.constructor = constructor;
  if (config != nullptr && section != nullptr) {
    s.settings->config_path = config;
    set_metric_cfg_path(config);
    read_settings(s.settings.get(), config);
  } else {
    koxLog(2, "(Metric Plugin): FileName {%s) or configSection (%s) is NULL",
           text_or(config, "(null)"), text_or(section, "(null)"));
  }
  b.send_baselines = s.settings->send_baselines;
  read_all_contexts(qos_map());
  s.configured = true;
  koxLog(0, "Metrics post-processing plugin [%s %s] %s", kBuildNumber,
         kBuildDate, "successfully loaded and configured");
  return KOX_OK;
}

KoxStatus plugin_register_callbacks(KoxSession* session) {
  if (session == nullptr) return KOX_INVALID_ARGUMENT;
  for (const command_row& c : kCommands) {
    koxSessionAddCallbackPds(session, c.name, c.handler, c.params, c.access);
  }
  return KOX_OK;
}

// Frees the pipeline before its stage array and resets baseline_state to its defaults; the
// settings survive, and only plugin_unload drops them.
void plugin_cleanup() {
  plugin_state& s = state();
  std::scoped_lock lock(s.lock);
  release_templates();
  destroy_open_alarms();
  delete s.pipeline;
  s.pipeline = nullptr;
  delete[] s.stages;
  s.stages = nullptr;
  destroy_qos_map();
  destroy_matched_definitions();
  destroy_probe_map();
  free_qos_definitions();
  counter_destroy(&s.processed);
  counter_destroy(&s.filtered);
  baselines_state() = baseline_state{};
  s.constructor = nullptr;
  s.configured = false;
}

// The lock's scope ends before plugin_cleanup, which takes the same std::mutex again; holding it
// across that call would deadlock because the mutex is not recursive.
KoxStatus plugin_unload() {
  {
    std::scoped_lock lock(state().lock);
    if (qos_map() != nullptr) persist_contexts(qos_map());
  }
  plugin_cleanup();
  state().settings.reset();
  return KOX_OK;
}

KoxStatus on_message_process_message(PDS** in, uint64_t in_count, void*,
                                     PDS*** out, uint64_t* out_count) {
  return guarded(__func__, [&]() -> KoxStatus {
    if (in == nullptr || in_count == 0 || out == nullptr ||
        out_count == nullptr) {
      return KOX_INVALID_ARGUMENT;
    }
    // A non-null *out with a count is kept, and new messages are appended behind it.
    if (*out == nullptr && *out_count != 0) return KOX_INVALID_ARGUMENT;
    plugin_state& s = state();
    std::scoped_lock lock(s.lock);
    if (s.pipeline == nullptr) return KOX_INVALID_ARGUMENT;
    dump_message_list("START", in, in_count);
    // The batch is sorted once, before any message runs: the filter stage
    // deletes the QoS messages it drops, so after the first run no message of
    // the input list may be looked at again. QoS messages go to the front in
    // order, the others (those without a subject too) to the back.
    auto* sorted = static_cast<PDS**>(std::malloc(in_count * sizeof(PDS*)));
    // On failure every input message is deleted, since none can be passed on.
    if (sorted == nullptr) {
      koxLog(0, "(Metric Plugin): out of memory, %d messages lost",
             static_cast<int>(in_count));
      for (uint64_t i = 0; i < in_count; ++i) pdsDelete(in[i]);
      return KOX_OUT_OF_RESOURCES;
    }
    uint64_t qos_n = 0;
    uint64_t others_n = 0;
    for (uint64_t i = 0; i < in_count; ++i) {
      PDS* message = in[i];
      if (message == nullptr) continue;
      const char* subject = subject_of(message);
      if (std::strcmp(subject, "QOS_MESSAGE") == 0) {
        sorted[qos_n++] = message;
      } else {
        if (std::strcmp(subject, "QOS_DEFINITION") == 0) {
          cache_qos_definition(message);
        }
        // Others fill from the back, so the input [A, Q1, B, Q2] gives sorted = [Q1, Q2, B, A]; a
        // null entry leaves an unused gap in the middle.
        sorted[in_count - ++others_n] = message;
      }
    }
    PDS** others = sorted + (in_count - others_n);
    // Reversing restores input order: others = [B, A] becomes [A, B].
    std::reverse(others, others + others_n);

    KoxStatus last = KOX_OK;
    bool ran = false;
    for (uint64_t i = 0; i < qos_n; ++i) {
      PDS* message = sorted[i];
      // An unusable sample bypasses the pipeline and is not counted as processed.
      if (!sample_is_usable(message)) {
        koxLog(2,
               "(Metric Plugin): QoS message with a missing or invalid "
               "sample passed on unchanged");
        pass_on(out, out_count, sorted + i, 1);
        continue;
      }
      PDS** result = nullptr;
      uint64_t result_n = 0;
      KoxStatus run =
          run_pds_through_pipeline(s.pipeline, message, &result, &result_n);
      counter_add(s.processed, 1);
      ran = true;
      last = run;
      // With KOX_OK or KOX_ERROR the result list belongs to this code: pass_on moves its messages
      // and free releases the array.
      if (run == KOX_OK || run == KOX_ERROR) {
        pass_on(out, out_count, result, result_n);
        std::free(result);
      } else {  // not run: the message is still ours
        pass_on(out, out_count, sorted + i, 1);
      }
    }
    pass_on(out, out_count, others, others_n);
    std::free(sorted);
    dump_message_list("DONE", *out, *out_count);
    koxLog(5,
           "(Metric Plugin): Processing pipeline finished, %d messages output",
           static_cast<int>(*out_count));
    // Reports the status of the last pipeline run, or KOX_OK when no message ran.
    return ran ? last : KOX_OK;
  });
}

// Without a QoS map this returns KOX_OK and leaves the output as it was.
KoxStatus on_interval_produce_baselines(PDS**, uint64_t, void*, PDS*** out,
                                        uint64_t* out_count) {
  return guarded(__func__, [&]() -> KoxStatus {
    if (out == nullptr || out_count == nullptr) return KOX_INVALID_ARGUMENT;
    std::scoped_lock lock(state().lock);
    if (qos_map() == nullptr) return KOX_OK;
    int rc = produce_baselines(out, out_count);
    if (*out_count != 0) dump_message_list("BASELINES", *out, *out_count);
    return rc;
  });
}

// Has no output; it only persists the contexts under the lock.
KoxStatus on_interval_persist(PDS**, uint64_t, void*, PDS***, uint64_t*) {
  return guarded(__func__, [&]() -> KoxStatus {
    std::scoped_lock lock(state().lock);
    if (qos_map() != nullptr) persist_contexts(qos_map());
    return KOX_OK;
  });
}

KoxStatus on_interval_housekeeping(PDS**, uint64_t, void*, PDS*** out,
                                   uint64_t* out_count) {
  return guarded(__func__, [&]() -> KoxStatus {
    if (out == nullptr || out_count == nullptr) return KOX_INVALID_ARGUMENT;
    std::scoped_lock lock(state().lock);
    // take_pending_clears fills the output, which is logged only when it is non-empty.
    int rc = take_pending_clears(out, out_count);
    if (*out_count != 0) {
      dump_message_list("HOUSE KEEPING", *out, *out_count);
      koxLog(5, "(Metric Plugin): House keeping finished, %d messages output",
             static_cast<int>(*out_count));
    }
    return rc;
  });
}

}  // namespace metricbase
