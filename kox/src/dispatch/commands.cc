// The standard probe commands and their registration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "dispatch/dispatch.h"
#include "kox/client.h"
#include "kox/log.h"
#include "kox/status.h"
#include "log/log.h"
#include "platform/time.h"
#include "session/session.h"
#include "sock/transport.h"

namespace kox::dispatch {
namespace {

// Sent as "libversion" in the _status reply.
constexpr char kLibVersion[] = "6.01 (64bit)";
// The release's date, in the compiler's date form.
constexpr char kLibDate[] = "Oct 18 2018";

// Bit of a session's option word that lets "_stop" shut the probe down.
constexpr int32_t kOptionShutdown = 1;

// A null body, a missing key or a wrong type all give 0, so an absent "detail" selects the plain
// form.
int32_t IntArg(PDS* body, const char* key) {
  int32_t value = 0;
  if (body == nullptr || pdsGet_INT(body, key, &value) != 0) return 0;
  return value;
}

const char* Text(const char* text) { return text != nullptr ? text : ""; }

// The client's access level for a record's access index; -1 for an index
// outside the table.
int32_t RecordAccessLevel(int32_t index) {
  // Maps a record's access index through AccessLevel. A value outside 0 to KOX_ACCESS_CLASSES - 1
  // is never used as an index.
  if (index < 0 || index >= KOX_ACCESS_CLASSES) return -1;
  return AccessLevel(index);
}

// A text element, or one of size 0 for NULL.
void PutFormat(PDS* pds, const char* key, const char* params) {
  pdsPut_PCH(pds, key, params);
}

// Returns the status it was given, not the result of CallbackReply.
int ReplyWith(KoxCallback* record, int status, PDS* data) {
  CallbackReply(record, status, data);
  return status;
}

// Replies with the description texts ("" when there is no description), the four counters, the
// library version and the transport's entries. A non-zero detail adds one "stats" row per record,
// giving its name and call count.
int StatusCommand(KoxCallback* record, PDS* body) {
  const int32_t detail = IntArg(body, "detail");
  KoxSession* s = record->session;
  PDS* r = pdsCreate();
  // Without memory for the reply it still answers, with KOX_ERROR and no data.
  if (r == nullptr) return ReplyWith(record, KOX_ERROR, nullptr);
  const KoxStdCallbackInfo* info = s->dispatch.std_info();
  pdsPut_PCH(r, "name", Text(info != nullptr ? info->name : nullptr));
  pdsPut_PCH(r, "company", Text(info != nullptr ? info->company : nullptr));
  pdsPut_PCH(r, "version", Text(info != nullptr ? info->version : nullptr));
  pdsPut_INT(r, "started", s->dispatch.started());
  pdsPut_INT(r, "restarted", s->dispatch.restarted());
  pdsPut_INT(r, "connections", s->dispatch.connections());
  pdsPut_INT(r, "messages", s->dispatch.messages());
  pdsPut_PCH(r, "libversion", kLibVersion);
  pdsPut_PCH(r, "libdate", kLibDate);
  Transport().info(r);
  if (detail != 0) {
    for (KoxCallback* c = s->dispatch.callbacks(); c != nullptr; c = c->next) {
      PDS* row = pdsCreate();
      if (row == nullptr) continue;
      pdsPut_PCH(row, "command", c->name);
      pdsPut_INT(row, "calls", c->calls);
      pdsPutTable(r, PDS_PDS, "stats", row);
      pdsDelete(row);
    }
  }
  const int status = ReplyWith(record, KOX_OK, r);
  pdsDelete(r);
  return status;
}

// A "command" text in the body asks about that one record: the reply gives its format and access
// level, or carries KOX_NOT_FOUND. Without it, every record is listed: detail 1 gives "params ::
// level" keyed by command name, detail 2 gives a "commands" table, and any other value gives the
// format keyed by name.
int CommandCommand(KoxCallback* record, PDS* body) {
  const int32_t detail = IntArg(body, "detail");
  KoxSession* s = record->session;
  PDS* r = pdsCreate();
  if (r == nullptr) return ReplyWith(record, KOX_ERROR, nullptr);
  int status = KOX_OK;
  char* wanted = nullptr;
  if (body != nullptr && pdsGet_CPCH(body, "command", &wanted) == 0 &&
      wanted != nullptr) {
    KoxCallback* c = s->dispatch.callbacks();
    while (c != nullptr && std::strcmp(c->name, wanted) != 0) c = c->next;
    if (c == nullptr) {
      status = KOX_NOT_FOUND;
    } else {
      pdsPut_PCH(r, "command", c->name);
      PutFormat(r, "format", c->params);
      pdsPut_INT(r, "access", RecordAccessLevel(c->access));
    }
  } else {
    for (KoxCallback* c = s->dispatch.callbacks(); c != nullptr; c = c->next) {
      if (detail == 1) {
        // snprintf cuts a longer line at 1023 characters.
        char line[1024];
        std::snprintf(line, sizeof line, "%s :: %d", Text(c->params),
                      static_cast<int>(RecordAccessLevel(c->access)));
        pdsPut_PCH(r, c->name, line);
      } else if (detail == 2) {
        PDS* row = pdsCreate();
        if (row == nullptr) continue;
        pdsPut_PCH(row, "command", c->name);
        PutFormat(row, "format", c->params);
        pdsPut_INT(row, "access", RecordAccessLevel(c->access));
        pdsPutTable(r, PDS_PDS, "commands", row);
        pdsDelete(row);
      } else {
        PutFormat(r, c->name, c->params);
      }
    }
  }
  ReplyWith(record, status, r);
  pdsDelete(r);
  // The peer learns of an unknown name from the reply's 4; returned, that
  // 4 would stop the probe, so the handler returns 0.
  return KOX_OK;
}

// Level 3 or lower sets trace levels 2 and 4 to 100. Level 4 keeps 4 at 100 and sets 2 to 0. A
// higher level sets both to 0. A missing level reads as 0 and so sets both to 100.
int DebugCommand(KoxCallback* record, PDS* body) {
  const int32_t level = IntArg(body, "level");
  const int32_t trunc_size = IntArg(body, "trunc_size");
  const int32_t now = IntArg(body, "now");
  int64_t trunc_time = 0;
  // A missing or non-time trunc_time reads as 0. That still passes the >= 0 test, so the log
  // interval is set to 0.
  if (body != nullptr && pdsGet_TIME(body, "trunc_time", &trunc_time) != 0) {
    trunc_time = 0;
  }
  SetLogLevel(level);
  if (level <= 3) {
    SetTraceLevels(2, 100);
    SetTraceLevels(4, 100);
  } else if (level == 4) {
    SetTraceLevels(4, 100);
    SetTraceLevels(2, 0);
  } else {
    SetTraceLevels(2, 0);
    SetTraceLevels(4, 0);
  }
  // A trunc_size of 0 or less leaves the size limit as it was.
  if (trunc_size > 0) SetLogSizeLimit(trunc_size);
  if (trunc_time >= 0) SetLogInterval(static_cast<time_t>(trunc_time));
  if (now > 0) TruncateLog(true);
  CallbackReply(record, KOX_OK, nullptr);
  return 0;
}

// Shutdown needs both the session's option bit and a non-zero "shutdown" argument. It replies
// KOX_TEMP_OUT_OF_RESOURCES and returns kShutdown. Otherwise the reply goes out first, and then
// the description's stop handler decides the return value, with kStop when there is none.
int StopCommand(KoxCallback* record, PDS* body) {
  KoxSession* s = record->session;
  if ((s->option() & kOptionShutdown) != 0 && IntArg(body, "shutdown") != 0) {
    koxLog(4, "Shutdown on request.");
    CallbackReply(record, KOX_TEMP_OUT_OF_RESOURCES, nullptr);
    return kShutdown;
  }
  koxLog(4, "Stopped on request.");
  CallbackReply(record, KOX_OK, nullptr);
  const KoxStdCallbackInfo* info = s->dispatch.std_info();
  return info != nullptr && info->stop != nullptr ? info->stop(record) : kStop;
}

int RestartCommand(KoxCallback* record, PDS*) {
  KoxSession* s = record->session;
  // The restart time is stored before any restart handler runs.
  s->dispatch.MarkRestarted(static_cast<int32_t>(plat::Now()));
  koxLog(4, "Restarted on request.");
  CallbackReply(record, KOX_OK, nullptr);
  const KoxStdCallbackInfo* info = s->dispatch.std_info();
  return info != nullptr && info->restart != nullptr ? info->restart(record)
                                                     : kRestart;
}

struct StandardCommand {
  const char* name;
  int access;
  const char* params;
  KoxCommandBodyHandler handler;
};

// The handlers are passed to AddCallback as body handlers, so its exit on "%d" (which applies only
// to value handlers) does not fire for these formats.
constexpr StandardCommand kStandard[] = {
    {"_status", 0, "detail%d", StatusCommand},
    {"_command", 0, "detail%d", CommandCommand},
    {"_debug", 1, "level%d,trunc_size%d,trunc_time%d,now%d", DebugCommand},
    {"_stop", 3, nullptr, StopCommand},
    {"_restart", 3, nullptr, RestartCommand},
};

// The session's copy of the description: owned texts ("" for NULL).
KoxStdCallbackInfo* CopyInfo(const KoxStdCallbackInfo* info) {
  // On any failure, frees the copies already made (the rest are still null) and the block itself,
  // then returns nullptr. The handlers and keep_session are copied as they are.
  auto* copy = static_cast<KoxStdCallbackInfo*>(
      std::calloc(1, sizeof(KoxStdCallbackInfo)));
  if (copy == nullptr) return nullptr;
  const char* texts[] = {info->name, info->version, info->company};
  char* copies[3] = {};
  for (int i = 0; i < 3; ++i) {
    const char* t = Text(texts[i]);
    const std::size_t n = std::strlen(t) + 1;
    copies[i] = static_cast<char*>(std::malloc(n));
    if (copies[i] == nullptr) {
      for (char* c : copies) std::free(c);
      std::free(copy);
      return nullptr;
    }
    std::memcpy(copies[i], t, n);
  }
  copy->name = copies[0];
  copy->version = copies[1];
  copy->company = copies[2];
  copy->stop = info->stop;
  copy->restart = info->restart;
  copy->close = info->close;
  copy->keep_session = info->keep_session;
  return copy;
}

}  // namespace

// Only the first call copies the description; later calls keep that copy. Every call registers the
// five commands again and resets the start time.
int AddStdCallback(KoxSession* session, const KoxStdCallbackInfo* info,
                   void* data) {
  if (session == nullptr || info == nullptr) return KOX_ERROR;
  DispatchState& d = session->dispatch;
  if (d.std_info() == nullptr) {
    KoxStdCallbackInfo* copy = CopyInfo(info);
    if (copy == nullptr) return KOX_OUT_OF_RESOURCES;
    d.KeepInfo(copy);
  }
  for (const StandardCommand& c : kStandard) {
    // A record that cannot be made is left out; the others still serve.
    AddCallback(session, c.name, nullptr, c.handler, c.params, c.access);
  }
  // The data becomes the user data of only _stop and _restart.
  if (data != nullptr) {
    SetCallbackData(session, "_stop", data);
    SetCallbackData(session, "_restart", data);
  }
  d.MarkStarted(static_cast<int32_t>(plat::Now()));
  return KOX_OK;
}

}  // namespace kox::dispatch
