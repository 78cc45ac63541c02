// A host of the C++ interface built with -fno-exceptions: it opens a directory of its own,
// reads, writes, walks, batches and watches through the calls with std::nothrow, and meets
// each kind of failure as a Result. Exits 0 when everything gave what it must; else prints
// the step that did not.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "vemra_config.hpp"

#ifdef __cpp_exceptions
#error "this host must be built without exceptions"
#endif

namespace {

// Counts the steps that did not hold. expect prints and counts a failed step without stopping, so
// one run can report several, and main turns the count into its exit status. The steps build on
// each other: the watch is taken before the batch is applied, and the settings object is used once
// more after close.
int failures = 0;

void expect(bool holds, const char* step) {
    if (!holds) {
        std::printf("failed: %s\n", step);
        ++failures;
    }
}

}  // namespace

int main() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and is copied
    // only afterwards.
    char pattern[] = "/tmp/vemra-no-exceptions-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string directory = pattern;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the library opens it.
    std::ofstream(directory + "/Personal.xml")
        << "<?xml version=\"1.0\"?>\n<daxo_vemrakit><A><B value=\"007\"/><C value=\"5\"/></A>"
           "</daxo_vemrakit>\n";
    using vemra::Section;
    {
        vemra::Result<vemra::Config> missing = vemra::Config::open(std::nothrow, directory + "/no");
        expect(!missing && missing.error().status() == CFG_NOT_FOUND, "a missing directory");

        vemra::Result<vemra::Config> opened = vemra::Config::open(std::nothrow, directory);
        expect(opened.has_value(), "open");
        if (!opened) {
            return 1;
        }
        vemra::Config& config = opened.value();
        const vemra::Settings personal = config.settings(Section::personal);
        vemra::Result<std::optional<vemra::Value>> padded = personal.value(std::nothrow, "A/B");
        expect(padded && padded.value() == vemra::Value("007"), "value of 007");
        // The same stored text reads as the text 007 above and as the integer 7 here.
        expect(personal.integer(std::nothrow, "A/B").value() == 7, "integer of 007");
        expect(personal.value_or(std::nothrow, "A/C", 0).value() == 5, "value_or");

        const vemra::Result<void> refused = personal.set(std::nothrow, "Bad<Name", 1);
        expect(!refused && refused.error().isLogicError(), "a refused key");
        expect(personal.set(std::nothrow, "A/D", "text").has_value(), "set");

        vemra::Result<vemra::Watch> watch = personal.watch(std::nothrow, "A");
        expect(watch.has_value(), "watch");

        vemra::Batch batch = personal.change();
        batch.set("A/C", 6).erase("A/D");
        expect(batch.apply(std::nothrow).has_value(), "apply");

        // The batch erased A/D, so A, A/B and A/C remain, which makes three entries.
        vemra::Result<std::vector<vemra::Entry>> walked = personal.walk(std::nothrow);
        expect(walked && walked.value().size() == 3, "walk");

        if (watch) {
            // The time limit keeps a lost notification from hanging the host forever.
            vemra::Result<std::vector<vemra::Change>> changes =
                watch.value().wait(std::nothrow, std::chrono::minutes(2));
            expect(changes && !changes.value().empty(), "wait");
        }
        expect(config.close(std::nothrow).has_value(), "close");
        expect(personal.integer(std::nothrow, "A/C").error().status() == CFG_INVALID_ARGUMENT,
               "a closed configuration");
    }
    // rmdir removes only an empty directory, so the files must go first; a name that does not
    // exist is simply passed over.
    for (const char* name : {"Personal.xml", "Personal.xml.lock"}) {
        ::unlink((directory + "/" + name).c_str());
    }
    ::rmdir(directory.c_str());
    return failures == 0 ? 0 : 1;
}
