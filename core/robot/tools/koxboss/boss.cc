/*
 * Wraps the robot control, the controller link and the status record behind the window's buttons
 * and timer. Refresh reads the robot, updates a running shutdown's progress and builds the
 * Display. Tick adds the tracker's step, which may stop the robot by force. Several buttons read
 * last_, so they act on the state of the most recent refresh.
 */
#include "boss.h"

#include <cstdlib>
#include <utility>

namespace kox::boss {

BossCore::BossCore(std::unique_ptr<RobotControl> robot, std::string home,
                   ControllerLink& link, const Auth& auth, StatusRecord& record,
                   Clock& clock, MessageSink sink)
    : robot_(std::move(robot)),
      home_(std::move(home)),
      link_(link),
      auth_(auth),
      record_(record),
      clock_(clock),
      sink_(std::move(sink)) {}

Display BossCore::Refresh() {
  // last_ is kept because SetAutomatic, SetManual and Tick's progress step all act on this
  // reading, not on a fresh one.
  last_ = robot_->ReadState();
  // Runs before record_.Get() so that the display built below already carries the latest shutdown
  // progress.
  RefreshShutdown(link_, record_);
  DisplayInputs in;
  in.mode = robot_->mode();
  in.robot = last_;
  in.home_known = !home_.empty();
  in.home = home_;
  in.start_mode_editing = editing_;
  in.max_wait_checked = max_wait_checked_;
  in.may_control =
      in.mode == Mode::kProcess && last_.running == 1 && robot_->MayControl();
  in.controller = record_.Get();
  return BuildDisplay(in);
}

Display BossCore::Tick() {
  Display display = Refresh();
  ShutdownTracker::Step step = tracker_.Progress(
      record_.Get(), last_.state, max_wait_checked_, clock_.Now());
  if (step.show) max_wait_text_ = std::to_string(step.seconds);
  if (step.force_stop) {
    ForceStop();
    // Refreshed again so the returned display shows the robot after the forced stop, not before
    // it.
    display = Refresh();
  }
  return display;
}

void BossCore::Start() {
  // In process mode with no known home the start is refused and RobotControl::Start is never
  // called.
  if (robot_->mode() == Mode::kProcess && home_.empty()) return;
  robot_->Start();
}

void BossCore::ForceStop() { robot_->Stop(); }

void BossCore::Shutdown() {
  // The countdown starts only when the controller accepted the request (status 0); a failed
  // request leaves the tracker as it was.
  if (RequestShutdown(link_, auth_, record_, clock_.Now(), sink_) == 0)
    tracker_.RequestAccepted(max_wait_checked_, MaxWaitSeconds(), clock_.Now());
}

// Only the service has a start mode; process mode offers none.
void BossCore::SetAutomatic() {
  if (editing_ && robot_->mode() == Mode::kService && last_.config_known &&
      last_.start_type == kStartManual) {
    robot_->SetStartMode(true);
  }
}

void BossCore::SetManual() {
  if (editing_ && robot_->mode() == Mode::kService && last_.config_known &&
      last_.start_type == kStartAutomatic) {
    robot_->SetStartMode(false);
  }
}

void BossCore::MaxWaitClicked(bool checked) {
  max_wait_checked_ = checked;
  tracker_.MaxWaitToggled(checked, MaxWaitSeconds(), clock_.Now());
}

int BossCore::MaxWaitSeconds() const {
  // The field takes digits only; anything else counts as 0.
  char* end = nullptr;
  // Examples: "30" gives 30, "" and "-5" give 0, and a value past the int range is clamped to
  // 0x7FFFFFFF.
  long value = std::strtol(max_wait_text_.c_str(), &end, 10);
  if (end == max_wait_text_.c_str() || value < 0) return 0;
  return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(value);
}

}  // namespace kox::boss
