/*
 * Turns a robot reading and the controller's status into a Display: the state text, the look
 * index, and which controls are enabled and filled. ShutdownTracker keeps the window's
 * maximum-wait countdown across ticks. Progress tells the caller when to show seconds in field
 * 1023 and when to stop the robot by force.
 */
#include "display.h"

namespace kox::boss {

namespace {

// Indexed by DisplayState, so the order must stay kRunningOk, kPending, kStoppedState,
// kShuttingDown.
constexpr DisplayLook kLooks[] = {
    {106, "QUARLO running OK", 0x00FF00},
    {108, "QUARLO pending", 0xFFFF00},
    {109, "QUARLO stopped", 0xFF0000},
    {110, "QUARLO shutting down", 0x00FFFF},
};

}  // namespace

const DisplayLook& LookOf(int display_state) {
  // Any index outside 0 to 3 gets the stopped look instead of reading past the table.
  if (display_state < 0 || display_state > 3) display_state = kStoppedState;
  return kLooks[display_state];
}

Display BuildDisplay(const DisplayInputs& in) {
  Display d;
  const ControllerStatus& c = in.controller;
  // A shutdown counts only while the status is known; a running robot then shows "Shutting down"
  // instead of "Running".
  bool shutting_down = c.known && c.shutdown_start != 0;
  switch (in.robot.state) {
    case 1:
      d.state_text = "Stopped";
      d.display_state = kStoppedState;
      break;
    case 2:
      d.state_text = "Start pending";
      d.display_state = kPending;
      break;
    case 3:
      d.state_text = "Stop pending";
      d.display_state = kPending;
      break;
    case 4:
      d.state_text = shutting_down ? "Shutting down" : "Running";
      d.display_state = shutting_down ? kShuttingDown : kRunningOk;
      break;
    case 5:
      d.state_text = "Continue pending";
      d.display_state = kPending;
      break;
    case 6:
      d.state_text = "Pause pending";
      d.display_state = kPending;
      break;
    case 7:
      d.state_text = "Paused";
      d.display_state = kStoppedState;
      break;
    default:
      d.state_text = "<Unknown>";
      d.display_state = kStoppedState;
  }

  bool service = in.mode == Mode::kService;
  // Service mode judges by the state code alone. Process mode needs the tri-state running flag (1
  // running, -1 stopped) and a known home, so with no home neither start nor stop is enabled.
  bool running =
      service ? in.robot.state == 4 : in.robot.running == 1 && in.home_known;
  bool stopped =
      service ? in.robot.state == 1 : in.robot.running == -1 && in.home_known;
  d.start = stopped;
  d.force_stop = running;
  // Process mode: the user must be allowed to signal the robot, since a
  // shutdown may end in a forced stop.
  d.shutdown = running && c.known && c.shutdown_start == 0 &&
               (service || in.may_control);
  d.max_wait = running && c.known;
  d.max_wait_field = d.max_wait && in.max_wait_checked;
  d.start_mode_offered = service;
  if (!service) d.start_mode_note = kNoStartAtBoot;
  d.start_mode_buttons =
      service && in.start_mode_editing && in.robot.config_known;

  // The home line shows the service's configured program path in service mode and the program's
  // home in process mode.
  if (service && in.robot.config_known) {
    d.show_start_mode = true;
    d.auto_checked = in.robot.start_type == kStartAutomatic;
    d.show_home = true;
    d.home_text = in.robot.program_path;
  } else if (!service && in.home_known) {
    d.show_home = true;
    d.home_text = in.home;
  }
  d.problem = in.robot.problem;
  if (c.known) {
    d.robot_name = c.robot_name;
    d.version = c.version;
    d.hub_name = c.hub_name;
    d.domain = c.domain;
  }
  return d;
}

void ShutdownTracker::MaxWaitToggled(bool checked, int max_wait,
                                     std::int64_t now) {
  max_wait_start_ = checked ? now : 0;
  max_wait_ = max_wait;
}

void ShutdownTracker::RequestAccepted(bool max_wait_checked, int max_wait,
                                      std::int64_t now) {
  max_wait_start_ = max_wait_checked ? now : 0;
  // Unlike MaxWaitToggled, an unchecked box keeps the previous max_wait_.
  if (max_wait_checked) max_wait_ = max_wait;
}

ShutdownTracker::Step ShutdownTracker::Progress(
    const ControllerStatus& controller, int state, bool max_wait_checked,
    std::int64_t now) {
  Step step;
  if (!controller.known || controller.shutdown_start == 0) {
    forced_ = false;
    return step;
  }
  // Example: max_wait_ 30 started at 100; at now 120, left is 10 and shown; at 130, left is 0, so
  // the robot is stopped by force and the countdown cleared. Later ticks then return an empty step
  // until the box is clicked again.
  if (!controller.shutdown_done || forced_) {
    if (!max_wait_checked) {
      step.show = true;
      // With the box unchecked the field shows the seconds since the shutdown started instead of a
      // countdown.
      step.seconds = now - controller.shutdown_start;
      return step;
    }
    if (max_wait_start_ == 0) return step;
    long long left = max_wait_ - (now - max_wait_start_);
    if (left > 0) {
      step.show = true;
      step.seconds = left;
      return step;
    }
  } else if (state < 4 || state > 7) {
    return step;
  }
  step.force_stop = true;
  forced_ = true;
  max_wait_start_ = 0;
  return step;
}

}  // namespace kox::boss
