// The controller's status as the service controller follows it: a poll
// thread asks for "_status" and "gethub" every 30 seconds; the window
// thread sends the "_shutdown" request and follows the shutdown's progress.
//
// Threads: the StatusRecord is shared under its own lock, which is held
// only to copy values in or out, never while a request is sent. A
// StatusPoller runs on its own thread; the other functions run on the
// window thread.
#ifndef KOX_KOXBOSS_CONTROLLER_H_
#define KOX_KOXBOSS_CONTROLLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "auth.h"
#include "kox/pds.h"
#include "robot_control.h"

namespace kox::boss {

// Longest texts kept from the replies (longer ones are cut at a character
// boundary).
inline constexpr std::size_t kVersionMax = 63;
inline constexpr std::size_t kDomainMax = 63;
inline constexpr std::size_t kRobotNameMax = 127;
inline constexpr std::size_t kHubNameMax = 63;
inline constexpr int kRequestTimeout = 30;
inline constexpr int kPollSeconds = 30;

struct ControllerStatus {
  bool known = false;  // the last "_status" succeeded
  std::string version;
  std::string domain;
  std::string robot_name;
  std::string hub_name;
  std::int64_t shutdown_start = 0;  // seconds since 1970; 0: none
  bool shutdown_done = false;
};

class StatusRecord {
 public:
  ControllerStatus Get() const;
  void Publish(const ControllerStatus& status);
  // The shutdown fields (and the known flag) after a request or a
  // progress refresh.
  void SetShutdown(std::int64_t start, bool done);

 private:
  mutable std::mutex mutex_;
  ControllerStatus status_;
};

// The first `max` bytes of `text`, not ending inside a UTF-8 sequence.
std::string CutText(const char* text, std::size_t max);

// How requests reach the controller.
class ControllerLink {
 public:
  virtual ~ControllerLink() = default;
  // The controller's address, whole (an IPv6 text may be long).
  virtual std::string Address() = 0;
  virtual int Port() = 0;
  // The robot name the library knows (up to 511 characters).
  virtual std::string RobotName() = 0;
  // One request; the reply's status (2 when none came); *reply (when the
  // request got one) is the caller's to free.
  virtual int Request(const std::string& host, int port, const char* cmd,
                      PDS* args, PDS** reply, int timeout) = 0;
};

// The library's controller variables and koxRequest.
class KoxControllerLink : public ControllerLink {
 public:
  std::string Address() override;
  int Port() override;
  std::string RobotName() override;
  int Request(const std::string& host, int port, const char* cmd, PDS* args,
              PDS** reply, int timeout) override;
};

// Time for the poll thread and the window: now, and a wait that ends early
// (returning false) when the poller stops.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t Now() = 0;
};
class SystemClock : public Clock {
 public:
  std::int64_t Now() override;
};

// One poll cycle's values (step 1 to 5 of the cycle).
ControllerStatus PollOnce(ControllerLink& link);

class StatusPoller {
 public:
  // `wait` sleeps the given seconds and returns false when the poller is
  // to stop; the default waits on the poller's own stop signal.
  using Wait = std::function<bool(int seconds)>;
  StatusPoller(ControllerLink& link, StatusRecord& record, Wait wait = {});
  ~StatusPoller();  // stops the thread

  void Start();
  void Stop();
  // Runs one cycle and publishes it.
  void RunCycle();
  long long cycles() const { return cycles_; }

 private:
  bool WaitOrStop(int seconds);

  ControllerLink& link_;
  StatusRecord& record_;
  Wait wait_;
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::atomic<long long> cycles_{0};
  std::thread thread_;
};

// Sends "_shutdown" with "id" (the robot name) and "secid" (its digest).
// Status 0 marks the shutdown as started at `now`. Failures are shown
// ("Send shutdown command to controller") and change nothing. Returns the
// request's status.
int RequestShutdown(ControllerLink& link, const Auth& auth,
                    StatusRecord& record, std::int64_t now,
                    const MessageSink& sink);

// While a shutdown is under way: "gethub" for its progress.
void RefreshShutdown(ControllerLink& link, StatusRecord& record);

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_CONTROLLER_H_
