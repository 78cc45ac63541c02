// A host that makes one call of the entry table and prints what came of it, for runs under a
// tracer that makes system calls fail:
//
//   fault_host DIRECTORY get|query|open|set|delete|watch SECTION KEY [VALUE]
//
// prints "status NAME", then "value TEXT" for a read or the number of children for open, and
// "report TEXT" for each report the call made. Exits 0 when the call could be made at all.
// watch opens a watch over KEY and prints "quiet" when its descriptor turns readable with
// nothing changed, then "change PATH = TEXT" for the first change another process makes (each
// wait at most ten seconds), then its status.
// Just before the call it looks up the path below, which does not exist, so that a trace
// shows where the module's creation ends and the call begins.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness/boundary_helpers.h"
#include "harness/host_library.h"

namespace {

void printReport(const char* message) {
    std::printf("report %s\n", message);
}

bool becomesReadable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;
}

// The watch of the operation "watch"; its last status.
ConfigStatus watchForOneChange(ConfigModuleHandle module, const ConfigKey& key) {
    const VemraConfigModuleV2& table = vemra_test::tableV2();
    ConfigWatchHandle watch = nullptr;
    ConfigStatus status = table.openWatch(module, &key, &watch);
    int descriptor = -1;
    if (status != CFG_OK || (status = table.watchDescriptor(watch, &descriptor)) != CFG_OK) {
        return status;
    }
    ConfigKeyChange change{};
    status = CFG_FAILED;
    if (becomesReadable(descriptor) && table.nextChange(watch, &change) == CFG_NO_MORE_CHILDREN) {
        std::printf("quiet\n");
        std::fflush(stdout);
        while (becomesReadable(descriptor)) {
            status = table.nextChange(watch, &change);
            if (status == CFG_OK) {
                std::printf("change %s = %s\n", change.path,
                            change.text != nullptr ? change.text : "(none)");
                table.freeChange(watch, &change);
                break;
            }
        }
    }
    table.closeWatch(watch);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using vemra_test::table;
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s DIRECTORY OPERATION SECTION KEY [VALUE]\n", argv[0]);
        return 2;
    }
    const std::string operation = argv[2];
    ConfigModuleHandle module = nullptr;
    const ConfigStatus created = table().create(argv[1], printReport, &module);
    if (created != CFG_OK) {
        std::printf("create %s\n", vemra_test::statusName(created).c_str());
        return 1;
    }
    ConfigKey key = vemra_test::makeKey(argv[4], static_cast<unsigned>(std::atoi(argv[3])), Text);
    key.defaultText = "(default)";
    ConfigStatus status = CFG_FAILED;
    std::string value;
    (void)!access("/vemra-fault-host-call", F_OK);
    if (operation == "get") {
        ConfigValue record{};
        status = table().getValue(module, &key, &record);
        if (status == CFG_OK && record.type == Text) {
            value = record.text;
            table().freeValue(module, &record);
        }
    } else if (operation == "query") {
        int32_t flags = 0;
        status = table().queryKey(module, &key, &flags);
        value = std::to_string(flags);
    } else if (operation == "open") {
        ConfigIteratorHandle iterator = nullptr;
        status = table().openChildren(module, &key, &iterator);
        int children = 0;
        ConfigKey entry{};
        while (status == CFG_OK && table().nextChild(iterator, &entry) == CFG_OK) {
            ++children;
            table().freeEntry(module, &entry);
            entry = ConfigKey{};
        }
        if (iterator != nullptr) {
            table().closeChildren(iterator);
        }
        value = std::to_string(children);
    } else if (operation == "set" && argc > 5) {
        ConfigValue record{};
        record.type = Text;
        record.text = argv[5];
        status = table().setValue(module, &key, &record);
    } else if (operation == "delete") {
        status = table().deleteKey(module, &key);
    } else if (operation == "watch") {
        status = watchForOneChange(module, key);
    } else {
        std::fprintf(stderr, "unknown operation %s\n", argv[2]);
        return 2;
    }
    std::printf("status %s\n", vemra_test::statusName(status).c_str());
    if (!value.empty()) {
        std::printf("value %s\n", value.c_str());
    }
    table().destroy(module);
    return 0;
}
