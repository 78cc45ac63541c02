// Several processes writing one configuration file at once, each through its own module: the
// lock protocol and the stamp of the cached document together must lose no write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/process_helpers.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::boundaryReport;
using vemra_test::ChildProcess;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::ReportLog;
using vemra_test::Sandbox;
using vemra_test::Signal;
using vemra_test::table;

constexpr int writerCount = 4;
constexpr int writesPerWriter = 300;
// Every this many writes a writer reads its own key back.
constexpr int readEvery = 10;

// What one writer saw, as it writes it to its result file.
struct WriterResult {
    int lastWritten = 0;    // the value of the last successful write
    int writeTimeouts = 0;  // writes refused because the lock stayed taken
    int readTimeouts = 0;   // reads refused because the lock stayed taken
    int staleReads = 0;     // reads of its own key that did not give its last write
    int otherFailures = 0;  // anything else; must not happen
    std::string firstOtherFailure;
};

std::string keyOf(int writer) {
    return "Writer" + std::to_string(writer) + "/Counter";
}

WriterResult runWriter(const std::string& directory, int writer) {
    WriterResult result;
    Module module(directory);
    const std::string path = keyOf(writer);
    const std::string lockReport =
        boundaryReport(70, "Failed to lock configuration file: " + directory + "/Personal.xml");
    auto noteFailure = [&](ConfigStatus status, int* timeouts) {
        if (status == CFG_FAILED && ReportLog::messages() == std::vector<std::string>{lockReport}) {
            ++*timeouts;
            return;
        }
        if (result.otherFailures++ == 0) {
            std::ostringstream text;
            text << "status 0x" << std::hex << status << std::dec;
            for (const std::string& message : ReportLog::messages()) {
                text << " report \"" << message << "\"";
            }
            result.firstOtherFailure = text.str();
        }
    };
    for (int value = 1; value <= writesPerWriter; ++value) {
        ReportLog::clear();
        const ConfigStatus written = module.setInteger(path, value);
        if (written == CFG_OK) {
            result.lastWritten = value;
        } else {
            noteFailure(written, &result.writeTimeouts);
        }
        if (value % readEvery != 0) {
            continue;
        }
        ReportLog::clear();
        ConfigKey key = makeKey(path.c_str(), 0, Integer);
        key.defaultInteger = 0;
        ConfigValue read{};
        const ConfigStatus status = table().getValue(module.handle(), &key, &read);
        if (status != CFG_OK) {
            noteFailure(status, &result.readTimeouts);
        } else if (read.type != Integer || read.integer != result.lastWritten) {
            ++result.staleReads;
        }
    }
    return result;
}

void saveResult(const std::string& file, const WriterResult& result) {
    std::ostringstream text;
    text << result.lastWritten << ' ' << result.writeTimeouts << ' ' << result.readTimeouts << ' '
         << result.staleReads << ' ' << result.otherFailures << '\n'
         << result.firstOtherFailure;
    // Written under another name and renamed, so the parent never reads half a result.
    vemra_test::writeFile(file + ".part", text.str());
    std::rename((file + ".part").c_str(), file.c_str());
}

bool loadResult(const std::string& file, WriterResult& result) {
    if (!std::filesystem::exists(file)) {
        return false;
    }
    std::istringstream text(vemra_test::readFile(file));
    text >> result.lastWritten >> result.writeTimeouts >> result.readTimeouts >>
        result.staleReads >> result.otherFailures;
    text >> std::ws;
    std::getline(text, result.firstOtherFailure);
    return true;
}

TEST(ConcurrentWriters, FourProcessesKeepEveryWritersLastValue) {
    Sandbox configuration;
    configuration.copyFixture("process-Personal.xml", "Personal.xml");
    Sandbox results;
    table();

    Signal start;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int writer = 0; writer < writerCount; ++writer) {
        const std::string resultFile = results.file("writer" + std::to_string(writer));
        writers.push_back(std::make_unique<ChildProcess>([&, writer, resultFile] {
            if (!start.waitFor(30000)) {
                return 2;
            }
            saveResult(resultFile, runWriter(configuration.path(), writer));
            return 0;
        }));
    }
    for (int writer = 0; writer < writerCount; ++writer) {
        start.notify();
    }

    // Bounded: a writer that hangs (a lock never released) fails the test instead of the run.
    std::vector<WriterResult> outcome(writerCount);
    std::vector<bool> finished(writerCount, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int pending = writerCount; pending > 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int writer = 0; writer < writerCount; ++writer) {
            if (!finished[writer] &&
                loadResult(results.file("writer" + std::to_string(writer)), outcome[writer])) {
                finished[writer] = true;
                --pending;
            }
        }
    }
    for (int writer = 0; writer < writerCount; ++writer) {
        ASSERT_TRUE(finished[writer]) << "writer " << writer << " did not finish in time";
        EXPECT_EQ(writers[writer]->wait(), 0) << "writer " << writer;
    }

    int writeTimeouts = 0;
    int readTimeouts = 0;
    for (int writer = 0; writer < writerCount; ++writer) {
        const WriterResult& result = outcome[writer];
        SCOPED_TRACE("writer " + std::to_string(writer));
        EXPECT_EQ(result.otherFailures, 0) << result.firstOtherFailure;
        EXPECT_EQ(result.staleReads, 0);
        EXPECT_GT(result.lastWritten, 0);
        writeTimeouts += result.writeTimeouts;
        readTimeouts += result.readTimeouts;
    }
    std::printf("lock time-outs: %d of %d writes, %d of %d reads\n", writeTimeouts,
                writerCount * writesPerWriter, readTimeouts,
                writerCount * writesPerWriter / readEvery);
    EXPECT_LE(writeTimeouts, writerCount * writesPerWriter / 20);

    // The file is whole, holds every writer's last value and what it held before.
    EXPECT_NE(vemra_test::parseXmlFile(configuration.file("Personal.xml")), nullptr);
    Module reader(configuration.path());
    for (int writer = 0; writer < writerCount; ++writer) {
        EXPECT_EQ(reader.getInteger(keyOf(writer)), outcome[writer].lastWritten)
            << "writer " << writer;
    }
    EXPECT_EQ(reader.getInteger("Printing/Margins/Top"), 20);
    EXPECT_EQ(reader.getText("Network/Proxy"), "proxy.example");

    // No temporary file of a save is left behind.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(configuration.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Personal.xml", "Personal.xml.lock"}));
}

}  // namespace
