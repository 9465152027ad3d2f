/*
 * Ties the panel's screens to the names QML uses for them and derives two answers from the current
 * screen: the size of its frame and whether an update check may run. One table serves both
 * directions of the name lookup, so a name that fromName accepts is the one name() gives back. An
 * absent screen is a valid input to both rules.
 */
#include "app/WidgetView.h"

#include <array>
#include <utility>

namespace kst::app::WidgetView {
namespace {

using Kind = Screen::Kind;
constexpr std::array<std::pair<Kind, const char*>, 7> kNames = {{
    {Kind::bulletin, "bulletin"},
    {Kind::main, "main"},
    {Kind::support, "support"},
    {Kind::iOSVersion, "iOSVersion"},
    {Kind::androidVersion, "androidVersion"},
    {Kind::about, "about"},
    {Kind::tvDetectionHelp, "tvDetectionHelp"},
}};

}  // namespace

std::optional<Screen> Screen::fromName(const QString& name, const QString& url) {
  // A url passed with another kind is dropped here rather than carried along.
  for (const auto& [kind, text] : kNames)
    if (name == QLatin1String(text)) return Screen{kind, kind == Kind::bulletin ? url : QString()};
  return std::nullopt;
}

QString Screen::name() const {
  for (const auto& [k, text] : kNames)
    if (k == kind) return QString::fromLatin1(text);
  return {};
}

QSize preferredPanelSize(const std::optional<Screen>& screen) {
  if (!screen) return {300, 300};
  switch (screen->kind) {
    case Kind::bulletin:
      return {450, 370};
    case Kind::main:
      return {300, 420};
    case Kind::support:
      return {300, 370};
    case Kind::iOSVersion:
    case Kind::androidVersion:
      return {300, 450};
    case Kind::about:
      return {300, 340};
    case Kind::tvDetectionHelp:
      return {300, 390};
  }
  return {300, 300};
}

bool isUpdateCheckAllowed(const std::optional<Screen>& screen, std::optional<int> engineState,
                          std::optional<int> transportState) {
  if (!screen || screen->kind != Kind::main) return true;
  if (!engineState) return true;
  // With the engine idle, transport state 2 refuses the check and 3 allows it; engine state 0
  // refuses whatever the transport reports.
  if (*engineState != 1) return false;  // 1: idle
  if (!transportState) return true;
  // 1 playing, 2 paused, 4 transitioning, 6 buffering
  const int t = *transportState;
  return !(t == 1 || t == 2 || t == 4 || t == 6);
}

}  // namespace kst::app::WidgetView
