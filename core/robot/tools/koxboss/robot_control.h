// Reading and changing the robot's state on its host, in one of two modes
// chosen once at start (ChooseMode):
//
//  - service mode: the robot is a systemd unit, reached over the service
//    manager's bus interface (ServiceRobot);
//  - process mode: the robot is the program `robot` that this program
//    starts itself and tracks by a pid file (ProcessRobot); nothing starts
//    it at boot.
//
// State codes are the service states: 1 stopped, 2 start pending, 3 stop
// pending, 4 running, 5 continue pending, 6 pause pending, 7 paused; 0 when
// the state cannot be read. Process mode knows only 1, 4 and 0.
//
// Failures the user must see go to the MessageSink (the window's message
// boxes) as a caption and a text. One thread uses a RobotControl.
#ifndef KOX_KOXBOSS_ROBOT_CONTROL_H_
#define KOX_KOXBOSS_ROBOT_CONTROL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kox::boss {

enum class Mode { kService, kProcess };

inline constexpr int kStateUnknown = 0;
inline constexpr int kStateStopped = 1;
inline constexpr int kStateRunning = 4;
inline constexpr int kStartAutomatic = 2;
inline constexpr int kStartManual = 3;

using MessageSink =
    std::function<void(const std::string& caption, const std::string& text)>;

struct RobotStatus {
  int state = kStateUnknown;
  // 1 running, -1 stopped, 0 neither (pending states, unknown).
  int running = 0;
  // Service mode: the unit's start type and program, when they could be read.
  bool config_known = false;
  int start_type = kStartManual;
  std::string program_path;
  // Process mode: what the user must learn that the state does not tell
  // (why it cannot be read, or why the last start was undone); "" none.
  // koxboss opens no log, so the window shows it.
  std::string problem;
};

class RobotControl {
 public:
  virtual ~RobotControl() = default;
  virtual Mode mode() const = 0;
  virtual RobotStatus ReadState() = 0;
  // 0 started; otherwise a failure (reported as the mode says). Process
  // mode refuses while the state cannot be read, and undoes a start whose
  // pid file cannot be written (-1, with the reason in the status).
  virtual int Start() = 0;
  virtual int Stop() = 0;
  // Automatic (true) or manual start; service mode only (process mode
  // has no start at boot).
  virtual void SetStartMode(bool automatic) = 0;
  // Whether the user may control the robot: in process mode whether the
  // user may signal the running robot; always true in service mode, where
  // the service manager decides at each action.
  virtual bool MayControl() = 0;
};

// Service mode over the bus at `bus_address` ("" the system bus).
std::unique_ptr<RobotControl> MakeServiceRobot(const std::string& bus_address,
                                               const std::string& unit,
                                               MessageSink sink);

struct ProcessOptions {
  std::string home;           // working folder of the robot
  std::string program;        // the robot program (absolute path)
  int start_grace_ms = 1000;  // how long a new robot must live to count
};
std::unique_ptr<RobotControl> MakeProcessRobot(const ProcessOptions& options);

// The start-up choice: service mode when systemd runs, its bus can be
// reached and the unit exists; process mode otherwise. Logs "os=NT, ..."
// or "os=95, ..." (level 1), and a bus that cannot be reached as
// "getversionex failed:%d" (level 0) with a message to the user.
Mode ChooseMode(bool systemd_running, const std::string& bus_address,
                const std::string& unit, const MessageSink& sink);

// The robot's home folder: the settings' home when it names one, else the
// folder above the one holding `program_path`; "" when neither is known
// (reported to the user). `settings_found` tells whether a settings file
// was read.
std::string GetBasePath(const std::string& program_path,
                        const std::string& settings_home, bool settings_found,
                        const MessageSink& sink);

// The robot program of process mode: the one the settings name, else
// "<home>/bin/w95quarlo" ("" when neither is known).
std::string RobotProgram(const std::string& settings_robot,
                         const std::string& home);
inline std::string DefaultRobotProgram(const std::string& home) {
  return RobotProgram("", home);
}

// The value of `key` in the text file `path`, in the section that the
// first line beginning with `header` opens: each following line that
// begins with a space or a tab is split into words at spaces, commas, tabs
// and newlines, and one whose first word is `key` and whose second word is
// exactly "=" gives its third word (a line without one gives nothing). The
// section ends at the first line that begins otherwise. The value goes
// into `value` (`size` bytes, with its NUL); the result is its length, or 0
// when the file cannot be read, the key is absent or its value does not
// fit (`value` then holds an empty text when `size` is not 0).
int ReadKeyFromFile(const char* path, const char* header, const char* key,
                    char* value, std::size_t size);

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_ROBOT_CONTROL_H_
