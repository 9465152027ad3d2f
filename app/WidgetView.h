// The panel's navigation value and the rules that depend on it.
#pragma once

#include <QSize>
#include <QString>
#include <optional>

namespace kst::app::WidgetView {

struct Screen {
  enum class Kind { bulletin, main, support, iOSVersion, androidVersion, about, tvDetectionHelp };
  Kind kind = Kind::main;
  QString url;  // bulletin only

  bool operator==(const Screen& other) const {
    return kind == other.kind && (kind != Kind::bulletin || url == other.url);
  }
  // The name QML uses ("main", "bulletin" …); none for an unknown name.
  static std::optional<Screen> fromName(const QString& name, const QString& url = {});
  QString name() const;
};

// The screen area's frame; an empty screen has none (the spinner is 300 × 300).
QSize preferredPanelSize(const std::optional<Screen>& screen);
// The card's padding around the screen area: 24 left and right, 16 top and bottom.
inline QSize fittedPanelSize(const std::optional<Screen>& screen) {
  return preferredPanelSize(screen) + QSize(48, 32);
}

// Every screen but the main one allows the check; the main screen only while
// the engine is idle and the TV neither plays, pauses, loads nor buffers.
// engineState/transportState: none when there is no engine / façade.
bool isUpdateCheckAllowed(const std::optional<Screen>& screen, std::optional<int> engineState,
                          std::optional<int> transportState);

}  // namespace kst::app::WidgetView
