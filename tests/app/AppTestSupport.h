// The one QApplication of an app test process (offscreen unless a display is given).
#pragma once

#include <QApplication>

namespace kst::test {

inline QApplication& testApplication() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "kst_app_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives for the process
  }();
  return *app;
}

}  // namespace kst::test
