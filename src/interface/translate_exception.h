// The one place where a failure inside the module becomes a status code and a report.
#pragma once

#include "config/error_report.h"
#include "vemra_config.h"

// Call only inside a catch block. Rethrows the exception being handled, chooses its status
// by kind and, when `report` reports and the kind is reported, calls `report` once with the
// status and "DLLInterface $Revision: 1.2 $ <line>: <description>". Never throws.
ConfigStatus translateException(const ErrorReport& report) noexcept;
