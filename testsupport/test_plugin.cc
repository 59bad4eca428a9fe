// A small bus plug-in for the tests of the hosts. The section name picks
// what configureEx (or configure) does:
//   "basic"         three rows whose basic functions return 0, 7 and 0
//   "many"          1500 rows whose basic functions return 0
//   "refuse"        configuration fails with 5
//   "strict"        needs a message constructor (3 without one)
//   "broken"        a row count far beyond the table
//   "empty"         no rows
//   "unload_fails"  the default rows; unload returns 1
//   anything else   the default rows: a message stage and an interval task
//                   (interval 3), neither with a basic function
//
// The message stage runs every "QOS_MESSAGE" through a two-stage pipeline
// that marks it ("plugin_seen" = its number, "udata.stage" = "mark"),
// passes other subjects on unchanged and drops messages without a subject.
// The interval task makes one "TICK" message per run through the host's
// message constructor, with "udata.tick" = the run's number. The bus
// command "test_plugin_stats" (access level 0) answers "messages" (the
// QOS_MESSAGEs marked) and "ticks".
//
// Every export call appends one line to "test_plugin.trace" in the working
// directory, so that tests see the order of the host's calls. Rows and
// commands may run on different threads; one lock guards the state. The
// exports and the pipeline hook that allocates run behind the C-boundary
// guard; the other entries call C functions only.
//
// Built with TEST_PLUGIN_CONFIGURE_ONLY it exports configure instead of
// configureEx; with TEST_PLUGIN_BARE it exports neither.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kox/dispatch.h"
#include "kox/export.h"
#include "kox/internal/c_boundary.h"
#include "kox/log.h"
#include "kox/pds.h"
#include "kox/session.h"
#include "kox/status.h"
#include "pipekit/bus_plugin.h"
#include "pipekit/pipekit.h"

namespace {

constexpr int64_t kTickInterval = 3;
// Unused in the bare build, which registers no command.
[[maybe_unused]] constexpr char kStatsCommand[] = "test_plugin_stats";

struct State {
  std::mutex mu;
  message_constructor constructor = nullptr;
  std::vector<bus_plugin_entry> rows;
  std::vector<std::string> names;
  KoxStatus unload_result = KOX_OK;
  int64_t messages = 0;  // QOS_MESSAGEs marked
  int64_t ticks = 0;
  KoxSession* session = nullptr;
};

State& Plugin() {
  static State state;  // released with the library
  return state;
}

[[maybe_unused]] void Trace(const std::string& line) {
  if (std::FILE* f = std::fopen("test_plugin.trace", "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

KoxStatus Basic0() { return KOX_OK; }
KoxStatus Basic7() { return KOX_TEMP_OUT_OF_RESOURCES; }

// Pipeline of the message stage.

struct MessageContext {
  int64_t number;
};

KoxStatus PrepareContext(PDS*, void** context) {
  return kox::StatusBoundary(__func__, [&] {
    *context = new MessageContext{++Plugin().messages};
    return KOX_OK;
  });
}

KoxStatus ReleaseContext(void* context) {
  delete static_cast<MessageContext*>(context);
  return KOX_OK;
}

KoxStatus MarkStage(PDS** in, uint64_t n, void* context, PDS*** out,
                    uint64_t* out_n) {
  auto* c = static_cast<MessageContext*>(context);
  for (uint64_t i = 0; i < n; ++i) {
    pdsPut_INT(in[i], "plugin_seen", static_cast<int32_t>(c->number));
    PDS* udata = nullptr;
    if (pdsGet_PDS(in[i], "udata", &udata) != 0) udata = pdsCreate();
    pdsPut_PCH(udata, "stage", "mark");
    pdsPut_PDS(in[i], "udata", udata);
    pdsDelete(udata);
  }
  *out = in;
  *out_n = n;
  return KOX_OK;
}

KoxStatus PassStage(PDS** in, uint64_t n, void*, PDS*** out, uint64_t* out_n) {
  for (uint64_t i = 0; i < n; ++i) pds_list_add(out, out_n, in[i]);
  return KOX_OK;
}

bus_plugin_entry pipeline_rows[] = {
    {"mark", BUS_PLUGIN_MESSAGE, nullptr, 0, 0, MarkStage},
    {"pass", BUS_PLUGIN_MESSAGE, nullptr, 0, 0, PassStage},
};
pds_pipeline pipeline = {pipeline_rows, 2, PrepareContext, ReleaseContext};

KoxStatus OnMessage(PDS** in, uint64_t n, void*, PDS*** out, uint64_t* out_n) {
  if (in == nullptr || n == 0 || out_n == nullptr ||
      (*out == nullptr && *out_n != 0)) {
    return KOX_INVALID_ARGUMENT;
  }
  std::scoped_lock lock(Plugin().mu);
  static const char* const kSubjects[] = {"QOS_MESSAGE"};
  PDS** qos = nullptr;
  uint64_t qos_n = 0;
  PDS** other = nullptr;
  uint64_t other_n = 0;
  KoxStatus rc = pds_list_filter_by_subject_with_remainder(
      in, n, kSubjects, 1, &qos, &qos_n, &other, &other_n);
  if (rc != KOX_OK) return rc;
  // Messages without a subject went to neither list: this stage drops them.
  for (uint64_t i = 0; i < n; ++i) {
    char* subject = nullptr;
    if (in[i] != nullptr &&
        (pdsGet_CPCH(in[i], "subject", &subject) != 0 || subject == nullptr)) {
      pdsDelete(in[i]);
    }
  }
  for (uint64_t i = 0; i < qos_n; ++i) {
    PDS** result = nullptr;
    uint64_t result_n = 0;
    KoxStatus run =
        run_pds_through_pipeline(&pipeline, qos[i], &result, &result_n);
    if (run != KOX_OK && run != KOX_ERROR) {  // the message is still ours
      pdsDelete(qos[i]);
      continue;
    }
    if (result == nullptr) continue;
    uint64_t joined = 0;
    if (pds_list_join(out, *out_n, result, result_n, &joined) == KOX_OK) {
      *out_n = joined;
      std::free(result);
    } else {
      pds_list_free(result, result_n);
    }
  }
  std::free(qos);
  if (other != nullptr) {
    uint64_t joined = 0;
    if (pds_list_join(out, *out_n, other, other_n, &joined) == KOX_OK) {
      *out_n = joined;
    }
    std::free(other);
  }
  return KOX_OK;
}

KoxStatus OnTick(PDS**, uint64_t, void*, PDS*** out, uint64_t* out_n) {
  std::scoped_lock lock(Plugin().mu);
  State& s = Plugin();
  ++s.ticks;
  if (s.constructor == nullptr) return KOX_OK;
  PDS* udata = pdsCreate();
  pdsPut_INT(udata, "tick", static_cast<int32_t>(s.ticks));
  PDS* message = s.constructor(nullptr, udata, "test_plugin", "TICK");
  pdsDelete(udata);
  if (message == nullptr) return KOX_OUT_OF_RESOURCES;
  if (pds_list_add(out, out_n, message) != KOX_OK) {
    pdsDelete(message);
    return KOX_OUT_OF_RESOURCES;
  }
  return KOX_OK;
}

[[maybe_unused]] int Stats(KoxCallback* record, PDS*) {
  PDS* reply = pdsCreate();
  if (reply != nullptr) {
    std::scoped_lock lock(Plugin().mu);
    pdsPut_INT(reply, "messages", static_cast<int32_t>(Plugin().messages));
    pdsPut_INT(reply, "ticks", static_cast<int32_t>(Plugin().ticks));
  }
  koxCallbackReply(record, reply != nullptr ? KOX_OK : KOX_OUT_OF_RESOURCES,
                   reply);
  pdsDelete(reply);
  return 0;
}

[[maybe_unused]] KoxStatus Configure(const char* section,
                                     message_constructor constructor,
                                     bus_plugin_entry** table,
                                     uint64_t* count) {
  State& s = Plugin();
  std::scoped_lock lock(s.mu);
  const std::string name = section != nullptr ? section : "";
  s.rows.clear();
  s.names.clear();
  s.constructor = constructor;
  s.unload_result = KOX_OK;
  if (name == "refuse") return KOX_ALREADY_DEFINED;
  if (name == "strict" && constructor == nullptr) return KOX_INVALID_ARGUMENT;
  if (name == "basic") {
    s.rows = {{"first", BUS_PLUGIN_MESSAGE, Basic0, 0, 0, nullptr},
              {"second", BUS_PLUGIN_INTERVAL, Basic7, 1, 0, nullptr},
              {"third", BUS_PLUGIN_INTERVAL, Basic0, 1, 0, nullptr}};
  } else if (name == "many") {
    s.names.resize(1500);
    for (size_t i = 0; i < s.names.size(); ++i) {
      s.names[i] = "row" + std::to_string(i);
    }
    for (const std::string& row : s.names) {
      s.rows.push_back(
          {row.c_str(), BUS_PLUGIN_INTERVAL, Basic0, 1, 0, nullptr});
    }
  } else if (name != "empty") {
    s.rows = {{"on_message_mark", BUS_PLUGIN_MESSAGE, nullptr, 0, 0, OnMessage},
              {"on_interval_tick", BUS_PLUGIN_INTERVAL, nullptr, kTickInterval,
               0, OnTick}};
  }
  if (name == "unload_fails") s.unload_result = KOX_ERROR;
  *table = s.rows.empty() ? nullptr : s.rows.data();
  *count = s.rows.size();
  if (name == "broken") *count = uint64_t{1} << 40;
  return KOX_OK;
}

}  // namespace

extern "C" {

#if !defined(TEST_PLUGIN_CONFIGURE_ONLY) && !defined(TEST_PLUGIN_BARE)
KOX_API KoxStatus configureEx(bus_plugin* host, const char* config,
                              const char* section,
                              message_constructor constructor,
                              bus_plugin_entry** table, uint64_t* count) {
  return kox::StatusBoundary(__func__, [&]() -> KoxStatus {
    Trace(std::string("configureEx ") + (config ? config : "(null)") + " " +
          (section ? section : "(null)") +
          (host != nullptr ? " host" : " no-host") +
          (constructor != nullptr ? " constructor" : " no-constructor"));
    return Configure(section, constructor, table, count);
  });
}
#endif

#if defined(TEST_PLUGIN_CONFIGURE_ONLY)
KOX_API KoxStatus configure(const char* config, const char* section,
                            bus_plugin_entry** table, uint64_t* count) {
  return kox::StatusBoundary(__func__, [&]() -> KoxStatus {
    Trace(std::string("configure ") + (config ? config : "(null)") + " " +
          (section ? section : "(null)"));
    return Configure(section, nullptr, table, count);
  });
}
#endif

#if !defined(TEST_PLUGIN_BARE)
KOX_API KoxStatus register_callbacks(KoxSession* session) {
  return kox::StatusBoundary(__func__, [&]() -> KoxStatus {
    Trace("register_callbacks");
    if (session == nullptr) return KOX_INVALID_ARGUMENT;
    if (koxSessionAddCallbackPds(session, kStatsCommand, Stats, nullptr, 0) !=
        0) {
      return KOX_ERROR;
    }
    std::scoped_lock lock(Plugin().mu);
    Plugin().session = session;
    return KOX_OK;
  });
}

KOX_API KoxStatus unregister_callbacks(KoxSession* session) {
  return kox::StatusBoundary(__func__, [&]() -> KoxStatus {
    std::scoped_lock lock(Plugin().mu);
    Trace(session == Plugin().session ? "unregister_callbacks"
                                      : "unregister_callbacks other-session");
    Plugin().session = nullptr;
    if (KoxCallback* record =
            koxSessionDetachCallback(session, kStatsCommand)) {
      std::free(record->name);
      std::free(record->params);
      std::free(record);
    }
    return KOX_OK;
  });
}

KOX_API KoxStatus unload(void) {
  return kox::StatusBoundary(__func__, [&]() -> KoxStatus {
    std::scoped_lock lock(Plugin().mu);
    State& s = Plugin();
    Trace("unload messages=" + std::to_string(s.messages) +
          " ticks=" + std::to_string(s.ticks));
    s.rows.clear();
    s.names.clear();
    s.constructor = nullptr;
    return s.unload_result;
  });
}
#else
KOX_API int test_plugin_bare(void) { return 0; }
#endif

}  // extern "C"
