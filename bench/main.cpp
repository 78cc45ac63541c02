// The benchmark suite of the configuration module. Generates its files in a temporary
// directory, registers every case over them and runs Google Benchmark.
//
//   vemra_bench [--brief] [Google Benchmark flags]
//
// --brief uses small files only, for a run that checks the suite still works.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "cases.h"
#include "cores.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

struct Sizes {
    std::vector<int> keys;
    std::vector<int> siblings;
    int children;
};

// About 50 MB of settings, its groups in blocks so that the module takes it as a host's file.
constexpr int hugeFileKeys = 1400000;
constexpr int hugeFileGroupsPerBlock = 1000;

Sizes sizesFor(bool brief) {
    if (brief) {
        return {{20, 200, 2000}, {10, 1000}, 1000};
    }
    return {{20, 2000, 200000}, {10, 100000}, 1000};
}

ChangingFile writeChangingFile(const ScratchDirectory& scratch, int keys, int groupsPerBlock = 0) {
    const std::string name = "changing-" + std::to_string(keys);
    ChangingFile file;
    file.settings = writeSettingsFile(scratch.subdirectory(name), keys, 0, groupsPerBlock);
    const SettingsFile other =
        writeSettingsFile(scratch.subdirectory(name + "-other"), keys, 1, groupsPerBlock);
    file.versions[0] = file.settings.directory + "/version-0";
    file.versions[1] = file.settings.directory + "/version-1";
    file.integerValues[0] = file.settings.integerValue;
    file.integerValues[1] = other.integerValue;
    if (link(file.settings.xmlPath.c_str(), file.versions[0].c_str()) != 0 ||
        rename(other.xmlPath.c_str(), file.versions[1].c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "preparing " + name);
    }
    return file;
}

SiblingsFile writeSiblings(const ScratchDirectory& scratch, const std::string& parent, int count) {
    SiblingsFile file;
    file.count = count;
    file.parent = parent;
    file.directory = scratch.subdirectory(parent + "-" + std::to_string(count));
    writeSiblingsFile(file.directory, parent, count);
    return file;
}

Suite prepareSuite(const ScratchDirectory& scratch, bool brief) {
    const Sizes sizes = sizesFor(brief);
    Suite suite;
    suite.brief = brief;
    for (int keys : sizes.keys) {
        const SettingsFile unchanged =
            writeSettingsFile(scratch.subdirectory("unchanged-" + std::to_string(keys)), keys);
        suite.unchanged.push_back(unchanged);
        suite.written.push_back(
            copySettingsFile(unchanged, scratch.subdirectory("written-" + std::to_string(keys))));
        suite.writtenElsewhere.push_back(copySettingsFile(
            unchanged, scratch.subdirectory("written-elsewhere-" + std::to_string(keys))));
        suite.changing.push_back(writeChangingFile(scratch, keys));
    }
    for (int count : sizes.siblings) {
        suite.siblings.push_back(writeSiblings(scratch, "Siblings", count));
    }
    suite.children = writeSiblings(scratch, "Children", sizes.children);
    suite.largest = suite.unchanged.back();
    if (!brief) {
        suite.huge = writeChangingFile(scratch, hugeFileKeys, hugeFileGroupsPerBlock);
    }
    return suite;
}

// Takes --brief out of the arguments, which Google Benchmark would refuse.
bool takeBriefFlag(int& argc, char** argv) {
    bool brief = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--brief") == 0) {
            brief = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return brief;
}

}  // namespace

}  // namespace vemra_bench

int main(int argc, char** argv) {
    using namespace vemra_bench;
    if (isReadingProcess(argc, argv)) {
        return runReadingProcess(argc, argv);
    }
    const bool brief = takeBriefFlag(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    configTable();
    // The reading processes of the scaling cases take their cores from this list.
    pinSuiteCores();
    benchmark::AddCustomContext("cores", suiteCoreList());
    try {
        ScratchDirectory scratch;
        const Suite suite = prepareSuite(scratch, brief);
        // Before anything grows this process.
        MemoryProbe probe(suite.largest);
        registerMemoryCase(suite, probe);
        registerReadCases(suite);
        registerPeerCases(suite);
        registerDconfCases(suite);
        registerChangeCases(suite);
        registerSecondTableCases(suite);
        registerBindingCases(suite);
        registerLookupCases(suite);
        registerScalingCases(suite);
        registerHandEditCases(suite, scratch.subdirectory("hand-edited"));
        registerKeySetCases(scratch.subdirectory("key-set"));
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vemra_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
