// Command records, the dispatch step and the dispatch loop.
#include "dispatch/dispatch.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kox/log.h"
#include "kox/status.h"
#include "pds/pds.h"
#include "platform/time.h"
#include "request/login.h"
#include "request/request.h"
#include "session/session.h"

namespace kox::dispatch {
namespace {

// Values a command's parameter text can read for its handler.
constexpr int kSlots = 16;
// What the loop returns when a close handler asks it to end.
constexpr int kCloseHandlerEnded = 3;
// Bytes one slot holds: a "%b" entry copies at most this many.
constexpr int kSlotBytes = static_cast<int>(sizeof(intptr_t));

char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

KoxCallback* FindRecord(KoxCallback* list, const char* name) {
  for (KoxCallback* r = list; r != nullptr; r = r->next) {
    if (std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// pdsScanf on one entry into one destination.
void ScanEntry(PDS* data, const char* entry, ...) {
  va_list args;
  va_start(args, entry);
  pds::VaScanf(data, entry, args);
  va_end(args);
}

// The entry as it is scanned into a one-word slot: a "%b" entry copies at
// most a slot's bytes, whatever width it names and whatever the peer's
// element holds.
std::string SlotEntry(std::string entry) {
  const std::size_t percent = entry.find('%');
  if (percent == std::string::npos) return entry;
  std::size_t at = percent + 1;
  long width = 0;
  while (at < entry.size() && entry[at] >= '0' && entry[at] <= '9') {
    if (width <= kSlotBytes) width = width * 10 + (entry[at] - '0');
    ++at;
  }
  if (at >= entry.size() || entry[at] != 'b') return entry;
  if (width == 0 || width > kSlotBytes) width = kSlotBytes;
  return entry.substr(0, percent) + "%" + std::to_string(width) + "b";
}

// Reads the values the record's parameter text names from the request's
// data into the slots (at most 16; a missing key leaves its slot 0).
void ScanArguments(const char* params, PDS* data, intptr_t (&slots)[kSlots]) {
  if (params == nullptr) return;
  const std::string text(params);
  int n = 0;
  std::size_t at = 0;
  while (n < kSlots && at < text.size()) {
    const std::size_t end = text.find_first_of(", \t", at);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > at) {
      const std::string entry = SlotEntry(text.substr(at, stop - at));
      ScanEntry(data, entry.c_str(), &slots[n]);
      ++n;
    }
    at = stop + 1;
  }
}

bool EndsLoop(int result) {
  return result == kStop || result == kRestart || result == kShutdown;
}

int Reply(KoxSession* session, KoxMessage* m, int status) {
  return kox::Reply(session, m, status, m->seq, nullptr);
}

// Registers the request's route before its handler runs: the handler may
// keep it and hand it to another thread at once, whose reply may come
// after this session was freed. Without memory for it the request goes
// untracked, as a message never dispatched.
void TrackForReply(KoxSession* session, KoxMessage* m) {
  try {
    if (!TrackRequest(m, session->RouteForReplies())) return;
  } catch (const std::bad_alloc&) {
    koxLog(1, "_dispatch: no memory to track the request's reply");
    return;
  }
  // Its client waits for the reply as long as the request's own time-out
  // says ("tout"), else the session's, else the write's give-up time: a
  // connection whose client ended its side waits for it no longer.
  int32_t seconds = 0;
  if (m->header == nullptr || pdsGet_INT(m->header, "tout", &seconds) != 0 ||
      seconds <= 0) {
    seconds = static_cast<int32_t>(session->timeout());
  }
  session->conn.OweReplyWithin(seconds);
}

// Runs the record's handler for the request (after its access check).
int RunRecord(KoxSession* session, KoxCallback* record, KoxMessage* m) {
  ++record->calls;
  record->session = session;
  record->message = m;
  int result = 0;
  const int allowed = VerifyLogin(m, record->access);
  if (allowed == 0) TrackForReply(session, m);
  if (allowed != 0) {
    Reply(session, m, allowed);
  } else if (record->takes_body != 0) {
    result = record->handler.body(record, m->data);
  } else {
    intptr_t v[kSlots] = {};
    ScanArguments(record->params, m->data, v);
    result = record->handler.values(record, v[0], v[1], v[2], v[3], v[4], v[5],
                                    v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                                    v[13], v[14], v[15]);
  }
  // A handler that keeps its request cleared the field and owns it now.
  KoxMessage* held = record->message;
  record->message = nullptr;
  if (result != 0 && !EndsLoop(result)) {
    if (held != nullptr && held->cmd != nullptr) {
      koxLog(0, "_dispatch: callback '%s' return non-zero value %d", held->cmd,
             result);
    } else {
      koxLog(0, "_dispatch: non-zero return value %d", result);
    }
  }
  koxMsgFree(held);
  return result;
}

// Sessions of the list other than `closing` that share its records take
// them over, so that a closed listener never leaves its connections with
// released records.
void HandOverRecords(KoxSessionList* list, KoxSession* closing) {
  for (KoxSession* s = ListHead(list); s != nullptr; s = s->next()) {
    if (s != closing) closing->dispatch.HandOverTo(s->dispatch);
  }
}

void RemoveAndFree(KoxSessionList* list, KoxSession* s) {
  ListRemove(list, s);
  HandOverRecords(list, s);
  FreeSession(s);
}

// The close steps; 3 when a close handler asked the loop to end, else 0.
int CloseSession(KoxSessionList* list, KoxSession* s) {
  if (s == nullptr) return 0;
  if (KoxSessionEventCallback callback = s->dispatch.event_callback()) {
    callback(s, s->user_data(), KOX_WAIT_ERROR, nullptr);
    RemoveAndFree(list, s);
    return 0;
  }
  const KoxStdCallbackInfo* info = s->dispatch.std_info();
  if (info != nullptr && info->close != nullptr) {
    const bool keep = info->keep_session != 0;
    auto close = info->close;
    ListRemove(list, s);
    const int k = close(s, KOX_WAIT_ERROR);
    if (!keep) {
      HandOverRecords(list, s);
      FreeSession(s);
    }
    return k != 0 ? kCloseHandlerEnded : 0;
  }
  RemoveAndFree(list, s);
  return 0;
}

// A connection the listener accepted joins the list and borrows the
// listener's records, description and counters.
void AdoptConnection(KoxSessionList* list, KoxSession* listener) {
  KoxSession* n = TakeNewConnection(listener);
  if (n == nullptr) {
    koxLog(4, "unable to get NEW CONNECTION on session %p",
           static_cast<void*>(listener));
    return;
  }
  ListAdd(list, n);
  n->dispatch.AdoptFrom(listener->dispatch);
  n->SetOption(listener->option());
}

}  // namespace

void FreeRecord(KoxCallback* record) {
  std::free(record->name);
  std::free(record->params);
  std::free(record);
}

int AddCallback(KoxSession* session, const char* name, KoxCommandHandler values,
                KoxCommandBodyHandler body, const char* params, int access) {
  if (session == nullptr || name == nullptr ||
      (values == nullptr && body == nullptr)) {
    return KOX_ERROR;
  }
  auto* record = static_cast<KoxCallback*>(std::calloc(1, sizeof(KoxCallback)));
  if (record == nullptr) return KOX_ERROR;
  record->name = CopyText(name);
  if (record->name == nullptr) {
    std::free(record);
    return KOX_ERROR;
  }
  record->access = access;
  record->takes_body = body != nullptr ? 1 : 0;
  if (body != nullptr) {
    record->handler.body = body;
  } else {
    record->handler.values = values;
  }
  if (params != nullptr) {
    record->params = CopyText(params);
    if (record->params == nullptr) {
      FreeRecord(record);
      return KOX_ERROR;
    }
    // An int fills half a slot: such a command would read garbage.
    if (body == nullptr && std::strstr(params, "%d") != nullptr) {
      koxLog(0,
             "koxSessionAddCallback - %s(%s): integer parameter not allowed "
             "on 64bit systems, use koxSessionAddCallbackPds instead",
             name, params);
      std::exit(42);
    }
  }
  session->dispatch.AppendRecord(record);
  return KOX_OK;
}

int SetEventCallback(KoxSession* session, KoxSessionEventCallback callback) {
  if (session == nullptr || callback == nullptr) return KOX_ERROR;
  session->dispatch.SetEventCallback(callback);
  return KOX_OK;
}

void AttachCallback(KoxSession* session, KoxCallback* record) {
  if (session == nullptr || record == nullptr) return;
  session->dispatch.AttachRecord(record);
}

KoxCallback* DetachCallback(KoxSession* session, const char* name) {
  if (session == nullptr || name == nullptr) return nullptr;
  return session->dispatch.DetachRecord(name);
}

int SetCallbackData(KoxSession* session, const char* name, void* data) {
  if (session == nullptr || name == nullptr) return KOX_INVALID_ARGUMENT;
  KoxCallback* r = FindRecord(session->dispatch.callbacks(), name);
  if (r == nullptr) return KOX_ERROR;
  r->user_data = data;
  return KOX_OK;
}

int ClearCallbacks(KoxSession* session) {
  if (session == nullptr) return KOX_ERROR;
  session->dispatch.Release();
  return KOX_OK;
}

int CallbackReply(KoxCallback* record, int status, PDS* data) {
  if (record == nullptr || record->message == nullptr) {
    return KOX_INVALID_ARGUMENT;
  }
  KoxMessage* m = record->message;
  if (m->session == nullptr) return KOX_INVALID_ARGUMENT;
  const int rc = kox::Reply(m->session, m, status, m->seq, data);
  return rc < 0 ? KOX_INVALID_ARGUMENT : rc;
}

int DispatchOne(KoxSession* session, KoxMessage* m) {
  if (m == nullptr) return kNothingDispatched;
  if (m->mtype[0] == '2' || m->mtype[0] == '3') {
    // A reply or a raw chunk goes to the session's event callback.
    const int event = m->mtype[0] == '2' ? 8 : 9;
    int result = kNothingDispatched;
    if (KoxSessionEventCallback cb = session->dispatch.event_callback()) {
      result = cb(session, session->user_data(), event, m);
    }
    koxMsgFree(m);
    return result;
  }
  if (m->cmd == nullptr) {
    koxMsgFree(m);
    return kNothingDispatched;
  }
  if (std::strcmp(m->cmd, "_close") == 0) {
    koxMsgFree(m);
    return kPeerClosed;
  }
  KoxCallback* record = FindRecord(session->dispatch.callbacks(), m->cmd);
  if (record == nullptr) {
    koxLog(5, "Command '%s' not in command-list", m->cmd);
    Reply(session, m, KOX_COMMAND_NOT_FOUND);
    koxMsgFree(m);
    return 0;
  }
  return RunRecord(session, record, m);
}

int DispatchStep(KoxSession* session) {
  KoxMessage* m = GetMessage(session);
  if (m == nullptr) return kNothingDispatched;
  return DispatchOne(session, m);
}

int Dispatch(KoxSessionList* list, int milliseconds, bool bounded) {
  if (list == nullptr) return KOX_INVALID_ARGUMENT;
  const int64_t start = plat::Now();
  int64_t deadline = start + (static_cast<int64_t>(milliseconds) + 999) / 1000;
  if (milliseconds != 0 && deadline < start + 1) deadline = start + 1;
  const int wait = milliseconds != 0 ? 1000 : 0;
  for (;;) {
    KoxSession* s = nullptr;
    const int w = SessionWait(ListHead(list), wait, &s);
    switch (w) {
      case KOX_WAIT_NOTHING:
        break;
      case KOX_WAIT_NEW_CONNECTION:
        if (s != nullptr) AdoptConnection(list, s);
        break;
      case KOX_WAIT_MESSAGE: {
        if (s == nullptr) break;
        s->dispatch.CountMessage();
        const int d = DispatchStep(s);
        if (EndsLoop(d)) return d;
        if (d == kPeerClosed) {
          SetFlags(s, KOX_SESS_ABORTIVE);
          if (CloseSession(list, s) != 0) return kCloseHandlerEnded;
        }
        break;
      }
      case KOX_WAIT_ERROR:
        if (CloseSession(list, s) != 0) return kCloseHandlerEnded;
        break;
      case KOX_WAIT_DEADLINE:
      case KOX_WAIT_CONNECTED:
        if (s != nullptr && s->dispatch.event_callback() != nullptr) {
          s->dispatch.event_callback()(s, s->user_data(), w, nullptr);
        }
        break;
      default:
        koxLog(0, "unknown ret from sessionwait: %d", w);
        return w;
    }
    if (bounded) {
      const int64_t now = plat::Now();
      if (now >= deadline || now < start) return 0;
    }
  }
}

void InstallHooks() {
  SessionHooks().clear_callbacks = &ClearCallbacks;
  Login().reset_verify_login = &ResetVerifyLogin;
}

}  // namespace kox::dispatch
