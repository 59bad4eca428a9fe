// What the controller window shows and which of its controls are enabled,
// worked out from the robot's state, the controller's status and the
// user's settings in the window. No window here: the window copies these
// values into its controls.
#ifndef KOX_KOXBOSS_DISPLAY_H_
#define KOX_KOXBOSS_DISPLAY_H_

#include <cstdint>
#include <string>

#include "controller.h"
#include "robot_control.h"

namespace kox::boss {

// Display states: index of the notification icon, tip and colour.
enum DisplayState {
  kRunningOk = 0,
  kPending = 1,
  kStoppedState = 2,
  kShuttingDown = 3
};

struct DisplayLook {
  int icon;
  const char* tip;
  std::uint32_t colour;  // 0xRRGGBB
};
const DisplayLook& LookOf(int display_state);

// Why process mode offers no start mode.
inline constexpr char kNoStartAtBoot[] =
    "Starting the robot at boot needs its system service; without it the "
    "robot runs only when started here.";

struct DisplayInputs {
  Mode mode = Mode::kProcess;
  RobotStatus robot;
  bool home_known = false;
  std::string home;
  bool start_mode_editing = false;
  bool max_wait_checked = false;
  // Process mode: the user may signal the robot.
  bool may_control = false;
  ControllerStatus controller;
};

struct Display {
  std::string state_text;  // field 1007
  int display_state = kPending;
  bool start = false;           // 1001
  bool force_stop = false;      // 1002
  bool shutdown = false;        // 1004
  bool max_wait = false;        // 1024
  bool max_wait_field = false;  // 1023
  // 1021: offered only where something starts the robot at boot (service
  // mode); otherwise 1021, 1005 and 1006 are off and carry the note.
  bool start_mode_offered = false;
  std::string start_mode_note;
  bool start_mode_buttons = false;  // 1005, 1006
  bool show_start_mode = false;     // whether to set the two radio buttons
  bool auto_checked = false;
  bool show_home = false;  // whether to set 1008
  std::string home_text;   // 1008
  std::string robot_name, version, hub_name, domain;
  // What the robot's control reports beside its state (RobotStatus's
  // problem): shown in a line of its own, "" when there is nothing.
  std::string problem;
};

Display BuildDisplay(const DisplayInputs& in);

// The window's own part of a shutdown: the maximum wait and whether the
// robot was already stopped by force. Used by the window thread only.
class ShutdownTracker {
 public:
  // 1024 was clicked: a countdown of `max_wait` seconds starts now, or
  // none when unchecked.
  void MaxWaitToggled(bool checked, int max_wait, std::int64_t now);
  // The controller accepted the shutdown request.
  void RequestAccepted(bool max_wait_checked, int max_wait, std::int64_t now);

  struct Step {
    bool show = false;  // put `seconds` into field 1023
    long long seconds = 0;
    bool force_stop = false;  // stop the robot now (as "Force Stop")
  };
  // The progress step after a refresh.
  Step Progress(const ControllerStatus& controller, int state,
                bool max_wait_checked, std::int64_t now);

  std::int64_t max_wait_start() const { return max_wait_start_; }
  bool forced() const { return forced_; }

 private:
  std::int64_t max_wait_start_ = 0;
  int max_wait_ = 0;
  bool forced_ = false;
};

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_DISPLAY_H_
