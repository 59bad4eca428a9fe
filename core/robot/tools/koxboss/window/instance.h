// One controller window per user: the first instance listens on a local
// socket that only its own user may open; a later start asks it to show
// its window ("show") or to end ("killme") and then exits.
//
// A command is one short line; anything else is dropped with the
// connection.
#ifndef KOX_KOXBOSS_WINDOW_INSTANCE_H_
#define KOX_KOXBOSS_WINDOW_INSTANCE_H_

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kox::boss {

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QString name, QObject* parent = nullptr);

  // Listens, replacing a socket left behind by an instance that no longer
  // answers. false when the name cannot be taken.
  bool Listen();
  QString error() const { return server_.errorString(); }
  // Stops listening and removes the socket.
  void Close() { server_.close(); }

 signals:
  void ShowRequested();
  void ExitRequested();

 private:
  void Accept();

  QString name_;
  QLocalServer server_;
};

// Sends `command` to a running instance; false when none answers within
// `timeout_ms`. With `wait_end_ms`, then waits up to that long for the
// instance to close the connection.
bool SendToInstance(const QString& name, const QByteArray& command,
                    int timeout_ms, int wait_end_ms = 0);

// The "killme" start: up to 20 times, while an instance answers, prints
// "found a window", asks it to end and waits up to a second.
void KillRunningInstance(const QString& name);

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_WINDOW_INSTANCE_H_
