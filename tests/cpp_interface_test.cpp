// The C++ interface as a host uses it, over the linked library and over one loaded with
// dlopen. Built as strict C++17 and as C++20.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "vemra_config.hpp"

namespace {

using vemra::Section;

// Written as Personal.xml. The General values sit on the borders between number and text: "007",
// "+5" and "-0" can be read as numbers but are not in canonical form, -2147483648 is the smallest
// 32-bit integer, and 2147483648 is one past the largest. Note holds element text instead of a
// value attribute, and ShowWhitespace has neither. Tests refer to these keys by path, so a changed
// entry changes their expected results.
constexpr const char* kPersonal = R"(<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <General>
    <Language value="de-DE"/>
    <UserName value="Jürgen Weiß"/>
    <Padded value="007"/>
    <Signed value="+5"/>
    <NegativeZero value="-0"/>
    <Minimum value="-2147483648"/>
    <TooLarge value="2147483648"/>
    <Spaced value=" 12"/>
    <Empty value=""/>
    <On value="1"/>
    <Two value="2"/>
    <Note>written by hand</Note>
  </General>
  <Editor>
    <FontSize value="11"/>
    <ShowWhitespace/>
  </Editor>
</daxo_vemrakit>
)";

// Written as Personal.Printing.xml, yet its keys are read through Section::personal like those of
// Personal.xml. The twoValuesNode element is addressed by its name attribute, so its path is
// "Printing/Paper size", with the space.
constexpr const char* kPrinting = R"(<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <Printing>
    <Margins>
      <Top value="20"/>
      <Left value="15"/>
    </Margins>
    <Duplex/>
    <twoValuesNode name="Paper size" value="A4"/>
  </Printing>
</daxo_vemrakit>
)";

// Server/Port stands in this file alone, which lets a test show that a lookup in the personal
// section does not fall through to the shared one.
constexpr const char* kShared = R"(<?xml version="1.0" encoding="UTF-8"?>
<daxo_vemrakit>
  <Server>
    <Port value="8443"/>
  </Server>
</daxo_vemrakit>
)";

// Which library serves the interface: the one linked into this test, or the same file loaded
// with dlopen.
struct Binding {
    const char* name;
    // A function instead of a ready Library, so that dlopen runs inside the test that asks for it
    // and a failure to load is reported there.
    vemra::Library (*library)();
};

// GoogleTest finds this overload by argument-dependent lookup and prints the binding's name in its
// messages. Without it the parameter would appear as raw bytes.
void PrintTo(const Binding& binding, std::ostream* out) {
    *out << binding.name;
}

vemra::Library linkedLibrary() {
    return vemra::Library::linked();
}
vemra::Library loadedLibrary() {
    return vemra::Library::load(VEMRA_CONFIG_LIBRARY);
}

// GoogleTest constructs a new fixture for each test and each binding, so every run starts from the
// same three files and one test's writes cannot reach another.
class CppInterface : public testing::TestWithParam<Binding> {
  protected:
    // The files are written in the constructor because a test body may call open() as its first
    // statement.
    CppInterface() {
        sandbox.write("Personal.xml", kPersonal);
        sandbox.write("Personal.Printing.xml", kPrinting);
        sandbox.write("Shared.xml", kShared);
    }

    // Each call makes a separate Config over the same directory. Tests use a second one to check
    // that a write reached the files and is not just remembered by the Config that made it.
    vemra::Config open() { return vemra::Config(GetParam().library(), sandbox.path()); }

    // The full text of the three files in a fixed order. Comparing two of these snapshots shows
    // that a refused call changed nothing, not even formatting.
    std::vector<std::string> files() const {
        return {sandbox.read("Personal.xml"), sandbox.read("Personal.Printing.xml"),
                sandbox.read("Shared.xml")};
    }

    vemra_test::Sandbox sandbox;
};

// Takes the walk by value and uses it up, so a caller holding a named Children has to move it in.
// The paths stay in the order the walk gives them, and the expected lists rely on that order.
std::vector<std::string> paths(vemra::Children children) {
    std::vector<std::string> found;
    for (const vemra::Entry& entry : children) {
        found.push_back(entry.path());
    }
    return found;
}

// Runs `call` and gives the vemra::Error it throws; fails the test when it throws none.
template <class Call>
std::optional<vemra::Error> errorOf(Call call) {
    // Just vemra::Error is caught; another exception passes through and fails the test. The return
    // copies the error as its base type, so the derived class is lost and a caller that cares
    // about it has to catch the exception itself.
    try {
        call();
    } catch (const vemra::Error& error) {
        return error;
    }
    // ADD_FAILURE is used because the ASSERT macros return void, which does not compile in a
    // function with a result.
    ADD_FAILURE() << "no vemra::Error";
    return std::nullopt;
}

// What each reader gives for each kind of stored text: value() an integer only for the
// canonical form of one, integer() every text the library reads as a number, text() the text.
TEST_P(CppInterface, EveryReaderFollowsTheLibrarysRuleOfWhatAValueIs) {
    struct Row {
        const char* path;
        // Two kinds of absence are kept apart here: an empty optional means that the key does not
        // exist, while a Value holding std::monostate means that it exists without a value.
        std::optional<vemra::Value> value;
        std::optional<std::int32_t> integer;
        std::optional<std::string> text;
    };
    const std::int32_t minimum = std::numeric_limits<std::int32_t>::min();
    const std::int32_t maximum = std::numeric_limits<std::int32_t>::max();
    // "2147483648" is too large for 32 bits, so integer() gives the maximum, 2147483647, while
    // value() keeps the text. "-0" reads as 0 but stays a text, since the canonical form of zero
    // is "0". The leading space in " 12" keeps it from being read as a number at all.
    const Row rows[] = {
        {"Editor/FontSize", vemra::Value(11), 11, "11"},
        {"General/Minimum", vemra::Value(minimum), minimum, "-2147483648"},
        {"General/Padded", vemra::Value("007"), 7, "007"},
        {"General/Signed", vemra::Value("+5"), 5, "+5"},
        {"General/NegativeZero", vemra::Value("-0"), 0, "-0"},
        {"General/TooLarge", vemra::Value("2147483648"), maximum, "2147483648"},
        {"General/Spaced", vemra::Value(" 12"), std::nullopt, " 12"},
        {"General/Empty", vemra::Value(""), std::nullopt, ""},
        {"General/Language", vemra::Value("de-DE"), std::nullopt, "de-DE"},
        {"Editor/ShowWhitespace", vemra::Value(std::monostate{}), std::nullopt, std::nullopt},
        {"Editor/Missing", std::nullopt, std::nullopt, std::nullopt},
        {"Printing/Paper size", vemra::Value("A4"), std::nullopt, "A4"},
    };
    vemra::Config config = open();
    for (const Row& row : rows) {
        // Adds the row's path to a failure message, since all rows share the same source lines.
        SCOPED_TRACE(row.path);
        EXPECT_EQ(config.value(Section::personal, row.path), row.value);
        EXPECT_EQ(config.integer(Section::personal, row.path), row.integer);
        EXPECT_EQ(config.text(Section::personal, row.path), row.text);
        const std::optional<vemra::Reading> reading = config.reading(Section::personal, row.path);
        // This has to be an ASSERT: the block below dereferences row.value after testing reading
        // alone, which is valid only when both are present or both are absent.
        ASSERT_EQ(reading.has_value(), row.value.has_value());
        if (reading.has_value()) {
            EXPECT_EQ(reading->isCanonicalInteger,
                      std::holds_alternative<std::int32_t>(*row.value));
        }
    }
}

TEST_P(CppInterface, TypedReadersGiveTheStoredValueOrNothing) {
    vemra::Config config = open();
    EXPECT_EQ(config.integer(Section::personal, "Editor/FontSize"), 11);
    EXPECT_EQ(config.integer(Section::personal, "General/Language"), std::nullopt);
    EXPECT_EQ(config.integer(Section::personal, "Editor/ShowWhitespace"), std::nullopt);
    EXPECT_EQ(config.integer(Section::personal, "Editor/Missing"), std::nullopt);
    EXPECT_EQ(config.integer(Section::shared, "Server/Port"), 8443);
    // The key exists in the shared section, so an empty result shows that sections are looked up
    // separately.
    EXPECT_EQ(config.integer(Section::personal, "Server/Port"), std::nullopt);

    EXPECT_EQ(config.text(Section::personal, "General/UserName"), "Jürgen Weiß");
    EXPECT_EQ(config.text(Section::personal, "General/Padded"), "007");
    EXPECT_EQ(config.text(Section::personal, "Editor/FontSize"), "11");
    EXPECT_EQ(config.text(Section::personal, "General/Empty"), "");
    EXPECT_EQ(config.text(Section::personal, "Editor/ShowWhitespace"), std::nullopt);
    EXPECT_EQ(config.text(Section::personal, "Editor/Missing"), std::nullopt);
    EXPECT_EQ(config.text(Section::personal, "Printing/Paper size"), "A4");

    // A key without a value is told apart from a missing key.
    EXPECT_EQ(config.value(Section::personal, "Editor/Missing"), std::nullopt);
    // Such a key compares equal to a monostate Value, where the missing key above compares equal
    // to nullopt.
    EXPECT_EQ(config.value(Section::personal, "Editor/ShowWhitespace"),
              vemra::Value(std::monostate{}));
    EXPECT_EQ(config.value(Section::personal, "General/Padded"), vemra::Value("007"));
    EXPECT_EQ(config.value(Section::personal, "General/Language"), vemra::Value("de-DE"));

    EXPECT_EQ(config.get<bool>(Section::personal, "General/On"), true);
    // A stored "2" is a valid integer but not a bool, so get<bool> gives nothing instead of
    // treating every nonzero number as true.
    EXPECT_EQ(config.get<bool>(Section::personal, "General/Two"), std::nullopt);
    EXPECT_EQ(config.get<std::int32_t>(Section::personal, "Printing/Margins/Top"), 20);
    EXPECT_EQ(config.get<std::string>(Section::personal, "General/Language"), "de-DE");
    // The type of the fallback decides how the stored text is read: 42 asks for an integer, "none"
    // for a text and false for a bool. The fallback is returned for a missing key and also for a
    // value of the wrong type, as with General/Two below.
    EXPECT_EQ(config.value_or(Section::personal, "Editor/Missing", 42), 42);
    EXPECT_EQ(config.value_or(Section::personal, "Editor/Missing", "none"), "none");
    EXPECT_EQ(config.value_or(Section::personal, "General/Language", "none"), "de-DE");
    EXPECT_EQ(config.value_or(Section::personal, "General/Two", false), false);
}

TEST_P(CppInterface, EachOverloadOfSetStoresWhatTheCallerMeant) {
    vemra::Config config = open();
    // Holds the characters XML gives a meaning to, as well as two-byte and four-byte UTF-8
    // sequences, so a fault in escaping or encoding would show when the text is read back.
    const std::string text = "Grüße <&\"> 🙂";
    // Pointer to bool is a standard conversion and wins over the user-defined conversion to
    // std::string, so a set without its own handling of character pointers would store "1" here.
    config.set(Section::personal, "Written/Literal", "plain");  // a text, never the bool true
    config.set(Section::personal, "Written/String", text);
    config.set(Section::personal, "Written/View", std::string_view("view"));
    config.set(Section::personal, "Written/True", true);
    // A 64-bit argument is accepted because its value, the 32-bit minimum, fits. The type alone
    // does not decide.
    config.set(Section::personal, "Written/Wide", std::int64_t{-2147483648LL});
    config.set(Section::personal, "Written/Unsigned", 7u);
    config.set(Section::personal, "Written/NoValue", std::nullopt);

    // Reads everything back through a second Config, so the checks depend on what was stored in
    // the files.
    vemra::Config other = open();
    EXPECT_EQ(other.text(Section::personal, "Written/Literal"), "plain");
    EXPECT_EQ(other.text(Section::personal, "Written/String"), text);
    EXPECT_EQ(other.text(Section::personal, "Written/View"), "view");
    EXPECT_EQ(other.text(Section::personal, "Written/True"), "1");
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    EXPECT_EQ(other.integer(Section::personal, "Written/Wide"), -2147483647 - 1);
    EXPECT_EQ(other.integer(Section::personal, "Written/Unsigned"), 7);
    EXPECT_TRUE(other.exists(Section::personal, "Written/NoValue"));
    EXPECT_EQ(other.value(Section::personal, "Written/NoValue"), vemra::Value(std::monostate{}));
}

TEST_P(CppInterface, RefusedArgumentsThrowLogicErrorsAndWriteNothing) {
    vemra::Config config = open();
    const std::vector<std::string> before = files();
    using namespace std::string_literals;
    // The s suffix keeps the full length of a literal with a NUL inside; a plain literal would end
    // at the NUL and pass as a valid argument. The numbers lie just outside the range, 2147483648
    // above the maximum and -2147483649 below the minimum, while 4294967295u would turn into -1 if
    // it were narrowed without a check.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"NUL in a path", [&] { config.set(Section::personal, "General/Language\0X"s, "x"); }},
        {"NUL in a value", [&] { config.set(Section::personal, "General/Language", "d\0e"s); }},
        {"NUL in an erased path", [&] { config.erase(Section::personal, "General\0X"s); }},
        {"too large", [&] { config.set(Section::personal, "General/Language", 2147483648LL); }},
        {"too small", [&] { config.set(Section::personal, "General/Language", -2147483649LL); }},
        {"unsigned too large",
         [&] { config.set(Section::personal, "General/Language", 4294967295u); }},
        {"empty segment", [&] { config.set(Section::personal, "General//Language", "x"); }},
        {"not a section", [&] { config.set(static_cast<Section>(5), "General/Language", 1); }},
        {"a null text",
         [&] {
             // The cast gives the null pointer the type const char*, so the call reaches the
             // overload for texts.
             config.set(Section::personal, "General/Language", static_cast<const char*>(nullptr));
         }},
    };
    for (const auto& [name, call] : refused) {
        // The call runs twice for each row. This first run checks the status and the report on a
        // copy that has lost its derived type, and the second run below checks the type itself.
        const std::optional<vemra::Error> error = errorOf(call);
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_TRUE(error->isLogicError()) << name;
        EXPECT_EQ(error->status(), CFG_INVALID_ARGUMENT) << name;
        EXPECT_FALSE(error->report().empty()) << name;
        try {
            call();
        } catch (const vemra::InvalidArgument&) {
        } catch (...) {
            ADD_FAILURE() << name << ": not a vemra::InvalidArgument";
        }
    }
    // Compared once after the loop, so it covers both runs of every refused call.
    EXPECT_EQ(files(), before);
}

TEST_P(CppInterface, FailuresCarryTheirStatusEntryAndTheLibrarysText) {
    const std::optional<vemra::Error> missing =
        errorOf([&] { vemra::Config(GetParam().library(), sandbox.file("absent")); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status(), CFG_NOT_FOUND);
    // entry() names the library function that failed, here the one that creates the module.
    EXPECT_EQ(missing->entry(), "createWithContext");
    EXPECT_EQ(missing->report(), "");
    // With an empty report, what() is made of the entry and the status name alone.
    EXPECT_EQ(std::string(missing->what()), "createWithContext: CFG_NOT_FOUND");
    EXPECT_FALSE(missing->isLogicError());

    // The non-ASCII name also checks that a path arrives in the library's text with its UTF-8
    // bytes intact.
    sandbox.write("Käse", "a file, not a directory");
    try {
        vemra::Config(GetParam().library(), sandbox.file("Käse"));
        ADD_FAILURE() << "a file opened as a directory";
    } catch (const vemra::Failed& error) {
        EXPECT_EQ(error.status(), CFG_FAILED);
        EXPECT_NE(error.report().find("Käse"), std::string::npos) << error.report();
        EXPECT_NE(std::string(error.what()).find(error.report()), std::string::npos);
        EXPECT_FALSE(error.isLogicError());
        // Binding the reference compiles only while Failed derives from std::runtime_error, which
        // lets a host catch these errors without naming a vemra type.
        const std::runtime_error& runtime = error;
        EXPECT_STREQ(runtime.what(), error.what());
    }

    // A section without a file: no key of it can be written, and no file is made.
    ::unlink(sandbox.file("Shared.xml").c_str());
    // Opened after the file has been removed, so the module starts without a shared file. Opening
    // still succeeds, and the errors come from the calls that use that section.
    vemra::Config config = open();
    EXPECT_THROW(config.set(Section::shared, "Server/Port", 1), vemra::Error);
    // A section without a file throws, so a host can tell it apart from an empty walk.
    EXPECT_THROW(config.section(Section::shared), vemra::NotFound);
    EXPECT_FALSE(sandbox.exists("Shared.xml"));
    EXPECT_TRUE(config.writable(Section::personal, "General/Language"));
}

// Each module's errors carry its own texts, even when modules fail on several threads at once:
// the texts travel through the report function's context, not through anything shared.
TEST_P(CppInterface, ReportsOfModulesOnDistinctThreadsStayApart) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector does not reallocate, and each thread writes
    // its own element without a lock. The size has to match the number of threads started below.
    std::vector<std::string> mismatches(4);
    for (int thread = 0; thread < 4; ++thread) {
        // The index is captured by value because the loop changes it while earlier threads are
        // still running.
        threads.emplace_back([&, thread] {
            vemra::Config config = open();
            // The doubled slash makes an empty segment, which is refused. The thread number makes
            // the key unique, for example "Thread2//Bad", so a report meant for another thread
            // would lack it.
            const std::string key = "Thread" + std::to_string(thread) + "//Bad";
            for (int round = 0; round < 200; ++round) {
                try {
                    config.set(Section::personal, key, round);
                    mismatches[thread] = "no error";
                } catch (const vemra::Error& error) {
                    // The report has to quote this thread's own key. A wrong one is kept in
                    // mismatches and checked on the main thread after the join.
                    if (error.report().find(key) == std::string::npos) {
                        mismatches[thread] = error.report();
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& mismatch : mismatches) {
        EXPECT_EQ(mismatch, "");
    }
}

// A watch drained on its own thread while its Config fails on another: both report to the
// same module, and each error still carries its own call's text. Either side may also meet a
// lock the other holds past the lock time limit on a loaded machine: a failure of its own.
TEST_P(CppInterface, AWatchAndItsConfigOnDistinctThreadsKeepTheirReportsApart) {
    // Used by set() alone, so finding it in an error from the watch means that the report came
    // from the other thread's call.
    const std::string badKey = "Printing//Bad";
    vemra::Config config = open();
    vemra::Watch watch = config.watch(Section::personal, "Printing");
    std::atomic<bool> stop{false};
    // Written by the drainer and read after the join, so it needs no lock. The stop flag is shared
    // while both threads run and is therefore atomic.
    std::string drainMismatch;
    std::thread drainer([&] {
        while (!stop) {
            try {
                // The 10 millisecond limit on the poll lets the loop look at stop again even when
                // no change arrives. changes() is called whether or not the descriptor became
                // readable.
                pollfd ready{watch.descriptor(), POLLIN, 0};
                ::poll(&ready, 1, 10);
                watch.changes();
            } catch (const vemra::Error& error) {
                if (error.report().find(badKey) != std::string::npos) {
                    drainMismatch = error.report();
                }
            }
        }
    });
    std::string mismatch;
    // Each round makes one valid write, which gives the watch something to report, and then one
    // refused write, whose text is checked. A vemra::Failed from either is tolerated, because it
    // may be the lock time limit.
    for (int round = 0; round < 200; ++round) {
        try {
            config.set(Section::personal, "Printing/Margins/Top", round);
        } catch (const vemra::Failed&) {
        }
        try {
            config.set(Section::personal, badKey, round);
            mismatch = "no error";
        } catch (const vemra::InvalidArgument& error) {
            if (error.report().find(badKey) == std::string::npos) {
                mismatch = error.report();
            }
        } catch (const vemra::Failed&) {
        }
    }
    // Has to come before the join, as the drainer's loop ends on nothing else.
    stop = true;
    drainer.join();
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(drainMismatch, "");
}

TEST_P(CppInterface, MovedFromAndClosedConfigsRefuseEveryCall) {
    vemra::Config first = open();
    vemra::Config second = std::move(first);
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(second.integer(Section::personal, "Editor/FontSize"), 11);
    // One call for each operation that needs an open module. In the last one change(), set() and
    // apply() are chained, so the test passes whichever of them throws.
    const std::vector<std::function<void(vemra::Config&)>> calls = {
        [](vemra::Config& c) { c.integer(Section::personal, "Editor/FontSize"); },
        [](vemra::Config& c) { c.text(Section::personal, "Editor/FontSize"); },
        [](vemra::Config& c) { c.set(Section::personal, "Editor/FontSize", 1); },
        [](vemra::Config& c) { c.erase(Section::personal, "Editor/FontSize"); },
        [](vemra::Config& c) { c.exists(Section::personal, "Editor/FontSize"); },
        [](vemra::Config& c) { c.children(Section::personal, "Editor"); },
        [](vemra::Config& c) { c.section(Section::personal); },
        [](vemra::Config& c) { c.watch(Section::personal); },
        [](vemra::Config& c) { c.change().set("Editor/FontSize", 1).apply(); },
    };
    // The walk, the watch and the batch are made before close(), since children() and watch()
    // themselves throw afterwards.
    vemra::Children walk = second.children(Section::personal, "Printing");
    vemra::Watch watch = second.watch(Section::personal, "Editor");
    vemra::Batch batch = second.change();
    second.close();
    // Closing a second time has to be harmless.
    second.close();
    // first was emptied by the move and second was closed; both have to refuse in the same way.
    for (vemra::Config* config : {&first, &second}) {
        for (const auto& call : calls) {
            EXPECT_THROW(call(*config), vemra::InvalidArgument);
        }
    }
    // What was made from the module stays usable, except a batch, which needs the module.
    EXPECT_EQ(
        paths(std::move(walk)),
        (std::vector<std::string>{"Printing/Margins", "Printing/Duplex", "Printing/Paper size"}));
    // Empty because nothing under Editor was written: the set and erase calls above were refused.
    EXPECT_TRUE(watch.changes().empty());
    EXPECT_GE(watch.descriptor(), 0);
    EXPECT_THROW(batch.set("Editor/FontSize", 2).apply(), vemra::InvalidArgument);
    watch.close();
    EXPECT_THROW(watch.changes(), vemra::InvalidArgument);
}

TEST_P(CppInterface, ChildrenAreNestedRangesAndSectionsListTheirFiles) {
    vemra::Config config = open();
    std::vector<std::string> tree;
    for (const vemra::Entry& entry : config.children(Section::personal, "Printing")) {
        // Marks an entry that has a value with "=". Among the children of Printing only "Paper
        // size" has one; Margins is a parent and Duplex is bare.
        tree.push_back(std::string(entry.name()) + (entry.hasValue() ? "=" : ""));
        for (const vemra::Entry& child : entry.children()) {
            // name() gives the last segment alone, while path() starts from the top of the
            // section.
            tree.push_back("  " + child.path());
        }
    }
    EXPECT_EQ(tree, (std::vector<std::string>{"Margins", "  Printing/Margins/Top",
                                              "  Printing/Margins/Left", "Duplex", "Paper size="}));
    // The keys of Personal.xml come first, followed by Printing from its own file, as if the
    // section were one tree.
    EXPECT_EQ(paths(config.section(Section::personal)),
              (std::vector<std::string>{"General", "Editor", "Printing"}));
    EXPECT_EQ(paths(config.section(Section::shared)), (std::vector<std::string>{"Server"}));

    // Entries kept past the walk still reach their children.
    std::vector<vemra::Entry> kept = config.section(Section::personal).entries();
    // An ASSERT, because kept[2] below would read past the end of a shorter vector. Index 2 is
    // Printing, by the order checked above.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(
        paths(kept[2].children()),
        (std::vector<std::string>{"Printing/Margins", "Printing/Duplex", "Printing/Paper size"}));
    std::optional<std::string> note;
    for (const vemra::Entry& entry : config.children(Section::personal, "General")) {
        if (entry.name() == "Note") {
            // content() gives the text between an element's tags; Note has such text and no value
            // attribute.
            note = entry.content();
        }
    }
    EXPECT_EQ(note, "written by hand");
    // A missing parent throws, whereas a key without children would be an empty walk.
    EXPECT_THROW(config.children(Section::personal, "Printing/Nothing"), vemra::NotFound);
}

// A host's exception out of a walk must release every iterator and text on the way (the
// AddressSanitizer build's leak check sees what is left).
TEST_P(CppInterface, AnExceptionFromTheLoopBodyReleasesTheWalk) {
    vemra::Config config = open();
    // Unrelated to vemra::Error, so it stands for whatever a host may throw through the loops.
    struct HostFailure {};
    for (int round = 0; round < 3; ++round) {
        try {
            for (const vemra::Entry& entry : config.section(Section::personal)) {
                for (const vemra::Entry& child : entry.children()) {
                    // Whichever child matches first, the throw happens with both the outer and the
                    // inner walk open, so both have to be released while the stack unwinds.
                    if (child.content().has_value() || child.path() == "Printing/Margins") {
                        throw HostFailure{};
                    }
                }
            }
            ADD_FAILURE() << "the walk ended without the host's exception";
        } catch (const HostFailure&) {
        }
    }
    // A write through the same Config after three abandoned walks shows that they left nothing
    // behind that blocks it. The parent key does not exist yet and is created along with the
    // child.
    config.set(Section::personal, "Grüße/Schlüssel", "Wert");
    EXPECT_EQ(paths(config.children(Section::personal, "Grüße")),
              std::vector<std::string>{"Grüße/Schlüssel"});
}

TEST_P(CppInterface, BatchesApplyAllOrNothing) {
    vemra::Config config = open();
    const std::vector<std::string> before = files();
    vemra::Batch refused = config.change(Section::personal);
    // The first edit is valid and the second has an empty segment. Neither set() throws; edits are
    // collected, and the refusal comes from apply().
    refused.set("Printing/Margins/Top", 30).set("General//Bad", 1);
    EXPECT_THROW(refused.apply(), vemra::InvalidArgument);
    // A refused batch keeps its edits.
    EXPECT_EQ(refused.size(), 2u);
    EXPECT_EQ(files(), before);

    // The section given to change() applies to edits that name none, and set() can name another
    // for a single edit. These edits belong to all three files, so one apply() has to reach
    // Personal.xml, Personal.Printing.xml and Shared.xml.
    config.change(Section::personal)
        .set("Printing/Margins/Top", 30)
        .set("General/Language", "fr-FR")
        .erase("Editor/ShowWhitespace")
        .set(Section::shared, "Server/Port", 9000)
        .apply();
    vemra::Config other = open();
    EXPECT_EQ(other.integer(Section::personal, "Printing/Margins/Top"), 30);
    EXPECT_EQ(other.text(Section::personal, "General/Language"), "fr-FR");
    EXPECT_FALSE(other.exists(Section::personal, "Editor/ShowWhitespace"));
    EXPECT_EQ(other.integer(Section::shared, "Server/Port"), 9000);
}

TEST_P(CppInterface, AWatchSeesAnotherProcessesNetChangesThroughItsDescriptor) {
    vemra::Config config = open();
    // Made before the writer starts, so the state the changes are measured against is the one from
    // before its writes.
    vemra::Watch watch = config.watch(Section::personal, "Printing");
    vemra_test::ChildProcess writer([&] {
        vemra::Config child = open();
        // Top goes from 20 to 1 and then to 25, which has to arrive as a single change to 25. The
        // write to General/Language lies outside the watched Printing key and must not be
        // reported.
        child.set(Section::personal, "Printing/Margins/Top", 1);
        child.set(Section::personal, "Printing/Margins/Top", 25);
        child.erase(Section::personal, "Printing/Duplex");
        child.set(Section::personal, "General/Language", "fr-FR");
        return 0;
    });
    // Waiting for the child first means that all its writes are finished before the watch is
    // drained, so the passing value 1 cannot be seen.
    ASSERT_EQ(writer.wait(), 0);
    std::vector<vemra::Change> changes;
    // The two changes may arrive over several wake-ups, and one wake-up may bring none, so the
    // results are collected until there are two. The limit of 100 rounds keeps a wrong result from
    // looping forever.
    for (int round = 0; round < 100 && changes.size() < 2; ++round) {
        pollfd ready{watch.descriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the descriptor never became readable";
        for (vemra::Change& change : watch.changes()) {
            changes.push_back(std::move(change));
        }
    }
    ASSERT_EQ(changes.size(), 2u);
    // The order in which changes arrive is not part of what is tested. Sorted by path,
    // "Printing/Duplex" comes before "Printing/Margins/Top".
    std::sort(changes.begin(), changes.end(),
              [](const vemra::Change& a, const vemra::Change& b) { return a.path < b.path; });
    EXPECT_EQ(changes[0].path, "Printing/Duplex");
    EXPECT_EQ(changes[0].kind, vemra::Change::Kind::removed);
    // A removed key has no new text to carry.
    EXPECT_EQ(changes[0].text, std::nullopt);
    EXPECT_EQ(changes[1].path, "Printing/Margins/Top");
    EXPECT_EQ(changes[1].kind, vemra::Change::Kind::changed);
    EXPECT_EQ(changes[1].text, "25");
    EXPECT_TRUE(watch.changes().empty());
}

TEST_P(CppInterface, TheLibraryNamesItsVersionAndStatuses) {
    const vemra::Library library = GetParam().library();
    EXPECT_EQ(library.statusName(CFG_NOT_FOUND), "CFG_NOT_FOUND");
    // A code the library does not know gives a fixed text and no error, so a host can pass on
    // whatever status it received.
    EXPECT_EQ(library.statusName(0x12345678u), "unknown status");
    const std::string version = library.version();
    // Checks the form alone, three parts separated by two dots, so a new version number does not
    // break the test.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

INSTANTIATE_TEST_SUITE_P(Tables, CppInterface,
                         testing::Values(Binding{"Linked", linkedLibrary},
                                         Binding{"Loaded", loadedLibrary}),
                         [](const testing::TestParamInfo<Binding>& info) {
                             // Becomes the last part of the test name, as in "/Linked". GoogleTest
                             // accepts only letters, digits and underscores here, which limits
                             // what Binding::name may hold.
                             return std::string(info.param.name);
                         });

// A plain TEST, because loading needs neither the sandbox nor a choice of binding.
TEST(CppLibrary, LoadingFailsWithTheLoadersText) {
    try {
        vemra::Library::load("/nonexistent/libvemra_config.so.1");
        ADD_FAILURE() << "loaded a library that does not exist";
    } catch (const vemra::Failed& error) {
        // When loading itself fails there is no library function to name, so the entry is "dlopen"
        // and the report is the loader's own message, which includes the path.
        EXPECT_EQ(error.entry(), "dlopen");
        EXPECT_NE(error.report().find("/nonexistent/libvemra_config.so.1"), std::string::npos);
    }
    // This library can be loaded but does not export the interface's functions, so load() also has
    // to fail when the file opens and the functions are not found in it.
    EXPECT_THROW(vemra::Library::load("libc.so.6"), vemra::Failed);
}

}  // namespace
