#include "app/ForwardModels.h"

namespace kst::app {

PlayVideoFileModel& PlayVideoFileModel::shared() {
  static auto* model = new PlayVideoFileModel();  // lives for the process
  return *model;
}

}  // namespace kst::app
