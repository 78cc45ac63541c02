/*
 * Builds configuration file names from a section and key path segments, and takes such names apart
 * again. Both directions use one table of section names, indexed by section number. Parsing undoes
 * building only while no segment holds a "." itself: the single segment "A.B" is read back as the
 * two segments "A" and "B".
 */
#include "config/file_name.h"

#include "config/store_origin.h"

namespace {

// The position is the section number, so the order must stay as it is.
constexpr const char* sectionNames[sectionCount] = {ConfigNames::personalSection,
                                                    ConfigNames::sharedSection};

bool beginsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

const char* sectionName(uint32_t section) {
    if (section >= sectionCount) {
        throw DAXO::ArgumentException(storeOrigin(OriginLine::illegalSection),
                                      "Illegal key (illegal section).");
    }
    return sectionNames[section];
}

std::string sectionFileName(uint32_t section) {
    return std::string(sectionName(section)) + ConfigNames::fileExtension;
}

std::string emptyConfigDocument() {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + ConfigNames::rootElement +
           "/>\n";
}

std::string configFileName(std::string_view section,
                           const std::vector<std::string_view>& segments) {
    std::string name(section);
    for (const std::string_view segment : segments) {
        name += fileNameJoiner;
        name += segment;
    }
    return name + ConfigNames::fileExtension;
}

bool hasConfigFileExtension(std::string_view name) {
    // Only the last "." counts, so "Personal.xml.bak" is refused. The section is not looked at:
    // any name with the right ending passes, even one that parseConfigFileName rejects.
    const std::string_view::size_type dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot) == ConfigNames::fileExtension;
}

std::optional<ParsedFileName> parseConfigFileName(std::string_view name) {
    const std::string_view extension = ConfigNames::fileExtension;
    // The length is tested first, because the unsigned subtraction would wrap for a name shorter
    // than the extension.
    if (name.size() < extension.size() ||
        name.substr(name.size() - extension.size()) != extension) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    for (uint32_t section = 0; section < sectionCount; ++section) {
        const std::string_view sectionText = sectionNames[section];
        if (!beginsWith(stem, sectionText)) {
            continue;
        }
        std::string_view rest = stem.substr(sectionText.size());
        ParsedFileName parsed;
        parsed.section = section;
        if (rest.empty()) {
            return parsed;
        }
        // The section name must end where the match ends: "Personality.xml" begins with "Personal"
        // but leaves "ity", so it does not belong to that section.
        if (rest.front() != fileNameJoiner) {
            continue;
        }
        rest.remove_prefix(1);
        // Cuts one segment per pass: "Printing.Margins" gives "Printing", then "Margins". The last
        // pass finds no joiner, and substr with npos takes all that is left, which may be empty.
        // Segments are stored as strings, so the result does not depend on the buffer behind the
        // name.
        for (;;) {
            const std::string_view::size_type joiner = rest.find(fileNameJoiner);
            parsed.segments.emplace_back(rest.substr(0, joiner));
            if (joiner == std::string_view::npos) {
                return parsed;
            }
            rest.remove_prefix(joiner + 1);
        }
    }
    return std::nullopt;
}

// Looser than parseConfigFileName: neither a joiner nor the extension is required, so
// "Personality.txt" gives 0. The result for no match, sectionCount, is a number for which
// sectionName throws.
uint32_t sectionOfFileName(std::string_view fileName) {
    for (uint32_t section = 0; section < sectionCount; ++section) {
        if (beginsWith(fileName, sectionNames[section])) {
            return section;
        }
    }
    return sectionCount;
}
