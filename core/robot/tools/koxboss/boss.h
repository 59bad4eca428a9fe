// The service controller without its window: the refresh, the commands of
// the window's buttons and the shutdown's progress, over a RobotControl,
// the controller link and the shared status record. The window calls these
// on its own thread and copies the Display into its controls; the status
// poller runs beside it.
#ifndef KOX_KOXBOSS_BOSS_H_
#define KOX_KOXBOSS_BOSS_H_

#include <memory>
#include <string>

#include "auth.h"
#include "controller.h"
#include "display.h"
#include "robot_control.h"

namespace kox::boss {

class BossCore {
 public:
  // `home` is "" when unknown. The references must outlive the core.
  BossCore(std::unique_ptr<RobotControl> robot, std::string home,
           ControllerLink& link, const Auth& auth, StatusRecord& record,
           Clock& clock, MessageSink sink);

  // Reads the robot's state (and, during a shutdown, its progress) and
  // works out the display.
  Display Refresh();
  // The timer tick: a refresh, then the shutdown's progress step (which may
  // stop the robot by force and changes max_wait_text()).
  Display Tick();

  // The buttons. Each is followed by a refresh or a tick in the window.
  void Start();
  void ForceStop();
  void Shutdown();
  void SetAutomatic();
  void SetManual();
  void ToggleStartModeEditing() { editing_ = !editing_; }
  void SetStartModeEditing(bool on) { editing_ = on; }
  void MaxWaitClicked(bool checked);
  // Field 1023 as the user typed it.
  void SetMaxWaitText(const std::string& text) { max_wait_text_ = text; }

  const std::string& max_wait_text() const { return max_wait_text_; }
  bool max_wait_checked() const { return max_wait_checked_; }
  bool start_mode_editing() const { return editing_; }
  Mode mode() const { return robot_->mode(); }
  const RobotStatus& last_status() const { return last_; }
  const ShutdownTracker& tracker() const { return tracker_; }

 private:
  int MaxWaitSeconds() const;

  std::unique_ptr<RobotControl> robot_;
  std::string home_;
  ControllerLink& link_;
  const Auth& auth_;
  StatusRecord& record_;
  Clock& clock_;
  MessageSink sink_;
  ShutdownTracker tracker_;
  RobotStatus last_;
  bool editing_ = false;
  bool max_wait_checked_ = false;
  std::string max_wait_text_ = "30";
};

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_BOSS_H_
