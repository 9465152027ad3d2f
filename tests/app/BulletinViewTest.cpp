// The bulletin page in Qt WebEngine, in the real root view on a private X
// server, each test in a loopback network namespace of its own: the page's
// colour on screen, links clicked by xdotool going to the browser, redirects
// on the first load, and a silent server stopped at 60 s of virtual time.
// The test CA is trusted through a private NSS database under the test's
// HOME, never by accepting certificate errors.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDesktopServices>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <cstdlib>

#include "KSTNCommon/KSTNLogger.h"
#include "app/AppLog.h"
#include "app/AppTestSupport.h"
#include "app/Assets.h"
#include "app/BulletinPage.h"
#include "app/MainScreen.h"
#include "app/Navigator.h"
#include "app/PanelView.h"
#include "app/QtExecutor.h"
#include "app/UrlRecorder.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/DisplayServers.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateNetwork.h"
#include "support/ScreenProbe.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::app {
namespace {

// Loads real pages over TLS and judges them from outside: by the pixels drawn, the requests that
// reached the two servers, the addresses handed to the URL recorder and the log. Each test first
// enters its namespace, then builds one Bulletin, whose members and constructor bring up the X
// server, the trust database, WebEngine, the application, the HTTPS server and the view in that
// order. Waiting uses real time, while the load's time limit follows clock_, so a test must
// advance that clock and then spin for the effect to arrive.
const char* kPage = R"(<!doctype html><html><body style="margin:0;background:#00c000">
<a href="/elsewhere" style="display:block;height:80px;background:#0000c0">a link</a>
<div style="height:40px"></div>
<a href="/blank" target="_blank" style="display:block;height:80px;background:#c00000">a new window</a>
</body></html>)";

// Everything a test needs, made inside its namespace (WebEngine starts before
// the application object, so in the child process only).
class Bulletin {
 public:
  // First: the application connects to it.
  test::XvfbServer x_{1280, 1024, 96, true};

  // The order is binding. The environment is read when WebEngine and the application start, so it
  // is set before them; initializeWebEngine() must come before the application object; and the
  // view needs the application, the executor and the servers.
  Bulletin() {
    // A new network namespace starts with its loopback interface down, and no server could be
    // reached through it.
    test::runShell("ip link set lo up 2>/dev/null");
    const auto& certificates = test::TestCertificates::loopback();
    // Chromium on Linux looks for user-added authorities in .pki/nssdb under HOME.
    const std::string nss = (test::testHome() / ".pki" / "nssdb").string();
    std::filesystem::create_directories(nss);
    // True only when the CA file exists, the database was created with an empty password and the
    // CA was added. "C,," trusts it for TLS servers and for nothing else.
    trusted_ =
        !certificates.caFile.empty() &&
        test::runShell("certutil -d sql:" + test::shellQuote(nss) +
                       " -N --empty-password && certutil -d sql:" + test::shellQuote(nss) +
                       " -A -t C,, -n kst-test-ca -i " + test::shellQuote(certificates.caFile))
                .status == 0;
    // Chromium refuses to run as root with its sandbox on, which is the usual case in a container.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);  // tests only
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    // Set before testApplication(), which falls back to "offscreen" when this variable is empty;
    // xdotool needs a real X window.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    BulletinPage::initializeWebEngine();
    test::testApplication();
    MainQueue::install(std::make_shared<QtExecutor>(clock_));
    KSTNLogger::instance().prepare();
    installURLOpener();
    // Sends https links to the recorder's "open" slot in place of a browser. Only this scheme is
    // covered.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    server_ = std::make_unique<test::LoopbackHttpServer>(
        [this](const test::RecordedRequest& r) { return answer(r); },
        test::ServerOptions{.tls = &certificates});
    view = std::make_unique<QQuickView>();
    view->setPosition(0, 0);
    navigator_ = loadPanelView(*view);
    view->show();
  }
  // Runs before the members are destroyed, so Qt stops sending links to the recorder while it
  // still exists.
  ~Bulletin() { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

  bool ready() const { return x_.running() && trusted_ && view->status() == QQuickView::Ready; }
  std::string url(const std::string& path) const { return server_->baseURL() + path; }
  // Counts exact matches of path and query on the HTTPS server; requests to `plain` are not
  // included.
  size_t requests(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : server_->requests()) n += r.target == target;
    return n;
  }
  void show(const std::string& path) {
    navigator_->show("bulletin", QString::fromStdString(url(path)));
    QQuickItem* root = view->rootObject();
    // The window takes the size the root asks for after the switch to the bulletin, rounded up so
    // that no part of a pixel row is cut off.
    view->resize(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
    spinUntil([&] { return web() != nullptr; });
  }
  // Looked up anew on each call, so no pointer to the item is kept across a change of screen.
  QQuickItem* web() const { return test::ScreenProbe(*view).item("bulletinWebView"); }
  QRectF area() const { return test::ScreenProbe(*view).visibleRect(web()); }
  // The web area's colour at (x, y) of the area, as drawn now.
  QColor colourAt(qreal x, qreal y) const {
    const test::ScreenProbe probe(*view);
    return probe.pixel(probe.grab(), area().topLeft() + QPointF(x, y));
  }
  bool showsPage() const {
    // The page's #00c000 is (0, 192, 0) and passes. White fails on red and blue, and the links,
    // which fill 0 to 80 and 120 to 200, fail on green.
    const QColor c = colourAt(10, 100);  // between the two links: the page's green
    return c.green() > 150 && c.red() < 60 && c.blue() < 60;
  }
  // A real click of the X server's pointer at (x, y) of the web area.
  void xClick(qreal x, qreal y) {
    // xdotool moves the pointer in screen coordinates, so the point goes from web area to window
    // to screen.
    const QPoint at = view->mapToGlobal((area().topLeft() + QPointF(x, y)).toPoint());
    test::runShell("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                   " click 1");
  }
  static bool spinUntil(const std::function<bool()>& pred, int ms = 20'000) {
    return test::waitUntil(
        [&] {
          // Events are handled before the condition is asked, so the condition sees their effects.
          // The limit is real time, not clock_.
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
          return pred();
        },
        ms * kNsPerMs, 20 * kNsPerMs);
  }
  static void spin(int ms) {
    // The condition never holds, so the full time passes; used to give something unwanted the
    // chance to happen.
    spinUntil([] { return false; }, ms);
  }
  static std::string logText() {
    // Log lines wait in a queue, and without the flush the newest ones could be missing from the
    // file.
    KSTNLogger::instance().flushQueue();
    return paths::readFile(KSTNLogger::instance().currentLogURL()).value_or("");
  }

  ManualClock clock_;
  test::UrlRecorder browser;
  // Answers each path with the green page, so a followed redirect to http would show both in its
  // requests and on screen.
  test::LoopbackHttpServer plain{[](const test::RecordedRequest&) {
    return test::CannedResponse{200, {{"Content-Type", "text/html"}}, kPage};
  }};
  std::unique_ptr<QQuickView> view;
  Navigator* navigator_ = nullptr;

 private:
  // Paths not named here, such as the two link targets, get a 404 page without green: a link
  // opened inside the panel would make showsPage() fail.
  test::CannedResponse answer(const test::RecordedRequest& r) {
    const test::CannedResponse::Headers html = {{"Content-Type", "text/html"}};
    if (r.target == "/page") return {200, html, kPage};
    if (r.target == "/302") return {302, {{"Location", url("/page")}}};
    if (r.target == "/script") return {200, html, "<script>location.replace('/page')</script>"};
    if (r.target == "/to-http") return {302, {{"Location", plain.baseURL() + "/page"}}};
    if (r.target == "/silent") {
      test::CannedResponse silent;
      // The request is taken but never answered, so the load stays pending until the client stops
      // it.
      silent.silent = true;
      return silent;
    }
    return {404, html, "<html><body>gone</body></html>"};
  }

  bool trusted_ = false;
  // Declared last and so destroyed first: answer() uses `plain`, which is still alive when this
  // server goes.
  std::unique_ptr<test::LoopbackHttpServer> server_;
};

// The first line returns from the test in the process that must not run the body. It has to open
// the test, since Bulletin starts WebEngine and the application; the macro also declares `b`,
// which the tests use.
#define IN_NAMESPACE()                                                    \
  if (!test::RunInPrivateNetwork(test::Topology::kLoopback, 240)) return; \
  Bulletin b;                                                             \
  ASSERT_TRUE(b.ready()) << "needs Xvfb, certutil and the root view"

TEST(BulletinViewTest, ThePageShowsAndLinksGoToTheBrowser) {
  IN_NAMESPACE();
  b.show("/page");
  // The streamed text is evaluated only when the assertion fails, and so is the screen grab it
  // saves.
  ASSERT_TRUE(b.spinUntil([&] { return b.showsPage(); }))
      << "the page never showed: " << b.requests("/page") << " requests, colour "
      << b.colourAt(10, 100).name().toStdString() << ", loading "
      << b.web()->property("loading").toBool() << ", area " << b.area().width() << "x"
      << b.area().height() << " web " << b.web()->width() << "x" << b.web()->height() << " visible "
      << b.web()->isVisible() << " loader "
      << test::ScreenProbe(*b.view).item("bulletinWebArea")->height() << " root "
      << b.view->rootObject()->height()
      << (test::ScreenProbe(*b.view).grab().save("/tmp/i41-grab.png") ? "" : " (no grab)");
  struct Case {
    qreal y;
    std::string path;
  };
  // 40 is the middle of the first link (0 to 80) and 160 the middle of the second (120 to 200).
  for (const Case& c : {Case{40, "/elsewhere"}, Case{160, "/blank"}}) {
    SCOPED_TRACE(c.path);
    b.browser.opened.clear();
    const size_t logged = b.logText().size();
    b.xClick(20, c.y);
    ASSERT_TRUE(b.spinUntil([&] { return !b.browser.opened.isEmpty(); }));
    EXPECT_EQ(b.browser.opened, QStringList{QString::fromStdString(b.url(c.path))});
    EXPECT_NE(b.logText().substr(logged).find("BulletinView: Open bulletin link " + b.url(c.path)),
              std::string::npos);
    b.spin(300);
    EXPECT_TRUE(b.showsPage());  // the page stays
    // The address went to the browser alone; the panel never asked the server for it.
    EXPECT_EQ(b.requests(c.path), 0u);
  }
}

TEST(BulletinViewTest, RedirectsOnTheFirstLoadStayInThePanelButNeverToHttp) {
  IN_NAMESPACE();
  for (const std::string path : {"/302", "/script"}) {
    SCOPED_TRACE(path);
    // The server's list grows over both passes, so the second one starts from 1 and not from 0.
    const size_t pages = b.requests("/page");
    b.show(path);
    EXPECT_TRUE(b.spinUntil([&] { return b.showsPage(); })) << "not followed";
    EXPECT_EQ(b.requests("/page"), pages + 1);
    EXPECT_TRUE(b.browser.opened.isEmpty());
    // Leaves the bulletin, so the next path is again a first load and not a navigation within an
    // open page.
    b.navigator_->show("main");
  }
  b.show("/to-http");
  ASSERT_TRUE(b.spinUntil([&] { return b.requests("/to-http") == 1; }));
  // The redirect has been sent by now; this gives a client that follows it time to reach the http
  // server.
  b.spin(1'500);
  EXPECT_TRUE(b.plain.requests().empty());
  EXPECT_FALSE(b.showsPage());
}

TEST(BulletinViewTest, ASilentServerLeavesTheAreaEmptyUntilTheLoadStopsAtAMinute) {
  IN_NAMESPACE();
  b.show("/silent");
  ASSERT_TRUE(b.spinUntil([&] { return b.requests("/silent") == 1; }));
  // The load must be under way before the clock moves, or a later "not loading" would prove
  // nothing.
  ASSERT_TRUE(b.spinUntil([&] { return b.web()->property("loading").toBool(); }));
  b.clock_.advance(59 * kNsPerSec);
  b.spin(500);
  EXPECT_TRUE(b.web()->property("loading").toBool());
  EXPECT_FALSE(b.showsPage());
  EXPECT_NE(test::ScreenProbe(*b.view).item("bulletinClose"), nullptr);
  // 59 s + 1 s reaches the limit exactly. The clock alone ends the load, as the server is still
  // silent.
  b.clock_.advance(1 * kNsPerSec);
  EXPECT_TRUE(b.spinUntil([&] { return !b.web()->property("loading").toBool(); }));
  EXPECT_FALSE(b.showsPage());
  b.view->requestActivate();
  // The result is not checked: the key below is sent straight to this window.
  b.spinUntil([&] { return b.view->isActive(); }, 3'000);
  QTest::keyClick(b.view.get(), Qt::Key_Escape);
  EXPECT_TRUE(b.spinUntil([&] { return b.navigator_->screenName() == "main"; }));
}

}  // namespace
}  // namespace kst::app
