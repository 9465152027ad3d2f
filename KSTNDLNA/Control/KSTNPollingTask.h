// One poll of a UPnP renderer: GetTransportInfo, then GetPositionInfo, both
// applied to the renderer's state record as one batch, then the renderer
// controller's state handling. The task manager reuses one polling task for
// every poll. Main queue only.
#pragma once

#include <optional>
#include <string>

#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"

namespace kst {

class KSTNPollingTask : public KSTNMediaRendererTask {
 public:
  using KSTNMediaRendererTask::KSTNMediaRendererTask;
  KSTNTaskType taskType() const override { return TaskTypeUpdate; }

  void start() override;
  void onGetTransportInfoResult(const std::string& state, const std::string& status,
                                int64_t speed) override;
  void onGetPositionInfoResult(int64_t track, const std::string& trackURI,
                               const std::string& trackMetadata, double trackDuration,
                               double trackPosition) override;
  void onGetMediaInfoResultCurrentURI(const std::string& uri, const std::string& metadata) override;
  void onGetVolumeResult(float volume) override;
  void onGetMuteResult(bool mute) override;
  // A poll waits for the library's answer or time-out; but a request that
  // never left gets neither, so the poll ends here rather than stall every
  // later task of the renderer.
  void actionResponseTimeout() override;
  void notifyUpdateEnd();

  const std::optional<std::string>& mediaInfoURI() const { return mediaInfoURI_; }
  void setMediaInfoURI(std::optional<std::string> v) { mediaInfoURI_ = std::move(v); }
  const std::optional<std::string>& mediaInfoMetadata() const { return mediaInfoMetadata_; }
  void setMediaInfoMetadata(std::optional<std::string> v) { mediaInfoMetadata_ = std::move(v); }

 private:
  // Commits the batch and schedules the state handling.
  void endBatch();
  void abortAndFinish();

  std::optional<std::string> mediaInfoURI_;
  std::optional<std::string> mediaInfoMetadata_;
};

}  // namespace kst
