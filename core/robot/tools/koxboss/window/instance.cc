#include "instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/owner_files.h"

namespace kox::boss {

namespace {

constexpr int kMaxCommand = 16;
// How long a start waits for another one that is taking the name.
constexpr int kLockWaitMs = 10000;

}  // namespace

QString InstancePath(const QString& name) {
  if (name.startsWith(QLatin1Char('/'))) return name;
  return QDir::tempPath() + QLatin1Char('/') + name;
}

InstanceServer::InstanceServer(QString name, unsigned user, QObject* parent)
    : QObject(parent), name_(std::move(name)), user_(user) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.setMaxPendingConnections(4);
  connect(&server_, &QLocalServer::newConnection, this,
          &InstanceServer::Accept);
}

bool InstanceServer::Listen() {
  answered_ = false;
  held_by_other_ = false;
  other_path_.clear();
  error_.clear();
  QString path = InstancePath(name_);
  QString lock_path = path + QLatin1String(".lock");
  int lock = -1;
  switch (plat::LockUserFile(QFile::encodeName(lock_path).toStdString(), user_,
                             kLockWaitMs, &lock)) {
    case plat::FileLock::kHeld:
      break;
    case plat::FileLock::kOtherUsers:
      held_by_other_ = true;
      other_path_ = lock_path;
      return false;
    case plat::FileLock::kBusy:
      error_ = QLatin1String("another instance holds ") + lock_path;
      return false;
    case plat::FileLock::kFailed:
      error_ = lock_path + QLatin1String(": ") +
               QString::fromLocal8Bit(std::strerror(errno));
      return false;
  }
  bool listening = ListenLocked();
  plat::UnlockUserFile(lock);
  return listening;
}

bool InstanceServer::ListenLocked() {
  // Someone answering holds the name: it stays theirs (listening would
  // put a new socket in place of theirs). Another user's socket is never
  // replaced either.
  QString path = InstancePath(name_);
  Holder holder = SendToInstance(name_, QByteArray(), user_, 1000);
  if (holder == Holder::kOther) {
    held_by_other_ = true;
    other_path_ = path;
    return false;
  }
  if (holder == Holder::kOurs) {
    answered_ = true;
    error_ = QLatin1String("another instance answers on it");
    return false;
  }
  // Nobody answered: a socket that still refuses is one left behind by an
  // instance that ended, and goes. Anything else at the name stays.
  switch (plat::ProbeLocalSocket(QFile::encodeName(path).toStdString())) {
    case plat::LocalSocketState::kMissing:
      break;
    case plat::LocalSocketState::kRefused:
      QLocalServer::removeServer(name_);
      break;
    case plat::LocalSocketState::kAnswers:
      answered_ = true;
      error_ = QLatin1String("another instance answers on it");
      return false;
    case plat::LocalSocketState::kUnknown:
      error_ = path + QLatin1String(": cannot be examined");
      return false;
  }
  return server_.listen(name_);
}

void InstanceServer::Accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket,
            &QLocalSocket::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxCommand) socket->abort();
        return;
      }
      QByteArray line = socket->readLine(kMaxCommand + 1).trimmed();
      if (line == "killme") {
        // The connection stays open until this program has ended, which
        // is what the sender waits for.
        emit ExitRequested();
        return;
      }
      socket->disconnectFromServer();
      if (line == "show") emit ShowRequested();
    });
  }
}

namespace {

// Connects to the socket of `user` at `name`, calls `connected` and sends
// `command`; then waits up to `wait_end_ms` for the other side to close.
template <typename F>
Holder Send(const QString& name, const QByteArray& command, unsigned user,
            int timeout_ms, int wait_end_ms, F connected) {
  // Owner of the socket first: another user's is not even connected to.
  unsigned owner = 0;
  if (plat::OwnerOf(QFile::encodeName(InstancePath(name)).toStdString(),
                    &owner) &&
      owner != user) {
    return Holder::kOther;
  }
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeout_ms)) return Holder::kNone;
  // Then the process that listens: the kernel says whose it is.
  unsigned peer = 0;
  if (!plat::LocalPeerUser(static_cast<int>(socket.socketDescriptor()),
                           &peer) ||
      peer != user) {
    socket.abort();
    return Holder::kOther;
  }
  connected();
  if (!command.isEmpty()) {
    socket.write(command + "\n");
    socket.waitForBytesWritten(timeout_ms);
  }
  if (wait_end_ms > 0 && socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(wait_end_ms);
  return Holder::kOurs;
}

}  // namespace

Holder SendToInstance(const QString& name, const QByteArray& command,
                      unsigned user, int timeout_ms, int wait_end_ms) {
  return Send(name, command, user, timeout_ms, wait_end_ms, [] {});
}

bool KillRunningInstance(const QString& name, unsigned user) {
  for (int i = 0; i < 20; ++i) {
    Holder holder = Send(name, "killme", user, 1000, 1000, [] {
      std::printf("found a window\n");
      std::fflush(stdout);
    });
    if (holder == Holder::kOther) return false;
    if (holder == Holder::kNone) return true;
  }
  return true;
}

}  // namespace kox::boss
