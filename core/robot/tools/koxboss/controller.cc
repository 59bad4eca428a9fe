/*
 * Polls the controller and requests its shutdown over a ControllerLink, and keeps the results in a
 * StatusRecord shared between threads. A StatusPoller thread publishes a full ControllerStatus
 * each cycle. The window thread sends "_shutdown" and refreshes just the shutdown fields. Each
 * request tries ::1 first and falls back to 127.0.0.1.
 */
#include "controller.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "kox/init.h"
#include "kox/request.h"
#include "kox/status.h"

namespace kox::boss {

namespace {

// Only a failed request to exactly "::1" triggers the IPv4 retry; any other address is tried once.
constexpr char kLoopback6[] = "::1";
constexpr char kLoopback4[] = "127.0.0.1";

// Every reply PDS is owned by a PdsPtr, so it is freed by pdsDelete on reset or scope exit.
struct PdsDeleter {
  void operator()(PDS* pds) const { pdsDelete(pds); }
};
using PdsPtr = std::unique_ptr<PDS, PdsDeleter>;

// Sends the request, once more to 127.0.0.1 when ::1 cannot be reached.
// *host becomes the address that was used last.
int RequestWithRetry(ControllerLink& link, std::string* host, int port,
                     const char* cmd, PDS* args, PdsPtr* reply) {
  PDS* out = nullptr;
  int status = link.Request(*host, port, cmd, args, &out, kRequestTimeout);
  // The first reply is taken over before the retry so that it is freed when the second one
  // replaces it.
  reply->reset(out);
  // Status 2 means no reply came (per ControllerLink::Request), the only case worth a second
  // address.
  if (status == 2 && *host == kLoopback6) {
    *host = kLoopback4;
    out = nullptr;
    status = link.Request(*host, port, cmd, args, &out, kRequestTimeout);
    reply->reset(out);
  }
  return status;
}

bool ReadText(PDS* pds, const char* key, std::size_t max, std::string* out) {
  char* text = nullptr;
  // On any failure *out keeps its previous value, so a field missing from the reply stays "" in a
  // fresh ControllerStatus.
  if (pds == nullptr || pdsGet_CPCH(pds, key, &text) != 0 || text == nullptr)
    return false;
  *out = CutText(text, max);
  return true;
}

// Reads the shutdown fields of a "gethub" reply: false without
// "shutdown_started".
bool ReadShutdown(PDS* reply, std::int64_t* start, bool* done) {
  std::int64_t started = 0;
  if (reply == nullptr || pdsGet_TIME(reply, "shutdown_started", &started) != 0)
    return false;
  int32_t ok = 0;
  *start = started;
  *done = pdsGet_INT(reply, "shutdown_ok", &ok) == 0 && ok != 0;
  return true;
}

}  // namespace

ControllerStatus StatusRecord::Get() const {
  std::scoped_lock lock(mutex_);
  return status_;
}

void StatusRecord::Publish(const ControllerStatus& status) {
  std::scoped_lock lock(mutex_);
  status_ = status;
}

void StatusRecord::SetShutdown(std::int64_t start, bool done) {
  std::scoped_lock lock(mutex_);
  // known is set here as well, so a shutdown started while the last poll failed is still seen by
  // BuildDisplay and the tracker.
  status_.known = true;
  status_.shutdown_start = start;
  status_.shutdown_done = done;
}

std::string CutText(const char* text, std::size_t max) {
  std::string_view view(text);
  if (view.size() <= max) return std::string(view);
  std::size_t end = max;
  // Step back over continuation bytes, then drop a lead byte whose
  // sequence would not fit.
  while (end > 0 && (static_cast<unsigned char>(view[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(view.substr(0, end));
}

std::string KoxControllerLink::Address() {
  // Room for any address text, IPv6 with a zone included.
  std::vector<char> buffer(256, '\0');
  if (koxGetVarStr(KOX_VAR_CONTROLLER_ADDRESS, buffer.data(),
                   static_cast<int>(buffer.size()) - 1) != 0) {
    return "";
  }
  return buffer.data();
}

int KoxControllerLink::Port() {
  int port = 0;
  return koxGetVarInt(KOX_VAR_CONTROLLER_PORT, &port) == 0 ? port : 0;
}

std::string KoxControllerLink::RobotName() {
  std::vector<char> buffer(512, '\0');
  if (koxGetVarStr(KOX_VAR_ROBOT_NAME, buffer.data(), 511) != 0) return "";
  return buffer.data();
}

int KoxControllerLink::Request(const std::string& host, int port,
                               const char* cmd, PDS* args, PDS** reply,
                               int timeout) {
  return koxRequest(host.c_str(), port, cmd, args, reply, timeout);
}

std::int64_t SystemClock::Now() { return std::time(nullptr); }

ControllerStatus PollOnce(ControllerLink& link) {
  ControllerStatus cycle;
  std::string host = link.Address();
  int port = link.Port();
  PdsPtr reply;
  if (RequestWithRetry(link, &host, port, "_status", nullptr, &reply) != 0)
    return cycle;
  // known means "_status" answered. A failed "gethub" still returns the version, but with no hub,
  // domain, name or shutdown fields.
  cycle.known = true;
  ReadText(reply.get(), "version", kVersionMax, &cycle.version);
  PDS* out = nullptr;
  int status =
      link.Request(host, port, "gethub", nullptr, &out, kRequestTimeout);
  reply.reset(out);
  if (status != 0) return cycle;
  ReadText(reply.get(), "hubname", kHubNameMax, &cycle.hub_name);
  ReadText(reply.get(), "domain", kDomainMax, &cycle.domain);
  ReadText(reply.get(), "robotname", kRobotNameMax, &cycle.robot_name);
  std::int64_t start = 0;
  bool done = false;
  if (ReadShutdown(reply.get(), &start, &done)) {
    // The poll counts only exactly 1 as done.
    cycle.shutdown_start = start;
    int32_t ok = 0;
    cycle.shutdown_done =
        pdsGet_INT(reply.get(), "shutdown_ok", &ok) == 0 && ok == 1;
  }
  return cycle;
}

StatusPoller::StatusPoller(ControllerLink& link, StatusRecord& record,
                           Wait wait)
    : link_(link), record_(record), wait_(std::move(wait)) {}

StatusPoller::~StatusPoller() { Stop(); }

void StatusPoller::Start() {
  // A second Start while the thread runs does nothing. Resetting stopping_ lets a poller be
  // started again after Stop.
  if (thread_.joinable()) return;
  {
    std::scoped_lock lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] {
    // The first cycle runs at once; the 30-second wait only comes between cycles.
    do {
      RunCycle();
    } while (WaitOrStop(kPollSeconds));
  });
}

void StatusPoller::Stop() {
  {
    std::scoped_lock lock(mutex_);
    // The flag is set under the lock before notifying, so a waiter whose predicate checks
    // stopping_ cannot miss the stop.
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // Joins only a running thread, so the destructor's Stop after an explicit Stop just sets the
  // flag again.
  if (thread_.joinable()) thread_.join();
}

void StatusPoller::RunCycle() {
  record_.Publish(PollOnce(link_));
  ++cycles_;
}

bool StatusPoller::WaitOrStop(int seconds) {
  {
    std::scoped_lock lock(mutex_);
    if (stopping_) return false;
  }
  if (wait_) {
    // With an injected wait, stopping_ is checked again afterwards because Stop may have been
    // called while the wait ran.
    if (!wait_(seconds)) return false;
    std::scoped_lock lock(mutex_);
    return !stopping_;
  }
  std::unique_lock lock(mutex_);
  // wait_for returns true only when stopping_ became true, so a full timeout without a stop
  // continues the loop.
  return !stop_signal_.wait_for(lock, std::chrono::seconds(seconds),
                                [this] { return stopping_; });
}

int RequestShutdown(ControllerLink& link, const Auth& auth,
                    StatusRecord& record, std::int64_t now,
                    const MessageSink& sink) {
  constexpr char kCaption[] = "Send shutdown command to controller";
  std::string host = link.Address();
  int port = link.Port();
  std::string name = link.RobotName();
  PdsPtr args(pdsCreate());
  // The digest is taken over the name's bytes without the terminator. A failure to build the
  // arguments is reported as status 8 and no request is sent.
  if (args == nullptr || pdsPut_PCH(args.get(), "id", name.c_str()) != 0 ||
      auth.AddDigestElement(args.get(), "secid", name.data(), name.size()) !=
          0) {
    if (sink) sink(kCaption, koxError2Txt(8));
    return 8;
  }
  PdsPtr reply;
  int status =
      RequestWithRetry(link, &host, port, "_shutdown", args.get(), &reply);
  if (status != 0) {
    if (sink) sink(kCaption, koxError2Txt(status));
    return status;
  }
  // The start time is this host's clock at acceptance, and done starts false; later
  // RefreshShutdown calls replace both with the controller's values.
  record.SetShutdown(now, false);
  return 0;
}

void RefreshShutdown(ControllerLink& link, StatusRecord& record) {
  ControllerStatus status = record.Get();
  // Asks nothing unless the record shows a shutdown under way. A failed request or a reply without
  // "shutdown_started" leaves the record untouched.
  if (!status.known || status.shutdown_start == 0) return;
  std::string host = link.Address();
  PdsPtr reply;
  if (RequestWithRetry(link, &host, link.Port(), "gethub", nullptr, &reply) !=
      0) {
    return;
  }
  std::int64_t start = 0;
  bool done = false;
  if (ReadShutdown(reply.get(), &start, &done)) record.SetShutdown(start, done);
}

}  // namespace kox::boss
