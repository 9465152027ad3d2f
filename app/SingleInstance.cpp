/*
 * Lets a second start of the application hand over to the first through a local socket. The later
 * process connects and writes one fixed command; the listening one reads it from each connection,
 * hangs up and calls onShow if it matches. Both sides get the path from socketPath, so they must
 * see the same environment.
 */
#include "app/SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace kst::app {
namespace {

constexpr int kTimeoutMs = 1000;
constexpr qint64 kCommandLength = 11;  // "showWidget\n"

}  // namespace

QString SingleInstance::socketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QDir(runtime).filePath(QStringLiteral("kestrovia.socket"));
  return QDir(QDir::tempPath()).filePath(QStringLiteral("kestrovia-%1.socket").arg(getuid()));
}

// Blocks for up to a second to connect and another to write. True means the bytes were written,
// not that the panel was shown.
bool SingleInstance::askRunningInstanceToShow() {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(kTimeoutMs)) return false;
  socket.write(kShowWidgetCommand);
  if (!socket.waitForBytesWritten(kTimeoutMs)) return false;
  socket.disconnectFromServer();
  return true;
}

// Call this after askRunningInstanceToShow has returned false: a path that cannot be taken is
// removed and tried once more.
bool SingleInstance::listen(std::function<void()> onShow) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString path = socketPath();
  if (!server_->listen(path)) {
    // Left behind by an instance that crashed: nobody answered on it.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this, onShow = std::move(onShow)] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QPointer<QLocalSocket> guard(socket);
      connect(socket, &QLocalSocket::readyRead, this, [guard, onShow] {
        if (!guard) return;
        // The bytes may arrive in pieces. Until all 11 are there nothing is read, and the next
        // readyRead tests again.
        if (guard->bytesAvailable() < kCommandLength) return;
        const QByteArray command = guard->read(kCommandLength);
        guard->disconnectFromServer();
        if (command == kShowWidgetCommand) onShow();
      });
    }
  });
  return true;
}

}  // namespace kst::app
