#pragma once

// The public interface of KestrovanPal64 / KestrovanPal32.
#include "pal-impl/common/PalDevice.h"
#include "pal-impl/common/PalSystem.h"
