// The test spooler's threads and the plug-in calls they make.
#include "host.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <utility>

#include "kox/dispatch.h"
#include "kox/frame.h"
#include "kox/log.h"
#include "kox/pds_text.h"
#include "kox/request.h"
#include "kox/sock.h"
#include "kox/status.h"

namespace kox::spoolhost {
namespace {

namespace ph = plughost;
using Clock = std::chrono::steady_clock;

// Intake's wait for posts while its batch is empty, and the pause after a failed wait, so intake
// and dispatch do not spin.
constexpr int kIdleWaitMs = 100;
// One bounded dispatch run: the stop is noticed within about this long.
constexpr int kDispatchMs = 1000;
// Transport keys of a post's header that mean nothing to a plug-in.
constexpr const char* kTransportKeys[] = {"mtype", "cmd", "seq", "tout",
                                          "addr"};
constexpr std::size_t kTextLineSize = 65536;

const char* Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Listens on a free loopback port: the port, or 0.
int Listen(KoxSession* session) {
  // Each attempt searches for a free port from a random start in 20000..49999 (pick() % 30000 =
  // 12345 gives 32345), and a failed strict bind moves on to a new random start; after 20 failures
  // the result is 0.
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 20; ++attempt) {
    int start = 20000 + static_cast<int>(pick() % 30000);
    int port = sockGetFreePortStartingFrom(2, start, 0);
    if (port > 0 && koxSessionServerStrict(session, "127.0.0.1", port) == 0) {
      return port;
    }
  }
  return 0;
}

// A session list holding one new listening session; its port in *port.
KoxSessionList* ListeningList(int* port) {
  // The session joins the list before it listens; a failed listen frees the list, and Start treats
  // a null list as failure.
  KoxSessionList* list = koxSessionNewList();
  KoxSession* session = koxSessionNew();
  if (list == nullptr || session == nullptr) {
    koxSessionFree(session);
    koxSessionFreeList(&list);
    return nullptr;
  }
  koxSessionAddList(list, session);
  *port = Listen(session);
  if (*port == 0) koxSessionFreeList(&list);
  return list;
}

}  // namespace

// Recorder.

Recorder::~Recorder() {
  if (pds_file_ != nullptr) pdsFileClose(pds_file_);
  if (text_file_ != nullptr) std::fclose(text_file_);
}

// Either name may be empty; if the text file fails after the PDS file opened, that file stays open
// until the destructor closes it.
bool Recorder::Open(const std::string& pds_path, const std::string& text_path) {
  if (!pds_path.empty()) {
    pds_file_ = pdsFileOpen(pds_path.c_str());
    if (pds_file_ == nullptr) return false;
  }
  if (!text_path.empty()) {
    text_file_ = std::fopen(text_path.c_str(), "a");
    if (text_file_ == nullptr) return false;
  }
  return true;
}

// Takes ownership of the array and every message in it: each message is deleted after recording
// and the array goes to free, so callers pass malloc'd memory or null with count 0. The lock
// serialises intake and timers, the two threads that deliver.
void Recorder::Deliver(PDS** list, uint64_t count) {
  std::scoped_lock lock(mu_);
  std::vector<char> line(text_file_ != nullptr ? kTextLineSize : 0);
  for (uint64_t i = 0; i < count; ++i) {
    PDS* message = list[i];
    if (message == nullptr) continue;
    if (pds_file_ != nullptr && pdsFileWrite(pds_file_, message) != 0) {
      koxLog(0, "could not record a message in the PDS file");
    }
    if (text_file_ != nullptr) {
      std::fprintf(text_file_, "%s\n",
                   pds2strbuf(message, line.data(), line.size()));
    }
    pdsDelete(message);
  }
  // Flushed per call so that a test reading the text record sees each delivered message without
  // waiting for the exit.
  if (text_file_ != nullptr) std::fflush(text_file_);
  std::free(list);
}

// Host.

Host::Host(Options options) : options_(std::move(options)) {}

Host::~Host() { Stop(); }

int Host::Start() {
  // Set first so that messages the plug-in builds through MakeMessage carry the configured origin.
  SetOrigin(options_.origin);
  if (!recorder_.Open(options_.record_pds, options_.record_text)) {
    koxLog(0, "could not open the record files (%s) (%s)",
           options_.record_pds.c_str(), options_.record_text.c_str());
    failure_ = "could not open the record files";
    return KOX_ERROR;
  }
  int rc = ph::load_bus_plugin(options_.plugin.c_str(), &plugin_);
  if (rc != KOX_OK) {
    char reason[1024] = "";
    if (rc == KOX_ERROR) ph::format_last_error(reason, sizeof reason);
    failure_ = "could not load the plug-in " + options_.plugin + ": " +
               (reason[0] != '\0' ? reason : koxError2Txt(rc));
    return rc;
  }
  ph::set_bus_plugin_constructor(plugin_, &MakeMessage);
  rc = ph::set_bus_plugin_config(plugin_, options_.config.c_str(),
                                 options_.section.c_str());
  if (rc == KOX_OK) rc = ph::configure_bus_plugin(plugin_);
  if (rc != KOX_OK) {
    koxLog(0, "could not configure plugin (%s): RC=(%d)",
           options_.plugin.c_str(), rc);
    failure_ = "could not configure the plug-in " + options_.plugin +
               " with section " + options_.section + " of " + options_.config +
               ": " +
               (rc == KOX_ERROR ? "the plug-in refused the configuration or "
                                  "gave a broken row table"
                                : koxError2Txt(rc));
    ph::unload_bus_plugin(plugin_, 1);
    plugin_ = nullptr;
    return rc;
  }
  const bus_plugin_entry* rows = nullptr;
  uint64_t count = 0;
  ph::get_bus_plugin_entries(plugin_, &rows, &count);
  // Copied so that Timers can keep pointers into rows_, which Stop clears only after the threads
  // are joined.
  rows_.assign(rows, rows + count);

  posts_ = ListeningList(&post_port_);
  commands_ = ListeningList(&command_port_);
  if (posts_ == nullptr || commands_ == nullptr) {
    koxLog(0, "could not listen on loopback");
    failure_ = "could not listen on loopback";
    rc = KOX_COMM_ERROR;
  } else {
    rc = ph::register_bus_plugin_callbacks(commands_->head, plugin_);
    // registered_ stays false for KOX_NOT_FOUND, so neither the failure path nor Stop unregisters
    // anything.
    registered_ = rc == KOX_OK;
    // A plug-in without commands does not export the registration.
    if (rc == KOX_NOT_FOUND) rc = KOX_OK;
    if (rc != KOX_OK) {
      failure_ = "the plug-in " + options_.plugin +
                 " did not register its commands: " + koxError2Txt(rc);
    }
  }
  // The ports file is written only after everything else succeeded, since its appearance is what
  // the waiting test takes as readiness.
  if (rc == KOX_OK && !WritePorts()) {
    failure_ = "could not write the ports file " + options_.ports_file;
    rc = KOX_ERROR;
  }
  // Every failure after loading lands here: commands are unregistered before the plug-in is
  // unloaded, and plugin_ is left null so the destructor's Stop does nothing.
  if (rc != KOX_OK) {
    if (registered_)
      ph::unregister_bus_plugin_callbacks(commands_->head, plugin_);
    registered_ = false;
    ph::unload_bus_plugin(plugin_, 1);
    plugin_ = nullptr;
    koxSessionFreeList(&posts_);
    koxSessionFreeList(&commands_);
    return rc;
  }
  koxLog(1,
         "hosting plugin (%s) section (%s): %llu rows, posts on %d, "
         "commands on %d",
         options_.plugin.c_str(), options_.section.c_str(),
         static_cast<unsigned long long>(rows_.size()), post_port_,
         command_port_);
  // Threads start last and only on success, so each sees rows_, both session lists and the plug-in
  // fully set up.
  intake_ = std::thread(&Host::Intake, this);
  timers_ = std::thread(&Host::Timers, this);
  dispatch_ = std::thread(&Host::Dispatch, this);
  return KOX_OK;
}

void Host::Stop() {
  // A null plug-in means Start failed or Stop already ran, which lets the destructor call Stop
  // after an explicit one.
  if (plugin_ == nullptr) return;
  stopping_ = true;
  // Intake sees the flag within about kIdleWaitMs and dispatch within about kDispatchMs; the
  // notify wakes Timers out of its wait at once.
  timer_cv_.notify_all();
  // All three are joined before unregistering and unloading, so no thread is still inside plug-in
  // code when it goes.
  for (std::thread* t : {&intake_, &timers_, &dispatch_}) {
    if (t->joinable()) t->join();
  }
  koxLog(1, "intake, timers and dispatch stopped");
  if (registered_) {
    ph::unregister_bus_plugin_callbacks(commands_->head, plugin_);
    registered_ = false;
  }
  ph::unload_bus_plugin(plugin_, 1);
  plugin_ = nullptr;
  rows_.clear();
  koxSessionFreeList(&posts_);
  koxSessionFreeList(&commands_);
}

bool Host::WritePorts() const {
  if (options_.ports_file.empty()) return true;
  // Written under a temporary name and renamed into place, so a reader polling for the file does
  // not see it half written.
  std::string temp = options_.ports_file + ".new";
  {
    std::ofstream out(temp);
    out << "post " << post_port_ << "\ncommand " << command_port_ << "\n";
    if (!out) return false;
  }
  return std::rename(temp.c_str(), options_.ports_file.c_str()) == 0;
}

// Copies the post header without the transport keys, mirrors "suppression" into "supp_key", fills
// "origin" only when absent, sets "koxid" and puts the post's data or an empty PDS as "udata"; any
// failed put deletes the message and yields null.
PDS* Host::PluginMessage(const KoxMessage& post, const char* id) {
  PDS* message =
      post.header != nullptr ? pdsCopy(post.header, nullptr) : pdsCreate();
  if (message == nullptr) return nullptr;
  for (const char* key : kTransportKeys) pdsRemove(message, key);
  bool ok = true;
  char* text = nullptr;
  if (pdsGet_CPCH(message, "suppression", &text) == 0 && text != nullptr) {
    std::string key = text;  // the put may move the buffer
    ok = pdsPut_PCH(message, "supp_key", key.c_str()) == 0;
  }
  if (ok && (pdsGet_CPCH(message, "origin", &text) != 0 || text == nullptr)) {
    ok = pdsPut_PCH(message, "origin", options_.origin.c_str()) == 0;
  }
  if (ok) ok = pdsPut_PCH(message, "koxid", id) == 0;
  if (!ok || !PutUdata(message, post.data)) {
    pdsDelete(message);
    return nullptr;
  }
  return message;
}

void Host::TakePost(KoxMessage* post, std::vector<PDS*>* batch) {
  char id[64];
  // The time in hex plus a counter: time 0x1F and the seventh post give "SH0000001F-000007";
  // next_id_ is touched only by the intake thread.
  std::snprintf(id, sizeof id, "SH%08lX-%06llu",
                static_cast<unsigned long>(std::time(nullptr)),
                static_cast<unsigned long long>(++next_id_));
  PDS* message = PluginMessage(*post, id);
  PDS* reply = pdsCreate();
  // The post is answered before its rows run: with the id when accepted, or KOX_OUT_OF_RESOURCES
  // when the message or reply could not be built.
  if (message == nullptr || reply == nullptr ||
      pdsPut_PCH(reply, "koxid", id) != 0) {
    // Not taken: the sender learns it, nothing is lost silently.
    pdsDelete(message);
    koxSendReply(post, KOX_OUT_OF_RESOURCES, nullptr);
  } else {
    batch->push_back(message);
    koxSendReply(post, KOX_OK, reply);
  }
  pdsDelete(reply);
}

void Host::RunMessageRows(std::vector<PDS*>* batch) {
  uint64_t count = batch->size();
  // malloc'd because the array is released with free, here or in Recorder::Deliver; a failed
  // allocation drops the whole batch, already answered as accepted.
  auto* list = static_cast<PDS**>(std::malloc(count * sizeof(PDS*)));
  if (list == nullptr) {
    koxLog(0, "no memory for a batch of %llu messages; they are dropped",
           static_cast<unsigned long long>(count));
    for (PDS* message : *batch) pdsDelete(message);
    batch->clear();
    return;
  }
  std::copy(batch->begin(), batch->end(), list);
  batch->clear();
  // The rows form a chain: each message row gets the current array and its result replaces it.
  // Three posts into a row returning two messages in a new array free the old one and pass two on;
  // a null result leaves nothing for later rows.
  for (const bus_plugin_entry& row : rows_) {
    if (bus_plugin_entry_kind(&row) != BUS_PLUGIN_MESSAGE ||
        row.handler == nullptr) {
      continue;
    }
    PDS** out = nullptr;
    uint64_t out_count = 0;
    KoxStatus rc = row.handler(list, count, nullptr, &out, &out_count);
    if (rc != KOX_OK) {
      koxLog(1, "message row (%s) failed: RC=(%d) Reason=(%s)", Text(row.name),
             rc, koxError2Txt(rc));
    }
    // The messages went to the handler; the array is still ours.
    if (out != list) std::free(list);
    list = out;
    count = out != nullptr ? out_count : 0;
  }
  recorder_.Deliver(list, count);
}

void Host::Intake() {
  std::vector<PDS*> batch;
  // Kept aside so that a close or error on the listening session never removes it from the list.
  KoxSession* listener = posts_->head;
  while (!stopping_) {
    KoxSession* session = nullptr;
    // With posts pending the wait does not block, so a KOX_WAIT_NOTHING result marks a quiet
    // moment that flushes the batch.
    int waited =
        koxSessionWait(posts_->head, batch.empty() ? kIdleWaitMs : 0, &session);
    switch (waited) {
      case KOX_WAIT_NEW_CONNECTION:
        if (KoxSession* accepted = koxSessionGetNewCon(session)) {
          koxSessionAddList(posts_, accepted);
        }
        break;
      case KOX_WAIT_MESSAGE: {
        bool closed = false;
        // All queued messages of the session are drained; only requests (mtype '1') get a reply,
        // so an unknown request gets KOX_COMMAND_NOT_FOUND and other messages are dropped.
        while (KoxMessage* m = koxSessionGetMsg(session)) {
          if (m->mtype[0] == '1' && m->cmd != nullptr &&
              std::string(m->cmd) == "post") {
            TakePost(m, &batch);
          } else if (m->cmd != nullptr && std::string(m->cmd) == "_close") {
            closed = true;
          } else if (m->mtype[0] == '1') {
            koxSendReply(m, KOX_COMMAND_NOT_FOUND, nullptr);
          }
          koxMsgFree(m);
          if (closed) break;
        }
        if (closed && session != listener) {
          koxSessionRemoveList(posts_, session);
          koxSessionFree(session);
        }
        break;
      }
      case KOX_WAIT_ERROR:
        if (session != nullptr && session != listener) {
          koxSessionRemoveList(posts_, session);
          koxSessionFree(session);
        }
        break;
      case KOX_WAIT_FAILED:
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
        break;
      default:
        break;
    }
    // A batch runs on the first quiet wait or once it holds at least options_.batch posts; one
    // session's drain can push it past that. With batch 100 and 250 posts read one per wait, the
    // rows run on 100, 100, then 50.
    if (!batch.empty() &&
        (waited == KOX_WAIT_NOTHING || batch.size() >= options_.batch)) {
      RunMessageRows(&batch);
    }
  }
  // Posts already answered are the host's: they go through the rows too.
  if (!batch.empty()) RunMessageRows(&batch);
}

void Host::Timers() {
  struct Task {
    const bus_plugin_entry* row;
    std::chrono::milliseconds period;
    Clock::time_point due;
  };
  std::vector<Task> tasks;
  const Clock::time_point start = Clock::now();
  for (const bus_plugin_entry& row : rows_) {
    if (bus_plugin_entry_kind(&row) != BUS_PLUGIN_INTERVAL ||
        row.handler == nullptr) {
      continue;
    }
    if (row.interval <= 0 || row.interval > INT32_MAX) {
      koxLog(1, "interval row (%s) has no usable interval (%lld); not run",
             Text(row.name), static_cast<long long>(row.interval));
      continue;
    }
    // Units times unit_ms: 5 units at the default 1000 ms is 5000 ms, and the first run comes one
    // period after Timers starts.
    std::chrono::milliseconds period(row.interval * options_.unit_ms);
    tasks.push_back({&row, period, start + period});
  }
  std::unique_lock lock(timer_mu_);
  while (!stopping_) {
    if (tasks.empty()) {
      timer_cv_.wait(lock, [this] { return stopping_.load(); });
      break;
    }
    auto next = std::min_element(
        tasks.begin(), tasks.end(),
        [](const Task& a, const Task& b) { return a.due < b.due; });
    // Sleeps until the earliest task is due; a true predicate result means Stop was requested.
    if (timer_cv_.wait_until(lock, next->due,
                             [this] { return stopping_.load(); })) {
      break;
    }
    lock.unlock();
    const Clock::time_point now = Clock::now();
    for (Task& task : tasks) {
      if (task.due > now) continue;
      PDS** out = nullptr;
      uint64_t out_count = 0;
      KoxStatus rc = task.row->handler(nullptr, 0, nullptr, &out, &out_count);
      if (rc != KOX_OK) {
        koxLog(1, "interval row (%s) failed: RC=(%d) Reason=(%s)",
               Text(task.row->name), rc, koxError2Txt(rc));
      }
      recorder_.Deliver(out, out != nullptr ? out_count : 0);
      task.due += task.period;
      // An overrunning handler does not fire repeatedly to catch up: with period 1000 ms, due 1000
      // and now 3500, due becomes 2000, still past, so it is reset to 4500.
      if (task.due <= now) task.due = now + task.period;
    }
    lock.lock();
  }
}

void Host::Dispatch() {
  while (!stopping_) {
    int rc = koxSessionDispatch(commands_, kDispatchMs, 1);
    if (rc == 0) continue;
    // Stop, restart and shutdown are the host's to decide, not a plug-in
    // command's: noted and served on.
    koxLog(1, "command dispatch returned %d", rc);
    if (rc < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
    }
  }
}

}  // namespace kox::spoolhost
