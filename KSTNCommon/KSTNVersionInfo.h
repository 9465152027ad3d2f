#pragma once
#include "KSTNCommon/KSTNLocale.h"
