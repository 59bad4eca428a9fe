// koxboss: the service controller window and its notification icon.
//
//   koxboss             opens the window (or shows the one already open)
//   koxboss killme      ends the running one
//   koxboss --help      prints the usage line
//   koxboss --version   prints the version
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boss.h"
#include "boss_window.h"
#include "controller.h"
#include "instance.h"
#include "kox/init.h"
#include "platform/child_process.h"
#include "platform/net.h"
#include "startup.h"

namespace {

QString InstanceSocketName(unsigned user) {
  return QString::fromStdString(kox::boss::InstanceName(
      user, qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString(),
      QDir::tempPath().toStdString()));
}

int HeldByOther(const QString& name) {
  std::fprintf(stderr,
               "koxboss: %s belongs to another user; not talking to it\n",
               name.toLocal8Bit().constData());
  return 1;
}

std::string HostName() {
  char host[64] = "";
  if (kox::plat::GetHostName(host, sizeof host) != 0) return "localhost";
  return host;
}

// Qt ends the program (abort) when it cannot open a display; while the
// application starts, that becomes one line and exit code 1.
QtMessageHandler g_qt_handler = nullptr;
bool g_opening_display = false;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context,
                 const QString& text) {
  if (type == QtFatalMsg && g_opening_display) {
    QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
      std::fprintf(stderr,
                   "koxboss: cannot open a display (DISPLAY is not set)\n");
    } else {
      std::fprintf(stderr, "koxboss: cannot open the display %s\n",
                   display.constData());
    }
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (g_qt_handler != nullptr) {
    g_qt_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kox::boss;
  unsigned user = kox::plat::CurrentUser();
  switch (ParseCommandLine(argc, argv)) {
    case Command::kHelp:
      std::fputs(kUsageLine, stdout);
      return 0;
    case Command::kVersion:
      std::printf("koxboss %s\n", KOXBOSS_VERSION);
      return 0;
    case Command::kKillMe: {
      QCoreApplication app(argc, argv);
      QString name = InstanceSocketName(user);
      return KillRunningInstance(name, user) ? 0 : HeldByOther(name);
    }
    case Command::kRun:
      break;
  }
  g_qt_handler = qInstallMessageHandler(OnQtMessage);
  g_opening_display = true;
  QApplication app(argc, argv);
  g_opening_display = false;
  qInstallMessageHandler(g_qt_handler);
  app.setQuitOnLastWindowClosed(false);
  QString name = InstanceSocketName(user);
  InstanceServer server(name, user);
  bool listening = false;
  // One window per user: a second start shows the first one's, also when
  // the first one took the name while this one was starting (bounded).
  for (int attempt = 0; attempt < 3 && !listening; ++attempt) {
    switch (SendToInstance(name, "show", user, 1000)) {
      case Holder::kOurs:
        return 0;
      case Holder::kOther:
        return HeldByOther(name);
      case Holder::kNone:
        break;
    }
    listening = server.Listen();
    if (!listening && server.held_by_other())
      return HeldByOther(server.other_path());
    if (!listening && !server.answered()) break;
  }
  if (!listening) {
    // The window still works, alone.
    std::fprintf(stderr, "koxboss: cannot listen on %s: %s\n",
                 name.toLocal8Bit().constData(),
                 server.error().toLocal8Bit().constData());
  }

  // "killme" may come while a message box of the start-up is open.
  bool exiting = false;
  QObject::connect(&server, &InstanceServer::ExitRequested, &app, [&] {
    exiting = true;
    QCoreApplication::quit();
  });

  // Both IP versions for the bus client, and "::1" for the controller.
  qputenv("KOX_IP_VER", "3");

  QtMessageBoxes boxes;
  MessageSink sink = [&boxes](const std::string& caption,
                              const std::string& text) {
    boxes.Show(caption, text);
  };
  Startup startup =
      SetUp(kox::plat::SelfExecutable(), kox::plat::SystemdRunning(), "", sink);
  koxInit();
  Auth auth(startup.settings.keys);
  KoxControllerLink link;
  StatusRecord record;
  SystemClock clock;
  BossCore core(std::move(startup.robot), startup.home, link, auth, record,
                clock, sink);

  BossWindow window(core, QString::fromStdString(WindowTitle(HostName())),
                    QSystemTrayIcon::isSystemTrayAvailable());
  boxes.set_parent(&window);
  QObject::connect(&server, &InstanceServer::ShowRequested, &window,
                   &BossWindow::ShowWindow);
  QObject::connect(&window, &BossWindow::ExitRequested, &app,
                   &QCoreApplication::quit);
  window.Begin();

  StatusPoller poller(link, record);
  poller.Start();
  if (!exiting) app.exec();
  // The poll thread may be waiting on a request: it ends with the process,
  // once the window, its icon and the instance socket are gone.
  window.hide();
  if (window.tray() != nullptr) window.tray()->hide();
  server.Close();
  std::fflush(nullptr);
  std::_Exit(0);
}
