/*
 * Runs one SSDP listen task and a list of control points that start and stop with it. mutex_
 * guards started_ and the list and stays held while control points start or stop, so those calls
 * must not come back into a method here that locks it.
 */
#include "KSTNDLNA/UPnP/PLT_UPnP.h"

#include <algorithm>

namespace kst::upnp {

PLT_UPnP::PLT_UPnP(uint16_t ssdpPort) : listenTask_(PLT_SsdpListenTask::Create(ssdpPort)) {}

PLT_UPnP::~PLT_UPnP() { (void)Stop(); }

NPT_Result PLT_UPnP::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return NPT_ERROR_INVALID_STATE;
  // On failure started_ stays false and no control point has been started, so Start may be called
  // again.
  if (NPT_Result r = listenTask_->Start(); NPT_FAILED(r)) return r;
  started_ = true;
  for (auto& cp : ctrlPoints_) (void)cp->Start(*listenTask_);
  return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::Stop() {
  std::lock_guard lock(mutex_);
  if (!started_) return NPT_ERROR_INVALID_STATE;
  started_ = false;
  // Control points first, so that no packet reaches one that is half stopped.
  for (auto& cp : ctrlPoints_) (void)cp->Stop(*listenTask_);
  listenTask_->Stop();
  return NPT_SUCCESS;
}

bool PLT_UPnP::IsRunning() const {
  std::lock_guard lock(mutex_);
  return started_;
}

NPT_Result PLT_UPnP::AddCtrlPoint(const std::shared_ptr<PLT_CtrlPoint>& ctrlPoint) {
  if (!ctrlPoint) return NPT_ERROR_INVALID_PARAMETERS;
  std::lock_guard lock(mutex_);
  if (std::find(ctrlPoints_.begin(), ctrlPoints_.end(), ctrlPoint) != ctrlPoints_.end())
    return NPT_SUCCESS;
  ctrlPoints_.push_back(ctrlPoint);
  // The control point stays in the list even when this start fails; the caller gets the error.
  if (started_) return ctrlPoint->Start(*listenTask_);
  return NPT_SUCCESS;
}

NPT_Result PLT_UPnP::RemoveCtrlPoint(const std::shared_ptr<PLT_CtrlPoint>& ctrlPoint) {
  std::lock_guard lock(mutex_);
  auto it = std::find(ctrlPoints_.begin(), ctrlPoints_.end(), ctrlPoint);
  if (it == ctrlPoints_.end()) return NPT_ERROR_NO_SUCH_ITEM;
  if (started_) (void)(*it)->Stop(*listenTask_);
  ctrlPoints_.erase(it);
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
