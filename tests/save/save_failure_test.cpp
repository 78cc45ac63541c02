// Saves that cannot complete: a file-size limit, a writer killed in the middle of its save, a
// full file system. The configuration file must stay exactly as it was, and the module must
// not go on serving the change that never reached it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::ChildProcess;
using vemra_test::expectUnchanged;
using vemra_test::fileState;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;

// About 50 bytes an entry, 20 KB by default: far above the file-size limit the tests set, so that
// no new copy of it fits.
std::string largeConfiguration(int entries = 400) {
    std::string text =
        "<?xml version=\"1.0\"?>\n<daxo_vemrakit>\n  <Printing>\n    <Margins>\n"
        "      <Top value=\"20\"/>\n    </Margins>\n  </Printing>\n  <Filler>\n";
    for (int entry = 0; entry < entries; ++entry) {
        text +=
            "    <Entry" + std::to_string(entry) + " value=\"" + std::string(30, 'x') + "\"/>\n";
    }
    return text + "  </Filler>\n</daxo_vemrakit>\n";
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The failed writes each test makes, and what the module must still read afterwards.
void expectSavesFailWith(Module& module, const std::string& path, const std::string& reason) {
    const std::string report =
        boundaryReport(70, "Failed to save configuration file: " + path + ": " + reason);
    struct Write {
        const char* name;
        std::function<ConfigStatus()> run;
    };
    const Write writes[] = {
        {"setValue Text over an existing value",
         [&] { return module.setText("Printing/Margins/Top", "99"); }},
        {"setValue creating a key", [&] { return module.setInteger("Printing/Margins/Left", 5); }},
        {"deleteKey", [&] { return module.deleteKey("Printing/Margins"); }},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        ReportLog::clear();
        EXPECT_EQ(write.run(), CFG_FAILED);
        EXPECT_EQ(ReportLog::messages(), std::vector<std::string>{report});
        // The file did not change, so its stamp did not either: only a dropped cache makes
        // the next read give what the file holds.
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(module.getInteger("Printing/Margins/Left"), -999999);
        EXPECT_EQ(module.getText("Filler/Entry399"), std::string(30, 'x'));
    }
}

TEST(SaveFailure, FileSizeLimitLeavesTheFileAsItWas) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", largeConfiguration());
    const std::string path = sandbox.file("Personal.xml");
    const vemra_test::FileState before = fileState(path);

    const int status = ChildProcess::checking([&] {
                           Module module(sandbox.path());
                           ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
                           signal(SIGXFSZ, SIG_IGN);
                           const rlimit limit{10 * 1024, 10 * 1024};
                           ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
                           expectSavesFailWith(module, path, std::strerror(EFBIG));
                       }).wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0);

    expectUnchanged(before, path);
    EXPECT_EQ(namesIn(sandbox.path()),
              (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

TEST(SaveFailure, WriterKilledAtAnyMomentLeavesAWholeFile) {
    Sandbox sandbox;
    sandbox.write("Personal.xml", largeConfiguration(4000));
    const std::string path = sandbox.file("Personal.xml");
    const std::string note(1000, 'n');
    vemra_test::table();

    // Each round kills a writer that saves as fast as it can, at another moment of its save.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        vemra_test::Signal writing;
        vemra_test::ChildProcess writer([&] {
            Module module(sandbox.path());
            for (int value = 0;; ++value) {
                module.setText("Printing/Note", note + std::to_string(value));
                if (value == 0) {
                    writing.notify();
                }
            }
            return 0;
        });
        ASSERT_TRUE(writing.waitFor());
        usleep(static_cast<useconds_t>(500 + round * 997 % 20000));
        writer.kill(SIGKILL);
        EXPECT_EQ(writer.wait(), 128 + SIGKILL);

        ASSERT_NE(vemra_test::parseXmlFile(path), nullptr);
        Module module(sandbox.path());
        EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 20);
        EXPECT_EQ(module.getText("Printing/Note").substr(0, note.size()), note);
        EXPECT_EQ(module.getText("Filler/Entry3999"), std::string(30, 'x'));
    }
    for (const std::string& name : namesIn(sandbox.path())) {
        if (name != "Personal.xml") {
            EXPECT_FALSE(name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
                << "a left-over file that the next module would index: " << name;
        }
    }
    // The dead writers' locks went with them.
    Module module(sandbox.path());
    EXPECT_EQ(module.setInteger("Printing/Margins/Top", 21), CFG_OK);
    EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 21);
}

TEST(SaveFailure, FullFileSystemLeavesTheFileAsItWas) {
    Sandbox sandbox;
    const std::string directory = sandbox.file("small");
    ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);

    const int status =
        ChildProcess::checking([&] {
            // A mount namespace of the child's own: the small file system goes with the child.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                vemra_test::skipInChild(std::string("no mount namespace: ") + std::strerror(errno));
            }
            if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") != 0) {
                vemra_test::skipInChild(std::string("cannot mount tmpfs: ") + std::strerror(errno));
            }
            const std::string path = directory + "/Personal.xml";
            vemra_test::writeFile(path, largeConfiguration());
            vemra_test::writeFile(path + ".lock", "");
            // Fill what is left.
            {
                FILE* filler = std::fopen((directory + "/filler").c_str(), "wb");
                ASSERT_NE(filler, nullptr);
                const std::string block(4096, 'f');
                while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
                       std::fflush(filler) == 0) {
                }
                std::fclose(filler);
            }
            const vemra_test::FileState before = fileState(path);
            Module module(directory);
            ASSERT_EQ(module.getInteger("Printing/Margins/Top"), 20);
            expectSavesFailWith(module, path, std::strerror(ENOSPC));
            expectUnchanged(before, path);

            // With room again the same write goes through.
            ASSERT_EQ(unlink((directory + "/filler").c_str()), 0);
            EXPECT_EQ(module.setText("Printing/Margins/Top", "99"), CFG_OK);
            EXPECT_EQ(module.getInteger("Printing/Margins/Top"), 99);
            EXPECT_NE(vemra_test::parseXmlFile(path), nullptr);
            EXPECT_EQ(namesIn(directory),
                      (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
        }).wait(std::chrono::seconds(60));
    if (status == vemra_test::childSkipped) {
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
