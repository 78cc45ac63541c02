// What a host would use instead, each doing the same job as a read of the module: a fresh
// read of one setting from its file.
#include <QSettings>
#include <QString>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <climits>
#include <pugixml.hpp>
#include <stdexcept>

#include "cases.h"

namespace vemra_bench {

namespace {

constexpr char rootElement[] = "daxo_vemrakit";

// "Group100/Key4" as its two element names.
std::pair<std::string, std::string> groupAndKey(const std::string& keyPath) {
    // The key path needs a slash. Without one, find gives npos, npos + 1 wraps to 0, and both
    // names become the whole string.
    const std::string::size_type slash = keyPath.find('/');
    return {keyPath.substr(0, slash), keyPath.substr(slash + 1)};
}

void requireValue(bool holds, const char* peer) {
    if (!holds) {
        throw std::runtime_error(std::string(peer) + " read an unexpected value");
    }
}

// sync() reads the file again when it changed and otherwise only checks it, the same
// promise as the module's read.
void settingsInteger(benchmark::State& state, const SettingsFile& settings) {
    // QSettings takes the part before the slash as the INI section, so the key path serves
    // unchanged as its key.
    QSettings ini(QString::fromStdString(settings.iniPath), QSettings::IniFormat);
    const QString key = QString::fromStdString(settings.integerKey);
    requireValue(ini.value(key).toInt() == settings.integerValue, "QSettings");
    for (auto _ : state) {
        // Without this call the loop would measure only lookups in the values QSettings holds in
        // memory.
        ini.sync();
        benchmark::DoNotOptimize(ini.value(key).toInt());
    }
}

void settingsText(benchmark::State& state, const SettingsFile& settings) {
    QSettings ini(QString::fromStdString(settings.iniPath), QSettings::IniFormat);
    const QString key = QString::fromStdString(settings.textKey);
    requireValue(ini.value(key).toString().toStdString() == settings.textValue, "QSettings");
    for (auto _ : state) {
        ini.sync();
        // The text stays a QString here; the conversion to std::string is made only in the check
        // above, outside the timing.
        QString text = ini.value(key).toString();
        benchmark::DoNotOptimize(text);
    }
}

void pugixmlInteger(benchmark::State& state, const SettingsFile& settings) {
    const auto [group, key] = groupAndKey(settings.integerKey);
    // The two init-captures are pointers into the strings bound above, which outlive the lambda.
    // The document comes in as a parameter so that one object serves all the reads; load_file
    // discards its former content.
    auto read = [&, group = group.c_str(), key = key.c_str()](pugi::xml_document& document) {
        if (!document.load_file(settings.xmlPath.c_str())) {
            return INT_MIN;
        }
        // A missing element or attribute yields an empty pugixml handle, not an error, so a broken
        // chain ends in INT_MIN, the same result as a failed load.
        return document.child(rootElement)
            .child(group)
            .child(key)
            .attribute("value")
            .as_int(INT_MIN);
    };
    pugi::xml_document document;
    requireValue(read(document) == settings.integerValue, "pugixml");
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(document));
    }
}

void propertyTreeInteger(benchmark::State& state, const SettingsFile& settings) {
    const auto [group, key] = groupAndKey(settings.integerKey);
    // Boost separates path parts with dots and puts attributes under <xmlattr>, so "Group100/Key4"
    // becomes "daxo_vemrakit.Group100.Key4.<xmlattr>.value". A dot inside a group or key name
    // would split it wrongly.
    const std::string path =
        std::string(rootElement) + "." + group + "." + key + ".<xmlattr>.value";
    auto read = [&] {
        // Each read builds a new tree. There is no marker value for failure: read_xml and get both
        // throw.
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(settings.xmlPath, tree);
        return tree.get<int>(path);
    };
    requireValue(read() == settings.integerValue, "Boost.PropertyTree");
    for (auto _ : state) {
        benchmark::DoNotOptimize(read());
    }
}

}  // namespace

void registerPeerCases(const Suite& suite) {
    for (const SettingsFile& settings : suite.unchanged) {
        // This helper may hold a reference, as it is used only within the loop pass. The
        // registered lambdas run later and therefore copy the settings.
        auto sized = [&settings](const std::string& what) {
            return sizedName(what, "keys", settings.keys);
        };
        registerCase(sized("QSettings.integer"), [settings](benchmark::State& state) {
            settingsInteger(state, settings);
        })->UseRealTime();
        registerCase(sized("QSettings.text"), [settings](benchmark::State& state) {
            settingsText(state, settings);
        })->UseRealTime();
        registerCase(sized("pugixml.integer"), [settings](benchmark::State& state) {
            pugixmlInteger(state, settings);
        })->UseRealTime();
        registerCase(sized("propertyTree.integer"), [settings](benchmark::State& state) {
            propertyTreeInteger(state, settings);
        })->UseRealTime();
    }
}

}  // namespace vemra_bench
