// Reads back what the code under test logged since the capture began.
#pragma once

#include <string>

#include "KSTNCommon/KSTNLogger.h"

namespace kst::test {

class LogCapture {
 public:
  LogCapture() { KSTNLogger::instance().prepare(); }
  std::string text() const {
    KSTNLogger::instance().flushQueue();
    return KSTNLogger::instance().logContentsOfURL(KSTNLogger::instance().currentLogURL());
  }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
};

}  // namespace kst::test
