// How long an operation waits for the lock of a configuration file.
#pragma once

#include <boost/date_time/posix_time/posix_time_duration.hpp>

// Bounds how long a reader or writer waits for a writer in another module or process.
inline const boost::posix_time::time_duration lockTimeLimit =
    boost::posix_time::microseconds(500000);
