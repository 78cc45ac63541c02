#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <iostream>
#include <system_error>

#include "tool_failure.h"

namespace vemra_tool {

namespace {

constexpr const char* toolName = "vemra-config";

constexpr const char* toolFooter =
    "A key is the path of a setting: element names joined by \"/\", as in Printing/Margins/Top.\n"
    "The global options may also follow the command. Texts are read and written as UTF-8.\n"
    "A new directory starts with \"vemra-config init\".\n"
    "\n"
    "Examples:\n"
    "  vemra-config --dir ~/.config/app init\n"
    "  vemra-config --dir ~/.config/app get Printing/Margins/Top\n"
    "  vemra-config set Printing/Margins/Top 25 --int\n"
    "  vemra-config --section shared list Server\n"
    "  vemra-config list -r | grep ^Printing/\n"
    "  vemra-config --section both dump > backup.json\n"
    "  vemra-config load --replace backup.json\n"
    "  vemra-config watch Printing\n"
    "\n"
    "Exit status: 0 success; 1 the key, its configuration file or the directory was not found\n"
    "(query: the key does not exist); 2 the command line is wrong; 3 any other failure. A failure\n"
    "prints one line on the standard error stream.";

constexpr const char* initFooter =
    "Creates the configuration file of the section (Personal.xml, Shared.xml, or both with\n"
    "--section both) holding nothing but its root element, with the permissions that the umask\n"
    "leaves. A file that exists already is not touched: then nothing is created and the exit\n"
    "status is 3.";

constexpr const char* getFooter =
    "Prints the value as stored (007 prints 007). --int reads it as a 32-bit integer instead and\n"
    "fails for a text that is none (007 prints 7). A key without a value prints nothing.\n"
    "\n"
    "--default VALUE is printed when KEY does not exist; a configuration file that does not exist\n"
    "is still an error. With --json the default counts as an integer when VALUE is written as\n"
    "one, unless --text is given.";

constexpr const char* setFooter =
    "VALUE is stored as text unless --int is given; --int refuses what is not a 32-bit integer.\n"
    "--no-value creates the key without touching a value it already has. The missing elements of\n"
    "KEY are created; its configuration file must exist (see init).";

constexpr const char* deleteFooter =
    "Removes KEY with everything below it. A key that does not exist is no error.";

constexpr const char* queryFooter =
    "Prints \"exists\" when KEY exists and \"writable\" when its configuration file can be\n"
    "written, one per line, or nothing. The exit status is 0 when KEY exists, else 1.";

constexpr const char* listFooter =
    "Without KEY, the keys at the top of the section. One line per child: its key, its type\n"
    "(integer, text or none) and its value, separated by tabs. The type is integer only for the\n"
    "plain decimal form of a 32-bit integer (7, -12; not 007 or +7).\n"
    "\n"
    "--flat prints KEY=VALUE lines instead (KEY alone for a key without a value), and\n"
    "-r/--recursive does so for every key below KEY. Control characters (C0, C1, U+2028, U+2029)\n"
    "in keys and values are written as escapes: \\n, \\t, \\r, \\xHH, \\uHHHH. With -z/--null "
    "each\n"
    "record ends in a NUL character instead of a newline and nothing is escaped.";

constexpr const char* treeFooter =
    "Without KEY, the whole section across its configuration files. One line per key, indented by\n"
    "two spaces per level: \"name = value\", or \"name\" for a key without a value. Control\n"
    "characters are escaped as in list. --flat prints KEY=VALUE lines, as list -r does.";

constexpr const char* dumpFooter =
    "Writes the section (--section both: both sections), or KEY with everything below it, as\n"
    "JSON that load reads back: every key in document order, with its value as stored or none.\n"
    "The keys of further files of a section (Personal.Printing.xml) are included.";

constexpr const char* loadFooter =
    "Stores what a dump holds, in one batch per section: the changes of one configuration file\n"
    "are saved all or nothing. --replace also deletes the keys below the loaded ones that the "
    "dump\n"
    "does not hold. --dry-run prints what would change (as watch does) and changes nothing.\n"
    "The configuration files must exist (see init).";

constexpr const char* watchFooter =
    "Prints one line per change below KEY (without KEY, in the whole section) until interrupted:\n"
    "\"added KEY = VALUE\", \"changed KEY = VALUE\" or \"removed KEY\" (a key without a value has "
    "no\n"
    "\" = VALUE\"). --json prints one JSON object a line instead. Changes made by other processes\n"
    "are seen as well. Ends with status 0 on SIGINT, SIGTERM or when its output is closed.";

// The usage error line, with a hint to the help of the command that was being parsed.
int usageError(const CLI::App& app, const std::string& message) {
    std::string help = toolName;
    for (const CLI::App* command : app.get_subcommands()) {
        help += " " + command->get_name();
    }
    std::cerr << toolName << ": " << message << " (see '" << help << " --help')\n";
    return exitUsage;
}

// The number of single-character edits (insertions, deletions, substitutions, swaps of
// neighbours) that turn `from` into `to`.
size_t editDistance(const std::string& from, const std::string& to) {
    std::vector<std::vector<size_t>> distance(from.size() + 1,
                                              std::vector<size_t>(to.size() + 1, 0));
    for (size_t i = 0; i <= from.size(); ++i) {
        distance[i][0] = i;
    }
    for (size_t j = 0; j <= to.size(); ++j) {
        distance[0][j] = j;
    }
    for (size_t i = 1; i <= from.size(); ++i) {
        for (size_t j = 1; j <= to.size(); ++j) {
            const size_t substitution = from[i - 1] == to[j - 1] ? 0 : 1;
            distance[i][j] = std::min({distance[i - 1][j] + 1, distance[i][j - 1] + 1,
                                       distance[i - 1][j - 1] + substitution});
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
                distance[i][j] = std::min(distance[i][j], distance[i - 2][j - 2] + 1);
            }
        }
    }
    return distance[from.size()][to.size()];
}

}  // namespace

std::optional<int32_t> parseInteger(const std::string& text) {
    const bool hasSign = !text.empty() && (text[0] == '+' || text[0] == '-');
    const std::string::size_type digits = hasSign ? 1 : 0;
    if (digits == text.size() ||
        text.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    const char* last = text.data() + text.size();
    int32_t number = 0;
    auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

std::string closestCommand(const std::string& word, const std::vector<std::string>& commands) {
    std::string closest;
    // More than two edits, or as many edits as the word is long, is another word.
    size_t best = std::min<size_t>(3, word.size());
    for (const std::string& command : commands) {
        const size_t distance = editDistance(word, command);
        if (distance < best) {
            best = distance;
            closest = command;
        }
    }
    return closest;
}

std::optional<int> parseCommandLine(int argc, char** argv, Invocation& invocation) {
    CLI::App app("Reads and writes the settings of a configuration directory.", toolName);
    app.fallthrough();
    // As in most tools, an option given twice takes the later value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.require_subcommand(0, 1);
    app.footer(toolFooter);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");

    std::string section = "personal";
    app.add_option("--dir", invocation.directory,
                   "The configuration directory (default: the working directory)")
        ->type_name("DIR");
    app.add_option("--section", section, "personal (the default) or shared; both for init and dump")
        ->transform(CLI::IsMember({"personal", "shared", "both"}, CLI::ignore_case))
        ->type_name("SECTION");
    app.add_option("--library", invocation.library,
                   "The library to load (default: $VEMRA_CONFIG_LIBRARY, else the one beside "
                   "the tool or in the installed ../lib)")
        ->type_name("PATH");
    bool version = false;
    app.add_flag("--version", version, "Print the versions of the tool and of the library");

    bool integer = false;
    bool text = false;
    bool noValue = false;
    bool flat = false;
    std::string valueText;
    std::string defaultText;

    CLI::App* init = app.add_subcommand("init", "Create the configuration file of the section");
    init->footer(initFooter);

    CLI::App* get = app.add_subcommand("get", "Print the value of KEY");
    get->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    CLI::Option* getInteger = get->add_flag("--int", integer, "Read the value as a 32-bit integer");
    get->add_flag("--text", text, "Print the stored text (the default)")->excludes(getInteger);
    CLI::Option* defaultOption =
        get->add_option("--default", defaultText, "Print VALUE when KEY does not exist")
            ->type_name("VALUE");
    get->add_flag("--json", invocation.json, "Print JSON");
    get->footer(getFooter);

    CLI::App* set = app.add_subcommand("set", "Store VALUE at KEY");
    set->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    CLI::Option* valueOption = set->add_option("VALUE", valueText, "The value")->type_name("");
    CLI::Option* setInteger = set->add_flag("--int", integer, "Store VALUE as an integer");
    CLI::Option* setText = set->add_flag("--text", text, "Store VALUE as text (the default)");
    setText->excludes(setInteger);
    set->add_flag("--no-value", noValue, "Create KEY without a value")
        ->excludes(valueOption)
        ->excludes(setInteger)
        ->excludes(setText);
    set->footer(setFooter);

    CLI::App* remove = app.add_subcommand("delete", "Remove KEY and everything below it");
    remove->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    remove->footer(deleteFooter);

    CLI::App* query = app.add_subcommand("query", "Tell whether KEY exists and can be written");
    query->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    query->add_flag("-q,--quiet", invocation.quiet, "Print nothing; only the exit status tells");
    query->footer(queryFooter);

    CLI::App* list = app.add_subcommand("list", "Print the children of KEY");
    list->add_option("KEY", invocation.key, "The key (default: the top of the section)")
        ->type_name("");
    CLI::Option* listJson = list->add_flag("--json", invocation.json, "Print JSON");
    CLI::Option* listFlat = list->add_flag("--flat", flat, "Print KEY=VALUE lines");
    list->add_flag("-r,--recursive", invocation.recursive,
                   "Print KEY=VALUE lines for every key below KEY")
        ->excludes(listJson);
    list->add_flag("-z,--null", invocation.nullTerminated, "End each record with NUL")
        ->excludes(listJson);
    listFlat->excludes(listJson);

    list->footer(listFooter);

    CLI::App* tree = app.add_subcommand("tree", "Print KEY with everything below it");
    tree->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    CLI::Option* treeJson = tree->add_flag("--json", invocation.json, "Print JSON");
    tree->add_flag("--flat", flat, "Print KEY=VALUE lines")->excludes(treeJson);
    tree->add_flag("-z,--null", invocation.nullTerminated, "End each record with NUL")
        ->excludes(treeJson);
    tree->footer(treeFooter);

    CLI::App* dump = app.add_subcommand("dump", "Write the section or KEY's subtree as JSON");
    dump->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    dump->footer(dumpFooter);

    CLI::App* load = app.add_subcommand("load", "Store what a dump holds");
    load->add_option("FILE", invocation.dumpFile, "The dump; - for the standard input")
        ->required()
        ->type_name("");
    load->add_flag("--replace", invocation.replace,
                   "Delete the keys below the loaded ones that the dump does not hold");
    load->add_flag("-n,--dry-run", invocation.dryRun, "Print what would change; change nothing");
    load->footer(loadFooter);

    CLI::App* watch = app.add_subcommand("watch", "Print each change below KEY until interrupted");
    watch->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    watch->add_flag("--json", invocation.json, "Print one JSON object a line");
    watch->footer(watchFooter);

    const std::vector<CLI::App*> commands = {init, get,  set,  remove, query,
                                             list, tree, dump, load,   watch};
    for (CLI::App* command : commands) {
        command->group("Commands");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& request) {
        return app.exit(request);
    } catch (const CLI::ParseError& error) {
        if (app.get_subcommands().empty()) {
            const std::vector<std::string> extras = app.remaining();
            if (!extras.empty() && extras.front().rfind("-", 0) != 0) {
                std::vector<std::string> names;
                for (const CLI::App* command : commands) {
                    names.push_back(command->get_name());
                }
                const std::string closest = closestCommand(extras.front(), names);
                return usageError(app,
                                  "unknown command: " + extras.front() +
                                      (closest.empty() ? "" : " (did you mean " + closest + "?)"));
            }
        }
        return usageError(app, error.what());
    }
    if (app.get_subcommands().empty()) {
        if (version) {
            invocation.command = Command::Version;
            return std::nullopt;
        }
        return usageError(app, "a command is required");
    }

    const bool both = section == "both";
    invocation.sections =
        both ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{section == "shared" ? 1u : 0u};
    if (both && !init->parsed() && !dump->parsed()) {
        return usageError(app, "--section both is for init and dump only");
    }
    invocation.type =
        integer ? RequestedType::Integer : (text ? RequestedType::Text : RequestedType::Either);
    invocation.layout = invocation.json ? Layout::Json
                                        : (flat || invocation.recursive || invocation.nullTerminated
                                               ? Layout::Flat
                                               : Layout::Plain);

    if (init->parsed()) {
        invocation.command = Command::Init;
    } else if (get->parsed()) {
        invocation.command = Command::Get;
        if (defaultOption->count() != 0) {
            std::optional<int32_t> number = parseInteger(defaultText);
            if (invocation.type == RequestedType::Integer && !number) {
                return usageError(app, "--default is not a 32-bit integer: " + defaultText);
            }
            invocation.fallback = number && invocation.type != RequestedType::Text
                                      ? SettingValue::ofInteger(*number)
                                      : SettingValue::ofText(defaultText);
        }
    } else if (set->parsed()) {
        invocation.command = Command::Set;
        if (!noValue && valueOption->count() == 0) {
            return usageError(app, "VALUE or --no-value is required");
        }
        if (noValue) {
            invocation.value = SettingValue{};
        } else if (invocation.type == RequestedType::Integer) {
            std::optional<int32_t> number = parseInteger(valueText);
            if (!number) {
                return usageError(app, "not a 32-bit integer: " + valueText);
            }
            invocation.value = SettingValue::ofInteger(*number);
        } else {
            invocation.value = SettingValue::ofText(valueText);
        }
    } else if (remove->parsed()) {
        invocation.command = Command::Delete;
    } else if (query->parsed()) {
        invocation.command = Command::Query;
    } else if (list->parsed()) {
        invocation.command = Command::List;
    } else if (tree->parsed()) {
        invocation.command = Command::Tree;
    } else if (dump->parsed()) {
        invocation.command = Command::Dump;
    } else if (load->parsed()) {
        invocation.command = Command::Load;
    } else {
        invocation.command = Command::Watch;
    }
    return std::nullopt;
}

}  // namespace vemra_tool
