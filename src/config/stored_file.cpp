/*
 * Reports takeLock's timeout as an exception whose origin line tells which operation waited.
 */
#include "config/stored_file.h"

#include "config/store_origin.h"

void throwLockTimeout(const std::string& path, int originLine) {
    throw DAXO::IOException(storeOrigin(originLine), "Failed to lock configuration file: " + path);
}
