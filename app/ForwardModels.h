// The bulletin check, with what the main screen calls of it. Its behaviour
// comes with its own screen; until then the check does nothing.
#pragma once

#include <QObject>

#include "app/PlayVideoFileModel.h"

namespace kst::app {

class BulletinChecker {
 public:
  // May later switch the panel (screen: the navigator) to the bulletin screen.
  static void checkForBulletin(QObject* screen) { (void)screen; }
};

}  // namespace kst::app
