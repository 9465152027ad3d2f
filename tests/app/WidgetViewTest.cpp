/*
 * Tests the fixed rules of the panel and the pictures it shows. The first four tests pass plain
 * values to functions of WidgetView and AppController and compare sizes, equality, permission and
 * position with expected values, without making an application. The two asset tests call
 * testApplication first and look names up through Assets; the last one gathers its names from the
 * bundled QML and the models, then decodes each. Both change KESTROVIA_RESOURCE_DIR, which the
 * whole process shares, and put its old state back at the end.
 */
#include "app/WidgetView.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QRect>
#include <QRegularExpression>
#include <cstdlib>
#include <string>

#include "KSTNModel/KSTNRendererDevice.h"
#include "app/AppController.h"
#include "app/AppTestSupport.h"
#include "app/Assets.h"
#include "app/DeviceManagerModel.h"
#include "app/InfoScreens.h"
#include "app/MainScreen.h"
#include "app/PhoneAppCodes.h"

namespace kst::app {
namespace {

using Kind = WidgetView::Screen::Kind;
using WidgetView::Screen;

TEST(WidgetViewTest, FittedSizesPerScreen) {
  const struct {
    std::optional<Screen> screen;
    QSize fitted;
  } cases[] = {
      {Screen{Kind::bulletin, "https://a.example/"}, {498, 402}},
      {Screen{Kind::main, {}}, {348, 452}},
      {Screen{Kind::support, {}}, {348, 402}},
      {Screen{Kind::iOSVersion, {}}, {348, 482}},
      {Screen{Kind::androidVersion, {}}, {348, 482}},
      {Screen{Kind::about, {}}, {348, 372}},
      {Screen{Kind::tvDetectionHelp, {}}, {348, 422}},
      {std::nullopt, {348, 332}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WidgetView::fittedPanelSize(c.screen), c.fitted)
        << (c.screen ? c.screen->name().toStdString() : "empty");
}

TEST(WidgetViewTest, ScreensCompareByCaseAndBulletinURL) {
  EXPECT_EQ((Screen{Kind::bulletin, "A"}), (Screen{Kind::bulletin, "A"}));
  EXPECT_NE((Screen{Kind::bulletin, "A"}), (Screen{Kind::bulletin, "B"}));
  // For main the URL takes no part, so a stray one must not make two equal screens differ.
  EXPECT_EQ((Screen{Kind::main, "ignored"}), (Screen{Kind::main, {}}));
  EXPECT_NE((Screen{Kind::main, {}}), (Screen{Kind::about, {}}));
  EXPECT_EQ(Screen::fromName("about")->kind, Kind::about);
  EXPECT_EQ(Screen::fromName("bulletin", "u")->url, "u");
  EXPECT_FALSE(Screen::fromName("settings"));
}

// Every screen × engine state 1–4 × transport state 0–7.
TEST(WidgetViewTest, UpdateCheckAllowedTable) {
  const std::optional<Screen> screens[] = {std::nullopt,
                                           Screen{Kind::main, {}},
                                           Screen{Kind::about, {}},
                                           Screen{Kind::support, {}},
                                           Screen{Kind::iOSVersion, {}},
                                           Screen{Kind::androidVersion, {}},
                                           Screen{Kind::tvDetectionHelp, {}},
                                           Screen{Kind::bulletin, "x"}};
  for (const auto& screen : screens)
    for (int engine = 1; engine <= 4; ++engine)
      for (int transport = 0; transport <= 7; ++transport) {
        // Transport states 1, 2, 4 and 6 count as a busy TV; 0, 3, 5 and 7 do not. On main, engine
        // 1 with transport 3 is allowed, while engine 1 with transport 4 or engine 2 with
        // transport 0 is not, which leaves 4 of its 32 combinations. The other screens, the empty
        // one included, are allowed in all of theirs.
        const bool busyTV = transport == 1 || transport == 2 || transport == 4 || transport == 6;
        const bool onMain = screen && screen->kind == Kind::main;
        const bool expected = !onMain || (engine == 1 && !busyTV);
        EXPECT_EQ(WidgetView::isUpdateCheckAllowed(screen, engine, transport), expected)
            << (screen ? screen->name().toStdString() : "empty") << " engine " << engine
            << " transport " << transport;
      }
  // No engine or no façade: allowed.
  EXPECT_TRUE(WidgetView::isUpdateCheckAllowed(Screen{Kind::main, {}}, std::nullopt, 1));
  EXPECT_TRUE(WidgetView::isUpdateCheckAllowed(Screen{Kind::main, {}}, 1, std::nullopt));
}

// The panel is centred on the icon, then pushed into the available area. For the icon at 591, 22
// wide, the middle is 591 + 11 = 602 and the left edge 602 - 174 = 428; at 1250 the same sum gives
// 1088, cut to 1280 - 348 = 932. Below an icon at 776 there is no room for 452 lines, so the panel
// ends at the icon's top: 776 - 452 = 324. Without an icon it keeps 8 from the right: 1280 - 348 -
// 8 = 924.
TEST(AppControllerTest, PanelPlacement) {
  const QRect screen(0, 0, 1280, 800);
  // The icon's lower edge is 1 + 30 = 31, so below a bar 32 high the top is raised to 32.
  // QRect::bottom() would give 30 for that icon, one less than the edge meant here.
  const QRect belowTopBar(0, 32, 1280, 768);
  const QSize panel(348, 452);
  const struct {
    const char* what;
    QRect icon, available;
    QPoint expected;
  } cases[] = {
      {"centred under a top icon", QRect(591, 1, 22, 30), belowTopBar, {428, 32}},
      {"top edge on the icon's bottom", QRect(591, 1, 22, 30), screen, {428, 31}},
      {"clamped at the right edge", QRect(1250, 0, 24, 24), screen, {932, 24}},
      {"clamped at the left edge", QRect(2, 0, 24, 24), screen, {0, 24}},
      {"above an icon at the bottom", QRect(1250, 776, 24, 24), screen, {932, 324}},
      {"no icon geometry: top right", QRect(), belowTopBar, {924, 32}},
      {"an empty icon rectangle counts as none", QRect(600, 0, 0, 0), screen, {924, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppController::panelTopLeft(c.icon, panel, c.available), c.expected) << c.what;
}

TEST(AssetsTest, EveryNamedAssetIsBundled) {
  test::testApplication();
  const char* images[] = {"About Box",
                          "content_copy",
                          "MenubarIcon",
                          "baseline_receiver",
                          "Android",
                          "Cast",
                          "tv",
                          "info-blue",
                          "ArrowUp",
                          "Failure",
                          "MenubarIcon-Active",
                          "box-incoming",
                          "button-pause",
                          "button-play",
                          "button-stop",
                          "monitor",
                          "window-app",
                          "info.circle",
                          "ellipsis.circle",
                          "xmark.circle"};
  for (const char* name : images) {
    const QString path = Assets::path(name);
    ASSERT_FALSE(path.isEmpty()) << name;
    EXPECT_FALSE(Assets::icon(name).isNull()) << name;
    // A QIcon made from a file name is not null even when the file cannot be read, so it takes a
    // drawn pixmap to show that the picture loads.
    EXPECT_FALSE(Assets::icon(name).pixmap(32, 32).isNull()) << name;
  }
  // The phone apps' codes are bundled files, there where the build names the pages.
  const char* before = getenv("KESTROVIA_RESOURCE_DIR");
  // Copied because the setenv calls below may invalidate the pointer from getenv. After that, the
  // pointer only tells set from unset, which the restore must keep apart from an empty value.
  const std::string previous = before ? before : "";
  const auto withCodes = test::resourcesWithPhoneAppCodes();
  ASSERT_FALSE(withCodes.empty());
  // From here to the restore there are only EXPECTs: a failed ASSERT returns at once and would
  // leave the changed variable to the tests that follow.
  setenv("KESTROVIA_RESOURCE_DIR", withCodes.c_str(), 1);
  for (const char* name : {"AndroidAppQRCode", "IOSAppQRCode"}) {
    EXPECT_EQ(Assets::path(name).toStdString(),
              (withCodes / (std::string(name) + ".png")).string());
    EXPECT_FALSE(Assets::icon(name).pixmap(32, 32).isNull()) << name;
    EXPECT_TRUE(Assets().url(name).isLocalFile()) << name;
  }
  // The name that was found a moment ago must now be gone, so Assets may not keep an answer from
  // before the variable changed.
  setenv("KESTROVIA_RESOURCE_DIR", test::resourcesWithoutPhoneAppCodes().c_str(), 1);
  EXPECT_TRUE(Assets::path("IOSAppQRCode").isEmpty());
  if (before)
    setenv("KESTROVIA_RESOURCE_DIR", previous.c_str(), 1);
  else
    unsetenv("KESTROVIA_RESOURCE_DIR");
  // Names are exact: no case folding, and the colour is not an image.
  EXPECT_TRUE(Assets::path("menubaricon").isEmpty());
  EXPECT_TRUE(Assets::path("BrandColor").isEmpty());
  EXPECT_EQ(Assets::brandColor(), QColor("#2f6bff"));
}

// The string literals of every `assets.url(…)` call in a screen (across
// lines, as in a choice between two names) and of its "symbol" properties,
// which it hands to such a call.
QStringList literalPictureNames(const QString& qml) {
  QStringList names;
  static const QRegularExpression literal(QStringLiteral("\"([^\"]*)\""));
  // Takes each literal in the half-open range, without its quotes. Every literal counts, so a
  // string that a call merely compares with would be checked as a picture name too.
  auto collect = [&](qsizetype from, qsizetype to) {
    auto it = literal.globalMatch(qml.mid(from, to - from));
    while (it.hasNext()) names << it.next().captured(1);
  };
  for (qsizetype at = qml.indexOf("assets.url("); at >= 0;
       at = qml.indexOf("assets.url(", at + 1)) {
    // Starts just behind the 11 characters of the search text, with one parenthesis already open,
    // and stops one past the one that closes it. In assets.url(f(x) ? "tv" : "Cast") the depth
    // goes 1, 2, 1, 0 and both names are collected.
    qsizetype end = at + 11;
    for (int depth = 1; end < qml.size() && depth > 0; ++end)
      depth += qml[end] == '(' ? 1 : qml[end] == ')' ? -1 : 0;
    collect(at, end);
  }
  // Covers the declaration's line and the one after it, for a value that wraps once; literals
  // further down are not seen.
  static const QRegularExpression symbol(QStringLiteral("property string symbol:[^\n]*\n[^\n]*"));
  auto it = symbol.globalMatch(qml);
  while (it.hasNext()) {
    const auto m = it.next();
    collect(m.capturedStart(), m.capturedEnd());
  }
  return names;
}

struct IconDevice : KSTNRendererDevice {
  int32_t type = KSTNMediaRendererTypeDLNA;
  int32_t mrType() const override { return type; }
};

// Every picture a screen names, by a literal in its QML or through the model
// that hands it the name, is known to Assets and is an image that loads.
TEST(AssetsTest, EveryPictureAScreenNamesIsARealImage) {
  test::testApplication();
  struct Named {
    QString where;
    QString name;
  };
  std::vector<Named> named;
  QDirIterator screens(QStringLiteral(":/qml"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
  int screenCount = 0;
  while (screens.hasNext()) {
    const QString file = screens.next();
    QFile qml(file);
    ASSERT_TRUE(qml.open(QIODevice::ReadOnly)) << file.toStdString();
    ++screenCount;
    for (const QString& name : literalPictureNames(QString::fromUtf8(qml.readAll())))
      named.push_back({file, name});
  }
  // Without a floor on the count, a wrong resource path would find no screens and their pictures
  // would go unchecked without a failure.
  ASSERT_GT(screenCount, 10);
  // The models' names: the Roku steps, the TVs' icons and the phone apps' codes.
  MainScreen main;
  for (int page = 0; page < MainScreen::kRokuPageCount; ++page)
    named.push_back({"MainScreen::rokuStep", main.rokuStep(page)["image"].toString()});
  for (const auto& [alias, type] :
       std::vector<std::pair<std::string, int32_t>>{{"SamsungTVNative", KSTNMediaRendererTypeDLNA},
                                                    {"ANDROIDTV", KSTNMediaRendererTypeDLNA},
                                                    {"Chromecast", KSTNMediaRendererTypeCast},
                                                    {"SonyTV", KSTNMediaRendererTypeDLNA}}) {
    IconDevice d;
    d.setAlias(alias);
    d.type = type;
    named.push_back({"DeviceManagerModel::deviceIconName", DeviceManagerModel::deviceIconName(d)});
  }
  ASSERT_GT(named.size(), 20u);

  // Decodes the file itself, as a path can exist for a file that is not a valid picture.
  auto isRealImage = [](const QString& name) {
    const QString path = Assets::path(name);
    if (path.isEmpty()) return false;
    QImageReader reader(path);
    return !reader.read().isNull();
  };
  for (const auto& [where, name] : named)
    EXPECT_TRUE(isRealImage(name)) << where.toStdString() << ": \"" << name.toStdString() << "\"";

  // The phone apps' codes, where the build bundles them (their screens exist only then).
  const char* before = getenv("KESTROVIA_RESOURCE_DIR");
  const std::string previous = before ? before : "";
  setenv("KESTROVIA_RESOURCE_DIR", test::resourcesWithPhoneAppCodes().c_str(), 1);
  PhoneAppScreen phone;
  for (bool android : {false, true}) {
    phone.setAndroid(android);
    EXPECT_TRUE(isRealImage(phone.qrCodeImageName())) << phone.qrCodeImageName().toStdString();
  }
  if (before)
    setenv("KESTROVIA_RESOURCE_DIR", previous.c_str(), 1);
  else
    unsetenv("KESTROVIA_RESOURCE_DIR");
}

}  // namespace
}  // namespace kst::app
