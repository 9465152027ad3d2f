// Logging and URL opening of the application side.
#pragma once

#include <QString>

namespace kst::app {

// One log line on the application's behalf.
void appLog(const QString& message);
// Opens an http or https URL in the desktop's browser; anything else is logged and dropped.
void openURL(const QString& text);
// Routes openURL through the desktop (QDesktopServices); called once at start.
void installURLOpener();

}  // namespace kst::app
