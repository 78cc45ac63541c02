// Fuzzes batches of changes. Each input is a few batches of sets and deletions (key paths,
// sections, operations, value types and values from the input), applied with applyChanges to
// one copy of a fixed directory and change by change with setValue and deleteKey to another.
// Beyond crashes, leaks and sanitizer reports it stops on any broken rule: an undocumented
// status or a wrong number of reports; a batch that fails where the changes one by one all
// succeed, or succeeds where one of them fails; a failed batch that changes a file; a
// successful one whose files hold other than the changes made one by one; a file libxml2
// cannot read; any entry appearing outside the configuration directory.
#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "vemra_config.h"

using namespace fuzz_checks;

namespace {

const VemraConfigModuleV2& tableV2 = Vemra_Config_Module_V2;

// The example file, a file chosen through a longer key path, a Latin-1 file (whose saves must
// be proven readable), a file with another root, and the shared section.
const std::map<std::string, std::string>& fixtureFiles() {
    static const std::map<std::string, std::string> files{
        {"Personal.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n"
         "  <General>\n    <Language value=\"de\"/>\n    <Empty/>\n  </General>\n"
         "  <A>\n    <B>\n      <C value=\"deep\"/>\n    </B>\n  </A>\n</daxo_vemrakit>\n"},
        {"Personal.Printing.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>\n  <Printing>\n"
         "    <Margins>\n      <Top value=\"20\"/>\n    </Margins>\n    <Duplex/>\n"
         "    <twoValuesNode name=\"Paper size\" value=\"A4\"/>\n  </Printing>\n"
         "</daxo_vemrakit>\n"},
        {"Personal.Latin.xml",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<daxo_vemrakit>\n  <Latin>\n"
         "    <Name value=\"M\xfcller\"/>\n  </Latin>\n</daxo_vemrakit>\n"},
        {"Personal.Other.xml",
         "<?xml version=\"1.0\"?>\n<settings>\n  <Other>\n    <Top value=\"1\"/>\n"
         "  </Other>\n</settings>\n"},
        {"Shared.xml",
         "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Network>\n"
         "    <Port value=\"8080\"/>\n  </Network>\n</daxo_vemrakit>\n"},
    };
    return files;
}

std::set<std::string> namesWith(const char* suffix) {
    std::set<std::string> names;
    for (const auto& [name, content] : fixtureFiles()) {
        names.insert(name + suffix);
    }
    return names;
}

const std::set<std::string>& allowedNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> allowed = namesWith("");
        const std::set<std::string> locks = namesWith(".lock");
        allowed.insert(locks.begin(), locks.end());
        return allowed;
    }();
    return names;
}

ScratchDirectory& batched() {
    static ScratchDirectory* directory = new ScratchDirectory("batch");
    return *directory;
}

ScratchDirectory& oneByOne() {
    static ScratchDirectory* directory = new ScratchDirectory("batch-reference");
    return *directory;
}

void removeScratch() {
    delete &batched();
    delete &oneByOne();
}

const char* const pathPieces[] = {
    "Printing",
    "Margins",
    "Top",
    "Paper size",
    "Duplex",
    "General",
    "Language",
    "Empty",
    "A",
    "B",
    "C",
    "Latin",
    "Name",
    "Other",
    "Network",
    "Port",
    "twoValuesNode",
    "daxo_vemrakit",
    "N\xc3\xbc",
    "\xe2\x82\xac",
    "x:y",
    "1st",
    "*",
    "(",
    ".",
    "..",
    "",
    " ",
    "\t",
    "\xff",
};

std::string consumeKeyPath(FuzzedDataProvider& input) {
    if (input.ConsumeIntegralInRange(0, 7) == 7) {
        return input.ConsumeRandomLengthString(64);
    }
    std::string path;
    const int count = input.ConsumeIntegralInRange(1, 4);
    for (int piece = 0; piece < count; ++piece) {
        if (piece > 0) {
            path += input.PickValueInArray({"/", "/", "/", "\\", "//"});
        }
        path += input.PickValueInArray(pathPieces);
    }
    return path;
}

// The texts of one batch, kept alive while it is applied.
struct BatchTexts {
    std::vector<std::string> paths;
    std::vector<std::string> values;
    std::vector<bool> withoutPath;
    std::vector<bool> withoutText;
};

std::vector<ConfigChange> consumeBatch(FuzzedDataProvider& input, BatchTexts& texts) {
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 12);
    std::vector<ConfigChange> changes(count);
    texts.paths.resize(count);
    texts.values.resize(count);
    for (size_t i = 0; i < count; ++i) {
        texts.paths[i] = consumeKeyPath(input);
        texts.values[i] = input.ConsumeRandomLengthString(48);
    }
    for (size_t i = 0; i < count; ++i) {
        ConfigChange& change = changes[i];
        std::memset(&change, 0, sizeof change);
        const int choice = input.ConsumeIntegralInRange(0, 31);
        change.key.path = choice == 31 ? nullptr : texts.paths[i].c_str();
        change.key.section = choice == 30 ? 2 : (choice % 5 == 4 ? 1 : 0);
        const int operation = input.ConsumeIntegralInRange(0, 15);
        change.operation =
            operation < 10 ? CFG_CHANGE_SET : (operation < 15 ? CFG_CHANGE_DELETE : 7);
        const int type = input.ConsumeIntegralInRange(0, 15);
        change.value.type =
            type < 6 ? Integer : (type < 12 ? Text : (type < 14 ? NoValue : type - 14));
        if (change.value.type == Integer) {
            change.value.integer = input.ConsumeIntegral<int32_t>();
        } else {
            change.value.text =
                input.ConsumeIntegralInRange(0, 31) == 31 ? nullptr : texts.values[i].c_str();
        }
    }
    return changes;
}

void restore(const ScratchDirectory& directory, const std::map<std::string, std::string>& files) {
    directory.clearExcept(namesWith(".lock"));
    for (const auto& [name, content] : files) {
        writeBytes(directory.file(name), content.data(), content.size());
    }
}

std::map<std::string, std::string> contentOf(const ScratchDirectory& directory) {
    std::map<std::string, std::string> files;
    for (const auto& [name, content] : fixtureFiles()) {
        files[name] = readBytes(directory.file(name));
    }
    return files;
}

// The document of a file in one canonical form: how a save indents does not count.
std::string canonical(const std::string& path) {
    xmlDoc* document =
        xmlReadFile(path.c_str(), nullptr,
                    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        violated("a file cannot be read by libxml2", path);
    }
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(document, &bytes, &size, "UTF-8", 0);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    xmlFree(bytes);
    xmlFreeDoc(document);
    return text;
}

ConfigModuleHandle createOver(const ScratchDirectory& directory) {
    ConfigModuleHandle module = nullptr;
    Reports::clear();
    const ConfigStatus created =
        tableV2.create(directory.config().c_str(), Reports::report, &module);
    checkStatus(created, Entry::other, "create");
    if (created != CFG_OK) {
        violated("create failed over the fixture directory", statusText(created));
    }
    return module;
}

// The changes one by one, up to the first that fails: CFG_OK, or that failure's status.
ConfigStatus applyOneByOne(ConfigModuleHandle module, const std::vector<ConfigChange>& changes) {
    for (const ConfigChange& change : changes) {
        Reports::clear();
        ConfigStatus status;
        Entry entry = Entry::other;
        if (change.operation == CFG_CHANGE_SET) {
            status = tableV2.setValue(module, &change.key, &change.value);
            entry = Entry::setValue;
        } else if (change.operation == CFG_CHANGE_DELETE) {
            status = tableV2.deleteKey(module, &change.key);
        } else {
            status = CFG_INVALID_ARGUMENT;  // no single entry takes another operation
            Reports::count = 1;
        }
        checkStatus(status, entry, "setValue or deleteKey");
        if (status != CFG_OK) {
            return status;
        }
    }
    return CFG_OK;
}

void runBatch(FuzzedDataProvider& input) {
    BatchTexts texts;
    const std::vector<ConfigChange> changes = consumeBatch(input, texts);
    const std::map<std::string, std::string> before = contentOf(batched());
    restore(oneByOne(), before);

    ConfigModuleHandle reference = createOver(oneByOne());
    const ConfigStatus alone = applyOneByOne(reference, changes);
    Reports::clear();
    checkStatus(tableV2.destroy(reference), Entry::other, "destroy");

    ConfigModuleHandle module = createOver(batched());
    Reports::clear();
    const ConfigStatus status = tableV2.applyChanges(module, changes.data(), changes.size());
    // Its own check of a set of type Any gives CFG_INVALID_VALUE, as setValue's does.
    checkStatus(status, Entry::setValue, "applyChanges");
    Reports::clear();
    checkStatus(tableV2.destroy(module), Entry::other, "destroy");

    if ((status == CFG_OK) != (alone == CFG_OK)) {
        violated("applyChanges gave " + statusText(status) + ", the changes one by one " +
                 statusText(alone));
    }
    if (status != CFG_OK) {
        if (contentOf(batched()) != before) {
            violated("a refused batch changed a file");
        }
    } else {
        for (const auto& [name, content] : fixtureFiles()) {
            if (canonical(batched().file(name)) != canonical(oneByOne().file(name))) {
                violated("a batch left " + name + " other than the changes one by one");
            }
        }
    }
    batched().checkConfined(allowedNames());
    oneByOne().checkConfined(allowedNames());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    batched();
    oneByOne();
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    restore(batched(), fixtureFiles());
    FuzzedDataProvider input(data, size);
    for (int batch = 0; batch < 3 && input.remaining_bytes() > 0; ++batch) {
        runBatch(input);
    }
    return 0;
}
