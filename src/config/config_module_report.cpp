#include "config/config_module.h"

ConfigModule::ConfigModule(const std::string& directory, ErrorReport report)
    : ConfigModule(directory, ErrorReportFunction{nullptr}) {
    // Stored last, as create stores its function: a failure before is reported by the caller.
    reportFunction_ = report;
}
