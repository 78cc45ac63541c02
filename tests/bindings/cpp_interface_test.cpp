// The C++ interface as a host uses it, over the linked library and over one loaded with
// dlopen. Built as strict C++17 and as C++20.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/child_process.h"
#include "harness/sandbox.h"
#include "vemra_config.hpp"

namespace {

using vemra::Section;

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
    vemra::Library (*library)();
};

void PrintTo(const Binding& binding, std::ostream* out) {
    *out << binding.name;
}

vemra::Library linkedLibrary() {
    return vemra::Library::linked();
}
vemra::Library loadedLibrary() {
    return vemra::Library::load(VEMRA_CONFIG_LIBRARY);
}

class CppInterface : public testing::TestWithParam<Binding> {
  protected:
    CppInterface() {
        sandbox.write("Personal.xml", kPersonal);
        sandbox.write("Personal.Printing.xml", kPrinting);
        sandbox.write("Shared.xml", kShared);
    }

    vemra::Config open() { return vemra::Config(GetParam().library(), sandbox.path()); }

    std::vector<std::string> files() const {
        return {sandbox.read("Personal.xml"), sandbox.read("Personal.Printing.xml"),
                sandbox.read("Shared.xml")};
    }

    vemra_test::Sandbox sandbox;
};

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
    try {
        call();
    } catch (const vemra::Error& error) {
        return error;
    }
    ADD_FAILURE() << "no vemra::Error";
    return std::nullopt;
}

// The changes that `take` takes from `watch` each time its descriptor polls readable, until
// `count` of them have come.
template <class Take>
std::vector<vemra::Change> changesAsTheyCome(vemra::Watch& watch, std::size_t count, Take take) {
    std::vector<vemra::Change> found;
    for (int round = 0; round < 100 && found.size() < count; ++round) {
        pollfd ready{watch.descriptor(), POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) {
            ADD_FAILURE() << "the descriptor never became readable";
            break;
        }
        take(watch, found);
    }
    return found;
}

// What each reader gives for each kind of stored text: value() an integer only for the
// canonical form of one, integer() every text the library reads as a number, text() the text.
TEST_P(CppInterface, EveryReaderFollowsTheLibrarysRuleOfWhatAValueIs) {
    struct Row {
        const char* path;
        std::optional<vemra::Value> value;
        std::optional<std::int32_t> integer;
        std::optional<std::string> text;
    };
    const std::int32_t minimum = std::numeric_limits<std::int32_t>::min();
    const std::int32_t maximum = std::numeric_limits<std::int32_t>::max();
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
        SCOPED_TRACE(row.path);
        EXPECT_EQ(config.value(Section::personal, row.path), row.value);
        EXPECT_EQ(config.integer(Section::personal, row.path), row.integer);
        EXPECT_EQ(config.text(Section::personal, row.path), row.text);
        const std::optional<vemra::Reading> reading = config.reading(Section::personal, row.path);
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
    EXPECT_EQ(config.value(Section::personal, "Editor/ShowWhitespace"),
              vemra::Value(std::monostate{}));
    EXPECT_EQ(config.value(Section::personal, "General/Padded"), vemra::Value("007"));
    EXPECT_EQ(config.value(Section::personal, "General/Language"), vemra::Value("de-DE"));

    EXPECT_EQ(config.get<bool>(Section::personal, "General/On"), true);
    EXPECT_EQ(config.get<bool>(Section::personal, "General/Two"), std::nullopt);
    EXPECT_EQ(config.get<std::int32_t>(Section::personal, "Printing/Margins/Top"), 20);
    EXPECT_EQ(config.get<std::string>(Section::personal, "General/Language"), "de-DE");
    EXPECT_EQ(config.value_or(Section::personal, "Editor/Missing", 42), 42);
    EXPECT_EQ(config.value_or(Section::personal, "Editor/Missing", "none"), "none");
    EXPECT_EQ(config.value_or(Section::personal, "General/Language", "none"), "de-DE");
    EXPECT_EQ(config.value_or(Section::personal, "General/Two", false), false);
}

TEST_P(CppInterface, EachOverloadOfSetStoresWhatTheCallerMeant) {
    vemra::Config config = open();
    const std::string text = "Grüße <&\"> 🙂";
    config.set(Section::personal, "Written/Literal", "plain");  // a text, never the bool true
    config.set(Section::personal, "Written/String", text);
    config.set(Section::personal, "Written/View", std::string_view("view"));
    config.set(Section::personal, "Written/True", true);
    config.set(Section::personal, "Written/Wide", std::int64_t{-2147483648LL});
    config.set(Section::personal, "Written/Unsigned", 7u);
    config.set(Section::personal, "Written/NoValue", std::nullopt);

    vemra::Config other = open();
    EXPECT_EQ(other.text(Section::personal, "Written/Literal"), "plain");
    EXPECT_EQ(other.text(Section::personal, "Written/String"), text);
    EXPECT_EQ(other.text(Section::personal, "Written/View"), "view");
    EXPECT_EQ(other.text(Section::personal, "Written/True"), "1");
    EXPECT_EQ(other.integer(Section::personal, "Written/Wide"), -2147483647 - 1);
    EXPECT_EQ(other.integer(Section::personal, "Written/Unsigned"), 7);
    EXPECT_TRUE(other.exists(Section::personal, "Written/NoValue"));
    EXPECT_EQ(other.value(Section::personal, "Written/NoValue"), vemra::Value(std::monostate{}));
}

TEST_P(CppInterface, RefusedArgumentsThrowLogicErrorsAndWriteNothing) {
    vemra::Config config = open();
    const std::vector<std::string> before = files();
    using namespace std::string_literals;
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
             config.set(Section::personal, "General/Language", static_cast<const char*>(nullptr));
         }},
    };
    for (const auto& [name, call] : refused) {
        const std::optional<vemra::Error> error = errorOf(call);
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_TRUE(error->isLogicError()) << name;
        EXPECT_EQ(error->status(), CFG_INVALID_ARGUMENT) << name;
        // The library's report where it refused, the interface's own reason where it did.
        const std::string message = error->what();
        EXPECT_EQ(message.rfind("cannot ", 0), 0u) << name;
        EXPECT_NE(message.find(" \"General"), std::string::npos) << name;
        try {
            call();
        } catch (const vemra::InvalidArgument&) {
        } catch (...) {
            ADD_FAILURE() << name << ": not a vemra::InvalidArgument";
        }
    }
    EXPECT_EQ(files(), before);
}

TEST_P(CppInterface, FailuresCarryTheirStatusEntryAndTheLibrarysText) {
    const std::optional<vemra::Error> missing =
        errorOf([&] { vemra::Config(GetParam().library(), sandbox.file("absent")); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status(), CFG_NOT_FOUND);
    EXPECT_EQ(missing->entry(), "createWithContext");
    EXPECT_EQ(missing->report(), "");
    EXPECT_EQ(std::string(missing->what()), "cannot open the configuration directory " +
                                                sandbox.file("absent") + ": no such directory");
    EXPECT_FALSE(missing->isLogicError());

    sandbox.write("Käse", "a file, not a directory");
    try {
        vemra::Config(GetParam().library(), sandbox.file("Käse"));
        ADD_FAILURE() << "a file opened as a directory";
    } catch (const vemra::Failed& error) {
        EXPECT_EQ(error.status(), CFG_FAILED);
        EXPECT_NE(error.report().find("Käse"), std::string::npos) << error.report();
        EXPECT_EQ(error.report().rfind("DLLInterface $Revision: 1.2 $ 70: ", 0), 0u);
        // The message has the library's reason, without its unit, revision and line.
        const std::string reason =
            error.report().substr(std::strlen("DLLInterface $Revision: 1.2 $ 70: "));
        EXPECT_EQ(std::string(error.what()), "cannot open the configuration directory " +
                                                 sandbox.file("Käse") + ": " + reason);
        EXPECT_FALSE(error.isLogicError());
        const std::runtime_error& runtime = error;
        EXPECT_STREQ(runtime.what(), error.what());
    }

    // A section without a file: no key of it can be written, and no file is made.
    ::unlink(sandbox.file("Shared.xml").c_str());
    vemra::Config config = open();
    EXPECT_THROW(config.set(Section::shared, "Server/Port", 1), vemra::Error);
    EXPECT_THROW(config.section(Section::shared), vemra::NotFound);
    EXPECT_FALSE(sandbox.exists("Shared.xml"));
    EXPECT_TRUE(config.writable(Section::personal, "General/Language"));
}

// Each module's errors carry its own texts, even when modules fail on several threads at once:
// the texts travel through the report function's context, not through anything shared.
TEST_P(CppInterface, ReportsOfModulesOnDistinctThreadsStayApart) {
    std::vector<std::thread> threads;
    std::vector<std::string> mismatches(4);
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            vemra::Config config = open();
            const std::string key = "Thread" + std::to_string(thread) + "//Bad";
            for (int round = 0; round < 200; ++round) {
                try {
                    config.set(Section::personal, key, round);
                    mismatches[thread] = "no error";
                } catch (const vemra::Error& error) {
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
    const std::string badKey = "Printing//Bad";
    vemra::Config config = open();
    vemra::Watch watch = config.watch(Section::personal, "Printing");
    std::atomic<bool> stop{false};
    std::string drainMismatch;
    std::thread drainer([&] {
        while (!stop) {
            try {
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
    vemra::Children walk = second.children(Section::personal, "Printing");
    vemra::Watch watch = second.watch(Section::personal, "Editor");
    vemra::Batch batch = second.change();
    second.close();
    second.close();
    for (vemra::Config* config : {&first, &second}) {
        for (const auto& call : calls) {
            EXPECT_THROW(call(*config), vemra::InvalidArgument);
        }
    }
    // What was made from the module stays usable, except a batch, which needs the module.
    EXPECT_EQ(
        paths(std::move(walk)),
        (std::vector<std::string>{"Printing/Margins", "Printing/Duplex", "Printing/Paper size"}));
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
        tree.push_back(std::string(entry.name()) + (entry.hasValue() ? "=" : ""));
        for (const vemra::Entry& child : entry.children()) {
            tree.push_back("  " + child.path());
        }
    }
    EXPECT_EQ(tree, (std::vector<std::string>{"Margins", "  Printing/Margins/Top",
                                              "  Printing/Margins/Left", "Duplex", "Paper size="}));
    EXPECT_EQ(paths(config.section(Section::personal)),
              (std::vector<std::string>{"General", "Editor", "Printing"}));
    EXPECT_EQ(paths(config.section(Section::shared)), (std::vector<std::string>{"Server"}));

    // Entries kept past the walk still reach their children.
    std::vector<vemra::Entry> kept = config.section(Section::personal).entries();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(
        paths(kept[2].children()),
        (std::vector<std::string>{"Printing/Margins", "Printing/Duplex", "Printing/Paper size"}));
    std::optional<std::string> note;
    for (const vemra::Entry& entry : config.children(Section::personal, "General")) {
        if (entry.name() == "Note") {
            note = entry.content();
        }
    }
    EXPECT_EQ(note, "written by hand");
    EXPECT_THROW(config.children(Section::personal, "Printing/Nothing"), vemra::NotFound);
}

// A host's exception out of a walk must release every iterator and text on the way (the
// AddressSanitizer build's leak check sees what is left).
TEST_P(CppInterface, AnExceptionFromTheLoopBodyReleasesTheWalk) {
    vemra::Config config = open();
    struct HostFailure {};
    for (int round = 0; round < 3; ++round) {
        try {
            for (const vemra::Entry& entry : config.section(Section::personal)) {
                for (const vemra::Entry& child : entry.children()) {
                    if (child.content().has_value() || child.path() == "Printing/Margins") {
                        throw HostFailure{};
                    }
                }
            }
            ADD_FAILURE() << "the walk ended without the host's exception";
        } catch (const HostFailure&) {
        }
    }
    config.set(Section::personal, "Grüße/Schlüssel", "Wert");
    EXPECT_EQ(paths(config.children(Section::personal, "Grüße")),
              std::vector<std::string>{"Grüße/Schlüssel"});
}

TEST_P(CppInterface, BatchesApplyAllOrNothing) {
    vemra::Config config = open();
    const std::vector<std::string> before = files();
    vemra::Batch refused = config.change(Section::personal);
    refused.set("Printing/Margins/Top", 30).set("General//Bad", 1);
    EXPECT_THROW(refused.apply(), vemra::InvalidArgument);
    EXPECT_EQ(refused.size(), 2u);
    EXPECT_EQ(files(), before);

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
    vemra::Watch watch = config.watch(Section::personal, "Printing");
    vemra_test::ChildProcess writer([&] {
        vemra::Config child = open();
        child.set(Section::personal, "Printing/Margins/Top", 1);
        child.set(Section::personal, "Printing/Margins/Top", 25);
        child.erase(Section::personal, "Printing/Duplex");
        child.set(Section::personal, "General/Language", "fr-FR");
        return 0;
    });
    ASSERT_EQ(writer.wait(), 0);
    std::vector<vemra::Change> changes =
        changesAsTheyCome(watch, 2, [](vemra::Watch& readable, std::vector<vemra::Change>& found) {
            for (vemra::Change& change : readable.changes()) {
                found.push_back(std::move(change));
            }
        });
    ASSERT_EQ(changes.size(), 2u);
    std::sort(changes.begin(), changes.end(),
              [](const vemra::Change& a, const vemra::Change& b) { return a.path < b.path; });
    EXPECT_EQ(changes[0].path, "Printing/Duplex");
    EXPECT_EQ(changes[0].kind, vemra::Change::Kind::removed);
    EXPECT_EQ(changes[0].text, std::nullopt);
    EXPECT_EQ(changes[1].path, "Printing/Margins/Top");
    EXPECT_EQ(changes[1].kind, vemra::Change::Kind::changed);
    EXPECT_EQ(changes[1].text, "25");
    EXPECT_TRUE(watch.changes().empty());
}

TEST_P(CppInterface, TheLibraryNamesItsVersionAndStatuses) {
    const vemra::Library library = GetParam().library();
    EXPECT_EQ(library.statusName(CFG_NOT_FOUND), "CFG_NOT_FOUND");
    EXPECT_EQ(library.statusName(0x12345678u), "unknown status");
    const std::string version = library.version();
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

// what() says what failed, with the key, its section and the directory, and the reason;
// report() keeps the library's own text where it reported one.
TEST_P(CppInterface, FailuresSayWhatFailedWithTheKeyAndTheReason) {
    vemra::Config config = open();
    const std::string directory = sandbox.path();
    const std::string argumentReport = "DLLInterface $Revision: 1.2 $ 63: Error with arguments: ";
    struct Row {
        const char* name;
        std::function<void()> call;
        std::string message;
        std::string report;
    };
    const std::vector<Row> rows = {
        {"illegal key", [&] { config.set(Section::personal, "Bad<Name", 1); },
         "cannot set \"Bad<Name\" in the personal section of " + directory +
             ": Illegal key path: 'Bad<Name'",
         argumentReport + "Illegal key path: 'Bad<Name'"},
        {"empty segment", [&] { config.set(Section::shared, "Server//Port", 1); },
         "cannot set \"Server//Port\" in the shared section of " + directory +
             ": Illegal key path: 'Server//Port'",
         argumentReport + "Illegal key path: 'Server//Port'"},
        {"no such section", [&] { config.text(static_cast<Section>(5), "A"); },
         "cannot read \"A\" in section 5 of " + directory + ": Illegal key (illegal section).",
         argumentReport + "Illegal key (illegal section)."},
        {"missing key", [&] { config.children(Section::personal, "Printing/Nothing"); },
         "cannot list \"Printing/Nothing\" in the personal section of " + directory + ": not found",
         ""},
        {"too large", [&] { config.set(Section::personal, "General/Size", 1LL << 40); },
         "cannot set \"General/Size\" in the personal section of " + directory +
             ": the integer does not fit 32 bits",
         ""},
        {"refused batch", [&] { config.change().set("A/B", 1).set("Bad<Name", 2).apply(); },
         "cannot apply a batch of 2 changes to " + directory + ": Illegal key path: 'Bad<Name'",
         argumentReport + "Illegal key path: 'Bad<Name'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<vemra::Error> error = errorOf(row.call);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), row.message);
        EXPECT_EQ(error->report(), row.report);
    }
    config.close();
    const std::optional<vemra::Error> closed =
        errorOf([&] { config.set(Section::personal, "General/Language", "x"); });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(std::string(closed->what()),
              "cannot set \"General/Language\" in the personal section of " + directory +
                  ": the configuration is closed");
}

// Each kind is a standard exception too: a host that catches std::invalid_argument or
// std::runtime_error catches the right ones, and std::exception catches all of them.
TEST_P(CppInterface, ErrorsAreStandardExceptionsOfTheirKind) {
    vemra::Config config = open();
    try {
        config.set(Section::personal, "Bad<Name", 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(dynamic_cast<const vemra::InvalidArgument*>(&error), nullptr);
        const std::logic_error& logic = error;
        EXPECT_STREQ(logic.what(), dynamic_cast<const vemra::Error&>(error).what());
    }
    try {
        config.children(Section::personal, "Nothing");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "not found caught as an invalid argument";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(dynamic_cast<const vemra::NotFound*>(&error), nullptr);
    }
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { config.set(Section::personal, "Bad<Name", 1); },
             [&] { config.children(Section::personal, "Nothing"); },
             [&] { vemra::Config(GetParam().library(), sandbox.file("absent")); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind("cannot ", 0), 0u) << error.what();
        }
    }
}

// The bindings take a relative directory from the working directory, as a host's own file
// names are taken; "" is the working directory itself.
TEST_P(CppInterface, ARelativeDirectoryIsTakenFromTheWorkingDirectory) {
    ASSERT_EQ(::mkdir(sandbox.file("settings").c_str(), 0755), 0);
    vemra_test::writeFile(sandbox.file("settings/Personal.xml"), kPersonal);
    const vemra::Library library = GetParam().library();
    vemra_test::ChildProcess child([&] {
        if (::chdir(sandbox.path().c_str()) != 0) {
            return 10;
        }
        vemra::Config relative(library, "settings");
        if (relative.directory() != sandbox.file("settings") ||
            relative.integer(Section::personal, "Editor/FontSize") != 11) {
            return 11;
        }
        if (::chdir("settings") != 0) {
            return 12;
        }
        vemra::Config working(library, "");
        if (working.directory() != sandbox.file("settings") ||
            working.text(Section::personal, "General/Language") != "de-DE") {
            return 13;
        }
        try {
            vemra::Config missing(library, "elsewhere");
            return 14;
        } catch (const vemra::NotFound& error) {
            const std::string expected = "cannot open the configuration directory " +
                                         sandbox.file("settings/elsewhere") + ": no such directory";
            return std::string(error.what()) == expected ? 0 : 15;
        }
    });
    EXPECT_EQ(child.wait(), 0);
}

// A section bound once: every call of the Config without naming the section again.
TEST_P(CppInterface, SettingsOfOneSectionNeedNotNameIt) {
    vemra::Config config = open();
    const vemra::Settings shared = config.settings(Section::shared);
    const vemra::Settings personal = config.settings(Section::personal);
    EXPECT_EQ(shared.section(), Section::shared);
    EXPECT_EQ(shared.integer("Server/Port"), 8443);
    EXPECT_EQ(personal.integer("Server/Port"), std::nullopt);
    EXPECT_EQ(personal.value_or("Editor/FontSize", 1), 11);
    EXPECT_EQ(personal.value_or("Editor/Missing", "none"), "none");
    EXPECT_EQ(personal.get<bool>("General/On"), true);
    EXPECT_EQ(personal.value("General/Padded"), vemra::Value("007"));
    shared.set("Server/Host", "example.org");
    EXPECT_TRUE(shared.exists("Server/Host"));
    EXPECT_TRUE(shared.writable("Server/Host"));
    shared.change().set("Server/Port", 9000).erase("Server/Host").apply();
    vemra::Config other = open();
    EXPECT_EQ(other.integer(Section::shared, "Server/Port"), 9000);
    EXPECT_FALSE(other.exists(Section::shared, "Server/Host"));
    EXPECT_EQ(paths(shared.children()), std::vector<std::string>{"Server"});
    EXPECT_EQ(paths(personal.children("Printing/Margins")),
              (std::vector<std::string>{"Printing/Margins/Top", "Printing/Margins/Left"}));
    vemra::Watch watch = shared.watch("Server");
    EXPECT_GE(watch.descriptor(), 0);
    personal.erase("Editor");
    EXPECT_FALSE(other.exists(Section::personal, "Editor/FontSize"));
    config.close();
    EXPECT_THROW(shared.integer("Server/Port"), vemra::InvalidArgument);
}

TEST_P(CppInterface, WalkGivesEveryKeyBelowDepthFirst) {
    vemra::Config config = open();
    std::vector<std::string> walked;
    for (const vemra::Entry& entry : config.walk(Section::personal)) {
        walked.push_back(entry.path() + (entry.hasChildren() ? "/" : ""));
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"General/",
                                                "General/Language",
                                                "General/UserName",
                                                "General/Padded",
                                                "General/Signed",
                                                "General/NegativeZero",
                                                "General/Minimum",
                                                "General/TooLarge",
                                                "General/Spaced",
                                                "General/Empty",
                                                "General/On",
                                                "General/Two",
                                                "General/Note",
                                                "Editor/",
                                                "Editor/FontSize",
                                                "Editor/ShowWhitespace",
                                                "Printing/",
                                                "Printing/Margins/",
                                                "Printing/Margins/Top",
                                                "Printing/Margins/Left",
                                                "Printing/Duplex",
                                                "Printing/Paper size"}));
    std::vector<std::string> printing;
    for (const vemra::Entry& entry : config.walk(Section::personal, "Printing")) {
        printing.push_back(entry.path());
    }
    EXPECT_EQ(printing, (std::vector<std::string>{"Printing/Margins", "Printing/Margins/Top",
                                                  "Printing/Margins/Left", "Printing/Duplex",
                                                  "Printing/Paper size"}));
    EXPECT_THROW(config.walk(Section::personal, "Nothing"), vemra::NotFound);
}

// wait() gives the changes as soon as there are any, and nothing once its time is up.
TEST_P(CppInterface, WaitGivesChangesOrNothingWhenTheTimeIsUp) {
    vemra::Config config = open();
    vemra::Watch watch = config.watch(Section::personal, "Printing");
    EXPECT_TRUE(watch.wait(std::chrono::milliseconds(0)).empty());
    EXPECT_TRUE(watch.wait(std::chrono::milliseconds(50)).empty());
    vemra_test::ChildProcess writer([&] {
        open().set(Section::personal, "Printing/Margins/Top", 33);
        return 0;
    });
    ASSERT_EQ(writer.wait(), 0);
    // A bound that only a lost change reaches: the wait ends at the change.
    const std::vector<vemra::Change> changes = watch.wait(std::chrono::minutes(2));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, "Printing/Margins/Top");
    EXPECT_EQ(changes[0].text, "33");
    watch.close();
    EXPECT_THROW(watch.wait(std::chrono::milliseconds(0)), vemra::InvalidArgument);
}

// The calls with std::nothrow give the value or the error, never an exception.
TEST_P(CppInterface, CallsWithNothrowGiveTheValueOrTheError) {
    vemra::Result<vemra::Config> missing =
        vemra::Config::open(std::nothrow, GetParam().library(), sandbox.file("absent"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status(), CFG_NOT_FOUND);
    EXPECT_THROW(missing.value(), vemra::NotFound);

    vemra::Result<vemra::Config> opened =
        vemra::Config::open(std::nothrow, GetParam().library(), sandbox.path());
    ASSERT_TRUE(opened.has_value());
    vemra::Config& config = opened.value();
    EXPECT_EQ(config.integer(std::nothrow, Section::personal, "Editor/FontSize").value(), 11);
    EXPECT_EQ(config.value_or(std::nothrow, Section::personal, "Editor/Missing", 4).value(), 4);
    const vemra::Result<void> refused = config.set(std::nothrow, Section::personal, "Bad<Name", 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status(), CFG_INVALID_ARGUMENT);
    EXPECT_NE(std::string(refused.error().what()).find("Bad<Name"), std::string::npos);
    EXPECT_TRUE(config.set(std::nothrow, Section::personal, "General/Language", "fr").has_value());
    EXPECT_EQ(config.text(Section::personal, "General/Language"), "fr");

    vemra::Result<vemra::Children> children =
        config.children(std::nothrow, Section::personal, "Printing/Margins");
    ASSERT_TRUE(children.has_value());
    std::vector<std::string> found;
    for (;;) {
        vemra::Result<std::optional<vemra::Entry>> entry = children.value().next(std::nothrow);
        ASSERT_TRUE(entry.has_value());
        if (!entry.value().has_value()) {
            break;
        }
        found.push_back(entry.value()->path());
    }
    EXPECT_EQ(found, (std::vector<std::string>{"Printing/Margins/Top", "Printing/Margins/Left"}));
    EXPECT_EQ(config.children(std::nothrow, Section::personal, "Nothing").error().status(),
              CFG_NOT_FOUND);

    vemra::Batch batch = config.change();
    batch.set("A/B", 1).set("Bad<Name", 2);
    EXPECT_EQ(batch.apply(std::nothrow).error().status(), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(vemra::Library::load(std::nothrow, "/nonexistent/library.so").error().status(),
              CFG_FAILED);
    EXPECT_TRUE(config.close(std::nothrow).has_value());
    EXPECT_EQ(config.integer(std::nothrow, Section::personal, "Editor/FontSize").error().status(),
              CFG_INVALID_ARGUMENT);
}

// No moved-from or closed object of the interface crashes the host: every member that calls
// the library refuses with InvalidArgument (or its Result), the others are harmless.
TEST_P(CppInterface, MovedFromAndClosedObjectsOfEveryTypeRefuseEveryCall) {
    vemra::Config config = open();
    vemra::Config movedConfig = open();
    vemra::Config closedConfig = open();
    vemra::Config taker = std::move(movedConfig);
    closedConfig.close();

    vemra::Settings movedSettings = config.settings(Section::personal);
    const vemra::Settings settingsTaker = std::move(movedSettings);
    const vemra::Settings closedSettings = closedConfig.settings(Section::personal);

    vemra::Watch movedWatch = config.watch(Section::personal);
    vemra::Watch watchTaker = std::move(movedWatch);
    vemra::Watch closedWatch = config.watch(Section::personal);
    closedWatch.close();

    vemra::Children movedChildren = config.children(Section::personal, "Printing");
    vemra::Children childrenTaker = std::move(movedChildren);

    vemra::Batch movedBatch = config.change();
    vemra::Batch batchTaker = std::move(movedBatch);
    vemra::Batch closedBatch = closedConfig.change();

    using Call = std::function<void()>;
    std::vector<std::pair<std::string, Call>> calls;
    for (auto [name, object] :
         {std::pair<const char*, vemra::Config*>{"moved Config", &movedConfig},
          {"closed Config", &closedConfig}}) {
        vemra::Config& c = *object;
        const std::vector<std::pair<const char*, Call>> members = {
            {"reading", [&c] { c.reading(Section::personal, "A"); }},
            {"value", [&c] { c.value(Section::personal, "A"); }},
            {"integer", [&c] { c.integer(Section::personal, "A"); }},
            {"text", [&c] { c.text(Section::personal, "A"); }},
            {"get<int32_t>", [&c] { c.get<std::int32_t>(Section::personal, "A"); }},
            {"get<string>", [&c] { c.get<std::string>(Section::personal, "A"); }},
            {"get<bool>", [&c] { c.get<bool>(Section::personal, "A"); }},
            {"value_or int", [&c] { c.value_or(Section::personal, "A", 1); }},
            {"value_or text", [&c] { c.value_or(Section::personal, "A", "x"); }},
            {"value_or bool", [&c] { c.value_or(Section::personal, "A", true); }},
            {"set", [&c] { c.set(Section::personal, "A", 1); }},
            {"erase", [&c] { c.erase(Section::personal, "A"); }},
            {"exists", [&c] { c.exists(Section::personal, "A"); }},
            {"writable", [&c] { c.writable(Section::personal, "A"); }},
            {"children", [&c] { c.children(Section::personal, "Printing"); }},
            {"section", [&c] { c.section(Section::personal); }},
            {"walk", [&c] { c.walk(Section::personal); }},
            {"watch", [&c] { c.watch(Section::personal); }},
            {"change", [&c] { c.change().set("A", 1).apply(); }},
            {"settings", [&c] { c.settings(Section::shared).integer("A"); }},
            {"nothrow", [&c] { c.integer(std::nothrow, Section::personal, "A").value(); }},
            {"file", [&c] { c.file(Section::personal, "A"); }},
            {"createSectionFile", [&c] { c.createSectionFile(Section::shared); }},
        };
        for (const auto& [member, call] : members) {
            calls.emplace_back(std::string(name) + " " + member, call);
        }
    }
    for (auto [name, object] :
         {std::pair<const char*, const vemra::Settings*>{"moved Settings", &movedSettings},
          {"Settings of a closed Config", &closedSettings}}) {
        const vemra::Settings& s = *object;
        const std::vector<std::pair<const char*, Call>> members = {
            {"reading", [&s] { s.reading("A"); }},
            {"value", [&s] { s.value("A"); }},
            {"integer", [&s] { s.integer("A"); }},
            {"text", [&s] { s.text("A"); }},
            {"get", [&s] { s.get<bool>("A"); }},
            {"value_or", [&s] { s.value_or("A", 1); }},
            {"set", [&s] { s.set("A", "x"); }},
            {"erase", [&s] { s.erase("A"); }},
            {"exists", [&s] { s.exists("A"); }},
            {"writable", [&s] { s.writable("A"); }},
            {"children", [&s] { s.children(); }},
            {"walk", [&s] { s.walk("Printing"); }},
            {"watch", [&s] { s.watch(); }},
            {"change", [&s] { s.change().erase("A").apply(); }},
            {"file", [&s] { s.file(); }},
            {"createSectionFile", [&s] { s.createSectionFile(); }},
        };
        for (const auto& [member, call] : members) {
            calls.emplace_back(std::string(name) + " " + member, call);
        }
    }
    for (auto [name, object] : {std::pair<const char*, vemra::Watch*>{"moved Watch", &movedWatch},
                                {"closed Watch", &closedWatch}}) {
        vemra::Watch& w = *object;
        calls.emplace_back(std::string(name) + " descriptor", [&w] { w.descriptor(); });
        calls.emplace_back(std::string(name) + " changes", [&w] { w.changes(); });
        calls.emplace_back(std::string(name) + " next", [&w] { w.next(); });
        calls.emplace_back(std::string(name) + " wait",
                           [&w] { w.wait(std::chrono::milliseconds(0)); });
        calls.emplace_back(std::string(name) + " nothrow",
                           [&w] { w.descriptor(std::nothrow).value(); });
    }
    calls.emplace_back("moved Children begin", [&] { movedChildren.begin(); });
    calls.emplace_back("moved Children next", [&] { movedChildren.next(); });
    calls.emplace_back("moved Children entries", [&] { movedChildren.entries(); });
    calls.emplace_back("moved Batch apply", [&] { movedBatch.set("A", 1).erase("B").apply(); });
    calls.emplace_back("Batch of a closed Config apply", [&] { closedBatch.set("A", 1).apply(); });

    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const vemra::InvalidArgument& error) {
            EXPECT_EQ(error.status(), CFG_INVALID_ARGUMENT);
        }
    }

    // The members that call nothing stay harmless.
    EXPECT_FALSE(movedConfig.isOpen());
    EXPECT_EQ(movedConfig.handle(), nullptr);
    EXPECT_EQ(movedConfig.directory(), "");
    movedConfig.close();
    closedConfig.close();
    EXPECT_FALSE(movedWatch.isOpen());
    movedWatch.close();
    EXPECT_TRUE(movedWatch.descriptor(std::nothrow).error().isLogicError());
    EXPECT_EQ(movedBatch.size(), 2u);
    EXPECT_EQ(movedChildren.end(), vemra::Children::iterator());
    EXPECT_EQ(movedSettings.section(), Section::personal);

    // What the objects were moved to works.
    EXPECT_EQ(taker.integer(Section::personal, "Editor/FontSize"), 11);
    EXPECT_EQ(settingsTaker.integer("Editor/FontSize"), 11);
    EXPECT_GE(watchTaker.descriptor(), 0);
    EXPECT_EQ(
        paths(std::move(childrenTaker)),
        (std::vector<std::string>{"Printing/Margins", "Printing/Duplex", "Printing/Paper size"}));
    batchTaker.set("Moved/Batch", 5).apply();
    EXPECT_EQ(config.integer(Section::personal, "Moved/Batch"), 5);

    // A Library moved from serves its table still: a move copies it.
    vemra::Library library = GetParam().library();
    const vemra::Library libraryTaker = std::move(library);
    EXPECT_EQ(library.version(), libraryTaker.version());
    vemra::Config fromMovedLibrary(library, sandbox.path());
    EXPECT_TRUE(fromMovedLibrary.isOpen());
}

// file() names the file a key lives in, whether or not the key exists, nothing for a file that
// does not exist, and for a file that is no configuration document, where every read finds
// nothing, what is wrong with it.
TEST_P(CppInterface, FileNamesTheFileOfAKeyOrWhatIsWrongWithIt) {
    vemra::Config config = open();
    EXPECT_EQ(config.file(Section::personal, "Printing/Margins/Top"),
              sandbox.file("Personal.Printing.xml"));
    EXPECT_EQ(config.file(Section::personal, "Printing/Gutter"),
              sandbox.file("Personal.Printing.xml"));
    EXPECT_EQ(config.file(Section::personal, "General/Language"), sandbox.file("Personal.xml"));
    EXPECT_EQ(config.settings(Section::shared).file(), sandbox.file("Shared.xml"));
    ::unlink(sandbox.file("Shared.xml").c_str());
    EXPECT_EQ(config.file(Section::shared, "Server/Port"), std::nullopt);

    sandbox.write("Personal.xml", "<settings><General/></settings>");
    EXPECT_EQ(config.text(Section::personal, "General/Language"), std::nullopt);
    const vemra::Result<std::optional<std::string>> broken =
        config.file(std::nothrow, Section::personal, "General/Language");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status(), CFG_FAILED);
    EXPECT_EQ(broken.error().entry(), "keyFile");
    EXPECT_EQ(broken.error().reason(), sandbox.file("Personal.xml") +
                                           " is not a configuration file: its root element is "
                                           "settings");
    EXPECT_EQ(std::string(broken.error().what()),
              "cannot find the file of \"General/Language\" in the personal section of " +
                  sandbox.path() + ": " + broken.error().reason());
    EXPECT_THROW(config.file(Section::personal), vemra::Failed);
    // The other files of the section are no worse for it.
    EXPECT_EQ(config.file(Section::personal, "Printing"), sandbox.file("Personal.Printing.xml"));
}

// A section is started with its own file, named by the library, holding no keys; whatever
// stands under that name is left alone, a link to nowhere included.
TEST_P(CppInterface, CreateSectionFileStartsASectionAndReplacesNothing) {
    ::unlink(sandbox.file("Shared.xml").c_str());
    vemra::Config config = open();
    const vemra::Settings shared = config.settings(Section::shared);
    EXPECT_EQ(shared.directory(), sandbox.path());
    EXPECT_EQ(shared.sectionFile(), sandbox.file("Shared.xml"));
    EXPECT_EQ(config.sectionFile(Section::personal), sandbox.file("Personal.xml"));
    EXPECT_THROW(shared.children(), vemra::NotFound);

    shared.createSectionFile();
    EXPECT_TRUE(shared.children().entries().empty());
    shared.set("Server/Port", 8080);
    EXPECT_EQ(open().integer(Section::shared, "Server/Port"), 8080);

    const std::string before = sandbox.read("Shared.xml");
    const vemra::Result<void> again = shared.createSectionFile(std::nothrow);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status(), CFG_FAILED);
    EXPECT_EQ(again.error().entry(), "createSectionFile");
    EXPECT_EQ(
        std::string(again.error().what())
            .rfind("cannot create the file of the shared section of " + sandbox.path() + ": ", 0),
        0u)
        << again.error().what();
    EXPECT_EQ(sandbox.read("Shared.xml"), before);

    ::unlink(sandbox.file("Personal.xml").c_str());
    ASSERT_EQ(
        ::symlink(sandbox.file("elsewhere.xml").c_str(), sandbox.file("Personal.xml").c_str()), 0);
    EXPECT_THROW(config.createSectionFile(Section::personal), vemra::Failed);
    EXPECT_FALSE(sandbox.exists("elsewhere.xml"));
}

// With Options::writeAsRead a write goes where a read of the key finds it: a named value
// element is rewritten in place, not shadowed by a new element of the name without spaces.
TEST_P(CppInterface, AModuleThatWritesAsItReadsRewritesWhatTheReadFound) {
    vemra::Config writing(GetParam().library(), sandbox.path(),
                          vemra::Options::none | vemra::Options::writeAsRead);
    writing.set(Section::personal, "Printing/Paper size", "Letter");
    EXPECT_EQ(sandbox.read("Personal.Printing.xml").find("Papersize"), std::string::npos)
        << sandbox.read("Personal.Printing.xml");
    EXPECT_EQ(open().text(Section::personal, "Printing/Paper size"), "Letter");
    writing.erase(Section::personal, "Printing/Paper size");
    EXPECT_EQ(open().text(Section::personal, "Printing/Paper size"), std::nullopt);

    // Without it, the first table's rule: a new element beside the named value.
    sandbox.write("Personal.Printing.xml", kPrinting);
    open().set(Section::personal, "Printing/Paper size", "Letter");
    EXPECT_NE(sandbox.read("Personal.Printing.xml").find("Papersize"), std::string::npos);

    const vemra::Result<vemra::Config> unknown = vemra::Config::open(
        std::nothrow, GetParam().library(), sandbox.path(), static_cast<vemra::Options>(0x80u));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status(), CFG_INVALID_ARGUMENT);
    EXPECT_EQ(unknown.error().entry(), "createWithOptions");
    // The linked library takes the options too.
    EXPECT_TRUE(vemra::Config::open(std::nothrow, sandbox.path(), vemra::Options::writeAsRead));
    EXPECT_TRUE(vemra::Config(sandbox.path(), vemra::Options::writeAsRead).isOpen());
}

// next() gives the changes one at a time, as changes() gives them all.
TEST_P(CppInterface, NextGivesTheChangesOneAtATime) {
    vemra::Config config = open();
    vemra::Watch watch = config.watch(Section::personal, "Printing");
    EXPECT_FALSE(watch.next().has_value());
    vemra_test::ChildProcess writer([&] {
        vemra::Config child = open();
        child.set(Section::personal, "Printing/Margins/Top", 26);
        child.erase(Section::personal, "Printing/Duplex");
        return 0;
    });
    ASSERT_EQ(writer.wait(), 0);
    std::vector<std::string> paths;
    for (const vemra::Change& change :
         changesAsTheyCome(watch, 2, [](vemra::Watch&readable, std::vector<vemra::Change>&found) {
             while (std::optional<vemra::Change> next = readable.next()) {
                 found.push_back(std::move(*next));
             }
         })) {
        paths.push_back(change.path);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"Printing/Duplex", "Printing/Margins/Top"}));
    EXPECT_FALSE(watch.next().has_value());
    EXPECT_TRUE(watch.changes().empty());
}

// reason() is the library's reason for people: no unit, revision and line, no prefix of the
// failure's kind; the status's meaning where the library reported nothing.
TEST_P(CppInterface, ReasonGivesTheLibrarysWordsWithoutItsOrigin) {
    vemra::Config config = open();
    const std::optional<vemra::Error> refused =
        errorOf([&] { config.set(Section::personal, "Bad<Name", 1); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->reason(), "Illegal key path: 'Bad<Name'");
    const std::optional<vemra::Error> missing =
        errorOf([&] { vemra::Config(GetParam().library(), sandbox.file("absent")); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->reason(), "not found");
    const vemra::Error denied("getValue", CFG_ACCESS_DENIED, "CFG_ACCESS_DENIED",
                              "DLLInterface $Revision: 1.2 $ 56: Could not access element: A/B");
    EXPECT_EQ(denied.reason(), "A/B");
}

INSTANTIATE_TEST_SUITE_P(Tables, CppInterface,
                         testing::Values(Binding{"Linked", linkedLibrary},
                                         Binding{"Loaded", loadedLibrary}),
                         [](const testing::TestParamInfo<Binding>& named) {
                             return std::string(named.param.name);
                         });

TEST(CppLibrary, LoadingFailsWithTheLoadersText) {
    try {
        vemra::Library::load("/nonexistent/libvemra_config.so.1");
        ADD_FAILURE() << "loaded a library that does not exist";
    } catch (const vemra::Failed& error) {
        EXPECT_EQ(error.entry(), "dlopen");
        EXPECT_NE(error.report().find("/nonexistent/libvemra_config.so.1"), std::string::npos);
    }
    EXPECT_THROW(vemra::Library::load("libc.so.6"), vemra::Failed);
}

}  // namespace
