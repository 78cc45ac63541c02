#include "config/value_reading.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "config/config_key.h"
#include "config/config_module.h"
#include "config/element_lookup.h"
#include "config/lock_time_limit.h"
#include "config/store_origin.h"
#include "support/code_page.h"
#include "support/file_access.h"
#include "support/file_lock.h"

namespace {

// A text handed to the host: an array the host releases with freeValue.
std::unique_ptr<char[]> hostText(const std::string& text) {
    auto array = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(array.get(), text.c_str(), text.size() + 1);
    return array;
}

void giveText(ConfigValue& out, std::unique_ptr<char[]> text) {
    out.type = Text;
    out.text = text.release();
}

void giveInteger(ConfigValue& out, int32_t number) {
    out.type = Integer;
    out.integer = number;
}

}  // namespace

bool parseInteger(const std::string& text, int32_t& number) {
    if (text.empty()) {
        return false;
    }
    const char first = text.front();
    if (!(first >= '0' && first <= '9') && first != '-' && first != '+') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size()) {
        return false;
    }
    // long is wider than 32 bits here: saturate as a 32-bit conversion does.
    if (parsed > INT32_MAX) {
        parsed = INT32_MAX;
    } else if (parsed < INT32_MIN) {
        parsed = INT32_MIN;
    }
    number = static_cast<int32_t>(parsed);
    return true;
}

void ConfigModule::getValue(const ConfigKey& key, ConfigValue& out) {
    requireKeyPath(key, 195);
    const ConfigFile file = configFileOf(key);
    CachedDocument* cached = nullptr;
    {
        // The shared lock guards the reading and parsing of the file only; the lookup below
        // works on the cached document.
        std::optional<Pellux::Util::SharedFileLock> lock;
        takeLock(file, lock, 199);
        const FileStamp stamp = readFileStamp(file.path);
        // A current document is read without parsing; the lock guards a parse only, so only
        // then must it be held on the lock file the path names now.
        const bool parses = file.cached == nullptr || !file.cached->isCurrentFor(stamp);
        if (parses && !lock->confirm(lockTimeLimit)) {
            throw DAXO::IOException(storeOrigin(199),
                                    "Failed to lock configuration file: " + file.path);
        }
        cached = &documentFor(key, file, stamp);
        lock->unlock();
    }

    const xmlNode* element = cached->findElement(elementPath(key));
    if (element == nullptr) {
        element = cached->findNamedValueElement(key.path);
    }
    if (element == nullptr) {
        readMissingKey(key, out);
        return;
    }
    if (!hasValue(element)) {
        out.type = NoValue;
        return;
    }
    const std::string stored = valueText(element);
    int32_t number = 0;
    switch (key.valueType) {
        case Integer:
            // Text that is no integer gives no value, and the record stays as it was.
            if (parseInteger(stored, number)) {
                giveInteger(out, number);
            }
            return;
        case Text:
            giveText(out, hostText(Pellux::Util::fromUtf8(stored)));
            return;
        default:
            if (parseInteger(stored, number)) {
                giveInteger(out, number);
            } else {
                giveText(out, hostText(Pellux::Util::fromUtf8(stored)));
            }
            return;
    }
}

void ConfigModule::readMissingKey(const ConfigKey& key, ConfigValue& out) {
    switch (key.valueType) {
        case Integer:
            giveInteger(out, key.defaultInteger);
            return;
        case Text:
            if (key.defaultText == nullptr) {
                throw DAXO::ArgumentException(storeOrigin(405), "Default text is missing.");
            }
            giveText(out, hostText(key.defaultText));
            return;
        default:
            throw DAXO::NotFoundException(storeOrigin(411),
                                          std::string("Key: ") + key.path + " has a wrong type");
    }
}

int32_t ConfigModule::queryKey(const ConfigKey& key) {
    requireKeyPath(key, 225);
    const ConfigFile file = configFileOf(key);
    int32_t flags = 0;
    // No lock: the query reads the cached document, parsed again only when the file changed.
    if (documentFor(key, file).findElement(elementPath(key)) != nullptr) {
        flags |= KEY_EXISTS;
    }
    if (Pellux::Util::canOpenForWriting(file.path)) {
        flags |= KEY_WRITABLE;
    }
    return flags;
}
