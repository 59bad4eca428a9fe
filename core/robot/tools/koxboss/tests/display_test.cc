// The display model, the enabling of the window's controls and the
// shutdown's countdown, headless on an injected clock.
#include "display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boss.h"

namespace kox::boss {
namespace {

// Each state number maps to a text and a display state; state 4 with a shutdown start reads
// "Shutting down" (display state 3), and numbers outside the table, such as 0 and 99, read
// "<Unknown>".
TEST(DisplayTest, StateTextsAndLooks) {
  struct Case {
    int state;
    bool shutdown;
    const char* text;
    int display;
  } cases[] = {
      {1, false, "Stopped", 2},       {2, false, "Start pending", 1},
      {3, false, "Stop pending", 1},  {4, false, "Running", 0},
      {4, true, "Shutting down", 3},  {5, false, "Continue pending", 1},
      {6, false, "Pause pending", 1}, {7, false, "Paused", 2},
      {0, false, "<Unknown>", 2},     {99, false, "<Unknown>", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    DisplayInputs in;
    in.mode = Mode::kService;
    in.robot.state = c.state;
    in.controller.known = true;
    in.controller.shutdown_start = c.shutdown ? 1000 : 0;
    Display d = BuildDisplay(in);
    EXPECT_EQ(d.state_text, c.text);
    EXPECT_EQ(d.display_state, c.display);
  }
  // LookOf maps a display state to its tip text, colour and icon number.
  EXPECT_STREQ(LookOf(2).tip, "QUARLO stopped");
  EXPECT_EQ(LookOf(2).colour, 0xFF0000u);
  EXPECT_EQ(LookOf(0).icon, 106);
  EXPECT_EQ(LookOf(3).colour, 0x00FFFFu);
}

TEST(DisplayTest, EnablingOfTheControls) {
  struct Case {
    const char* name;
    Mode mode;
    int state;
    // 1 when running, -1 when stopped, 0 otherwise, as FakeRobot below derives it from the state.
    int running;
    bool home;
    bool known;
    std::int64_t shutdown;
    bool may_control;
    bool max_checked;
    // start, force stop, shutdown, max wait, max wait field
    bool want[5];
  } cases[] = {
      {"service stopped",
       Mode::kService,
       1,
       -1,
       true,
       true,
       0,
       false,
       false,
       {true, false, false, false, false}},
      {"service running",
       Mode::kService,
       4,
       1,
       false,
       true,
       0,
       false,
       true,
       {false, true, true, true, true}},
      {"service running, controller unknown",
       Mode::kService,
       4,
       1,
       true,
       false,
       0,
       false,
       false,
       {false, true, false, false, false}},
      {"service start pending",
       Mode::kService,
       2,
       0,
       true,
       true,
       0,
       false,
       false,
       {false, false, false, false, false}},
      {"service shutting down",
       Mode::kService,
       4,
       1,
       true,
       true,
       99,
       false,
       false,
       {false, true, false, true, false}},
      {"process stopped",
       Mode::kProcess,
       1,
       -1,
       true,
       true,
       0,
       false,
       false,
       {true, false, false, false, false}},
      {"process stopped, no home",
       Mode::kProcess,
       1,
       -1,
       false,
       true,
       0,
       false,
       false,
       {false, false, false, false, false}},
      {"process running, may signal",
       Mode::kProcess,
       4,
       1,
       true,
       true,
       0,
       true,
       false,
       {false, true, true, true, false}},
      {"process running, may not signal",
       Mode::kProcess,
       4,
       1,
       true,
       true,
       0,
       false,
       false,
       {false, true, false, true, false}},
      {"process running, no home",
       Mode::kProcess,
       4,
       1,
       false,
       true,
       0,
       true,
       false,
       {false, false, false, false, false}},
  };
  // In these cases, start is offered only when stopped, and process mode without a home offers
  // nothing; shutdown needs the controller known with no shutdown under way, and process mode also
  // needs may_control; the max-wait field follows its checkbox.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayInputs in;
    in.mode = c.mode;
    in.robot.state = c.state;
    in.robot.running = c.running;
    in.home_known = c.home;
    in.controller.known = c.known;
    in.controller.shutdown_start = c.shutdown;
    in.may_control = c.may_control;
    in.max_wait_checked = c.max_checked;
    Display d = BuildDisplay(in);
    // The order matches `want`: start, force stop, shutdown, max wait, max-wait field.
    bool got[5] = {d.start, d.force_stop, d.shutdown, d.max_wait,
                   d.max_wait_field};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.want[i]) << "control " << i;
  }
}

TEST(DisplayTest, StartModeButtonsAndControllerTexts) {
  DisplayInputs in;
  in.mode = Mode::kService;
  in.robot.state = 1;
  in.robot.config_known = true;
  in.robot.start_type = kStartAutomatic;
  in.robot.program_path = "/opt/q/bin/quarlo";
  // The start-mode buttons stay hidden until editing is turned on.
  EXPECT_FALSE(BuildDisplay(in).start_mode_buttons);
  in.start_mode_editing = true;
  Display d = BuildDisplay(in);
  EXPECT_TRUE(d.start_mode_offered);
  EXPECT_EQ(d.start_mode_note, "");
  EXPECT_TRUE(d.start_mode_buttons);
  EXPECT_TRUE(d.show_start_mode);
  EXPECT_TRUE(d.auto_checked);
  EXPECT_TRUE(d.show_home);
  // In service mode the home text shows the robot's program path.
  EXPECT_EQ(d.home_text, "/opt/q/bin/quarlo");
  EXPECT_EQ(d.robot_name, "");  // controller unknown: empty texts

  in.mode = Mode::kProcess;
  in.home_known = true;
  in.home = "/opt/q";
  in.controller.known = true;
  in.controller.robot_name = "r1";
  in.controller.version = "v";
  in.controller.hub_name = "h";
  in.controller.domain = "d";
  d = BuildDisplay(in);
  // Process mode: no start at boot to offer, even while editing; the home
  // is still shown.
  EXPECT_FALSE(d.start_mode_offered);
  EXPECT_EQ(d.start_mode_note, kNoStartAtBoot);
  EXPECT_FALSE(d.start_mode_buttons);
  EXPECT_FALSE(d.show_start_mode);
  EXPECT_TRUE(d.show_home);
  EXPECT_EQ(d.home_text, "/opt/q");
  EXPECT_EQ(d.robot_name + d.version + d.hub_name + d.domain, "r1vhd");
}

// Process mode's problem (a start it undid, a state it cannot read) is
// carried to the window beside the state and the enabling it gives: no
// start and no stop while the state is unknown.
TEST(DisplayTest, ProcessModeProblemIsShownWithItsState) {
  // The problem text reaches the window unchanged; with state 0 ("<Unknown>") neither start nor
  // force stop is enabled.
  struct Case {
    int state;
    int running;
    const char* problem;
    const char* text;
    bool start, force_stop;
  } cases[] = {
      {0, 0, "Cannot tell whether the robot runs: cannot read /proc: x",
       "<Unknown>", false, false},
      {1, -1, "Start undone: cannot write /r/bin/w95quarlo.pid (x)", "Stopped",
       true, false},
      {4, 1, "", "Running", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DisplayInputs in;
    in.mode = Mode::kProcess;
    in.home_known = true;
    in.robot.state = c.state;
    in.robot.running = c.running;
    in.robot.problem = c.problem;
    Display d = BuildDisplay(in);
    EXPECT_EQ(d.state_text, c.text);
    EXPECT_EQ(d.problem, c.problem);
    EXPECT_EQ(d.start, c.start);
    EXPECT_EQ(d.force_stop, c.force_stop);
  }
}

// A robot whose state the test sets; counts the forced stops.
class FakeRobot : public RobotControl {
 public:
  explicit FakeRobot(Mode mode) : mode_(mode) {}
  Mode mode() const override { return mode_; }
  RobotStatus ReadState() override {
    RobotStatus s;
    s.state = *state;
    // State 4 gives running 1 and state 1 gives -1; the configuration counts as known only in
    // service mode.
    s.running = *state == 4 ? 1 : *state == 1 ? -1 : 0;
    s.config_known = mode_ == Mode::kService;
    s.start_type = *start_type;
    return s;
  }
  int Start() override { return 0; }
  int Stop() override {
    ++*stops;
    return 0;
  }
  void SetStartMode(bool automatic) override { modes->push_back(automatic); }
  bool MayControl() override { return *may_control; }

  // These point into BossTest's fields, so a test can change the state and read the counts after
  // the robot has been moved into BossCore.
  int* state;
  int* stops;
  int* start_type;
  bool* may_control;
  std::vector<bool>* modes;

 private:
  Mode mode_;
};

// A controller whose "gethub" reports what the test sets.
class FakeLink : public ControllerLink {
 public:
  std::string Address() override { return "127.0.0.1"; }
  int Port() override { return 48000; }
  std::string RobotName() override { return "r1"; }
  int Request(const std::string&, int, const char* cmd, PDS*, PDS** reply,
              int) override {
    // Every command is recorded; only "gethub" gets a reply, holding "shutdown_started" when
    // `started` is non-zero and "shutdown_ok" when `ok` is 0 or more; every request reports 0.
    commands.push_back(cmd);
    if (std::string(cmd) == "gethub" && reply != nullptr) {
      *reply = pdsCreate();
      if (started != 0) pdsPut_TIME(*reply, "shutdown_started", started);
      if (ok >= 0) pdsPut_INT(*reply, "shutdown_ok", ok);
    }
    return 0;
  }
  std::int64_t started = 0;
  int ok = -1;  // < 0: not in the reply
  std::vector<std::string> commands;
};

class FakeClock : public Clock {
 public:
  // A test moves the time only by changing `now`.
  std::int64_t Now() override { return now; }
  std::int64_t now = 1700000000;
};

class BossTest : public ::testing::Test {
 protected:
  // Builds a BossCore over a FakeRobot wired to the fixture's fields and publishes a known
  // controller, which shutdown needs; calling it again replaces the core but keeps the fields.
  void Make(Mode mode, std::string home = "/opt/q") {
    auto robot = std::make_unique<FakeRobot>(mode);
    robot->state = &state_;
    robot->stops = &stops_;
    robot->start_type = &start_type_;
    robot->may_control = &may_control_;
    robot->modes = &modes_;
    core_ = std::make_unique<BossCore>(std::move(robot), home, link_, auth_,
                                       record_, clock_, nullptr);
    ControllerStatus known;
    known.known = true;
    record_.Publish(known);
  }
  // Shutdown accepted at now; the controller then reports it under way.
  void ShutDown() {
    // After the shutdown is accepted, setting `started` to now makes later "gethub" replies report
    // it under way from this moment.
    core_->Shutdown();
    link_.started = clock_.now;
  }

  int state_ = 4;
  int stops_ = 0;
  int start_type_ = kStartManual;
  bool may_control_ = true;
  std::vector<bool> modes_;
  FakeLink link_;
  FakeClock clock_;
  Auth auth_{AuthKeys::Defaults()};
  StatusRecord record_;
  std::unique_ptr<BossCore> core_;
};

TEST_F(BossTest, MaxWaitCountsDownThenStopsByForce) {
  Make(Mode::kService);
  core_->MaxWaitClicked(true);  // "30" in the field
  ShutDown();
  std::vector<std::string> shown;
  // Ticks at 0, 5, …, 30 seconds: the field counts down from 30, and at the 30-second tick the
  // robot is stopped by force once, the countdown's start is cleared and the text stays "5".
  for (int tick = 0; tick <= 6; ++tick) {
    Display d = core_->Tick();
    if (tick < 6) {
      EXPECT_EQ(d.state_text, "Shutting down");
      EXPECT_EQ(stops_, 0) << tick;
    }
    shown.push_back(core_->max_wait_text());
    clock_.now += 5;
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"30", "25", "20", "15", "10", "5", "5"}));
  EXPECT_EQ(stops_, 1);  // at 30 seconds, once
  EXPECT_EQ(core_->tracker().max_wait_start(), 0);
  // A further tick sends no second stop.
  core_->Tick();
  EXPECT_EQ(stops_, 1);
}

TEST_F(BossTest, WithoutMaxWaitTheFieldCountsUp) {
  Make(Mode::kService);
  ShutDown();
  // With max wait unchecked the field shows the seconds since the shutdown started: 12 after 12
  // seconds.
  clock_.now += 12;
  core_->Tick();
  EXPECT_EQ(core_->max_wait_text(), "12");
  EXPECT_EQ(stops_, 0);
}

TEST_F(BossTest, DoneWhileRunningStopsOnceThenCounts) {
  Make(Mode::kService);
  ShutDown();
  // "shutdown_ok" 1 while the robot runs makes the next tick force one stop and mark it; later
  // ticks count the seconds since, 10 after two 5-second steps.
  link_.ok = 1;
  core_->Tick();
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(core_->tracker().forced());
  clock_.now += 5;
  core_->Tick();
  clock_.now += 5;
  core_->Tick();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(core_->max_wait_text(), "10");
  // The controller stops reporting the shutdown: the mark is cleared.
  link_.started = 0;
  ControllerStatus idle;
  idle.known = true;
  record_.Publish(idle);
  core_->Tick();
  EXPECT_FALSE(core_->tracker().forced());
}

TEST_F(BossTest, DoneWhileStoppedStopsNothing) {
  Make(Mode::kService);
  ShutDown();
  link_.ok = 1;
  // With the robot already stopped (state 1), a reported completion sends no stop.
  state_ = 1;
  core_->Tick();
  EXPECT_EQ(stops_, 0);
}

TEST_F(BossTest, ShutdownInProcessModeNeedsTheRightToSignal) {
  Make(Mode::kProcess);
  // In process mode shutdown needs MayControl, while force stop stays enabled without it.
  EXPECT_TRUE(core_->Refresh().shutdown);
  may_control_ = false;
  EXPECT_FALSE(core_->Refresh().shutdown);
  EXPECT_TRUE(core_->Refresh().force_stop);
}

TEST_F(BossTest, StartModeButtonsOnlyWhileEditingAndOnlyAsAChange) {
  Make(Mode::kService);
  core_->Refresh();
  core_->SetAutomatic();  // editing off: nothing
  core_->ToggleStartModeEditing();
  core_->SetManual();  // already manual: nothing
  core_->SetAutomatic();
  // Of the three calls, only the change to automatic made while editing reaches the robot.
  EXPECT_EQ(modes_, (std::vector<bool>{true}));

  // Process mode has no start mode, home known or not.
  for (const char* home : {"", "/opt/q"}) {
    Make(Mode::kProcess, home);
    core_->SetStartModeEditing(true);
    core_->Refresh();
    core_->SetAutomatic();
    core_->SetManual();
    // `modes_` keeps the one entry from service mode, so a size of 1 means process mode added
    // none.
    EXPECT_EQ(modes_.size(), 1u) << home;
  }
}

}  // namespace
}  // namespace kox::boss
