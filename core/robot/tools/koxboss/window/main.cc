// koxboss: the service controller window and its notification icon.
//
//   koxboss          opens the window (or shows the one already open)
//   koxboss killme   ends the running one
#include <QApplication>
#include <QCoreApplication>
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

QString InstanceSocketName() {
  return QString::fromStdString(kox::boss::InstanceName(
      kox::plat::CurrentUser(),
      qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()));
}

std::string HostName() {
  char host[64] = "";
  if (kox::plat::GetHostName(host, sizeof host) != 0) return "localhost";
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kox::boss;
  if (IsKillMe(argc, argv)) {
    QCoreApplication app(argc, argv);
    KillRunningInstance(InstanceSocketName());
    return 0;
  }
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QString name = InstanceSocketName();
  // One window per user: a second start shows the first one's.
  if (SendToInstance(name, "show", 1000)) return 0;
  InstanceServer server(name);
  if (!server.Listen())  // the window still works, alone
    std::fprintf(stderr, "koxboss: cannot listen on %s: %s\n",
                 name.toLocal8Bit().constData(),
                 server.error().toLocal8Bit().constData());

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
