// Batches of changes through the second table: all or nothing, one save a file, the checks of
// setValue and deleteKey, readers in other processes, a failing second save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/xml_document.h"
#include "harness/boundary_helpers.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"
#include "vemra_config.h"

using namespace vemra_test;

namespace {

// Change records whose texts live as long as the batch.
class Batch {
  public:
    Batch& set(const std::string& path, int32_t number, unsigned section = 0) {
        ConfigChange& change = add(path, section, CFG_CHANGE_SET);
        change.value.type = Integer;
        change.value.integer = number;
        return *this;
    }
    Batch& set(const std::string& path, const std::string& text, unsigned section = 0) {
        ConfigChange& change = add(path, section, CFG_CHANGE_SET);
        texts_.push_back(std::make_unique<std::string>(text));
        change.value.type = Text;
        change.value.text = texts_.back()->c_str();
        return *this;
    }
    Batch& erase(const std::string& path, unsigned section = 0) {
        add(path, section, CFG_CHANGE_DELETE);
        return *this;
    }
    // The last change, to spoil it.
    ConfigChange& last() { return changes_.back(); }
    ConfigStatus apply(ConfigModuleHandle module) const {
        return tableV2().applyChanges(module, changes_.data(), changes_.size());
    }

  private:
    ConfigChange& add(const std::string& path, unsigned section, int32_t operation) {
        texts_.push_back(std::make_unique<std::string>(path));
        ConfigChange change{};
        change.key = makeKey(texts_.back()->c_str(), section);
        change.operation = operation;
        changes_.push_back(change);
        return changes_.back();
    }

    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<ConfigChange> changes_;
};

// Personal.xml, Personal.Printing.xml and Shared.xml, each with a few values.
struct BatchDirectory {
    BatchDirectory() {
        sandbox.write("Personal.xml", configText("<Window><Width value=\"800\"/></Window>"));
        sandbox.write("Personal.Printing.xml",
                      configText("<Printing><Duplex value=\"0\"/><Old value=\"1\"/></Printing>"));
        sandbox.write("Shared.xml", configText("<Company value=\"Example\"/>"));
    }
    std::vector<FileState> states() const {
        std::vector<FileState> all;
        for (const char* name : {"Personal.xml", "Personal.Printing.xml", "Shared.xml"}) {
            all.push_back(fileState(sandbox.file(name)));
        }
        return all;
    }
    void expectUnchanged(const std::vector<FileState>& before) const {
        const char* names[] = {"Personal.xml", "Personal.Printing.xml", "Shared.xml"};
        for (size_t i = 0; i < before.size(); ++i) {
            vemra_test::expectUnchanged(before[i], sandbox.file(names[i]));
        }
    }
    Sandbox sandbox;
};

}  // namespace

TEST(ApplyChanges, MakesEveryChangeAcrossFilesAndSavesEachFileOnce) {
    BatchDirectory directory;
    Module module(directory.sandbox.path());
    const std::vector<FileState> before = directory.states();
    Batch batch;
    batch.set("Printing/Duplex", 1)
        .erase("Printing/Old")
        .set("Window/Title", "a <b> & \"c\"")
        .set("Company", "Other", 1)
        .set("Window/Width", 1024)
        .set("Printing/Margins/Top", 20);
    ASSERT_EQ(statusName(batch.apply(module.handle())), "CFG_OK");
    EXPECT_EQ(module.getInteger("Printing/Duplex"), 1);
    EXPECT_EQ(module.query("Printing/Old") & KEY_EXISTS, 0);
    EXPECT_EQ(module.getText("Window/Title"), "a <b> & \"c\"");
    EXPECT_EQ(module.getInteger("Window/Width"), 1024);
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
    EXPECT_EQ(module.getText("Company", "", 1), "Other");
    // Each file replaced once, as a whole (a new inode), in the indented form.
    const std::vector<FileState> after = directory.states();
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_NE(after[i].inode, before[i].inode);
    }
    EXPECT_NE(directory.sandbox.read("Personal.Printing.xml").find("\n    <Duplex value=\"1\"/>"),
              std::string::npos);
    // A fresh module reads what the files hold.
    Module fresh(directory.sandbox.path());
    EXPECT_EQ(fresh.getInteger("Printing/Margins/Top"), 20);
    EXPECT_EQ(fresh.getText("Company", "", 1), "Other");
}

TEST(ApplyChanges, ChangesOfOneKeyTakeEffectInOrder) {
    BatchDirectory directory;
    Module module(directory.sandbox.path());
    Batch batch;
    batch.set("Window/Width", 1).erase("Window/Width").set("Window/Width", 2);
    batch.erase("Window/Height").set("Window/Height", 3).erase("Window/Height");
    batch.set("Window/Text", "first").set("Window/Text", "second");
    ASSERT_EQ(statusName(batch.apply(module.handle())), "CFG_OK");
    EXPECT_EQ(module.getInteger("Window/Width"), 2);
    EXPECT_EQ(module.query("Window/Height") & KEY_EXISTS, 0);
    EXPECT_EQ(module.getText("Window/Text"), "second");
}

TEST(ApplyChanges, SavesWhatSetValueSavesOfADocumentTypeDeclaration) {
    // A declaration with a content model of three names and a processing instruction: a
    // plain copy of the document cuts the one and drops the other.
    const std::string file =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE daxo_vemrakit [\n"
        "  <!ELEMENT Window (Width, Height, Title)>\n  <?keep this?>\n]>\n"
        "<daxo_vemrakit><Window><Width value=\"800\"/></Window></daxo_vemrakit>\n";
    Sandbox byBatch;
    Sandbox bySetValue;
    byBatch.write("Personal.xml", file);
    bySetValue.write("Personal.xml", file);
    {
        Module module(byBatch.path());
        Batch batch;
        batch.set("Window/Width", 1024);
        ASSERT_EQ(statusName(batch.apply(module.handle())), "CFG_OK");
    }
    {
        Module module(bySetValue.path());
        ASSERT_EQ(module.setInteger("Window/Width", 1024), CFG_OK);
    }
    const std::string saved = readFile(byBatch.file("Personal.xml"));
    EXPECT_EQ(saved, readFile(bySetValue.file("Personal.xml")));
    EXPECT_NE(saved.find("(Width , Height , Title)"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<?keep this?>"), std::string::npos) << saved;
}

TEST(ApplyChanges, DeletingWhatDoesNotExistWritesNothing) {
    BatchDirectory directory;
    Module module(directory.sandbox.path());
    const std::vector<FileState> before = directory.states();
    Batch batch;
    batch.erase("Window/Missing").erase("Printing/Missing/Deeper").erase("Nothing", 1);
    EXPECT_EQ(statusName(batch.apply(module.handle())), "CFG_OK");
    EXPECT_EQ(statusName(tableV2().applyChanges(module.handle(), nullptr, 0)), "CFG_OK");
    directory.expectUnchanged(before);
}

// A refused change, wherever it stands, refuses the batch as setValue or deleteKey refuse it
// alone (status and report), and nothing is written.
TEST(ApplyChanges, OneRefusedChangeRefusesTheBatchBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(ConfigChange&)> spoil;
    };
    const std::vector<Case> cases = {
        {"section 5", [](ConfigChange& change) { change.key.section = 5; }},
        {"no path", [](ConfigChange& change) { change.key.path = nullptr; }},
        {"value type 7", [](ConfigChange& change) { change.value.type = 7; }},
        {"value type Any", [](ConfigChange& change) { change.value.type = Any; }},
        {"null text",
         [](ConfigChange& change) {
             change.value.type = Text;
             change.value.text = nullptr;
         }},
        {"control character",
         [](ConfigChange& change) {
             change.value.type = Text;
             change.value.text = "bell \a";
         }},
        {"empty segment", [](ConfigChange& change) { change.key.path = "Window//Width"; }},
        {"refused character", [](ConfigChange& change) { change.key.path = "Window/W*dth"; }},
        {"not an XML name", [](ConfigChange& change) { change.key.path = "Window/1st"; }},
        {"unknown operation", [](ConfigChange& change) { change.operation = 7; }},
        {"delete, section 5",
         [](ConfigChange& change) {
             change.operation = CFG_CHANGE_DELETE;
             change.key.section = 5;
         }},
        {"delete, no path",
         [](ConfigChange& change) {
             change.operation = CFG_CHANGE_DELETE;
             change.key.path = nullptr;
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BatchDirectory directory;
        const std::vector<FileState> before = directory.states();
        Batch batch;
        batch.set("Printing/Duplex", 1).set("Company", "Other", 1).erase("Window/Width");
        batch.set("Window/Height", 600);
        test.spoil(batch.last());
        const ConfigChange spoiled = batch.last();

        // What the change alone gives through the first table.
        ReportLog::clear();
        ConfigStatus alone;
        {
            Module module(directory.sandbox.path());
            alone = spoiled.operation == CFG_CHANGE_SET
                        ? table().setValue(module.handle(), &spoiled.key, &spoiled.value)
                    : spoiled.operation == CFG_CHANGE_DELETE
                        ? table().deleteKey(module.handle(), &spoiled.key)
                        : CFG_INVALID_ARGUMENT;
        }
        const std::vector<std::string> aloneReports = ReportLog::messages();
        ASSERT_NE(alone, CFG_OK);
        directory.expectUnchanged(before);

        ReportLog::clear();
        Module module(directory.sandbox.path());
        EXPECT_EQ(statusName(batch.apply(module.handle())), statusName(alone));
        if (spoiled.operation == CFG_CHANGE_SET || spoiled.operation == CFG_CHANGE_DELETE) {
            EXPECT_EQ(ReportLog::messages(), aloneReports);
        } else {
            EXPECT_EQ(ReportLog::messages(),
                      std::vector<std::string>{boundaryReport(
                          63, "Error with arguments: Unsupported change specified.")});
        }
        directory.expectUnchanged(before);
        // The module's cache holds what the files hold.
        EXPECT_EQ(module.getInteger("Printing/Duplex"), 0);
        EXPECT_EQ(module.getInteger("Window/Width"), 800);
    }
}

TEST(ApplyChanges, RefusesNullArguments) {
    BatchDirectory directory;
    Module module(directory.sandbox.path());
    ReportLog::clear();
    Batch batch;
    batch.set("Window/Width", 1);
    EXPECT_EQ(batch.apply(nullptr), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(tableV2().applyChanges(module.handle(), nullptr, 1), CFG_INVALID_ARGUMENT);
    EXPECT_TRUE(ReportLog::messages().empty());
    EXPECT_EQ(module.getInteger("Window/Width"), 800);
}

// A reader in another process sees every batch whole: the values of one file, changed together,
// are always equal.
TEST(ApplyChanges, ReadersInAnotherProcessSeeAllOfABatchOrNone) {
    Sandbox sandbox;
    std::string body;
    for (int key = 0; key < 20; ++key) {
        body += "<K" + std::to_string(key) + " value=\"0\"/>";
    }
    sandbox.write("Personal.xml", configText("<Batch>" + body + "</Batch>"));
    Signal started;
    Signal stop;
    // The reader takes the file whole, as every reader's parse does; keys read one getValue at
    // a time may of course fall on both sides of a batch.
    ChildProcess reader([&] {
        started.notify();
        int torn = 0;
        int reads = 0;
        bool stopped = false;
        while (!stopped || reads < 50) {
            stopped = stopped || stop.waitFor(0);
            const ParsedXml document = parseXmlFile(sandbox.file("Personal.xml"));
            if (document == nullptr) {
                return 2;
            }
            std::set<std::string> values;
            const xmlNode* batch = xmlDocGetRootElement(document.get())->children;
            while (batch != nullptr && batch->type != XML_ELEMENT_NODE) {
                batch = batch->next;
            }
            for (const xmlNode* key = batch != nullptr ? batch->children : nullptr; key != nullptr;
                 key = key->next) {
                if (key->type == XML_ELEMENT_NODE) {
                    XmlText value(xmlGetProp(key, BAD_CAST "value"));
                    values.insert(reinterpret_cast<const char*>(value.get()));
                }
            }
            torn += values.size() != 1 ? 1 : 0;
            ++reads;
        }
        return torn == 0 ? 0 : 1;
    });
    ASSERT_TRUE(started.waitFor());
    Module writer(sandbox.path());
    for (int round = 1; round <= 200; ++round) {
        Batch batch;
        for (int key = 0; key < 20; ++key) {
            batch.set("Batch/K" + std::to_string(key), round);
        }
        ASSERT_EQ(statusName(batch.apply(writer.handle())), "CFG_OK");
    }
    stop.notify();
    EXPECT_EQ(reader.wait(), 0) << "a reader saw part of a batch";
}

// True when someone holds a write lock on the file at `path`.
bool isWriteLockedByAnyone(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    const bool locked = fcntl(descriptor, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    close(descriptor);
    return locked;
}

// Whether the traced child `pid`, stopped at a system call, is asking for a write lock on the
// file at `path`: fcntl with F_OFD_SETLK or F_OFD_SETLKW on a descriptor of it, F_WRLCK.
bool asksForWriteLock(pid_t pid, const std::string& path) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::ifstream call(process + "/syscall");
    long number = -1;
    unsigned long descriptor = 0;
    unsigned long command = 0;
    unsigned long argument = 0;
    if (!(call >> number >> std::hex >> descriptor >> command >> argument) || number != SYS_fcntl ||
        (command != F_OFD_SETLK && command != F_OFD_SETLKW)) {
        return false;
    }
    std::error_code ignored;
    if (std::filesystem::read_symlink(process + "/fd/" + std::to_string(descriptor), ignored) !=
        path) {
        return false;
    }
    struct flock range = {};
    iovec local{&range, sizeof range};
    iovec remote{reinterpret_cast<void*>(argument), sizeof range};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == sizeof range &&
           range.l_type == F_WRLCK;
}

// A batch takes its files' locks in name order, whatever order its changes come in, so that two
// batches never wait for each other in a circle: while it waits for the lock of Shared.xml,
// which another process holds, it already holds the lock of Personal.xml. The batch runs
// traced and stops at each of its system calls, so every attempt it makes at the lock of
// Shared.xml is seen with the locks as they are then, however busy the machine.
TEST(ApplyChanges, TakesTheLocksOfItsFilesInNameOrder) {
    BatchDirectory directory;
    const std::vector<FileState> before = directory.states();
    const std::string personalLock = directory.sandbox.file("Personal.xml.lock");
    const std::string sharedLock = directory.sandbox.file("Shared.xml.lock");
    // A reader's lock: the batch reads every file under a shared lock first, and only its
    // exclusive locks, taken in name order, wait for this one.
    auto shared = std::make_unique<ForeignLock>(sharedLock, F_RDLCK);
    ASSERT_TRUE(shared->held());
    ChildProcess batch([&] {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            return childSkipped;
        }
        raise(SIGSTOP);
        Module module(directory.sandbox.path());
        Batch changes;
        changes.set("Company", "Other", 1).set("Window/Width", 1);
        const ConfigStatus status = changes.apply(module.handle());
        return status == CFG_OK ? 0 : status == CFG_FAILED ? 2 : 1;
    });
    int status = batch.nextState();
    if (WIFEXITED(status) && WEXITSTATUS(status) == childSkipped) {
        GTEST_SKIP() << "ptrace is not permitted here";
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(
        ptrace(PTRACE_SETOPTIONS, batch.pid(), nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
        0);
    int attempts = 0;
    int attemptsWithoutPersonal = 0;
    int pendingSignal = 0;
    for (;;) {
        const pid_t traced = batch.pid();
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, traced, nullptr, pendingSignal), 0);
        pendingSignal = 0;
        status = batch.nextState();
        if (!WIFSTOPPED(status)) {
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pendingSignal = WSTOPSIG(status);
            continue;
        }
        if (!asksForWriteLock(traced, sharedLock)) {
            continue;
        }
        ++attempts;
        if (!isWriteLockedByAnyone(personalLock)) {
            ++attemptsWithoutPersonal;
        } else if (shared) {
            // Seen waiting with the first lock held: let it go on.
            EXPECT_EQ(shared->release(), 0);
            shared.reset();
        }
    }
    EXPECT_GT(attempts, 0) << "the batch never asked for the lock of Shared.xml";
    EXPECT_EQ(attemptsWithoutPersonal, 0)
        << "the batch asked for the lock of Shared.xml without holding that of Personal.xml";
    if (shared) {
        EXPECT_EQ(shared->release(), 0);
    }
    // Released in time, the batch went on; else it failed on the lock. All or nothing either way.
    ASSERT_TRUE(WIFEXITED(status));
    const int result = WEXITSTATUS(status);
    if (result == 2) {
        directory.expectUnchanged(before);
    } else {
        EXPECT_EQ(result, 0);
        Module module(directory.sandbox.path());
        EXPECT_EQ(module.getText("Company", "", 1), "Other");
        EXPECT_EQ(module.getInteger("Window/Width"), 1);
    }
}

// A lock held elsewhere past the time limit refuses the batch with the lock's report, and no
// file of it, the one whose lock was taken included, is written.
TEST(ApplyChanges, ALockHeldElsewhereRefusesTheWholeBatch) {
    BatchDirectory directory;
    const std::vector<FileState> before = directory.states();
    ForeignLock shared(directory.sandbox.file("Shared.xml.lock"), F_RDLCK);
    ASSERT_TRUE(shared.held());
    {
        ReportLog::clear();
        Module module(directory.sandbox.path());
        Batch batch;
        batch.set("Window/Width", 1).set("Company", "Other", 1).set("Printing/Duplex", 1);
        EXPECT_EQ(statusName(batch.apply(module.handle())), "CFG_FAILED");
        EXPECT_EQ(ReportLog::messages(), std::vector<std::string>{boundaryReport(
                                             70, "Failed to lock configuration file: " +
                                                     directory.sandbox.file("Shared.xml"))});
        EXPECT_EQ(module.getInteger("Window/Width"), 800);
    }
    EXPECT_EQ(shared.release(), 0);
    directory.expectUnchanged(before);
}

// When one file of two cannot be written, the batch fails as a whole: the other file, saved
// first in name order, is unchanged too, the failure names the file, and the module's cache
// holds what the files hold.
TEST(ApplyChanges, AFileThatCannotBeWrittenLeavesEveryFileUnchanged) {
    BatchDirectory directory;
    const FileState personal = fileState(directory.sandbox.file("Personal.xml"));
    const FileState shared = fileState(directory.sandbox.file("Shared.xml"));
    const int status =
        ChildProcess::checking([&] {
            Module module(directory.sandbox.path());
            ASSERT_EQ(module.getText("Company", "", 1), "Example");
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64 * 1024, 64 * 1024};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            ReportLog::clear();
            Batch batch;
            // Files in name order: Personal.xml is saved first, Shared.xml outgrows the limit.
            batch.set("Company", std::string(100 * 1024, 'x'), 1).set("Window/Width", 1024);
            EXPECT_EQ(statusName(batch.apply(module.handle())), "CFG_FAILED");
            ASSERT_EQ(ReportLog::messages().size(), 1u);
            EXPECT_NE(ReportLog::messages()[0].find("Shared.xml"), std::string::npos)
                << ReportLog::messages()[0];
            EXPECT_NE(ReportLog::messages()[0].find(std::strerror(EFBIG)), std::string::npos)
                << ReportLog::messages()[0];
            EXPECT_EQ(module.getInteger("Window/Width"), 800);
            EXPECT_EQ(module.getText("Company", "", 1), "Example");
        }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);
    vemra_test::expectUnchanged(personal, directory.sandbox.file("Personal.xml"));
    vemra_test::expectUnchanged(shared, directory.sandbox.file("Shared.xml"));
    Module fresh(directory.sandbox.path());
    EXPECT_EQ(fresh.getInteger("Window/Width"), 800);
    EXPECT_FALSE(directory.sandbox.exists("Personal.xml.batch"));
    EXPECT_FALSE(directory.sandbox.exists("Shared.xml.batch"));
}

// Iterators opened before a batch walk what they were opened on; the module reads the new.
TEST(ApplyChanges, OpenIteratorsKeepTheirDocument) {
    BatchDirectory directory;
    Module module(directory.sandbox.path());
    ConfigKey key = makeKey("Printing");
    ConfigIteratorHandle iterator = nullptr;
    ASSERT_EQ(table().openChildren(module.handle(), &key, &iterator), CFG_OK);
    Batch batch;
    batch.erase("Printing/Duplex").erase("Printing/Old").set("Printing/New", 1);
    ASSERT_EQ(statusName(batch.apply(module.handle())), "CFG_OK");
    std::vector<std::string> paths;
    ConfigKey entry{};
    while (table().nextChild(iterator, &entry) == CFG_OK) {
        paths.push_back(entry.path);
        table().freeEntry(iterator, &entry);
    }
    table().closeChildren(iterator);
    EXPECT_EQ(paths, (std::vector<std::string>{"Printing/Duplex", "Printing/Old"}));
    EXPECT_EQ(module.getInteger("Printing/New"), 1);
}
