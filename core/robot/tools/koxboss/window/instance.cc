#include "instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <cstdio>
#include <utility>

#include "platform/owner_files.h"

namespace kox::boss {

namespace {

constexpr int kMaxCommand = 16;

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
  // Someone answering holds the name: it stays theirs (listening would
  // put a new socket in place of theirs). Another user's socket is never
  // replaced either.
  held_by_other_ = false;
  Holder holder = SendToInstance(name_, QByteArray(), user_, 1000);
  if (holder == Holder::kOther) held_by_other_ = true;
  if (holder != Holder::kNone) return false;
  if (server_.listen(name_)) return true;
  if (server_.serverError() != QAbstractSocket::AddressInUseError) return false;
  // A socket left behind by an instance that ended.
  QLocalServer::removeServer(name_);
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
