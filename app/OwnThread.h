// Work announced on any thread, run on the thread a QObject lives on.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>
#include <utility>

namespace kst::app {

// Runs fn on `object`'s thread: at once when already there, else posted. A
// posted fn that finds `object` gone is dropped with it.
inline void runOnThreadOf(QObject& object, std::function<void()> fn) {
  if (QThread::currentThread() == object.thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(&object, std::move(fn), Qt::QueuedConnection);
}

}  // namespace kst::app
