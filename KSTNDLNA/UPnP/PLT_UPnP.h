// The UPnP engine: the SSDP listener on UDP 1900 and the control points that
// hear it. Our own implementation of the UPnP library's engine.
//
// Start, Stop and AddCtrlPoint are called from the discovery service's
// threads; an internal mutex serialises them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_SsdpTasks.h"

namespace kst::upnp {

class PLT_UPnP {
 public:
  explicit PLT_UPnP(uint16_t ssdpPort = kSsdpPort);
  ~PLT_UPnP();
  PLT_UPnP(const PLT_UPnP&) = delete;
  PLT_UPnP& operator=(const PLT_UPnP&) = delete;

  // Opens the SSDP listener and starts every control point. 0; NPT_ERROR_INVALID_STATE when
  // already started; -1 when the listener cannot be opened.
  NPT_Result Start();
  // Stops the control points, then the listener. NPT_ERROR_INVALID_STATE when not started.
  NPT_Result Stop();
  bool IsRunning() const;
  // Started at once when the engine runs.
  NPT_Result AddCtrlPoint(const std::shared_ptr<PLT_CtrlPoint>& ctrlPoint);
  NPT_Result RemoveCtrlPoint(const std::shared_ptr<PLT_CtrlPoint>& ctrlPoint);

  PLT_SsdpListenTask& GetListenTask() { return *listenTask_; }

 private:
  mutable std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<PLT_SsdpListenTask> listenTask_;
  std::vector<std::shared_ptr<PLT_CtrlPoint>> ctrlPoints_;
};

}  // namespace kst::upnp
