// What the main screen calls of the models it hands work to.
#pragma once

#include "app/BulletinChecker.h"
#include "app/PlayVideoFileModel.h"
