#include "app/ForwardModels.h"

namespace kst::app {

MirroringEngineModel& MirroringEngineModel::shared() {
  static auto* model = new MirroringEngineModel();  // lives for the process
  return *model;
}

MirrorScreenModel& MirrorScreenModel::shared() {
  static auto* model = new MirrorScreenModel();  // lives for the process
  return *model;
}

}  // namespace kst::app
