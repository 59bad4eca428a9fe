// One controller window per user: the first instance listens on a local
// socket that only its own user may open; a later start asks it to show
// its window ("show") or to end ("killme") and then exits.
//
// Instances take the name one at a time, under the lock file
// "<socket>.lock" beside the socket: an instance that starts while another
// is still making its socket waits for it and then finds it answering. A
// socket is replaced only when nobody listens on it any more (a connect is
// refused), never while it answers.
//
// The socket's name may lie in a folder that other users share (the
// temporary folder), where another user could take it first: nothing is
// sent to a socket, or a listener, of another user, and neither their
// socket nor their lock file is used.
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

// Who holds an instance name.
enum class Holder {
  kNone,   // no socket, or one that nobody answers on
  kOurs,   // a listener of the expected user answered
  kOther,  // the socket or its listener belongs to another user
};

// Where the socket of `name` lies (a name without a folder is in the
// temporary folder).
QString InstancePath(const QString& name);

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  // `user`: the user whose instances these are (the caller's own).
  InstanceServer(QString name, unsigned user, QObject* parent = nullptr);

  // Listens, replacing a socket left behind by an instance of the user
  // that no longer answers. false when the name cannot be taken: an
  // instance of the user answers on it (answered()), another user holds it
  // or its lock file (held_by_other(), other_path()), or the socket cannot
  // be made (error()).
  bool Listen();
  bool answered() const { return answered_; }
  bool held_by_other() const { return held_by_other_; }
  QString other_path() const { return other_path_; }
  QString error() const {
    return error_.isEmpty() ? server_.errorString() : error_;
  }
  // Stops listening and removes the socket.
  void Close() { server_.close(); }

 signals:
  void ShowRequested();
  void ExitRequested();

 private:
  void Accept();

  // Listen() under the lock.
  bool ListenLocked();

  QString name_;
  unsigned user_;
  bool answered_ = false;
  bool held_by_other_ = false;
  QString other_path_;
  QString error_;
  QLocalServer server_;
};

// Sends `command` to the instance of `user` holding `name`, after checking
// that the socket and the process listening on it are that user's;
// nothing is sent otherwise (kOther). kNone when none answers within
// `timeout_ms`. With `wait_end_ms`, then waits up to that long for the
// instance to close the connection.
Holder SendToInstance(const QString& name, const QByteArray& command,
                      unsigned user, int timeout_ms, int wait_end_ms = 0);

// The "killme" start: up to 20 times, while an instance of `user` answers,
// prints "found a window", asks it to end and waits up to a second. false
// when another user holds the name (nothing printed or sent).
bool KillRunningInstance(const QString& name, unsigned user);

}  // namespace kox::boss

#endif  // KOX_KOXBOSS_WINDOW_INSTANCE_H_
