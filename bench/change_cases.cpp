// Reads that must parse, and writes, beside what libxml2 and the file system need for the
// same work: a parse alone, and a durable replace of the file.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "cases.h"
#include "host_module.h"

namespace vemra_bench {

namespace {

using Clock = std::chrono::steady_clock;

// The parse the module makes of a configuration file: no network, no blank nodes.
constexpr int parseOptions =
    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

struct XmlFree {
    void operator()(xmlChar* bytes) const { xmlFree(bytes); }
};
using XmlBytes = std::unique_ptr<xmlChar, XmlFree>;

class Descriptor {
  public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {
        if (descriptor_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open");
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(descriptor_); }
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

void throwSystemError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void requireValue(bool holds, const std::string& what) {
    if (!holds) {
        throw std::runtime_error("Unexpected result of " + what);
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void getValueAfterForeignChange(benchmark::State& state, const ChangingFile& file) {
    HostModule module(file.settings.directory);
    const ConfigKey key = keyRecord(file.settings.integerKey, Integer);
    requireValue(readInteger(module.handle(), key) == file.integerValues[0],
                 file.settings.integerKey);
    int turn = 1;
    for (auto _ : state) {
        replaceWithVersion(file, turn);
        const Clock::time_point start = Clock::now();
        const int32_t value = readInteger(module.handle(), key);
        state.SetIterationTime(secondsSince(start));
        requireValue(value == file.integerValues[turn], "a read after a change");
        turn = 1 - turn;
    }
    replaceWithVersion(file, 0);
}

// Before each timed read of `read`, an untimed setValue by `writer` to `written`.
void getValueAfterSetValue(benchmark::State& state, ConfigModuleHandle reader,
                           const SettingsFile& read, ConfigModuleHandle writer,
                           const SettingsFile& written) {
    const ConfigKey key = keyRecord(read.integerKey, Integer);
    const ConfigKey writtenKey = keyRecord(written.writtenKey, Integer);
    requireValue(settledInteger(reader, key) == read.integerValue, read.integerKey);
    int32_t number = 0;
    for (auto _ : state) {
        if (writeInteger(writer, writtenKey, ++number) != CFG_OK) {
            state.SkipWithError("setValue failed");
            break;
        }
        const Clock::time_point start = Clock::now();
        const int32_t value = readInteger(reader, key);
        state.SetIterationTime(secondsSince(start));
        requireValue(value == read.integerValue, "a read after a write");
    }
}

void getValueAfterOwnWrite(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    getValueAfterSetValue(state, module.handle(), settings, module.handle(), settings);
}

// The same, but the write goes to another file through another module: what a read costs
// right after a durable save of this size, whatever the module remembers of it.
void getValueAfterOtherWrite(benchmark::State& state, const SettingsFile& read,
                             const SettingsFile& written) {
    HostModule reader(read.directory);
    HostModule writer(written.directory);
    getValueAfterSetValue(state, reader.handle(), read, writer.handle(), written);
}

void setValueInteger(benchmark::State& state, const SettingsFile& settings) {
    HostModule module(settings.directory);
    const ConfigKey written = keyRecord(settings.writtenKey, Integer);
    // Parsed before the timing starts, as the floor parses before it starts.
    const ConfigKey read = keyRecord(settings.integerKey, Integer);
    requireValue(settledInteger(module.handle(), read) == settings.integerValue,
                 settings.integerKey);
    int32_t number = 0;
    for (auto _ : state) {
        if (writeInteger(module.handle(), written, ++number) != CFG_OK) {
            state.SkipWithError("setValue failed");
            break;
        }
    }
}

xmlNode* childNamed(xmlNode* parent, const std::string& name) {
    for (xmlNode* child = parent != nullptr ? parent->children : nullptr; child != nullptr;
         child = child->next) {
        if (child->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(child->name)) {
            return child;
        }
    }
    return nullptr;
}

void writeAll(int descriptor, const xmlChar* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = write(descriptor, bytes + done, size - done);
        if (count < 0 && errno != EINTR) {
            throwSystemError("write");
        }
        done += count > 0 ? static_cast<size_t>(count) : 0;
    }
}

// The least a durable save can do: the changed document serialised, written to a new file,
// flushed to disk and renamed into place, and the directory flushed so that the rename
// survives a power loss.
void durableReplaceFloor(benchmark::State& state, const SettingsFile& settings) {
    Document document(xmlReadFile(settings.xmlPath.c_str(), nullptr, parseOptions));
    const std::string::size_type slash = settings.writtenKey.find('/');
    xmlNode* element = childNamed(
        childNamed(xmlDocGetRootElement(document.get()), settings.writtenKey.substr(0, slash)),
        settings.writtenKey.substr(slash + 1));
    requireValue(element != nullptr, settings.writtenKey);
    const std::string target = settings.directory + "/durable-floor.data";
    const std::string temporary = target + ".tmp";
    xmlIndentTreeOutput = 1;
    Descriptor directory(open(settings.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    requireValue(directory.get() >= 0, settings.directory);
    int number = 0;
    for (auto _ : state) {
        const std::string text = std::to_string(++number);
        xmlSetProp(element, BAD_CAST "value", BAD_CAST text.c_str());
        xmlChar* dumped = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(document.get(), &dumped, &size, "UTF-8", 1);
        XmlBytes bytes(dumped);
        requireValue(bytes != nullptr, "serialising");
        {
            Descriptor file(
                open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            writeAll(file.get(), bytes.get(), static_cast<size_t>(size));
            if (fsync(file.get()) != 0) {
                throwSystemError("fsync");
            }
        }
        if (rename(temporary.c_str(), target.c_str()) != 0) {
            throwSystemError("rename");
        }
        if (fsync(directory.get()) != 0) {
            throwSystemError("fsync");
        }
    }
    unlink(target.c_str());
}

// Every iteration of a read after a write also pays for an untimed save: a fixed count keeps
// the run short however fast the read gets.
int iterationsAfterWrite(const Suite& suite, int keys) {
    if (suite.brief) {
        return 2;
    }
    return keys <= 20 ? 300 : keys <= 2000 ? 100 : 5;
}

}  // namespace

// Puts version `turn` in place the way an editor or another host's save does: a new file
// renamed over the old one.
void replaceWithVersion(const ChangingFile& file, int turn) {
    const std::string incoming = file.settings.directory + "/incoming";
    if (link(file.versions[turn].c_str(), incoming.c_str()) != 0) {
        throwSystemError("link");
    }
    if (rename(incoming.c_str(), file.settings.xmlPath.c_str()) != 0) {
        throwSystemError("rename");
    }
    // A rename between two names of one file leaves both in place.
    unlink(incoming.c_str());
}

void parseAlone(benchmark::State& state, const SettingsFile& settings) {
    for (auto _ : state) {
        Document document(xmlReadFile(settings.xmlPath.c_str(), nullptr, parseOptions));
        if (document == nullptr) {
            state.SkipWithError("xmlReadFile failed");
            break;
        }
    }
}

void registerChangeCases(const Suite& suite) {
    for (const ChangingFile& file : suite.changing) {
        const int keys = file.settings.keys;
        registerCase(sizedName("getValue.afterForeignChange", "keys", keys),
                     [file](benchmark::State& state) { getValueAfterForeignChange(state, file); })
            ->UseManualTime();
        const SettingsFile settings = file.settings;
        registerCase(sizedName("xmlReadFile", "keys", keys), [settings](benchmark::State& state) {
            parseAlone(state, settings);
        })->UseRealTime();
    }
    for (size_t size = 0; size < suite.written.size(); ++size) {
        const SettingsFile settings = suite.written[size];
        const int iterations = iterationsAfterWrite(suite, settings.keys);
        registerCase(
            sizedName("getValue.afterOwnSetValue", "keys", settings.keys),
            [settings](benchmark::State& state) { getValueAfterOwnWrite(state, settings); })
            ->UseManualTime()
            ->Iterations(iterations);
        const SettingsFile read = suite.unchanged[size];
        const SettingsFile elsewhere = suite.writtenElsewhere[size];
        registerCase(sizedName("getValue.afterOtherSetValue", "keys", settings.keys),
                     [read, elsewhere](benchmark::State& state) {
                         getValueAfterOtherWrite(state, read, elsewhere);
                     })
            ->UseManualTime()
            ->Iterations(iterations);
    }
    for (const SettingsFile& settings : suite.written) {
        if (settings.keys > 2000) {
            continue;
        }
        registerCase(sizedName("setValue.integer", "keys", settings.keys),
                     [settings](benchmark::State& state) { setValueInteger(state, settings); })
            ->UseRealTime();
        registerCase(sizedName("floor.durableReplace", "keys", settings.keys),
                     [settings](benchmark::State& state) { durableReplaceFloor(state, settings); })
            ->UseRealTime();
    }
}

}  // namespace vemra_bench
