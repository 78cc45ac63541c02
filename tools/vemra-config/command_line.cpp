/*
 * Turns the command line into an Invocation and words the complaints about a wrong one.
 * parseCommandLine declares the options with CLI11, which writes straight into the Invocation or
 * into locals that are translated after the parse. It returns an exit status when the tool is
 * done, after help or an error, and nullopt when the caller should run the command. When CLI11
 * refuses the line, extrasMessage looks for a likelier cause: closestWord, built on editDistance,
 * finds a mistyped name, and commandWords with quotingHint finds a text that lacked quotes.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <iostream>
#include <system_error>

#include "tool_failure.h"

namespace vemra_tool {

namespace {

// Also serves as argv[0] when the help command parses a second command line. The help texts below
// and quotingHint spell the name out themselves, so a rename has to reach them too.
constexpr const char* toolName = "vemra-config";

// The adjacent literals join into one string, so a line of the help ends just where \n is written.
// The exit statuses are plain text here and do not follow the exit constants that the code
// returns: change both together.
constexpr const char* toolFooter =
    "A key is the path of a setting: element names joined by \"/\", as in Printing/Margins/Top.\n"
    "Quote a key or a value that holds spaces: set Editor/FontName \"DejaVu Sans Mono\".\n"
    "The global options may also follow the command. Texts are read and written as UTF-8.\n"
    "A new directory starts with \"vemra-config init\". \"vemra-config help COMMAND\" tells more.\n"
    "\n"
    "Examples:\n"
    "  vemra-config --dir ~/.config/app init\n"
    "  vemra-config --dir ~/.config/app get Printing/Margins/Top\n"
    "  vemra-config set Printing/Margins/Top 25 --int\n"
    "  vemra-config --section shared list Server\n"
    "  vemra-config list -r | grep ^Printing/\n"
    "  vemra-config --section both dump > backup.json\n"
    "  vemra-config --section both load --replace backup.json\n"
    "  vemra-config edit Printing\n"
    "  vemra-config watch Printing\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the key, its configuration file or the directory was not found (query: the key\n"
    "     does not exist)\n"
    "  2  the command line is wrong, or a key, a value or a dump is refused, or a reset or\n"
    "     an edit was not confirmed: nothing was changed\n"
    "  3  any other failure: a file that cannot be read or written, a configuration file\n"
    "     that does not parse, a lock that was not given in time\n"
    "A failure prints one line on the standard error stream, naming the file, the key and the\n"
    "reason; --verbose adds the library's own report.";

constexpr const char* initFooter =
    "Creates the configuration file of the section (Personal.xml, Shared.xml, or both with\n"
    "--section both) holding nothing but its root element, with the permissions that the umask\n"
    "leaves. A file that exists already is not touched: then nothing is created and the exit\n"
    "status is 3.";

// The type integer described here is stricter than parseInteger, which also accepts 007 and +7 and
// gives 7 for both. A successful parseInteger is therefore not enough to call a stored text an
// integer in JSON.
constexpr const char* getFooter =
    "Prints the value as stored (007 prints 007). --int reads it as a 32-bit integer instead and\n"
    "fails for a text that is none (007 prints 7). A key without a value prints nothing.\n"
    "--show-origin prints the configuration file the key lives in and a tab first.\n"
    "\n"
    "--default VALUE is printed when KEY does not exist; a configuration file that does not exist\n"
    "is still an error.\n"
    "\n"
    "--json prints the key as every command prints a key in JSON:\n"
    "  {\"section\": \"personal\", \"key\": \"Printing/Margins/Top\", \"type\": \"integer\",\n"
    "   \"value\": \"20\", \"integer\": 20}\n"
    "\"value\" is the text as stored, null for a key without a value; \"type\" is integer where\n"
    "that text is the plain decimal form of a 32-bit integer (7, -12; not 007 or +7), and then\n"
    "\"integer\" holds the number; else text, or none. --int gives type integer and the number\n"
    "read. A missing key prints {\"section\", \"key\", \"error\"} and exits with 1; a default\n"
    "adds \"default\": true. load reads this object back.";

constexpr const char* setFooter =
    "VALUE is stored as text unless --int is given; --int refuses what is not a 32-bit integer.\n"
    "--no-value creates the key without touching a value it already has. The missing elements of\n"
    "KEY are created; its configuration file must exist (see init).";

constexpr const char* deleteFooter =
    "Removes KEY with everything below it. A key that does not exist is no error. reset does the\n"
    "same after showing what goes.";

// A literal may be split in the middle of a help line, as after "read ". The space before the
// split has to stay, or two words run together.
constexpr const char* resetFooter =
    "Prints every key that would go (KEY and everything below it; without KEY, the whole section)\n"
    "and asks on the standard error stream whether to delete them; only \"y\" or \"yes\" read "
    "from\n"
    "the standard input deletes them, in one batch. --yes deletes without asking, for scripts.\n"
    "Declining changes nothing and exits with 2; a KEY that does not exist exits with 1.";

constexpr const char* queryFooter =
    "Prints \"exists\" when KEY exists and \"writable\" when its configuration file can be\n"
    "written, one per line, or nothing. The exit status is 0 when KEY exists, else 1.";

// The escapes named in this text have doubled backslashes so that the help shows \n or \xHH
// literally. With a single one the compiler would put a real newline into the help, or reject
// \xHH.
constexpr const char* listFooter =
    "Without KEY, the keys at the top of the section. One line per child: its key, its type\n"
    "(integer, text or none) and its value, separated by tabs. The type is integer only for the\n"
    "plain decimal form of a 32-bit integer (7, -12; not 007 or +7).\n"
    "\n"
    "--flat prints KEY=VALUE lines instead (KEY alone for a key without a value), and\n"
    "-r/--recursive does so for every key below KEY. Control characters (C0, C1, U+2028, U+2029)\n"
    "in keys and values are written as escapes: \\n, \\t, \\r, \\xHH, \\uHHHH. With -z/--null "
    "each\n"
    "record ends in a NUL character instead of a newline and nothing is escaped.\n"
    "--show-origin puts the configuration file each key lives in and a tab in front of each\n"
    "record (in JSON: \"file\").\n"
    "\n"
    "--json prints an array of keys as get --json prints one, each with \"name\" (the last part\n"
    "of the key), \"text\" when its element holds text, and \"hasChildren\".";

constexpr const char* treeFooter =
    "Without KEY, the whole section across its configuration files. One line per key, indented by\n"
    "two spaces per level: \"name = value\", or \"name\" for a key without a value. Control\n"
    "characters are escaped as in list. --flat prints KEY=VALUE lines, as list -r does.\n"
    "--json prints the keys as list --json does, each with its \"children\" (an array) in place "
    "of\n"
    "\"hasChildren\": KEY as one object, the whole section as an array.";

constexpr const char* dumpFooter =
    "Writes the section (--section both: both sections), or KEY with everything below it, as\n"
    "JSON that load reads back: one member per section, an array of its keys in document order,\n"
    "a parent before its children, each key as get --json prints it:\n"
    "  {\"personal\": [\n"
    "    {\"section\": \"personal\", \"key\": \"Printing\", \"type\": \"none\", \"value\": null},\n"
    "    {\"section\": \"personal\", \"key\": \"Printing/Copies\", \"type\": \"integer\",\n"
    "     \"value\": \"2\", \"integer\": 2}]}\n"
    "The keys of further files of a section (Personal.Printing.xml) are included.";

// That --section narrows a load while its default does not can be told from sectionGiven, which
// parseCommandLine sets; the section list alone is the same for the default and for an explicit
// "personal".
constexpr const char* loadFooter =
    "Stores what a dump holds, in one batch per section: the changes of one configuration file\n"
    "are saved all or nothing. FILE holds a dump, a key as get --json prints it, or an array of\n"
    "keys as list --json or tree --json print them. A key needs \"key\"; its \"value\" is a text,\n"
    "an integer (stored as its decimal text) or null; \"section\" says its section; the other\n"
    "members that the tool prints are allowed and not read (\"integer\" must agree with the\n"
    "value). Keys without a section go to --section. With --section, only the keys of that\n"
    "section are loaded (--section both: of both).\n"
    "\n"
    "--replace also deletes the keys below the loaded ones that the dump does not hold.\n"
    "--dry-run prints what would change (as watch does) and changes nothing.\n"
    "A dump that is no valid JSON, repeats a member of an object, holds a NUL character in a\n"
    "text, or is not of this shape is refused with its line and column, and nothing is changed\n"
    "(exit status 2). The configuration files must exist (see init).";

constexpr const char* editFooter =
    "Writes the section (--section both: both sections), or KEY with everything below it, as\n"
    "dump writes it to a temporary file and opens it in $VISUAL, else $EDITOR, else vi. When the\n"
    "editor ends, the file is checked as load checks a dump and applied in one batch per section:\n"
    "keys changed, added and removed in the editor are changed, added and removed. A file that\n"
    "is refused changes nothing and is kept, and its name printed, to edit again. An editor that\n"
    "fails, or a file left as it was, changes nothing.";

constexpr const char* watchFooter =
    "Prints one line per change below KEY (without KEY, in the whole section) until interrupted:\n"
    "\"added KEY = VALUE\", \"changed KEY = VALUE\" or \"removed KEY\" (a key without a value has "
    "no\n"
    "\" = VALUE\"). --json prints one JSON object a line instead: \"change\" (added, changed or\n"
    "removed), then the key as get --json prints it (a removed key has type none). Changes made\n"
    "by other processes are seen as well. A configuration file replaced by one that is no\n"
    "configuration document is told on the standard error stream; its keys keep their last\n"
    "values until it reads again. Ends with status 0 on SIGINT, SIGTERM or when its output is\n"
    "closed.";

constexpr const char* helpFooter = "Prints the help of COMMAND, or of the tool without COMMAND.";

// The usage error line, with a hint to the help of the command that was being parsed.
int usageError(const CLI::App& app, const std::string& message) {
    // get_subcommands() without a filter gives the commands that were parsed. A fault in set
    // therefore points to "vemra-config set --help", and one before any command to "vemra-config
    // --help".
    std::string help = toolName;
    for (const CLI::App* command : app.get_subcommands()) {
        help += " " + command->get_name();
    }
    std::cerr << toolName << ": " << message << " (see '" << help << " --help')\n";
    // The status is returned so that a caller can print the line and leave in one statement.
    return exitUsage;
}

// The number of single-character edits (insertions, deletions, substitutions, swaps of
// neighbours) that turn `from` into `to`.
size_t editDistance(const std::string& from, const std::string& to) {
    // distance[i][j] is the cost of turning the first i characters of `from` into the first j of
    // `to`. The extra row and column stand for empty prefixes, which keeps i - 1 and j - 1 in
    // range below.
    std::vector<std::vector<size_t>> distance(from.size() + 1,
                                              std::vector<size_t>(to.size() + 1, 0));
    for (size_t i = 0; i <= from.size(); ++i) {
        // Reaching an empty text takes one deletion per character; the next loop does the same
        // with insertions.
        distance[i][0] = i;
    }
    for (size_t j = 0; j <= to.size(); ++j) {
        distance[0][j] = j;
    }
    for (size_t i = 1; i <= from.size(); ++i) {
        for (size_t j = 1; j <= to.size(); ++j) {
            const size_t substitution = from[i - 1] == to[j - 1] ? 0 : 1;
            // The three candidates are a deletion, an insertion, and a substitution that is free
            // when the characters agree. Each reads cells that this loop order has filled already.
            distance[i][j] = std::min({distance[i - 1][j] + 1, distance[i][j - 1] + 1,
                                       distance[i - 1][j - 1] + substitution});
            // Swapped neighbours cost one edit instead of two substitutions: "gte" to "get" is 1.
            // The pair is taken as a whole and not edited again, so "ca" to "abc" costs 3. The
            // tests for i > 1 and j > 1 keep the indexes of i - 2 and j - 2 from wrapping around.
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
                distance[i][j] = std::min(distance[i][j], distance[i - 2][j - 2] + 1);
            }
        }
    }
    return distance[from.size()][to.size()];
}

// The long and short names of the options of `command` and of the tool.
std::vector<std::string> optionNames(const CLI::App& app, const CLI::App* command) {
    std::vector<std::string> names;
    // `command` is null when no command was recognized; then the tool's own options are the
    // candidates. With a command both sets count, since global options may follow it.
    for (const CLI::App* scope : {&app, command}) {
        if (scope == nullptr) {
            continue;
        }
        for (const CLI::Option* option : scope->get_options()) {
            for (const std::string& name : option->get_lnames()) {
                // CLI11 keeps the names without dashes. They are put back because the mistyped
                // word is compared with its dashes on.
                names.push_back("--" + name);
            }
            for (const std::string& name : option->get_snames()) {
                names.push_back("-" + name);
            }
        }
    }
    return names;
}

// The options that take a value, whose value is no word of the command.
bool takesValue(const std::string& word) {
    // This list mirrors the options declared with add_option in parseCommandLine. A new option
    // with a value belongs here too, or commandWords would count its value as a word of the
    // command. The form --dir=PATH needs no entry, being a single word that starts with a dash.
    return word == "--dir" || word == "--section" || word == "--library" || word == "--default";
}

// The words of the command line after the command's name that are neither options nor their
// values, in the order given.
std::vector<std::string> commandWords(int argc, char** argv, const std::string& command) {
    std::vector<std::string> words;
    // Words before the command's name are passed over. For "--dir conf get My Key" the result is
    // "My" and "Key": "conf" goes with --dir, and "get" switches the collecting on.
    bool seen = false;
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        if (takesValue(word)) {
            // Skips the value as well. When the option is the last word, the index passes argc and
            // the loop ends.
            ++index;
        } else if (word == "--") {
            continue;
        } else if (word.rfind("-", 0) == 0 && word.size() > 1) {
            // A lone "-" is no option but a word, as in "load -" for the standard input, hence the
            // test of the size.
            continue;
        } else if (!seen && word == command) {
            // Just the first match is the command. A later word of the same spelling is kept as an
            // argument, so "get get" yields one word, "get".
            seen = true;
        } else if (seen) {
            words.push_back(word);
        }
    }
    return words;
}

// Words a shell split where the user meant one: the message says how to quote them.
std::string quotingHint(const std::string& command, const std::vector<std::string>& words) {
    // set takes KEY and VALUE: the surplus belongs to the value; every other command takes
    // one KEY (or FILE).
    const bool isSet = command == "set";
    // Index of the word that the surplus is joined to: for set the VALUE at 1, after the KEY at 0,
    // and for the others the word at 0.
    const size_t first = isSet ? 1 : 0;
    // Up to first + 1 words is no surplus: two for set, one for the others. The empty result tells
    // extrasMessage to keep CLI11's message.
    if (words.size() <= first + 1) {
        return {};
    }
    std::string joined;
    // The words are joined with single spaces, since the shell has dropped the original spacing.
    // "set Editor/FontName DejaVu Sans Mono" gives "DejaVu Sans Mono", and the hint then shows the
    // whole command with that text in quotes.
    for (size_t index = first; index < words.size(); ++index) {
        joined += (index > first ? " " : "") + words[index];
    }
    std::string hint = std::string("too many words for ") + command + ": ";
    hint += isSet ? "VALUE is one word; to give a text" : "KEY is one word; to give a key";
    hint += " with spaces, quote it: vemra-config " + command + " ";
    if (isSet) {
        // The key is repeated unquoted, because for set the surplus is taken to belong to the
        // value. words[0] exists, as more than two words got this far.
        hint += words[0] + " ";
    }
    return hint + "\"" + joined + "\"";
}

// The words that CLI11 could not place, and what to say of them: a mistyped command or option
// with the closest one, or spaces that needed quotes.
std::string extrasMessage(const CLI::App& app, const CLI::App* command, int argc, char** argv,
                          const std::vector<CLI::App*>& commands, const std::string& fallback) {
    // This runs for every kind of parse error, so the list may be empty; `true` also collects what
    // the subcommands left over.
    const std::vector<std::string> extras = app.remaining(true);
    for (const std::string& extra : extras) {
        // Options come first: an unknown option is named even when there are also too many words
        // or no known command. The first one found decides the message.
        if (extra.rfind("-", 0) == 0 && extra.size() > 1) {
            // The value is cut off before comparing: "--sectoin=shared" is looked up as
            // "--sectoin", one swap away from "--section". Without an "=" find gives npos and
            // substr keeps the whole word.
            const std::string name = extra.substr(0, extra.find('='));
            const std::string closest = closestWord(name, optionNames(app, command));
            return "unknown option: " + name +
                   (closest.empty() ? "" : " (did you mean " + closest + "?)");
        }
    }
    // Without a parsed command the first leftover word is taken as a mistyped command name. With
    // nothing left over, CLI11's own message explains the error better.
    if (command == nullptr) {
        if (!extras.empty()) {
            std::vector<std::string> names;
            for (const CLI::App* candidate : commands) {
                names.push_back(candidate->get_name());
            }
            const std::string closest = closestWord(extras.front(), names);
            return "unknown command: " + extras.front() +
                   (closest.empty() ? "" : " (did you mean " + closest + "?)");
        }
        return fallback;
    }
    // The words are read again from argv because the extras hold just the surplus: the words that
    // did fit, such as the first part of a split key, were already assigned to options.
    const std::string hint =
        quotingHint(command->get_name(), commandWords(argc, argv, command->get_name()));
    return hint.empty() ? fallback : hint;
}

}  // namespace

// Reads a whole text as a decimal 32-bit integer, with an optional sign and leading zeros: "007"
// and "+7" give 7. An empty text, a lone sign, spaces and any other character give nullopt. The
// digits are checked before from_chars runs, so that "+-5" cannot pass as "-5" once its plus is
// skipped. This check also keeps text[0] from being read for an empty text.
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
    // With the digits checked, this mainly catches the range: 2147483647 is accepted, 2147483648
    // gives nullopt.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

// Returns the candidate with the fewest edits from `word`, or an empty string when none is close
// enough to suggest. The limit starts at 3 or the number of letters, whichever is less, and a
// candidate has to stay below it. For "gte" the limit is 3 and "get" at distance 1 wins; for "ls"
// it is 2, so "list", two insertions away, is not offered. For a word of dashes alone the limit is
// 0 and nothing matches.
std::string closestWord(const std::string& word, const std::vector<std::string>& candidates) {
    std::string closest;
    // The dashes of an option are no letters of its name.
    const size_t dashes = std::min(word.find_first_not_of('-'), word.size());
    // More than two edits, or as many edits as the word is long, is another word.
    size_t best = std::min<size_t>(3, word.size() - dashes);
    for (const std::string& candidate : candidates) {
        const size_t distance = editDistance(word, candidate);
        // The strict comparison keeps the earlier candidate on a tie, so the order of the list
        // decides.
        if (distance < best) {
            best = distance;
            closest = candidate;
        }
    }
    return closest;
}

// Declares the whole command line, parses it and fills `invocation`. An exit status means that the
// tool is done and the invocation is not to be run, though it may be partly filled; nullopt means
// that it is complete. The settings of `app` up to the first add_subcommand come first for a
// reason: CLI11 copies fallthrough and the option defaults into a subcommand when it is created,
// so later changes would not reach it.
std::optional<int> parseCommandLine(int argc, char** argv, Invocation& invocation) {
    CLI::App app("Reads and writes the settings of a configuration directory.", toolName);
    app.fallthrough();
    // As in most tools, an option given twice takes the later value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // No command at all is let through here, so that --version can stand alone and a missing
    // command gets the tool's own message below.
    app.require_subcommand(0, 1);
    app.footer(toolFooter);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");

    std::string section = "personal";
    app.add_option("--dir", invocation.directory,
                   "The configuration directory (default: the working directory)")
        ->type_name("DIR");
    // The transform replaces what was typed with the matching member, so "SHARED" arrives as
    // "shared" and the exact comparisons after the parse hold. The option is kept to ask later
    // whether it was given.
    CLI::Option* sectionOption =
        app.add_option("--section", section,
                       "personal (the default) or shared; both for init, dump, load and edit")
            ->transform(CLI::IsMember({"personal", "shared", "both"}, CLI::ignore_case))
            ->type_name("SECTION");
    app.add_option("--library", invocation.library,
                   "The library to load (default: $VEMRA_CONFIG_LIBRARY, else the one beside "
                   "the tool or in the installed ../lib)")
        ->type_name("PATH");
    app.add_flag("-v,--verbose", invocation.verbose,
                 "With a failure, also print the library's own report");
    bool version = false;
    app.add_flag("--version", version, "Print the versions of the tool and of the library");

    // These locals are shared between commands, as `integer` is by get and set and `flat` by list
    // and tree. That works because at most one command is parsed per line. They are translated
    // into the invocation after the parse.
    bool integer = false;
    bool text = false;
    bool noValue = false;
    bool flat = false;
    std::string valueText;
    std::string defaultText;
    std::string helpTopic;

    CLI::App* init = app.add_subcommand("init", "Create the configuration file of the section");
    init->footer(initFooter);

    CLI::App* get = app.add_subcommand("get", "Print the value of KEY");
    get->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    CLI::Option* getInteger = get->add_flag("--int", integer, "Read the value as a 32-bit integer");
    // excludes makes CLI11 refuse both flags together, so the choice of invocation.type below need
    // not settle a conflict.
    get->add_flag("--text", text, "Print the stored text (the default)")->excludes(getInteger);
    CLI::Option* defaultOption =
        get->add_option("--default", defaultText, "Print VALUE when KEY does not exist")
            ->type_name("VALUE");
    get->add_flag("--json", invocation.json, "Print JSON");
    get->add_flag("--show-origin", invocation.showOrigin,
                  "Print the configuration file the key lives in first");
    get->footer(getFooter);

    CLI::App* set = app.add_subcommand("set", "Store VALUE at KEY");
    set->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    // VALUE is not marked as required, because --no-value may take its place; that one of the two
    // is there is checked after the parse.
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

    CLI::App* reset =
        app.add_subcommand("reset", "Remove KEY (or the section) after showing what goes");
    // KEY is optional here: left out, invocation.key stays as the caller passed it, and the
    // command covers the whole section. The same goes for the other commands that take an optional
    // key.
    reset->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    reset->add_flag("-y,--yes", invocation.confirmed, "Delete without asking");
    reset->footer(resetFooter);

    CLI::App* query = app.add_subcommand("query", "Tell whether KEY exists and can be written");
    query->add_option("KEY", invocation.key, "The key")->required()->type_name("");
    query->add_flag("-q,--quiet", invocation.quiet, "Print nothing; only the exit status tells");
    query->footer(queryFooter);

    CLI::App* list = app.add_subcommand("list", "Print the children of KEY");
    list->add_option("KEY", invocation.key, "The key (default: the top of the section)")
        ->type_name("");
    CLI::Option* listJson = list->add_flag("--json", invocation.json, "Print JSON");
    CLI::Option* listFlat = list->add_flag("--flat", flat, "Print KEY=VALUE lines");
    // Recursion and NUL endings belong to the flat form, so both exclude --json. --show-origin has
    // a JSON form of its own and may be combined with it.
    list->add_flag("-r,--recursive", invocation.recursive,
                   "Print KEY=VALUE lines for every key below KEY")
        ->excludes(listJson);
    list->add_flag("-z,--null", invocation.nullTerminated, "End each record with NUL")
        ->excludes(listJson);
    list->add_flag("--show-origin", invocation.showOrigin,
                   "Print the configuration file each key lives in first");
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

    CLI::App* edit = app.add_subcommand("edit", "Edit the section or KEY's subtree in $EDITOR");
    edit->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    edit->footer(editFooter);

    CLI::App* watch = app.add_subcommand("watch", "Print each change below KEY until interrupted");
    watch->add_option("KEY", invocation.key, "The key (default: the whole section)")->type_name("");
    watch->add_flag("--json", invocation.json, "Print one JSON object a line");
    watch->footer(watchFooter);

    CLI::App* help = app.add_subcommand("help", "Print the help of COMMAND");
    help->add_option("COMMAND", helpTopic, "The command (default: the tool)")->type_name("");
    help->footer(helpFooter);

    // A new command has to be added here as well: the list puts commands under their heading in
    // the help, feeds the suggestions for a mistyped command and decides which topics help
    // accepts.
    const std::vector<CLI::App*> commands = {init, get,  set,  remove, reset, query, list,
                                             tree, dump, load, edit,   watch, help};
    for (CLI::App* command : commands) {
        command->group("Commands");
    }

    // CLI11 reports a request for help as an exception too, and its Success type derives from
    // ParseError. The handler for Success therefore has to come first, or --help would end as a
    // usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& request) {
        // Prints the requested help and gives the status for success.
        return app.exit(request);
    } catch (const CLI::ParseError& error) {
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        return usageError(app, extrasMessage(app, parsed.empty() ? nullptr : parsed.front(), argc,
                                             argv, commands, error.what()));
    }
    if (app.get_subcommands().empty()) {
        // --version is looked at just when no command was parsed; next to a command, the command
        // runs.
        if (version) {
            invocation.command = Command::Version;
            return std::nullopt;
        }
        return usageError(app, "a command is required");
    }

    if (help->parsed()) {
        std::vector<std::string> names;
        for (const CLI::App* command : commands) {
            names.push_back(command->get_name());
        }
        // An unknown topic is refused before the nested parse, where --help would take precedence
        // over the unknown word and end with success.
        if (!helpTopic.empty() && std::find(names.begin(), names.end(), helpTopic) == names.end()) {
            const std::string closest = closestWord(helpTopic, names);
            std::cerr << toolName << ": unknown command: " << helpTopic
                      << (closest.empty() ? "" : " (did you mean " + closest + "?)") << " (see '"
                      << toolName << " --help')\n";
            return exitUsage;
        }
        // Asked as "--help" or "COMMAND --help" is, so that the usage line names the tool.
        std::vector<std::string> words = {toolName};
        if (!helpTopic.empty()) {
            words.push_back(helpTopic);
        }
        words.push_back("--help");
        // The pointers refer to the buffers of `words`, so `words` must not change from here on.
        // The null at the end copies the form of argv and is not counted in the argument count.
        std::vector<char*> arguments;
        for (std::string& word : words) {
            arguments.push_back(word.data());
        }
        arguments.push_back(nullptr);
        // The nested parse fills an invocation of its own and leaves the caller's alone. It ends
        // at --help and so does not come back here, even for "help help". value_or just turns the
        // optional into the status to return.
        Invocation ignored;
        return parseCommandLine(static_cast<int>(words.size()), arguments.data(), ignored)
            .value_or(exitSuccess);
    }

    const bool both = section == "both";
    // Tells an explicit "--section personal" from the default, which look alike in `section`.
    invocation.sectionGiven = sectionOption->count() != 0;
    // Index 0 is the personal section and 1 the shared one; "both" lists the personal one first.
    invocation.sections =
        both ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{section == "shared" ? 1u : 0u};
    if (both && !init->parsed() && !dump->parsed() && !load->parsed() && !edit->parsed()) {
        return usageError(app, "--section both is for init, dump, load and edit only");
    }
    // Either means that neither flag was given. For set it stores text, and for get a default is
    // then kept as text.
    invocation.type =
        integer ? RequestedType::Integer : (text ? RequestedType::Text : RequestedType::Either);
    // JSON outranks the other forms. -r and -z select the flat form on their own, so "list -z"
    // needs no --flat.
    invocation.layout = invocation.json ? Layout::Json
                                        : (flat || invocation.recursive || invocation.nullTerminated
                                               ? Layout::Flat
                                               : Layout::Plain);

    if (init->parsed()) {
        invocation.command = Command::Init;
    } else if (get->parsed()) {
        invocation.command = Command::Get;
        // count() tells whether the option was given; an empty default could not be told from a
        // missing one by its text.
        if (defaultOption->count() != 0) {
            std::optional<int32_t> number = parseInteger(defaultText);
            // The default has to satisfy --int as a stored value would. With --int "007" becomes
            // the integer 7; without it the text "007" is printed unchanged, although it parses as
            // a number.
            if (invocation.type == RequestedType::Integer && !number) {
                return usageError(app, "--default is not a 32-bit integer: " + defaultText);
            }
            invocation.fallback = number && invocation.type == RequestedType::Integer
                                      ? SettingValue::ofInteger(*number)
                                      : SettingValue::ofText(defaultText);
        }
    } else if (set->parsed()) {
        invocation.command = Command::Set;
        // The check that CLI11 was not asked to make: "set KEY" alone is refused instead of
        // storing an empty text.
        if (!noValue && valueOption->count() == 0) {
            return usageError(app, "VALUE or --no-value is required");
        }
        if (noValue) {
            invocation.value = SettingValue{};
        } else if (invocation.type == RequestedType::Integer) {
            std::optional<int32_t> number = parseInteger(valueText);
            // Refused here, a wrong number is a usage error and the command does not start.
            if (!number) {
                return usageError(app, "not a 32-bit integer: " + valueText);
            }
            invocation.value = SettingValue::ofInteger(*number);
        } else {
            invocation.value = SettingValue::ofText(valueText);
        }
    } else if (remove->parsed()) {
        invocation.command = Command::Delete;
    } else if (reset->parsed()) {
        invocation.command = Command::Reset;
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
    } else if (edit->parsed()) {
        invocation.command = Command::Edit;
    } else {
        // The last branch takes whatever command was not matched above. A new command needs its
        // own branch before it, or it would run as watch.
        invocation.command = Command::Watch;
    }
    return std::nullopt;
}

}  // namespace vemra_tool
