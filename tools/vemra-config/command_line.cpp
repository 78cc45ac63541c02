#include "command_line.h"

#include <CLI/CLI.hpp>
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
    "\n"
    "Examples:\n"
    "  vemra-config --dir ~/.config/app get Printing/Margins/Top\n"
    "  vemra-config set Printing/Margins/Top 25 --int\n"
    "  vemra-config --section shared list Server\n"
    "  vemra-config tree --json\n"
    "\n"
    "Exit status: 0 success; 1 the key, its configuration file or the directory was not found;\n"
    "2 the command line is wrong; 3 any other failure. A failure prints one line on the standard\n"
    "error stream.";

constexpr const char* getFooter =
    "Without --int or --text the value is read as an integer when its text is one (007 prints 7),\n"
    "else as text; --text prints the text as stored. A key without a value prints nothing.\n"
    "\n"
    "--default VALUE is printed when KEY does not exist; a configuration file that does not exist\n"
    "is still an error. Without --int or --text the default counts as an integer when VALUE is a\n"
    "32-bit integer, else as text (--json shows the difference).";

constexpr const char* setFooter =
    "VALUE is stored as text unless --int is given; --int refuses what is not a 32-bit integer.\n"
    "--no-value creates the key without touching a value it already has. The missing elements of\n"
    "KEY are created; its configuration file must exist.";

constexpr const char* deleteFooter =
    "Removes KEY with everything below it. A key that does not exist is no error.";

constexpr const char* queryFooter =
    "Prints \"exists\" when KEY exists and \"writable\" when its configuration file can be\n"
    "written, one per line, or nothing.";

constexpr const char* listFooter =
    "Without KEY, the keys at the top of the section. One line per child: its key, its type\n"
    "(integer, text or none) and its value, separated by tabs; control characters in a value are\n"
    "written as C escapes.";

constexpr const char* treeFooter =
    "Without KEY, the whole section across its configuration files. One line per key, indented by\n"
    "two spaces per level: \"name = value\", or \"name\" for a key without a value.";

// The usage error line, with a hint to the help of the command that was being parsed.
int usageError(const CLI::App& app, const std::string& message) {
    std::string help = toolName;
    for (const CLI::App* command : app.get_subcommands()) {
        help += " " + command->get_name();
    }
    std::cerr << toolName << ": " << message << " (see '" << help << " --help')\n";
    return exitUsage;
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

std::optional<int> parseCommandLine(int argc, char** argv, Invocation& invocation) {
    CLI::App app("Reads and writes the settings of a configuration directory.", toolName);
    app.fallthrough();
    // As in most tools, an option given twice takes the later value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.require_subcommand(1);
    app.footer(toolFooter);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");

    std::string section = "personal";
    app.add_option("--dir", invocation.directory,
                   "The configuration directory (default: the working directory)")
        ->type_name("DIR");
    app.add_option("--section", section, "personal (the default) or shared")
        ->transform(CLI::IsMember({"personal", "shared"}, CLI::ignore_case))
        ->type_name("SECTION");
    app.add_option("--library", invocation.library,
                   "The library to load (default: $VEMRA_CONFIG_LIBRARY, else the one beside "
                   "the tool or in the installed ../lib)")
        ->type_name("PATH");

    bool integer = false;
    bool text = false;
    bool noValue = false;
    std::string valueText;
    std::string defaultText;

    CLI::App* get = app.add_subcommand("get", "Print the value of KEY");
    get->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    CLI::Option* getInteger = get->add_flag("--int", integer, "The value must be an integer");
    get->add_flag("--text", text, "Print the stored text, also of an integer")
        ->excludes(getInteger);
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
    query->footer(queryFooter);

    CLI::App* list = app.add_subcommand("list", "Print the children of KEY");
    list->add_option("KEY", invocation.key, "The key (default: the top of the section)")
        ->type_name("");
    list->add_flag("--json", invocation.json, "Print JSON");
    list->footer(listFooter);

    CLI::App* tree = app.add_subcommand("tree", "Print KEY with everything below it");
    tree->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    tree->add_flag("--json", invocation.json, "Print JSON");
    tree->footer(treeFooter);

    for (CLI::App* command : {get, set, remove, query, list, tree}) {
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
                return usageError(app, "unknown command: " + extras.front());
            }
            if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
                return usageError(app, "a command is required");
            }
        }
        return usageError(app, error.what());
    }

    invocation.section = section == "shared" ? 1 : 0;
    invocation.type =
        integer ? RequestedType::Integer : (text ? RequestedType::Text : RequestedType::Either);

    if (get->parsed()) {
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
    } else {
        invocation.command = Command::Tree;
    }
    return std::nullopt;
}

}  // namespace vemra_tool
