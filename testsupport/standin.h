// Test fixture around the kox_standin program: starts it on free loopback
// ports, points the client's environment at it and reads back the frames it
// received.
//
//   kox::test::Standin standin(
//       kox::test::StandinOptions().Rule("on spooler post status=7"));
//   ASSERT_TRUE(standin.ok()) << standin.error();
//   ... run the code under test (KOX_CONTROLLER_PORT, KOX_SPOOLER_PORT and
//   KOX_ROOT are set for the fixture's lifetime) ...
//   auto frames = standin.WaitFrames(1);
//   EXPECT_EQ(frames[0].Cmd(), "post");
//   EXPECT_EQ(frames[0].HeaderText("subject"), "QOS_MESSAGE");
//
// Script statements are those of the stand-in (tools/standin/script.h).
// Not thread-safe; one fixture per test. The stand-in is a ChildProgram:
// it is ended when the thread that made the fixture ends, and keeps none
// of the test's files or sockets open.
#ifndef KOX_TESTSUPPORT_STANDIN_H_
#define KOX_TESTSUPPORT_STANDIN_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/env_guard.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"

namespace kox::test {

// One element of a recorded header or data part.
struct StandinElement {
  std::string key;
  int type = 0;
  long long size = 0;     // the size as written
  std::string size_text;  // set only when written with leading zeros
  std::string data;       // exactly the data bytes (a text keeps its NUL)
  std::vector<StandinElement> nested;  // elements of nested element bytes

  // The data up to its first NUL: the value of a text element.
  std::string Text() const;
};

// One recorded frame (or bad frame line).
struct StandinFrame {
  int conn = 0;      // connection number, 1 for the first accepted
  std::string role;  // "controller", "spooler" or "hub"
  int n = 0;         // frame number on its connection, from 1
  std::vector<StandinElement> header;
  std::vector<StandinElement> data;
  // The deciphered payload of a login or password change, when the
  // stand-in could decipher it.
  std::vector<StandinElement> inner;
  std::string error;  // why the frame line, header or data did not parse

  const StandinElement* Header(std::string_view key) const;
  const StandinElement* Data(std::string_view key) const;
  // Text of a header or data element; "" when absent.
  std::string HeaderText(std::string_view key) const;
  std::string DataText(std::string_view key) const;
  std::string InnerText(std::string_view key) const;
  std::string Cmd() const { return HeaderText("cmd"); }
};

// Parses one record line written by the stand-in.
bool ParseStandinRecord(std::string_view line, StandinFrame* frame,
                        std::string* error);

struct StandinOptions {
  bool controller = true;
  bool spooler = true;
  bool hub = false;
  bool ipv6 = false;                // also listen on ::1
  std::vector<std::string> script;  // script statements, one per entry
  double idle_seconds = 120;        // the stand-in stops itself after this
  bool set_env = true;              // set KOX_* for the fixture's lifetime
  bool record = true;               // record frames (benchmarks turn it off)
  std::vector<std::string> extra_args;

  // Chainable setters: StandinOptions().Rule("on spooler post status=7").Hub()
  StandinOptions& Rule(std::string statement) {
    script.push_back(std::move(statement));
    return *this;
  }
  StandinOptions& Hub(bool on = true) {
    hub = on;
    return *this;
  }
  StandinOptions& Controller(bool on) {
    controller = on;
    return *this;
  }
  StandinOptions& Spooler(bool on) {
    spooler = on;
    return *this;
  }
  StandinOptions& Ipv6(bool on = true) {
    ipv6 = on;
    return *this;
  }
  StandinOptions& Idle(double seconds) {
    idle_seconds = seconds;
    return *this;
  }
  StandinOptions& Arg(std::string arg) {
    extra_args.push_back(std::move(arg));
    return *this;
  }
};

class Standin {
 public:
  // Starts the stand-in and waits (bounded) until it listens.
  explicit Standin(StandinOptions options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Port of a role; 0 when the role is not served.
  int port(std::string_view role) const;
  int controller_port() const { return port("controller"); }
  int spooler_port() const { return port("spooler"); }
  int hub_port() const { return port("hub"); }

  // The temporary folder KOX_ROOT points at, and the stand-in's own files.
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path record_path() const {
    return dir_.path() / "frames.jsonl";
  }

  // Frames recorded so far (all, or those of one role).
  std::vector<StandinFrame> Frames() const;
  std::vector<StandinFrame> FramesOf(std::string_view role) const;
  // Waits until at least `count` frames are recorded, or the timeout; returns
  // what was recorded by then.
  std::vector<StandinFrame> WaitFrames(
      std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops the stand-in (SIGTERM, bounded wait, then SIGKILL). Returns its
  // exit code, -1 when it had to be killed or died by a signal. Idempotent.
  int Stop();
  // Waits (bounded) for the stand-in to end by itself; its exit code, or -2
  // while it still runs.
  int WaitExit(std::chrono::milliseconds timeout);
  pid_t pid() const { return child_.pid(); }

  // The program's path.
  static std::string BinaryPath();

 private:
  bool Launch(const StandinOptions& options);

  TempDir dir_;
  EnvGuard env_;
  ChildProgram child_;
  std::vector<std::pair<std::string, int>> ports_;
  std::string error_;
};

}  // namespace kox::test

#endif  // KOX_TESTSUPPORT_STANDIN_H_
