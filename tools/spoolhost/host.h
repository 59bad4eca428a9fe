// The test spooler that hosts one bus plug-in (a test tool, not part of
// the system): it answers "post" requests as a spooler does, turns each
// post into a plug-in message, runs the plug-in's message rows on batches
// of them and its interval rows on their own timer, serves the plug-in's
// bus commands, and records every message the rows return.
//
// Threads: intake (posts, and the message rows on each batch), timers (the
// interval rows) and dispatch (the plug-in's commands) each run on a
// thread of their own. Plug-in calls are made without any lock of the
// host: the plug-in serialises what it must itself. Only the record of
// delivered messages is locked.
#ifndef KOX_TOOLS_SPOOLHOST_HOST_H_
#define KOX_TOOLS_SPOOLHOST_HOST_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kox/pds.h"
#include "kox/session.h"
#include "message_constructor.h"
#include "plugin_host.h"

namespace kox::spoolhost {

struct Options {
  std::string plugin;                    // -p, required
  std::string config = "spoolhost.cfg";  // -c
  std::string section = "setup";         // -s
  int unit_ms = 1000;          // -u: milliseconds of one interval unit
  std::size_t batch = 100;     // -b: most posts in one message-row batch
  std::string record_pds;      // -r: PDS record file of delivered messages
  std::string record_text;     // -t: one text line per delivered message
  std::string ports_file;      // -f: "post N" and "command N" once listening
  std::string work = "robot";  // -w: working folder under KOX_ROOT
  std::string origin = "spoolhost";  // -o: "origin" of messages made here
  int log_level = 3;                 // -d
};

// Delivered messages: written to the record files, then released.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the files named (an empty name: none). false when one fails.
  bool Open(const std::string& pds_path, const std::string& text_path);
  // Takes the list (array and messages) and records each message.
  void Deliver(PDS** list, uint64_t count);

 private:
  std::mutex mu_;
  PdsFile* pds_file_ = nullptr;
  std::FILE* text_file_ = nullptr;
};

class Host {
 public:
  explicit Host(Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads and configures the plug-in, opens the two listening sessions,
  // registers the plug-in's commands and starts the threads. 0, or the
  // status of the step that failed (everything made is released).
  int Start();
  // What failed in Start and why, in words; empty when it did not fail.
  const std::string& failure() const { return failure_; }
  // Stops intake, timers and dispatch, then unregisters the plug-in's
  // commands and unloads it. Idempotent.
  void Stop();

 private:
  void Intake();
  void Timers();
  void Dispatch();
  // Runs the message rows, in table order, on the batch (each row's output
  // is the next one's input) and delivers what the last one returns.
  void RunMessageRows(std::vector<PDS*>* batch);
  // Answers a post and adds its message to the batch.
  void TakePost(KoxMessage* message, std::vector<PDS*>* batch);
  PDS* PluginMessage(const KoxMessage& post, const char* id);
  bool WritePorts() const;

  Options options_;
  bus_plugin* plugin_ = nullptr;
  std::vector<bus_plugin_entry> rows_;  // copied after configuration
  KoxSessionList* posts_ = nullptr;     // listener and its connections
  KoxSessionList* commands_ = nullptr;
  int post_port_ = 0;
  int command_port_ = 0;
  bool registered_ = false;
  Recorder recorder_;
  uint64_t next_id_ = 0;
  std::string failure_;

  std::atomic<bool> stopping_{false};
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::thread intake_;
  std::thread timers_;
  std::thread dispatch_;
};

}  // namespace kox::spoolhost

#endif  // KOX_TOOLS_SPOOLHOST_HOST_H_
