// The origin that exceptions raised by the configuration store carry.
#pragma once

#include "support/exception.h"

inline DAXO::ExceptionOrigin storeOrigin(int line) {
    return DAXO::ExceptionOrigin("ConfigModule.cpp", "$Revision: 1.4 $", line);
}
