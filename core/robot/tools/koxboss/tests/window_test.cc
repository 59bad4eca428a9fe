// The controller window over its core: what each state shows, the buttons
// driving a real stand-in robot against the stand-in controller, Enter and
// Escape, the notification icon, one instance per user with "killme", and
// a screenshot on X.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boss.h"
#include "boss_window.h"
#include "controller.h"
#include "instance.h"
#include "platform/owner_files.h"
#include "settings.h"
#include "startup.h"
#include "testsupport/client_process.h"
#include "testsupport/env_guard.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace kox::boss {
namespace {

using kox::test::ClientProcess;

// How long a run of the real program may take to end before a test says
// it hung: a start of a sanitizer build on a machine running eight test
// jobs at once takes many seconds.
constexpr int kProgramEndsMs = 60000;

QColor Rgb(std::uint32_t rgb) { return QColor(static_cast<QRgb>(rgb)); }
constexpr std::uint32_t kGreen = 0x00FF00, kYellow = 0xFFFF00, kRed = 0xFF0000,
                        kCyan = 0x00FFFF;

class RecordingBoxes : public MessageBoxes {
 public:
  void Show(const std::string& caption, const std::string& text) override {
    shown.push_back(caption + ": " + text);
  }
  std::vector<std::string> shown;
};

// What a window shows, read from its controls.
struct Shown {
  std::string text;
  QColor colour;
  std::string tip;
  bool start, force_stop, shutdown;
};

template <typename W>
W* Child(QWidget& window, const char* name) {
  W* w = window.findChild<W*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

Shown Read(BossWindow& w) {
  auto* state = Child<QLineEdit>(w, "state");
  return {state->text().toStdString(),
          state->palette().color(QPalette::Base),
          w.tray() ? w.tray()->toolTip().toStdString() : "",
          Child<QPushButton>(w, "start")->isEnabled(),
          Child<QPushButton>(w, "force_stop")->isEnabled(),
          Child<QPushButton>(w, "shutdown")->isEnabled()};
}

// A service in whatever state the test sets; records the start modes set.
class FakeRobot : public RobotControl {
 public:
  explicit FakeRobot(int* state) : state_(state) {}
  Mode mode() const override { return Mode::kService; }
  RobotStatus ReadState() override {
    RobotStatus s;
    s.state = *state_;
    s.running = *state_ == 4 ? 1 : *state_ == 1 ? -1 : 0;
    s.config_known = true;
    s.start_type = automatic_ ? kStartAutomatic : kStartManual;
    s.program_path = "/opt/kox/bin/w95quarlo";
    return s;
  }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  void SetStartMode(bool automatic) override {
    modes.push_back(automatic);
    automatic_ = automatic;
  }
  bool MayControl() override { return true; }

  std::vector<bool> modes;

 private:
  int* state_;
  bool automatic_ = false;
};

// A controller that never answers.
class SilentLink : public ControllerLink {
 public:
  std::string Address() override { return "127.0.0.1"; }
  int Port() override { return 1; }
  std::string RobotName() override { return "r"; }
  int Request(const std::string&, int, const char*, PDS*, PDS**, int) override {
    return 2;
  }
};

// A controller's status as a poll that succeeded gives it.
ControllerStatus Known(const char* robot_name, const char* version,
                       const char* hub_name, const char* domain) {
  ControllerStatus status;
  status.known = true;
  status.robot_name = robot_name;
  status.version = version;
  status.hub_name = hub_name;
  status.domain = domain;
  return status;
}

// A window over a FakeRobot service and a controller that never answers:
// the test sets the state and publishes the controller's status; Begin()
// is the test's to call.
struct FakeServiceWindow {
  explicit FakeServiceWindow(int first_state, const QString& title = "t")
      : state(first_state) {
    auto owned = std::make_unique<FakeRobot>(&state);
    robot = owned.get();
    core = std::make_unique<BossCore>(std::move(owned), "/opt/kox", link, auth,
                                      record, clock, nullptr);
    window = std::make_unique<BossWindow>(*core, title, true);
  }

  int state;
  FakeRobot* robot = nullptr;
  SilentLink link;
  Auth auth{AuthKeys::Defaults()};
  StatusRecord record;
  SystemClock clock;
  std::unique_ptr<BossCore> core;
  std::unique_ptr<BossWindow> window;
};

TEST(WindowStatesTest, EveryStateCodeShowsItsTextColourAndButtons) {
  struct Case {
    int code;
    bool shutdown;
    Shown want;
  } cases[] = {
      {1, false, {"STOPPED", Rgb(kRed), "QUARLO stopped", 1, 0, 0}},
      {2, false, {"START PENDING", Rgb(kYellow), "QUARLO pending", 0, 0, 0}},
      {3, false, {"STOP PENDING", Rgb(kYellow), "QUARLO pending", 0, 0, 0}},
      {4, false, {"RUNNING", Rgb(kGreen), "QUARLO running OK", 0, 1, 1}},
      {4, true, {"SHUTTING DOWN", Rgb(kCyan), "QUARLO shutting down", 0, 1, 0}},
      {5, false, {"CONTINUE PENDING", Rgb(kYellow), "QUARLO pending", 0, 0, 0}},
      {6, false, {"PAUSE PENDING", Rgb(kYellow), "QUARLO pending", 0, 0, 0}},
      {7, false, {"PAUSED", Rgb(kRed), "QUARLO stopped", 0, 0, 0}},
      {0, false, {"<UNKNOWN>", Rgb(kRed), "QUARLO stopped", 0, 0, 0}},
  };
  FakeServiceWindow fake(1);
  int& state = fake.state;
  StatusRecord& record = fake.record;
  BossWindow& window = *fake.window;
  Shown before = Read(window);
  EXPECT_EQ(before.text, "UNKNOWN");
  EXPECT_EQ(before.colour, Rgb(kYellow));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.text);
    state = c.code;
    ControllerStatus controller;
    controller.known = true;
    controller.shutdown_start = c.shutdown ? 1000 : 0;
    record.Publish(controller);
    window.Refresh();
    Shown got = Read(window);
    QImage icon = window.tray()->icon().pixmap(16, 16).toImage();
    EXPECT_EQ(icon.pixelColor(8, 8).rgb(), c.want.colour.rgb());
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.colour, c.want.colour);
    EXPECT_EQ(got.tip, c.want.tip);
    EXPECT_EQ(got.start, c.want.start);
    EXPECT_EQ(got.force_stop, c.want.force_stop);
    EXPECT_EQ(got.shutdown, c.want.shutdown);
  }
}

// The program's icon files are the running state's picture as the window
// draws it, at every size installed.
TEST(IconTest, FilesAreTheRunningStatePicture) {
  for (int size : {16, 32, 48, 64, 128}) {
    SCOPED_TRACE(size);
    QImage file(QString("%1/koxboss-%2.png").arg(KOXBOSS_ICON_DIR).arg(size));
    ASSERT_EQ(file.size(), QSize(size, size));
    QImage drawn =
        StateImage(kRunningOk, size).convertToFormat(QImage::Format_ARGB32);
    file = file.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        QRgb a = file.pixel(x, y), b = drawn.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(a) - qRed(b)),
                          std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)),
                          std::abs(qAlpha(a) - qAlpha(b))});
      }
    }
    EXPECT_LE(worst, 2);  // room for another rasteriser's rounding
    EXPECT_EQ(file.pixelColor(size / 2, size / 2).rgb(), Rgb(kGreen).rgb());
  }
}

// true when the whole text of `field` is on show: none of it scrolled out
// at either end.
bool ShowsWholeText(QLineEdit* field) {
  int middle = field->height() / 2;
  int end = field->text().size();
  field->setCursorPosition(end);
  field->repaint();
  bool start_shown = field->cursorPositionAt(QPoint(1, middle)) == 0;
  field->setCursorPosition(0);
  field->repaint();
  bool end_shown =
      field->cursorPositionAt(QPoint(field->width() - 2, middle)) == end;
  field->setCursorPosition(end);
  return start_shown && end_shown;
}

// The dialog keeps one size through every state, with and without the
// controller's texts, and the maximum wait field always shows four digits.
TEST(WindowLayoutTest, OneSizeForEveryStateAndFourDigits) {
  FakeServiceWindow fake(1);
  int& state = fake.state;
  StatusRecord& record = fake.record;
  BossWindow& window = *fake.window;
  window.Begin();
  QCoreApplication::processEvents();
  const QSize size = window.size();
  auto* field = Child<QLineEdit>(window, "max_wait_field");
  field->setText("1200");
  EXPECT_TRUE(ShowsWholeText(field));

  ControllerStatus named =
      Known("robot-host-01.example.org", "9.20 [Build 9.20.1, Jun 24 2024]",
            "central-hub-primary", "production-domain");
  ControllerStatus longest = named;  // as long as the record holds
  longest.robot_name = std::string(127, 'r');
  longest.hub_name = std::string(63, 'h');
  longest.domain = std::string(63, 'd');
  longest.version = std::string(63, 'v');
  for (const ControllerStatus* texts : {&named, &longest}) {
    for (int code : {1, 2, 3, 4, 5, 6, 7, 0}) {
      for (bool known : {false, true}) {
        for (bool shutting_down : {false, true}) {
          SCOPED_TRACE(texts->robot_name + " " + std::to_string(code) +
                       (known ? " known" : "") +
                       (shutting_down ? " shutting down" : ""));
          state = code;
          ControllerStatus controller = known ? *texts : ControllerStatus();
          controller.shutdown_start = shutting_down ? 1000 : 0;
          record.Publish(controller);
          window.Refresh();
          field->setText("1200");
          QCoreApplication::processEvents();
          EXPECT_EQ(window.size(), size);
          EXPECT_TRUE(ShowsWholeText(field));
        }
      }
    }
  }
  // A text too long for its place is cut, and whole in the tool tip.
  auto* robot_name = Child<QLabel>(window, "robot_name");
  EXPECT_LT(robot_name->text().size(), 127);
  EXPECT_EQ(robot_name->toolTip().toStdString(), longest.robot_name);
  EXPECT_LE(robot_name->fontMetrics().horizontalAdvance(robot_name->text()),
            robot_name->width());
  record.Publish(named);
  window.Refresh();
  EXPECT_EQ(Child<QLabel>(window, "hub")->text().toStdString(), named.hub_name);
  EXPECT_EQ(Child<QLabel>(window, "hub")->toolTip(), "");
}

// The library's link, at the stand-in's IPv4 loopback.
class StandinLink : public KoxControllerLink {
 public:
  std::string Address() override { return "127.0.0.1"; }
};

// Process mode: the stand-in robot as <home>/bin/w95quarlo, the stand-in
// controller polled once, a window with a notification icon. The system
// bus is out of reach, which process mode must not mind.
class WindowTest : public ::testing::Test {
 protected:
  // The stand-in's script.
  virtual kox::test::StandinOptions Options() { return {}; }

  void SetUp() override {
    process_ = std::make_unique<ClientProcess>(Options());
    ASSERT_TRUE(process_->ok()) << process_->error();
    env_.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    home_ = dir_.path().string();
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::copy_file(KOXBOSS_TEST_ROBOT, home_ + "/bin/w95quarlo");
    ProcessOptions options;
    options.home = home_;
    options.program = DefaultRobotProgram(home_);
    options.start_grace_ms = 200;
    core_ = std::make_unique<BossCore>(
        MakeProcessRobot(options), home_, link_, auth_, record_, clock_,
        [this](const std::string& c, const std::string& t) {
          boxes_.Show(c, t);
        });
    StatusPoller poller(link_, record_);
    poller.RunCycle();
    window_ = std::make_unique<BossWindow>(*core_, "koxboss test", true);
    window_->Begin();
  }
  void TearDown() override {
    if (core_ && core_->Refresh().force_stop) core_->ForceStop();
  }

  QAbstractButton* Button(const char* name) {
    return Child<QAbstractButton>(*window_, name);
  }
  // Lets posted ticks run.
  void Events() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // Refreshes until the state field shows `text` (the robot takes a
  // moment to end); what it shows then.
  std::string WaitText(const std::string& text) {
    for (int i = 0; i < 500 && Read(*window_).text != text; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      window_->Refresh();
    }
    return Read(*window_).text;
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& f : process_->standin().FramesOf("controller"))
      if (f.Cmd() != "probe_checkin" && f.Cmd() != "_close")
        out.push_back(f.Cmd());
    return out;
  }

  std::unique_ptr<ClientProcess> process_;
  kox::test::EnvGuard env_;
  kox::test::TempDir dir_;
  std::string home_;
  StandinLink link_;
  Auth auth_{AuthKeys::Defaults()};
  StatusRecord record_;
  SystemClock clock_;
  RecordingBoxes boxes_;
  std::unique_ptr<BossCore> core_;
  std::unique_ptr<BossWindow> window_;
};

TEST_F(WindowTest, ButtonsDriveTheRobotAndTheController) {
  Shown s = Read(*window_);
  EXPECT_EQ(s.text, "STOPPED");
  EXPECT_EQ(s.colour, Rgb(kRed));
  EXPECT_EQ(s.tip, "QUARLO stopped");
  EXPECT_TRUE(s.start);
  EXPECT_FALSE(s.force_stop || s.shutdown);
  EXPECT_EQ(Child<QLabel>(*window_, "hub")->text(), "standin_hub");
  EXPECT_EQ(Child<QLabel>(*window_, "robot_name")->text(), "standin");
  EXPECT_EQ(Child<QLabel>(*window_, "domain")->text(), "standin_domain");
  EXPECT_EQ(Child<QLabel>(*window_, "version")->text(), "standin 1.0");

  Button("start")->click();
  s = Read(*window_);
  EXPECT_EQ(s.text, "RUNNING");
  EXPECT_EQ(s.colour, Rgb(kGreen));
  EXPECT_EQ(s.tip, "QUARLO running OK");
  EXPECT_FALSE(s.start);
  // Process mode: Shutdown needs only the right to signal the robot.
  EXPECT_TRUE(s.force_stop && s.shutdown);
  EXPECT_TRUE(Button("max_wait")->isEnabled());

  // The stand-in reports the shutdown done at once: the next tick stops
  // the robot by force.
  Button("shutdown")->click();
  Events();
  std::vector<std::string> sent = Commands();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[2], "_shutdown");
  EXPECT_EQ(sent[3], "gethub");
  EXPECT_TRUE(core_->tracker().forced());
  EXPECT_EQ(WaitText("STOPPED"), "STOPPED");
  EXPECT_EQ(Read(*window_).colour, Rgb(kRed));

  Button("start")->click();
  EXPECT_EQ(Read(*window_).text, "SHUTTING DOWN");  // still reported
  EXPECT_EQ(Read(*window_).colour, Rgb(kCyan));
  Button("force_stop")->click();
  EXPECT_EQ(WaitText("STOPPED"), "STOPPED");
  EXPECT_TRUE(boxes_.shown.empty());
}

// A controller that refuses the shutdown: the refusal is shown in a box
// and the robot keeps running.
class RefusingControllerTest : public WindowTest {
 protected:
  kox::test::StandinOptions Options() override {
    return kox::test::StandinOptions().Rule("on controller _shutdown status=4");
  }
};

TEST_F(RefusingControllerTest, RefusedShutdownIsShownAndChangesNothing) {
  Button("start")->click();
  Button("shutdown")->click();
  Events();
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].rfind("Send shutdown command to controller: ", 0),
            0u)
      << boxes_.shown[0];
  EXPECT_EQ(Read(*window_).text, "RUNNING");
  EXPECT_TRUE(Read(*window_).shutdown);
}

// A start whose pid file cannot be written (a folder stands at its name)
// is undone: the window says why in its own line, with no message box,
// and offers the start again.
TEST_F(WindowTest, UndoneStartIsShown) {
  auto* problem = Child<FittedLabel>(*window_, "problem");
  EXPECT_EQ(problem->full_text(), "");
  const QSize size = window_->size();
  std::string pid_file = DefaultRobotProgram(home_) + ".pid";
  std::filesystem::create_directory(pid_file);
  Button("start")->click();
  EXPECT_EQ(WaitText("STOPPED"), "STOPPED");
  EXPECT_TRUE(Read(*window_).start);
  EXPECT_EQ(problem->full_text().toStdString().rfind(
                "Start undone: cannot write " + pid_file + " (", 0),
            0u)
      << problem->full_text().toStdString();
  EXPECT_EQ(window_->size(), size);
  EXPECT_TRUE(boxes_.shown.empty());

  std::filesystem::remove(pid_file);
  Button("start")->click();
  EXPECT_EQ(Read(*window_).text, "RUNNING");
  EXPECT_EQ(problem->full_text(), "");
}

// Process mode: nothing starts the robot at boot, so the start mode is
// off and says why; the home is shown.
TEST_F(WindowTest, ProcessModeOffersNoStartMode) {
  for (const char* name : {"start_mode", "auto", "manual"}) {
    SCOPED_TRACE(name);
    QAbstractButton* b = Button(name);
    EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(b->isChecked());
    EXPECT_EQ(b->toolTip().toStdString(), kNoStartAtBoot);
    b->click();
    Events();
    EXPECT_FALSE(b->isChecked());
  }
  EXPECT_FALSE(core_->start_mode_editing());
  EXPECT_EQ(Child<QLabel>(*window_, "home")->text().toStdString(), home_);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/bin/" + kSettingsFile));
}

// Service mode: the start mode changes only while unlocked, and only as a
// change.
TEST(WindowStartModeTest, ChangesOnlyWhileUnlocked) {
  FakeServiceWindow service(1);
  FakeRobot* fake = service.robot;
  BossCore& core = *service.core;
  BossWindow& window = *service.window;
  window.Begin();
  auto* mode = Child<QCheckBox>(window, "start_mode");
  auto* automatic = Child<QRadioButton>(window, "auto");
  auto* manual = Child<QRadioButton>(window, "manual");
  EXPECT_TRUE(mode->isEnabled());
  EXPECT_EQ(mode->toolTip(), "");
  EXPECT_FALSE(automatic->isEnabled());
  EXPECT_TRUE(manual->isChecked());
  EXPECT_EQ(Child<QLabel>(window, "home")->text(), "/opt/kox/bin/w95quarlo");

  mode->click();
  EXPECT_TRUE(automatic->isEnabled() && manual->isEnabled());
  manual->click();  // already manual
  automatic->click();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(fake->modes, (std::vector<bool>{true}));
  EXPECT_TRUE(automatic->isChecked());

  // Locked again: the buttons are off and a click changes nothing.
  mode->click();
  EXPECT_FALSE(automatic->isEnabled());
  core.SetManual();
  EXPECT_EQ(fake->modes, (std::vector<bool>{true}));
}

TEST_F(WindowTest, EnterAndEscapeHideAndEnterNeverStarts) {
  for (const char* name : {"start", "shutdown", "force_stop"}) {
    auto* b = Child<QPushButton>(*window_, name);
    EXPECT_FALSE(b->isDefault() || b->autoDefault()) << name;
  }
  struct Case {
    const char* focus;
    Qt::Key key;
  } cases[] = {{"start", Qt::Key_Return},
               {"start", Qt::Key_Enter},
               {"max_wait_field", Qt::Key_Return},
               {"start", Qt::Key_Escape}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    window_->ShowWindow();
    ASSERT_TRUE(window_->isVisible());
    QWidget* focus = Child<QWidget>(*window_, c.focus);
    focus->setEnabled(true);
    QTest::keyClick(focus, c.key);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(Read(*window_).text, "STOPPED");
  }
  EXPECT_EQ(core_->Refresh().state_text, "Stopped");  // never started
}

TEST_F(WindowTest, CloseHidesAndTheIconShowsAndHides) {
  core_->SetStartModeEditing(true);
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(core_->start_mode_editing());
  EXPECT_FALSE(Child<QCheckBox>(*window_, "start_mode")->isChecked());
  ASSERT_TRUE(window_->has_tray());
  emit window_->tray()->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window_->isVisible());
  emit window_->tray()->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(window_->isVisible());

  QSignalSpy exits(window_.get(), &BossWindow::ExitRequested);
  Child<QAbstractButton>(*window_, "exit_button")->click();
  EXPECT_EQ(exits.count(), 1);
}

TEST_F(WindowTest, WithoutNotificationAreaTheWindowIsMinimised) {
  BossWindow alone(*core_, "alone", false);
  alone.Begin();
  QTest::keyClick(&alone, Qt::Key_Escape);
  EXPECT_TRUE(alone.isVisible());
  EXPECT_TRUE(alone.isMinimized());
  alone.ShowWindow();
  EXPECT_FALSE(alone.isMinimized());
}

TEST(InstanceTest, ServerTakesAStaleNameAndKnowsTwoCommands) {
  kox::test::TempDir dir;
  unsigned me = getuid();
  QString name = QString::fromStdString(dir.File("koxboss"));
  std::ofstream(dir.File("koxboss")) << "left behind";  // not a socket
  InstanceServer server(name, me);
  ASSERT_TRUE(server.Listen()) << server.error().toStdString();
  InstanceServer second(name, me);
  EXPECT_FALSE(second.Listen());  // the first one answers: it stays theirs
  EXPECT_FALSE(second.held_by_other());

  QSignalSpy shows(&server, &InstanceServer::ShowRequested);
  QSignalSpy exits(&server, &InstanceServer::ExitRequested);
  for (const char* junk : {"Show", "killme now", "0123456789abcdefghij"})
    EXPECT_EQ(SendToInstance(name, junk, me, 1000), Holder::kOurs);
  EXPECT_EQ(SendToInstance(name, "show", me, 1000), Holder::kOurs);
  EXPECT_TRUE(shows.wait(5000));
  EXPECT_EQ(exits.count(), 0);
  EXPECT_EQ(SendToInstance(name, "killme", me, 1000), Holder::kOurs);
  EXPECT_TRUE(exits.wait(5000));
  EXPECT_EQ(shows.count(), 1);
  server.Close();
  EXPECT_EQ(SendToInstance(name, "show", me, 200), Holder::kNone);
}

// A command may come in pieces, down to a byte at a time: it counts once
// its line is whole. A line the sender's close cuts short, or one longer
// than a command that has not ended, is nothing.
TEST(InstanceTest, CommandsInPiecesAndCutShort) {
  kox::test::TempDir dir;
  unsigned me = getuid();
  QString name = QString::fromStdString(dir.File("koxboss"));
  InstanceServer server(name, me);
  ASSERT_TRUE(server.Listen()) << server.error().toStdString();
  struct Case {
    const char* name;
    std::vector<QByteArray> pieces;
    int shows;
  } cases[] = {
      {"a byte at a time", {"s", "h", "o", "w", "\n"}, 1},
      {"cut in the middle", {"sho", "w\n"}, 1},
      {"blanks around it", {" show \r", "\n"}, 1},
      {"no newline before the close", {"show"}, 0},
      {"cut short", {"sh"}, 0},
      {"too long without a newline", {"0123456789abcdef", "ghij"}, 0},
      {"too long, then a command", {"0123456789abcdefghij", "show\n"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSignalSpy shows(&server, &InstanceServer::ShowRequested);
    QSignalSpy exits(&server, &InstanceServer::ExitRequested);
    QLocalSocket client;
    client.connectToServer(name);
    ASSERT_TRUE(client.waitForConnected(1000));
    for (const QByteArray& piece : c.pieces) {
      client.write(piece);
      client.waitForBytesWritten(1000);
      QTest::qWait(20);  // the server reads each piece on its own
    }
    for (int i = 0; i < 250 && shows.count() < c.shows; ++i) QTest::qWait(20);
    if (c.shows == 0) {
      client.disconnectFromServer();
      QTest::qWait(200);
    }
    EXPECT_EQ(shows.count(), c.shows);
    EXPECT_EQ(exits.count(), 0);
  }
  server.Close();
}

// Only a socket nobody listens on is replaced: a file left at the name or
// a socket whose listener is gone (bound, never or no longer listening). A
// socket that answers stays, whoever listens on it.
TEST(InstanceTest, ReplacesOnlyASocketNobodyListensOn) {
  enum class At { kFile, kBound, kListening };
  struct Case {
    const char* name;
    At at;
    bool taken;
  } cases[] = {
      {"a file", At::kFile, true},
      {"a socket nobody listens on", At::kBound, true},
      {"a socket that answers", At::kListening, false},
  };
  unsigned me = getuid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kox::test::TempDir dir;
    std::string path = dir.File("koxboss");
    int fd = -1;
    if (c.at == At::kFile) {
      std::ofstream(path) << "left behind";
    } else {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                     sizeof address),
                0);
      if (c.at == At::kListening) {
        ASSERT_EQ(listen(fd, 4), 0);
      }
    }
    struct stat before = {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    InstanceServer server(QString::fromStdString(path), me);
    EXPECT_EQ(server.Listen(), c.taken) << server.error().toStdString();
    EXPECT_EQ(server.answered(), !c.taken);
    EXPECT_FALSE(server.held_by_other());
    struct stat after = {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // Replaced: another file stands there. A removed plain file's inode
    // number may come back for the new socket, so its kind tells too (a
    // socket still bound keeps its inode until it is closed).
    const bool replaced = after.st_ino != before.st_ino ||
                          (after.st_mode & S_IFMT) != (before.st_mode & S_IFMT);
    EXPECT_EQ(replaced, c.taken);
    if (c.taken) {
      EXPECT_EQ(SendToInstance(QString::fromStdString(path), "show", me, 1000),
                Holder::kOurs);
    }
    server.Close();
    if (fd >= 0) close(fd);
  }
}

// A start that finds another one taking the name (its lock held, its
// socket not made yet) waits for it, then finds it answering and leaves its
// socket alone.
TEST(InstanceTest, WaitsForAStartThatIsTakingTheName) {
  kox::test::TempDir dir;
  unsigned me = getuid();
  std::string path = dir.File("koxboss");
  int lock = -1;
  ASSERT_EQ(plat::LockUserFile(path + ".lock", me, 0, &lock),
            plat::FileLock::kHeld);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  std::thread other([&] {
    // The other start, still making its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address),
             sizeof address) == 0) {
      listen(fd, 4);
    }
    plat::UnlockUserFile(lock);
  });
  InstanceServer server(QString::fromStdString(path), me);
  bool listening = server.Listen();
  other.join();
  EXPECT_FALSE(listening);
  EXPECT_TRUE(server.answered());
  EXPECT_EQ(plat::ProbeLocalSocket(path), plat::LocalSocketState::kAnswers);
  close(fd);
  EXPECT_EQ(plat::ProbeLocalSocket(path), plat::LocalSocketState::kRefused);
}

// The lock file beside the socket is used only when it is the user's own
// regular file: a link there, or another user's file, holds the name.
TEST(InstanceTest, LockFileOfAnotherUserOrALinkHoldsTheName) {
  kox::test::TempDir dir;
  unsigned me = getuid();
  QString name = QString::fromStdString(dir.File("koxboss"));
  std::string lock = dir.File("koxboss.lock");
  std::string target = dir.File("target");
  std::ofstream(target) << "";
  std::filesystem::create_symlink(target, lock);
  InstanceServer server(name, me);
  EXPECT_FALSE(server.Listen());
  EXPECT_TRUE(server.held_by_other());
  EXPECT_EQ(server.other_path().toStdString(), lock);
  EXPECT_FALSE(std::filesystem::exists(dir.File("koxboss")));
  std::filesystem::remove(lock);
  InstanceServer theirs(name, me + 1);  // the lock file is made by `me`
  ASSERT_TRUE(server.Listen()) << server.error().toStdString();
  server.Close();
  EXPECT_FALSE(theirs.Listen());
  EXPECT_TRUE(theirs.held_by_other());
  EXPECT_EQ(theirs.other_path().toStdString(), lock);
}

// Seen from another user: this test's socket and listener are not theirs,
// so nothing reaches the listener, and the name is not taken over.
TEST(InstanceTest, AnotherUsersSocketOrListenerGetsNothing) {
  kox::test::TempDir dir;
  unsigned me = getuid();
  unsigned other = me + 1;
  QString name = QString::fromStdString(dir.File("koxboss"));
  InstanceServer server(name, me);
  ASSERT_TRUE(server.Listen()) << server.error().toStdString();
  QSignalSpy shows(&server, &InstanceServer::ShowRequested);
  QSignalSpy exits(&server, &InstanceServer::ExitRequested);
  EXPECT_EQ(SendToInstance(name, "show", other, 1000), Holder::kOther);
  EXPECT_FALSE(KillRunningInstance(name, other));
  InstanceServer theirs(name, other);
  EXPECT_FALSE(theirs.Listen());
  EXPECT_TRUE(theirs.held_by_other());
  EXPECT_FALSE(shows.wait(300));
  EXPECT_EQ(exits.count(), 0);
  EXPECT_EQ(SendToInstance(name, "show", me, 1000),
            Holder::kOurs);  // still ours
  server.Close();

  // A file left at the name by another user is not replaced.
  std::ofstream(dir.File("koxboss")) << "left behind";
  EXPECT_EQ(SendToInstance(name, "show", other, 200), Holder::kOther);
  EXPECT_FALSE(theirs.Listen());
  EXPECT_TRUE(theirs.held_by_other());
  EXPECT_EQ(kox::test::ReadFile(dir.File("koxboss")), "left behind");
}

// A listener run by the user "nobody" in a child process: it reports
// whether any command reached it. With `made_here` the socket is made
// before the child gives up the superuser's rights, so that the socket
// file is this process's user's and only the listener is another's.
class ForeignListener {
 public:
  static constexpr uid_t kNobody = 65534;

  ForeignListener(const std::string& path, bool made_here) {
    int ready[2];
    if (pipe(ready) != 0) return;
    int fd = made_here ? Bound(path) : -1;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(4);
      if (fd < 0) {
        fd = Bound(path);
        if (fd < 0 || chmod(path.c_str(), 0777) != 0) _exit(5);
      }
      if (listen(fd, 4) != 0) _exit(6);
      char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(7);
      // Bounded: 30 seconds at most.
      for (int i = 0; i < 300; ++i) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        int peer = accept(fd, nullptr, nullptr);
        if (peer < 0) continue;
        struct pollfd read_wait = {peer, POLLIN, 0};
        char bytes[64];
        if (poll(&read_wait, 1, 1000) > 0 &&
            read(peer, bytes, sizeof bytes) > 0)
          _exit(3);
        close(peer);
      }
      _exit(0);
    }
    close(ready[1]);
    if (fd >= 0) close(fd);
    struct pollfd wait = {ready[0], POLLIN, 0};
    char one = 0;
    ok_ =
        pid_ > 0 && poll(&wait, 1, 10000) == 1 && read(ready[0], &one, 1) == 1;
    close(ready[0]);
  }
  ~ForeignListener() { GotCommand(); }

  bool ok() const { return ok_; }
  // Ends the listener; true when a command reached it.
  bool GotCommand() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
  }

 private:
  static int Bound(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address),
             sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  pid_t pid_ = -1;
  bool ok_ = false;
};

// Without a runtime folder the socket is in the temporary folder, where
// another user may have taken the name first: the program says so and
// fails, and sends that user nothing, whether the socket file or only its
// listener is theirs.
TEST(InstanceTest, NameHeldByAnotherUserInTheTemporaryFolder) {
  if (getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  kox::test::TempDir temp;
  std::filesystem::permissions(temp.path(), std::filesystem::perms::all);
  kox::test::EnvGuard env;
  env.Unset("XDG_RUNTIME_DIR");
  env.Set("TMPDIR", temp.path().string());
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  std::string socket = temp.File("koxboss-" + std::to_string(getuid()));
  for (bool made_here : {false, true}) {
    SCOPED_TRACE(made_here ? "our socket, their listener" : "their socket");
    std::filesystem::remove(socket);
    ForeignListener listener(socket, made_here);
    ASSERT_TRUE(listener.ok());
    for (QStringList args : {QStringList(), QStringList{"killme"}}) {
      QProcess p;
      p.start(KOXBOSS_PROGRAM, args);
      ASSERT_TRUE(p.waitForFinished(kProgramEndsMs));
      EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(p.exitCode(), 1);
      EXPECT_EQ(p.readAllStandardOutput(), "");
      QString err = QString::fromLocal8Bit(p.readAllStandardError());
      EXPECT_TRUE(err.contains(QString::fromStdString(socket) +
                               " belongs to another user"))
          << err.toStdString();
    }
    EXPECT_FALSE(listener.GotCommand());
  }
}

// Where the real program runs in the tests below: beside a stand-in bus
// (the bus client set up), with a runtime folder of the test's own for its
// socket and no system bus.
struct RealProgram {
  RealProgram() {
    env.Set("XDG_RUNTIME_DIR", runtime.path().string());
    env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  }
  ClientProcess process;
  kox::test::TempDir runtime;
  kox::test::EnvGuard env;
};

// The real program, twice and with "killme", its socket in a folder of the
// test's own.
TEST(InstanceTest, SecondStartLeavesTheFirstAndKillmeEndsIt) {
  RealProgram program;
  ASSERT_TRUE(program.process.ok()) << program.process.error();
  std::string socket = program.runtime.path().string() + "/koxboss";

  auto run = [](QStringList args, QByteArray* out) {
    QProcess p;
    p.start(KOXBOSS_PROGRAM, args);
    EXPECT_TRUE(p.waitForFinished(kProgramEndsMs))
        << args.join(" ").toStdString();
    *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  };
  QByteArray out;
  EXPECT_EQ(run({"killme"}, &out), 0);  // none running: no output
  EXPECT_EQ(out, "");

  QProcess first;
  first.start(KOXBOSS_PROGRAM, QStringList());
  ASSERT_TRUE(first.waitForStarted(5000));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(socket));

  EXPECT_EQ(run({}, &out), 0);  // the second start shows the first, ends
  EXPECT_EQ(first.state(), QProcess::Running);

  EXPECT_EQ(run({"killme"}, &out), 0);
  EXPECT_EQ(out, "found a window\n");
  EXPECT_TRUE(first.waitForFinished(kProgramEndsMs));
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Twenty starts of the real program at once: one runs and every other one
// hands over to it (asks it to show its window) and ends; "killme" then
// ends the one left, which was the one the socket reaches.
TEST(InstanceTest, TwentyStartsAtOnceLeaveOneRunning) {
  RealProgram program;
  ASSERT_TRUE(program.process.ok()) << program.process.error();
  constexpr int kStarts = 20;
  std::vector<std::unique_ptr<QProcess>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::make_unique<QProcess>());
    starts.back()->start(KOXBOSS_PROGRAM, QStringList());
  }
  auto running = [&] {
    int n = 0;
    for (auto& p : starts) n += p->state() != QProcess::NotRunning;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (running() > 1 && std::chrono::steady_clock::now() < until) {
    for (auto& p : starts) {
      if (p->state() != QProcess::NotRunning) p->waitForFinished(20);
    }
  }
  ASSERT_EQ(running(), 1);
  for (auto& p : starts) {
    if (p->state() != QProcess::NotRunning) continue;
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    QString err = QString::fromLocal8Bit(p->readAllStandardError());
    EXPECT_FALSE(err.contains("cannot listen")) << err.toStdString();
  }

  QProcess killme;
  killme.start(KOXBOSS_PROGRAM, {"killme"});
  ASSERT_TRUE(killme.waitForFinished(kProgramEndsMs));
  EXPECT_EQ(killme.exitCode(), 0);
  EXPECT_EQ(killme.readAllStandardOutput(), "found a window\n");
  for (auto& p : starts) {
    if (p->state() == QProcess::NotRunning) continue;
    EXPECT_TRUE(p->waitForFinished(kProgramEndsMs));
    EXPECT_EQ(p->exitCode(), 0);
  }
}

// The lines a start from a terminal may ask for, and a start without a
// display: each one line and an exit code, never Qt's abort.
TEST(ProgramTest, HelpVersionAndNoDisplay) {
  struct Case {
    QStringList args;
    const char* display;  // nullptr: DISPLAY unset
    int code;
    std::string out;
    std::string err;  // a line stderr must hold
  } cases[] = {
      {{"--help"}, nullptr, 0, kUsageLine, ""},
      {{"--version"},
       nullptr,
       0,
       std::string("koxboss ") + KOXBOSS_VERSION + "\n",
       ""},
      {{},
       nullptr,
       1,
       "",
       "koxboss: cannot open a display (DISPLAY is not set)\n"},
      {{}, ":7919", 1, "", "koxboss: cannot open the display :7919\n"},
  };
  kox::test::TempDir runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString() + (c.display ? c.display : ""));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.remove("DISPLAY");
    if (c.display != nullptr) env.insert("DISPLAY", c.display);
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path()));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(KOXBOSS_PROGRAM, c.args);
    ASSERT_TRUE(p.waitForFinished(kProgramEndsMs));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), c.code);
    EXPECT_EQ(p.readAllStandardOutput().toStdString(), c.out);
    std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

// On X only (ctest runs it under xvfb-run): the window on screen, grabbed
// from the screen, shows its state colour. The picture (a running robot
// service and its controller's names) stays in the build tree.
TEST(ScreenshotTest, RunningRobotOnX) {
  if (QGuiApplication::platformName() != "xcb")
    GTEST_SKIP() << "needs an X display";
  FakeServiceWindow fake(4, QString::fromStdString(WindowTitle("robot01")));
  fake.robot->SetStartMode(true);  // started at boot
  fake.record.Publish(Known("robot01", "1.0", "hub01", "kox_domain"));
  BossWindow& window = *fake.window;
  window.Begin();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
  QTest::qWait(300);
  QScreen* screen = window.screen();
  QImage root = screen->grabWindow(0).toImage();
  ASSERT_FALSE(root.isNull());
  QRect frame = window.frameGeometry();
  QImage picture = root.copy(frame);
  ASSERT_EQ(picture.size(), frame.size());
  // The window's own background, not the empty screen's.
  QColor face = window.palette().color(QPalette::Window);
  QPoint corner = window.mapToGlobal(QPoint(2, 2));
  EXPECT_EQ(root.pixelColor(corner).rgb(), face.rgb());
  // The state field, left of its centred text.
  auto* state_field = Child<QLineEdit>(window, "state");
  QPoint inside =
      state_field->mapToGlobal(QPoint(6, state_field->height() / 2));
  EXPECT_EQ(root.pixelColor(inside).rgb(), Rgb(kGreen).rgb());
  EXPECT_EQ(Read(window).text, "RUNNING");
  EXPECT_TRUE(picture.save(KOXBOSS_SCREENSHOT));
}

}  // namespace
}  // namespace kox::boss
