// One application per user session: the first instance listens on a local
// socket in $XDG_RUNTIME_DIR; a later one sends the one command it knows and
// exits. Anything else on the socket is ignored.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;

namespace kst::app {

class SingleInstance : public QObject {
 public:
  static constexpr const char* kShowWidgetCommand = "showWidget\n";

  // The socket's path: $XDG_RUNTIME_DIR/kestrovia.socket (the temporary
  // folder with the user's id when the runtime folder is unset).
  static QString socketPath();

  // Asks a running instance to show its panel; true when one took the command.
  static bool askRunningInstanceToShow();
  // Listens; `onShow` runs for every well-formed request. False when the
  // socket could not be taken.
  bool listen(std::function<void()> onShow);

 private:
  QLocalServer* server_ = nullptr;
};

}  // namespace kst::app
