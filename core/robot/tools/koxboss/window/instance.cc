#include "instance.h"

#include <QLocalSocket>
#include <cstdio>
#include <utility>

namespace kox::boss {

namespace {

constexpr int kMaxCommand = 16;

}  // namespace

InstanceServer::InstanceServer(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.setMaxPendingConnections(4);
  connect(&server_, &QLocalServer::newConnection, this,
          &InstanceServer::Accept);
}

bool InstanceServer::Listen() {
  // Someone answering holds the name: it stays theirs (listening would
  // put a new socket in place of theirs).
  if (SendToInstance(name_, QByteArray(), 1000)) return false;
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

// Connects, calls `connected` and sends `command`; then waits up to
// `wait_end_ms` for the other side to close.
template <typename F>
bool Send(const QString& name, const QByteArray& command, int timeout_ms,
          int wait_end_ms, F connected) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeout_ms)) return false;
  connected();
  if (!command.isEmpty()) {
    socket.write(command + "\n");
    socket.waitForBytesWritten(timeout_ms);
  }
  if (wait_end_ms > 0 && socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(wait_end_ms);
  return true;
}

}  // namespace

bool SendToInstance(const QString& name, const QByteArray& command,
                    int timeout_ms, int wait_end_ms) {
  return Send(name, command, timeout_ms, wait_end_ms, [] {});
}

void KillRunningInstance(const QString& name) {
  for (int i = 0; i < 20; ++i) {
    bool found = Send(name, "killme", 1000, 1000, [] {
      std::printf("found a window\n");
      std::fflush(stdout);
    });
    if (!found) return;
  }
}

}  // namespace kox::boss
