// getValue calls with a value record that the test prepares, so that a test can tell what the
// call wrote into the record and what it left alone; and the report texts of the boundary.
#pragma once

#include <cstring>
#include <string>

#include "harness/host_library.h"

namespace vemra_test {

// The report of a failure of the argument kind, as the boundary formats it.
inline std::string argumentReport(const std::string& description) {
    return "DLLInterface $Revision: 1.2 $ 63: Error with arguments: " + description;
}

// A text pointer that no call of the module ever hands out: a record still holding it after a
// call was not given a text by that call.
inline const char* untouchedText() {
    static const char marker[] = "untouched";
    return marker;
}

// A record as a host prepares it before a read: a type no call writes and the marker text.
inline ConfigValue preparedRecord() {
    ConfigValue record;
    std::memset(&record, 0, sizeof record);
    record.type = 0x5eed;
    record.text = untouchedText();
    return record;
}

// What one getValue call did with a prepared record.
struct ValueRead {
    ConfigStatus status = CFG_FAILED;
    ConfigValue record{};
    // The record's type and value member are exactly those it held before the call.
    bool untouched = false;
    // A copy of the text of a Text result; the module's array itself is already released.
    std::string text;
};

inline ValueRead readValue(ConfigModuleHandle module, const ConfigKey& key) {
    ValueRead result;
    ConfigValue before = preparedRecord();
    result.record = before;
    result.status = table().getValue(module, &key, &result.record);
    result.untouched = result.record.type == before.type &&
                       std::memcmp(&result.record.text, &before.text, sizeof before.text) == 0;
    if (result.record.type == Text && result.record.text != untouchedText() &&
        result.record.text != nullptr) {
        result.text = result.record.text;
        ConfigValue released = result.record;
        table().freeValue(module, &released);
    }
    return result;
}

}  // namespace vemra_test
